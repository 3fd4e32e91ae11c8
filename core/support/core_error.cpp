/*
 * Names failures, renders them as debug trees and compares them by value. A CoreError pairs a kind
 * with a variant payload, and the kind tells which alternative may be read, so rendering and
 * comparison switch on the kind before touching the payload. Fec and Io nest the payload's own
 * tree as a single child. An IoError counts as an OS error exactly when its code is nonzero;
 * otherwise its text is what gets shown.
 */
#include "core/support/core_error.h"

#include <cerrno>
#include <cstring>

namespace lumivar::core {

std::string_view io_error_kind_name(int code) {
  switch (code) {
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EINTR: return "Interrupted";
    case E2BIG: return "ArgumentListTooLong";
    // EWOULDBLOCK has the same value on Linux, so a second label for it would not compile.
    case EAGAIN: return "WouldBlock";
    case ENOMEM: return "OutOfMemory";
    case EBUSY: return "ResourceBusy";
    case EEXIST: return "AlreadyExists";
    case EXDEV: return "CrossesDevices";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EINVAL: return "InvalidInput";
    case ETXTBSY: return "ExecutableFileBusy";
    case EFBIG: return "FileTooLarge";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EROFS: return "ReadOnlyFilesystem";
    case EMLINK: return "TooManyLinks";
    case EPIPE: return "BrokenPipe";
    case EDEADLK: return "Deadlock";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENOSYS: return "Unsupported";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case ELOOP: return "FilesystemLoop";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNRESET: return "ConnectionReset";
    case ENOTCONN: return "NotConnected";
    case ETIMEDOUT: return "TimedOut";
    case ECONNREFUSED: return "ConnectionRefused";
    case EHOSTUNREACH: return "HostUnreachable";
    case EINPROGRESS: return "InProgress";
    case ESTALE: return "StaleNetworkFileHandle";
    case EDQUOT: return "FilesystemQuotaExceeded";
    default: return "Uncategorized";
  }
}

// Call this right after the failing call, since another library call in between may change errno.
IoError IoError::last_os_error() { return os(errno); }

std::string_view IoError::kind_name() const { return is_os() ? io_error_kind_name(code_) : "Other"; }

// For ENOENT on Linux the one-line form starts with Os { code: 2, kind: NotFound, and the quoted
// system message follows.
DebugNode IoError::debug_node() const {
  if (!is_os()) {
    return DebugNode::record("Custom", {{"kind", DebugNode::raw("Other")}, {"error", DebugNode::quoted(text_)}});
  }
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* message = strerror_r(code_, buf, sizeof buf);
  return DebugNode::record("Os", {{"code", DebugNode::raw(std::to_string(code_))},
                                  {"kind", DebugNode::raw(std::string(kind_name()))},
                                  {"message", DebugNode::quoted(message)}});
}

std::string_view CoreError::text() const {
  if (const auto* t = std::get_if<const char*>(&payload_)) return *t;
  return {};
}

DebugNode CoreError::debug_node() const {
  switch (kind_) {
    case Kind::InvalidArg: return DebugNode::tuple("InvalidArg", {DebugNode::quoted(text())});
    case Kind::Fec: return DebugNode::tuple("Fec", {fec_error().debug_node()});
    case Kind::Crypto: return DebugNode::raw("Crypto");
    case Kind::BadPacket: return DebugNode::raw("BadPacket");
    case Kind::NoFrame: return DebugNode::raw("NoFrame");
    case Kind::Unsupported: return DebugNode::tuple("Unsupported", {DebugNode::quoted(text())});
    case Kind::Io: return DebugNode::tuple("Io", {io_error().debug_node()});
    case Kind::Timeout: return DebugNode::raw("Timeout");
    case Kind::Closed: return DebugNode::raw("Closed");
  }
  // Reached only if kind_ holds a value outside the enumerators; the switch has no default, so
  // compilers can warn about a newly added kind.
  return DebugNode::raw("?");
}

bool operator==(const CoreError& a, const CoreError& b) {
  // Equal kinds must be settled first: the payload getters below use std::get, which throws when
  // the variant holds another alternative.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case CoreError::Kind::InvalidArg:
    // Compares characters, not pointers, so equal literals at different addresses still match.
    case CoreError::Kind::Unsupported: return a.text() == b.text();
    case CoreError::Kind::Fec: return a.fec_error() == b.fec_error();
    case CoreError::Kind::Io: return a.io_error() == b.io_error();
    // The remaining kinds carry no payload; a new kind with one needs its own case here, or
    // differing values would compare equal.
    default: return true;
  }
}

}  // namespace lumivar::core
