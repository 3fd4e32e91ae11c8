/*
 * Starts the client executable as a child process on a test desktop and judges it from outside: by
 * the windows it maps, the pids that own them, its output, its exit status and its accessibility
 * tree. The fixture keeps one desktop and one window watch per test, and the children take their
 * environment from that desktop, so start_desktop() has to run before a client is started or
 * windows are listed. For the accessibility test a separate Python program walks the interface and
 * prints JSON, which the free functions between the tests search by role, state and name.
 */
#include <algorithm>
#include <fstream>
#include <sstream>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/known_hosts.h"
#include "tests/client/temp_home.h"
#include "tests/testkit/child_process.h"
#include "tests/testkit/desktop.h"
#include "tests/testkit/sandbox.h"
#include "tests/testkit/x_windows.h"

namespace lumivar::window_test {
namespace {

using namespace std::chrono_literals;
using testkit::Background;
using testkit::Desktop;
using testkit::EnvChanges;
using testkit::XWindowWatch;
using json = nlohmann::json;

// The desktop is not started in a SetUp(), because tests differ in the options they need: the
// accessibility test asks for the bus, the others take the defaults.
class WindowProcess : public client::testing::TempHome {
 protected:
  // Discovery binds the mDNS port: a network of this test's own keeps it
  // off the machine's links (and everything else here shares it).
  static void SetUpTestSuite() { ASSERT_TRUE(testkit::enter_private_network()); }

  // The watch connects to the display the desktop reports, so the desktop has to be up before the
  // watch is made.
  void start_desktop(Desktop::Options options = {}) {
    desktop_.emplace(options);
    ASSERT_TRUE(desktop_->up()) << desktop_->error();
    watch_.emplace(desktop_->display());
    ASSERT_TRUE(watch_->ok());
  }
  // Layers three sources, later ones winning: the desktop's variables, the fixed ones below, then
  // `extra`. An entry of std::nullopt leaves the variable unset in the child, so {"HOME",
  // std::nullopt} in `extra` undoes the temporary home set here.
  EnvChanges env(EnvChanges extra = {}) {
    EnvChanges all = desktop_->environment();
    all["HOME"] = home().string();
    all["NO_COLOR"] = "1";
    // Values from the shell that runs the tests must not leak into the client. LUMIVAR_SHOT_SCENE,
    // for one, changes whether a second start joins the first process.
    all["LUMIVAR_LOG"] = std::nullopt;
    all["LUMIVAR_SHOT_SCENE"] = std::nullopt;
    all["SteamDeck"] = std::nullopt;
    all["GAMESCOPE_WAYLAND_DISPLAY"] = std::nullopt;
    for (auto& [k, v] : extra) all[k] = v;
    return all;
  }
  // Callers pass only the arguments; the program's path is put in front of them. The returned
  // handle owns the child.
  std::unique_ptr<Background> lumivar(std::vector<std::string> args = {}, EnvChanges extra = {}) {
    args.insert(args.begin(), LUMIVAR_EXE);
    return std::make_unique<Background>(args, env(std::move(extra)));
  }
  // Keeps only windows whose title is exactly "Lumivar", so other windows on the desktop do not
  // disturb the counts and pid checks.
  std::vector<testkit::MappedWindow> lumivar_windows(std::chrono::milliseconds wait = 0ms) {
    auto all = watch_->mapped(wait);
    std::erase_if(all, [](const testkit::MappedWindow& w) { return w.title != "Lumivar"; });
    return all;
  }
  // Puts back the newline after each line, which lets a search string that ends in "\n" prove that
  // the message stops there.
  static std::string text_of(Background& p) {
    std::string out;
    for (const auto& l : p.lines()) out += l + "\n";
    return out;
  }

  // Members are destroyed in reverse order, so the watch goes before the desktop whose display it
  // uses.
  std::optional<Desktop> desktop_;
  std::optional<XWindowWatch> watch_;
};

TEST_F(WindowProcess, WithoutArgumentsTheWindowOpens) {
  start_desktop();
  auto app = lumivar();
  EXPECT_TRUE(watch_->wait_for("Lumivar", 1, 30s));
  const auto windows = lumivar_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].pid, app->pid());
  // An empty result means the process had not ended within the 200 ms.
  EXPECT_FALSE(app->wait_exit(200ms).has_value()) << "it keeps running";
  app->stop();
}

TEST_F(WindowProcess, IdentityFailureEndsWithStatusOneAndNoWindow) {
  start_desktop();
  // The configuration directory cannot be made: a file stands in its way.
  { std::ofstream(home() / ".config") << ""; }
  auto app = lumivar();
  const auto status = app->wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 1);
  // The exit can be noticed before the last output has been taken, so the lambda goes on reading
  // until a wait of 100 ms brings no line.
  const std::string out = text_of(*app) + [&] {
    std::string rest;
    while (auto l = app->next_line(100ms)) rest += *l + "\n";
    return rest;
  }();
  // Error 20 is ENOTDIR: the path leads through .config, which is a plain file here.
  EXPECT_NE(out.find(" ERROR lumivar_client::app: client identity: Not a directory (os error 20)\n"), std::string::npos)
      << out;
  EXPECT_TRUE(lumivar_windows(300ms).empty()) << "no window may be shown";

  // HOME missing altogether: the same road with the other error.
  auto unset = lumivar({}, {{"HOME", std::nullopt}});
  // Comparing the optional itself also covers a timeout, since an empty optional is never equal to
  // 1.
  ASSERT_EQ(unset->wait_exit(30s), 1);
  std::string unset_out;
  while (auto l = unset->next_line(100ms)) unset_out += *l + "\n";
  EXPECT_NE(unset_out.find("client identity: HOME unset: environment variable not found"), std::string::npos)
      << unset_out;
  EXPECT_TRUE(lumivar_windows(300ms).empty());
}

TEST_F(WindowProcess, SecondStartOpensAnotherWindowInTheFirstProcess) {
  start_desktop();
  auto first = lumivar();
  ASSERT_TRUE(watch_->wait_for("Lumivar", 1, 30s));
  auto second = lumivar();
  EXPECT_EQ(second->wait_exit(30s), 0) << "the second start hands over to the running instance";
  ASSERT_TRUE(watch_->wait_for("Lumivar", 2, 30s));
  // The second process has already exited, so both windows must carry the first one's pid.
  for (const auto& w : lumivar_windows()) EXPECT_EQ(w.pid, first->pid());
  first->stop();
}

TEST_F(WindowProcess, ScreenshotScenesRunNonUnique) {
  start_desktop();
  const EnvChanges scene = {{"LUMIVAR_SHOT_SCENE", "02-hosts"}};
  auto first = lumivar({}, scene);
  ASSERT_TRUE(watch_->wait_for("Lumivar", 1, 30s));
  auto second = lumivar({}, scene);
  ASSERT_TRUE(watch_->wait_for("Lumivar", 2, 30s));
  std::vector<pid_t> pids;
  for (const auto& w : lumivar_windows()) pids.push_back(w.pid);
  // The order in which the two windows are listed says nothing about which process started first,
  // so both pid lists are sorted before they are compared.
  std::ranges::sort(pids);
  std::vector<pid_t> want = {first->pid(), second->pid()};
  std::ranges::sort(want);
  EXPECT_EQ(pids, want) << "each process has its own window";
  second->stop();
  first->stop();
}

// --- the accessibility bus -------------------------------------------------

using Visit = std::function<void(const json&)>;
// Visits a node before its children, depth first. at() throws when "children" is absent, so even a
// leaf must carry an empty array.
void walk(const json& node, const Visit& visit) {
  visit(node);
  for (const auto& c : node.at("children")) walk(c, visit);
}
// Returns names in tree order, with duplicates and empty names kept. Nodes without the "showing"
// state are left out unless `showing_only` is false.
std::vector<std::string> names_of(const json& tree, const std::string& role, bool showing_only = true) {
  std::vector<std::string> out;
  walk(tree, [&](const json& n) {
    const auto& states = n.at("states");
    const bool showing = std::ranges::find(states, "showing") != states.end();
    if (n.at("role") == role && (showing || !showing_only)) out.push_back(n.at("name"));
  });
  return out;
}
bool has(const std::vector<std::string>& v, const std::string& s) { return std::ranges::find(v, s) != v.end(); }

// Every control a user can operate must say what it is: a name read out.
void expect_every_control_named(const json& tree) {
  static const std::vector<std::string> kControls = {"button", "push button", "toggle button", "combo box",
                                                     "spin button", "text", "entry", "switch", "check box", "slider"};
  walk(tree, [&](const json& n) {
    const std::string role = n.at("role");
    const auto& states = n.at("states");
    const bool showing = std::ranges::find(states, "showing") != states.end();
    if (showing && has(kControls, role)) {
      // The dump is cut to 300 characters because a node's JSON includes its whole subtree.
      EXPECT_FALSE(n.at("name").get<std::string>().empty()) << "a " << role << " without a name: " << n.dump().substr(0, 300);
    }
  });
}

TEST_F(WindowProcess, ScreenReaderReadsTheHostsPageAndPreferences) {
  start_desktop({.accessibility = true});
  ASSERT_TRUE(client::save_known_hosts(std::vector<client::KnownHost>{
                  {"Living Room PC", "192.168.1.42", 9777, std::string(64, 'a'), true}})
                  .has_value());
  auto app = lumivar();
  ASSERT_TRUE(watch_->wait_for("Lumivar", 1, 30s));
  // The reader presses the Preferences button and goes on until a combo box named Resolution
  // appears. It prints one JSON document for the page before the press and one for what followed.
  const auto reader = testkit::run({"/usr/bin/python3", LUMIVAR_READ_ACCESSIBLE, "lumivar", "--press", "button",
                                    "Preferences", "--until", "combo box", "Resolution"},
                                   env(), 90s);
  // The reader has finished by now, so the client is stopped before the assertions, any of which
  // may leave the test early.
  app->stop();
  ASSERT_EQ(reader.exit_status, 0) << reader.out << reader.err;
  std::vector<json> outputs;
  std::istringstream lines(reader.out);
  for (std::string line; std::getline(lines, line);) outputs.push_back(json::parse(line));
  ASSERT_EQ(outputs.size(), 2u) << reader.out;

  // The hosts page, as read out.
  const json& page = outputs[0].at("tree");
  EXPECT_TRUE(has(names_of(page, "frame"), "Lumivar"));
  const auto labels = names_of(page, "label");
  for (const char* text : {"Saved hosts", "Hosts on this network", "Searching the LAN for hosts\u2026",
                           "Manual connection", "Living Room PC", "192.168.1.42:9777 · paired"}) {
    EXPECT_TRUE(has(labels, text)) << text;
  }
  const auto buttons = names_of(page, "button");
  for (const char* name : {"Preferences", "Remove saved host", "Test network speed", "Connect"}) {
    EXPECT_TRUE(has(buttons, name)) << name;
  }
  bool entry_named = false;
  walk(page, [&](const json& n) {
    // Either role is accepted for the entry field; the name is what matters.
    if ((n.at("role") == "text" || n.at("role") == "entry") && n.at("name") == "host:port") entry_named = true;
  });
  EXPECT_TRUE(entry_named) << "the manual entry is read as host:port";
  expect_every_control_named(page);

  // After activating Preferences: the dialog and its rows.
  const json& after = outputs[1].at("after");
  const auto combos = names_of(after, "combo box");
  for (const char* name : {"Resolution", "Refresh rate", "Host compositor", "Forwarded controller", "Gamepad type",
                           "Audio channels"}) {
    EXPECT_TRUE(has(combos, name)) << name;
  }
  EXPECT_TRUE(has(names_of(after, "spin button"), "Bitrate"));
  // A row that toggles may be exposed under any of three roles, so their names are pooled before
  // the search.
  std::vector<std::string> switches = names_of(after, "switch");
  for (const auto& s : names_of(after, "toggle button")) switches.push_back(s);
  for (const auto& s : names_of(after, "check box")) switches.push_back(s);
  EXPECT_TRUE(has(switches, "Capture system shortcuts")) << json(switches).dump();
  EXPECT_TRUE(has(switches, "Stream microphone")) << json(switches).dump();
  // Searched by name alone, whatever the role or state of the node, unlike the lookups through
  // names_of().
  bool licenses = false;
  walk(after, [&](const json& n) {
    if (n.at("name") == "Third-party licenses") licenses = true;
  });
  EXPECT_TRUE(licenses);
  expect_every_control_named(after);
}

}  // namespace
}  // namespace lumivar::window_test
