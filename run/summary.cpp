#include "run/summary.h"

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

std::string dropped_text(const Counts &c) {
    std::string line;
    for (const DestinationCounts &d : c.destinations)
        if (d.dropped != 0)
            line += " output_dropped:" + key_text(d.name) + "=" + std::to_string(d.dropped);
    for (const DestinationCounts &d : c.destinations)
        if (d.unknown != 0)
            line += " output_unknown:" + key_text(d.name) + "=" + std::to_string(d.unknown);
    // What a destination that sends messages sent: records and messages.
    for (const DestinationCounts &d : c.destinations)
        if (d.messages != 0)
            line += " output_records:" + key_text(d.name) + "=" + std::to_string(d.records) +
                    " output_messages:" + key_text(d.name) + "=" + std::to_string(d.messages);
    return line;
}

// A run with a configuration file: its reloads, applied and refused.
std::string reloads_text(const Counts &c) {
    if (!c.reloads) return {};
    return " reloads=" + std::to_string(c.reloads_ok) +
           " reloads_failed=" + std::to_string(c.reloads_failed);
}

// A --conntrack run: the events the socket took, the messages that did not
// parse, the times the kernel said its buffer was full, and the events the
// kernel dropped for it.
std::string flow_counts_text(const Counts &c) {
    return "written=" + std::to_string(c.written) + " events=" + std::to_string(c.ct.events) +
           " malformed=" + std::to_string(c.ct.malformed) +
           " overruns=" + std::to_string(c.ct.overruns) + " lost=" + std::to_string(c.ct.lost) +
           reloads_text(c) + dropped_text(c);
}

// The pairs that the summary and the statistics lines share.
std::string counts_text(const Counts &c) {
    if (c.flows) return flow_counts_text(c);
    std::string line =
        "written=" + std::to_string(c.written) + " skipped=" + std::to_string(c.source.skipped());
    // The reasons, and what was cut from delivered packets, when they occur.
    for (size_t i = 0; i < kSourceCountsSize; ++i) {
        const uint64_t value = c.source.*kSourceCounts[i].field;
        if (value != 0)
            line += std::string(" ") + kSourceCounts[i].summary_key + "=" + std::to_string(value);
    }
    if (c.filtering) line += " filtered=" + std::to_string(c.source.filtered);
    if (c.live) {
        // Overruns are dropped datagrams; the packets they held show up as
        // gaps in the sequence numbers, but for those dropped after the
        // last packet that arrived.
        line += " lost=" + std::to_string(c.live_stats.seq_lost) +
                " overruns=" + std::to_string(c.live_stats.overruns) +
                " dropped_after_last=" + std::to_string(c.live_stats.dropped_after_last);
    }
    return line + reloads_text(c) + dropped_text(c);
}

} // namespace

std::string summary_line(const Counts &counts) {
    return "summary " + counts_text(counts);
}

std::string stats_line(const Counts &now, const Counts &before, double seconds) {
    if (now.flows) {
        const uint64_t events = now.ct.events - before.ct.events;
        const double eps = seconds > 0 ? static_cast<double>(events) / seconds : 0;
        return "stats " + counts_text(now) +
               " eps=" + std::to_string(static_cast<uint64_t>(eps + 0.5)) +
               " lost_since=" + std::to_string(now.ct.lost - before.ct.lost);
    }
    const uint64_t read = now.source.read - before.source.read;
    const double pps = seconds > 0 ? static_cast<double>(read) / seconds : 0;
    return "stats " + counts_text(now) +
           " pps=" + std::to_string(static_cast<uint64_t>(pps + 0.5)) +
           " lost_since=" + std::to_string(now.live_stats.seq_lost - before.live_stats.seq_lost);
}

} // namespace voreld
