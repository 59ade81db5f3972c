// Which registered keys the output writes, and how.
#pragma once

#include "run/options.h"
#include "outputs/formats/line_writer.h"
#include "outputs/formats/shared_line.h"
#include "runtime/registry.h"

#include <deque>
#include <string>
#include <vector>

namespace voreld {

// One column per registry slot. Without --keys every key is selected but
// the packet bytes ("raw.pkt"), which only --keys can ask for. A name in
// --keys selects every slot of that name (both families have "tcp.dport");
// an unknown one is an error that lists the known names, each once.
bool build_columns(const Registry &registry, const Options &opts, std::vector<KeyColumn> &columns,
                   std::string &error);
bool build_columns(const Registry &registry, const std::vector<std::string> &keys,
                   std::vector<KeyColumn> &columns, std::string &error);

// The columns and lines of the outputs that name their own keys or time,
// kept for the run.
struct OwnOutputs {
    std::deque<std::vector<KeyColumn>> columns;
    std::deque<SharedLines> lines;
    // One per output of opts, in order: its own, or null for the run's.
    std::vector<const std::vector<KeyColumn> *> columns_of;
    std::vector<SharedLines *> lines_of;
};
bool own_outputs(const Registry &registry, const Options &opts,
                 const std::vector<KeyColumn> &run_columns, OwnOutputs &store, std::string &error);

} // namespace voreld
