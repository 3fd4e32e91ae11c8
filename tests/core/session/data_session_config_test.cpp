/*
 * Tests how a data session is created, polled and destroyed. A table of edits to one valid
 * configuration gives for each case the refusal text or the derived limits, and the same run
 * checks through the raw descriptor that the session closes its socket. The polling tests cover
 * the role check and a socket error. The last tests build objects in raw storage, run their
 * destructors by hand and search the bytes left behind for the key and the session id.
 */
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/session/data_session.h"
#include "core/session/session_config.h"
#include "core/transport/udp_transport.h"

namespace lumivar::core::session {
namespace {

constexpr std::uint64_t k64MiB = 67'108'864;

// The baseline that the tests alter. It must stay acceptable as a whole, or a case would fail for
// a reason other than its own edit.
SessionConfig valid_config() {
  SessionConfig c;
  c.session_key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  c.shard_payload = 1200;
  c.max_frame_bytes = k64MiB;
  c.session_id = 0x01020304;
  c.max_data_per_block = 32;
  c.recovery_percent = 25;
  c.fec_scheme = FecScheme::Gf8;
  c.role = Role::Client;
  c.reserved_flag = 1;
  c.encrypt = true;
  return c;
}

// A real UDP socket for the session to own; the test keeps the number to see
// whether it was closed.
std::unique_ptr<transport::UdpTransport> udp_socket(int& fd_out) {
  // The number is copied out before the transport takes ownership. The test must not close it as
  // well.
  fd_out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  return std::make_unique<transport::UdpTransport>(fd_out);
}

// F_GETFD fails on a closed descriptor. Numbers are reused, so the answer means something only
// while nothing else has been opened since.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct ConfigCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*edit)(SessionConfig&);
  const char* refusal;  // nullptr: accepted
  // The two limits are compared only for accepted cases; refused rows leave them at 0.
  std::size_t max_block_shards = 0;
  std::size_t max_blocks = 0;
};

// Recovery shards are a percentage rounded up: 25% of 32 is 8, giving 40 per block, and 255% of 1
// is 3, giving 4. The block count is rounded up too: 67108864 / (1200 * 32) is 1747.6, so 1748.
// Gf8 accepts 255 shards and refuses 256; Gf16 accepts 65535. At 2 bytes per block, 131070 frame
// bytes make 65535 blocks and one byte more makes 65536, which is refused. The largest frame size
// must be refused as well, so rounding up must not wrap around. Payload 1985 is both odd and too
// large, and the odd check answers first.
const ConfigCase kCases[] = {
    {"valid", [](SessionConfig&) {}, nullptr, 40, 1748},
    {"payload 1984", [](SessionConfig& c) { c.shard_payload = 1984; }, nullptr, 40, 1058},
    {"payload 2", [](SessionConfig& c) { c.shard_payload = 2; c.max_data_per_block = 1024; c.fec_scheme = FecScheme::Gf16; }, nullptr, 1280, 32768},
    {"payload 1985", [](SessionConfig& c) { c.shard_payload = 1985; }, "shard_payload must be even and > 0"},
    {"payload 1986", [](SessionConfig& c) { c.shard_payload = 1986; },
     "shard_payload too large to fit a datagram (header + crypto overhead)"},
    {"payload 1983", [](SessionConfig& c) { c.shard_payload = 1983; }, "shard_payload must be even and > 0"},
    {"payload 0", [](SessionConfig& c) { c.shard_payload = 0; }, "shard_payload must be even and > 0"},
    {"payload huge", [](SessionConfig& c) { c.shard_payload = 1ull << 40; },
     "shard_payload too large to fit a datagram (header + crypto overhead)"},
    {"no data shards", [](SessionConfig& c) { c.max_data_per_block = 0; }, "max_data_per_block must be > 0"},
    {"gf8 200 + 28%", [](SessionConfig& c) { c.max_data_per_block = 200; c.recovery_percent = 28; },
     "max_data_per_block + recovery exceeds the FEC scheme's shard ceiling"},
    {"gf8 200 + 27%", [](SessionConfig& c) { c.max_data_per_block = 200; c.recovery_percent = 27; }, nullptr, 254, 280},
    {"gf8 255 + 0%", [](SessionConfig& c) { c.max_data_per_block = 255; c.recovery_percent = 0; }, nullptr, 255, 220},
    {"gf8 1 + 255%", [](SessionConfig& c) { c.max_data_per_block = 1; c.recovery_percent = 255; }, nullptr, 4, 55925},
    {"gf16 200 + 28%",
     [](SessionConfig& c) { c.max_data_per_block = 200; c.recovery_percent = 28; c.fec_scheme = FecScheme::Gf16; },
     nullptr, 256, 280},
    {"gf16 65535 + 0%",
     [](SessionConfig& c) { c.max_data_per_block = 65535; c.recovery_percent = 0; c.fec_scheme = FecScheme::Gf16; },
     nullptr, 65535, 1},
    {"gf16 65000 + 1%",
     [](SessionConfig& c) { c.max_data_per_block = 65000; c.recovery_percent = 1; c.fec_scheme = FecScheme::Gf16; },
     "max_data_per_block + recovery exceeds the FEC scheme's shard ceiling"},
    {"no frame bytes", [](SessionConfig& c) { c.max_frame_bytes = 0; }, "max_frame_bytes must be > 0"},
    {"33554432 blocks", [](SessionConfig& c) { c.shard_payload = 2; c.max_data_per_block = 1; },
     "max_frame_bytes too large for this shard/block configuration (block count overflows u16)"},
    {"65535 blocks exactly",
     [](SessionConfig& c) { c.shard_payload = 2; c.max_data_per_block = 1; c.max_frame_bytes = 131070; }, nullptr, 2, 65535},
    {"65536 blocks",
     [](SessionConfig& c) { c.shard_payload = 2; c.max_data_per_block = 1; c.max_frame_bytes = 131071; },
     "max_frame_bytes too large for this shard/block configuration (block count overflows u16)"},
    {"largest frame bytes", [](SessionConfig& c) { c.max_frame_bytes = ~0ull; },
     "max_frame_bytes too large for this shard/block configuration (block count overflows u16)"},
    {"zero key encrypted", [](SessionConfig& c) { c.session_key = {}; },
     "encrypt requires a non-zero session key (see crypto nonce-uniqueness contract)"},
    {"zero key plain", [](SessionConfig& c) { c.session_key = {}; c.encrypt = false; }, nullptr, 40, 1748},
    {"one key bit", [](SessionConfig& c) { c.session_key = {}; c.session_key[15] = 1; }, nullptr, 40, 1748},
    // The first failing check decides the text.
    {"several faults", [](SessionConfig& c) { c.shard_payload = 3; c.max_data_per_block = 0; c.session_key = {}; },
     "shard_payload must be even and > 0"},
    {"several later faults", [](SessionConfig& c) { c.max_data_per_block = 0; c.max_frame_bytes = 0; },
     "max_data_per_block must be > 0"},
    {"frame and key", [](SessionConfig& c) { c.max_frame_bytes = 0; c.session_key = {}; }, "max_frame_bytes must be > 0"},
};

TEST(DataSessionCreate, RefusalsInOrderWithTheirTexts) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SessionConfig config = valid_config();
    c.edit(config);
    int fd = -1;
    // The socket is handed over whatever the outcome, so a refusal has to close it too.
    auto session = DataSession::create(config, udp_socket(fd));
    if (c.refusal != nullptr) {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error(), CoreError::invalid_arg(c.refusal));
      // The debug text is compared as a whole, so its quoting and brackets are fixed along with
      // the message.
      EXPECT_EQ(session.error().debug(), std::string("InvalidArg(\"") + c.refusal + "\")");
      // The refused session's socket is closed.
      EXPECT_FALSE(fd_open(fd));
      continue;
    }
    ASSERT_TRUE(session.has_value()) << session.error().debug();
    EXPECT_EQ(session->limits().shard_payload, config.shard_payload);
    EXPECT_EQ(session->limits().max_data_per_block, config.max_data_per_block);
    EXPECT_EQ(session->limits().max_block_shards, c.max_block_shards);
    EXPECT_EQ(session->limits().max_blocks, c.max_blocks);
    EXPECT_EQ(session->limits().max_frame_bytes, config.max_frame_bytes);
    EXPECT_EQ(session->encrypted(), config.encrypt);
    EXPECT_EQ(session->uses_gf16(), config.fec_scheme == FecScheme::Gf16);
    // Checked first, so that the closed result below can only come from dropping the session.
    EXPECT_TRUE(fd_open(fd));
    // Dropping the session closes its socket.
    { auto gone = std::move(*session); }
    EXPECT_FALSE(fd_open(fd));
  }
}

TEST(DataSessionCreate, NewSessionCountsNothing) {
  int fd = -1;
  auto session = DataSession::create(valid_config(), udp_socket(fd));
  ASSERT_TRUE(session.has_value());
  const SessionStats& s = session->stats();
  for (const auto* counter : {&s.frames_completed, &s.frames_dropped, &s.datagrams_received, &s.shards_rejected,
                              &s.shards_recovered, &s.bytes_received}) {
    EXPECT_EQ(counter->load(), 0u);
  }
}

TEST(DataSessionPoll, OnlyClientSessionsReceive) {
  // The cast adds a value other than Client and Host: poll_frame must refuse whatever is not
  // Client, not just Host.
  for (const Role role : {Role::Host, static_cast<Role>(2)}) {
    SessionConfig config = valid_config();
    config.role = role;
    int fd = -1;
    auto session = DataSession::create(config, udp_socket(fd));
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->poll_frame().error(), CoreError::invalid_arg("poll_frame called on a host session"));
  }
}

TEST(DataSessionPoll, SocketErrorIsIo) {
  int fds[2];
  // The read end of a pipe is a valid descriptor but not a socket, so receiving on it fails with
  // ENOTSOCK. The transport owns that end, and the test closes only the other one.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ::close(fds[1]);
  auto session = DataSession::create(valid_config(), std::make_unique<transport::UdpTransport>(fds[0]));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->poll_frame().error(), CoreError::io(IoError::os(ENOTSOCK)));
}

// Where the bytes of a destroyed object were, so the test can look for what
// its destructor left behind.
template <typename T>
struct Storage {
  // Aligned raw bytes that outlive the object built in them, so they can still be searched once
  // its destructor has run.
  alignas(T) unsigned char bytes[sizeof(T)];
  T* get() { return std::launder(reinterpret_cast<T*>(bytes)); }
  bool contains(const void* pattern, std::size_t n) const {
    // Tries each byte offset, since the place of a field inside the object is not known here. A
    // pattern longer than the storage is never found.
    for (std::size_t i = 0; i + n <= sizeof bytes; ++i) {
      if (std::memcmp(bytes + i, pattern, n) == 0) return true;
    }
    return false;
  }
};

// None of these bytes is zero, so zeroed memory cannot match the pattern.
constexpr packet::SessionKey kSecret = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                                        0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
constexpr std::uint32_t kSecretId = 0xC0DEF00D;

TEST(SessionConfigWipe, KeyAndIdAreZeroedWhenAnyCopyGoes) {
  Storage<SessionConfig> original;
  Storage<SessionConfig> copy;
  // Placement new leaves destruction to the test, which calls the destructor itself below without
  // the storage being released.
  SessionConfig* a = new (original.bytes) SessionConfig(valid_config());
  a->session_key = kSecret;
  a->session_id = kSecretId;
  SessionConfig* b = new (copy.bytes) SessionConfig(*a);
  // Finding the secrets first gives the later checks their meaning: if the search could not see
  // them in a live object, their absence afterwards would prove nothing.
  ASSERT_TRUE(copy.contains(kSecret.data(), kSecret.size()));
  ASSERT_TRUE(copy.contains(&kSecretId, sizeof kSecretId));

  b->~SessionConfig();
  EXPECT_FALSE(copy.contains(kSecret.data(), kSecret.size()));
  EXPECT_FALSE(copy.contains(&kSecretId, sizeof kSecretId));
  // The other fields are left as they were; only the secrets go.
  EXPECT_TRUE(copy.contains(&a->shard_payload, sizeof a->shard_payload));
  // The original is untouched until it goes too.
  EXPECT_EQ(a->session_key, kSecret);
  a->~SessionConfig();
  EXPECT_FALSE(original.contains(kSecret.data(), kSecret.size()));
  EXPECT_FALSE(original.contains(&kSecretId, sizeof kSecretId));
}

TEST(SessionConfigWipe, TheSessionsOwnCopyGoesWithTheSession) {
  SessionConfig config = valid_config();
  config.session_key = kSecret;
  config.session_id = kSecretId;
  int fd = -1;
  auto made = DataSession::create(config, udp_socket(fd));
  ASSERT_TRUE(made.has_value());
  Storage<DataSession> storage;
  // Moves the session into the searchable storage. The local config and the moved-from session
  // live elsewhere, so what they still hold does not affect the search.
  DataSession* session = new (storage.bytes) DataSession(std::move(*made));
  // Also shows that the key lies inside the session object itself; if it were behind a pointer,
  // the search after destruction would pass without testing the wipe.
  ASSERT_TRUE(storage.contains(kSecret.data(), kSecret.size()));
  session->~DataSession();
  EXPECT_FALSE(storage.contains(kSecret.data(), kSecret.size()));
  EXPECT_FALSE(storage.contains(&kSecretId, sizeof kSecretId));
  EXPECT_FALSE(fd_open(fd));
}

}  // namespace
}  // namespace lumivar::core::session
