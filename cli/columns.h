// Which registered keys the output writes, and how.
#pragma once

#include "cli/options.h"
#include "outputs/formats/line_writer.h"
#include "runtime/registry.h"

#include <string>
#include <vector>

namespace voreld {

// One column per registry slot. Without --keys every key is selected but
// the packet bytes ("raw.pkt"), which only --keys can ask for. A name in
// --keys selects every slot of that name (both families have "tcp.dport");
// an unknown one is an error that lists the known names, each once.
bool build_columns(const Registry &registry, const Options &opts, std::vector<KeyColumn> &columns,
                   std::string &error);

} // namespace voreld
