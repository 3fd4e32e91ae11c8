/*
 * Enlarges a socket's kernel buffers and, when the environment asks for it, marks its traffic for
 * priority. Both steps take an open descriptor and return nothing, so a refused option ends in a
 * log line at most and connection setup carries on. The marking values are computed from the
 * numeric values of QosClass, so the enumerators and the formulas must change together.
 */
#include "core/transport/qos.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <format>
#include <string>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include "core/support/log.h"

namespace lumivar::core::transport {
namespace {

// The outermost message of an OS error, as log fields show it.
std::string os_error_text(int code) {
  // The GNU strerror_r returns the text and may leave buf untouched, so its return value is what
  // gets formatted.
  char buf[256];
  return std::format("{} (os error {})", strerror_r(code, buf, sizeof buf), code);
}

bool dscp_requested() {
  const char* v = std::getenv("LUMIVAR_DSCP");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s == "1" || s == "on" || s == "true";
}

}  // namespace

std::string_view qos_class_name(QosClass c) { return c == QosClass::Audio ? "Audio" : "Video"; }
// The DSCP is the upper six bits of this byte: 0xA0 >> 2 = 40 for Video, 0xC0 >> 2 = 48 for Audio.
int qos_tos_byte(QosClass c) { return static_cast<int>(c) * 32 + 0xA0; }
// Linux lets a process without extra privileges set priorities 0 to 6, so Audio already sits at
// the top of that range.
int qos_priority(QosClass c) { return static_cast<int>(c) + 5; }

void set_socket_buffers(int fd) {
  const int want = kSocketBufferRequest;
  // A refused request still leaves whatever size the kernel had; the read
  // back below tells what we really have.
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);

  int snd = 0;
  int rcv = 0;
  socklen_t snd_len = sizeof snd;
  socklen_t rcv_len = sizeof rcv;
  const bool read_ok = getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &snd_len) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &rcv_len) == 0;
  // The smaller direction decides, and a failed read counts as 0 and so warns too. Linux reports
  // double the size it was set to: capped at 212992 both ways, it reads back 425984, logged as
  // 416.
  const std::size_t granted =
      read_ok ? static_cast<std::size_t>(std::max(0, std::min(snd, rcv))) : std::size_t{0};
  if (granted < kSocketBufferWarnBelow) {
    const std::size_t granted_kb = granted / 1024;
    log::warn(kQosLog,
              "UDP socket buffer capped well below target \u2014 high-resolution streaming may drop frames; raise "
              "net.core.wmem_max / net.core.rmem_max (Linux) for clean 4K/5K",
              log::field("granted_kb", granted_kb));
  }
}

void apply_qos(int fd, QosClass c) {
  if (!dscp_requested()) return;
  const int tos = qos_tos_byte(c);
  if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
    const std::string error = os_error_text(errno);
    const std::string_view class_name = qos_class_name(c);
    log::debug(kQosLog, "set IP_TOS (DSCP) failed \u2014 QoS marking skipped", log::field("error", error),
               log::field("class", class_name));
  }
  // Must follow IP_TOS, because on Linux setting that option also changes the socket's priority.
  // It is tried even when the first option failed.
  const int priority = qos_priority(c);
  if (setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) != 0) {
    const std::string error = os_error_text(errno);
    log::debug(kQosLog, "set SO_PRIORITY failed", log::field("error", error));
  }
}

}  // namespace lumivar::core::transport
