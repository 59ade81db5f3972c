#include "cli/columns.h"

namespace voreld {

namespace {

// The packet bytes are bulky and seldom wanted in a log.
constexpr std::string_view kOnlyOnRequest = "raw.pkt";

} // namespace

bool build_columns(const Registry &registry, const Options &opts, std::vector<KeyColumn> &columns,
                   std::string &error) {
    columns.clear();
    for (const vorel_iret *key : registry.keys()) {
        KeyColumn c{.name = key->key,
                    .type = key->type,
                    .selected = opts.keys.empty() && key->key != kOnlyOnRequest};
        // A byte key carries no length of its own: its count is the key of
        // the same name with "len" behind it ("raw.pkt" -> "raw.pktlen").
        if (key->type == VTYPE_BYTES) {
            const int len_slot = registry.find_key(c.name + "len");
            if (len_slot >= 0 && registry.keys()[len_slot]->type == VTYPE_UINT32)
                c.length_key = registry.keys()[len_slot];
        }
        columns.push_back(std::move(c));
    }

    for (const std::string &name : opts.keys) {
        const int slot = registry.find_key(name);
        if (slot < 0) {
            error = "--keys: unknown key '" + name + "'; known keys:";
            for (const vorel_iret *key : registry.keys())
                error += std::string(" ") + key->key;
            return false;
        }
        columns[static_cast<size_t>(slot)].selected = true;
    }
    return true;
}

} // namespace voreld
