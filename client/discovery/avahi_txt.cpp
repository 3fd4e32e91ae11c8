/*
 * Copies each node of Avahi's linked TXT list by its stored length, so NUL bytes inside survive,
 * then reverses the result; a null list gives an empty vector.
 */
#include "client/discovery/avahi_txt.h"

#include <algorithm>

namespace lumivar::client::discovery {

std::vector<std::string> txt_strings(const AvahiStringList* list) {
  std::vector<std::string> strings;
  for (const AvahiStringList* item = list; item != nullptr; item = item->next) {
    strings.emplace_back(reinterpret_cast<const char*>(item->text), item->size);
  }
  std::ranges::reverse(strings);
  return strings;
}

}  // namespace lumivar::client::discovery
