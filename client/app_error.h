#pragma once
// The desktop client's error: a message with the chain of causes below it.
// `{}` formats the outermost message (log fields), `{:#}` the whole chain
// joined by ": " (standard-error lines such as "client identity: ...").

#include <expected>
#include <format>
#include <string>
#include <utility>
#include <vector>

namespace lumivar::client {

class AppError {
 public:
  explicit AppError(std::string message) { chain_.push_back(std::move(message)); }
  AppError(std::string message, AppError cause) : chain_(std::move(cause.chain_)) {
    chain_.insert(chain_.begin(), std::move(message));
  }
  // An operating-system error: its message and errno, "Permission denied (os error 13)".
  static AppError os(int code);

  // This error as the cause of a new outer message.
  AppError context(std::string message) && { return AppError(std::move(message), std::move(*this)); }

  const std::string& message() const { return chain_.front(); }
  // Outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  std::string chain_text() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  std::vector<std::string> chain_;
};

template <typename T>
using AppResult = std::expected<T, AppError>;

}  // namespace lumivar::client

template <>
struct std::formatter<lumivar::client::AppError, char> {
  bool chain = false;
  constexpr auto parse(std::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      chain = true;
      ++it;
    }
    return it;
  }
  auto format(const lumivar::client::AppError& e, std::format_context& ctx) const {
    const std::string text = chain ? e.chain_text() : e.message();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
