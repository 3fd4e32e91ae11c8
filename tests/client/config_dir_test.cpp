/*
 * Pins how config_dir builds the configuration path from HOME and which error it gives when HOME
 * cannot be used. The tests change HOME for the whole process, so they run on the TempHome
 * fixture.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "client/config_dir.h"
#include "temp_home.h"

namespace lumivar::client {
namespace {

using ConfigDir = testing::TempHome;

// An empty HOME counts as set and gives a relative path. A trailing slash is not doubled.
TEST_F(ConfigDir, JoinsHomeWithOneSeparator) {
  const struct {
    const char* home;
    const char* dir;
  } cases[] = {
      {"/home/ada", "/home/ada/.config/lumivar"},
      {"/home/ada/", "/home/ada/.config/lumivar"},
      {"/", "/.config/lumivar"},
      {"", ".config/lumivar"},
      {"rel", "rel/.config/lumivar"},
  };
  for (const auto& c : cases) {
    ::setenv("HOME", c.home, 1);
    const auto dir = config_dir();
    ASSERT_TRUE(dir.has_value()) << c.home;
    EXPECT_EQ(dir->string(), c.dir);
  }
}

// Both failures share one message; the chain behind it holds the cause and tells them apart.
TEST_F(ConfigDir, UnsetOrUndecodableHomeIsHomeUnset) {
  ::unsetenv("HOME");
  auto dir = config_dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "HOME unset");
  EXPECT_EQ(dir.error().chain().size(), 2u);

  ::setenv("HOME", "/home/\xFF", 1);
  dir = config_dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "HOME unset");
  EXPECT_EQ(dir.error().chain_text(), "HOME unset: environment variable was not valid unicode");
}

TEST_F(ConfigDir, ReadingNeverCreatesTheDirectory) {
  ASSERT_TRUE(config_dir().has_value());
  // Here dir() is the fixture's path, not a config_dir result.
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

}  // namespace
}  // namespace lumivar::client
