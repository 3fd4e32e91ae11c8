// Any bytes as a datagram from the host: what parse_host_datagram yields,
// written back in the host's layout, is the datagram itself (up to the
// bytes a record ignores); and it yields a record exactly for the four host
// types long enough for their layout.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "core/client/datagram_formats.h"
#include "core/support/byte_order.h"

using namespace lumivar::core;
using namespace lumivar::core::client;
using Bytes = std::vector<std::uint8_t>;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The shortest datagram each type and subtype is read from; 0 when the
// client ignores it.
std::size_t minimum_length(std::span<const std::uint8_t> d) {
  if (d.empty()) return 0;
  switch (d[0]) {
    case kAudioDatagram: return kAudioHeaderBytes;
    case kRumbleDatagram: return kRumbleMinBytes;
    case kHostAuxDatagram: return kHostAuxMinBytes;
    case kHidOutputDatagram:
      if (d.size() < 2) return 0;
      switch (d[1]) {
        case kHidLightbar: return 6;
        case kHidPlayerLeds:
        case kHidTriggerEffect: return 4;
        default: return 0;
      }
    default: return 0;
  }
}

// The host's side of each layout: the bytes a record is read from.
struct Writer {
  Bytes out;
  void u8(std::uint8_t v) { out.push_back(v); }
  template <typename T>
  void le(T v) {
    bytes::append_le(out, v);
  }
  void raw(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

  void operator()(const AudioPacket& a) {
    u8(kAudioDatagram);
    le(a.seq);
    le(a.timestamp_ns);
    raw(a.opus);
  }
  void operator()(const Rumble& r) {
    u8(kRumbleDatagram);
    le(r.pad);
    le(r.low);
    le(r.high);
  }
  void operator()(const HidOutput& h) {
    u8(kHidOutputDatagram);
    if (const auto* l = std::get_if<Lightbar>(&h)) {
      for (std::uint8_t v : {kHidLightbar, l->pad, l->r, l->g, l->b}) u8(v);
    } else if (const auto* p = std::get_if<PlayerLeds>(&h)) {
      for (std::uint8_t v : {kHidPlayerLeds, p->pad, p->bits}) u8(v);
    } else {
      const auto& t = std::get<TriggerEffect>(h);
      for (std::uint8_t v : {kHidTriggerEffect, t.pad, t.side}) u8(v);
      raw(t.params);
    }
  }
  void operator()(const HostAux& a) {
    u8(kHostAuxDatagram);
    for (auto v : a.head) le(v);
    for (auto v : a.words) le(v);
    for (auto v : a.tail) le(v);
  }
};

// Records that carry every byte of their datagram; the others ignore what
// follows their fixed fields.
bool takes_the_rest(const HostRecord& r) {
  if (std::holds_alternative<AudioPacket>(r)) return true;
  const auto* h = std::get_if<HidOutput>(&r);
  return h != nullptr && std::holds_alternative<TriggerEffect>(*h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  const auto record = parse_host_datagram(datagram);
  const std::size_t minimum = minimum_length(datagram);
  require(record.has_value() == (minimum != 0 && size >= minimum));
  if (!record) return 0;

  Writer w;
  std::visit(w, *record);
  if (takes_the_rest(*record)) {
    require(w.out.size() == size);
  } else {
    require(w.out.size() == minimum && w.out.size() <= size);
  }
  require(std::equal(w.out.begin(), w.out.end(), datagram.begin()));
  return 0;
}
