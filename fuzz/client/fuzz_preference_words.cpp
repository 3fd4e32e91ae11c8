// Any settings word, valid UTF-8 or not, as a compositor and as a gamepad
// kind: the answer does not change with the case of ASCII letters or with
// white space around the word, a word taken yields a kind whose canonical
// name reads back as that kind, and every wire code maps to a known kind.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/preference_words.h"

using namespace lumivar::core::client;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::string flip_ascii_case(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// White space as a hand-edited file may hold it: ASCII, NEL, no-break and
// ideographic space, line separator.
constexpr std::string_view kWhiteSpace[] = {" ", "\t", "\n", "\xC2\x85", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8"};

template <typename T, typename Parse, typename Name>
void check_word(std::string_view word, std::uint8_t pick, Parse parse, Name name) {
  const std::optional<T> value = parse(word);
  require(parse(flip_ascii_case(word)) == value);
  const std::string_view before = kWhiteSpace[pick % std::size(kWhiteSpace)];
  const std::string_view after = kWhiteSpace[(pick / 8) % std::size(kWhiteSpace)];
  require(parse(std::string(before) + std::string(word) + std::string(after)) == value);
  if (value) require(parse(name(*value)) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view word(reinterpret_cast<const char*>(data + 1), size - 1);

  check_word<Compositor>(word, pick, parse_compositor, compositor_name);
  check_word<GamepadBackend>(word, pick, parse_gamepad_backend, gamepad_backend_name);

  // The first byte as a wire code: codes the client knows come back as they
  // are, all others as Auto.
  const Compositor compositor = compositor_from_code(pick);
  const GamepadBackend gamepad = gamepad_backend_from_code(pick);
  require(code_of(compositor) == (pick <= 4 ? pick : 0));
  require(code_of(gamepad) == (pick <= 4 ? pick : 0));
  require(parse_compositor(compositor_name(compositor)) == compositor);
  require(parse_gamepad_backend(gamepad_backend_name(gamepad)) == gamepad);
  return 0;
}
