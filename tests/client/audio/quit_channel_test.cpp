/*
 * Checks a channel whose receiving end can be polled: sends make its descriptor readable, taking
 * them returns their number and quiets it, and sending fails once the receiver is destroyed.
 */
#include "client/audio/quit_channel.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace lumivar::client::audio {
namespace {

bool readable(int fd, int timeout_ms) {
  // poll also returns 1 for an error or hang-up alone, so POLLIN is tested separately.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(QuitChannel, EachSendWakesTheDescriptorAndIsCountedOnce) {
  auto channel = make_quit_channel();
  ASSERT_TRUE(channel) << channel.error().message();
  auto& [tx, rx] = *channel;
  EXPECT_FALSE(readable(rx.fd(), 0));
  EXPECT_TRUE(tx.send());
  EXPECT_TRUE(tx.send());
  EXPECT_TRUE(readable(rx.fd(), 1000));
  EXPECT_EQ(rx.take_all(), 2u);
  // Taken: quiet again until the next send.
  EXPECT_FALSE(readable(rx.fd(), 0));
  EXPECT_EQ(rx.take_all(), 0u);
}

TEST(QuitChannel, SendFailsOnceTheReceiverIsGone) {
  auto channel = make_quit_channel();
  ASSERT_TRUE(channel);
  QuitSender tx = std::move(channel->first);
  { QuitReceiver gone = std::move(channel->second); }
  EXPECT_FALSE(tx.send());
}

}  // namespace
}  // namespace lumivar::client::audio
