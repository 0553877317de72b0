/*
 * Finds a resource by linear scan, folding ASCII letters only; the first match wins.
 */
#include "platform/resources.hpp"

#include <algorithm>

namespace isp::platform {

namespace {
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

const Resource* ResourceStore::Find(std::string_view name) const {
  for (const auto& r : resources_) {
    // Equal sizes keep std::equal from reading past the end of name.
    if (r.name.size() == name.size() &&
        std::equal(r.name.begin(), r.name.end(), name.begin(),
                   [](char a, char b) { return Lower(a) == Lower(b); }))
      return &r;
  }
  return nullptr;
}

}  // namespace isp::platform
