#include "outputs/formats/time_text.h"

#include "outputs/formats/digits.h"

#include <cstring>
#include <ctime>

namespace voreld {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kMicro = 1000000;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kLastSecond = 253402300799;

constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
    int64_t year;
    unsigned month; // 1 to 12
    unsigned day;   // 1 to 31
};

// Rounds towards minus infinity, where C++ division rounds towards zero, so that times before 1970
// fall on the right day: floor_div(-1, 86400) is -1, not 0.
int64_t floor_div(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// The proleptic Gregorian date of a day counted from 1970-01-01, by the
// era arithmetic of Howard Hinnant's civil_from_days.
Civil civil_from_days(int64_t z) {
    // Day 0 becomes 0000-03-01, so that years start in March and a leap day comes last. For z = 0
    // the steps give era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1970-01-01.
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2), month, day};
}

char *put_clock(char *o, int64_t second_of_day) {
    const auto s = static_cast<uint32_t>(second_of_day);
    o = digits::put_pair(o, s / 3600);
    *o++ = ':';
    o = digits::put_pair(o, s / 60 % 60);
    *o++ = ':';
    return digits::put_pair(o, s % 60);
}

} // namespace

bool parse_time_zone(std::string_view name, TimeZone &zone) {
    if (name == "utc") {
        zone = TimeZone::Utc;
    } else if (name == "local") {
        zone = TimeZone::Local;
    } else if (name == "none") {
        zone = TimeZone::None;
    } else {
        return false;
    }
    return true;
}

const char *time_zone_name(TimeZone zone) {
    switch (zone) {
    case TimeZone::Utc:
        return "utc";
    case TimeZone::Local:
        return "local";
    case TimeZone::None:
        break;
    }
    return "none";
}

int32_t TimeText::offset_of(int64_t sec) {
    if (sec >= hour_from_ && sec < hour_to_) return offset_;
    const time_t t = static_cast<time_t>(sec);
    tm local{};
    // On failure the last known offset serves, and the hour's bounds stay as they were, so a later
    // call asks again.
    if (localtime_r(&t, &local) == nullptr) return offset_;
    offset_ = static_cast<int32_t>(local.tm_gmtoff);
    hour_from_ = sec - (local.tm_min * 60 + local.tm_sec);
    hour_to_ = hour_from_ + 3600;
    return offset_;
}

void TimeText::make_second(int64_t sec) {
    second_ = sec;
    int64_t wall = sec;
    if (style_ != Style::Rfc3339Utc) wall += offset_of(sec);
    // Rounding down keeps wall - days * kDay within 0 to 86399, before 1970 too, as put_clock()
    // needs.
    const int64_t days = floor_div(wall, kDay);
    const Civil c = civil_from_days(days);
    char *o = second_text_;
    if (style_ == Style::Syslog) {
        // "Mmm dd hh:mm:ss", the day padded with a space, as syslog writes it.
        std::memcpy(o, kMonths[c.month - 1], 3);
        o[3] = ' ';
        o[4] = c.day < 10 ? ' ' : static_cast<char>('0' + c.day / 10);
        o[5] = static_cast<char>('0' + c.day % 10);
        o[6] = ' ';
        o = put_clock(o + 7, wall - days * kDay);
        second_length_ = static_cast<size_t>(o - second_text_);
        return;
    }
    const auto year = static_cast<uint32_t>(c.year);
    o = digits::put_pair(digits::put_pair(o, year / 100), year % 100);
    *o++ = '-';
    o = digits::put_pair(o, c.month);
    *o++ = '-';
    o = digits::put_pair(o, c.day);
    *o++ = 'T';
    o = put_clock(o, wall - days * kDay);
    second_length_ = static_cast<size_t>(o - second_text_);

    char *z = zone_text_;
    if (style_ == Style::Rfc3339Utc) {
        *z++ = 'Z';
    } else {
        const int32_t offset = offset_of(sec);
        // The sign is written apart from the size: -12600 seconds make 210 minutes, shown as
        // -03:30. Odd seconds of an offset are dropped.
        const auto minutes = static_cast<uint32_t>((offset < 0 ? -offset : offset) / 60);
        *z++ = offset < 0 ? '-' : '+';
        z = digits::put_pair(z, minutes / 60 % 100);
        *z++ = ':';
        z = digits::put_pair(z, minutes % 60);
    }
    zone_length_ = static_cast<size_t>(z - zone_text_);
}

char *TimeText::put(char *o, int64_t sec, int64_t usec) {
    // The source has settled the fraction; one that is not is no time.
    if (usec < 0 || usec >= kMicro) return nullptr;
    // A local offset moves the date by less than a day: keep a day's margin.
    if (sec < kFirstSecond + kDay || sec > kLastSecond - kDay) return nullptr;
    if (sec != second_) make_second(sec);
    // Both parts in one fixed-size copy each, whatever their length.
    static_assert(sizeof second_text_ + 7 + sizeof zone_text_ <= kRoom);
    std::memcpy(o, second_text_, sizeof second_text_);
    o += second_length_;
    if (style_ == Style::Syslog) return o;
    const auto u = static_cast<uint32_t>(usec);
    *o++ = '.';
    o = digits::put_pair(o, u / 10000);
    o = digits::put_pair(o, u / 100 % 100);
    o = digits::put_pair(o, u % 100);
    std::memcpy(o, zone_text_, sizeof zone_text_);
    return o + zone_length_;
}

} // namespace voreld
