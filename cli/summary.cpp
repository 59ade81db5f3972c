#include "cli/summary.h"

#include <algorithm>
#include <cstdint>

namespace voreld {

namespace {

// A logfmt key takes no space, '=' or '"', nor bytes a terminal would act on.
std::string key_text(const std::string &name) {
    std::string out = name;
    for (char &c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == '=' || u == '"' || u >= 0x7f) c = '_';
    }
    return out;
}

} // namespace

std::string summary_line(const SourceStats &stats, uint64_t handled,
                         const std::vector<std::unique_ptr<Destination>> &destinations,
                         const LiveStats *live) {
    uint64_t least_dropped = destinations.empty() ? 0 : UINT64_MAX;
    for (const std::unique_ptr<Destination> &d : destinations)
        least_dropped = std::min(least_dropped, d->dropped());
    const uint64_t written = handled - std::min(least_dropped, handled);
    std::string line = "summary written=" + std::to_string(written) +
                       " skipped=" + std::to_string(stats.skipped());
    // The reasons, and what was cut from delivered packets, when they occur.
    const struct {
        const char *name;
        uint64_t value;
    } details[] = {
        {"skipped_not_ip", stats.not_ip},         {"skipped_short_link", stats.short_link},
        {"skipped_short_ipv4", stats.short_ipv4}, {"skipped_short_ipv6", stats.short_ipv6},
        {"skipped_malformed", stats.malformed},   {"skipped_no_interpreter", stats.no_interpreter},
        {"prefix_cut", stats.prefix_cut},         {"mac_cut", stats.mac_cut},
        {"payload_cut", stats.payload_cut},
    };
    for (const auto &d : details)
        if (d.value != 0) line += std::string(" ") + d.name + "=" + std::to_string(d.value);
    if (live != nullptr) {
        // Overruns are dropped datagrams; the packets they held show up as
        // gaps in the sequence numbers, but for those dropped after the
        // last packet that arrived.
        line += " lost=" + std::to_string(live->seq_lost) +
                " overruns=" + std::to_string(live->overruns) +
                " dropped_after_last=" + std::to_string(live->dropped_after_last);
    }
    for (const std::unique_ptr<Destination> &d : destinations)
        if (d->dropped() != 0)
            line += " output_dropped:" + key_text(d->name()) + "=" + std::to_string(d->dropped());
    return line;
}

} // namespace voreld
