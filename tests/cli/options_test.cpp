#include "run/columns.h"
#include "run/destinations.h"
#include "run/keys.h"
#include "cli/options.h"
#include "tests/cli/parse_args.h"
#include "run/summary.h"
#include "sources/conntrack_events.h"
#include "tests/support/base_module.h"

#include <gtest/gtest.h>

namespace voreld {
namespace {

TEST(Options, AcceptsTheDocumentedSpellings) {
    Options o;
    std::string error;
    ASSERT_TRUE(parse({"-r", "x.pcap", "-f", "json", "-k", "ip.saddr, tcp.dport", "-k", "raw.pkt",
                       "-o", "out.log", "-c", "10", "-m", "a.so", "--module", "b.so"},
                      o, error))
        << error;
    EXPECT_EQ(o.source, Options::Source::File);
    EXPECT_EQ(o.read_path, "x.pcap");
    EXPECT_EQ(o.format, Format::Json);
    // Two -k options add up, and the first is split at its comma with the blank dropped: three
    // keys in the order given.
    EXPECT_EQ(o.keys, (std::vector<std::string>{"ip.saddr", "tcp.dport", "raw.pkt"}));
    EXPECT_EQ(o.outputs, std::vector<std::string>{"out.log"});
    EXPECT_EQ(o.count, 10u);
    EXPECT_EQ(o.modules, (std::vector<std::string>{"a.so", "b.so"}));

    ASSERT_TRUE(parse({"--nflog", "65535", "--rcvbuf", "1048576", "--qthresh", "50", "--nlbufsiz",
                       "65536", "--flush-ms", "5", "--user", "nobody", "--format=text",
                       "--db-batch", "7", "--db-flush-ms", "9", "--stats", "3"},
                      o, error))
        << error;
    EXPECT_EQ(o.source, Options::Source::Nflog);
    // The highest group number there is; 65536 is among the refused cases below.
    EXPECT_EQ(o.group, 65535);
    EXPECT_EQ(o.rcvbuf, 1048576u);
    EXPECT_EQ(o.qthresh, 50u);
    EXPECT_EQ(o.nlbufsiz, 65536u);
    EXPECT_EQ(o.flush_ms, 5u);
    EXPECT_EQ(o.db_batch, 7u);
    EXPECT_EQ(o.db_flush_ms, 9u);
    EXPECT_EQ(o.stats_seconds, 3u);
    EXPECT_EQ(o.user, "nobody");

    Options m;
    // A label is split at its first '=' only, so site=a=b has the value a=b, and an empty value is
    // accepted.
    ASSERT_TRUE(parse(
        {"-r", "x", "--time", "local", "--metrics-label", "site=a=b", "--metrics-label", "Env_2="},
        m, error))
        << error;
    EXPECT_EQ(m.time, TimeZone::Local);
    EXPECT_EQ(m.metrics_labels,
              (std::vector<std::pair<std::string, std::string>>{{"site", "a=b"}, {"Env_2", ""}}));

    // The words after the options are one expression, joined as tcpdump
    // joins them, wherever the options stand.
    Options f;
    // "port 22" arrives as one word with a blank in it, and -q stands in the middle of the
    // expression. The option must be taken out and the other words keep their order.
    ASSERT_TRUE(
        parse({"-r", "x.pcap", "tcp", "port 22", "-q", "and", "net", "192.0.2.0/24"}, f, error))
        << error;
    EXPECT_EQ(f.filter, "tcp port 22 and net 192.0.2.0/24");
    EXPECT_TRUE(f.quiet);

    // Connection events: the table is "flows" unless --table says otherwise.
    ASSERT_TRUE(parse({"--conntrack", "--ct-events", "update,destroy", "--ct-reliable"}, o, error))
        << error;
    EXPECT_EQ(o.source, Options::Source::Conntrack);
    // One bit an event: update and destroy make 6, the default of new and destroy makes 5, so new
    // is 1, update 2 and destroy 4.
    EXPECT_EQ(o.ct_events, 6u);
    EXPECT_TRUE(o.ct_reliable);
    EXPECT_EQ(o.table, "flows");
    ASSERT_TRUE(parse({"--conntrack", "--table", "packets"}, o, error)) << error;
    EXPECT_EQ(o.table, "packets");
    EXPECT_EQ(o.ct_events, 5u); // new and destroy

    // Accepted without a source, although an empty command line is refused for lacking one.
    ASSERT_TRUE(parse({"--help"}, o, error));
    EXPECT_TRUE(o.help);
    ASSERT_TRUE(parse({"-V"}, o, error));
    EXPECT_TRUE(o.version);
}

TEST(Options, WrongCommandLinesSayWhatIsWrong) {
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{}, "--nflog GROUP or --read FILE"},
        {{"-g", "65536"}, "--nflog: expected a whole number from 0 to 65535, got '65536'"},
        {{"-g", "1x"}, "--nflog: expected a whole number"},
        {{"-g", "-1"}, "--nflog: expected a whole number"},
        {{"--nflog", "-q"}, "--nflog: the number is missing (found '-q' instead)"},
        {{"-r", "f", "--count", "--quiet"}, "--count: the number is missing"},
        {{"-r", "f", "--table", "voreld_batches"}, "--table: 'voreld_batches' is voreld's own"},
        {{"-r", "f", "--table", "Voreld_Batches"}, "voreld's own bookkeeping table"},
        {{"-g", "1", "-r", "f"}, "exclude each other"},
        {{"-r", "f", "-f", "xml"}, "--format: expected text, json or kernel, got 'xml'"},
        {{"-r", "f", "-c", "0"}, "--count: expected a whole number from 1"},
        {{"-r", "f", "-k", ","}, "--keys: no key named"},
        {{"-r", "f", "--bogus"}, "unknown option --bogus"},
        {{"-r", "f", "-z"}, "unknown option -z"},
        {{"-r"}, "option -r needs a value"},
        {{"-g", "1", "tcp", "port", "22"},
         "a filter expression ('tcp port 22') applies to --read only: for --nflog, the netfilter "
         "rule is the filter"},
        {{"-r", "f", "--user", "nobody"}, "--user applies to --nflog only"},
        {{"-g", "1", "--rcvbuf", "12"}, "--rcvbuf: expected a whole number from 4096"},
        {{"-g", "1", "--stats", "86401"}, "--stats: expected a whole number from 1 to 86400"},
        {{"--conntrack", "-g", "1"}, "--conntrack excludes --nflog and --read"},
        {{"-r", "f", "--conntrack"}, "--conntrack excludes --nflog and --read"},
        {{"--conntrack", "--ct-events", "new,gone"}, "--ct-events: expected a comma-separated"},
        {{"-g", "1", "--ct-reliable"}, "apply to --conntrack only"},
        {{"--conntrack", "tcp"}, "applies to --read only: --conntrack takes --ct-events"},
        {{"-r", "f", "--time", "gmt"}, "--time: expected utc, local or none, got 'gmt'"},
        // Label names as Prometheus takes them, none of voreld's own, once each.
        {{"-r", "f", "--metrics-label", "site"}, "--metrics-label: expected NAME=VALUE"},
        {{"-r", "f", "--metrics-label", "1x=a"}, "--metrics-label: expected NAME=VALUE"},
        {{"-r", "f", "--metrics-label", "__x=a"}, "--metrics-label: expected NAME=VALUE"},
        {{"-r", "f", "--metrics-label", "a-b=a"}, "--metrics-label: expected NAME=VALUE"},
        {{"-r", "f", "--metrics-label", "capture=a"}, "--metrics-label: expected NAME=VALUE"},
        // The message names every label that voreld sets.
        {{"-r", "f", "--metrics-label", "source=a"},
         "none of group, capture, source, reason, what, destination, prefix, version"},
        {{"-r", "f", "--metrics-label", "prefix=a"}, "--metrics-label: expected NAME=VALUE"},
        {{"-r", "f", "--metrics-prefixes", "4097"},
         "--metrics-prefixes: expected a whole number from 0 to 4096"},
        {{"-r", "f", "--metrics-label", "a=1", "--metrics-label", "a=2"}, "a is given twice"},
    };
    for (const auto &c : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(parse(c.args, o, error)) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << "got: " << error;
    }
}

// What -o names: a known prefix, a file, or an error for a word with a ':'
// that is no prefix (a typo must not become a file name).
TEST(Destinations, PrefixesFilesAndMistypedPrefixes) {
    const struct {
        const char *text;
        const char *kind;
        const char *target;
    } taken[] = {
        {"-", "file", "-"},
        // The standard streams as users type them.
        {"/dev/stdout", "file", "-"},
        {"json:/dev/stderr", "file", "/dev/stderr"},
        {"syslog", "syslog", "/dev/log"},
        {"kernel:syslog:/run/x.sock", "syslog", "/run/x.sock"},
        {"sqlite:/tmp/x.db", "sqlite", "/tmp/x.db"},
        {"postgresql://u@h/db", "postgres", "postgresql://u@h/db"},
        {"clickhouse://h/db", "clickhouse", "clickhouse://h/db"},
        {"pcap:p.pcap", "pcap", "p.pcap"},
        {"json:/var/log/p.json", "file", "/var/log/p.json"},
        {"./sqlit:x", "file", "./sqlit:x"},
        {"json:./word:x", "file", "./word:x"},
        {"p.log:1", "file", "p.log:1"},
        {"/tmp/a:b", "file", "/tmp/a:b"},
    };
    for (const auto &c : taken) {
        DestinationSpec spec;
        std::string error;
        ASSERT_TRUE(parse_destination(c.text, Format::Text, spec, error))
            << c.text << ": " << error;
        EXPECT_EQ(spec.kind->id, c.kind) << c.text;
        EXPECT_EQ(spec.target, c.target) << c.text;
    }
    const struct {
        const char *text;
        const char *says;
    } refused[] = {
        {"sqlit:/tmp/x.db", "'sqlit:' is no known destination; known: FILE, -, syslog, "},
        {"json:postgresq://h/db", "'postgresq:' is no known destination"},
        {"jsno:x", "given as ./jsno:x"},
        {"sqlite:", "sqlite: needs a database path"},
        {"json:", "no destination after the format"},
        {"json:sqlite:x.db", "a database takes rows"},
        {"json:pcap:p.pcap", "a pcap file takes packets"},
        {"kernlog:syslog", "kernlog: is for files"},
    };
    for (const auto &c : refused) {
        DestinationSpec spec;
        std::string error;
        EXPECT_FALSE(parse_destination(c.text, Format::Text, spec, error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
    }
}

// --list-keys and the manual page take their meanings from one table: every
// key that BASE and IP6 register has one, every meaning is of such a key,
// and each key once.
TEST(Keys, EveryRegisteredKeyHasAMeaningAndEveryMeaningAKey) {
    Registry &registry = test::base_registry();
    // The connection records of --conntrack, in a registry of their own.
    static ConntrackRecords records;
    // Kept apart from the base registry so that the key list checked below holds no connection
    // keys.
    Registry flows;
    for (size_t i = 0; i < ConntrackRecords::kRecords; ++i)
        ASSERT_TRUE(flows.add(records.record(i)));
    // First direction: a key registered in either registry must have a meaning.
    for (const Registry *r : {&registry, &flows})
        for (const vorel_iret *k : r->keys())
            EXPECT_FALSE(key_meaning(k->key).empty())
                << k->key << " has no meaning in cli/keys.cpp";
    // Other direction: a meaning must belong to a key that one of the two registries knows. The
    // inner loop compares it with the entries before it, which covers each pair once.
    for (size_t i = 0; i < key_meanings().size(); ++i) {
        const KeyMeaning &m = key_meanings()[i];
        EXPECT_TRUE(registry.find_key(m.key) >= 0 || flows.find_key(m.key) >= 0)
            << "cli/keys.cpp means " << m.key << ", no such key";
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(key_meanings()[j].key, m.key) << m.key << " is in cli/keys.cpp twice";
    }
    // One line a name and type; the records that share a key are joined.
    const std::string list = key_list(registry);
    // The leading line break pins the match to the start of a line. TCP over IPv4 and IPv6 both
    // register this key, and their record names share the one line.
    EXPECT_NE(list.find("\ntcp.dport       uint16  tcp,tcp6      TCP destination port\n"),
              std::string::npos)
        << list;
    EXPECT_TRUE(list.starts_with("raw.mac         string  raw           link-layer header"));
    // A type without a name is shown as its number in hex.
    EXPECT_EQ(type_name(0x1234), "0x1234");
}

TEST(Columns, RawPacketBytesOnlyWhenAskedFor) {
    Registry &registry = test::base_registry();
    Options o;
    std::vector<KeyColumn> columns;
    std::string error;
    ASSERT_TRUE(build_columns(registry, o, columns, error));
    // One column for each registered key, in registry order, selected or not. The checks below
    // depend on it when they use a key's slot as an index into columns.
    ASSERT_EQ(columns.size(), registry.keys().size());
    const int pkt = registry.find_key("raw.pkt");
    for (size_t slot = 0; slot < columns.size(); ++slot)
        EXPECT_EQ(columns[slot].selected, static_cast<int>(slot) != pkt) << columns[slot].name;
    // The raw bytes carry no length of their own, so their column points to the key that holds it.
    EXPECT_EQ(columns[static_cast<size_t>(pkt)].length_key,
              registry.keys()[registry.find_key("raw.pktlen")]);

    // columns still holds the first result. The count of 2 below holds only if build_columns()
    // replaces it rather than adding to it.
    o.keys = {"raw.pkt", "ip.saddr"};
    ASSERT_TRUE(build_columns(registry, o, columns, error));
    size_t selected = 0;
    for (const KeyColumn &c : columns)
        selected += c.selected;
    EXPECT_EQ(selected, 2u);
    EXPECT_TRUE(columns[static_cast<size_t>(pkt)].selected);

    // One unknown key fails the whole call, although the other is known.
    o.keys = {"ip.saddr", "ip.nope"};
    EXPECT_FALSE(build_columns(registry, o, columns, error));
    EXPECT_NE(error.find("unknown key 'ip.nope'"), std::string::npos) << error;
    EXPECT_NE(error.find(" ahesp.spi"), std::string::npos) << "lists the known keys: " << error;
}

TEST(Summary, NamesWhatHappened) {
    SourceStats s;
    s.not_ip = 3;
    s.short_ipv4 = 1;
    s.short_ipv6 = 4;
    s.no_interpreter = 6;
    s.prefix_cut = 2;
    LiveStats live;
    live.seq_lost = 5;
    live.overruns = 1;
    const std::vector<std::unique_ptr<Destination>> none;
    // skipped is the sum of its reasons, 3 + 1 + 4 + 6 = 14. prefix_cut is told apart and not
    // added, since those packets were still written.
    EXPECT_EQ(summary_line(read_counts(s, 10, none, nullptr)),
              "summary written=10 skipped=14 skipped_not_ip=3 skipped_short_ipv4=1 "
              "skipped_short_ipv6=4 skipped_no_interpreter=6 prefix_cut=2");
    // Reasons that are zero are left out, but the live counters appear whenever live statistics
    // are passed, even at zero.
    EXPECT_EQ(summary_line(read_counts(SourceStats{}, 0, none, &live)),
              "summary written=0 skipped=0 lost=5 overruns=1 dropped_after_last=0");
    live.dropped_after_last = 1;
    EXPECT_TRUE(summary_line(read_counts(s, 10, none, &live))
                    .ends_with(" lost=5 overruns=1 dropped_after_last=1"));
}

// A connection run counts events, malformed messages, overruns and the
// events the kernel dropped, and tells events per second.
TEST(Summary, FlowRunsCountEvents) {
    const std::vector<std::unique_ptr<Destination>> none;
    Counts before = read_counts(SourceStats{}, 100, none, nullptr);
    // Switches the line to the connection counters in ct: events take the place of the skipped
    // packets.
    before.flows = true;
    before.ct = {100, 1, 0, 0};
    Counts now = read_counts(SourceStats{}, 400, none, nullptr);
    now.flows = true;
    now.ct = {400, 2, 3, 40};
    EXPECT_EQ(summary_line(now), "summary written=400 events=400 malformed=2 overruns=3 lost=40");
    // 300 events more in 3 seconds give eps=100; lost went from 0 to 40.
    EXPECT_EQ(stats_line(now, before, 3.0),
              "stats written=400 events=400 malformed=2 overruns=3 lost=40 eps=100 lost_since=40");
}

// The statistics line: the summary's pairs so far, then the rates since
// the line before.
TEST(Summary, StatsLineAddsRatesSinceTheLastOne) {
    const std::vector<std::unique_ptr<Destination>> none;
    SourceStats s;
    s.read = 1000;
    LiveStats live;
    live.seq_lost = 7;
    // s and live change after this, so Counts must hold copies for the difference to come out.
    const Counts before = read_counts(s, 1000, none, &live);
    s.read = 4000;
    s.malformed = 2;
    live.seq_lost = 10;
    // The rate counts packets read, not written: (4000 - 1000) / 2 = 1500, where the written ones
    // would give 1499. lost_since is 10 - 7 = 3.
    EXPECT_EQ(stats_line(read_counts(s, 3998, none, &live), before, 2.0),
              "stats written=3998 skipped=2 skipped_malformed=2 lost=10 overruns=0 "
              "dropped_after_last=0 pps=1500 lost_since=3");
    // An interval of zero seconds must give a rate of 0, not a division by zero.
    EXPECT_EQ(stats_line(before, before, 0),
              "stats written=1000 skipped=0 lost=7 overruns=0 dropped_after_last=0 pps=0 "
              "lost_since=0");
}

} // namespace
} // namespace voreld
