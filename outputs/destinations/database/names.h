// The names the databases are given: table and database names go into
// SQL, so they are held to what needs no quoting in any of them.
#pragma once

#include <string>

namespace voreld {

// Letters, digits and _, not starting with a digit, at most 63.
bool is_table_name(const std::string &name);

} // namespace voreld
