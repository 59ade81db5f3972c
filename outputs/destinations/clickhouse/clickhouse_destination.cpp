#include "outputs/destinations/clickhouse/clickhouse_destination.h"

#include "outputs/destinations/clickhouse/libcurl_api.h"
#include "outputs/destinations/clickhouse/url.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace voreld {

namespace {

// An answer is kept up to this size: voreld's own queries answer little,
// and an error's first line is all a message shows.
constexpr size_t kAnswerBytes = 1 << 20;
constexpr long kConnectTimeoutMs = 10000;
// The last lookup of a batch whose answer never came, once the stop's
// time is up: what the stop may take beyond it.
constexpr long kSettleMs = 400;
// No byte either way for this long: the server is taken for gone.
constexpr long kStallSeconds = 60;
constexpr const char *kDefaultEngine = "MergeTree";
constexpr const char *kDefaultOrder =
    " PARTITION BY toDate(logged_at, 'UTC') ORDER BY (host, logged_at)";
constexpr int64_t kDay = 86400;

// Error codes of the server, by what a batch does after them.
constexpr int kBadData[] = {
    6,   // CANNOT_PARSE_TEXT
    27,  // CANNOT_PARSE_INPUT_ASSERTION_FAILED
    33,  // CANNOT_READ_ALL_DATA
    117, // INCORRECT_DATA
};
constexpr int kTransient[] = {
    159, // TIMEOUT_EXCEEDED
    202, // TOO_MANY_SIMULTANEOUS_QUERIES
    203, // NO_FREE_CONNECTION
    209, // SOCKET_TIMEOUT
    210, // NETWORK_ERROR
    216, // QUERY_WITH_SAME_ID_IS_ALREADY_RUNNING: the last try still runs
    225, // NO_ZOOKEEPER: the coordination session lost
    241, // MEMORY_LIMIT_EXCEEDED
    242, // TABLE_IS_READ_ONLY: a replica after a restart
    252, // TOO_MANY_PARTS
    279, // ALL_CONNECTION_TRIES_FAILED
    285, // TOO_FEW_LIVE_REPLICAS
    286, // UNSATISFIED_QUORUM_FOR_PREVIOUS_WRITE
    319, // UNKNOWN_STATUS_OF_INSERT
    999, // KEEPER_EXCEPTION
};
// After these the batch may be in already.
constexpr int kUnsure[] = {209, 210, 216, 319, 999};

template <size_t N> bool among(int code, const int (&codes)[N]) {
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

bool starts_with(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}




std::string quote_name(const std::string &name) {
    std::string out = "`";
    for (const char c : name) {
        if (c == '`' || c == '\\') out += '\\';
        out += c;
    }
    return out + "`";
}

std::string quote_text(const std::string &text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// What a server has beside the types of every version: the address types
// (19.x on) and DateTime64 (20.1 on).
struct ServerTypes {
    bool ip = false;
    bool datetime64 = false;
};

std::string wanted_type(BinaryType t, ServerTypes server) {
    switch (t) {
    case BinaryType::UInt8:
        return "Nullable(UInt8)";
    case BinaryType::UInt16:
        return "Nullable(UInt16)";
    case BinaryType::UInt32:
        return "Nullable(UInt32)";
    case BinaryType::UInt64:
        return "Nullable(UInt64)";
    case BinaryType::Time:
        // DateTime64(9) is a time the server shows and computes with, whose
        // RowBinary is the nanoseconds as they are packed. Before it, no
        // time type holds nanoseconds (DateTime is seconds): UInt64
        // nanoseconds lose nothing, and are the same bytes, so that a table
        // made on an old server takes rows after an upgrade.
        return server.datetime64 ? "Nullable(DateTime64(9))" : "Nullable(UInt64)";
    case BinaryType::Ipv4:
        return server.ip ? "Nullable(IPv4)" : "Nullable(UInt32)";
    case BinaryType::Ipv6:
    case BinaryType::Inet: // IPv4 mapped, as the server's IPv4ToIPv6 does
        return server.ip ? "Nullable(IPv6)" : "Nullable(FixedString(16))";
    case BinaryType::String:
        return "Nullable(String)";
    }
    return "Nullable(String)";
}

// What saddr and daddr need that type_of finds no type for: the other
// family's column, and the ALIAS itself, computed when read and never
// stored: IPv4 mapped into IPv6 as IPv4ToIPv6 maps it, of the type that the
// table's IPv6 column has (FixedString(16) where it was made on a server
// without IPv6).
struct ColumnDefinition {
    std::string name, definition;
};
template <typename TypeOf>
std::vector<ColumnDefinition> either_family_definitions(const RowSchema &schema, ServerTypes server,
                                                        const TypeOf &type_of) {
    std::vector<ColumnDefinition> out;
    for (const EitherFamilyColumn &e : either_family_columns(schema)) {
        if (type_of(e.ipv4).empty()) out.push_back({e.ipv4, wanted_type(BinaryType::Ipv4, server)});
        std::string v6 = type_of(e.ipv6);
        if (v6.empty()) {
            v6 = wanted_type(BinaryType::Ipv6, server);
            out.push_back({e.ipv6, v6});
        }
        if (!type_of(e.name).empty()) continue;
        const std::string mapped = "IPv4ToIPv6(toUInt32(" + quote_name(e.ipv4) + "))";
        out.push_back({e.name, v6.find("IPv6") != std::string::npos
                                   ? "Nullable(IPv6) ALIAS coalesce(toIPv6(IPv6NumToString(" +
                                         mapped + ")), " + quote_name(e.ipv6) + ")"
                                   : "Nullable(FixedString(16)) ALIAS coalesce(" + mapped + ", " +
                                         quote_name(e.ipv6) + ")"});
    }
    return out;
}

// Types whose RowBinary is the bytes voreld packs for the wanted one.
bool compatible(std::string have, const std::string &wanted) {
    // A time zone changes how a DateTime64 is shown, not its bytes.
    const std::string zoned = "Nullable(DateTime64(9, ";
    if (have.compare(0, zoned.size(), zoned) == 0) have = "Nullable(DateTime64(9))";
    if (have == wanted) return true;
    static const char *const kSame[][2] = {
        {"Nullable(UInt32)", "Nullable(IPv4)"},
        {"Nullable(FixedString(16))", "Nullable(IPv6)"},
        {"Nullable(UInt64)", "Nullable(DateTime64(9))"},
        {"Nullable(String)", "LowCardinality(Nullable(String))"},
        {"String", "LowCardinality(String)"},
    };
    for (const auto &pair : kSame)
        if ((have == pair[0] && wanted == pair[1]) || (have == pair[1] && wanted == pair[0]))
            return true;
    return false;
}

bool has_order_by(const std::string &engine) {
    std::string upper = engine;
    for (char &c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper.find("ORDER BY") != std::string::npos;
}

bool merge_tree_engine(const std::string &engine) {
    const size_t end = std::min(engine.find_first_of("( "), engine.size());
    const std::string name = engine.substr(0, end);
    return name.size() >= 9 && name.compare(name.size() - 9, 9, "MergeTree") == 0;
}

size_t collect(char *p, size_t size, size_t n, void *user) {
    auto *body = static_cast<std::string *>(user);
    const size_t bytes = size * n;
    if (body->size() < kAnswerBytes) body->append(p, std::min(bytes, kAnswerBytes - body->size()));
    return bytes;
}

uint64_t random_writer() {
    uint64_t w = 0;
    if (getrandom(&w, sizeof w, 0) != sizeof w) {
        const auto now = std::chrono::system_clock::now().time_since_epoch().count();
        w = static_cast<uint64_t>(now) * 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(getpid());
    }
    return w != 0 ? w : 1;
}

std::string hex64(uint64_t v) {
    static const char kHex[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4)
        s[static_cast<size_t>(i)] = kHex[v & 15];
    return s;
}

// A row's logged_at is its packet's seconds, or 0 for a time out of range.
int64_t day_of(const uint8_t *row) {
    return RowBinaryPacker::seconds_of(row) / kDay;
}

DatabaseConfig bounded(DatabaseConfig c) {
    c.batch_rows = std::min(c.batch_rows, ClickHouseDestination::kMaxBatchRows);
    return c;
}

} // namespace

ClickHouseDestination::ClickHouseDestination(std::string name, ClickHouseConfig ch,
                                             const std::vector<KeyColumn> &keys,
                                             DatabaseConfig config)
    : DatabaseDestination(std::move(name), keys, bounded(std::move(config))),
      ch_(std::move(ch)),
      host_(host_name(this->config().host)), writer_(random_writer()),
      binary_(schema(), host_, writer_) {
    std::string unloaded; // said by connect(), which asks again
    curl_api_ = load_libcurl(unloaded);
    if (ch_.target.table.empty()) ch_.target.table = this->config().table;
    if (ch_.engine.empty()) ch_.engine = kDefaultEngine;
    if (merge_tree_engine(ch_.engine) && !has_order_by(ch_.engine)) ch_.engine += kDefaultOrder;
    if (!ch_.target.password_in_url && ch_.target.password_file.empty()) {
        if (const char *env = std::getenv(kClickHousePasswordEnv)) ch_.target.password = env;
    }
    password_loaded_ = ch_.target.password_file.empty();
    if (!ch_.target.password.empty()) secrets_.push_back(ch_.target.password);
    const std::string host = ch_.target.host.find(':') != std::string::npos
                                 ? "[" + ch_.target.host + "]"
                                 : ch_.target.host;
    base_url_ = std::string(ch_.target.https ? "https://" : "http://") + host + ":" +
                std::to_string(ch_.target.port) + "/";
    table_sql_ = quote_name(ch_.target.database) + "." + quote_name(ch_.target.table);
}

ClickHouseDestination::~ClickHouseDestination() {
    close();
    if (headers_ != nullptr) curl_api_->slist_free_all(headers_);
}

std::string ClickHouseDestination::clean(std::string text) const {
    for (const std::string &secret : secrets_)
        for (size_t p = text.find(secret); p != std::string::npos; p = text.find(secret, p + 3))
            text.replace(p, secret.size(), "***");
    // One line, without the server's repetitions.
    const size_t nl = text.find_first_of("\r\n");
    if (nl != std::string::npos) text.resize(nl);
    for (const char *noise : {", e.what() = DB::Exception", "e.displayText() = "}) {
        const size_t at = text.find(noise);
        if (at != std::string::npos) text.erase(at, std::strlen(noise));
    }
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (text.size() > 400) text.resize(400);
    return text;
}

std::string ClickHouseDestination::failure(const Answer &a) const {
    if (a.curl != CURLE_OK)
        return clean(std::string("no answer: ") +
                     curl_api_->easy_strerror(static_cast<CURLcode>(a.curl)));
    if (a.body.empty()) return "HTTP " + std::to_string(a.status);
    return clean(a.body);
}

bool ClickHouseDestination::load_password(std::string &why) {
    if (password_loaded_) return true;
    const std::string &path = ch_.target.password_file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        why = "cannot read password_file " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // As libpq does with its password file: one that others may read is
    // not a secret any more.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        ::close(fd);
        why =
            "password_file " + path + " must be a regular file that only its owner may read (0600)";
        return false;
    }
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (!header_safe(text)) {
        why = "password_file " + path + " holds a control character";
        return false;
    }
    ch_.target.password = text;
    if (!text.empty()) secrets_.push_back(text);
    password_loaded_ = true;
    return true;
}

struct ClickHouseDestination::CurlHooks {
    static curl_socket_t open_socket(void *self, curlsocktype, curl_sockaddr *a) {
        auto *d = static_cast<ClickHouseDestination *>(self);
        const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        std::lock_guard<std::mutex> lock(d->socket_mutex_);
        d->socket_ = fd;
        return fd;
    }
    static int close_socket(void *self, curl_socket_t fd) {
        auto *d = static_cast<ClickHouseDestination *>(self);
        {
            std::lock_guard<std::mutex> lock(d->socket_mutex_);
            if (d->socket_ == fd) d->socket_ = -1;
        }
        return ::close(fd);
    }
    static int progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto *d = static_cast<ClickHouseDestination *>(self);
        if (!d->interrupted_.load()) return 0;
        std::lock_guard<std::mutex> lock(d->socket_mutex_);
        return d->settling_ ? 0 : 1;
    }
};

// A blocked send or receive fails at once, a connect ends at libcurl's
// next progress call, and the writer gives up.
void ClickHouseDestination::interrupt() {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (settling_) return;
    interrupted_ = true;
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

// Past the deadline: on a connection of its own, for kSettleMs at most,
// the one question whether the batch went in.
int ClickHouseDestination::settle(const Batch &batch) {
    unsure_ = false;
    {
        std::lock_guard<std::mutex> lock(socket_mutex_);
        settling_ = true;
        interrupted_ = false;
    }
    std::string why;
    int in = -1;
    disconnect();
    if (open_handle(why)) {
        curl_api_->easy_setopt(static_cast<CURL *>(curl_), CURLOPT_CONNECTTIMEOUT_MS, kSettleMs);
        in = lookup(batch, why, kSettleMs);
    }
    disconnect();
    std::lock_guard<std::mutex> lock(socket_mutex_);
    settling_ = false;
    return in;
}

void ClickHouseDestination::disconnect() {
    if (curl_ != nullptr) curl_api_->easy_cleanup(static_cast<CURL *>(curl_));
    curl_ = nullptr;
    set_up_ = false;
}

bool ClickHouseDestination::request(const std::string &params, const void *data, size_t n,
                                    long timeout_ms, Answer &a) {
    CURL *c = static_cast<CURL *>(curl_);
    const std::string url = params.empty() ? base_url_ : base_url_ + "?" + params;
    curl_api_->easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_api_->easy_setopt(c, CURLOPT_POSTFIELDS, data);
    curl_api_->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
    curl_api_->easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    a = Answer{};
    curl_api_->easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    a.curl = curl_api_->easy_perform(c);
    if (a.curl != CURLE_OK) return false;
    curl_api_->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    if (a.status != 200 && starts_with(a.body, "Code: ")) a.code = std::atoi(a.body.c_str() + 6);
    return true;
}

bool ClickHouseDestination::run(const std::string &sql, std::string &out, std::string &why,
                                long timeout_ms) {
    Answer a;
    // The whole answer before the status, so that a failure is never a 200.
    if (!request("wait_end_of_query=1", sql.data(), sql.size(), timeout_ms, a) ||
        a.status != 200) {
        why = failure(a);
        return false;
    }
    out = std::move(a.body);
    return true;
}

bool ClickHouseDestination::connect(std::string &why) {
    disconnect();
    if (!open_handle(why)) return false;
    std::string version;
    if (!run("SELECT version()", version, why)) {
        why = "cannot connect: " + why;
        disconnect();
        return false;
    }
    if (!prepare_table(why)) {
        why = "cannot set up table " + ch_.target.database + "." + ch_.target.table + ": " + why;
        disconnect();
        return false;
    }
    return true;
}

bool ClickHouseDestination::open_handle(std::string &why) {
    // Loading failed for the run; asking again gives the reason.
    if (curl_api_ == nullptr) return load_libcurl(why) != nullptr;
    if (!load_password(why)) return false;
    CURL *c = curl_api_->easy_init();
    if (c == nullptr) {
        why = "cannot set up libcurl";
        return false;
    }
    curl_ = c;
    if (headers_ == nullptr) {
        // The password travels in a header, never in the URL.
        headers_ =
            curl_api_->slist_append(headers_, ("X-ClickHouse-User: " + ch_.target.user).c_str());
        if (!ch_.target.password.empty())
            headers_ = curl_api_->slist_append(
                headers_, ("X-ClickHouse-Key: " + ch_.target.password).c_str());
        // The server's 100 Continue before every body: an answer that then
        // never comes is not one libcurl sends again by itself (it does
        // when a reused connection gave no byte at all), so that only this
        // destination retries, after its lookup.
        headers_ = curl_api_->slist_append(headers_, "Expect: 100-continue");
        headers_ = curl_api_->slist_append(headers_, "Content-Type: application/octet-stream");
    }
    curl_api_->easy_setopt(c, CURLOPT_HTTPHEADER, headers_);
    curl_api_->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_api_->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!ch_.target.ca_file.empty())
        curl_api_->easy_setopt(c, CURLOPT_CAINFO, ch_.target.ca_file.c_str());
    curl_api_->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_api_->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_api_->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_api_->easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_api_->easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_api_->easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 10L);
    curl_api_->easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_api_->easy_setopt(c, CURLOPT_POST, 1L);
    curl_api_->easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, CurlHooks::open_socket);
    curl_api_->easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
    curl_api_->easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, CurlHooks::close_socket);
    curl_api_->easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
    curl_api_->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, CurlHooks::progress);
    curl_api_->easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_api_->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    return true;
}

// Creates the table, or adds the columns it lacks; a column of another type
// is an error that names it. Nothing is dropped or rewritten.
bool ClickHouseDestination::prepare_table(std::string &why) {
    // What this server has: the address types (19.x on), DateTime64 (20.1
    // on), and a token that names an insert for deduplication (22.x on).
    std::string types, token;
    if (!run("SELECT name FROM system.data_type_families WHERE name IN ('IPv4', 'IPv6', "
             "'DateTime64')",
             types, why))
        types.clear();
    if (!run("SELECT name FROM system.settings WHERE name = 'insert_deduplication_token'", token,
             why))
        token.clear();
    ServerTypes server;
    server.ip = types.find("IPv4") != std::string::npos;
    server.datetime64 = types.find("DateTime64") != std::string::npos;
    have_token_ = token.find("insert_deduplication_token") != std::string::npos;

    struct Wanted {
        std::string name, type;
    };
    std::vector<Wanted> wanted = {{"logged_at", "DateTime"}, {"logged_at_usec", "UInt32"},
                                  {"host", "String"},        {"writer", "UInt64"},
                                  {"batch", "UInt64"},       {"row", "UInt32"}};
    for (const uint32_t c : binary_.order())
        wanted.push_back(
            {schema().columns[c].name, wanted_type(binary_type(schema().columns[c]), server)});

    const std::string where = " WHERE database = " + quote_text(ch_.target.database);
    std::string engine;
    if (!run("SELECT engine FROM system.tables" + where +
                 " AND name = " + quote_text(ch_.target.table),
             engine, why))
        return false;
    if (engine.empty()) {
        std::string sql = "CREATE TABLE IF NOT EXISTS " + table_sql_ + " (";
        for (size_t i = 0; i < wanted.size(); ++i)
            sql += (i == 0 ? "" : ", ") + quote_name(wanted[i].name) + " " + wanted[i].type;
        // In the statement itself, so that every replica makes the same.
        const auto wanted_type_of = [&](const std::string &name) {
            for (const Wanted &w : wanted)
                if (w.name == name) return w.type;
            return std::string();
        };
        for (const ColumnDefinition &d : either_family_definitions(schema(), server, wanted_type_of))
            sql += ", " + quote_name(d.name) + " " + d.definition;
        sql += ") ENGINE = " + ch_.engine;
        std::string ignored;
        if (!run(sql, ignored, why)) return false;
        if (!run("SELECT engine FROM system.tables" + where +
                     " AND name = " + quote_text(ch_.target.table),
                 engine, why))
            return false;
    }
    while (!engine.empty() && (engine.back() == '\n' || engine.back() == '\r'))
        engine.pop_back();
    replicated_ = starts_with(engine, "Replicated");

    const auto columns = [&](std::vector<std::pair<std::string, std::string>> &have) {
        std::string text;
        if (!run("SELECT name, type FROM system.columns" + where +
                     " AND table = " + quote_text(ch_.target.table) + " FORMAT TabSeparated",
                 text, why))
            return false;
        have.clear();
        size_t p = 0;
        while (p < text.size()) {
            const size_t nl = std::min(text.find('\n', p), text.size());
            const std::string line = text.substr(p, nl - p);
            const size_t tab = line.find('\t');
            if (tab != std::string::npos)
                have.emplace_back(line.substr(0, tab), line.substr(tab + 1));
            p = nl + 1;
        }
        return true;
    };
    std::vector<std::pair<std::string, std::string>> have;
    if (!columns(have)) return false;
    const auto type_of = [&](const std::string &name) -> const std::string * {
        for (const auto &h : have)
            if (h.first == name) return &h.second;
        return nullptr;
    };
    const auto check = [&](const Wanted &w, const std::string &type) {
        if (compatible(type, w.type)) return true;
        why = "column " + w.name + " is " + type + ", voreld writes " + w.type + " there";
        return false;
    };
    // Every column checked before any is added, so that a refused table
    // stays as it was.
    std::vector<const Wanted *> missing;
    for (const Wanted &w : wanted) {
        const std::string *type = type_of(w.name);
        if (type == nullptr)
            missing.push_back(&w);
        else if (!check(w, *type))
            return false;
    }
    for (const Wanted *w : missing) {
        std::string ignored;
        const std::string alter =
            "ALTER TABLE " + table_sql_ + " ADD COLUMN " + quote_name(w->name) + " " + w->type;
        if (run(alter, ignored, why)) continue;
        // Another writer may have added it a moment before.
        const std::string failed = why;
        const std::string *type = columns(have) ? type_of(w->name) : nullptr;
        if (type == nullptr) {
            why = failed;
            return false;
        }
        if (!check(*w, *type)) return false;
    }
    // A table made by an earlier version gains saddr and daddr.
    if (!columns(have)) return false;
    const auto have_type = [&](const std::string &name) {
        const std::string *type = type_of(name);
        return type != nullptr ? *type : std::string();
    };
    for (const ColumnDefinition &d : either_family_definitions(schema(), server, have_type)) {
        std::string ignored;
        if (run("ALTER TABLE " + table_sql_ + " ADD COLUMN " + quote_name(d.name) + " " +
                    d.definition,
                ignored, why))
            continue;
        const std::string failed = why;
        if (!columns(have) || type_of(d.name) == nullptr) {
            why = failed;
            return false;
        }
    }

    std::string insert = "INSERT INTO " + table_sql_ + " (";
    for (size_t i = 0; i < wanted.size(); ++i)
        insert += (i == 0 ? "" : ", ") + quote_name(wanted[i].name);
    insert += ") FORMAT RowBinary";
    char *escaped = curl_api_->easy_escape(static_cast<CURL *>(curl_), insert.c_str(),
                                           static_cast<int>(insert.size()));
    if (escaped == nullptr) {
        why = "out of memory";
        return false;
    }
    insert_params_ = std::string("insert_deduplicate=1&query=") + escaped;
    curl_api_->free(escaped);
    set_up_ = true;
    return true;
}

int ClickHouseDestination::lookup(const Batch &batch, std::string &why, long timeout_ms) {
    const std::string from = std::to_string(batch.day * kDay);
    const std::string to = std::to_string((batch.day + 1) * kDay);
    std::string out;
    if (!run("SELECT count() FROM " + table_sql_ + " WHERE host = " + quote_text(host_) +
                 " AND logged_at >= toDateTime(" + from + ") AND logged_at < toDateTime(" + to +
                 ") AND writer = " + std::to_string(writer_) +
                 " AND batch = " + std::to_string(batch.id),
             out, why, timeout_ms))
        return -1;
    return std::atoi(out.c_str()) > 0 ? 1 : 0;
}

DatabaseDestination::Outcome ClickHouseDestination::write_batch(const Batch &batch, uint64_t &bytes,
                                                          std::string &why) {
    if (!set_up_ && !prepare_table(why)) {
        why = "cannot set up table " + ch_.target.table + ": " + why;
        return Outcome::Busy;
    }
    if (unsure_ && !replicated_) {
        // The last try of this batch went unanswered: it may be in.
        const int found = lookup(batch, why);
        if (found < 0) {
            why = "cannot look up batch " + std::to_string(batch.id) + ": " + why;
            return Outcome::Busy;
        }
        unsure_ = false;
        if (found > 0) return Outcome::Written;
    }
    const std::string id = hex64(writer_) + "-" + std::to_string(batch.id);
    std::string params = insert_params_ + "&query_id=voreld-" + id;
    if (have_token_) params += "&insert_deduplication_token=" + id;
    Answer a;
    if (!request(params, batch.rows.data(), batch.rows.size(), 0, a)) {
        // The batch may be in once any of its bytes went out; an insert
        // cut off before them is surely not.
        curl_off_t sent = 0;
        curl_api_->easy_getinfo(static_cast<CURL *>(curl_), CURLINFO_SIZE_UPLOAD_T, &sent);
        unsure_ = unsure_ || sent > 0;
        why = "cannot insert: " + failure(a);
        return Outcome::Lost;
    }
    if (a.status == 200) {
        unsure_ = false;
        bytes = batch.rows.size();
        return Outcome::Written;
    }
    why = "cannot insert: " + failure(a);
    if (among(a.code, kBadData)) {
        unsure_ = false;
        return Outcome::Rejected;
    }
    if (among(a.code, kUnsure)) unsure_ = true;
    // Anything else (the table dropped or changed, a right taken away):
    // the table is checked again before the batch is tried again.
    if (!among(a.code, kTransient)) set_up_ = false;
    return Outcome::Busy;
}

size_t ClickHouseDestination::measure_row(const PacketView &p) {
    return binary_.measure(p);
}

// Packed on the packet thread before its batch is known: numbered where
// the batch takes it.
void ClickHouseDestination::pack_row(const PacketView &p, uint8_t *out) {
    binary_.pack(p, 0, 0, out);
}

void ClickHouseDestination::placed_row(Batch &batch, uint8_t *row) {
    if (batch.count == 0) batch.day = day_of(row);
    binary_.stamp(row, batch.id, batch.count);
}

bool ClickHouseDestination::ends_batch(const uint8_t *row, const Batch &open) const {
    return day_of(row) != open.day;
}

} // namespace voreld
