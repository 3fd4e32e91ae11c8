#pragma once
// The error of both FEC codecs. CoreError carries it as its Fec variant, so
// the plain value lives here, below the codecs, in the fec namespace.

#include <cstddef>
#include <format>
#include <string>

#include "core/support/debug_text.h"

namespace lumivar::core::fec {

class FecError {
 public:
  enum class Kind { Config, TooFewShards, Backend };

  // A bad request; `text` must outlive every copy (a literal).
  static FecError config(const char* text) { return FecError(Kind::Config, text, 0, 0); }
  // Fewer shards present than data shards needed.
  static FecError too_few_shards(std::size_t have, std::size_t need) {
    return FecError(Kind::TooFewShards, nullptr, have, need);
  }
  // A failure inside the arithmetic engine or an inconsistent result.
  static FecError backend(const char* text) { return FecError(Kind::Backend, text, 0, 0); }

  Kind kind() const { return kind_; }
  // The fixed text of Config and Backend; empty for TooFewShards.
  std::string_view text() const { return text_ ? text_ : ""; }
  std::size_t have() const { return have_; }
  std::size_t need() const { return need_; }

  DebugNode debug_node() const;
  std::string debug() const { return debug_node().plain(); }
  std::string pretty() const { return debug_node().pretty(); }

  friend bool operator==(const FecError& a, const FecError& b) {
    return a.kind_ == b.kind_ && a.text() == b.text() && a.have_ == b.have_ && a.need_ == b.need_;
  }

 private:
  FecError(Kind kind, const char* text, std::size_t have, std::size_t need)
      : kind_(kind), text_(text), have_(have), need_(need) {}

  Kind kind_;
  const char* text_;
  std::size_t have_;
  std::size_t need_;
};

}  // namespace lumivar::core::fec

