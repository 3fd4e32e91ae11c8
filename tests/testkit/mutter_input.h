#pragma once
// Input as a person at the desktop would make it, on a mutter headless
// desktop: keys by evdev code, pointer buttons, absolute pointer positions
// on the virtual monitor and wheel steps, all through mutter's remote-desktop
// service on the session bus. The remote-desktop session lives as long as
// the bus connection that made it, so this object holds both; a screen cast
// of the monitor is linked to it, because mutter places absolute positions
// through a cast stream.

#include <cstdint>
#include <memory>
#include <string>

namespace lumivar::testkit {

class MutterInput {
 public:
  // `bus` is the session bus address; `monitor` the virtual monitor's
  // connector ("Meta-0" for the first one).
  explicit MutterInput(const std::string& bus, const std::string& monitor = "Meta-0");
  MutterInput(const MutterInput&) = delete;
  MutterInput& operator=(const MutterInput&) = delete;
  ~MutterInput();

  // Empty when the session started; otherwise what failed.
  const std::string& error() const { return error_; }

  // Each call is answered by mutter before it returns; false (and error()
  // says why) when it was refused.
  bool key(std::uint32_t evdev_code, bool pressed);
  bool tap(std::uint32_t evdev_code);  // pressed, then released
  bool button(std::int32_t evdev_button, bool pressed);  // BTN_LEFT (0x110) ...
  bool move_to(double x, double y);                      // monitor pixels
  // Discrete wheel steps: axis 0 vertical (positive down), 1 horizontal.
  bool scroll(std::uint32_t axis, std::int32_t steps);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace lumivar::testkit
