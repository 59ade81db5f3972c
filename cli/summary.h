// The one line every run ends with.
#pragma once

#include "outputs/destination.h"
#include "sources/message.h"
#include "sources/nflog_live.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace voreld {

// "summary written=N skipped=N ..." as logfmt pairs, so that scripts can
// read it: skip reasons and cuts appear when not 0; live runs (live !=
// nullptr) always add lost=, overruns= and
// dropped_after_last=. handled counts the packets
// handed to the destinations; written is what the best of them kept, and
// each destination that lost some says how many (output_dropped:NAME=N).
std::string summary_line(const SourceStats &stats, uint64_t handled,
                         const std::vector<std::unique_ptr<Destination>> &destinations,
                         const LiveStats *live);

} // namespace voreld
