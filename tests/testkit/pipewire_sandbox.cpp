/*
 * Runs a private session bus, PipeWire and WirePlumber inside a temporary directory and lets tests
 * play, record and inspect audio there. They start in that order, each waited for before the next,
 * and env() points them and the tools at the directory. Questions about the graph are answered by
 * polling pw-dump and searching its JSON. The destructor stops the daemons in reverse order and
 * then deletes the directory, so logs and recordings have to be read before that.
 */
#include "tests/testkit/pipewire_sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace lumivar::testkit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// posix_spawn wants a path: the first match on PATH (or the name itself).
std::string program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  // An empty entry in PATH yields the bare name, which means the current directory.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

template <typename Done>
bool wait_until(std::chrono::milliseconds max, std::chrono::milliseconds step, Done done) {
  // The condition is tested before the clock, so it runs at least once even with a zero limit. The
  // total wait can exceed `max` by one step and the time `done` itself takes.
  const auto deadline = Clock::now() + max;
  while (true) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// Tells that the socket file is there, not that anything answers on it.
bool socket_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string positions_text(const std::vector<std::string>& positions) {
  std::string text;
  // Each position is followed by a space: {"FL", "FR"} gives "FL FR ", ready for the closing
  // bracket.
  for (const auto& p : positions) text += p + " ";
  return text;
}

}  // namespace

PipeWireSandbox::PipeWireSandbox(PipeWireSetup setup) : setup_(std::move(setup)) {}

std::expected<std::unique_ptr<PipeWireSandbox>, std::string> PipeWireSandbox::start(PipeWireSetup setup) {
  std::unique_ptr<PipeWireSandbox> sandbox(new PipeWireSandbox(std::move(setup)));
  // The logs are copied into the error before the sandbox goes, because its destructor deletes the
  // files.
  if (auto failed = sandbox->launch()) return std::unexpected(*failed + "\n" + sandbox->logs());
  return sandbox;
}

std::optional<std::string> PipeWireSandbox::write_config() const {
  const auto conf_dir = dir_ / "config" / "pipewire" / "pipewire.conf.d";
  std::error_code ec;
  std::filesystem::create_directories(conf_dir, ec);
  if (ec) return "cannot create " + conf_dir.string();
  std::ofstream conf(conf_dir / "lumivar-test.conf");
  // WirePlumber picks the defaults by priority: without these the sink's
  // monitor would become the default source.
  conf << "context.objects = [ { factory = adapter args = { factory.name = support.null-audio-sink\n"
       << "    node.name = \"" << kTestSink << "\" node.description = \"Test Sink\" media.class = \"Audio/Sink\"\n"
       << "    audio.position = [ " << positions_text(setup_.sink_positions) << "] priority.session = 1500 } } ]\n";
  // What is played into the feed sink comes out of the test microphone. Its priority of 2000 is
  // above the sink's 1500, so it wins as default source over the sink's monitor.
  if (setup_.microphone) {
    conf << "context.modules = [ { name = libpipewire-module-loopback args = { node.description = \"Test Microphone\"\n"
         << "    capture.props = { node.name = \"" << kTestMicFeed << "\" media.class = \"Audio/Sink\" audio.position = [ FL FR ] }\n"
         << "    playback.props = { node.name = \"" << kTestMic
         << "\" media.class = \"Audio/Source\" audio.position = [ FL FR ] priority.session = 2000 } } } ]\n";
  }
  // A failed open or write leaves the stream in a failed state, so one check covers the writes
  // made so far.
  if (!conf) return "cannot write the PipeWire configuration";
  return std::nullopt;
}

std::optional<std::string> PipeWireSandbox::launch() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumivar-pw-XXXXXX").string();
  // mkdtemp replaces the X characters in place, hence the writable string. dir_ is set only on
  // success, and the destructor removes nothing while it is empty.
  if (::mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
  dir_ = pattern;
  for (const char* sub : {"run", "state", "home", "data"}) {
    std::filesystem::create_directory(dir_ / sub);
    ::chmod((dir_ / sub).c_str(), 0700);
  }
  // Has to come before PipeWire starts, which reads its configuration then.
  if (auto failed = write_config()) return failed;

  const auto bus = dir_ / "bus";
  // Set before the first env() call, which passes the address on to every child.
  bus_address_ = "unix:path=" + bus.string();
  dbus_.emplace(std::vector<std::string>{program("dbus-daemon"), "--session", "--nofork", "--nopidfile",
                                         "--address=" + bus_address_},
                env(), dir_ / "dbus.log");
  // The wait also ends when the daemon exits, so a failed start is reported at once and not after
  // ten seconds. The second running() check then tells the two outcomes apart.
  if (!wait_until(10s, 10ms, [&] { return socket_exists(bus) || !dbus_->running(); }) || !dbus_->running())
    return "the session bus did not start";

  pipewire_.emplace(std::vector<std::string>{program("pipewire")}, env(), dir_ / "pipewire.log");
  const auto socket = runtime_dir() / "pipewire-0";
  if (!wait_until(10s, 10ms, [&] { return socket_exists(socket) || !pipewire_->running(); }) || !pipewire_->running())
    return "pipewire did not open " + socket.string();

  wireplumber_.emplace(std::vector<std::string>{program("wireplumber")}, env(), dir_ / "wireplumber.log");
  // Ready once the session manager has chosen the test nodes as defaults.
  const auto is_default = [&](const char* which, const char* node) {
    const auto out = run_tool({"wpctl", "inspect", which}, 2s).out;
    // The quotes are part of the search text, so a node whose name merely begins with `node` does
    // not match.
    return out.find(std::string("node.name = \"") + node + "\"") != std::string::npos;
  };
  // The source is checked only when a microphone was configured; otherwise no test source exists
  // to become the default.
  const bool ready = wait_until(20s, 50ms, [&] {
    return !wireplumber_->running() ||
           (is_default("@DEFAULT_AUDIO_SINK@", kTestSink) &&
            (!setup_.microphone || is_default("@DEFAULT_AUDIO_SOURCE@", kTestMic)));
  });
  if (!ready || !wireplumber_->running()) return "wireplumber did not make the test nodes the defaults";
  return std::nullopt;
}

PipeWireSandbox::~PipeWireSandbox() {
  // After a failed launch some of these are empty. The clients stop before the servers they use,
  // and the files are removed once the daemons no longer write to them.
  if (wireplumber_) wireplumber_->stop();
  if (pipewire_) pipewire_->stop();
  if (dbus_) dbus_->stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

EnvChanges PipeWireSandbox::env() const {
  // A value is set in the child and nullopt removes the variable. XDG_CONFIG_HOME is what leads
  // PipeWire to the file from write_config().
  return {
      {"XDG_RUNTIME_DIR", runtime_dir().string()},
      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
      {"XDG_STATE_HOME", (dir_ / "state").string()},
      {"XDG_DATA_HOME", (dir_ / "data").string()},
      {"HOME", (dir_ / "home").string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      // Logs go to the daemons' log files, not to a journal.
      {"PIPEWIRE_LOG_SYSTEMD", "false"},
      // Nothing may lead a client to another session.
      {"PIPEWIRE_REMOTE", std::nullopt},
      {"PIPEWIRE_RUNTIME_DIR", std::nullopt},
      {"PULSE_SERVER", std::nullopt},
  };
}

// Changes the whole process and does not restore the old values. It can race with threads reading
// the environment, so call it before they start.
void PipeWireSandbox::use_in_this_process() const {
  for (const auto& [name, value] : env()) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void PipeWireSandbox::kill_daemon() {
  // The handle is kept, so daemon_running() can go on to report the death and the destructor still
  // handles the process.
  if (pipewire_) pipewire_->kill_now();
}

bool PipeWireSandbox::daemon_running() { return pipewire_ && pipewire_->running(); }

Finished PipeWireSandbox::run_tool(std::vector<std::string> argv, std::chrono::milliseconds limit) const {
  // `argv` is a copy, changed in place, and must hold at least the program's name.
  argv[0] = program(argv[0]);
  return run(argv, env(), limit);
}

std::optional<nlohmann::json> PipeWireSandbox::dump() const {
  const auto done = run_tool({"pw-dump"});
  if (done.exit_status != 0) return std::nullopt;
  // The last argument turns parse exceptions off: broken output gives a discarded value, and the
  // polling callers simply try again.
  auto parsed = nlohmann::json::parse(done.out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  return parsed;
}

namespace {

bool is_node(const nlohmann::json& object) {
  // The later tests rely on the earlier ones: prop() indexes into "info" and may be called only
  // once it is known to be there.
  return object.value("type", "") == "PipeWire:Interface:Node" && object.contains("info") && object["info"].is_object();
}

std::string prop(const nlohmann::json& node, const char* key) {
  const auto& props = node["info"]["props"];
  if (!props.is_object() || !props.contains(key)) return {};
  const auto& v = props[key];
  // Values that are not strings are turned into their JSON text, so an id stored as the number 42
  // or as "42" compares equal to "42".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

std::optional<nlohmann::json> PipeWireSandbox::wait_node(const std::string& name, std::chrono::milliseconds max) const {
  std::optional<nlohmann::json> found;
  // The result is not needed, because `found` stays empty on a timeout. The object is copied, as
  // the graph lasts only for one round.
  wait_until(max, 50ms, [&] {
    if (auto graph = dump()) {
      for (const auto& object : *graph) {
        if (is_node(object) && prop(object, "node.name") == name) {
          found = object;
          return true;
        }
      }
    }
    return false;
  });
  return found;
}

bool PipeWireSandbox::wait_process_node_running(pid_t pid, std::chrono::milliseconds max) const {
  return wait_until(max, 50ms, [&] {
    auto graph = dump();
    if (!graph) return false;
    // The process is named by its client object; its nodes name the client.
    std::vector<std::string> clients;
    // Clients are collected in a pass of their own, since a node may stand before its client in
    // the dump. With client 42 carrying the wanted process id, the second pass looks for a running
    // node whose client.id is "42".
    for (const auto& object : *graph) {
      if (object.value("type", "") == "PipeWire:Interface:Client" && object.contains("info") &&
          prop(object, "application.process.id") == std::to_string(pid))
        clients.push_back(std::to_string(object.value("id", 0)));
    }
    for (const auto& object : *graph) {
      if (is_node(object) && object["info"].value("state", "") == "running" &&
          std::find(clients.begin(), clients.end(), prop(object, "client.id")) != clients.end())
        return true;
    }
    return false;
  });
}

PipeWireSandbox::Recording::Recording(const PipeWireSandbox& sandbox, std::filesystem::path file) : file_(std::move(file)) {
  std::string map;
  // pw-record takes the positions joined by commas, as in FL,FR, and the channel count comes from
  // the same list so the two agree.
  for (const auto& p : sandbox.setup_.sink_positions) map += (map.empty() ? "" : ",") + p;
  recorder_.emplace(std::vector<std::string>{program("pw-record"), "--target", kTestSink, "-P",
                                             "{ stream.capture.sink = true }", "--rate", "48000", "--channels",
                                             std::to_string(sandbox.setup_.sink_positions.size()), "--channel-map", map,
                                             "--format", "f32", file_.string()},
                    sandbox.env(), file_.string() + ".log");
}

PipeWireSandbox::Recording::~Recording() { stop(); }

bool PipeWireSandbox::Recording::stop() {
  // A second call returns false, so only the first result says whether the recording worked.
  if (!recorder_) return false;
  // The recorder finishes the file on SIGTERM, though its exit status is 1.
  recorder_->stop();
  recorder_.reset();
  std::error_code ec;
  // On failure file_size returns the largest possible number, which would pass the comparison, so
  // the error code has to be checked as well.
  return std::filesystem::file_size(file_, ec) > 44 && !ec;
}

std::expected<std::unique_ptr<PipeWireSandbox::Recording>, std::string> PipeWireSandbox::record_sink(
    const std::string& file_name) const {
  auto recording = std::make_unique<Recording>(*this, dir_ / file_name);
  // Returns only once the recorder's node runs, so that sound played afterwards is captured. On
  // failure the log is read first, then leaving the function stops the recorder.
  if (!wait_process_node_running(recording->pid(), 5s))
    return std::unexpected("the recorder did not start: " + read_text(recording->file().string() + ".log"));
  return recording;
}

std::unique_ptr<Background> PipeWireSandbox::play_into_mic(const std::filesystem::path& wav) const {
  // Needs a sandbox set up with a microphone, since the feed sink is configured only then.
  // Playback continues in the background, and the caller owns the process.
  return std::make_unique<Background>(std::vector<std::string>{program("pw-play"), "--target", kTestMicFeed, wav.string()},
                                      env(), dir_ / "mic-feed.log");
}

std::string PipeWireSandbox::logs() const {
  std::string text;
  for (const char* name : {"dbus.log", "pipewire.log", "wireplumber.log"}) {
    const auto path = dir_ / name;
    // A launch that failed early has not created every log.
    if (!std::filesystem::exists(path)) continue;
    std::string body = read_text(path);
    // Keeps the end, where the failure usually shows: of 5000 bytes the first 1000 are dropped.
    if (body.size() > 4000) body = "…" + body.substr(body.size() - 4000);
    text += std::string("--- ") + name + "\n" + body;
  }
  return text;
}

}  // namespace lumivar::testkit
