// Standard input, output and error, made sure of before anything else opens
// a descriptor.
#pragma once

namespace voreld {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so
// that no file or socket opened later takes one of them (a log file would
// get the summary line, a socket the packet lines). False only when
// /dev/null cannot be opened.
bool ensure_standard_descriptors();

} // namespace voreld
