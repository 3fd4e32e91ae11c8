#pragma once
// Socket buffer sizing and optional QoS marking of the data socket. Both are
// best effort: failures are logged (or ignored) and never stop a session.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/support/debug_text.h"

namespace lumivar::core::transport {

inline constexpr std::string_view kQosLog = "lumivar_core::transport::qos";

// Asked for on both directions; bursts of a high-rate stream need the room.
inline constexpr int kSocketBufferRequest = 32 * 1024 * 1024;
// Below this the user is told how to raise the system limit.
inline constexpr std::size_t kSocketBufferWarnBelow = 8 * 1024 * 1024;

enum class QosClass : std::uint8_t { Video = 0, Audio = 1 };

std::string_view qos_class_name(QosClass c);  // "Video", "Audio"
int qos_tos_byte(QosClass c);                 // 0xA0, 0xC0
int qos_priority(QosClass c);                 // 5, 6

// Asks for 32 MiB send and receive buffers and warns when the kernel grants
// less than 8 MiB (or the sizes cannot be read back).
void set_socket_buffers(int fd);

// Marks the socket's traffic (IP_TOS and SO_PRIORITY) when LUMIVAR_DSCP is
// exactly "1", "on" or "true".
void apply_qos(int fd, QosClass c);

}  // namespace lumivar::core::transport
