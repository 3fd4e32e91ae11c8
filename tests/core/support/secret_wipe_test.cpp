#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "core/support/secret_wipe.h"

namespace lumivar::core {
namespace {

TEST(SecretWipe, StringBufferIsZeroedIncludingSpareCapacity) {
  std::string key = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n";
  key.reserve(key.size() * 2);
  key.resize(10);  // the rest of the key stays in the spare capacity
  const char* buffer = key.data();
  const std::size_t capacity = key.capacity();
  wipe_secret(key);
  EXPECT_TRUE(key.empty());
  ASSERT_EQ(key.data(), buffer);  // the same buffer, still owned
  EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == 0; }));
}

}  // namespace
}  // namespace lumivar::core
