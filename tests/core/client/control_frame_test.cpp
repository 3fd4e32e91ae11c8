#include "core/client/control_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/core/client/test_bytes.h"

namespace lumivar::core::client {
namespace {

using testing::from_hex;

// A stream that delivers a fixed byte sequence and then ends, and records
// every write call separately.
class ScriptedStream : public ByteStream {
 public:
  explicit ScriptedStream(Bytes incoming, std::string end_text = "stream finished early")
      : incoming_(std::move(incoming)), end_text_(std::move(end_text)) {}

  IoResult<void> read_exact(std::span<std::uint8_t> out) override {
    if (incoming_.size() - read_ < out.size()) {
      read_ = incoming_.size();
      return std::unexpected(IoError::other(end_text_));
    }
    std::copy_n(incoming_.begin() + static_cast<std::ptrdiff_t>(read_), out.size(), out.begin());
    read_ += out.size();
    return {};
  }

  IoResult<void> write_all(ByteSpan data) override {
    if (fail_writes_) return std::unexpected(IoError::other("connection lost"));
    writes_.emplace_back(data.begin(), data.end());
    return {};
  }

  std::vector<Bytes> writes_;
  bool fail_writes_ = false;

 private:
  Bytes incoming_;
  std::size_t read_ = 0;
  std::string end_text_;
};

TEST(ControlFrame, ReadsFramesInOrderAndEmptyOnes) {
  ScriptedStream stream(from_hex("0300 616263 0000 0100 7a"));
  EXPECT_EQ(read_control_frame(stream), testing::bytes_of("abc"));
  EXPECT_EQ(read_control_frame(stream), Bytes{});
  EXPECT_EQ(read_control_frame(stream), Bytes{'z'});
  auto end = read_control_frame(stream);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), IoError::other("stream finished early"));
}

TEST(ControlFrame, CutShortFramesAreErrorsNotShortMessages) {
  const struct {
    const char* name;
    const char* bytes;
  } cases[] = {
      {"nothing", ""},
      {"half a prefix", "05"},
      {"body cut short", "0500 6162"},
      {"long length, no body", "ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream(from_hex(c.bytes), "connection reset");
    auto frame = read_control_frame(stream);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().debug(), R"(Custom { kind: Other, error: "connection reset" })");
  }
}

TEST(ControlFrame, LengthIsLittleEndianAndUsesAllSixteenBits) {
  Bytes big(65535, 0x5a);
  ScriptedStream stream({});
  ASSERT_TRUE(write_control_frame(stream, big));
  ASSERT_EQ(stream.writes_.size(), 1u);  // prefix and body in one write
  const Bytes& frame = stream.writes_[0];
  ASSERT_EQ(frame.size(), 65537u);
  EXPECT_EQ(frame[0], 0xff);
  EXPECT_EQ(frame[1], 0xff);

  const std::uint8_t prefix[2] = {0x34, 0x12};
  EXPECT_EQ(parse_frame_length(prefix), 0x1234);
  EXPECT_EQ(encode_control_frame(from_hex("01020304050607080900")), from_hex("0a00 01020304050607080900"));
  EXPECT_EQ(encode_control_frame({}), from_hex("0000"));

  ScriptedStream echo(frame);
  EXPECT_EQ(read_control_frame(echo), big);
}

TEST(ControlFrame, WriteFailureCarriesTheStreamText) {
  ScriptedStream stream({});
  stream.fail_writes_ = true;
  auto r = write_control_frame(stream, testing::bytes_of("LMVc"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IoError::other("connection lost"));
}

TEST(ControlFrameDecoder, ReassemblesFramesFromEverySplit) {
  const Bytes wire = from_hex("0300 616263 0000 0200 7a79 0100");  // the last frame is incomplete
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    SCOPED_TRACE(split);
    ControlFrameDecoder decoder;
    std::vector<Bytes> got;
    decoder.feed(ByteSpan(wire).first(split));
    while (auto m = decoder.next()) got.push_back(*m);
    decoder.feed(ByteSpan(wire).subspan(split));
    while (auto m = decoder.next()) got.push_back(*m);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], testing::bytes_of("abc"));
    EXPECT_EQ(got[1], Bytes{});
    EXPECT_EQ(got[2], testing::bytes_of("zy"));
    EXPECT_EQ(decoder.buffered(), 2u);
  }
}

TEST(ControlFrameDecoder, ByteAtATime) {
  const Bytes wire = from_hex("0400 4c4d5663 0500 4c4d566303");
  ControlFrameDecoder decoder;
  std::vector<Bytes> got;
  for (std::uint8_t b : wire) {
    decoder.feed(ByteSpan(&b, 1));
    while (auto m = decoder.next()) got.push_back(*m);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], from_hex("4c4d566303"));
  EXPECT_EQ(decoder.buffered(), 0u);
}

}  // namespace
}  // namespace lumivar::core::client
