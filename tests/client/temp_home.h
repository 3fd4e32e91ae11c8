#pragma once
// A private HOME for store tests: a fresh directory set as HOME for the
// test's life, removed afterwards, with the previous HOME put back.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace lumivar::client::testing {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "lumivar-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // Read-only directories left by a test must not stop the clean-up.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(home_, ec);
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  std::filesystem::path home() const { return home_; }
  std::filesystem::path dir() const { return home_ / ".config" / "lumivar"; }

 private:
  std::filesystem::path home_;
  std::optional<std::string> old_home_;
};

}  // namespace lumivar::client::testing
