// One line per packet: its present keys as logfmt pairs or a JSON object.
#pragma once

#include "outputs/digits.h"
#include "outputs/line_format.h"
#include "outputs/output.h"

#include <voreld/voreld.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace voreld {

// Writes straight into the output's buffer. Between begin_packet() and
// end_packet() the writer holds the buffer: nothing else may write to the
// Output then.
class LineWriter final : public LineFormat {
  public:
    LineWriter(Format format, std::vector<KeyColumn> columns, Output &out);
    // The columns point into the writer's own heads.
    LineWriter(const LineWriter &) = delete;
    LineWriter &operator=(const LineWriter &) = delete;

    void begin_packet();
    // Called for each present key, in slot order. The value is read from
    // the union member that the column's type names. Inline: it runs for
    // every key of every packet.
    void key(unsigned slot, const vorel_iret &key);
    // Ends the line; the buffer goes out when it runs low. False once the
    // output has failed (see Output::error()).
    bool end_packet();

    // The view is what is present: the cycle has cleared the keys'
    // KEYF_PRESENT by the time a destination sees them.
    void write(const PacketView &p) override {
        view_ = &p;
        begin_packet();
        for (uint32_t i = 0; i < p.count; ++i)
            key(p.keys[i].slot, *p.keys[i].key);
        end_packet();
        view_ = nullptr;
    }

  private:
    enum class Kind : uint8_t { Skip, Uint8, Uint16, Uint32, Ipv4, Ipv6, String, Bytes };
    // Sixteen bytes, so that finding a slot's column is a shift.
    struct Column {
        // The separator and the rendered key name (" ip.ttl=" or
        // ",\"ip.ttl\":"), inside heads_.
        const char *head;
        uint32_t head_length;
        Kind kind;
    };
    static_assert(sizeof(Column) == 16);

    // Heads up to this long are copied with one fixed-size copy.
    static constexpr size_t kShortHead = 32;
    // The longest number or address, an IPv6 text of 39 characters in
    // quotes, plus the three bytes that a digit copy may store behind it.
    static constexpr size_t kValueRoom = digits::kIpv6TextMax + 2 + 3;
    static_assert(kShortHead + kValueRoom <= Output::kMaxReserve);

    // Room for n bytes at pos_ (n <= Output::kMaxReserve).
    char *room(size_t n) {
        if (static_cast<size_t>(limit_ - pos_) < n) refill(n);
        return pos_;
    }
    void refill(size_t n);
    void put_char(char c) {
        *room(1) = c;
        ++pos_;
    }
    char *put_long_head(char *o, const char *head, size_t n);
    void put_string(char *o, const char *s);
    void put_long_string(const unsigned char *p, size_t n);
    void put_bytes(char *o, const vorel_iret &key, const vorel_iret *length_key);

    Format format_;
    Output &out_;
    std::vector<Column> columns_;
    size_t column_count_ = 0;
    std::vector<const vorel_iret *> length_keys_; // per slot, for Kind::Bytes
    const PacketView *view_ = nullptr;            // the packet write() is writing
    std::string heads_;   // never changes once built: the columns point into it
    char *pos_ = nullptr; // where the line goes on
    char *limit_ = nullptr;
    size_t skip_ = 1; // 1 until the first member: it has no separator before it
};

// Always inlined into the cycle's loop: a call per key costs more than the key.
[[gnu::always_inline]] inline void LineWriter::key(unsigned slot, const vorel_iret &key) {
    if (slot >= column_count_) return;
    const Column &c = columns_.data()[slot];
    if (c.kind == Kind::Skip) return;

    const char *head = c.head + skip_;
    const size_t head_length = c.head_length - skip_;
    skip_ = 0;
    char *o = room(kShortHead + kValueRoom);
    if (head_length <= kShortHead) {
        // One fixed-size copy; what it takes beyond the head is overwritten
        // by the value or left behind the end.
        std::memcpy(o, head, kShortHead);
        o += head_length;
    } else {
        o = put_long_head(o, head, head_length);
    }

    switch (c.kind) {
    case Kind::Skip:
        break;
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
        put_string(o, static_cast<const char *>(key.value.ptr));
        return;
    case Kind::Bytes:
        put_bytes(o, key, length_keys_[slot]);
        return;
    }
    pos_ = o;
}

} // namespace voreld
