#include "client/file_io.h"

#include <cerrno>
#include <system_error>
#include <utility>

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
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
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

// Opens without waiting (a FIFO would block an open until its other end
// appears) and keeps the descriptor only when it names a regular file: a
// FIFO, a device such as /dev/zero or a socket is no store. A symbolic link
// is followed, so a store kept elsewhere by a link still works.
AppResult<Fd> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (fd.get() < 0) return os_failure();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode)) return std::unexpected(AppError("not a regular file"));
  return fd;
}

}  // namespace

AppResult<std::string> read_file(const std::filesystem::path& path) {
  auto fd = open_regular(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string bytes;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (n == 0) break;
    // Checked as it grows: the size fstat reports may be stale or, for
    // files such as those under /proc, say nothing.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxReadBytes) return std::unexpected(AppError("file too large"));
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

AppResult<void> write_file(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
  const bool owner_only = access == FileAccess::OwnerOnly;
  // A secret must never sit in a file others can read: a new file is created
  // 0600, an existing one is narrowed to 0600 before it is truncated and filled.
  // Nothing but a regular file is narrowed: a link to a device must not
  // change the device's mode.
  const int flags = O_WRONLY | O_CREAT | (owner_only ? 0 : O_TRUNC);
  auto opened = open_regular(path, flags, owner_only ? 0600 : 0666);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd& fd = *opened;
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
