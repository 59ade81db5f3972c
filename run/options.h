// The settings of one run, as the command hands them to it: filled from
// the command line and the configuration file by cli/, read by the run.
#pragma once

#include "outputs/formats/line_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace voreld {

// What one [[output]] of the configuration file sets for itself; what it
// leaves out is the run's.
struct OutputOverrides {
    std::optional<Format> format;
    std::optional<std::vector<std::string>> keys;
    std::optional<TimeZone> time;
    std::optional<std::string> table;
    std::optional<uint32_t> batch;
    std::optional<uint32_t> flush_ms;
    std::optional<uint64_t> queue;
};

struct Options {
    enum class Source { None, Nflog, File, Conntrack };
    Source source = Source::None;
    uint16_t group = 0;    // --nflog
    std::string read_path; // --read; "-" is standard input
    // --conntrack: connection events (CtEvent bits) instead of packets.
    uint32_t ct_events = 1u | 4u; // new, destroy
    bool ct_reliable = false;
    bool ct_given = false; // --ct-events or --ct-reliable

    Format format = Format::Text;
    TimeZone time = TimeZone::Utc; // --time: the time key of text and JSON lines
    std::vector<std::string> keys; // --keys, in the order given
    // --output, in the order given; none means standard output. Each is
    // [text:|json:|kernel:](FILE | - | syslog | syslog:SOCKET), or a
    // database (sqlite:PATH, postgresql://...).
    std::vector<std::string> outputs;
    // What an [[output]] of the configuration file sets for itself, one
    // for each of outputs when they come from the file; none for -o.
    std::vector<OutputOverrides> output_overrides;
    uint64_t count = 0; // 0: no limit
    std::vector<std::string> modules;
    bool quiet = false;         // no progress line
    uint32_t stats_seconds = 0; // --stats; 0: none
    std::string metrics;        // --metrics FILE
    // --metrics-label KEY=VALUE, in the order given: on every series.
    std::vector<std::pair<std::string, std::string>> metrics_labels;
    // --metrics-prefixes N: log prefixes with a series of their own; 0 none.
    uint32_t metrics_prefixes = 64;
    std::string filter;        // the expression after the options (--read only)
    uint32_t stop_timeout = 2; // --stop-timeout SECONDS: the longest a stop takes

    // Live tuning; see NflogReceiver::Config for what each does.
    uint32_t rcvbuf = 8u << 20;
    uint32_t nlbufsiz = 128u << 10;
    uint32_t qthresh = 1000;
    uint32_t flush_ms = 10;
    std::string user;

    // Syslog destinations.
    std::string syslog_ident; // empty: kernel for kernel lines, voreld for others
    std::string syslog_facility = "daemon";
    std::string syslog_level = "warning";

    // Database destinations.
    std::string table = "packets"; // "flows" for --conntrack unless --table is given
    bool table_given = false;
    std::string host;      // empty: the machine's hostname
    uint32_t db_batch = 0; // 0: each database's own (kDbBatchDefault, kClickHouseBatchDefault)
    uint32_t db_flush_ms = 500;
    uint64_t db_queue = 64u << 20;
    std::string clickhouse_engine; // empty: MergeTree by day, ordered by host and time

    // IPFIX destinations.
    uint32_t ipfix_domain = 0;      // the observation domain of every message
    uint32_t ipfix_template_s = 60; // UDP: templates sent again this often
    uint32_t ipfix_mtu = 1400;      // UDP: the largest message, in bytes

    std::string config; // --config FILE
    enum class Check { None, Offline, Connect };
    Check check = Check::None; // --check[=connect]

    bool list_keys = false; // --list-keys: what the modules register, then exit
    bool help = false;
    bool version = false;
};

inline constexpr uint32_t kDbBatchDefault = 10000;
// The bounds of --db-batch, --db-flush-ms and --db-queue, which an
// output's own batch, flush_ms and queue keep too.
inline constexpr uint32_t kDbBatchMax = 1000000;
inline constexpr uint32_t kDbFlushMsMax = 600000;
inline constexpr uint64_t kDbQueueMin = 1u << 20;
inline constexpr uint64_t kDbQueueMax = uint64_t{1} << 40;
// Small inserts cost ClickHouse about 30 ms each.
inline constexpr uint32_t kClickHouseBatchDefault = 100000;

} // namespace voreld
