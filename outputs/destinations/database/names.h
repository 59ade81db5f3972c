// The names the databases are given: table and database names go into
// SQL, so they are held to what needs no quoting in any of them.
#pragma once

#include <string>
#include <string_view>

// The table where database destinations keep which batches they wrote; a
// macro so that the statements that name it are single literals.
#define VORELD_BOOKKEEPING_TABLE "voreld_batches"

namespace voreld {

inline constexpr std::string_view kBookkeepingTable = VORELD_BOOKKEEPING_TABLE;

// Letters, digits and _, not starting with a digit, at most 63.
bool is_table_name(const std::string &name);

// The bookkeeping table in any spelling: SQLite folds the case of names.
bool is_bookkeeping_table(const std::string &name);

// Both of the above for a table voreld writes rows to; false with error
// set, starting with what (the option or key that named it).
bool check_table_name(const std::string &what, const std::string &name, std::string &error);

// What follows ENGINE = in voreld's CREATE TABLE on ClickHouse: one clause
// of printable text, never a second statement.
bool is_engine_clause(const std::string &text);

} // namespace voreld
