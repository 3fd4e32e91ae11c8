#pragma once
// Debug-style text of values shown to users and written to logs: quoted
// strings with escapes, and a small tree of tuples and structs that renders
// either on one line or pretty (one field a line, four-space indents).

#include <algorithm>
#include <concepts>
#include <format>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivar::core {

// The text between double quotes, with \" \\ \n \r \t \0 escaped and any
// other control character written as \u{hex}.
std::string debug_quote(std::string_view text);

class DebugNode {
 public:
  // A leaf written as it stands (a number, an identifier, a quoted string).
  static DebugNode raw(std::string text);
  static DebugNode quoted(std::string_view text) { return raw(debug_quote(text)); }
  // Name(a, b): a tuple variant; Name alone when there are no items.
  static DebugNode tuple(std::string name, std::vector<DebugNode> items);
  // Name { a: x, b: y }: a struct or struct variant.
  static DebugNode record(std::string name, std::vector<std::pair<std::string, DebugNode>> fields);

  std::string plain() const;
  std::string pretty() const;

 private:
  enum class Kind { Raw, Tuple, Record };
  void render(std::string& out, bool pretty, int depth) const;

  Kind kind_ = Kind::Raw;
  std::string text_;  // the leaf text, or the type name
  std::vector<std::pair<std::string, DebugNode>> children_;  // field names empty for tuples
};

}  // namespace lumivar::core

namespace lumivar::core {
// A value with a debug text form: debug_node() gives its tree.
template <typename T>
concept DebugPrintable = requires(const T& value) {
  { value.debug_node() } -> std::same_as<DebugNode>;
};
}  // namespace lumivar::core

// std::format for every debug-printable value: {} gives the one-line form,
// {:#} the pretty form.
template <lumivar::core::DebugPrintable T>
struct std::formatter<T, char> {
  bool pretty = false;
  constexpr auto parse(std::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      pretty = true;
      ++it;
    }
    return it;
  }
  auto format(const T& value, std::format_context& ctx) const {
    const lumivar::core::DebugNode node = value.debug_node();
    const std::string text = pretty ? node.pretty() : node.plain();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
