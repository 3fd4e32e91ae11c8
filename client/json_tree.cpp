#include "client/json_tree.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "client/utf8.h"

namespace lumivar::client::json {
namespace {

using nlohmann::json;

// Builds the tree from SAX events without recursion; a container opened at
// kKeptDepth or deeper is counted, not stored.
class TreeBuilder {
 public:
  bool null() { return add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool number_integer(json::number_integer_t) {
    // The lexer reports every integer written with a minus sign here.
    Value v;
    v.kind = Value::Kind::Signed;
    return add(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.number = n;
    return add(std::move(v));
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    Value v;
    v.kind = Value::Kind::Float;
    return add(std::move(v));
  }
  bool string(json::string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return add(std::move(v));
  }
  bool binary(json::binary_t&) { return false; }  // not produced by the JSON lexer
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool key(json::string_t& k) {
    if (skipped_ == 0) open_.back().second = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  std::optional<Value> take() {
    if (failed_ || !root_) return std::nullopt;
    return std::move(root_);
  }

 private:
  bool add(Value v) {
    if (skipped_ > 0) return true;
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    auto& [parent, key] = open_.back();
    if (parent.kind == Value::Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.push_back(Member{std::move(key), std::move(v)});
    }
    return true;
  }

  bool open(Value::Kind kind) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    if (open_.size() >= kKeptDepth) {
      Value deep;
      deep.kind = Value::Kind::Deep;
      add(std::move(deep));
      skipped_ = 1;
      return true;
    }
    Value v;
    v.kind = kind;
    open_.emplace_back(std::move(v), std::string());
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    Value done = std::move(open_.back().first);
    open_.pop_back();
    return add(std::move(done));
  }

  std::vector<std::pair<Value, std::string>> open_;  // containers being filled, with their pending key
  std::size_t skipped_ = 0;                          // depth inside a dropped container
  std::optional<Value> root_;
  bool failed_ = false;
};

}  // namespace

std::optional<Value> parse(std::string_view text) {
  // The library skips a leading byte-order mark and takes a NUL byte for the
  // end of the input; neither belongs in a JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!is_valid_utf8(text)) return std::nullopt;
  TreeBuilder builder;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

std::optional<std::uint64_t> as_unsigned(const Value& v, std::uint64_t max) {
  if (v.kind != Value::Kind::Unsigned || v.number > max) return std::nullopt;
  return v.number;
}

std::optional<bool> as_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return std::nullopt;
  return v.boolean;
}

std::optional<std::string> as_string(const Value& v) {
  if (v.kind != Value::Kind::String) return std::nullopt;
  return v.text;
}

}  // namespace lumivar::client::json
