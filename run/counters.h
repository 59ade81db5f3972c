// Every count of a run in one place. Each part keeps its own counters
// where it counts (the source's SourceStats, the receiver's LiveStats, the
// pipeline's packets handed on, each destination's own); read_counts()
// takes them all at one moment, and the summary line, the statistics line
// and the metrics file are all written from what it took.
#pragma once

#include "outputs/destinations/destination.h"
#include "run/prefix_counts.h"
#include "sources/conntrack_events.h"
#include "sources/message.h"
#include "sources/nflog_live.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace voreld {

struct DestinationCounts {
    std::string name;
    uint64_t packets = 0; // handed to it
    uint64_t dropped = 0; // handed to it and never to be written
    uint64_t unknown = 0; // handed to it, and not known to be written or dropped
    uint64_t bytes = 0;   // written
    bool failed = false;  // can take nothing more (until a reopen)
    // A destination that sends messages (IPFIX): records and messages sent.
    uint64_t records = 0;
    uint64_t messages = 0;
};

struct Counts {
    SourceStats source;
    uint64_t handled = 0;   // handed to the destinations
    uint64_t written = 0;   // what the best-served destination kept
    bool filtering = false; // a filter expression was given: filtered= counts
    bool live = false;
    LiveStats live_stats;
    // A --conntrack run counts events, not packets.
    bool flows = false;
    CtStats ct;
    std::vector<DestinationCounts> destinations;
    // Packets handed on, per log prefix (by_prefix: --metrics-prefixes is
    // not 0), and those of prefixes past its count.
    bool by_prefix = false;
    std::vector<std::pair<std::string, uint64_t>> prefixes;
    uint64_t prefix_other = 0;
    // A live run with a configuration file: its reloads.
    bool reloads = false;
    uint64_t reloads_ok = 0;
    uint64_t reloads_failed = 0;
    int64_t last_reload_time = 0; // of the last good one; 0: none
};

// live is null for a replay; prefixes null where none are counted.
Counts read_counts(const SourceStats &source, uint64_t handled,
                   const std::vector<std::unique_ptr<Destination>> &destinations,
                   const LiveStats *live, bool filtering = false,
                   const PrefixCounts *prefixes = nullptr);

// Destinations a reload took out, closed: theirs too, after the running.
void add_retired(Counts &counts, const std::vector<std::unique_ptr<Destination>> &retired);

// The named counts of a source, each once, for every writer of them: the
// summary's key, and the metric family and label that carry it.
struct SourceCount {
    const char *summary_key; // "skipped_not_ip"
    const char *family;      // "skipped" or "cut"
    const char *label;       // "not_ip"
    uint64_t SourceStats::*field;
};
extern const SourceCount kSourceCounts[];
extern const size_t kSourceCountsSize;

} // namespace voreld
