#include "client/config_dir.h"

#include <cstdlib>
#include <string>

#include "client/utf8.h"

namespace lumivar::client {

AppResult<std::filesystem::path> config_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return std::unexpected(AppError("HOME unset", AppError("environment variable not found")));
  }
  const std::string_view value(home);
  if (!is_valid_utf8(value)) {
    return std::unexpected(AppError("HOME unset", AppError("environment variable was not valid unicode")));
  }
  // An empty HOME gives the relative path; a HOME ending in '/' gets no second one.
  std::string dir(value);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += ".config/lumivar";
  return std::filesystem::path(std::move(dir));
}

}  // namespace lumivar::client
