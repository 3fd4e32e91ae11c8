#include "client/file_io.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivar::client {
namespace {

// Closes the descriptor on every return path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the failure (a deferred write error shows here).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::unexpected<AppError> os_failure() { return std::unexpected(AppError::os(errno)); }

}  // namespace

AppResult<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_failure();
  std::string bytes;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

AppResult<void> write_file(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
  const bool owner_only = access == FileAccess::OwnerOnly;
  // A secret must never sit in a file others can read: a new file is created
  // 0600, an existing one is narrowed to 0600 before it is truncated and filled.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (owner_only ? 0 : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, owner_only ? 0600 : 0666));
  if (fd.get() < 0) return os_failure();
  if (owner_only) {
    if (::fchmod(fd.get(), 0600) != 0) return os_failure();
    if (::ftruncate(fd.get(), 0) != 0) return os_failure();
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fd.close() != 0) return os_failure();
  return {};
}

AppResult<void> create_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(AppError::os(ec.value()));
  return {};
}

}  // namespace lumivar::client
