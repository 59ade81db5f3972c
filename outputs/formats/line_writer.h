// One line per packet: its present keys as logfmt pairs or a JSON object.
#pragma once

#include "outputs/formats/digits.h"
#include "outputs/formats/line_format.h"
#include "outputs/formats/output.h"
#include "outputs/formats/time_text.h"

#include <voreld/voreld.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace voreld {

// Writes straight into the output's buffer: while write() runs, nothing
// else may write to the Output.
class LineWriter final : public LineFormat {
  public:
    LineWriter(Format format, std::vector<KeyColumn> columns, Output &out);
    // The columns point into the writer's own heads.
    LineWriter(const LineWriter &) = delete;
    LineWriter &operator=(const LineWriter &) = delete;

    // Each key's value is read from the union member that its column's
    // type names. The view is what is present: the cycle has cleared the
    // keys' KEYF_PRESENT by the time a destination sees them.
    void write(const PacketView &p) override;

    // Whether a time key comes first in each line, and in which offset;
    // none until this says so.
    void set_time(TimeZone zone);

  private:
    enum class Kind : uint8_t { Skip, Uint8, Uint16, Uint32, Ipv4, Ipv6, String, Bytes };
    // Sixteen bytes, so that finding a slot's column is a shift.
    struct Column {
        // The rendered key name ("ip.ttl=" or "\"ip.ttl\":"), inside heads_.
        const char *head;
        uint32_t head_length;
        Kind kind;
    };
    static_assert(sizeof(Column) == 16);

    // Heads up to this long are copied with one fixed-size copy.
    static constexpr size_t kShortHead = 32;
    // The longest number or address, an IPv6 text of 39 characters in
    // quotes, plus the three bytes that a digit copy may store behind it,
    // the separator and the byte that end_line() may add behind that.
    static constexpr size_t kValueRoom = digits::kIpv6TextMax + 2 + 3 + 2;
    static constexpr size_t kKeyRoom = kShortHead + kValueRoom;
    static_assert(kKeyRoom <= Output::kMaxReserve);

    // Where the line goes on and the end of the room the output gave, with
    // what every key needs, held in locals while a line is written: a byte
    // stored through a char pointer could be any member, so members would
    // be read again after every store.
    struct Cursor {
        char *o;
        char *guard; // while o is below it, a key of fixed size fits
        const Column *columns;
        size_t column_count;
        char separator;
    };
    Cursor cursor(char *o) const {
        return {o, limit_ - kKeyRoom, columns_.data(), column_count_, separator_};
    }
    // Every key is followed by the separator (' ' or ','); the line's last
    // one becomes its end ('\n', or '}' before it), so no key needs to
    // know whether it comes first.
    void put_key(Cursor &k, const Column &c, unsigned slot, const vorel_iret &key);
    // The present keys of a view, each whose column is written. kChecked:
    // some slot may lie beyond the columns.
    template <bool kChecked> void put_keys(Cursor &k, const KeyRef *r, const KeyRef *end);
    // Room for a key of fixed size at k.o, which moves when the buffer is
    // drained.
    void key_room(Cursor &k) {
        if (k.o > k.guard) {
            k.o = refill(k.o, kKeyRoom);
            k.guard = limit_ - kKeyRoom;
        }
    }
    // Room for n bytes at o (n <= Output::kMaxReserve), for the functions
    // out of the loop.
    char *room(char *o, size_t n) {
        if (static_cast<size_t>(limit_ - o) < n) o = refill(o, n);
        return o;
    }
    char *refill(char *o, size_t n);
    char *put_long_head(char *o, const char *head, size_t n);
    char *put_string(char *o, const char *s);
    char *put_long_string(char *o, const unsigned char *p, size_t n);
    char *put_bytes(char *o, const vorel_iret &key, const vorel_iret *length_key);
    void end_line(char *o);
    // The time key and its separator, first in the line, from the
    // message's time stamp; nothing when the line has no time.
    char *put_time(char *o, const PacketView &p);

    Format format_;
    char separator_;
    Output &out_;
    std::vector<Column> columns_;
    size_t column_count_ = 0;
    std::vector<const vorel_iret *> length_keys_; // per slot, for Kind::Bytes
    const PacketView *view_ = nullptr;            // the packet write() is writing
    std::string heads_;     // never changes once built: the columns point into it
    char *limit_ = nullptr; // end of the room the output gave
    bool timed_ = false;
    TimeText time_{TimeText::Style::Rfc3339Utc};
};

// Always inlined into write()'s loop: a call per key costs more than the key.
[[gnu::always_inline]] inline void LineWriter::put_key(Cursor &k, const Column &c, unsigned slot,
                                                       const vorel_iret &key) {
    // Read before the first store, which could alias them.
    const char *const head = c.head;
    const uint32_t head_length = c.head_length;
    const Kind kind = c.kind;
    key_room(k);
    char *o = k.o;
    if (head_length <= kShortHead) {
        // One fixed-size copy; what it takes beyond the head is overwritten
        // by the value or left behind the end.
        std::memcpy(o, head, kShortHead);
        o += head_length;
    } else {
        o = put_long_head(o, head, head_length);
        k.guard = limit_ - kKeyRoom;
    }

    switch (kind) {
    case Kind::Uint8:
        o = digits::put_byte(o, key.value.ui8);
        break;
    case Kind::Uint16:
        o = digits::put_number(o, key.value.ui16);
        break;
    case Kind::Uint32:
        o = digits::put_number(o, key.value.ui32);
        break;
    case Kind::Ipv4:
        if (format_ == Format::Json) {
            *o = '"';
            o = digits::put_ipv4(o + 1, key.value.ui32);
            *o++ = '"';
        } else {
            o = digits::put_ipv4(o, key.value.ui32);
        }
        break;
    case Kind::Ipv6: {
        const bool json = format_ == Format::Json;
        const auto *a = static_cast<const uint8_t *>(key.value.ptr);
        if (json || a == nullptr) *o++ = '"';
        if (a != nullptr) o = digits::put_ipv6(o, a);
        if (json || a == nullptr) *o++ = '"';
        break;
    }
    case Kind::String:
        o = room(put_string(o, static_cast<const char *>(key.value.ptr)), 2);
        k.guard = limit_ - kKeyRoom;
        break;
    case Kind::Bytes:
        o = room(put_bytes(o, key, length_keys_[slot]), 2);
        k.guard = limit_ - kKeyRoom;
        break;
    case Kind::Skip: // column() keeps these out
    default:
        __builtin_unreachable();
    }
    *o++ = k.separator;
    k.o = o;
}

template <bool kChecked>
[[gnu::always_inline]] inline void LineWriter::put_keys(Cursor &k, const KeyRef *r,
                                                        const KeyRef *end) {
    for (; r != end; ++r) {
        if (kChecked && r->slot >= k.column_count) continue;
        const Column &c = k.columns[r->slot];
        if (c.kind != Kind::Skip) put_key(k, c, r->slot, *r->key);
    }
}

} // namespace voreld
