// Prints the OPTIONS section of voreld(8) from the settings table, for
// the build to put into the page.
#include "cli/settings.h"

#include <cstdio>

int main() {
    const std::string section = voreld::manual_options();
    return std::fwrite(section.data(), 1, section.size(), stdout) == section.size() ? 0 : 1;
}
