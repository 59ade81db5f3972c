// The configuration file of --config: TOML whose top-level keys are the
// long options' names, and an [[output]] table per destination.
#pragma once

#include "cli/options.h"

#include <string>

namespace voreld {

// Applies the file at path to opts. False with error set: one line per
// fault, each "PATH:LINE:COLUMN: key: what is wrong"; opts is then
// partly filled and must not be used.
bool load_config_file(const std::string &path, Options &opts, std::string &error);

// opts as a file that load_config_file() takes back: every setting that
// differs from nothing, then an [[output]] table per destination.
std::string config_text(const Options &opts);

} // namespace voreld
