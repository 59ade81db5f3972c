// Which registered keys the output writes, and how.
#pragma once

#include "cli/options.h"
#include "outputs/line_writer.h"
#include "runtime/registry.h"

#include <string>
#include <vector>

namespace voreld {

// One column per registry slot. Without --keys every key is selected but
// the packet bytes ("raw.pkt"), which only --keys can ask for. An unknown
// name in --keys is an error that lists the known ones.
bool build_columns(const Registry &registry, const Options &opts, std::vector<KeyColumn> &columns,
                   std::string &error);

} // namespace voreld
