#include "core/client/hello.h"

#include "core/support/byte_order.h"
#include "core/client/handshake_magic.h"

namespace lumivar::core::client {
namespace {

void append_text_item(Bytes& out, const std::optional<std::string>& text, std::size_t max_bytes) {
  const std::string_view cut = text ? utf8_prefix(*text, max_bytes) : std::string_view{};
  out.push_back(static_cast<std::uint8_t>(cut.size()));
  out.insert(out.end(), cut.begin(), cut.end());
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // A cut just before a continuation byte would split a character: back up
  // to the start of that character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

Bytes encode_hello(const Hello& hello) {
  Bytes out;
  out.reserve(kHelloFixedBytes + 4 + kMaxDeviceNameBytes + kMaxHelloExtraBytes);
  out.insert(out.end(), kHandshakeMagic.begin(), kHandshakeMagic.end());
  bytes::append_le(out, hello.version);
  bytes::append_le(out, hello.mode.width);
  bytes::append_le(out, hello.mode.height);
  bytes::append_le(out, hello.mode.refresh_hz);
  out.push_back(hello.compositor);
  out.push_back(hello.gamepad);
  bytes::append_le(out, hello.bitrate_kbps);

  // Each tail item goes out when it or any later one is not the default.
  const bool write_channels = hello.audio_channels != kDefaultAudioChannels;
  const bool write_flag = write_channels || hello.extra_flag != 0;
  const bool write_extra = write_flag || hello.extra.has_value();
  const bool write_name = write_extra || hello.device_name.has_value();
  if (write_name) append_text_item(out, hello.device_name, kMaxDeviceNameBytes);
  if (write_extra) append_text_item(out, hello.extra, kMaxHelloExtraBytes);
  if (write_flag) out.push_back(hello.extra_flag);
  if (write_channels) out.push_back(hello.audio_channels);
  return out;
}

}  // namespace lumivar::core::client
