#pragma once
// CoreError: the one error type of the data plane and the control plane, and
// IoError, the operating-system or transport failure it can carry. Their text
// form (a Rust-style debug rendering) reaches users in toasts and stderr lines.

#include <expected>
#include <format>
#include <string>
#include <variant>

#include "core/support/fec_error.h"
#include "core/support/debug_text.h"

namespace lumivar::core {

class IoError {
 public:
  // An operating-system error with its errno value.
  static IoError os(int code) { return IoError(code, {}); }
  // The caller's errno, read now.
  static IoError last_os_error();
  // A failure carried as text, of kind Other (QUIC transport failures).
  static IoError other(std::string text) { return IoError(0, std::move(text)); }

  bool is_os() const { return code_ != 0; }
  int code() const { return code_; }
  const std::string& text() const { return text_; }
  // The kind's name: from the errno for OS errors, "Other" for text errors.
  std::string_view kind_name() const;

  DebugNode debug_node() const;
  std::string debug() const { return debug_node().plain(); }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code_;
  std::string text_;
};

// The error kind name for an errno value ("Uncategorized" for unlisted ones).
std::string_view io_error_kind_name(int code);

class CoreError {
 public:
  enum class Kind { InvalidArg, Fec, Crypto, BadPacket, NoFrame, Unsupported, Io, Timeout, Closed };

  // `text` names what was unusable; it must be a literal (a fixed text).
  static CoreError invalid_arg(const char* text) { return CoreError(Kind::InvalidArg, text); }
  static CoreError fec(fec::FecError e) { return CoreError(Kind::Fec, std::move(e)); }
  static CoreError crypto() { return CoreError(Kind::Crypto, std::monostate{}); }
  static CoreError bad_packet() { return CoreError(Kind::BadPacket, std::monostate{}); }
  static CoreError no_frame() { return CoreError(Kind::NoFrame, std::monostate{}); }
  static CoreError unsupported(const char* text) { return CoreError(Kind::Unsupported, text); }
  static CoreError io(IoError e) { return CoreError(Kind::Io, std::move(e)); }
  static CoreError timeout() { return CoreError(Kind::Timeout, std::monostate{}); }
  static CoreError closed() { return CoreError(Kind::Closed, std::monostate{}); }

  Kind kind() const { return kind_; }
  // The fixed text of InvalidArg and Unsupported; empty otherwise.
  std::string_view text() const;
  // The payloads of Fec and Io; only valid for that kind.
  const fec::FecError& fec_error() const { return std::get<fec::FecError>(payload_); }
  const IoError& io_error() const { return std::get<IoError>(payload_); }

  DebugNode debug_node() const;
  std::string debug() const { return debug_node().plain(); }
  std::string pretty() const { return debug_node().pretty(); }

  friend bool operator==(const CoreError& a, const CoreError& b);

 private:
  using Payload = std::variant<std::monostate, const char*, fec::FecError, IoError>;
  CoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

template <typename T>
using Result = std::expected<T, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected(std::move(e)); }

}  // namespace lumivar::core

