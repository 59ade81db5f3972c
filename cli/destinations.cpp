#include "cli/destinations.h"

#include "outputs/destinations/clickhouse_destination.h"
#include "outputs/destinations/file_destination.h"
#include "outputs/destinations/ipfix/ipfix_destination.h"
#include "outputs/destinations/pcap_destination.h"
#include "outputs/destinations/postgres_destination.h"
#include "outputs/destinations/sqlite_destination.h"
#include "outputs/destinations/syslog_destination.h"
#include "sources/conntrack_events.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string_view>
#include <unistd.h>

namespace voreld {
namespace {

bool starts_with(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

// The destinations that a prefix names, one row each; what follows the
// prefix is the target, or for a URI the whole text is (and its password
// is masked wherever the destination is named). A text that starts with a
// word and ':' and matches no row (nor a format) is refused, so that a
// mistyped prefix never becomes a file name.
struct Prefix {
    std::string_view head;
    DestinationSpec::Kind kind;
    bool uri;
    std::string_view needs; // what must follow, for the error
    std::string_view shown; // how the error's list shows it
};
constexpr Prefix kPrefixes[] = {
    {"postgresql://", DestinationSpec::Kind::Postgres, true, "a URI", "postgresql://..."},
    {"postgres://", DestinationSpec::Kind::Postgres, true, "a URI", "postgres://..."},
    {"clickhouse://", DestinationSpec::Kind::ClickHouse, true, "a URL", "clickhouse://..."},
    {"clickhouses://", DestinationSpec::Kind::ClickHouse, true, "a URL", "clickhouses://..."},
    {"sqlite:", DestinationSpec::Kind::Sqlite, false, "a database path", "sqlite:PATH"},
    {"syslog:", DestinationSpec::Kind::Syslog, false, "a socket path", "syslog:SOCKET"},
    {"pcap:", DestinationSpec::Kind::Pcap, false, "a file path", "pcap:PATH"},
    {"ipfix://", DestinationSpec::Kind::Ipfix, true, "a host", "ipfix://HOST[:PORT]"},
    {"ipfix+tcp://", DestinationSpec::Kind::Ipfix, true, "a host", "ipfix+tcp://HOST[:PORT]"},
};

// Where the ':' ends a leading word (a letter, then letters, digits, '+',
// '-' or '_', as a URI scheme), or 0 when the text does not start so.
size_t prefix_word(std::string_view text) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !letter(text[0])) return 0;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i;
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '_') return 0;
    }
    return 0;
}

// The list of what -o takes, for the error about a word it does not know.
std::string known_prefixes() {
    std::string list = "FILE, -, syslog";
    for (const Prefix &p : kPrefixes)
        list += ", " + std::string(p.shown);
    return list + "; a line destination may start with a format (" + kFormatNames +
           ") and ':', a file with kernlog:";
}

DatabaseConfig database_config(const Options &opts) {
    DatabaseConfig c;
    c.table = opts.table;
    c.host = opts.host;
    c.batch_rows = opts.db_batch != 0 ? opts.db_batch : kDbBatchDefault;
    c.flush_ms = opts.db_flush_ms;
    c.queue_bytes = opts.db_queue;
    // A firewall may come up before its database, and the kernel does not
    // wait; a replay has nobody to wait for but can itself wait.
    c.must_connect = opts.source != Options::Source::Nflog;
    c.wait_when_full = opts.source != Options::Source::Nflog;
    return c;
}

// A clickhouse:// URL: named without its password, its names as --table
// takes them (they go into SQL).
bool check_clickhouse(DestinationSpec &spec, std::string &error) {
    spec.name = mask_clickhouse_url(spec.target);
    ClickHouseTarget target;
    if (!parse_clickhouse_url(spec.target, target, error)) return false;
    if (!target.table.empty() && !is_table_name(target.table)) {
        error = "--output " + spec.name +
                ": table= expects letters, digits and _ (not starting with a digit, at most 63)";
        return false;
    }
    if (!is_table_name(target.database)) {
        error = "--output " + spec.name +
                ": the database name expects letters, digits and _ (not starting with a digit, "
                "at most 63)";
        return false;
    }
    return true;
}

// The machine's name as the syslog daemon writes it in a header: without
// its domain.
std::string syslog_host() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string host(name);
    const size_t dot = host.find('.');
    if (dot != std::string::npos && dot != 0) host.erase(dot);
    return host;
}

} // namespace

bool parse_destination(const std::string &text, Format default_format, DestinationSpec &spec,
                       std::string &error) {
    std::string_view rest = text;
    spec.format = default_format;
    bool format_named = false;
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && parse_format(rest.substr(0, colon), spec.format)) {
        rest.remove_prefix(colon + 1);
        format_named = true;
    } else if (starts_with(rest, "kernlog:")) {
        rest.remove_prefix(8);
        spec.format = Format::Kernlog;
        format_named = true;
    }
    if (rest.empty()) {
        error = "--output " + text + ": no destination after the format";
        return false;
    }

    const Prefix *prefix = nullptr;
    for (const Prefix &p : kPrefixes)
        if (starts_with(rest, p.head)) prefix = &p;
    if (prefix != nullptr) {
        spec.kind = prefix->kind;
        spec.target = prefix->uri ? rest : rest.substr(prefix->head.size());
        spec.name = prefix->uri ? mask_conninfo(spec.target) : std::string(rest);
        if (spec.target.empty()) {
            error = "--output " + text + ": " + std::string(prefix->head) + " needs " +
                    std::string(prefix->needs);
            return false;
        }
        if (spec.kind == DestinationSpec::Kind::ClickHouse && !check_clickhouse(spec, error))
            return false;
        ipfix::Target target;
        if (spec.kind == DestinationSpec::Kind::Ipfix) {
            spec.name = spec.target; // no secret in it
            if (!ipfix::parse_target(spec.target, target, error)) {
                error = "--output " + spec.name + ": " + error;
                return false;
            }
        }
    } else if (rest == "syslog") {
        spec.kind = DestinationSpec::Kind::Syslog;
        spec.target = "/dev/log";
        spec.name = std::string(rest);
    } else if (rest == "-") {
        spec.kind = DestinationSpec::Kind::Stdout;
        spec.target = rest;
        spec.name = spec.target;
    } else if (const size_t word = prefix_word(rest); word != 0) {
        // A mistyped prefix would otherwise become a file of that name.
        error = "--output " + text + ": '" + std::string(rest.substr(0, word + 1)) +
                "' is no known destination; known: " + known_prefixes() +
                " (a file whose name starts like this is given as ./" + std::string(rest) + ")";
        return false;
    } else {
        spec.kind = DestinationSpec::Kind::File;
        spec.target = rest;
        spec.name = std::string(rest);
    }
    const bool rows = spec.kind == DestinationSpec::Kind::Sqlite ||
                      spec.kind == DestinationSpec::Kind::Postgres ||
                      spec.kind == DestinationSpec::Kind::ClickHouse;
    if (rows && format_named) {
        error = "--output " + spec.name + ": a database takes rows, not a line format";
        return false;
    }
    if (spec.kind == DestinationSpec::Kind::Ipfix && format_named) {
        error = "--output " + spec.name + ": a flow collector takes IPFIX records, not a line format";
        return false;
    }
    if (spec.kind == DestinationSpec::Kind::Pcap && format_named) {
        error = "--output " + text + ": a pcap file takes packets, not a line format";
        return false;
    }
    // The syslog daemon writes its own header.
    if (spec.kind == DestinationSpec::Kind::Syslog && spec.format == Format::Kernlog) {
        error = "--output " + text + ": kernlog: is for files; syslog takes kernel:syslog";
        return false;
    }
    return true;
}

bool parse_destinations(const Options &opts, std::vector<DestinationSpec> &specs,
                        std::string &error) {
    specs.clear();
    const std::vector<std::string> given =
        opts.outputs.empty() ? std::vector<std::string>{"-"} : opts.outputs;
    for (const std::string &text : given) {
        DestinationSpec spec;
        if (!parse_destination(text, opts.format, spec, error)) return false;
        if (spec.kind == DestinationSpec::Kind::Ipfix && opts.source != Options::Source::Conntrack) {
            error = "--output " + spec.name +
                    ": IPFIX records are made of connection events; it takes --conntrack";
            return false;
        }
        for (const DestinationSpec &other : specs) {
            // Two writers of one file would tear each other's lines.
            if (other.kind == spec.kind && other.target == spec.target &&
                spec.kind != DestinationSpec::Kind::Syslog) {
                error = "--output " + spec.name + " is given twice";
                return false;
            }
        }
        specs.push_back(std::move(spec));
    }
    return true;
}

std::unique_ptr<Destination> make_destination(const DestinationSpec &spec, const Options &opts,
                                              const std::vector<KeyColumn> &columns,
                                              Delivery delivery, SharedLines &shared,
                                              std::string &error) {
    LineOptions line;
    line.time = opts.time;
    if (spec.format == Format::Kernlog) line.host = syslog_host();
    switch (spec.kind) {
    case DestinationSpec::Kind::Stdout:
    case DestinationSpec::Kind::File:
        return std::make_unique<FileDestination>(spec.name, spec.target, spec.format, columns,
                                                 delivery, &shared, line);
    case DestinationSpec::Kind::Pcap:
        return std::make_unique<PcapDestination>(spec.name, spec.target, opts.group, delivery);
    case DestinationSpec::Kind::Syslog: {
        SyslogConfig config;
        config.socket = spec.target;
        config.ident = opts.syslog_ident;
        config.facility = syslog_facility(opts.syslog_facility);
        config.level = syslog_level(opts.syslog_level);
        return std::make_unique<SyslogDestination>(spec.name, std::move(config), spec.format,
                                                   columns, delivery, &shared, line);
    }
    case DestinationSpec::Kind::Sqlite:
        return std::make_unique<SqliteDestination>(spec.name, spec.target, columns,
                                                   database_config(opts));
    case DestinationSpec::Kind::Postgres:
        return std::make_unique<PostgresDestination>(spec.name, spec.target, columns,
                                                     database_config(opts));
    case DestinationSpec::Kind::ClickHouse: {
        ClickHouseConfig ch;
        if (!parse_clickhouse_url(spec.target, ch.target, error)) return nullptr;
        ch.engine = opts.clickhouse_engine;
        DatabaseConfig c = database_config(opts);
        if (opts.db_batch == 0) c.batch_rows = kClickHouseBatchDefault;
        return std::make_unique<ClickHouseDestination>(spec.name, std::move(ch), columns,
                                                       std::move(c));
    }
    case DestinationSpec::Kind::Ipfix: {
        IpfixConfig config;
        if (!ipfix::parse_target(spec.target, config.writer.target, error)) return nullptr;
        config.writer.domain = opts.ipfix_domain;
        config.writer.template_s = opts.ipfix_template_s;
        config.writer.udp_limit = opts.ipfix_mtu;
        config.events = 0;
        if (opts.ct_events & kCtNew) config.events |= ipfix::kRecordNew;
        if (opts.ct_events & kCtDestroy) config.events |= ipfix::kRecordDestroy;
        return std::make_unique<IpfixDestination>(spec.name, std::move(config), columns);
    }
    }
    error = "--output " + spec.name + ": unknown destination";
    return nullptr;
}

namespace {

// What each kind of destination needs once the run is confined: the
// sockets it may make, whether it writes from a thread of its own, whether
// its target's folder is written (a file reopened after rotation, a
// database's journal beside it), a file it reads (or none), whether it
// reads files anywhere, and whether its target makes it look host names up
// (none: never).
struct DestinationNeeds {
    DestinationSpec::Kind kind;
    unsigned sockets;
    bool threads;
    bool writes_folder;
    const char *reads;
    bool reads_anywhere;
    bool (*looks_up_names)(const std::string &target);
};
constexpr DestinationNeeds kDestinationNeeds[] = {
    {DestinationSpec::Kind::Stdout, 0, true, false, nullptr, false, nullptr},
    {DestinationSpec::Kind::File, 0, true, true, nullptr, false, nullptr},
    // A file reopened after rotation (live, from a writer thread);
    // interface indexes through the socket it opened before the confinement.
    {DestinationSpec::Kind::Pcap, 0, true, true, nullptr, false, nullptr},
    // Reconnects when the daemon restarts; live, from a writer thread.
    {DestinationSpec::Kind::Syslog, kUnixDatagram, true, false, nullptr, false, nullptr},
    // SQLite seeds its random numbers (the -wal file's salts) from the
    // kernel's.
    {DestinationSpec::Kind::Sqlite, 0, true, true, "/dev/urandom", false, nullptr},
    // A local socket or TCP; libpq reads its password file, service file
    // and certificates, wherever its environment points, on every connect.
    {DestinationSpec::Kind::Postgres, kUnixStream | kInetStream, true, false, nullptr, true,
     looks_up_host_names},
    // TCP of the families its host has (clickhouse_needs); over HTTPS,
    // OpenSSL reads the certificates where libcurl was built to look.
    {DestinationSpec::Kind::ClickHouse, 0, true, false, nullptr, false, nullptr},
    // Its UDP socket is made before the confinement; over TCP, connections
    // are made again to the families its host has (ipfix_needs).
    {DestinationSpec::Kind::Ipfix, 0, true, false, nullptr, false, nullptr},
};

// A collector over TCP is connected to again when it goes away: stream
// sockets of the families its host resolves to, and the resolver when it
// is a name.
void ipfix_needs(const std::string &url, SandboxPolicy &policy) {
    ipfix::Target target;
    std::string ignored;
    if (!ipfix::parse_target(url, target, ignored) || !target.tcp) return;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (getaddrinfo(target.host.c_str(), nullptr, &hints, &found) != 0) {
        policy.name_lookup = true;
        policy.sockets |= kInetStream;
        return;
    }
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) policy.sockets |= kInet4Stream;
        if (a->ai_family == AF_INET6) policy.sockets |= kInet6Stream;
    }
    freeaddrinfo(found);
}

// The stream sockets a ClickHouse server takes: those of the families its
// host resolves to at the start; a name is looked up again on a reconnect.
void clickhouse_needs(const std::string &url, SandboxPolicy &policy) {
    ClickHouseTarget target;
    std::string ignored;
    if (!parse_clickhouse_url(url, target, ignored)) return;
    if (target.https) policy.reads_anywhere = true;
    if (!target.password_file.empty()) policy.read_files.push_back(target.password_file);
    if (!target.ca_file.empty()) policy.read_files.push_back(target.ca_file);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (getaddrinfo(target.host.c_str(), nullptr, &hints, &found) != 0) {
        policy.name_lookup = true;
        hints.ai_flags = 0;
        if (getaddrinfo(target.host.c_str(), nullptr, &hints, &found) != 0) {
            policy.sockets |= kInetStream; // not resolvable yet: either family
            return;
        }
    }
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) policy.sockets |= kInet4Stream;
        if (a->ai_family == AF_INET6) policy.sockets |= kInet6Stream;
    }
    freeaddrinfo(found);
}

// The folder a file is made in: the path up to its last slash.
std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a destination's file is reopened: a device or FIFO where it is, a
// regular file (or one yet to be made) in its folder.
void add_target(SandboxPolicy &policy, const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        policy.write_files.push_back(path);
    else
        policy.write_folders.push_back(folder_of(path));
}

} // namespace

SandboxPolicy sandbox_policy(const std::vector<DestinationSpec> &specs,
                             const std::string &metrics_path) {
    SandboxPolicy policy;
    for (const DestinationSpec &spec : specs) {
        for (const DestinationNeeds &needs : kDestinationNeeds) {
            if (needs.kind != spec.kind) continue;
            policy.sockets |= needs.sockets;
            policy.threads |= needs.threads;
            policy.reads_anywhere |= needs.reads_anywhere;
            if (needs.writes_folder) add_target(policy, spec.target);
            if (needs.reads != nullptr) policy.read_files.push_back(needs.reads);
            if (needs.looks_up_names != nullptr && needs.looks_up_names(spec.target))
                policy.name_lookup = true;
        }
        if (spec.kind == DestinationSpec::Kind::ClickHouse) clickhouse_needs(spec.target, policy);
        if (spec.kind == DestinationSpec::Kind::Ipfix) ipfix_needs(spec.target, policy);
    }
    // The metrics file is replaced whole, by renaming a new one over it.
    if (!metrics_path.empty()) {
        policy.rename = true;
        policy.write_folders.push_back(folder_of(metrics_path));
    }
    return policy;
}

} // namespace voreld
