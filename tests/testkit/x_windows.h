#pragma once
// What a window manager would see on an X display: the top-level windows
// that were mapped since the watch began, with their titles and the pid of
// the client that made them.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace lumivar::testkit {

struct MappedWindow {
  unsigned long id = 0;
  std::string title;  // _NET_WM_NAME, else WM_NAME
  pid_t pid = 0;      // _NET_WM_PID, 0 when not set
};

class XWindowWatch {
 public:
  // Starts listening for top-level windows on `display` (":N").
  explicit XWindowWatch(const std::string& display);
  XWindowWatch(const XWindowWatch&) = delete;
  XWindowWatch& operator=(const XWindowWatch&) = delete;
  ~XWindowWatch();

  bool ok() const;
  // Reads what happened until `wait` passes (or at once for zero) and
  // returns every window mapped since the watch began.
  std::vector<MappedWindow> mapped(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Waits until `count` mapped windows carry `title`.
  bool wait_for(const std::string& title, std::size_t count, std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumivar::testkit
