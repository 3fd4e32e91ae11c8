/*
 * Writes mDNS responses byte by byte: a small writer appends big-endian fields to a growing
 * buffer, and each announced service becomes four records behind one shared header. The malformed
 * messages either damage a copy of a valid message or are written from scratch with the same
 * writer, each breaking one chosen rule. All randomness comes from the caller's generator, so the
 * same seed and inputs replay the same messages on the same standard library.
 */
#include "tests/testkit/mdns_packets.h"

#include <algorithm>

namespace lumivar::testkit {
namespace {

constexpr std::uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33;
constexpr std::uint16_t kClassIn = 1, kClassInFlush = 0x8001;  // the cache-flush bit set
constexpr std::size_t kHeaderBytes = 12;

// Appends to one buffer without compressing names or checking sizes. Callers keep labels and
// strings within what their length bytes can express, which also lets the malformed kinds write
// illegal values.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }
  // Each label goes out as a length byte and its bytes, and a zero byte ends the name: {"_udp",
  // "local"} becomes 4 _udp 5 local 0. A label over 63 bytes would no longer read as a plain
  // label.
  void name(const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
      u8(static_cast<std::uint8_t>(l.size()));
      text(l);
    }
    u8(0);
  }
  // A record header, then the record data that `data` writes, with its length.
  template <typename F>
  void record(const std::vector<std::string>& owner, std::uint16_t type, std::uint16_t cls, std::uint32_t ttl,
              F data) {
    name(owner);
    u16(type);
    u16(cls);
    u32(ttl);
    // The length is not known until the data is written, so its place is kept as an index, which
    // stays valid when the vector reallocates.
    const std::size_t length_at = out_.size();
    u16(0);
    data();
    // The 2 leaves out the length field itself: with the field at 40 and an A record ending at 46,
    // the length is 46 - 40 - 2 = 4.
    const std::size_t length = out_.size() - length_at - 2;
    out_[length_at] = static_cast<std::uint8_t>(length >> 8);
    out_[length_at + 1] = static_cast<std::uint8_t>(length);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// The caller must write exactly `answers` records afterwards; the question, authority and
// additional counts are zero.
void response_header(Writer& w, std::uint16_t answers) {
  w.u16(0);       // id
  w.u16(0x8400);  // response, authoritative
  w.u16(0);
  w.u16(answers);
  w.u16(0);
  w.u16(0);
}

std::string random_label(std::mt19937& rng, std::size_t max_length) {
  // At least one byte, because a label of length zero would end the name early.
  std::uniform_int_distribution<std::size_t> length(1, max_length);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string label(length(rng), '\0');
  for (char& c : label) c = static_cast<char>(byte(rng));
  return label;
}

}  // namespace

std::vector<std::uint8_t> announcement_packet(const Announcement& a) {
  return announcement_packet(std::span<const Announcement>(&a, 1));
}

std::vector<std::uint8_t> announcement_packet(std::span<const Announcement> services) {
  Writer w;
  // Counts the four records written per service in the loop below; the two must change together.
  response_header(w, static_cast<std::uint16_t>(4 * services.size()));
  for (const Announcement& a : services) {
    std::vector<std::string> instance = {a.instance};
    instance.insert(instance.end(), a.service.begin(), a.service.end());
    // The PTR record goes without the cache-flush bit because other hosts answer for the same
    // service name too; flushing would drop their instances from caches.
    w.record(a.service, kTypePtr, kClassIn, a.ttl, [&] { w.name(instance); });
    w.record(instance, kTypeSrv, kClassInFlush, a.ttl, [&] {
      w.u16(0);  // priority
      w.u16(0);  // weight
      w.u16(a.port);
      w.name(a.host);
    });
    w.record(instance, kTypeTxt, kClassInFlush, a.ttl, [&] {
      // TXT data needs at least one string, so an empty list is sent as a single string of length
      // zero.
      if (a.txt.empty()) w.u8(0);
      for (const auto& s : a.txt) {
        w.u8(static_cast<std::uint8_t>(s.size()));
        w.text(s);
      }
    });
    w.record(a.host, kTypeA, kClassInFlush, a.ttl, [&] { w.bytes(a.ipv4); });
  }
  return w.take();
}

// Starts from a copy of `valid`, which some kinds alter and others replace. `valid` must not be
// empty, since the cutting kind picks a length up to its size minus one.
std::vector<std::uint8_t> malformed_packet(std::mt19937& rng, std::span<const std::uint8_t> valid) {
  std::uniform_int_distribution<int> byte(0, 255);
  const auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  std::vector<std::uint8_t> p(valid.begin(), valid.end());
  switch (pick(0, 9)) {
    case 0: {  // noise
      p.resize(pick(0, 1400));
      for (auto& b : p) b = static_cast<std::uint8_t>(byte(rng));
      break;
    }
    case 1: {  // a few damaged bytes past the header
      // The header stays intact so that a parser gets as far as the damaged records. The size
      // check keeps the range given to pick() from turning over.
      for (std::size_t i = pick(1, 8); i > 0 && p.size() > kHeaderBytes; --i) {
        p[pick(kHeaderBytes, p.size() - 1)] = static_cast<std::uint8_t>(byte(rng));
      }
      break;
    }
    case 2:  // cut anywhere
      p.resize(pick(0, p.size() - 1));
      break;
    case 3: {  // counts far beyond what follows
      p.resize(kHeaderBytes);
      // Bytes 4 to 11 are the four counts, so each claims 65535 entries while nothing follows the
      // header.
      for (std::size_t i = 4; i < kHeaderBytes; ++i) p[i] = 0xff;
      break;
    }
    case 4: {  // a name that points at itself
      Writer w;
      response_header(w, 1);
      // The two top bits mark a compression pointer and the rest is an offset: c0 0c means offset
      // 12, where this very pointer stands.
      w.u8(0xc0);
      w.u8(static_cast<std::uint8_t>(kHeaderBytes));
      w.u16(kTypePtr);
      w.u16(kClassIn);
      w.u32(120);
      w.u16(2);
      w.u8(0xc0);
      w.u8(static_cast<std::uint8_t>(kHeaderBytes));
      p = w.take();
      break;
    }
    case 5: {  // label lengths of the reserved kinds (64..191) or a name of more than 255 bytes
      Writer w;
      response_header(w, 1);
      if (pick(0, 1) == 0) {
        // Top bits 01 or 10, which are neither a plain length (00) nor a pointer (11).
        w.u8(static_cast<std::uint8_t>(pick(64, 191)));
        w.text(std::string(pick(0, 200), 'x'));
      } else {
        // Each label has a legal 63 bytes, but six of them make 6 * 64 + 1 = 385 bytes with the
        // final zero.
        for (int i = 0; i < 6; ++i) w.text(std::string(1, '\x3f') + std::string(63, 'a'));
        w.u8(0);
      }
      w.u16(kTypePtr);
      w.u16(kClassIn);
      w.u32(120);
      w.u16(0);
      p = w.take();
      break;
    }
    case 6: {  // the first record's length runs past the end
      Writer w;
      response_header(w, 1);
      w.name({"_lumivar", "_udp", "local"});
      w.u16(kTypeTxt);
      w.u16(kClassIn);
      w.u32(120);
      // Only 6 bytes of data follow, so even the smallest length, 10, runs past the end.
      w.u16(static_cast<std::uint16_t>(pick(10, 0xffff)));
      w.text("\x05id=ab");
      p = w.take();
      break;
    }
    case 7: {  // a TXT string whose length overruns its record
      Writer w;
      response_header(w, 1);
      w.name({"Overrun", "_lumivar", "_udp", "local"});
      w.u16(kTypeTxt);
      w.u16(kClassInFlush);
      w.u32(120);
      // The record length is right, one length byte plus four characters; only the string inside
      // claims 255 bytes.
      w.u16(5);
      w.u8(0xff);
      w.text("id=x");
      p = w.take();
      break;
    }
    case 8: {  // a compression pointer past the end
      p.resize(std::min<std::size_t>(p.size(), kHeaderBytes + 8));
      if (p.size() >= kHeaderBytes + 2) {
        // The smallest offset this can form is 0x00ff = 255, while the message was cut to at most
        // 20 bytes.
        p[kHeaderBytes] = 0xc0 | static_cast<std::uint8_t>(pick(0, 0x3f));
        p[kHeaderBytes + 1] = 0xff;
      }
      break;
    }
    default: {  // a well-formed announcement of a throw-away instance, with odd bytes in its label
      Announcement a;
      a.instance = random_label(rng, 63);
      a.host = {random_label(rng, 20), "local"};
      // A TTL of 0 is a goodbye, so some of these withdraw an instance rather than announce it.
      a.ttl = static_cast<std::uint32_t>(pick(0, 4500));
      a.txt = {random_label(rng, 40), "id=" + random_label(rng, 10)};
      p = announcement_packet(a);
      break;
    }
  }
  return p;
}

}  // namespace lumivar::testkit
