#include "client/app_error.h"

#include <cstring>

namespace lumivar::client {

AppError AppError::os(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* message = strerror_r(code, buf, sizeof buf);
  return AppError(std::format("{} (os error {})", message, code));
}

std::string AppError::chain_text() const {
  std::string text;
  for (const auto& m : chain_) {
    if (!text.empty()) text += ": ";
    text += m;
  }
  return text;
}

}  // namespace lumivar::client
