#pragma once
// The strict reader under the client's stores: a JSON text becomes a small
// tree that keeps what typed decoding must see and a plain document model
// loses (repeated keys in order; whether a number was written as an unsigned
// integer, with a sign, or with a fraction or exponent) and nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::client::json {

struct Member;

struct Value {
  enum class Kind {
    Null,
    Bool,
    Unsigned,  // an integer lexeme without sign that fits 64 bits
    Signed,    // an integer lexeme with a minus sign (negative, or "-0")
    Float,     // a fraction, an exponent, or an integer too large for 64 bits
    String,
    Array,
    Object,
    // A container nested deeper than any store record goes: kept only as a
    // placeholder, its contents are syntax-checked and dropped.
    Deep,
  };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t number = 0;  // Unsigned
  std::string text;          // String
  std::vector<Value> items;  // Array
  std::vector<Member> members;  // Object, in text order, repeats kept
};

struct Member {
  std::string key;
  Value value;
};

// Containers at this depth or deeper (the root is depth 0) become Deep.
inline constexpr std::size_t kKeptDepth = 3;

// The tree of a complete JSON text: one value with optional JSON white space
// around it. Nullopt for anything else, including a byte-order mark, a NUL
// byte, ill-formed UTF-8 or trailing text.
std::optional<Value> parse(std::string_view text);

// Typed views used by the store decoders: nullopt on a wrong kind or range.
std::optional<std::uint64_t> as_unsigned(const Value& v, std::uint64_t max);
std::optional<bool> as_bool(const Value& v);
std::optional<std::string> as_string(const Value& v);

}  // namespace lumivar::client::json
