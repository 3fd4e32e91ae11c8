// Any bytes as a PairChallenge and as a PairResult: the checks never
// overread, and an accepted challenge splits the message exactly.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/client/pairing_messages.h"
#include "core/client/spake2.h"

using namespace lumivar::core::client;

namespace {
void require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes message(data, data + size);
  if (const auto challenge = parse_pair_challenge(message)) {
    require(size == 7 + challenge->host_message.size() + kPairTagBytes);
    require(std::equal(challenge->host_message.begin(), challenge->host_message.end(), data + 7));
    require(std::memcmp(challenge->host_tag.data(), data + size - kPairTagBytes, kPairTagBytes) == 0);
    // The host's message goes on to SPAKE2, which must refuse or finish
    // without fault whatever it holds.
    static const std::uint8_t kRandom[kSpake2RandomBytes] = {1, 2, 3};
    const std::uint8_t id[32] = {};
    Spake2Start start = spake2_start_with_random(Spake2Side::A, ByteSpan(data, 0), id, id,
                                                 std::span<const std::uint8_t, kSpake2RandomBytes>(kRandom));
    (void)spake2_finish(std::move(start.state), challenge->host_message);
  } else {
    const auto& text = challenge.error().text();
    require(text == "bad PairChallenge" || text == "truncated field" || text == "field overruns message" ||
            text == "bad PairChallenge confirm");
  }
  const auto result = check_pair_result(message);
  if (result) require(size == kPairResultBytes && data[5] != 0);
  return 0;
}
