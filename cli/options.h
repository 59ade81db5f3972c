// The command line of voreld.
#pragma once

#include "run/options.h"

#include <string>

namespace voreld {

// Fills opts from argv, and from the file of --config first when one is
// given (the command line's options override the file's). On a wrong
// option returns false with one line in error, naming the option.
bool parse_options(int argc, char *const argv[], Options &opts, std::string &error);

// What no single option can tell: a source is named, and the options
// given fit it. False with error set.
bool check_combination(Options &opts, std::string &error);

} // namespace voreld
