#pragma once
// Whole-file reads and in-place rewrites for the client's stores, with the
// operating system's errors.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/app_error.h"

namespace lumivar::client {

// Owner-only files hold secrets: they are mode 0600 before any byte lands in them.
enum class FileAccess { Default, OwnerOnly };

// Far above any store's real size; a larger file is taken as damaged, so
// that a store never fills memory.
inline constexpr std::size_t kMaxReadBytes = std::size_t{16} << 20;

// The whole file as bytes. Anything but a regular file (after links) fails
// without waiting, and so does a file larger than kMaxReadBytes.
AppResult<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates the file, then writes all of `bytes`; an existing
// path that is not a regular file fails without waiting and is left as it
// is. Default files get mode 0666 less the file-creation mask.
AppResult<void> write_file(const std::filesystem::path& path, std::string_view bytes,
                           FileAccess access = FileAccess::Default);

// The directory and every missing parent, with the default permissions.
AppResult<void> create_dir_all(const std::filesystem::path& dir);

}  // namespace lumivar::client
