// The command line as main() hands it over, for tests of the options.
#pragma once

#include "cli/options.h"

#include <string>
#include <vector>

namespace voreld {

// args without the program's name; opts starts from its defaults.
inline bool parse(std::vector<std::string> args, Options &opts, std::string &error) {
    args.insert(args.begin(), "voreld");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    opts = Options{};
    return parse_options(static_cast<int>(argv.size() - 1), argv.data(), opts, error);
}

} // namespace voreld
