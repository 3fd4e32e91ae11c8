/*
 * Records top-level windows as they are mapped and looks up their titles and pids when asked. The
 * constructor subscribes to the root window's events, mapped() drains them into the list of seen
 * ids, and wait_for() polls mapped() until enough titles match. Windows mapped before the watch
 * was constructed are not reported unless they are mapped again. Ids are never dropped, so a
 * window that has since closed still appears in the results.
 */
#include "tests/testkit/x_windows.h"

#include <algorithm>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace lumivar::testkit {

struct XWindowWatch::Impl {
  Display* display = nullptr;
  std::vector<Window> seen;

  std::string property_text(Window w, Atom property, Atom type) const {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length counts 32-bit units, so up to 16384 bytes are read. A missing property or one of
    // another type leaves the text empty.
    if (XGetWindowProperty(display, w, property, 0, 4096, False, type, &actual, &format, &items, &after, &data) ==
            Success &&
        data != nullptr && format == 8) {
      text.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data != nullptr) XFree(data);
    return text;
  }

  MappedWindow describe(Window w) const {
    MappedWindow m;
    m.id = w;
    m.title = property_text(w, XInternAtom(display, "_NET_WM_NAME", False), XInternAtom(display, "UTF8_STRING", False));
    // Falls back to the older property for clients that do not set the UTF-8 one.
    if (m.title.empty()) m.title = property_text(w, XA_WM_NAME, XA_STRING);
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &actual,
                           &format, &items, &after, &data) == Success &&
        data != nullptr && items == 1 && format == 32) {
      // Xlib delivers format-32 items as longs, even where a long has 64 bits, so the cast must
      // not be to a 32-bit type.
      m.pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return m;
  }
};

namespace {
// A window that went away before we looked is not an error of the test.
int ignore_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

XWindowWatch::XWindowWatch(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(display.c_str());
  if (impl_->display == nullptr) return;
  // Xlib's default handler ends the process on a protocol error. This setting is process-wide, so
  // it covers other X connections too.
  XSetErrorHandler(&ignore_errors);
  XSelectInput(impl_->display, DefaultRootWindow(impl_->display), SubstructureNotifyMask);
  // Makes the server handle the subscription before the constructor returns, so a window mapped
  // right afterwards is caught.
  XSync(impl_->display, False);
}

XWindowWatch::~XWindowWatch() {
  if (impl_->display != nullptr) XCloseDisplay(impl_->display);
}

bool XWindowWatch::ok() const { return impl_->display != nullptr; }

std::vector<MappedWindow> XWindowWatch::mapped(std::chrono::milliseconds wait) {
  std::vector<MappedWindow> out;
  if (!ok()) return out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    XSync(impl_->display, False);
    while (XPending(impl_->display) > 0) {
      XEvent event;
      XNextEvent(impl_->display, &event);
      // A window that is hidden and mapped again keeps its single entry.
      if (event.type == MapNotify && event.xmap.event == DefaultRootWindow(impl_->display) &&
          std::ranges::find(impl_->seen, event.xmap.window) == impl_->seen.end()) {
        impl_->seen.push_back(event.xmap.window);
      }
    }
    // Tested after draining, so a zero wait still reads the pending events once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (true);
  // Properties are read last, so titles set after mapping are picked up. A destroyed window yields
  // an empty title and pid 0.
  for (Window w : impl_->seen) out.push_back(impl_->describe(w));
  return out;
}

bool XWindowWatch::wait_for(const std::string& title, std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto windows = mapped();
    const auto n = static_cast<std::size_t>(std::ranges::count_if(windows, [&](const MappedWindow& m) { return m.title == title; }));
    // More matches than `count` also succeed, and a count of 0 succeeds at once.
    if (n >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace lumivar::testkit
