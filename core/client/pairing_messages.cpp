/*
 * Encodes the two pairing messages the client sends and checks the two it receives. All four begin
 * with the control magic and a type byte, and variable parts carry their length in front. The
 * parsers compare sizes before they touch the bytes concerned, so the order of the checks matters
 * both for memory access and for which error is returned.
 */
#include "core/client/pairing_messages.h"

#include "core/support/byte_order.h"
#include "core/client/control_messages.h"
#include "core/client/handshake_magic.h"

namespace lumivar::core::client {
namespace {

// Four magic bytes and the type byte put the 16-bit length at 5; its two bytes put the host's
// message at 7.
constexpr std::size_t kChallengeLengthAt = 5;
constexpr std::size_t kChallengeMessageAt = 7;

}  // namespace

Bytes encode_pair_request(std::string_view device_name, ByteSpan spake2_message) {
  // The host reads a plain byte count here, so the name is cut at 64 bytes
  // even inside a character.
  const std::string_view name = device_name.substr(0, kMaxPairDeviceNameBytes);
  Bytes out(kControlMagic.begin(), kControlMagic.end());
  out.push_back(static_cast<std::uint8_t>(ControlType::PairRequest));
  // One byte is enough for the length because of the cut to 64 above.
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  // The SPAKE2 message must stay below 65,536 bytes, or this length would no longer match the
  // bytes appended after it.
  bytes::append_le(out, static_cast<std::uint16_t>(spake2_message.size()));
  out.insert(out.end(), spake2_message.begin(), spake2_message.end());
  return out;
}

Bytes encode_pair_confirm(const PairTag& client_tag) {
  Bytes out(kControlMagic.begin(), kControlMagic.end());
  out.push_back(static_cast<std::uint8_t>(ControlType::PairConfirm));
  out.insert(out.end(), client_tag.begin(), client_tag.end());
  return out;
}

Result<PairChallenge> parse_pair_challenge(ByteSpan message) {
  if (message.size() < kControlHeaderBytes || !bytes::starts_with(message, kControlMagic) ||
      message[4] != static_cast<std::uint8_t>(ControlType::PairChallenge))
    return fail(CoreError::invalid_arg("bad PairChallenge"));
  // Must come before the read below, which needs bytes 5 and 6.
  if (message.size() < kChallengeMessageAt) return fail(CoreError::invalid_arg("truncated field"));
  const std::size_t m = bytes::read_le<std::uint16_t>(message, kChallengeLengthAt);
  if (kChallengeMessageAt + m > message.size()) return fail(CoreError::invalid_arg("field overruns message"));
  // The size has to match exactly, so trailing bytes are refused as well as a short tag. With m =
  // 33 the message must be 7 + 33 + 32 = 72 bytes long.
  if (message.size() != kChallengeMessageAt + m + kPairTagBytes)
    return fail(CoreError::invalid_arg("bad PairChallenge confirm"));

  PairChallenge challenge;
  const ByteSpan host_message = message.subspan(kChallengeMessageAt, m);
  challenge.host_message.assign(host_message.begin(), host_message.end());
  const ByteSpan tag = message.subspan(kChallengeMessageAt + m, kPairTagBytes);
  std::copy(tag.begin(), tag.end(), challenge.host_tag.begin());
  return challenge;
}

Result<void> check_pair_result(ByteSpan message) {
  if (message.size() != kPairResultBytes || !bytes::starts_with(message, kControlMagic) ||
      message[4] != static_cast<std::uint8_t>(ControlType::PairResult))
    return fail(CoreError::invalid_arg("bad PairResult"));
  // Any value other than 0 counts as acceptance.
  if (message[5] == 0) return fail(CoreError::crypto());
  return {};
}

}  // namespace lumivar::core::client
