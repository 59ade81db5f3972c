// The time texts against the C library's own conversion, over seconds that
// cross days, leap days, years and summer-time changes.
#include "outputs/formats/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace voreld {
namespace {

std::string put(TimeText &t, int64_t sec, int64_t usec) {
    char buf[TimeText::kRoom];
    char *end = t.put(buf, sec, usec);
    return end == nullptr ? "(none)" : std::string(buf, end);
}

// What strftime makes of the second, with the microseconds and offset.
std::string expected(int64_t sec, int64_t usec, TimeText::Style style) {
    const time_t t = static_cast<time_t>(sec);
    tm parts{};
    if (style == TimeText::Style::Rfc3339Utc)
        gmtime_r(&t, &parts);
    else
        localtime_r(&t, &parts);
    char buf[64];
    if (style == TimeText::Style::Syslog) {
        strftime(buf, sizeof buf, "%b %e %H:%M:%S", &parts);
        return buf;
    }
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
    char tail[32];
    if (style == TimeText::Style::Rfc3339Utc) {
        std::snprintf(tail, sizeof tail, ".%06lldZ", static_cast<long long>(usec));
    } else {
        const long off = parts.tm_gmtoff;
        const long a = off < 0 ? -off : off;
        std::snprintf(tail, sizeof tail, ".%06lld%c%02ld:%02ld", static_cast<long long>(usec),
                      off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    }
    return std::string(buf) + tail;
}

TEST(TimeText, MatchesTheCLibrary) {
    // Summer time both ways, a zone of quarter hours and one west of UTC.
    for (const char *zone : {"UTC", "Europe/Berlin", "Asia/Kathmandu", "America/St_Johns"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (const auto style : {TimeText::Style::Rfc3339Utc, TimeText::Style::Rfc3339Local,
                                 TimeText::Style::Syslog}) {
            TimeText t(style);
            // 1969 to 2040 in steps that are no divisor of a day, then
            // second by second across a summer-time change (Berlin, 2026-03-29
            // 01:00 UTC) and a leap day.
            for (int64_t s = -86400 * 366; s < 2208988800; s += 86400 * 7 + 3607)
                ASSERT_EQ(put(t, s, 999999), expected(s, 999999, style)) << zone << " " << s;
            for (const int64_t from : {int64_t{1774743600} - 7200, int64_t{1709164800} - 7200})
                for (int64_t s = from; s < from + 14400; ++s)
                    ASSERT_EQ(put(t, s, 42), expected(s, 42, style)) << zone << " " << s;
        }
    }
    unsetenv("TZ");
    tzset();
}

TEST(TimeText, EpochFractionAndRange) {
    TimeText t(TimeText::Style::Rfc3339Utc);
    EXPECT_EQ(put(t, 0, 0), "1970-01-01T00:00:00.000000Z"); // 0.0 is a time
    EXPECT_EQ(put(t, 4294967295, 999999), "2106-02-07T06:28:15.999999Z");
    // The source settles a fraction that is none; one that reaches here is
    // no time rather than another second.
    EXPECT_EQ(put(t, 1700000000, 1000000), "(none)");
    EXPECT_EQ(put(t, 1700000000, -1), "(none)");
    EXPECT_EQ(put(t, 253402300799 + 1, 0), "(none)");
    EXPECT_EQ(put(t, INT64_MAX, 0), "(none)");
    EXPECT_EQ(put(t, INT64_MIN, 0), "(none)");
    EXPECT_EQ(put(t, 253402300799 - 86400, 0), "9999-12-30T23:59:59.000000Z");
}

} // namespace
} // namespace voreld
