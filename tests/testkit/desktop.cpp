#include "tests/testkit/desktop.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include "tests/testkit/lsan_suppressions.h"

namespace lumivar::testkit {

namespace {

using namespace std::chrono_literals;

const char* const kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

// Runs a D-Bus query against the session bus; true when it answered.
bool bus_answers(const EnvChanges& env, const std::vector<std::string>& call) {
  std::vector<std::string> argv = {"/usr/bin/dbus-send", "--session", "--print-reply", "--reply-timeout=2000"};
  argv.insert(argv.end(), call.begin(), call.end());
  return run(argv, env, 5s).exit_status == 0;
}

}  // namespace

Desktop::Desktop(Options options) : options_(options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumivar-desktop-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  runtime_dir_ = pattern;
  ::chmod(runtime_dir_.c_str(), 0700);
  if (options_.server == Server::MutterWayland) {
    if (!start_bus() || !start_mutter()) return;
  } else if (!start_display() || !start_bus()) {
    return;
  }
  if (options_.window_manager && options_.server == Server::Xvfb) {
    wm_ = std::make_unique<Background>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, environment());
    // openbox is ready once it owns the window-manager selection; a window
    // mapped before that is still managed when it starts, so no wait here.
  }
  if (options_.accessibility && !start_accessibility()) return;
}

Desktop::~Desktop() {
  for (auto* process : {&a11y_, &wm_, &mutter_, &pipewire_, &dbus_, &xvfb_}) {
    if (*process) (*process)->stop();
    process->reset();
  }
  std::error_code ec;
  if (!runtime_dir_.empty()) std::filesystem::remove_all(runtime_dir_, ec);
}

bool Desktop::start_display() {
  // -displayfd picks a free display number and reports it on standard output.
  xvfb_ = std::make_unique<Background>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                               "-noreset"},
      EnvChanges{});
  const auto number = xvfb_->next_line(10s);
  if (!number || number->empty()) {
    error_ = "Xvfb did not report a display";
    return false;
  }
  display_ = ":" + *number;
  return true;
}

bool Desktop::start_bus() {
  dbus_ = std::make_unique<Background>(
      // A socket path, not an abstract name: reachable from other network namespaces too.
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                               "--address=unix:path=" + (runtime_dir_ / "bus").string()},
      EnvChanges{{"DISPLAY", display_}, {"XDG_RUNTIME_DIR", runtime_dir_.string()}});
  const auto address = dbus_->next_line(10s);
  if (!address || address->empty()) {
    error_ = "dbus-daemon did not report an address";
    return false;
  }
  bus_ = *address;
  return true;
}

bool Desktop::start_mutter() {
  // Both keep their state under the private runtime directory and HOME.
  const EnvChanges env = {{"XDG_RUNTIME_DIR", runtime_dir_.string()},
                          {"DBUS_SESSION_BUS_ADDRESS", bus_},
                          {"HOME", runtime_dir_.string()},
                          {"XDG_CONFIG_HOME", (runtime_dir_ / "config").string()},
                          {"XDG_STATE_HOME", (runtime_dir_ / "state").string()},
                          {"GSETTINGS_BACKEND", "memory"},
                          {"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt}};
  const auto wait_for_socket = [](const std::filesystem::path& socket) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat st {};
      if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  pipewire_ = std::make_unique<Background>(std::vector<std::string>{"/usr/bin/pipewire"}, env);
  if (!wait_for_socket(runtime_dir_ / "pipewire-0")) {
    error_ = "pipewire did not open its socket";
    return false;
  }
  // A name of this desktop's own: the runtime directories differ, but a
  // name that says whose it is reads better in logs.
  display_ = "lumivar-" + runtime_dir_.filename().string();
  mutter_ = std::make_unique<Background>(
      std::vector<std::string>{"/usr/bin/mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x800",
                               "--wayland-display=" + display_},
      env);
  if (!wait_for_socket(runtime_dir_ / display_)) {
    error_ = "mutter did not open its Wayland socket";
    return false;
  }
  // Its D-Bus services come up right after the socket; remote input needs them.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (bus_answers(environment(), {"--dest=org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                    "org.freedesktop.DBus.Peer.Ping"}))
      return true;
    std::this_thread::sleep_for(50ms);
  }
  error_ = "mutter's remote desktop did not come up on the session bus";
  return false;
}

bool Desktop::start_accessibility() {
  a11y_ = std::make_unique<Background>(std::vector<std::string>{kBusLauncher, "--launch-immediately"}, environment());
  // Ready once it answers for the accessibility bus's address.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (bus_answers(environment(), {"--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"})) return true;
    std::this_thread::sleep_for(50ms);
  }
  error_ = "the accessibility bus did not come up";
  return false;
}

EnvChanges Desktop::environment() const {
  const bool wayland = options_.server == Server::MutterWayland;
  EnvChanges env = {
      {"DISPLAY", wayland ? std::nullopt : std::optional<std::string>(display_)},
      {"GDK_BACKEND", wayland ? "wayland" : "x11"},
      {"WAYLAND_DISPLAY", wayland ? std::optional<std::string>(display_) : std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", bus_},
      {"XDG_RUNTIME_DIR", runtime_dir_.string()},
      {"GSETTINGS_BACKEND", "memory"},
      // For clients built with the sanitizers: the libraries' own caches are not our leaks.
      {"LSAN_OPTIONS", lsan_options_in(runtime_dir_)},
      // Software GL (llvmpipe) starts a rendering thread per core in every
      // GTK process; tests run many at once, so keep it to two each.
      {"LP_NUM_THREADS", "2"},
  };
  // A client built with the sanitizers keeps the test's options, with full
  // stacks so that the suppressions match.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + kGtkSanitizerOptions;
  if (options_.accessibility) {
    env["GTK_A11Y"] = std::nullopt;
    env["NO_AT_BRIDGE"] = std::nullopt;
  } else {
    env["GTK_A11Y"] = "none";
    env["NO_AT_BRIDGE"] = "1";
  }
  return env;
}

void Desktop::enter() const {
  for (const auto& [name, value] : environment()) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace lumivar::testkit
