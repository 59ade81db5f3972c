// What each key means, for --list-keys and the manual page's KEYS section.
// The module contract carries names and types only, so the meanings live
// here, keyed by name; a test holds this table and the registry together.
#pragma once

#include "runtime/registry.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace voreld {

struct KeyMeaning {
    std::string_view key;
    std::string_view meaning;
};

std::span<const KeyMeaning> key_meanings();
// The meaning of a key, or an empty view for a key the table does not know
// (one of a further module).
std::string_view key_meaning(std::string_view key);
// The short name of a VTYPE_* code ("uint16", "ipv6"), or its number.
std::string type_name(uint16_t type);

// Every registered key once, in registration order: name, type, the
// records that register it (tcp,tcp6) and its meaning, in aligned columns
// of which only the last holds spaces. One line each.
std::string key_list(const Registry &registry);

} // namespace voreld
