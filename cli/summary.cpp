#include "cli/summary.h"

namespace voreld {

std::string summary_line(const SourceStats &stats, uint64_t written, const LiveStats *live) {
    std::string line = "summary written=" + std::to_string(written) +
                       " skipped=" + std::to_string(stats.skipped());
    // The reasons, and what was cut from delivered packets, when they occur.
    const struct {
        const char *name;
        uint64_t value;
    } details[] = {
        {"skipped_not_ipv4", stats.not_ipv4},     {"skipped_short_link", stats.short_link},
        {"skipped_short_ipv4", stats.short_ipv4}, {"skipped_malformed", stats.malformed},
        {"prefix_cut", stats.prefix_cut},         {"mac_cut", stats.mac_cut},
        {"payload_cut", stats.payload_cut},
    };
    for (const auto &d : details)
        if (d.value != 0) line += std::string(" ") + d.name + "=" + std::to_string(d.value);
    if (live != nullptr) {
        // Overruns are events; the packets they cost show up as gaps in
        // the sequence numbers.
        line += " lost=" + std::to_string(live->seq_lost) +
                " overruns=" + std::to_string(live->overruns);
    }
    return line;
}

} // namespace voreld
