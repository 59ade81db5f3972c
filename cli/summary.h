// The one line every run ends with.
#pragma once

#include "sources/message.h"
#include "sources/nflog_live.h"

#include <cstdint>
#include <string>

namespace voreld {

// "summary written=N skipped=N ..." as logfmt pairs, so that scripts can
// read it: skip reasons and cuts appear when not 0; live runs (live !=
// nullptr) always add lost= and overruns=.
std::string summary_line(const SourceStats &stats, uint64_t written, const LiveStats *live);

} // namespace voreld
