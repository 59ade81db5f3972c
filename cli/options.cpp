#include "cli/options.h"

#include "outputs/destinations/syslog/syslog_destination.h"
#include "sources/conntrack_events.h"

#include <getopt.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

namespace voreld {

namespace {

enum LongOnly {
    kRcvbuf = 256,
    kNlbufsiz,
    kQthresh,
    kFlushMs,
    kUser,
    kSyslogIdent,
    kSyslogFacility,
    kSyslogLevel,
    kTable,
    kHost,
    kDbBatch,
    kDbFlushMs,
    kDbQueue,
    kClickHouseEngine,
    kStats,
    kMetrics,
    kStopTimeout,
    kMetricsLabel,
    kMetricsPrefixes,
    kTime,
    kListKeys,
    kConntrack,
    kCtEvents,
    kCtReliable,
    kIpfixDomain,
    kIpfixTemplateS,
    kIpfixMtu,
};

const option kLongOptions[] = {
    {"nflog", required_argument, nullptr, 'g'},
    {"read", required_argument, nullptr, 'r'},
    {"conntrack", no_argument, nullptr, kConntrack},
    {"ct-events", required_argument, nullptr, kCtEvents},
    {"ct-reliable", no_argument, nullptr, kCtReliable},
    {"format", required_argument, nullptr, 'f'},
    {"keys", required_argument, nullptr, 'k'},
    {"output", required_argument, nullptr, 'o'},
    {"count", required_argument, nullptr, 'c'},
    {"module", required_argument, nullptr, 'm'},
    {"quiet", no_argument, nullptr, 'q'},
    {"rcvbuf", required_argument, nullptr, kRcvbuf},
    {"nlbufsiz", required_argument, nullptr, kNlbufsiz},
    {"qthresh", required_argument, nullptr, kQthresh},
    {"flush-ms", required_argument, nullptr, kFlushMs},
    {"user", required_argument, nullptr, kUser},
    {"syslog-ident", required_argument, nullptr, kSyslogIdent},
    {"syslog-facility", required_argument, nullptr, kSyslogFacility},
    {"syslog-level", required_argument, nullptr, kSyslogLevel},
    {"table", required_argument, nullptr, kTable},
    {"host", required_argument, nullptr, kHost},
    {"db-batch", required_argument, nullptr, kDbBatch},
    {"db-flush-ms", required_argument, nullptr, kDbFlushMs},
    {"db-queue", required_argument, nullptr, kDbQueue},
    {"clickhouse-engine", required_argument, nullptr, kClickHouseEngine},
    {"stats", required_argument, nullptr, kStats},
    {"metrics", required_argument, nullptr, kMetrics},
    {"stop-timeout", required_argument, nullptr, kStopTimeout},
    {"metrics-label", required_argument, nullptr, kMetricsLabel},
    {"metrics-prefixes", required_argument, nullptr, kMetricsPrefixes},
    {"ipfix-domain", required_argument, nullptr, kIpfixDomain},
    {"ipfix-template-s", required_argument, nullptr, kIpfixTemplateS},
    {"ipfix-mtu", required_argument, nullptr, kIpfixMtu},
    {"time", required_argument, nullptr, kTime},
    {"list-keys", no_argument, nullptr, kListKeys},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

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

// The options that take a 32-bit number, and the range each takes.
struct NumberOption {
    int id;
    const char *name;
    uint32_t Options::*field;
    uint32_t min, max;
};
const NumberOption kNumberOptions[] = {
    {kRcvbuf, "rcvbuf", &Options::rcvbuf, 4096, 1u << 30},
    {kNlbufsiz, "nlbufsiz", &Options::nlbufsiz, 4096, 1u << 20},
    {kQthresh, "qthresh", &Options::qthresh, 1, std::numeric_limits<uint32_t>::max()},
    {kFlushMs, "flush-ms", &Options::flush_ms, 0, 600000},
    {kDbBatch, "db-batch", &Options::db_batch, 1, 1000000},
    {kDbFlushMs, "db-flush-ms", &Options::db_flush_ms, 1, 600000},
    {kStats, "stats", &Options::stats_seconds, 1, 86400},
    {kStopTimeout, "stop-timeout", &Options::stop_timeout, 0, 3600},
    {kIpfixDomain, "ipfix-domain", &Options::ipfix_domain, 0, std::numeric_limits<uint32_t>::max()},
    {kIpfixTemplateS, "ipfix-template-s", &Options::ipfix_template_s, 1, 86400},
    // Room for the largest template and record (IPv6 with NAT) and the
    // headers; 65,535 is what a message's length can say.
    {kIpfixMtu, "ipfix-mtu", &Options::ipfix_mtu, kIpfixMinMtu, 65535},
    {kMetricsPrefixes, "metrics-prefixes", &Options::metrics_prefixes, 0, 4096},
};

const NumberOption *number_option_of(int id) {
    for (const NumberOption &n : kNumberOptions)
        if (n.id == id) return &n;
    return nullptr;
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

// What follows ENGINE = in voreld's CREATE TABLE: one clause of printable
// text, never a second statement.
bool is_engine_clause(const std::string &text) {
    if (text.empty() || text.size() > 1024) return false;
    for (const unsigned char c : text)
        if (c < 0x20 || c >= 0x7f || c == ';') return false;
    return true;
}

// The table where database destinations keep which batches they wrote.
// SQLite folds the case of names, so any spelling of it is refused.
bool is_bookkeeping_table(const std::string &name) {
    constexpr std::string_view kBookkeeping = "voreld_batches";
    if (name.size() != kBookkeeping.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c =
            name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != kBookkeeping[i]) return false;
    }
    return true;
}

// One syslog field: no control bytes, and short enough for a header.
bool is_syslog_ident(const std::string &ident) {
    if (ident.empty() || ident.size() > 32) return false;
    for (const unsigned char c : ident)
        if (c <= ' ' || c == 0x7f || c == '[' || c == ':') return false;
    return true;
}

// The labels voreld sets itself, which --metrics-label may not take.
const char *const kOwnLabels[] = {"group",       "capture", "source", "reason", "what",
                                  "destination", "prefix",  "version"};

// A Prometheus label name: [a-zA-Z_][a-zA-Z0-9_]*, without the leading
// "__" that Prometheus keeps for itself, and none that voreld sets.
bool is_label_name(const std::string &name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    if (name.compare(0, 2, "__") == 0) return false;
    for (const char c : name)
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z')))
            return false;
    for (const char *own : kOwnLabels)
        if (name == own) return false;
    return true;
}

std::string own_labels_text() {
    std::string text;
    for (const char *own : kOwnLabels)
        text += std::string(text.empty() ? "" : ", ") + own;
    return text;
}

bool metrics_label(const char *text, Options &opts, std::string &error) {
    const char *eq = std::strchr(text, '=');
    const std::string name = eq != nullptr ? std::string(text, eq) : std::string(text);
    if (eq == nullptr || !is_label_name(name)) {
        error = "--metrics-label: expected NAME=VALUE, NAME of letters, digits and _ (not "
                "starting with a digit or __, and none of " +
                own_labels_text() + "), got '" + text + "'";
        return false;
    }
    for (const auto &[have, value] : opts.metrics_labels) {
        if (have == name) {
            error = "--metrics-label: " + name + " is given twice";
            return false;
        }
    }
    opts.metrics_labels.emplace_back(name, eq + 1);
    return true;
}

} // namespace

bool parse_options(int argc, char *const argv[], Options &opts, std::string &error) {
    opterr = 0;             // our own messages, one line each
    bool ct_option = false; // --ct-events or --ct-reliable
    optind = 0;             // full re-initialisation, so the parser can run again
    int c;
    while ((c = getopt_long(argc, argv, ":g:r:f:k:o:c:m:qhV", kLongOptions, nullptr)) != -1) {
        if (const NumberOption *n = number_option_of(c)) {
            if (!number_option(n->name, optarg, n->min, n->max, opts.*n->field, error))
                return false;
            continue;
        }
        switch (c) {
        case 'g':
            if (!number_option<uint16_t>("nflog", optarg, 0, 65535, opts.group, error))
                return false;
            if (opts.source == Options::Source::File) {
                error = "--nflog and --read exclude each other";
                return false;
            }
            if (opts.source == Options::Source::Conntrack) {
                error = "--conntrack excludes --nflog and --read";
                return false;
            }
            opts.source = Options::Source::Nflog;
            break;
        case kConntrack:
            if (opts.source != Options::Source::None && opts.source != Options::Source::Conntrack) {
                error = "--conntrack excludes --nflog and --read";
                return false;
            }
            opts.source = Options::Source::Conntrack;
            break;
        case kCtEvents:
            if (!parse_ct_events(optarg, opts.ct_events)) {
                error = std::string("--ct-events: expected a comma-separated list of new, "
                                    "update and destroy, got '") +
                        optarg + "'";
                return false;
            }
            ct_option = true;
            break;
        case kCtReliable:
            opts.ct_reliable = true;
            ct_option = true;
            break;
        case 'r':
            if (opts.source == Options::Source::Nflog) {
                error = "--nflog and --read exclude each other";
                return false;
            }
            if (opts.source == Options::Source::Conntrack) {
                error = "--conntrack excludes --nflog and --read";
                return false;
            }
            opts.source = Options::Source::File;
            opts.read_path = optarg;
            break;
        case 'f':
            if (!parse_format(optarg, opts.format)) {
                error =
                    std::string("--format: expected ") + kFormatNames + ", got '" + optarg + "'";
                return false;
            }
            break;
        case 'k':
            for (std::string &k : split_keys(optarg))
                opts.keys.push_back(std::move(k));
            if (opts.keys.empty()) {
                error = "--keys: no key named";
                return false;
            }
            break;
        case 'o':
            if (*optarg == '\0') {
                error = "--output: empty destination";
                return false;
            }
            opts.outputs.emplace_back(optarg);
            break;
        case 'c':
            if (!number_option<uint64_t>("count", optarg, 1, std::numeric_limits<uint64_t>::max(),
                                         opts.count, error))
                return false;
            break;
        case 'm':
            opts.modules.emplace_back(optarg);
            break;
        case 'q':
            opts.quiet = true;
            break;
        case kUser:
            opts.user = optarg;
            if (opts.user.empty()) {
                error = "--user: empty user name";
                return false;
            }
            break;
        case kSyslogIdent:
            opts.syslog_ident = optarg;
            if (!is_syslog_ident(opts.syslog_ident)) {
                error = std::string("--syslog-ident: expected 1 to 32 printable characters "
                                    "without spaces, '[' or ':', got '") +
                        optarg + "'";
                return false;
            }
            break;
        case kSyslogFacility:
            opts.syslog_facility = optarg;
            if (syslog_facility(opts.syslog_facility) < 0) {
                error = std::string("--syslog-facility: expected kern, user, mail, daemon, "
                                    "auth, syslog, lpr, news, uucp, cron, authpriv, ftp or "
                                    "local0 to local7, got '") +
                        optarg + "'";
                return false;
            }
            break;
        case kSyslogLevel:
            opts.syslog_level = optarg;
            if (syslog_level(opts.syslog_level) < 0) {
                error = std::string("--syslog-level: expected emerg, alert, crit, err, "
                                    "warning, notice, info or debug, got '") +
                        optarg + "'";
                return false;
            }
            break;
        case kTable:
            opts.table = optarg;
            opts.table_given = true;
            if (!is_table_name(opts.table)) {
                error = std::string("--table: expected letters, digits and _ (not starting "
                                    "with a digit, at most 63), got '") +
                        optarg + "'";
                return false;
            }
            if (is_bookkeeping_table(opts.table)) {
                error = std::string("--table: '") + optarg +
                        "' is voreld's own bookkeeping table; name another";
                return false;
            }
            break;
        case kHost:
            opts.host = optarg;
            if (opts.host.empty()) {
                error = "--host: empty host name";
                return false;
            }
            break;
        case kDbQueue:
            if (!number_option<uint64_t>("db-queue", optarg, 1u << 20, uint64_t{1} << 40,
                                         opts.db_queue, error))
                return false;
            break;
        case kClickHouseEngine:
            opts.clickhouse_engine = optarg;
            if (!is_engine_clause(opts.clickhouse_engine)) {
                error = "--clickhouse-engine: expected one engine clause of printable characters "
                        "without ';'";
                return false;
            }
            break;
        case kMetrics:
            opts.metrics = optarg;
            if (opts.metrics.empty()) {
                error = "--metrics: empty file name";
                return false;
            }
            break;
        case kMetricsLabel:
            if (!metrics_label(optarg, opts, error)) return false;
            break;
        case kTime:
            if (std::strcmp(optarg, "utc") == 0) {
                opts.time = TimeZone::Utc;
            } else if (std::strcmp(optarg, "local") == 0) {
                opts.time = TimeZone::Local;
            } else if (std::strcmp(optarg, "none") == 0) {
                opts.time = TimeZone::None;
            } else {
                error = std::string("--time: expected utc, local or none, got '") + optarg + "'";
                return false;
            }
            break;
        case kListKeys:
            opts.list_keys = true; // after -m, wherever it stands
            break;
        case 'h':
            opts.help = true;
            return true;
        case 'V':
            opts.version = true;
            return true;
        case ':':
            error = std::string("option ") + argv[optind - 1] + " needs a value";
            return false;
        default:
            error = optopt != 0 ? std::string("unknown option -") + static_cast<char>(optopt)
                                : std::string("unknown option ") + argv[optind - 1];
            return false;
        }
    }
    // What follows the options is a filter expression, its words joined
    // with spaces as tcpdump joins them.
    for (int i = optind; i < argc; ++i) {
        if (!opts.filter.empty()) opts.filter += ' ';
        opts.filter += argv[i];
    }
    if (opts.list_keys) return true;
    if (opts.source == Options::Source::None) {
        error = "say where packets come from: --nflog GROUP or --read FILE (or --conntrack "
                "for connection events)";
        return false;
    }
    if (opts.source == Options::Source::Conntrack && !opts.filter.empty()) {
        error = "a filter expression ('" + opts.filter +
                "') applies to --read only: --conntrack takes --ct-events";
        return false;
    }
    if (opts.source != Options::Source::Conntrack && ct_option) {
        error = "--ct-events and --ct-reliable apply to --conntrack only";
        return false;
    }
    if (opts.source == Options::Source::Conntrack && !opts.table_given) opts.table = "flows";
    if (opts.source == Options::Source::Nflog && !opts.filter.empty()) {
        error = "a filter expression ('" + opts.filter +
                "') applies to --read only: for --nflog, the netfilter rule is the filter "
                "(e.g. nft ... tcp dport 22 log group " +
                std::to_string(opts.group) + ")";
        return false;
    }
    if (opts.source == Options::Source::File && !opts.user.empty()) {
        error = "--user applies to --nflog only";
        return false;
    }
    return true;
}

// Every option listed here is in the manual page too (cli/voreld.8.in), and
// the other way round: tests/cli/manpage.sh compares the two sets.
const char *usage_text() {
    return "usage: voreld --nflog GROUP [options]\n"
           "       voreld --read FILE [options] [expression]\n"
           "       voreld --conntrack [options]\n"
           "\n"
           "Decodes IPv4 and IPv6 packets from a netfilter log group or a capture\n"
           "file and writes one line of keys per packet.\n"
           "\n"
           "  -g, --nflog GROUP     receive live from netfilter log group GROUP (0-65535)\n"
           "  -r, --read FILE       replay a pcap or pcapng file; - reads standard input\n"
           "  -f, --format FORMAT   text (logfmt, the default), json (JSON lines) or\n"
           "                        kernel (the text of the kernel's LOG target)\n"
           "  -k, --keys LIST       write only these keys (comma-separated); raw.pkt is\n"
           "                        written only when named here\n"
           "      --time ZONE       the time key first in text and JSON lines: utc\n"
           "                        (the default), local, or none for no time key\n"
           "  -o, --output DEST     where lines go (repeatable; default: standard\n"
           "                        output): FILE (appended, SIGHUP reopens it), -,\n"
           "                        syslog, syslog:SOCKET, sqlite:PATH, pcap:PATH\n"
           "                        (the packets as an NFLOG capture), a\n"
           "                        postgresql:// URI, a clickhouse:// URL or, for\n"
           "                        --conntrack, ipfix://HOST[:PORT] (UDP) or\n"
           "                        ipfix+tcp://HOST[:PORT]; a line\n"
           "                        destination may start with text:, json: or\n"
           "                        kernel: for its own format, a file with kernlog:\n"
           "                        for kernel lines behind a syslog header (as\n"
           "                        /var/log/kern.log holds them)\n"
           "  -c, --count N         stop after N packets (written, skipped or lost)\n"
           "  -m, --module PATH     load this interpreter module (repeatable); default:\n"
           "                        the BASE and IP6 modules installed beside voreld\n"
           "  -q, --quiet           no progress line while replaying into a terminal\n"
           "      --rcvbuf BYTES    socket receive buffer (default 8388608)\n"
           "      --nlbufsiz BYTES  kernel batch buffer (default 131072, kernel max)\n"
           "      --qthresh N       packets per kernel batch (default 1000)\n"
           "      --flush-ms MS     kernel batch flush timeout (default 10)\n"
           "      --user NAME       drop to this user once the group is bound\n"
           "      --conntrack       log connection events (new, update, destroy) from the\n"
           "                        kernel's conntrack instead of packets\n"
           "      --ct-events LIST  which events (default new,destroy)\n"
           "      --ct-reliable     ask the kernel to resend destroy events it could not\n"
           "                        deliver, so that no connection's end is lost\n"
           "      --syslog-ident NAME     syslog ident (default voreld; kernel, without\n"
           "                              a pid, for kernel: lines)\n"
           "      --syslog-facility NAME  syslog facility (default daemon)\n"
           "      --syslog-level NAME     syslog level (default warning)\n"
           "      --table NAME      database table (default packets)\n"
           "      --host NAME       host column of database rows (default: hostname)\n"
           "      --db-batch N      rows per database transaction (default 10000;\n"
           "                        ClickHouse 100000)\n"
           "      --db-flush-ms MS  longest wait before a batch is committed (default 500)\n"
           "      --db-queue BYTES  rows held while a database is away (default 67108864)\n"
           "      --clickhouse-engine CLAUSE  ENGINE of a ClickHouse table voreld\n"
           "                        creates (default MergeTree by day, ordered by host\n"
           "                        and time)\n"
           "      --ipfix-domain N  observation domain of IPFIX messages (default 0)\n"
           "      --ipfix-template-s SECONDS  IPFIX over UDP: templates sent again this\n"
           "                        often (default 60)\n"
           "      --ipfix-mtu BYTES IPFIX over UDP: the largest message (default 1400)\n"
           "      --stats SECONDS   a statistics line on standard error this often\n"
           "                        (SIGUSR1 asks for one at any time)\n"
           "      --metrics FILE    the counters in the Prometheus text format, replaced\n"
           "                        at every --stats tick (else every 10 s) and at exit;\n"
           "                        every series has group=\"N\" (live) or capture=\"NAME\"\n"
           "      --metrics-label NAME=VALUE  one more label on every series (repeatable)\n"
           "      --metrics-prefixes N  log prefixes counted each in a series of its own\n"
           "                        (default 64; the rest as prefix=\"(other)\"; 0: none)\n"
           "      --stop-timeout SECONDS  the longest a stop (SIGINT, SIGTERM) takes to\n"
           "                        write out what is queued (default 2)\n"
           "      --list-keys       the keys the modules register: name, type, record\n"
           "                        and meaning, one a line; then exit\n"
           "  -h, --help            this text\n"
           "  -V, --version         the version\n"
           "\n"
           "An expression after the options (pcap-filter(7), as tcpdump takes it) picks\n"
           "the packets of a replay; the others are counted as filtered.\n"
           "\n"
           "Every run ends with one summary line on standard error. Exit status: 0 on\n"
           "success, 1 on a runtime error, 2 on a wrong command line.\n";
}

} // namespace voreld
