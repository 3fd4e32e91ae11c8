#pragma once
// UTF-8 checks for text that arrives from outside (environment, files,
// command line) before it is stored or shown.

#include <string>
#include <string_view>

namespace lumivar::client {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart.
std::string utf8_lossy(std::string_view bytes);

// Valid UTF-8 text without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace lumivar::client
