/*
 * Checks that PinVerify judges a certificate by its SHA-256 digest and leaves that digest in a
 * slot shared with the caller. Without a pin the certificate is accepted, and the digest is stored
 * even when the pin does not match.
 */
#include "core/quic/pin_verify.h"

#include <gtest/gtest.h>

#include <format>
#include <vector>

namespace lumivar::core::quic {
namespace {

TEST(PinVerify, StoresTheDigestBeforeComparing) {
  const std::vector<std::uint8_t> der = {0x30, 0x03, 0x02, 0x01, 0x05};
  const Fingerprint real = sha256(der);
  Fingerprint off_by_one = real;
  off_by_one[31] ^= 0x01;

  struct Case {
    const char* name;
    std::optional<Fingerprint> pin;
    bool accepted;
  };
  const Case cases[] = {
      {"no pin", std::nullopt, true},
      {"equal pin", real, true},
      {"last byte differs", off_by_one, false},
  };
  for (const auto& c : cases) {
    // A new slot for each case, so the digest found afterwards can only come from this accept()
    // call.
    auto slot = std::make_shared<ObservedSlot>();
    PinVerify verify(c.pin, slot);
    EXPECT_EQ(verify.accept(der), c.accepted) << c.name;
    ASSERT_TRUE(slot->load().has_value()) << c.name;
    EXPECT_EQ(*slot->load(), real) << c.name;
  }
}

TEST(PinVerify, LaterChecksReplaceTheObservedValue) {
  auto slot = std::make_shared<ObservedSlot>();
  PinVerify verify(std::nullopt, slot);
  const std::vector<std::uint8_t> first = {1, 2, 3}, second = {4, 5, 6};
  verify.accept(first);
  verify.accept(second);
  EXPECT_EQ(*slot->load(), sha256(second));
}

TEST(PinVerify, DebugFormNamesPinThenObserved) {
  auto slot = std::make_shared<ObservedSlot>();
  PinVerify verify(std::nullopt, slot);
  EXPECT_EQ(std::format("{}", verify), "PinVerify { pin: None, observed: Mutex { data: None } }");
}

TEST(PinVerify, Sha256OfEmptyInput) {
  const Fingerprint fp = sha256({});
  // The first and last bytes of the well-known SHA-256 digest of no input.
  EXPECT_EQ(fp[0], 0xe3);
  EXPECT_EQ(fp[31], 0x55);
}

}  // namespace
}  // namespace lumivar::core::quic
