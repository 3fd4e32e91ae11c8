#pragma once
// Avahi's TXT string list in record order. Internal to this folder (and its
// tests and fuzz target): nothing outside the discovery library sees Avahi.

#include <string>
#include <vector>

#include <avahi-common/strlst.h>

namespace lumivar::client::discovery {

// Avahi keeps a TXT record's strings in reverse order; this is the order they
// had in the record, which decides which of two equal keys counts.
std::vector<std::string> txt_strings(const AvahiStringList* list);

}  // namespace lumivar::client::discovery
