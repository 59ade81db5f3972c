// A packet's time stamp as text, for the per-packet path: RFC 3339 for the
// lines' time key ("2026-12-25T10:04:05.123456Z"), and the time of a
// syslog header as /var/log/kern.log holds it ("Dec 25 10:04:05", local).
// The text to the second is made when the second changes and kept; the
// packets of one second only add their microseconds. Local time asks
// localtime_r for the offset once per hour of local time met, since that
// is where a change of offset (summer time) falls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace voreld {

// Whether lines carry a time key, and in which offset.
enum class TimeZone : uint8_t { None, Utc, Local };

// utc, local or none; false for any other name.
bool parse_time_zone(std::string_view name, TimeZone &zone);
const char *time_zone_name(TimeZone zone);

class TimeText {
  public:
    enum class Style : uint8_t { Rfc3339Utc, Rfc3339Local, Syslog };
    explicit TimeText(Style style) : style_(style) {}

    // The longest text: "2026-12-25T10:04:05.123456+01:00".
    static constexpr size_t kMaxLength = 32;
    // The room that put() needs: its parts are stored whole, with their
    // zeros behind, so it may write past the text's end.
    static constexpr size_t kRoom = 40;
    // Writes the time of (sec, usec) at o, which has room for kRoom bytes,
    // and returns its end; nullptr when there is no time to write:
    // a year beyond 0 to 9999, or microseconds outside 0 to 999999 (the
    // source settles those). 0.0 is a time: 1970-01-01T00:00:00.000000Z.
    char *put(char *o, int64_t sec, int64_t usec);

  private:
    void make_second(int64_t sec);
    int32_t offset_of(int64_t sec); // seconds east of UTC, at sec

    Style style_;
    int64_t second_ = INT64_MIN; // the second that second_text_ shows; INT64_MIN: none yet
    char second_text_[20] = {}; // "2026-12-25T10:04:05" or "Dec 25 10:04:05"
    size_t second_length_ = 0;
    char zone_text_[8] = {}; // "Z" or "+01:00"
    size_t zone_length_ = 0;
    // The local hour whose offset is known: [hour_from_, hour_to_).
    int64_t hour_from_ = 1;
    int64_t hour_to_ = 0;
    int32_t offset_ = 0;
};

} // namespace voreld
