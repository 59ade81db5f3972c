#include "outputs/destinations/postgres/postgres_destination.h"

#include "outputs/destinations/big_endian.h"
#include "outputs/destinations/database/names.h"
#include "outputs/destinations/postgres/libpq_api.h"
#include "outputs/formats/digits.h"

#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>

namespace voreld {

namespace {

// COPY data goes out in pieces of about this size as it is made, so that
// the server works on one piece while the next is made.
constexpr size_t kCopyPiece = 64 * 1024;
// A statement whose answer has not come this long after it went out: the
// server is taken for gone, and the connection made anew (as ClickHouse's
// stall).
constexpr int64_t kReplyTimeoutNs = 60'000'000'000;

const char *sql_type(ColumnKind kind) {
    switch (kind) {
    case ColumnKind::Small:
        return "integer";
    case ColumnKind::Uint32:
        return "bigint";
    case ColumnKind::Bool:
        return "boolean";
    case ColumnKind::Uint64:
        return "bigint";
    case ColumnKind::Time:
        return "timestamp with time zone";
    case ColumnKind::Ipv4:
    case ColumnKind::Ipv6:
    case ColumnKind::Inet:
        return "inet";
    case ColumnKind::Text:
        return "text";
    case ColumnKind::Bytes:
        return "bytea";
    }
    return "text";
}

// Whether an existing column of this type (format_type's text) takes what
// voreld writes as `wanted`.
bool compatible(const std::string &have, const std::string &wanted) {
    if (have == wanted) return true;
    if (wanted == "integer") return have == "bigint";
    // A length limit (varchar(n)) would fail a whole batch at the first
    // longer value: refused at the start instead.
    if (wanted == "text") return have == "character varying";
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool is_password_key(const std::string &key) {
    std::string k = percent_decoded(key);
    for (char &c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Trailing spaces of a keyword=value key.
    while (!k.empty() && k.back() == ' ')
        k.pop_back();
    return k == "password" || k == "sslpassword";
}

struct Span {
    size_t at, length;
};

// Where the passwords of a URI or keyword=value string lie.
std::vector<Span> password_spans(const std::string &s) {
    std::vector<Span> spans;
    const size_t scheme = s.find("://");
    if (scheme != std::string::npos && s.find_first_of(" =") > scheme) {
        const size_t start = scheme + 3;
        const size_t authority_end = std::min(s.find_first_of("/?", start), s.size());
        const size_t at = s.rfind('@', authority_end);
        if (at != std::string::npos && at >= start) {
            const size_t colon = s.find(':', start);
            if (colon != std::string::npos && colon < at)
                spans.push_back({colon + 1, at - colon - 1});
        }
        const size_t query = s.find('?', start);
        for (size_t p = query; p != std::string::npos && p < s.size();) {
            const size_t key = p + 1;
            const size_t eq = s.find('=', key);
            const size_t amp = s.find('&', key);
            const size_t end = amp == std::string::npos ? s.size() : amp;
            if (eq != std::string::npos && eq < end && is_password_key(s.substr(key, eq - key)))
                spans.push_back({eq + 1, end - eq - 1});
            p = amp;
        }
        return spans;
    }
    // keyword = value pairs; a value may be quoted with '...' and \ escapes.
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        const size_t key = i;
        while (i < s.size() && s[i] != '=' && s[i] != ' ')
            ++i;
        const std::string name = s.substr(key, i - key);
        while (i < s.size() && s[i] == ' ')
            ++i;
        if (i >= s.size() || s[i] != '=') break;
        ++i;
        while (i < s.size() && s[i] == ' ')
            ++i;
        const size_t value = i;
        if (i < s.size() && s[i] == '\'') {
            ++i;
            while (i < s.size() && s[i] != '\'')
                i += s[i] == '\\' ? 2 : 1;
            i = std::min(i + 1, s.size());
        } else {
            while (i < s.size() && s[i] != ' ')
                ++i;
        }
        if (is_password_key(name)) spans.push_back({value, i - value});
    }
    return spans;
}

// Binary COPY: big-endian integers, as the server's receive functions read them.
template <typename T> void put_be(std::string &out, T v) {
    static_assert(sizeof v == 2 || sizeof v == 4 || sizeof v == 8);
    uint8_t b[sizeof v];
    if constexpr (sizeof v == 2) put_be16(b, static_cast<uint16_t>(v));
    if constexpr (sizeof v == 4) put_be32(b, static_cast<uint32_t>(v));
    if constexpr (sizeof v == 8) put_be64(b, static_cast<uint64_t>(v));
    out.append(reinterpret_cast<const char *>(b), sizeof v);
}

void put_field(std::string &out, const void *p, size_t n) {
    put_be<int32_t>(out, static_cast<int32_t>(n));
    out.append(static_cast<const char *>(p), n);
}

// inet's binary form: family (PostgreSQL's own numbers), bits, is_cidr,
// the address length, the address.
void put_inet(std::string &out, const uint8_t *a, bool v6) {
    put_be<int32_t>(out, v6 ? 20 : 8);
    const char head[4] = {static_cast<char>(v6 ? 3 : 2), static_cast<char>(v6 ? 128 : 32), 0,
                          static_cast<char>(v6 ? 16 : 4)};
    out.append(head, 4);
    out.append(reinterpret_cast<const char *>(a), v6 ? 16 : 4);
}

// Seconds from the Unix epoch to PostgreSQL's, 2000-01-01 UTC.
constexpr int64_t kPostgresEpoch = 946684800;
constexpr char kCopyHeader[] = "PGCOPY\n\377\r\n";

// Transient faults: the batch waits and is written again. Connection
// classes (08, 57: shutdown, crash) mean the connection is gone.
bool lost_class(const char *state) {
    return std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57", 2) == 0;
}
bool busy_class(const char *state) {
    return std::strncmp(state, "53", 2) == 0 || std::strncmp(state, "40", 2) == 0 ||
           std::strncmp(state, "58", 2) == 0 || std::strncmp(state, "55P03", 5) == 0;
}

// The value of key in parsed options, or the environment's, or "".
std::string option_or_env(const PQconninfoOption *options, const char *key, const char *env) {
    for (const PQconninfoOption *o = options; o->keyword != nullptr; ++o)
        if (std::strcmp(o->keyword, key) == 0 && o->val != nullptr && o->val[0] != '\0')
            return o->val;
    const char *value = std::getenv(env);
    return value != nullptr ? value : "";
}

// The i-th item of a comma-separated list, "" past its end.
std::string list_item(const std::string &list, size_t i) {
    size_t at = 0;
    for (; i > 0 && at != std::string::npos; --i) {
        at = list.find(',', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) return "";
    return list.substr(at, list.find(',', at) - at);
}

bool is_address(const std::string &text) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

} // namespace

bool looks_up_host_names(const std::string &conninfo) {
    std::string unloaded;
    const LibPq *pq = load_libpq(unloaded);
    if (pq == nullptr) return false; // the destination cannot start, and says why
    char *error = nullptr;
    PQconninfoOption *options = pq->PQconninfoParse(conninfo.c_str(), &error);
    pq->PQfreemem(error);
    if (options == nullptr) return false; // refused before any connection
    const std::string service = option_or_env(options, "service", "PGSERVICE");
    const std::string hosts = option_or_env(options, "host", "PGHOST");
    const std::string addresses = option_or_env(options, "hostaddr", "PGHOSTADDR");
    pq->PQconninfoFree(options);
    if (!service.empty()) return true;
    const size_t n = 1 + static_cast<size_t>(std::count(hosts.begin(), hosts.end(), ','));
    for (size_t i = 0; i < n; ++i) {
        const std::string host = list_item(hosts, i);
        // No host is the default socket; a path or @name a local socket.
        if (host.empty() || host[0] == '/' || host[0] == '@') continue;
        if (!list_item(addresses, i).empty() || is_address(host)) continue;
        return true;
    }
    return false;
}

std::string mask_conninfo(const std::string &conninfo) {
    std::string out = conninfo;
    std::vector<Span> spans = password_spans(conninfo);
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.at > b.at; });
    for (const Span &s : spans)
        out.replace(s.at, s.length, "***");
    return out;
}

std::vector<std::string> conninfo_secrets(const LibPq *pq, const std::string &conninfo) {
    // What a message could carry of a password: the raw text, libpq's
    // decoded value, and the environment's.
    std::vector<std::string> secrets;
    for (const Span &s : password_spans(conninfo)) {
        const std::string raw = conninfo.substr(s.at, s.length);
        secrets.push_back(raw);
        secrets.push_back(percent_decoded(raw));
    }
    if (pq != nullptr) {
        char *error = nullptr;
        if (PQconninfoOption *options = pq->PQconninfoParse(conninfo.c_str(), &error)) {
            for (PQconninfoOption *o = options; o->keyword != nullptr; ++o)
                if (o->val != nullptr && is_password_key(o->keyword)) secrets.push_back(o->val);
            pq->PQconninfoFree(options);
        }
        pq->PQfreemem(error);
    }
    if (const char *env = std::getenv("PGPASSWORD")) secrets.push_back(env);
    secrets.erase(std::remove(secrets.begin(), secrets.end(), std::string()), secrets.end());
    // Longest first, so that no part of a longer one is left behind.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    return secrets;
}

PostgresDestination::PostgresDestination(std::string name, std::string conninfo,
                                         const std::vector<KeyColumn> &keys, DatabaseConfig config)
    : DatabaseDestination(std::move(name), keys, std::move(config)),
      conninfo_(std::move(conninfo)), host_(host_name(this->config().host)) {
    std::string unloaded; // said by connect(), which asks again
    pq_ = load_libpq(unloaded);
    secrets_ = conninfo_secrets(pq_, conninfo_);

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    writer_ = host_ + "/" + std::to_string(::getpid()) + "/" +
              std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
              "/" + this->config().table;

    copy_sql_ = "COPY " + quote_identifier(this->config().table) + " (logged_at, host";
    for (const RowColumn &c : schema().columns)
        copy_sql_ += ", " + quote_identifier(c.name);
    copy_sql_ += ") FROM STDIN (FORMAT binary)";
    begin_copy_sql_ = "BEGIN; " + copy_sql_;
    std::string repaired;
    if (!to_utf8(reinterpret_cast<const uint8_t *>(host_.data()), host_.size(), repaired))
        host_ = repaired;
}

PostgresDestination::~PostgresDestination() {
    close();
}

std::string PostgresDestination::clean(const char *message) const {
    return clean_libpq_message(message, secrets_);
}

std::string clean_libpq_message(const char *message, const std::vector<std::string> &secrets) {
    std::string out = message != nullptr ? message : "";
    for (const std::string &secret : secrets)
        for (size_t p = out.find(secret); p != std::string::npos; p = out.find(secret, p + 3))
            out.replace(p, secret.size(), "***");
    // One line: a line that libpq indents continues the one before, the
    // others are joined with "; ".
    std::string line;
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (c == '\n') {
            const bool continued = i + 1 < out.size() && out[i + 1] == '\t';
            if (continued) {
                ++i;
                // A new sentence on the indented line, or the same going on.
                const bool sentence = i + 1 < out.size() && out[i + 1] >= 'A' && out[i + 1] <= 'Z';
                line += sentence ? ". " : " ";
            } else {
                line += "; ";
            }
        } else if (c == '\t' || c == '\r') {
            line += ' ';
        } else {
            line += c;
        }
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == ';' || line.back() == '.'))
        line.pop_back();
    return line;
}

void PostgresDestination::disconnect() {
    {
        std::lock_guard<std::mutex> lock(socket_mutex_);
        socket_ = -1;
    }
    if (conn_ != nullptr) pq_->PQfinish(conn_);
    conn_ = nullptr;
}

// The connection being made, waited for in slices so that a stop's
// deadline is kept, and for connect_timeout at most, as the blocking call
// would.
bool PostgresDestination::finish_connect() {
    timed_out_ = false;
    int timeout_s = 0;
    if (PQconninfoOption *options = pq_->PQconninfo(conn_)) {
        for (const PQconninfoOption *o = options; o->keyword != nullptr; ++o)
            if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr)
                timeout_s = std::atoi(o->val);
        pq_->PQconninfoFree(options);
    }
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
        if (pq_->PQstatus(conn_) == CONNECTION_BAD) return false;
        if (state == PGRES_POLLING_OK) return true;
        if (state == PGRES_POLLING_FAILED) return false;
        const int fd = pq_->PQsocket(conn_);
        if (fd >= 0) {
            pollfd pfd{fd, static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT),
                       0};
            const int r = ::poll(&pfd, 1, kStopSliceMs);
            if (r < 0 && errno != EINTR) return false;
            if (r <= 0) {
                const bool late = timeout_s > 0 && std::chrono::steady_clock::now() >= give_up_at;
                if (late || giving_up() || stop_deadline_passed()) {
                    timed_out_ = true;
                    return false;
                }
                continue;
            }
        }
        state = pq_->PQconnectPoll(conn_);
    }
}

// A blocked send or receive fails at once, and the writer gives up.
void PostgresDestination::interrupt() {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

bool PostgresDestination::wait_socket(short events, int64_t until_ns) {
    for (;;) {
        if (giving_up()) {
            reply_error_ = "the stop's time is up";
            return false;
        }
        const int64_t left_ms = (until_ns - static_cast<int64_t>(monotonic_ns())) / 1'000'000;
        if (left_ms <= 0) {
            reply_error_ = "no answer within " + std::to_string(kReplyTimeoutNs / 1'000'000'000) +
                           " s";
            return false;
        }
        pollfd pfd{pq_->PQsocket(conn_), events, 0};
        const int slice = std::max(1, std::min(stop_wait_ms(), kStopSliceMs));
        const int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left_ms, slice)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) {
            reply_error_ = std::strerror(errno);
            return false;
        }
    }
}

// What libpq holds to send goes out, waiting for room as the server reads.
bool PostgresDestination::flush_out() {
    const int64_t until = static_cast<int64_t>(monotonic_ns()) + kReplyTimeoutNs;
    for (;;) {
        const int f = pq_->PQflush(conn_);
        if (f == 0) return true;
        if (f < 0 || !wait_socket(POLLIN | POLLOUT, until)) return false;
        // The server may talk meanwhile (a notice, an error): read it, or
        // neither side moves.
        if (pq_->PQconsumeInput(conn_) == 0) return false;
    }
}

bool PostgresDestination::await_reply() {
    if (!flush_out()) return false;
    const int64_t until = static_cast<int64_t>(monotonic_ns()) + kReplyTimeoutNs;
    for (;;) {
        if (pq_->PQconsumeInput(conn_) == 0) return false;
        if (pq_->PQisBusy(conn_) == 0) return true;
        if (!wait_socket(POLLIN, until)) return false;
    }
}

// The statement's results as PQexec gives them: the last, or the first
// error, or the start of a COPY, which then takes the data.
PGresult *PostgresDestination::collect() {
    PGresult *last = nullptr;
    for (;;) {
        if (!await_reply()) {
            pq_->PQclear(last);
            return nullptr;
        }
        PGresult *r = pq_->PQgetResult(conn_);
        if (r == nullptr) return last;
        if (pq_->PQresultStatus(r) == PGRES_COPY_IN) {
            pq_->PQclear(last);
            return r;
        }
        if (last != nullptr && pq_->PQresultStatus(last) == PGRES_FATAL_ERROR) {
            pq_->PQclear(r);
            continue;
        }
        pq_->PQclear(last);
        last = r;
    }
}

PGresult *PostgresDestination::exec(const char *sql) {
    reply_error_.clear();
    if (pq_->PQsendQuery(conn_, sql) == 0) return nullptr;
    return collect();
}

PGresult *PostgresDestination::exec_params(const char *sql, int n, const char *const *params) {
    reply_error_.clear();
    if (pq_->PQsendQueryParams(conn_, sql, n, nullptr, params, nullptr, nullptr, 0) == 0)
        return nullptr;
    return collect();
}

bool PostgresDestination::put_copy_end() {
    const int64_t until = static_cast<int64_t>(monotonic_ns()) + kReplyTimeoutNs;
    for (;;) {
        const int r = pq_->PQputCopyEnd(conn_, nullptr);
        if (r == 1) return flush_out();
        if (r < 0 || !wait_socket(POLLIN | POLLOUT, until)) return false;
        if (pq_->PQconsumeInput(conn_) == 0 || pq_->PQflush(conn_) < 0) return false;
    }
}

bool PostgresDestination::put_copy(const char *data, size_t n) {
    const int64_t until = static_cast<int64_t>(monotonic_ns()) + kReplyTimeoutNs;
    for (;;) {
        const int r = pq_->PQputCopyData(conn_, data, static_cast<int>(n));
        if (r == 1) return flush_out();
        if (r < 0 || !wait_socket(POLLIN | POLLOUT, until)) return false;
        if (pq_->PQconsumeInput(conn_) == 0 || pq_->PQflush(conn_) < 0) return false;
    }
}

bool PostgresDestination::command(const char *sql, std::string &why) {
    PGresult *r = exec(sql);
    const bool ok =
        pq_->PQresultStatus(r) == PGRES_COMMAND_OK || pq_->PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) why = r == nullptr && !reply_error_.empty() ? reply_error_ : clean(pq_->PQerrorMessage(conn_));
    pq_->PQclear(r);
    return ok;
}

bool PostgresDestination::connect(std::string &why) {
    disconnect();
    // Loading failed for the run; asking again gives the reason.
    if (pq_ == nullptr) return load_libpq(why) != nullptr;
    // A logger must not hang on a network that swallows packets: bounded
    // connects and TCP keepalives unless the URI (which comes last and so
    // wins) or PGCONNECT_TIMEOUT says otherwise. A socket ignores them.
    const char *keys[] = {"connect_timeout",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "dbname",
                          nullptr};
    const char *values[] = {"10", "30", "10", "3", "60000", conninfo_.c_str(), nullptr};
    const size_t first = std::getenv("PGCONNECT_TIMEOUT") != nullptr ? 1 : 0;
    conn_ = pq_->PQconnectStartParams(keys + first, values + first, 1);
    if (conn_ == nullptr || !finish_connect()) {
        why = "cannot connect: " +
              (conn_ != nullptr ? clean(pq_->PQerrorMessage(conn_)) : "out of memory");
        if (timed_out_) why = "cannot connect: timed out";
        disconnect();
        return false;
    }
    // The server's notices (a table that exists already, a shutdown
    // coming) are not ours to print: our own messages say what matters.
    pq_->PQsetNoticeProcessor(
        conn_, [](void *, const char *) {}, nullptr);
    {
        std::lock_guard<std::mutex> lock(socket_mutex_);
        socket_ = pq_->PQsocket(conn_);
    }
    // Never blocking from here on: every answer is waited for with a bound.
    if (pq_->PQsetnonblocking(conn_, 1) != 0 || !command("SET client_encoding TO 'UTF8'", why) ||
        !prepare_table(why)) {
        if (why.empty()) why = clean(pq_->PQerrorMessage(conn_));
        why = "cannot set up table " + config().table + ": " + why;
        disconnect();
        return false;
    }
    check_committed_ = true;
    return true;
}

PGresult *PostgresDestination::rows_of(const char *sql, const std::string &param,
                                       std::string &why) {
    const char *params[] = {param.c_str()};
    PGresult *r = exec_params(sql, 1, params);
    if (pq_->PQresultStatus(r) == PGRES_TUPLES_OK) return r;
    why = r == nullptr && !reply_error_.empty() ? reply_error_ : clean(pq_->PQerrorMessage(conn_));
    pq_->PQclear(r);
    return nullptr;
}

// Creates the tables, or adds the columns that the table lacks; a column of
// another type is an error that names it. Nothing is dropped or rewritten.
// Writers of one table (a fleet) take turns through an advisory lock.
bool PostgresDestination::prepare_table(std::string &why) {
    const std::string table = quote_identifier(config().table);
    if (!command("BEGIN", why)) return false;
    const auto fail = [&](std::string text) {
        why = std::move(text);
        std::string ignored;
        command("ROLLBACK", ignored);
        return false;
    };
    PGresult *r =
        rows_of("SELECT pg_advisory_xact_lock(hashtext('voreld ' || $1))", config().table, why);
    if (r == nullptr) return fail(why);
    pq_->PQclear(r);

    // What exists is looked up first: an agent of a fleet may insert into
    // the tables without the right to create any.
    r = rows_of("SELECT to_regclass($1) IS NOT NULL, to_regclass('" VORELD_BOOKKEEPING_TABLE "') IS NOT NULL",
                table, why);
    if (r == nullptr) return fail(why);
    const bool have_table = *pq_->PQgetvalue(r, 0, 0) == 't';
    const bool have_batches = *pq_->PQgetvalue(r, 0, 1) == 't';
    pq_->PQclear(r);
    const std::vector<TableColumn> wanted =
        table_columns(schema(), {"timestamp with time zone", "text", sql_type});
    if ((!have_table && !command(create_table_sql("CREATE TABLE " + table, wanted).c_str(), why)) ||
        (!have_batches && !command("CREATE TABLE " VORELD_BOOKKEEPING_TABLE " (writer text PRIMARY KEY, "
                                   "batch bigint NOT NULL, at timestamptz NOT NULL DEFAULT now())",
                                   why)))
        return fail(why);

    r = rows_of("SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute "
                "WHERE attrelid = $1::regclass AND attnum > 0 AND NOT attisdropped",
                table, why);
    if (r == nullptr) return fail(why);
    std::vector<const TableColumn *> missing;
    // Binary COPY sends each integer at the width of its column.
    wide_.assign(schema().columns.size(), false);
    for (size_t c = 0; c < schema().columns.size(); ++c)
        wide_[c] = schema().columns[c].kind == ColumnKind::Uint32;
    for (size_t k = 0; k < wanted.size(); ++k) {
        const TableColumn &w = wanted[k];
        int found = -1;
        for (int i = 0; i < pq_->PQntuples(r); ++i)
            if (w.name == pq_->PQgetvalue(r, i, 0)) found = i;
        if (found >= 0 && k >= 2 && std::strcmp(pq_->PQgetvalue(r, found, 1), "bigint") == 0)
            wide_[k - 2] = true;
        if (found < 0) {
            missing.push_back(&w);
        } else if (!compatible(pq_->PQgetvalue(r, found, 1), w.type)) {
            const std::string have = pq_->PQgetvalue(r, found, 1);
            pq_->PQclear(r);
            const bool limited =
                std::strcmp(w.type, "text") == 0 && have.rfind("character", 0) == 0;
            return fail("column " + w.name + " is " + have + ", voreld writes " + w.type +
                        " there" + (limited ? " (a longer value would fail its whole batch)" : ""));
        }
    }
    std::vector<std::string> existing;
    for (int i = 0; i < pq_->PQntuples(r); ++i)
        existing.emplace_back(pq_->PQgetvalue(r, i, 0));
    pq_->PQclear(r);
    for (const TableColumn *w : missing) {
        const std::string alter = "ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS " +
                                  quote_identifier(w->name) + " " + w->type;
        if (!command(alter.c_str(), why)) return fail(why);
        existing.push_back(w->name);
    }
    add_either_family(table, existing);
    return command("COMMIT", why);
}

// saddr and daddr, generated from the two families' columns (stored:
// PostgreSQL before 18 computes a generated column only on write). Only
// the table's owner may add them: an agent of a fleet that may only insert
// is told how, and writes on without them.
void PostgresDestination::add_either_family(const std::string &table,
                                            const std::vector<std::string> &existing) {
    const auto have = [&](const char *name) {
        return std::find(existing.begin(), existing.end(), name) != existing.end();
    };
    std::vector<std::string> alters;
    for (const EitherFamilyColumn &e : either_family_columns(schema())) {
        for (const char *source : {e.ipv4, e.ipv6})
            if (!have(source))
                alters.push_back("ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS " +
                                 quote_identifier(source) + " inet");
        if (!have(e.name))
            alters.push_back("ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS " +
                             quote_identifier(e.name) + " inet GENERATED ALWAYS AS (coalesce(" +
                             quote_identifier(e.ipv4) + ", " + quote_identifier(e.ipv6) +
                             ")) STORED");
    }
    if (alters.empty()) return;
    std::string why;
    if (!command("SAVEPOINT voreld_either_family", why)) return;
    for (const std::string &alter : alters) {
        if (command(alter.c_str(), why)) continue;
        std::string ignored;
        command("ROLLBACK TO SAVEPOINT voreld_either_family", ignored);
        notice(name() + ": the table keeps no saddr and daddr of either family (" + why +
               "); its owner can add them: " + alter);
        return;
    }
    command("RELEASE SAVEPOINT voreld_either_family", why);
}

DatabaseDestination::Outcome PostgresDestination::fault(PGresult *result, const char *what,
                                                        std::string &why) {
    // Both texts live in the result: taken before it is freed.
    const char *field =
        result != nullptr ? pq_->PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string state = field != nullptr ? field : "";
    const char *text = result != nullptr && *pq_->PQresultErrorMessage(result) != '\0'
                           ? pq_->PQresultErrorMessage(result)
                           : pq_->PQerrorMessage(conn_);
    why = std::string(what) + ": " +
          (result == nullptr && !reply_error_.empty() ? reply_error_ : clean(text));
    pq_->PQclear(result);
    if (pq_->PQstatus(conn_) != CONNECTION_OK || state.empty() || lost_class(state.c_str()))
        return Outcome::Lost;
    std::string ignored;
    if (pq_->PQtransactionStatus(conn_) != PQTRANS_IDLE) command("ROLLBACK", ignored);
    return busy_class(state.c_str()) ? Outcome::Busy : Outcome::Rejected;
}

bool PostgresDestination::send_rows(const Batch &batch) {
    data_.clear();
    data_.append(kCopyHeader, sizeof kCopyHeader); // its NUL ends the signature
    put_be<int32_t>(data_, 0);                     // flags
    put_be<int32_t>(data_, 0);                     // no header extension
    const std::vector<RowColumn> &columns = schema().columns;
    const auto fields = static_cast<int16_t>(columns.size() + 2);
    RowReader row(schema(), batch.rows.data(), batch.rows.size());
    while (row.next()) {
        if (data_.size() >= kCopyPiece) {
            if (!put_copy(data_.data(), data_.size())) return false;
            bytes_sent_ += data_.size();
            data_.clear();
        }
        put_be<int16_t>(data_, fields);
        if (utc_time_fits(row.seconds())) {
            put_be<int32_t>(data_, 8);
            put_be<int64_t>(data_, (row.seconds() - kPostgresEpoch) * 1000000 + row.micros());
        } else {
            put_be<int32_t>(data_, -1);
        }
        put_field(data_, host_.data(), host_.size());
        for (size_t c = 0; c < columns.size(); ++c) {
            if (!row.has(c)) {
                put_be<int32_t>(data_, -1);
                continue;
            }
            const Field &f = row.field(c);
            switch (columns[c].kind) {
            case ColumnKind::Small:
            case ColumnKind::Uint32:
                if (wide_[c]) {
                    put_be<int32_t>(data_, 8);
                    put_be<int64_t>(data_, f.number);
                } else {
                    put_be<int32_t>(data_, 4);
                    put_be<int32_t>(data_, static_cast<int32_t>(f.number));
                }
                break;
            case ColumnKind::Bool:
                put_be<int32_t>(data_, 1);
                data_ += static_cast<char>(f.number != 0);
                break;
            case ColumnKind::Ipv4: {
                const uint8_t a[4] = {
                    static_cast<uint8_t>(f.number >> 24), static_cast<uint8_t>(f.number >> 16),
                    static_cast<uint8_t>(f.number >> 8), static_cast<uint8_t>(f.number)};
                put_inet(data_, a, false);
                break;
            }
            case ColumnKind::Ipv6:
            case ColumnKind::Inet:
                if (f.length == 16 || f.length == 4)
                    put_inet(data_, f.data, f.length == 16);
                else
                    put_be<int32_t>(data_, -1);
                break;
            case ColumnKind::Uint64:
                put_be<int32_t>(data_, 8);
                put_be<int64_t>(data_,
                                f.wide > INT64_MAX ? INT64_MAX : static_cast<int64_t>(f.wide));
                break;
            case ColumnKind::Time: {
                // timestamptz counts microseconds from its own epoch.
                const auto us = static_cast<int64_t>(f.wide / 1000);
                put_be<int32_t>(data_, 8);
                put_be<int64_t>(data_, us - kPostgresEpoch * 1000000);
                break;
            }
            case ColumnKind::Text:
                if (to_utf8(f.data, f.length, repaired_))
                    put_field(data_, f.data, f.length);
                else
                    put_field(data_, repaired_.data(), repaired_.size());
                break;
            case ColumnKind::Bytes:
                put_field(data_, f.data, f.length);
                break;
            }
        }
    }
    put_be<int16_t>(data_, -1);
    bytes_sent_ += data_.size();
    return put_copy(data_.data(), data_.size());
}

DatabaseDestination::Outcome PostgresDestination::write_batch(const Batch &batch, uint64_t &bytes,
                                                        std::string &why) {
    if (check_committed_) {
        // The connection broke: the batch in hand may have been committed
        // just before, with the answer lost.
        const char *params[] = {writer_.c_str()};
        PGresult *r =
            exec_params("SELECT batch FROM " VORELD_BOOKKEEPING_TABLE " WHERE writer = $1", 1, params);
        if (pq_->PQresultStatus(r) != PGRES_TUPLES_OK)
            return fault(r, "cannot look up its last batch", why);
        if (pq_->PQntuples(r) == 1)
            committed_ = std::strtoull(pq_->PQgetvalue(r, 0, 0), nullptr, 10);
        pq_->PQclear(r);
        check_committed_ = false;
        commit_unanswered_ = false; // the lookup answers for it
    }
    if (batch.id <= committed_) return Outcome::Written;

    // BEGIN and COPY in one round trip.
    PGresult *r = exec(begin_copy_sql_.c_str());
    if (pq_->PQresultStatus(r) != PGRES_COPY_IN) return fault(r, "cannot copy", why);
    pq_->PQclear(r);
    bytes_sent_ = 0;
    if (!send_rows(batch) || !put_copy_end()) return fault(nullptr, "cannot copy", why);
    // Everything the server says, so that the connection is ready again.
    r = collect();
    if (pq_->PQresultStatus(r) != PGRES_COMMAND_OK) return fault(r, "cannot copy", why);
    pq_->PQclear(r);

    const std::string id = std::to_string(batch.id);
    const char *params[] = {writer_.c_str(), id.c_str()};
    r = exec_params("INSERT INTO " VORELD_BOOKKEEPING_TABLE " (writer, batch) VALUES ($1, $2) ON "
                    "CONFLICT (writer) DO UPDATE SET batch = excluded.batch, at = now()",
                    2, params);
    if (pq_->PQresultStatus(r) != PGRES_COMMAND_OK) return fault(r, "cannot record the batch", why);
    pq_->PQclear(r);
    // From here on the batch may be in, until the answer says.
    commit_unanswered_ = true;
    r = exec("COMMIT");
    commit_unanswered_ = r == nullptr;
    if (pq_->PQresultStatus(r) != PGRES_COMMAND_OK) {
        // From here on the batch may or may not be in: a reconnect looks it up.
        return fault(r, "cannot commit", why);
    }
    pq_->PQclear(r);
    committed_ = batch.id;
    bytes = bytes_sent_;
    return Outcome::Written;
}

} // namespace voreld
