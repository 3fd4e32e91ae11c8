/*
 * Builds and renders trees of debug text. The factory functions fill a node with its text and
 * children, and plain() and pretty() both run the same recursive render, which appends to one
 * string and differs only in separators and indentation. Strings are escaped when a quoted leaf is
 * built, so render copies leaf text unchanged.
 */
#include "core/support/debug_text.h"

#include <format>

namespace lumivar::core {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and pass
    // the c < 0x20 test.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += std::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // C1 control characters (U+0080..U+009F) in UTF-8.
          out += std::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

DebugNode DebugNode::raw(std::string text) {
  DebugNode n;
  n.kind_ = Kind::Raw;
  n.text_ = std::move(text);
  return n;
}

DebugNode DebugNode::tuple(std::string name, std::vector<DebugNode> items) {
  DebugNode n;
  n.kind_ = Kind::Tuple;
  n.text_ = std::move(name);
  for (auto& item : items) n.children_.emplace_back(std::string{}, std::move(item));
  return n;
}

DebugNode DebugNode::record(std::string name, std::vector<std::pair<std::string, DebugNode>> fields) {
  DebugNode n;
  n.kind_ = Kind::Record;
  n.text_ = std::move(name);
  n.children_ = std::move(fields);
  return n;
}

std::string DebugNode::plain() const {
  std::string out;
  render(out, false, 0);
  return out;
}

std::string DebugNode::pretty() const {
  std::string out;
  render(out, true, 0);
  return out;
}

void DebugNode::render(std::string& out, bool pretty, int depth) const {
  out += text_;
  // A node without children is just its name, with no empty brackets.
  if (kind_ == Kind::Raw || children_.empty()) return;
  const bool record = kind_ == Kind::Record;
  out += record ? " {" : "(";
  const std::string indent(static_cast<std::size_t>(depth + 1) * 4, ' ');
  bool first = true;
  for (const auto& [name, child] : children_) {
    if (pretty) {
      out += '\n';
      out += indent;
    } else {
      out += first ? (record ? " " : "") : ", ";
    }
    if (record) {
      out += name;
      out += ": ";
    }
    // The child starts on the current line, after its field name if any, and indents its own
    // children one level deeper.
    child.render(out, pretty, depth + 1);
    // In pretty form the last child gets a comma too.
    if (pretty) out += ',';
    first = false;
  }
  if (pretty) {
    out += '\n';
    // The closing bracket lines up with the line the node began on: at depth 1, children sit at 8
    // spaces and the bracket at 4.
    out += std::string(static_cast<std::size_t>(depth) * 4, ' ');
  } else if (record) {
    out += ' ';
  }
  out += record ? "}" : ")";
}

}  // namespace lumivar::core
