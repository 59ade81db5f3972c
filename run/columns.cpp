#include "run/columns.h"

namespace voreld {

namespace {

// The packet bytes are bulky and seldom wanted in a log.
constexpr std::string_view kOnlyOnRequest = "raw.pkt";

} // namespace

bool build_columns(const Registry &registry, const Options &opts, std::vector<KeyColumn> &columns,
                   std::string &error) {
    return build_columns(registry, opts.keys, columns, error);
}

bool build_columns(const Registry &registry, const std::vector<std::string> &keys,
                   std::vector<KeyColumn> &columns, std::string &error) {
    columns.clear();
    for (const vorel_iret *key : registry.keys()) {
        KeyColumn c{.name = key->key,
                    .type = key->type,
                    .selected = keys.empty() && key->key != kOnlyOnRequest};
        // A byte key carries no length of its own: its count is the key of
        // the same name with "len" behind it ("raw.pkt" -> "raw.pktlen").
        if (key->type == VTYPE_BYTES) {
            const int len_slot = registry.find_key(c.name + "len");
            if (len_slot >= 0 && registry.keys()[len_slot]->type == VTYPE_UINT32)
                c.length_key = registry.keys()[len_slot];
        }
        columns.push_back(std::move(c));
    }

    // A name selects every slot that carries it: "tcp.dport" of either family.
    for (const std::string &name : keys) {
        bool known = false;
        for (KeyColumn &c : columns) {
            if (c.name != name) continue;
            c.selected = true;
            known = true;
        }
        if (!known) {
            error = "--keys: unknown key '" + name + "'; known keys:";
            for (size_t slot = 0; slot < columns.size(); ++slot)
                if (registry.find_key(columns[slot].name) == static_cast<int>(slot))
                    error += " " + columns[slot].name; // each name once
            return false;
        }
    }
    return true;
}

bool own_outputs(const Registry &registry, const Options &opts,
                 const std::vector<KeyColumn> &run_columns, OwnOutputs &store, std::string &error) {
    for (size_t i = 0; i < opts.output_overrides.size(); ++i) {
        const OutputOverrides &own = opts.output_overrides[i];
        const std::vector<KeyColumn> *columns = nullptr;
        SharedLines *lines = nullptr;
        if (own.keys) {
            std::vector<KeyColumn> &mine = store.columns.emplace_back();
            if (!build_columns(registry, *own.keys, mine, error)) {
                error = "output " + opts.outputs[i] + ": " + error;
                return false;
            }
            columns = &mine;
        }
        if (own.keys || own.time)
            lines = &store.lines.emplace_back(columns != nullptr ? *columns : run_columns);
        store.columns_of.push_back(columns);
        store.lines_of.push_back(lines);
    }
    return true;
}

} // namespace voreld
