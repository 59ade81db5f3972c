// Rows into an SQLite database file (created with its table if absent):
// WAL, a busy timeout, one prepared INSERT, one transaction per batch.
#pragma once

#include "outputs/destinations/database/database_destination.h"

#include <array>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace voreld {

class SqliteDestination final : public DatabaseDestination {
  public:
    SqliteDestination(std::string name, std::string path, const std::vector<KeyColumn> &keys,
                      DatabaseConfig config);
    ~SqliteDestination() override;

  private:
    bool connect(std::string &why) override;
    void disconnect() override;
    Outcome write_batch(const Batch &batch, uint64_t &bytes, std::string &why) override;

    bool exec(const char *sql, std::string &why);
    int params_per_row() const;
    std::string insert_sql(int rows) const;
    // What a row of a statement has bound, so that the next row there need
    // only clear what it lacks.
    struct Slot {
        std::vector<uint16_t> bound; // columns bound to a value
        bool time_bound = false;
    };
    void bind_row(sqlite3_stmt *stmt, Slot &slot, int row_in, const RowReader &row);
    bool prepare_table(std::string &why);
    Outcome fault(const char *what, std::string &why);

    std::string path_;
    std::string host_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;      // one row
    sqlite3_stmt *insert_many_ = nullptr; // rows_per_insert_ rows at once
    int rows_per_insert_ = 1;
    sqlite3_stmt *begin_ = nullptr;
    sqlite3_stmt *commit_ = nullptr;
    sqlite3_stmt *rollback_ = nullptr;
    // Per row of a statement and column, what a bound value points at
    // until the statement is stepped.
    std::vector<std::string> texts_;
    std::vector<std::array<char, 48>> addresses_; // an IPv6 text and a copy's slack
    std::vector<std::array<char, kUtcTimeLength + 4>> times_;
    Slot slot_one_;
    std::vector<Slot> slots_many_;
};

} // namespace voreld
