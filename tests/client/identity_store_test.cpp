/*
 * Checks how the client's certificate and key are loaded from the configuration directory or made
 * anew when either is unusable. Most tests pass in a generator that numbers its results, so the
 * stored text shows which call produced it; the last one uses the real generator. The log is
 * captured as well, because a new identity must be announced exactly once and a reused one not at
 * all.
 */
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/file_io.h"
#include "client/identity_store.h"
#include "core/support/log.h"
#include "temp_home.h"

namespace lumivar::client {
namespace {

// Own copies of the parts of a log event that the tests compare, so they outlive the callback.
// cert stays empty when the event has no field of that name.
struct LoggedEvent {
  std::string target, message, cert;
};

class IdentityStore : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    log::set_capture([this](const log::Event& e) {
      LoggedEvent logged{std::string(e.target), std::string(e.message), {}};
      for (const auto& f : e.fields) {
        if (f.name == "cert") logged.cert = f.value;
      }
      events_.push_back(logged);
    });
  }
  void TearDown() override {
    // The capture function holds a pointer to this fixture, so it has to be removed before the
    // fixture goes away.
    log::set_capture({});
    TempHome::TearDown();
  }

  // A generator that counts its calls and hands out numbered identities.
  IdentityGenerator counting() {
    // The count rises before the texts are built, so the first call gives "CERT 1" and "KEY 1".
    // The counter lives in the fixture, so generators from separate counting() calls share one
    // numbering.
    return [this]() -> std::expected<ClientIdentity, std::string> {
      ++generated_;
      return ClientIdentity{"CERT " + std::to_string(generated_), "KEY " + std::to_string(generated_)};
    };
  }

  void put(std::string_view name, std::string_view text) {
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(write_file(dir() / name, text).has_value());
  }
  // The marker text stands for any failed read, so a missing file shows up as a plain mismatch in
  // the comparison.
  std::string contents(std::string_view name) { return read_file(dir() / name).value_or("<missing>"); }
  unsigned mode(std::string_view name) {
    struct stat st{};
    // Zero for a file that cannot be examined, which no test takes for the expected 0600.
    if (::stat((dir() / name).c_str(), &st) != 0) return 0;
    // Drops the file type and keeps the permission bits, including set-user, set-group and sticky.
    return st.st_mode & 07777;
  }

  std::vector<LoggedEvent> events_;
  int generated_ = 0;
};

TEST_F(IdentityStore, BothFilesPresentAreReturnedUntouched) {
  put("client-cert.pem", "not a certificate");
  put("client-key.pem", "not a key\n");
  // Neither text is valid PEM, yet both come back byte for byte: loading does not check that the
  // files hold a real certificate or key.
  const auto id = load_or_create_identity(counting());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, (ClientIdentity{"not a certificate", "not a key\n"}));
  EXPECT_EQ(generated_, 0);
  EXPECT_TRUE(events_.empty());
}

TEST_F(IdentityStore, AnyUnusableFileReplacesBoth) {
  const struct {
    const char* what;
    const char* cert;  // nullptr: absent
    const char* key;
  } cases[] = {
      {"neither file", nullptr, nullptr},
      {"certificate only", "old cert", nullptr},
      {"key only", nullptr, "old key"},
      {"certificate not UTF-8", "old \xFF cert", "old key"},
      {"key not UTF-8", "old cert", "old \xC3 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a configuration directory, so the pair stored by the case before
    // cannot be picked up.
    std::filesystem::remove_all(home() / ".config");
    if (c.cert) put("client-cert.pem", c.cert);
    if (c.key) put("client-key.pem", c.key);
    events_.clear();
    // The counter runs on through the cases, so the expected number is taken relative to this
    // value.
    const int before = generated_;

    const auto id = load_or_create_identity(counting());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(generated_, before + 1);
    EXPECT_EQ(id->cert_pem, "CERT " + std::to_string(generated_));
    EXPECT_EQ(contents("client-cert.pem"), id->cert_pem);
    EXPECT_EQ(contents("client-key.pem"), id->key_pem);
    // The certificate's mode is not checked; only the key must be closed to other users.
    EXPECT_EQ(mode("client-key.pem"), 0600u);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].target, "lumivar_client::trust");
    EXPECT_EQ(events_[0].message, "generated client identity");
    EXPECT_EQ(events_[0].cert, (dir() / "client-cert.pem").string());

    // The next start reads the stored pair back.
    EXPECT_EQ(load_or_create_identity(counting()), id);
    EXPECT_EQ(events_.size(), 1u);
  }
}

TEST_F(IdentityStore, KeyFileIsOwnerOnlyWhateverTheMaskOrOldMode) {
  // A key file left readable by others, and a mask that would let a new file be.
  put("client-key.pem", "old key");
  ::chmod((dir() / "client-key.pem").c_str(), 0666);
  // The mask belongs to the whole process, so it is put back straight after the call, before an
  // assertion can leave the test. A mode given when opening a file applies only to a new one, so
  // 0600 on this existing 0666 file has to be set explicitly.
  const mode_t old_mask = ::umask(0);
  const auto id = load_or_create_identity(counting());
  ::umask(old_mask);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(mode("client-key.pem"), 0600u);
  EXPECT_EQ(contents("client-key.pem"), id->key_pem);
}

TEST_F(IdentityStore, FailuresAreReportedWithTheirText) {
  const IdentityGenerator broken = [] { return std::unexpected<std::string>("self-signed cert: no entropy"); };
  auto id = load_or_create_identity(broken);
  ASSERT_FALSE(id.has_value());
  // The step that failed is put in front of the generator's own text.
  EXPECT_EQ(id.error().chain_text(), "generate identity: self-signed cert: no entropy");
  // Generation comes before the directory is created, so a failed generator leaves nothing on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(dir()));

  // The key file's place is taken: the certificate written before it stays.
  std::filesystem::create_directories(dir() / "client-key.pem");
  id = load_or_create_identity(counting());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().chain_text(), "Is a directory (os error 21)");
  // The number is 1 because the broken generator did not touch the counter. The certificate is
  // written before the key, hence it is there although the call failed.
  EXPECT_EQ(contents("client-cert.pem"), "CERT 1");
  EXPECT_TRUE(events_.empty());

  ::unsetenv("HOME");
  id = load_or_create_identity(counting());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().chain_text(), "HOME unset: environment variable not found");
}

TEST_F(IdentityStore, RealGeneratorStoresAUsablePair) {
  // Without an argument the real generator is used.
  const auto first = load_or_create_identity();
  ASSERT_TRUE(first.has_value()) << first.error().chain_text();
  EXPECT_TRUE(core::client::cert_fingerprint(first->cert_pem).has_value());
  EXPECT_NE(first->key_pem.find("PRIVATE KEY"), std::string::npos);
  // Two generated pairs would differ, so equality shows that the second call read the stored one.
  EXPECT_EQ(load_or_create_identity(), first);

  std::filesystem::remove(dir() / "client-key.pem");
  const auto second = load_or_create_identity();
  ASSERT_TRUE(second.has_value());
  // Losing the key alone also replaces the certificate, since the old one would not match a new
  // key.
  EXPECT_NE(second->cert_pem, first->cert_pem);
  EXPECT_NE(second->key_pem, first->key_pem);
}

}  // namespace
}  // namespace lumivar::client
