#pragma once
// A private PipeWire session for tests: a session D-Bus, the pipewire
// daemon and WirePlumber, in directories of their own (runtime, config,
// state, home), with a null audio sink ("test-sink") to play into and a
// virtual microphone ("test-mic") fed through its sink side
// ("test-mic-feed"). Everything is started by the sandbox, stopped by the
// process ids it saved, and removed when it goes.
//
//   auto pw = PipeWireSandbox::start({.sink_positions = {"FL", "FR"}});
//   ASSERT_TRUE(pw) << pw.error();
//   (*pw)->use_in_this_process();
//
// A sandbox that cannot start is an error for the test to fail on, never a
// reason to skip.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/testkit/child_process.h"

namespace lumivar::testkit {

struct PipeWireSetup {
  // The null sink's channels, in order.
  std::vector<std::string> sink_positions = {"FL", "FR"};
  // Also set up the virtual microphone.
  bool microphone = true;
};

// Names of the sandbox's test nodes.
inline constexpr const char* kTestSink = "test-sink";
inline constexpr const char* kTestMic = "test-mic";
inline constexpr const char* kTestMicFeed = "test-mic-feed";

class PipeWireSandbox {
 public:
  // Starts everything and waits (bounded) until WirePlumber has made the
  // test sink (and microphone) the defaults.
  static std::expected<std::unique_ptr<PipeWireSandbox>, std::string> start(PipeWireSetup setup = {});
  ~PipeWireSandbox();
  PipeWireSandbox(const PipeWireSandbox&) = delete;
  PipeWireSandbox& operator=(const PipeWireSandbox&) = delete;

  // The variables a PipeWire client needs to find this session.
  EnvChanges env() const;
  // Sets them in this process (before any PipeWire client starts here).
  void use_in_this_process() const;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path runtime_dir() const { return dir_ / "run"; }

  // The daemon dies as in a crash (SIGKILL); WirePlumber loses it too.
  void kill_daemon();
  bool daemon_running();

  // A PipeWire tool run to completion in this session.
  Finished run_tool(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The graph as pw-dump sees it; nullopt when it cannot be read.
  std::optional<nlohmann::json> dump() const;
  // The first node object whose node.name is `name`, waiting up to `max`.
  std::optional<nlohmann::json> wait_node(const std::string& name, std::chrono::milliseconds max) const;
  // Waits until a node made by process `pid` is running (its info.state).
  bool wait_process_node_running(pid_t pid, std::chrono::milliseconds max) const;

  // Records what reaches the test sink (its monitor) into a float WAV file
  // until stop(); channels as the sink has them.
  class Recording {
   public:
    Recording(const PipeWireSandbox& sandbox, std::filesystem::path file);
    ~Recording();
    // Stops the recorder, which finishes the file; false when no sound was
    // written.
    bool stop();
    const std::filesystem::path& file() const { return file_; }
    pid_t pid() const { return recorder_ ? recorder_->pid() : -1; }

   private:
    std::filesystem::path file_;
    std::optional<Background> recorder_;
  };
  // Starts a recording and waits (bounded) until the recorder runs.
  std::expected<std::unique_ptr<Recording>, std::string> record_sink(const std::string& file_name) const;

  // Plays a WAV file into the virtual microphone.
  std::unique_ptr<Background> play_into_mic(const std::filesystem::path& wav) const;

  // The daemons' logs, for a failure message.
  std::string logs() const;

 private:
  explicit PipeWireSandbox(PipeWireSetup setup);
  std::optional<std::string> launch();
  std::optional<std::string> write_config() const;

  PipeWireSetup setup_;
  std::filesystem::path dir_;
  std::string bus_address_;
  std::optional<Background> dbus_;
  std::optional<Background> pipewire_;
  std::optional<Background> wireplumber_;
};

}  // namespace lumivar::testkit
