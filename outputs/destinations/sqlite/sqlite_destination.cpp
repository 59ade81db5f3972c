#include "outputs/destinations/sqlite/sqlite_destination.h"

#include "outputs/formats/digits.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace voreld {

namespace {

// The mode of a new database file, as the line files have.
constexpr mode_t kFileMode = 0640;
// How long a statement waits for another writer's lock before the batch
// is put back and tried again, in steps; a stop's deadline ends the wait.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kBusyStepMs = 10;

int wait_while_busy(void *, int tries) {
    if (tries * kBusyStepMs >= kBusyTimeoutMs || stop_deadline_passed()) return 0;
    sqlite3_sleep(kBusyStepMs);
    return 1;
}
// Bound parameters per row: logged_at, host, then one per column.
constexpr int kFirstColumnParam = 3;
// Rows per INSERT statement at most: one statement's overhead over several
// rows (64 take about a fifth less time a row than 16), as far as SQLite's
// limit on a statement's parameters allows.
constexpr int kRowsPerInsert = 64;

const char *sql_type(ColumnKind kind) {
    switch (kind) {
    case ColumnKind::Small:
    case ColumnKind::Uint32:
    case ColumnKind::Bool:
    case ColumnKind::Uint64:
        return "INTEGER";
    case ColumnKind::Ipv4:
    case ColumnKind::Ipv6:
    case ColumnKind::Inet:
    case ColumnKind::Text:
    case ColumnKind::Time: // as logged_at
        return "TEXT";
    case ColumnKind::Bytes:
        return "BLOB";
    }
    return "BLOB";
}

// SQLite's rules for the affinity of a declared type.
std::string affinity(const std::string &declared) {
    std::string t;
    for (const char c : declared)
        t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (t.find("INT") != std::string::npos) return "INTEGER";
    if (t.find("CHAR") != std::string::npos || t.find("CLOB") != std::string::npos ||
        t.find("TEXT") != std::string::npos)
        return "TEXT";
    if (t.empty() || t.find("BLOB") != std::string::npos) return "BLOB";
    if (t.find("REAL") != std::string::npos || t.find("FLOA") != std::string::npos ||
        t.find("DOUB") != std::string::npos)
        return "REAL";
    return "NUMERIC";
}

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Once per process, before any connection: no memory statistics, which
// would take a global mutex on every allocation SQLite makes.
void configure_sqlite() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

} // namespace

SqliteDestination::SqliteDestination(std::string name, std::string path,
                                     const std::vector<KeyColumn> &keys, DatabaseConfig config)
    : DatabaseDestination((configure_sqlite(), std::move(name)), keys, std::move(config)),
      path_(std::move(path)), host_(host_name(this->config().host)),
      texts_(schema().columns.size() * kRowsPerInsert),
      addresses_(schema().columns.size() * kRowsPerInsert), times_(kRowsPerInsert) {}

SqliteDestination::~SqliteDestination() {
    close();
}

int SqliteDestination::params_per_row() const {
    return static_cast<int>(schema().columns.size()) + kFirstColumnParam - 1;
}

std::string SqliteDestination::insert_sql(int rows) const {
    std::string sql = "INSERT INTO " + quote_identifier(config().table) + " (logged_at, host";
    std::string values = "(?, ?";
    for (const RowColumn &c : schema().columns) {
        sql += ", " + quote_identifier(c.name);
        values += ", ?";
    }
    values += ")";
    sql += ") VALUES " + values;
    for (int r = 1; r < rows; ++r)
        sql += ", " + values;
    return sql;
}

void SqliteDestination::disconnect() {
    for (sqlite3_stmt **s : {&insert_, &insert_many_, &begin_, &commit_, &rollback_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
}

bool SqliteDestination::exec(const char *sql, std::string &why) {
    char *message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    why = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

bool SqliteDestination::connect(std::string &why) {
    disconnect();
    // SQLite creates a database 0644 and gives its -wal and -shm files the
    // database's mode; created here first, all three are 0640, as the line
    // files are. Any error is SQLite's to report.
    if (path_ != ":memory:") {
        const int fd =
            ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   kFileMode);
        if (fd >= 0) ::close(fd);
    }
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        why =
            std::string("cannot open: ") + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
        disconnect();
        return false;
    }
    if (sqlite3_db_readonly(db_, "main") == 1) {
        why = "cannot write to it: the database file is read-only";
        disconnect();
        return false;
    }
    sqlite3_busy_handler(db_, wait_while_busy, nullptr);
    // WAL: readers never block the writer, nor it them. NORMAL syncs at
    // checkpoints: a power cut may cost the last batches, never the file.
    // Larger pages: fewer of them per row of ~50 columns (a new file only).
    if (!exec("PRAGMA page_size=16384", why) || !exec("PRAGMA journal_mode=WAL", why) ||
        !exec("PRAGMA synchronous=NORMAL", why) || !prepare_table(why)) {
        why = "cannot set up table " + config().table + ": " + why;
        disconnect();
        return false;
    }
    const int limit = sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    rows_per_insert_ = std::clamp(limit / params_per_row(), 1, kRowsPerInsert);
    const std::string insert = insert_sql(1);
    const std::string insert_many = insert_sql(rows_per_insert_);
    const struct {
        sqlite3_stmt **stmt;
        const char *sql;
    } statements[] = {{&insert_, insert.c_str()},
                      {&insert_many_, insert_many.c_str()},
                      {&begin_, "BEGIN IMMEDIATE"},
                      {&commit_, "COMMIT"},
                      {&rollback_, "ROLLBACK"}};
    for (const auto &s : statements) {
        if (sqlite3_prepare_v3(db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.stmt, nullptr) !=
            SQLITE_OK) {
            why = std::string("cannot prepare its statements: ") + sqlite3_errmsg(db_);
            disconnect();
            return false;
        }
    }
    // The host is the same in every row: bound once. Every other parameter
    // starts out NULL.
    const int per_row = params_per_row();
    for (sqlite3_stmt *stmt : {insert_, insert_many_}) {
        const int rows = stmt == insert_ ? 1 : rows_per_insert_;
        for (int r = 0; r < rows; ++r)
            sqlite3_bind_text(stmt, r * per_row + 2, host_.data(), static_cast<int>(host_.size()),
                              SQLITE_STATIC);
    }
    slot_one_ = Slot{};
    slots_many_.assign(static_cast<size_t>(rows_per_insert_), Slot{});
    return true;
}

// Creates the table, or adds the columns it lacks; a column of another
// type is an error that names it. Nothing is dropped or rewritten.
bool SqliteDestination::prepare_table(std::string &why) {
    const std::string table = quote_identifier(config().table);
    if (!exec("BEGIN IMMEDIATE", why)) return false;
    const std::vector<TableColumn> wanted = table_columns(schema(), {"TEXT", "TEXT", sql_type});
    bool ok = exec(create_table_sql("CREATE TABLE IF NOT EXISTS " + table, wanted).c_str(), why);

    std::vector<std::pair<std::string, std::string>> existing; // name, declared type
    sqlite3_stmt *info = nullptr;
    // table_xinfo: table_info leaves out generated columns.
    if (ok && sqlite3_prepare_v2(db_, "SELECT name, type FROM pragma_table_xinfo(?)", -1, &info,
                                 nullptr) == SQLITE_OK) {
        sqlite3_bind_text(info, 1, config().table.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(info) == SQLITE_ROW) {
            const auto *n = reinterpret_cast<const char *>(sqlite3_column_text(info, 0));
            const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(info, 1));
            existing.emplace_back(lower(n != nullptr ? n : ""), t != nullptr ? t : "");
        }
    } else if (ok) {
        why = sqlite3_errmsg(db_);
        ok = false;
    }
    sqlite3_finalize(info);

    for (size_t i = 0; ok && i < wanted.size(); ++i) {
        const TableColumn &w = wanted[i];
        const auto found = std::find_if(existing.begin(), existing.end(),
                                        [&](const auto &e) { return e.first == lower(w.name); });
        if (found == existing.end()) {
            const std::string alter =
                "ALTER TABLE " + table + " ADD COLUMN " + quote_identifier(w.name) + " " + w.type;
            ok = exec(alter.c_str(), why);
        } else if (affinity(found->second) != affinity(w.type)) {
            why = "column " + w.name + " is " +
                  (found->second.empty() ? std::string("untyped") : found->second) +
                  ", voreld writes " + w.type + " there";
            ok = false;
        }
    }
    // saddr and daddr: virtual, so computed when read and never stored.
    const auto have = [&](const char *name) {
        for (const auto &e : existing)
            if (e.first == name) return true;
        for (const TableColumn &w : wanted)
            if (lower(w.name) == name) return true;
        return false;
    };
    for (const EitherFamilyColumn &e : either_family_columns(schema())) {
        for (const char *source : {e.ipv4, e.ipv6})
            if (ok && !have(source))
                ok = exec(("ALTER TABLE " + table + " ADD COLUMN " + quote_identifier(source) +
                           " TEXT")
                              .c_str(),
                          why);
        if (ok && !have(e.name))
            ok = exec(("ALTER TABLE " + table + " ADD COLUMN " + quote_identifier(e.name) +
                       " TEXT GENERATED ALWAYS AS (coalesce(" + quote_identifier(e.ipv4) + ", " +
                       quote_identifier(e.ipv6) + ")) VIRTUAL")
                          .c_str(),
                      why);
    }
    std::string ignored;
    if (!ok) {
        exec("ROLLBACK", ignored);
        return false;
    }
    return exec("COMMIT", why);
}

DatabaseDestination::Outcome SqliteDestination::fault(const char *what, std::string &why) {
    const int code = sqlite3_errcode(db_);
    why = std::string(what) + ": " + sqlite3_errmsg(db_);
    if (sqlite3_get_autocommit(db_) == 0) {
        sqlite3_reset(rollback_);
        sqlite3_step(rollback_);
        sqlite3_reset(rollback_);
    }
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Outcome::Busy;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_ERROR:
        return Outcome::Rejected;
    default: // full disk, I/O error, read-only, corrupt, gone
        why += "; what was committed before stays";
        return Outcome::Failed;
    }
}

// One row's values as row row_in of the statement: what the row before
// there bound and this one lacks goes back to NULL, then its own values.
void SqliteDestination::bind_row(sqlite3_stmt *stmt, Slot &slot, int row_in, const RowReader &row) {
    const std::vector<RowColumn> &columns = schema().columns;
    const int base = row_in * params_per_row();
    if (utc_time_fits(row.seconds())) {
        char *text = times_[static_cast<size_t>(row_in)].data();
        put_utc_time(text, row.seconds(), row.micros());
        sqlite3_bind_text(stmt, base + 1, text, kUtcTimeLength, SQLITE_STATIC);
        slot.time_bound = true;
    } else if (slot.time_bound) {
        sqlite3_bind_null(stmt, base + 1);
        slot.time_bound = false;
    }
    for (const uint16_t c : slot.bound)
        if (!row.has(c)) sqlite3_bind_null(stmt, base + static_cast<int>(c) + kFirstColumnParam);
    slot.bound = row.columns();
    const size_t group = static_cast<size_t>(row_in) * columns.size();
    for (const uint16_t c : row.columns()) {
        const int param = base + static_cast<int>(c) + kFirstColumnParam;
        const Field &f = row.field(c);
        switch (columns[c].kind) {
        case ColumnKind::Small:
        case ColumnKind::Uint32:
        case ColumnKind::Bool:
            sqlite3_bind_int64(stmt, param, f.number);
            break;
        case ColumnKind::Ipv4: {
            char *text = addresses_[group + c].data();
            const char *end = digits::put_ipv4(text, f.number);
            sqlite3_bind_text(stmt, param, text, static_cast<int>(end - text), SQLITE_STATIC);
            break;
        }
        case ColumnKind::Uint64:
            sqlite3_bind_int64(stmt, param,
                               f.wide > INT64_MAX ? INT64_MAX : static_cast<int64_t>(f.wide));
            break;
        case ColumnKind::Time: {
            char *text = addresses_[group + c].data();
            put_utc_time(text, static_cast<int64_t>(f.wide / 1000000000),
                         static_cast<uint32_t>(f.wide % 1000000000 / 1000));
            sqlite3_bind_text(stmt, param, text, kUtcTimeLength, SQLITE_STATIC);
            break;
        }
        case ColumnKind::Inet:
            if (f.length == 4) {
                char *text = addresses_[group + c].data();
                const uint32_t a = uint32_t{f.data[0]} << 24 | uint32_t{f.data[1]} << 16 |
                                   uint32_t{f.data[2]} << 8 | f.data[3];
                const char *end = digits::put_ipv4(text, a);
                sqlite3_bind_text(stmt, param, text, static_cast<int>(end - text), SQLITE_STATIC);
                break;
            }
            [[fallthrough]]; // 16 bytes, or none
        case ColumnKind::Ipv6: {
            if (f.length != 16) {
                sqlite3_bind_null(stmt, param);
                break;
            }
            char *text = addresses_[group + c].data();
            const char *end = digits::put_ipv6(text, f.data);
            sqlite3_bind_text(stmt, param, text, static_cast<int>(end - text), SQLITE_STATIC);
            break;
        }
        case ColumnKind::Text: {
            std::string &repaired = texts_[group + c];
            if (to_utf8(f.data, f.length, repaired))
                sqlite3_bind_text(stmt, param, reinterpret_cast<const char *>(f.data),
                                  static_cast<int>(f.length), SQLITE_STATIC);
            else
                sqlite3_bind_text(stmt, param, repaired.data(), static_cast<int>(repaired.size()),
                                  SQLITE_STATIC);
            break;
        }
        case ColumnKind::Bytes:
            // A null pointer would bind NULL: an empty value is a zero blob.
            if (f.length == 0)
                sqlite3_bind_zeroblob(stmt, param, 0);
            else
                sqlite3_bind_blob(stmt, param, f.data, static_cast<int>(f.length), SQLITE_STATIC);
            break;
        }
    }
}

DatabaseDestination::Outcome SqliteDestination::write_batch(const Batch &batch, uint64_t &bytes,
                                                      std::string &why) {
    sqlite3_reset(begin_);
    if (sqlite3_step(begin_) != SQLITE_DONE) return fault("cannot begin a transaction", why);
    sqlite3_reset(begin_);

    RowReader row(schema(), batch.rows.data(), batch.rows.size());
    uint32_t left = batch.count;
    bool more = row.next();
    while (more) {
        const bool many = left >= static_cast<uint32_t>(rows_per_insert_);
        sqlite3_stmt *stmt = many ? insert_many_ : insert_;
        const int rows = many ? rows_per_insert_ : 1;
        int r = 0;
        for (; r < rows && more; ++r, more = row.next())
            bind_row(stmt, many ? slots_many_[static_cast<size_t>(r)] : slot_one_, r, row);
        if (r < rows) break; // fewer rows than counted: cannot be, but never bind stale ones
        left -= static_cast<uint32_t>(rows);
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) return fault("cannot insert", why);
    }
    sqlite3_reset(commit_);
    if (sqlite3_step(commit_) != SQLITE_DONE) return fault("cannot commit", why);
    sqlite3_reset(commit_);
    bytes = batch.rows.size();
    return Outcome::Written;
}

} // namespace voreld
