#include "run/counters.h"
#include "run/metrics.h"
#include "run/prefix_counts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace voreld {
namespace {

using Series = std::vector<std::pair<std::string, uint64_t>>;

// The message's prefix field: 32 bytes, NUL-terminated by the sources.
void count(PrefixCounts &p, const char *text) {
    char field[32] = {};
    std::strncpy(field, text, sizeof field - 1);
    p.count(field);
}

TEST(PrefixCounts, TrailingSpacesAreOneRuleAndTheCapacityHolds) {
    PrefixCounts p(2);
    for (const char *prefix : {"drop-in ", "drop-in", "drop-in   ", "", " ", "ssh-in ", "x", "drop in"})
        count(p, prefix);
    // Leading and inner spaces are the rule's own; past two prefixes the
    // rest are one count.
    EXPECT_EQ(p.snapshot(), (Series{{"drop-in", 3}, {"", 2}}));
    EXPECT_EQ(p.other(), 3u);
}

// A field of 32 bytes with no NUL in it is read no further than its end
// (the sanitizer build checks the heap copy), and counts as its 31 bytes.
TEST(PrefixCounts, ReadsNoFurtherThanTheField) {
    PrefixCounts p;
    auto field = std::make_unique<char[]>(32);
    std::memset(field.get(), 'a', 32);
    p.count(field.get());
    p.count(field.get());
    EXPECT_EQ(p.snapshot(), (Series{{std::string(31, 'a'), 2}}));
}

TEST(PrefixCounts, ManyDistinctPrefixesStayInTheTable) {
    PrefixCounts p(PrefixCounts::kDefaultCapacity);
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 1000; ++i)
            count(p, ("rule-" + std::to_string(i) + " ").c_str());
    const Series s = p.snapshot();
    ASSERT_EQ(s.size(), PrefixCounts::kDefaultCapacity);
    for (size_t i = 0; i < s.size(); ++i)
        EXPECT_EQ(s[i], (std::pair<std::string, uint64_t>{"rule-" + std::to_string(i), 3}));
    EXPECT_EQ(p.other(), 3u * (1000 - PrefixCounts::kDefaultCapacity));
}

// The metrics file: one series per label value, so that two prefixes
// that escape alike (bytes that are not UTF-8) are summed, never two
// samples with the same labels; the rest under "(other)"; and the tick.
TEST(PrefixMetrics, OneSeriesPerLabelAndTheTick) {
    PrefixCounts p(4);
    for (const char *prefix : {"drop \"in\" ", "\xff", "\xfe ", "ok", "ok", "a\\b", "past", "more"})
        count(p, prefix);
    const std::vector<std::unique_ptr<Destination>> none;
    const Counts c = read_counts(SourceStats{}, 8, none, nullptr, false, &p);
    const std::string text = metrics_text(c, 100, 250, "1.0", "group=\"1\"");
    EXPECT_NE(text.find("# TYPE voreld_packets_total counter\n"), std::string::npos);
    for (const char *line : {"voreld_packets_total{group=\"1\",prefix=\"drop \\\"in\\\"\"} 1\n",
                             "voreld_packets_total{group=\"1\",prefix=\"\xef\xbf\xbd\"} 2\n",
                             "voreld_packets_total{group=\"1\",prefix=\"ok\"} 2\n",
                             "voreld_packets_total{group=\"1\",prefix=\"(other)\"} 3\n",
                             "voreld_last_tick_timestamp_seconds{group=\"1\"} 250\n",
                             "voreld_start_time_seconds{group=\"1\"} 100\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    EXPECT_EQ(text.find("prefix=\"a"), std::string::npos) << "a fifth prefix has a series";

    // Without the counts (--metrics-prefixes 0, or a connection run) the
    // family is left out.
    const std::string plain =
        metrics_text(read_counts(SourceStats{}, 8, none, nullptr), 100, 250, "1.0", "group=\"1\"");
    EXPECT_EQ(plain.find("voreld_packets_total"), std::string::npos);
}

} // namespace
} // namespace voreld
