#include "cli/settings.h"

#include "outputs/destinations/database/names.h"
#include "outputs/destinations/ipfix/ipfix_message.h"
#include "outputs/destinations/syslog/syslog_destination.h"
#include "run/metrics.h"
#include "sources/conntrack_events.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace voreld {
namespace {

template <typename T> bool parse_number(const char *text, T min, T max, T &out) {
    uint64_t v = 0;
    const char *end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || ptr != end || *text == '\0' || v < min || v > max) return false;
    out = static_cast<T>(v);
    return true;
}

template <typename T>
bool number_option(const char *name, const char *text, T min, T max, T &out, std::string &error) {
    if (parse_number(text, min, max, out)) return true;
    // getopt takes the next word as the value even when it is an option
    // ("--nflog -q"): say what is missing, not that "-q" is no number.
    if (text[0] == '-' && !(text[1] >= '0' && text[1] <= '9')) {
        error = std::string("--") + name + ": the number is missing (found '" + text + "' instead)";
        return false;
    }
    error = std::string("--") + name + ": expected a whole number from " + std::to_string(min) +
            " to " + std::to_string(max) + ", got '" + text + "'";
    return false;
}

// A whole-number setting: its field and range are its template arguments,
// so that the table's row names them once.
template <auto Field, uint64_t Min, uint64_t Max> struct Number {
    using T = std::remove_reference_t<decltype(std::declval<Options &>().*Field)>;
    static bool apply(const char *name, const char *text, Options &o, std::string &error) {
        return number_option<T>(name, text, static_cast<T>(Min), static_cast<T>(Max), o.*Field,
                                error);
    }
    static bool show(const Options &o, std::string &out) {
        out = std::to_string(o.*Field);
        return true;
    }
    // 0, which the option never takes, stands for not given.
    static bool show_given(const Options &o, std::string &out) {
        return o.*Field != 0 && show(o, out);
    }
};

} // namespace

std::string toml_quoted(const std::string &text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string toml_list(const std::vector<std::string> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i != 0 ? ", " : "") + toml_quoted(items[i]);
    return out + "]";
}

namespace {

bool show_text(const std::string &text, std::string &out) {
    if (text.empty()) return false;
    out = toml_quoted(text);
    return true;
}

bool show_list(const std::vector<std::string> &list, std::string &out) {
    if (list.empty()) return false;
    out = toml_list(list);
    return true;
}

std::vector<std::string> split_keys(const char *list) {
    std::vector<std::string> keys;
    std::string current;
    for (const char *p = list;; ++p) {
        if (*p == ',' || *p == '\0') {
            if (!current.empty()) keys.push_back(current);
            current.clear();
            if (*p == '\0') break;
        } else if (*p != ' ') {
            current += *p;
        }
    }
    return keys;
}

bool apply_nflog(const char *text, Options &o, std::string &error) {
    if (!number_option<uint16_t>("nflog", text, 0, 65535, o.group, error)) return false;
    if (o.source == Options::Source::File) {
        error = "--nflog and --read exclude each other";
        return false;
    }
    if (o.source == Options::Source::Conntrack) {
        error = "--conntrack excludes --nflog and --read";
        return false;
    }
    o.source = Options::Source::Nflog;
    return true;
}

bool apply_read(const char *text, Options &o, std::string &error) {
    if (o.source == Options::Source::Nflog) {
        error = "--nflog and --read exclude each other";
        return false;
    }
    if (o.source == Options::Source::Conntrack) {
        error = "--conntrack excludes --nflog and --read";
        return false;
    }
    o.source = Options::Source::File;
    o.read_path = text;
    return true;
}

bool apply_conntrack(const char *, Options &o, std::string &error) {
    if (o.source != Options::Source::None && o.source != Options::Source::Conntrack) {
        error = "--conntrack excludes --nflog and --read";
        return false;
    }
    o.source = Options::Source::Conntrack;
    return true;
}

void reset_source(Options &o) {
    o.source = Options::Source::None;
    o.read_path.clear();
}

bool apply_ct_events(const char *text, Options &o, std::string &error) {
    if (!parse_ct_events(text, o.ct_events)) {
        error = std::string("--ct-events: expected a comma-separated list of new, "
                            "update and destroy, got '") +
                text + "'";
        return false;
    }
    o.ct_given = true;
    return true;
}

bool apply_ct_reliable(const char *, Options &o, std::string &) {
    o.ct_reliable = true;
    o.ct_given = true;
    return true;
}

bool apply_format(const char *text, Options &o, std::string &error) {
    if (parse_format(text, o.format)) return true;
    error = std::string("--format: expected ") + kFormatNames + ", got '" + text + "'";
    return false;
}

bool apply_keys(const char *text, Options &o, std::string &error) {
    for (std::string &k : split_keys(text))
        o.keys.push_back(std::move(k));
    if (!o.keys.empty()) return true;
    error = "--keys: no key named";
    return false;
}

bool apply_time(const char *text, Options &o, std::string &error) {
    if (parse_time_zone(text, o.time)) return true;
    error = std::string("--time: expected utc, local or none, got '") + text + "'";
    return false;
}

bool apply_output(const char *text, Options &o, std::string &error) {
    if (*text == '\0') {
        error = "--output: empty destination";
        return false;
    }
    o.outputs.emplace_back(text);
    return true;
}

void reset_outputs(Options &o) {
    o.outputs.clear();
    o.output_overrides.clear();
}

bool apply_user(const char *text, Options &o, std::string &error) {
    o.user = text;
    if (!o.user.empty()) return true;
    error = "--user: empty user name";
    return false;
}

bool apply_syslog_ident(const char *text, Options &o, std::string &error) {
    o.syslog_ident = text;
    if (is_syslog_ident(o.syslog_ident)) return true;
    error = std::string("--syslog-ident: expected 1 to 32 printable characters "
                        "without spaces, '[' or ':', got '") +
            text + "'";
    return false;
}

bool apply_syslog_facility(const char *text, Options &o, std::string &error) {
    o.syslog_facility = text;
    if (syslog_facility(o.syslog_facility) >= 0) return true;
    error = std::string("--syslog-facility: expected kern, user, mail, daemon, "
                        "auth, syslog, lpr, news, uucp, cron, authpriv, ftp or "
                        "local0 to local7, got '") +
            text + "'";
    return false;
}

bool apply_syslog_level(const char *text, Options &o, std::string &error) {
    o.syslog_level = text;
    if (syslog_level(o.syslog_level) >= 0) return true;
    error = std::string("--syslog-level: expected emerg, alert, crit, err, "
                        "warning, notice, info or debug, got '") +
            text + "'";
    return false;
}

bool apply_table(const char *text, Options &o, std::string &error) {
    if (!check_table_name("--table", text, error)) return false;
    o.table = text;
    o.table_given = true;
    return true;
}

bool apply_host(const char *text, Options &o, std::string &error) {
    o.host = text;
    if (!o.host.empty()) return true;
    error = "--host: empty host name";
    return false;
}

bool apply_clickhouse_engine(const char *text, Options &o, std::string &error) {
    o.clickhouse_engine = text;
    if (is_engine_clause(o.clickhouse_engine)) return true;
    error = "--clickhouse-engine: expected one engine clause of printable characters "
            "without ';'";
    return false;
}

bool apply_metrics(const char *text, Options &o, std::string &error) {
    o.metrics = text;
    if (!o.metrics.empty()) return true;
    error = "--metrics: empty file name";
    return false;
}

bool apply_metrics_label(const char *text, Options &o, std::string &error) {
    const char *eq = std::strchr(text, '=');
    const std::string name = eq != nullptr ? std::string(text, eq) : std::string(text);
    if (eq == nullptr || !is_label_name(name)) {
        error = "--metrics-label: expected NAME=VALUE, NAME of letters, digits and _ (not "
                "starting with a digit or __, and none of " +
                own_labels_text() + "), got '" + text + "'";
        return false;
    }
    for (const auto &[have, value] : o.metrics_labels) {
        if (have == name) {
            error = "--metrics-label: " + name + " is given twice";
            return false;
        }
    }
    o.metrics_labels.emplace_back(name, eq + 1);
    return true;
}

bool show_metrics_labels(const Options &o, std::string &out) {
    std::vector<std::string> pairs;
    for (const auto &[name, value] : o.metrics_labels)
        pairs.push_back(name + "=" + value);
    return show_list(pairs, out);
}

bool apply_config(const char *text, Options &o, std::string &error) {
    o.config = text;
    if (!o.config.empty()) return true;
    error = "--config: empty file name";
    return false;
}

bool apply_check(const char *text, Options &o, std::string &error) {
    if (text == nullptr) {
        o.check = Options::Check::Offline;
    } else if (std::strcmp(text, "connect") == 0) {
        o.check = Options::Check::Connect;
    } else {
        error = std::string("--check: expected nothing or =connect, got '") + text + "'";
        return false;
    }
    return true;
}

bool show_none(const Options &, std::string &) {
    return false;
}

bool show_flag(bool on, std::string &out) {
    if (!on) return false;
    out = "true";
    return true;
}

#define NUMBER(field, min, max, name)                                                              \
    [](const char *t, Options &o, std::string &e) {                                                \
        return Number<&Options::field, min, max>::apply(name, t, o, e);                            \
    },                                                                                             \
        nullptr, Number<&Options::field, min, max>::show

// An option whose default is to be unset, shown only when given.
#define GIVEN_NUMBER(field, min, max, name)                                                        \
    [](const char *t, Options &o, std::string &e) {                                                \
        return Number<&Options::field, min, max>::apply(name, t, o, e);                            \
    },                                                                                             \
        nullptr, Number<&Options::field, min, max>::show_given

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// In the order of --help and voreld(8).
const Setting kSettings[] = {
    {"nflog", 'g', "GROUP", false, ValueKind::Number, nullptr,
     "receive live from netfilter log group GROUP (0-65535)",
     ".RI \"Receive live from netfilter log group \" GROUP\n(0 to 65535).\n"
     "Binding a group needs\n.BR CAP_NET_ADMIN .\n",
     apply_nflog, reset_source,
     [](const Options &o, std::string &out) {
         if (o.source != Options::Source::Nflog) return false;
         out = std::to_string(o.group);
         return true;
     },
     Room::Sources, Group::Source, true},
    {"read", 'r', "FILE", false, ValueKind::Text, nullptr,
     "replay a pcap or pcapng file; - reads standard input",
     "Replay a pcap or pcapng file;\n.B \\-\nreads standard input.\n"
     "From a pipe each packet is written as it comes: the lines read so far go\n"
     "out before a read waits for the writer.\n"
     "Link types: Ethernet (with 802.1Q and 802.1ad tags), Linux cooked (SLL,\n"
     "SLL2), raw IPv4 and NFLOG.\n",
     apply_read, reset_source,
     [](const Options &o, std::string &out) {
         return o.source == Options::Source::File && show_text(o.read_path, out);
     },
     Room::Sources, Group::Source, true},
    {"format", 'f', "FORMAT", false, ValueKind::Text, "text",
     "text (logfmt), json (JSON lines) or\nkernel (the text of the kernel's LOG target)",
     ".B text\n(logfmt, the default),\n.B json\n(JSON lines) or\n.B kernel\n"
     "(the line the kernel's LOG target writes for the same packet).\n",
     apply_format, nullptr,
     [](const Options &o, std::string &out) { return show_text(format_name(o.format), out); },
     Room::Formats, Group::Own, true},
    {"keys", 'k', "LIST", false, ValueKind::List, nullptr,
     "write only these keys (comma-separated); raw.pkt is\nwritten only when named here",
     "Write only these keys, a comma-separated list; a line holds them in\n"
     "registration order (the order of\n.BR \\-\\-list\\-keys ),\n"
     "whatever order they are given in.\n"
     "An unknown name is an error that lists the known ones.\n.B raw.pkt\n"
     "(the packet bytes as hexadecimal) is written only when named here.\n"
     "It never drops the time key.\n",
     apply_keys, [](Options &o) { o.keys.clear(); },
     [](const Options &o, std::string &out) { return show_list(o.keys, out); }, Room::Command,
     Group::Own, true},
    {"time", 0, "ZONE", false, ValueKind::Text, "utc",
     "the time key first in text and JSON lines: utc,\nlocal, or none for no time key",
     "The\n.B time\nkey that text and JSON lines start with: the packet's time stamp in\n"
     "RFC 3339 with microseconds, in UTC\n.RB ( utc ,\nthe default:\n"
     ".BR time=2026\\-12\\-25T10:04:05.123456Z ),\nwith the local offset\n"
     ".RB ( local :\n.BR +01:00 ),\nor\n.B none\nfor no time key.\n"
     "A packet without a time stamp has none.\n",
     apply_time, nullptr,
     [](const Options &o, std::string &out) { return show_text(time_zone_name(o.time), out); },
     Room::Formats, Group::Own, true},
    {"output", 'o', "DEST", false, ValueKind::Repeated, nullptr,
     "where lines go (repeatable; default: standard\n"
     "output): FILE (appended, SIGHUP reopens it), -,\n"
     "syslog, syslog:SOCKET, sqlite:PATH, pcap:PATH\n"
     "(the packets as an NFLOG capture), a\n"
     "postgresql:// URI, a clickhouse:// URL or, for\n"
     "--conntrack, ipfix://HOST[:PORT] (UDP) or\n"
     "ipfix+tcp://HOST[:PORT]; a line\n"
     "destination may start with text:, json: or\n"
     "kernel: for its own format, a file with kernlog:\n"
     "for kernel lines behind a syslog header (as\n"
     "/var/log/kern.log holds them)",
     "Where lines go; repeatable, every destination gets every packet (see\n"
     ".BR DESTINATIONS ).\nDefault: standard output.\n"
     "In a configuration file, each is an\n.B [[output]]\ntable (see\n.BR CONFIGURATION ).\n",
     apply_output, reset_outputs, show_none, Room::Command, Group::Own, false},
    {"count", 'c', "N", false, ValueKind::Number, nullptr,
     "stop after N packets (written, skipped or lost)",
     "Stop after\n.I N\npackets seen: written, skipped or (live) lost; with an expression, of\n"
     "those it takes.\n",
     GIVEN_NUMBER(count, 1, std::numeric_limits<uint64_t>::max(), "count"), Room::Command,
     Group::Own, true},
    {"module", 'm', "PATH", false, ValueKind::Repeated, nullptr,
     "load this interpreter module (repeatable); default:\n"
     "the BASE and IP6 modules installed beside voreld",
     "Load this interpreter module; repeatable, and then only the modules named\n"
     "are loaded.\n"
     "Without it, voreld loads the BASE and IP6 modules from its module directory\n"
     "(see\n.BR FILES ),\nor from beside the command in a build tree, found from the command's own\n"
     "path.\n",
     [](const char *t, Options &o, std::string &) {
         o.modules.emplace_back(t);
         return true;
     },
     [](Options &o) { o.modules.clear(); },
     [](const Options &o, std::string &out) { return show_list(o.modules, out); }, Room::Command,
     Group::Own, true},
    {"quiet", 'q', nullptr, false, ValueKind::Flag, nullptr,
     "no progress line while replaying into a terminal",
     "Show no progress line while replaying a file into a terminal.\n",
     [](const char *, Options &o, std::string &) {
         o.quiet = true;
         return true;
     },
     nullptr, [](const Options &o, std::string &out) { return show_flag(o.quiet, out); },
     Room::Command, Group::Own, true},
    {"rcvbuf", 0, "BYTES", false, ValueKind::Number, "8388608", "socket receive buffer",
     "Socket receive buffer, default 8 MiB.\nForced past\n.B net.core.rmem_max\n"
     "when the process may (CAP_NET_ADMIN), otherwise capped with a warning.\n",
     NUMBER(rcvbuf, 4096, 1u << 30, "rcvbuf"), Room::Sources, Group::Own, true},
    {"nlbufsiz", 0, "BYTES", false, ValueKind::Number, "131072",
     "kernel batch buffer (the kernel's maximum)",
     "Kernel-side batch buffer, default 131072 (the kernel's maximum).\n",
     NUMBER(nlbufsiz, 4096, 1u << 20, "nlbufsiz"), Room::Sources, Group::Own, true},
    {"qthresh", 0, "N", false, ValueKind::Number, "1000", "packets per kernel batch",
     "Packets per kernel batch, default 1000: at a high rate the buffer bounds a\n"
     "batch first, and fewer batches cost fewer wake-ups; a batch is sent at the\n"
     "flush timeout when the log is quiet.\n",
     NUMBER(qthresh, 1, kU32Max, "qthresh"), Room::Sources, Group::Own, true},
    {"flush-ms", 0, "MS", false, ValueKind::Number, "10", "kernel batch flush timeout",
     "Kernel batch flush timeout in milliseconds, default 10 (the kernel counts\n"
     "hundredths of a second).\n",
     NUMBER(flush_ms, 0, 600000, "flush-ms"), Room::Sources, Group::Own, true},
    {"user", 0, "NAME", false, ValueKind::Text, nullptr,
     "drop to this user once the group is bound",
     "Drop to this user and its groups once the group is bound (or the capture\n"
     "opened); the destinations are opened after that, as this user. With or\n"
     "without it, every capability is dropped at that point: the destinations\n"
     "are opened with the rights that reopen them later.\n",
     apply_user, nullptr,
     [](const Options &o, std::string &out) { return show_text(o.user, out); },
     Room::Confinement, Group::Own, true},
    {"conntrack", 0, nullptr, false, ValueKind::Flag, nullptr,
     "log connection events (new, update, destroy) from the\n"
     "kernel's conntrack instead of packets",
     "Log the kernel's connection tracking events instead of packets (see\n"
     ".BR CONNECTIONS ).\nNeeds CAP_NET_ADMIN to subscribe, and drops it once subscribed.\n",
     apply_conntrack, reset_source,
     [](const Options &o, std::string &out) {
         return show_flag(o.source == Options::Source::Conntrack, out);
     },
     Room::Sources, Group::Source, true},
    {"ct-events", 0, "LIST", false, ValueKind::List, "new,destroy", "which events",
     "Which events, comma-separated:\n.BR new ,\n.BR update ,\n.BR destroy ;\ndefault\n"
     ".BR new,destroy .\n",
     apply_ct_events, nullptr,
     [](const Options &o, std::string &out) {
         if (o.source != Options::Source::Conntrack) return false;
         std::vector<std::string> names;
         for (const char *name : {"new", "update", "destroy"}) {
             uint32_t bit = 0;
             if (parse_ct_events(name, bit) && (o.ct_events & bit) != 0) names.emplace_back(name);
         }
         return show_list(names, out);
     },
     Room::Sources, Group::Own, true},
    {"ct-reliable", 0, nullptr, false, ValueKind::Flag, nullptr,
     "ask the kernel to resend destroy events it could not\n"
     "deliver, so that no connection's end is lost",
     "Ask the kernel to keep each destroy event it could not deliver and send it\n"
     "again, so that no connection's end is lost under a burst (see\n.BR CONNECTIONS ).\n",
     apply_ct_reliable, nullptr,
     [](const Options &o, std::string &out) { return show_flag(o.ct_reliable, out); },
     Room::Sources, Group::Own, true},
    {"syslog-ident", 0, "NAME", false, ValueKind::Text, nullptr,
     "syslog ident (default voreld; kernel, without\na pid, for kernel: lines)",
     "The ident of syslog messages, default\n.BR voreld ;\nfor\n.B kernel:\ndestinations\n"
     ".B kernel\nand no pid, so that the lines come as the kernel's own do (program\n"
     ".BR kernel ).\n",
     apply_syslog_ident, nullptr,
     [](const Options &o, std::string &out) { return show_text(o.syslog_ident, out); },
     Room::Syslog, Group::Own, true},
    {"syslog-facility", 0, "NAME", false, ValueKind::Text, "daemon", "syslog facility",
     "Their facility, default\n.BR daemon .\n", apply_syslog_facility, nullptr,
     [](const Options &o, std::string &out) { return show_text(o.syslog_facility, out); },
     Room::Syslog, Group::Own, true},
    {"syslog-level", 0, "NAME", false, ValueKind::Text, "warning", "syslog level",
     "Their level, default\n.B warning\n(the kernel LOG target's level).\n", apply_syslog_level,
     nullptr,
     [](const Options &o, std::string &out) { return show_text(o.syslog_level, out); },
     Room::Syslog, Group::Own, true},
    {"table", 0, "NAME", false, ValueKind::Text, "packets",
     "database table (flows for --conntrack)",
     "The table of database destinations, default\n.BR packets\n"
     ".RB ( flows\nfor\n.BR \\-\\-conntrack ):\n"
     "letters, digits and _, not starting with a digit, at most 63 bytes, and not\n"
     ".B " VORELD_BOOKKEEPING_TABLE "\n(voreld's own bookkeeping, in any case of letters).\n"
     "Anything else is a usage error, and no database is touched.\n",
     apply_table, nullptr,
     [](const Options &o, std::string &out) { return show_text(o.table, out); },
     Room::Databases, Group::Own, true},
    {"host", 0, "NAME", false, ValueKind::Text, nullptr,
     "host column of database rows (default: hostname)",
     "The host column of database rows, default the machine's hostname.\n", apply_host, nullptr,
     [](const Options &o, std::string &out) { return show_text(o.host, out); }, Room::Databases,
     Group::Own, true},
    {"db-batch", 0, "N", false, ValueKind::Number, nullptr,
     "rows per database transaction (default 10000;\nClickHouse 100000)",
     "Rows per database transaction, default 10000 (ClickHouse: rows per insert,\n"
     "default 100000); a batch also closes at a quarter of\n.BR \\-\\-db\\-queue .\n",
     GIVEN_NUMBER(db_batch, 1, kDbBatchMax, "db-batch"), Room::Databases, Group::Own, true},
    {"db-flush-ms", 0, "MS", false, ValueKind::Number, "500",
     "longest wait before a batch is committed",
     "The longest wait before a batch is committed, counted from its first row,\n"
     "default 500; a batch closes at\n.B \\-\\-db\\-batch\n"
     "rows or at this age, whichever comes first.\n",
     NUMBER(db_flush_ms, 1, kDbFlushMsMax, "db-flush-ms"), Room::Databases, Group::Own, true},
    {"db-queue", 0, "BYTES", false, ValueKind::Number, "67108864",
     "rows held while a database is away",
     "Rows held while a database is away, default 67108864.\n"
     "Past it a live run drops packets for that destination and counts them; a\nreplay waits.\n",
     NUMBER(db_queue, kDbQueueMin, kDbQueueMax, "db-queue"), Room::Databases, Group::Own,
     true},
    {"clickhouse-engine", 0, "CLAUSE", false, ValueKind::Text, nullptr,
     "ENGINE of a ClickHouse table voreld\ncreates (default MergeTree by day, ordered by host\n"
     "and time)",
     "What follows\n.B ENGINE =\nwhen voreld creates a ClickHouse table, one clause without\n"
     ".BR ; ,\ndefault\n.BR MergeTree ;\na MergeTree engine named without\n.B ORDER BY\n"
     "is partitioned by day and ordered by host and time.\n",
     apply_clickhouse_engine, nullptr,
     [](const Options &o, std::string &out) { return show_text(o.clickhouse_engine, out); },
     Room::Databases, Group::Own, true},
    {"ipfix-domain", 0, "N", false, ValueKind::Number, "0",
     "observation domain of IPFIX messages",
     "The observation domain of every IPFIX message, default 0.\n",
     NUMBER(ipfix_domain, 0, kU32Max, "ipfix-domain"), Room::Collectors, Group::Own, true},
    {"ipfix-template-s", 0, "SECONDS", false, ValueKind::Number, "60",
     "IPFIX over UDP: templates sent again this often",
     "Over UDP, how often the IPFIX templates are sent again, default 60 (they\n"
     "also go again after any send error; over TCP, once a connection).\n",
     NUMBER(ipfix_template_s, 1, 86400, "ipfix-template-s"), Room::Collectors, Group::Own, true},
    // Room for the largest template and record (IPv6 with NAT) and the
    // headers; 65,507 is the most one UDP datagram over IPv4 carries.
    {"ipfix-mtu", 0, "BYTES", false, ValueKind::Number, "1400",
     "IPFIX over UDP: the largest message",
     "The largest IPFIX message over UDP, default 1400, from 512 to 65507 (what\n"
     "one datagram carries); over TCP a message takes up to 65535.\n",
     NUMBER(ipfix_mtu, ipfix::kMinMtu, ipfix::kMaxUdpMessage, "ipfix-mtu"), Room::Collectors, Group::Own, true},
    {"stats", 0, "SECONDS", false, ValueKind::Number, nullptr,
     "a statistics line on standard error this often\n(SIGUSR1 asks for one at any time)",
     "Write a statistics line on standard error this often (see\n.BR STATISTICS ).\n"
     "SIGUSR1 asks for one at any time, with or without this option.\n",
     GIVEN_NUMBER(stats_seconds, 1, 86400, "stats"), Room::Metrics, Group::Own, true},
    {"metrics", 0, "FILE", false, ValueKind::Text, nullptr,
     "the counters in the Prometheus text format, replaced\n"
     "at every --stats tick (else every 10 s) and at exit;\n"
     "every series has group=\"N\" (live) or capture=\"NAME\"",
     "Keep the counters in\n.I FILE\nin the Prometheus text format (see\n.BR METRICS ),\n"
     "replaced at every\n.B \\-\\-stats\ntick, every 10 seconds without it, and at exit.\n"
     "Every series carries\n.BI group=\\(dq N \\(dq\n(live) or\n.BI capture=\\(dq NAME \\(dq\n"
     "(a replay: the file's base name), so that the files of several instances\n"
     "merge in one textfile directory.\n",
     apply_metrics, nullptr,
     [](const Options &o, std::string &out) { return show_text(o.metrics, out); },
     Room::Metrics, Group::Own, true},
    {"metrics-label", 0, "NAME=VALUE", false, ValueKind::Repeated, nullptr,
     "one more label on every series (repeatable)",
     "One more label on every series; repeatable.\n.I NAME\n"
     "is a Prometheus label name (letters, digits and\n.BR _ ,\nnot starting with a digit or\n"
     ".BR __ )\nother than those voreld sets; the value is escaped.\n",
     apply_metrics_label, [](Options &o) { o.metrics_labels.clear(); }, show_metrics_labels,
     Room::Metrics, Group::Own, true},
    {"metrics-prefixes", 0, "N", false, ValueKind::Number, "64",
     "log prefixes counted each in a series of its own\n(the rest as prefix=\"(other)\"; 0: none)",
     "How many log prefixes get a series of their own in\n.BR voreld_packets_total ,\n"
     "default 64, at most 4096; the packets of further prefixes count under\n"
     ".BR prefix=\\(dq(other)\\(dq ,\n"
     "so that a ruleset of many prefixes cannot make the series without bound.\n"
     "0 leaves the family out.\n",
     NUMBER(metrics_prefixes, 0, 4096, "metrics-prefixes"), Room::Metrics, Group::Own, true},
    {"stop-timeout", 0, "SECONDS", false, ValueKind::Number, "2",
     "the longest a stop (SIGINT, SIGTERM) takes to\nwrite out what is queued",
     "The longest a stop takes, default 2: from SIGINT or SIGTERM (or, live,\n"
     "from the moment every destination has failed) the socket is read to its\n"
     "end and the destinations write out what they hold; what they have not\n"
     "written when the time is up is counted as\n.BR output_dropped .\n",
     NUMBER(stop_timeout, 0, 3600, "stop-timeout"), Room::Command, Group::Own, true},
    {"config", 'C', "FILE", false, ValueKind::Text, nullptr,
     "read the settings from this TOML file; the command\nline's own override it",
     "Read the settings from\n.IR FILE ,\nin TOML (see\n.BR CONFIGURATION ).\n"
     "An option on the command line overrides the file's; an\n.B \\-o\n"
     "there replaces the file's outputs.\nSIGHUP reads the file again and applies it in place.\n",
     apply_config, nullptr, show_none, Room::Command, Group::Own, false},
    {"check", 0, "[=connect]", true, ValueKind::Flag, nullptr,
     "check the settings, print them as a configuration\n"
     "file and exit (0: good, 2: wrong); =connect also\nconnects to each database",
     "Check every setting without side effects: the file, every option, every\n"
     "key name, every destination's text, that each output's folder exists and\n"
     "may be written by the user voreld would run as, and a database URL's\n"
     "syntax; with\n.B =connect\nalso connect to each database.\n"
     "Print the effective settings as a file that\n.B \\-\\-config\n"
     "takes, and exit 0; or print each error and exit 2.\n"
     "Nothing is opened, created or bound.\n",
     apply_check, nullptr, show_none, Room::Command, Group::Own, false},
    {"list-keys", 0, nullptr, false, ValueKind::Flag, nullptr,
     "the keys the modules register: name, type, record\nand meaning, one a line; then exit",
     "Print the keys that the loaded modules register, one a line in\n"
     "registration order: name, type, the records that register it and what it\n"
     "holds (see\n.BR KEYS ),\nand exit.\n",
     [](const char *, Options &o, std::string &) {
         o.list_keys = true; // after -m, wherever it stands
         return true;
     },
     nullptr, show_none, Room::Command, Group::Own, false},
    {"help", 'h', nullptr, false, ValueKind::Flag, nullptr, "this text",
     "Print the options and exit.\n",
     [](const char *, Options &o, std::string &) {
         o.help = true;
         return true;
     },
     nullptr, show_none, Room::Command, Group::Own, false},
    {"version", 'V', nullptr, false, ValueKind::Flag, nullptr, "the version",
     "Print the version and exit.\n",
     [](const char *, Options &o, std::string &) {
         o.version = true;
         return true;
     },
     nullptr, show_none, Room::Command, Group::Own, false},
};

#undef NUMBER
#undef GIVEN_NUMBER

// The tag of a setting as --help and the page show it: "-g, --nflog GROUP".
std::string help_tag(const Setting &s) {
    std::string tag = s.short_name != 0 ? std::string("  -") + s.short_name + ", " : "      ";
    tag += std::string("--") + s.name;
    if (s.argument != nullptr) tag += (s.value_optional ? "" : " ") + std::string(s.argument);
    return tag;
}

// roff: a '-' as a minus, so that the page can be searched and copied.
std::string roff_dashes(const std::string &text) {
    std::string out;
    for (const char c : text)
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

} // namespace

std::span<const Setting> settings() {
    return kSettings;
}

const Setting *find_setting(const std::string &name) {
    for (const Setting &s : kSettings)
        if (name == s.name) return &s;
    return nullptr;
}

std::string help_text() {
    // The help of each option starts in this column.
    constexpr size_t kHelpColumn = 24;
    std::string text = "usage: voreld --nflog GROUP [options]\n"
                       "       voreld --read FILE [options] [expression]\n"
                       "       voreld --conntrack [options]\n"
                       "       voreld --config FILE [options]\n"
                       "\n"
                       "Decodes IPv4 and IPv6 packets from a netfilter log group or a capture\n"
                       "file and writes one line of keys per packet.\n"
                       "\n";
    for (const Setting &s : kSettings) {
        std::string tag = help_tag(s);
        tag += tag.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - tag.size(), ' ') : "  ";
        std::string help = s.help;
        if (s.fallback != nullptr) help += std::string(" (default ") + s.fallback + ")";
        text += tag;
        for (const char c : help)
            text += c == '\n' ? "\n" + std::string(kHelpColumn, ' ') : std::string(1, c);
        text += '\n';
    }
    return text + "\n"
                  "An expression after the options (pcap-filter(7), as tcpdump takes it) picks\n"
                  "the packets of a replay; the others are counted as filtered.\n"
                  "\n"
                  "Every run ends with one summary line on standard error. Exit status: 0 on\n"
                  "success, 1 on a runtime error, 2 on a wrong command line.\n";
}

std::string manual_options() {
    std::string page;
    for (const Setting &s : kSettings) {
        page += ".TP\n";
        const std::string name = "\\-\\-" + roff_dashes(s.name);
        const std::string arg =
            s.argument == nullptr ? "" : (s.value_optional ? "" : " ") + std::string(s.argument);
        if (s.short_name != 0)
            page += std::string(".BR \\-") + s.short_name + " \", \" " + name +
                    (arg.empty() ? "" : " \"\\fI" + roff_dashes(arg) + "\\fR\"") + "\n";
        else if (arg.empty())
            page += ".B " + name + "\n";
        else
            page += ".BI " + name + " \"" + roff_dashes(arg) + "\"\n";
        page += s.manual;
    }
    return page;
}

} // namespace voreld
