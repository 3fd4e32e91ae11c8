// The stores against paths that are not plain files: a FIFO, links to
// endless devices, a file far larger than any store, and links to regular
// files kept elsewhere (as dotfile managers make them). Loading never hangs
// or fails; odd files read as missing; a device is never written or
// narrowed.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/config_dir.h"
#include "client/file_io.h"
#include "client/identity_store.h"
#include "client/known_hosts.h"
#include "client/settings.h"
#include "temp_home.h"

namespace lumivar::client {
namespace {

namespace fs = std::filesystem;

// Runs `f` on another thread; a hang ends the test program with a failure
// instead of blocking it until ctest's time-out.
template <typename F>
auto within_time(F f) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "a store operation blocked";
    std::_Exit(1);
  }
  return done.get();
}

enum class Odd { Fifo, DevZero, DevUrandom, Oversized };

struct OddCase {
  const char* name;
  Odd odd;
};

constexpr OddCase kOddCases[] = {
    {"FIFO", Odd::Fifo},
    {"link to /dev/zero", Odd::DevZero},
    {"link to /dev/urandom", Odd::DevUrandom},
    {"regular file above the size cap", Odd::Oversized},
};

const KnownHost kDen{"den", "10.0.0.2", 9777, std::string(64, 'a'), true};

std::string settings_text(bool mic) { return std::string(R"({"mic_enabled":)") + (mic ? "true" : "false") + "}"; }

class StoreFiles : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(dir());
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
      struct stat st{};
      ASSERT_EQ(::stat(device, &st), 0) << device;
      device_modes_.push_back({device, st.st_mode});
    }
  }
  void TearDown() override {
    // A device must keep its mode; were it narrowed, it is put back before
    // the failure is reported, as it belongs to the whole machine.
    for (const auto& [device, mode] : device_modes_) {
      struct stat st{};
      ASSERT_EQ(::stat(device.c_str(), &st), 0);
      if (st.st_mode != mode) {
        ::chmod(device.c_str(), mode & 07777);
        ADD_FAILURE() << device << " had its mode changed";
      }
    }
    TempHome::TearDown();
  }

  // Puts the odd file at `name` in the configuration directory.
  void make(Odd odd, std::string_view name) {
    const fs::path path = dir() / name;
    switch (odd) {
      case Odd::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Odd::DevZero: fs::create_symlink("/dev/zero", path); break;
      case Odd::DevUrandom: fs::create_symlink("/dev/urandom", path); break;
      case Odd::Oversized: {
        // Sparse: costs no disk, and holds only zero bytes past the text.
        ASSERT_TRUE(write_file(path, settings_text(true)).has_value());
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxReadBytes) + 1), 0);
        break;
      }
    }
  }

  // True when `name` is still the odd file that make() put there.
  bool unchanged(Odd odd, std::string_view name) {
    const fs::path path = dir() / name;
    switch (odd) {
      case Odd::Fifo: return fs::is_fifo(fs::symlink_status(path));
      case Odd::DevZero: return fs::is_symlink(path) && fs::read_symlink(path) == "/dev/zero";
      case Odd::DevUrandom: return fs::is_symlink(path) && fs::read_symlink(path) == "/dev/urandom";
      case Odd::Oversized: return fs::file_size(path) == kMaxReadBytes + 1;
    }
    return false;
  }

  std::string contents(const fs::path& path) { return read_file(path).value_or("<unreadable>"); }

  IdentityGenerator numbered() {
    return [this]() -> std::expected<ClientIdentity, std::string> {
      ++generated_;
      return ClientIdentity{"CERT " + std::to_string(generated_), "KEY " + std::to_string(generated_)};
    };
  }

  std::vector<std::pair<std::string, mode_t>> device_modes_;
  int generated_ = 0;
};

TEST_F(StoreFiles, OddKnownHostsFileReadsEmptyAndSavingNeverBlocks) {
  for (const OddCase& c : kOddCases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir() / kKnownHostsFileName);
    make(c.odd, kKnownHostsFileName);
    EXPECT_TRUE(within_time([] { return load_known_hosts(); }).hosts.empty());

    const std::vector<KnownHost> hosts = {kDen};
    const auto saved = within_time([&] { return save_known_hosts(hosts); });
    if (c.odd == Odd::Oversized) {
      // A damaged file is replaced by the next save, as any damaged store is.
      EXPECT_TRUE(saved.has_value());
      EXPECT_EQ(load_known_hosts().hosts, hosts);
    } else {
      EXPECT_FALSE(saved.has_value());
      EXPECT_TRUE(unchanged(c.odd, kKnownHostsFileName));
    }
  }
}

TEST_F(StoreFiles, OddSettingsFileReadsAsDefaultsAndSavingNeverBlocks) {
  for (const OddCase& c : kOddCases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir() / kSettingsFileName);
    make(c.odd, kSettingsFileName);
    EXPECT_EQ(within_time([] { return load_settings(); }), Settings{});

    Settings changed;
    changed.width = 1280;
    within_time([&] { save_settings(changed); });
    if (c.odd == Odd::Oversized) {
      EXPECT_EQ(load_settings(), changed);
    } else {
      EXPECT_TRUE(unchanged(c.odd, kSettingsFileName));
    }
  }
}

// An odd identity file is an unreadable one: a new pair is made. Where the
// odd file cannot be replaced in place, storing the pair fails with an
// error for the caller to report; nothing blocks and no device is touched.
TEST_F(StoreFiles, OddIdentityFileMakesANewPairOrAReportedError) {
  for (const std::string_view odd_name : {kCertFileName, kKeyFileName}) {
    for (const OddCase& c : kOddCases) {
      SCOPED_TRACE(std::string(odd_name) + ", " + c.name);
      fs::remove_all(dir());
      fs::create_directories(dir());
      ASSERT_TRUE(write_file(dir() / kCertFileName, "CERT 0").has_value());
      ASSERT_TRUE(write_file(dir() / kKeyFileName, "KEY 0").has_value());
      fs::remove(dir() / odd_name);
      make(c.odd, odd_name);
      const int generated_before = generated_;

      const auto id = within_time([&] { return load_or_create_identity(numbered()); });
      EXPECT_EQ(generated_, generated_before + 1);
      if (c.odd == Odd::Oversized) {
        ASSERT_TRUE(id.has_value()) << id.error().chain_text();
        EXPECT_EQ(contents(dir() / kCertFileName), id->cert_pem);
        EXPECT_EQ(contents(dir() / kKeyFileName), id->key_pem);
      } else {
        ASSERT_FALSE(id.has_value());
        EXPECT_TRUE(unchanged(c.odd, odd_name));
      }
    }
  }
}

TEST_F(StoreFiles, FifoKeyFileReportsTheOperatingSystemsError) {
  make(Odd::Fifo, kKeyFileName);
  const auto id = within_time([&] { return load_or_create_identity(numbered()); });
  ASSERT_FALSE(id.has_value());
  // No reader is waiting on the FIFO, so a write without waiting is refused.
  EXPECT_EQ(id.error().chain_text(), "No such device or address (os error 6)");
}

TEST_F(StoreFiles, LinkedDeviceKeyFileIsRefusedNotNarrowed) {
  make(Odd::DevZero, kKeyFileName);
  const auto id = within_time([&] { return load_or_create_identity(numbered()); });
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().chain_text(), "not a regular file");
  // TearDown checks that /dev/zero kept its mode.
}

TEST_F(StoreFiles, FileAtTheSizeCapStillReads) {
  const fs::path path = dir() / "at-cap";
  ASSERT_TRUE(write_file(path, "x").has_value());
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxReadBytes)), 0);
  const auto bytes = read_file(path);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), kMaxReadBytes);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxReadBytes) + 1), 0);
  ASSERT_FALSE(read_file(path).has_value());
  EXPECT_EQ(read_file(path).error().message(), "file too large");
}

// Stores kept elsewhere and linked into the configuration directory load
// and save through the link, which stays a link.
TEST_F(StoreFiles, LinksToRegularFilesLoadAndSave) {
  const fs::path dotfiles = home() / "dotfiles";
  fs::create_directories(dotfiles);
  const auto link = [&](std::string_view name, std::string_view text) {
    ASSERT_TRUE(write_file(dotfiles / name, text).has_value());
    fs::create_symlink(dotfiles / name, dir() / name);
  };
  link(kSettingsFileName, settings_text(true));
  link(kKnownHostsFileName, known_hosts_json(std::vector<KnownHost>{kDen}).value());
  link(kCertFileName, "CERT linked");
  link(kKeyFileName, "KEY linked");

  Settings settings = load_settings();
  EXPECT_TRUE(settings.mic_enabled);
  settings.width = 1920;
  save_settings(settings);
  EXPECT_EQ(load_settings(), settings);

  KnownHosts hosts = load_known_hosts();
  EXPECT_EQ(hosts.hosts, std::vector<KnownHost>{kDen});
  hosts.upsert({"attic", "10.0.0.3", 9777, std::string(64, 'b'), false});
  ASSERT_TRUE(save_known_hosts(hosts.hosts).has_value());
  EXPECT_EQ(load_known_hosts(), hosts);

  EXPECT_EQ(load_or_create_identity(numbered()), (ClientIdentity{"CERT linked", "KEY linked"}));
  EXPECT_EQ(generated_, 0);

  for (const std::string_view name : {kSettingsFileName, kKnownHostsFileName, kCertFileName, kKeyFileName}) {
    EXPECT_TRUE(fs::is_symlink(dir() / name)) << name;
  }
  EXPECT_EQ(contents(dotfiles / kSettingsFileName), settings_json(settings).value());
  EXPECT_EQ(contents(dotfiles / kKnownHostsFileName), known_hosts_json(hosts.hosts).value());

  // A new pair written through the links: the key's target becomes owner-only.
  fs::remove(dotfiles / kCertFileName);
  ASSERT_TRUE(write_file(dotfiles / kCertFileName, "\xFF").has_value());
  ::chmod((dotfiles / kKeyFileName).c_str(), 0644);
  const auto id = load_or_create_identity(numbered());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(contents(dotfiles / kCertFileName), "CERT 1");
  EXPECT_EQ(contents(dotfiles / kKeyFileName), "KEY 1");
  EXPECT_TRUE(fs::is_symlink(dir() / kKeyFileName));
  struct stat st{};
  ASSERT_EQ(::stat((dotfiles / kKeyFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace lumivar::client
