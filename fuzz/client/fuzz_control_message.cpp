// Any bytes as a host control message, and as a frame stream: decoding never
// fails or overreads, and the recognised kinds have the lengths they must.
#include <cstdlib>
#include <variant>

#include "core/client/clock_probe.h"
#include "core/client/control_frame.h"
#include "core/client/control_messages.h"
#include "fuzz/fuzz_require.h"

using lumivar::fuzz::require;

using namespace lumivar::core::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes message(data, data + size);
  const HostControlMessage decoded = decode_host_control_message(message);
  if (std::holds_alternative<ModeReply>(decoded)) require(size == kModeReplyBytes && data[4] == 0x02);
  if (const auto* result = std::get_if<SpeedTestResult>(&decoded)) {
    require(size >= kSpeedTestResultMinBytes && size != kModeReplyBytes && data[4] == 0x21);
    if (size < kSpeedTestResultFullBytes) require(result->wire_packets_sent == 0 && result->send_dropped == 0);
  }
  if (parse_clock_reply(message)) require(size == kClockReplyBytes);

  // The same bytes as a stream split in two: the frames that come out are
  // the same wherever the split falls.
  ControlFrameDecoder whole;
  whole.feed(message);
  std::vector<Bytes> expected;
  while (auto m = whole.next()) expected.push_back(*m);
  ControlFrameDecoder split;
  const std::size_t at = size == 0 ? 0 : data[0] % (size + 1);
  split.feed(ByteSpan(message).first(at));
  std::vector<Bytes> got;
  while (auto m = split.next()) got.push_back(*m);
  split.feed(ByteSpan(message).subspan(at));
  while (auto m = split.next()) got.push_back(*m);
  require(got == expected);
  require(split.buffered() == whole.buffered());
  for (const Bytes& m : got) (void)decode_host_control_message(m);
  return 0;
}
