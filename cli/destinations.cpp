#include "cli/destinations.h"

#include "outputs/destinations/clickhouse_destination.h"
#include "outputs/destinations/file_destination.h"
#include "outputs/destinations/postgres_destination.h"
#include "outputs/destinations/sqlite_destination.h"
#include "outputs/destinations/syslog_destination.h"

#include <netdb.h>
#include <sys/socket.h>

#include <string_view>

namespace voreld {
namespace {

bool starts_with(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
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
    }
    if (rest.empty()) {
        error = "--output " + text + ": no destination after the format";
        return false;
    }

    if (starts_with(rest, "postgresql://") || starts_with(rest, "postgres://")) {
        spec.kind = DestinationSpec::Kind::Postgres;
        spec.target = rest;
        spec.name = mask_conninfo(spec.target);
    } else if (is_clickhouse_url(rest)) {
        spec.kind = DestinationSpec::Kind::ClickHouse;
        spec.target = rest;
        spec.name = mask_clickhouse_url(spec.target);
        ClickHouseTarget target;
        if (!parse_clickhouse_url(spec.target, target, error)) return false;
        // The names go into SQL: --table's rule for both.
        if (!target.table.empty() && !is_table_name(target.table)) {
            error = "--output " + spec.name +
                    ": table= expects letters, digits and _ (not "
                    "starting with a digit, at most 63)";
            return false;
        }
        if (!is_table_name(target.database)) {
            error = "--output " + spec.name +
                    ": the database name expects letters, digits and "
                    "_ (not starting with a digit, at most 63)";
            return false;
        }
    } else if (starts_with(rest, "sqlite:")) {
        spec.kind = DestinationSpec::Kind::Sqlite;
        spec.target = rest.substr(7);
        spec.name = std::string(rest);
        if (spec.target.empty()) {
            error = "--output " + text + ": sqlite: needs a database path";
            return false;
        }
    } else if (rest == "syslog" || starts_with(rest, "syslog:")) {
        spec.kind = DestinationSpec::Kind::Syslog;
        spec.target = rest == "syslog" ? "/dev/log" : std::string(rest.substr(7));
        spec.name = std::string(rest);
        if (spec.target.empty()) {
            error = "--output " + text + ": syslog: needs a socket path";
            return false;
        }
    } else if (rest == "-") {
        spec.kind = DestinationSpec::Kind::Stdout;
        spec.target = rest;
        spec.name = spec.target;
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
                                              Patience patience, std::string &error) {
    switch (spec.kind) {
    case DestinationSpec::Kind::Stdout:
    case DestinationSpec::Kind::File:
        return std::make_unique<FileDestination>(spec.name, spec.target, spec.format, columns,
                                                 patience);
    case DestinationSpec::Kind::Syslog: {
        SyslogConfig config;
        config.socket = spec.target;
        config.ident = opts.syslog_ident;
        config.facility = syslog_facility(opts.syslog_facility);
        config.level = syslog_level(opts.syslog_level);
        return std::make_unique<SyslogDestination>(spec.name, std::move(config), spec.format,
                                                   columns, patience);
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
    }
    error = "--output " + spec.name + ": unknown destination";
    return nullptr;
}

namespace {

// The stream sockets a ClickHouse server takes: those of the families its
// host resolves to now; a name also needs the resolver again on a reconnect.
void clickhouse_policy(const std::string &url, SandboxPolicy &policy) {
    policy.threads = true; // the writer, and libcurl's resolver
    ClickHouseTarget target;
    std::string ignored;
    if (!parse_clickhouse_url(url, target, ignored)) return;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (getaddrinfo(target.host.c_str(), nullptr, &hints, &found) != 0) {
        policy.inet_datagram = true; // a name: the resolver
        hints.ai_flags = 0;
        if (getaddrinfo(target.host.c_str(), nullptr, &hints, &found) != 0) {
            // Not resolvable yet: whichever family it comes to have.
            policy.inet4_stream = policy.inet6_stream = true;
            return;
        }
    }
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) policy.inet4_stream = true;
        if (a->ai_family == AF_INET6) policy.inet6_stream = true;
    }
    freeaddrinfo(found);
}

} // namespace

SandboxPolicy sandbox_policy(const std::vector<DestinationSpec> &specs) {
    SandboxPolicy policy;
    for (const DestinationSpec &spec : specs) {
        switch (spec.kind) {
        case DestinationSpec::Kind::Stdout:
        case DestinationSpec::Kind::File:
        case DestinationSpec::Kind::Sqlite: // files, from a writer thread
            policy.threads = true;
            break;
        case DestinationSpec::Kind::Syslog: // reconnects when the daemon restarts
            policy.unix_datagram = true;
            break;
        case DestinationSpec::Kind::Postgres: // a local socket or TCP, from a writer thread
            policy.threads = true;
            policy.unix_stream = true;
            policy.inet_stream = true;
            policy.inet_datagram = true; // its host name looked up again
            break;
        case DestinationSpec::Kind::ClickHouse:
            clickhouse_policy(spec.target, policy);
            break;
        }
    }
    return policy;
}

} // namespace voreld
