// One line per packet: its present keys as logfmt pairs or a JSON object.
#pragma once

#include "outputs/formats/digits.h"
#include "outputs/formats/escape.h"
#include "outputs/formats/line_format.h"
#include "outputs/formats/output.h"
#include "outputs/formats/time_text.h"

#include <voreld/voreld.h>

#include <algorithm>
#include <array>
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
    // LongHead: a key whose head is longer than kShortHead, written out of
    // the loop; value_kind says what follows it.
    enum class Kind : uint8_t {
        Skip,
        Uint8,
        Uint16,
        Uint32,
        Uint64,
        Ipv4,
        Ipv6,
        String,
        Bytes,
        LongHead
    };
    // Heads up to this long are kept in the column and copied with one
    // fixed-size copy; longer ones are a LongHead's, in heads_.
    static constexpr size_t kShortHead = 16;
    // Thirty-two bytes, so that finding a slot's column is a shift.
    struct Column {
        // The rendered key name ("ip.ttl=" or "\"ip.ttl\":"), zeros behind.
        char head[kShortHead];
        uint32_t head_length;
        Kind kind;
        Kind value_kind;       // what kind is, but for LongHead
        const char *long_head; // a LongHead's, inside heads_
    };
    static_assert(sizeof(Column) == 32);
    // Long heads up to this long are copied with one fixed-size copy too.
    static constexpr size_t kMidHead = 32;

    // The longest number or address, an IPv6 text of 39 characters in
    // quotes, plus the three bytes that a digit copy may store behind it,
    // or a plain text in quotes; the separator and the byte that
    // end_line() may add behind that.
    static constexpr size_t kValueRoom =
        std::max(digits::kIpv6TextMax + 2 + 3, kPlainTextMax + 2) + 2;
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
        const KeyRef *end; // behind the view's last key
    };
    // One line; the format is a template argument, so that the separator
    // and the quoting are constants in the loop.
    // With no view it hands out the labels of its code (codes_) instead.
    template <Format F> void write_line(const PacketView *view);
    // A line that no program writes, key by key; o is behind the time key.
    template <Format F> void write_keys(char *o, const PacketView &p);
    // Every key is followed by the separator (' ' or ','); the line's last
    // one becomes its end ('\n', or '}' before it), so no key needs to
    // know whether it comes first. kRoomy: the room asked for at the line's
    // start, and after each text, holds every key of fixed size that is
    // left, so that they need not look.
    // left: the keys still to write, this one included.
    template <Format F, bool kRoomy>
    void put_key(Cursor &k, unsigned slot, size_t left, const Column &c, const vorel_iret &key);
    // A number or an address at o, for put_key() and put_long_key().
    template <Format F> static char *put_fixed(char *o, Kind kind, const vorel_iret &key);
    // Returns the end of its value; the caller sees to the room behind.
    template <Format F>
    char *put_long_key(char *o, const Column &c, unsigned slot, const vorel_iret &key);
    // The present keys of a view, each whose column is written. kChecked:
    // some slot may lie beyond the columns.
    template <Format F, bool kRoomy, bool kChecked> void put_keys(Cursor &k, const KeyRef *r);

    // What a line of one shape writes, worked out the first time the shape
    // is met: a program of steps, run as threaded code (each step's code
    // jumps straight to the next one's). A key's step writes its value and
    // then its piece: the separator and the next key's name, or the line's
    // end behind the last key, in one fixed-size copy. What does not fit a
    // piece goes on in steps of pieces alone, so names of any length take
    // the same path.
    // Uint8Pair: two Uint8 steps in a row (TCP's flags, IP's small
    // fields) run as one, with one jump for both.
    enum class Op : uint8_t {
        End,
        Piece,
        Room,
        Uint8,
        Uint16,
        Uint32,
        Uint64,
        Ipv4,
        Ipv6,
        Text,
        Bytes,
        Uint8Pair
    };
    static constexpr size_t kOps = static_cast<size_t>(Op::Uint8Pair) + 1;
    static constexpr size_t kPiece = 16;
    struct Step {
        const void *code; // the label of its op in write_line()
        const vorel_iret *key;
        size_t piece_length;
        char piece[kPiece];
        uint32_t slot; // Bytes: whose length key counts them
        // Room: what the steps up to the next Room need. Text, Bytes: what
        // the rest of that needs behind the value, which may be long.
        uint32_t room;
    };
    static_assert(sizeof(Step) == 48);
    // The room that the steps between two Room steps may take at most; the
    // line's start reserves kMaxReserve, which the first of them shares with
    // the time key.
    static constexpr size_t kLineStart = 64;
    static constexpr size_t kChunk = Output::kMaxReserve - kLineStart;
    // Looked up once a line: small, so that finding one is a shift.
    struct Program {
        uint32_t shape = PacketView::kNoShape;
        const KeyRef *keys = nullptr; // the list it was made from
        const Step *first = nullptr;  // nullptr: the shape has no key to write
    };
    static_assert(sizeof(Program) == 24);
    // The program of the view's shape, made if it is new; nullptr for a
    // view of no shape, or one whose shape writes no key.
    const Step *program_of(const PacketView &p) {
        if (p.shape == PacketView::kNoShape) return nullptr;
        const size_t at = p.shape % kPrograms;
        Program &program = programs_[at];
        if (program.shape != p.shape || program.keys != p.keys) make_program(at, p);
        return program.first;
    }
    void make_program(size_t at, const PacketView &p);
    // An empty text as "", or a short plain one, at o within a key's room:
    // its end; nullptr when it goes the long way, n then its length.
    template <Format F>
    [[gnu::always_inline]] static char *put_short_text(char *o, const char *text, size_t &n) {
        if (text == nullptr || text[0] == '\0') {
            std::memcpy(o, "\"\"", 2);
            return o + 2;
        }
        n = std::strlen(text);
        return n <= kPlainTextMax ? put_plain_text<F == Format::Text>(
                                        o, reinterpret_cast<const unsigned char *>(text), n)
                                  : nullptr;
    }
    // A text's or bytes' value that write_line() does not write itself, then the
    // room that the rest of its chunk needs.
    template <Format F> char *put_text(char *o, const Step &s, const char *text, size_t n);
    char *put_bytes_step(char *o, const Step &s);
    // Room for a key of fixed size at k.o, which moves when the buffer is
    // drained.
    void key_room(Cursor &k) {
        if (k.o > k.guard) {
            k.o = refill(k.o, kKeyRoom);
            k.guard = limit_ - kKeyRoom;
        }
    }
    // The separator behind a key of any length, with room for it and the
    // line's end, and for the next key or, kRoomy, all that are left.
    template <Format F, bool kRoomy> void after_text(Cursor &k, char *o, size_t left) {
        o = room(o, 2 + (kRoomy ? left * kKeyRoom : 0));
        *o++ = F == Format::Json ? ',' : ' ';
        k.o = o;
        if (!kRoomy) k.guard = limit_ - kKeyRoom;
    }
    // Room for n bytes at o (n <= Output::kMaxReserve), for the functions
    // out of the loop.
    char *room(char *o, size_t n) {
        if (static_cast<size_t>(limit_ - o) < n) o = refill(o, n);
        return o;
    }
    char *refill(char *o, size_t n);
    char *put_long_head(char *o, const char *head, size_t n);
    template <Format F> char *put_string(char *o, const unsigned char *p, size_t n);
    char *put_long_string(char *o, const unsigned char *p, size_t n);
    char *put_bytes(char *o, const vorel_iret &key, const vorel_iret *length_key);
    void end_line(char *o);
    // The time key and its separator, first in the line, from the
    // message's time stamp; nothing when the line has no time.
    char *put_time(char *o, const PacketView &p);
    // The time key but its microseconds: its name, the date and the time
    // of day up to the dot, and behind the digits the zone, the closing
    // quote (JSON) and the separator; made anew when the second changes,
    // which most packets share with the one before.
    struct TimeKey {
        int64_t second = 0; // set_time() makes its text
        char prefix[32];
        size_t prefix_length;
        char suffix[8];
        size_t suffix_length;
    };
    // False when the second has no text (out of range); the one before stays.
    bool make_time_key(int64_t sec);

    Format format_;
    Output &out_;
    std::vector<Column> columns_;
    size_t column_count_ = 0;
    std::vector<const vorel_iret *> length_keys_; // per slot, for Kind::Bytes
    // By shape number modulo kPrograms; a shape whose place another holds
    // has its program made again.
    static constexpr size_t kPrograms = 128;
    std::array<Program, kPrograms> programs_;
    std::array<std::vector<Step>, kPrograms> program_steps_;
    const void *const *codes_ = nullptr; // write_line()'s labels, by Op
    const PacketView *view_ = nullptr;   // the packet write() is writing
    std::string heads_;                  // never changes once built: long heads point into it
    char *limit_ = nullptr;              // end of the room the output gave
    bool timed_ = false;
    TimeText time_{TimeText::Style::Rfc3339Utc};
    TimeKey time_key_;
};

template <Format F>
[[gnu::always_inline]] inline char *LineWriter::put_fixed(char *o, Kind kind,
                                                          const vorel_iret &key) {
    constexpr bool json = F == Format::Json;
    switch (kind) {
    case Kind::Uint8:
        return digits::put_byte(o, key.value.ui8);
    case Kind::Uint16:
        return digits::put_number(o, key.value.ui16);
    case Kind::Uint32:
        return digits::put_number(o, key.value.ui32);
    case Kind::Uint64:
        return digits::put_number64(o, key.value.ui64);
    case Kind::Ipv4:
        if (json) {
            *o = '"';
            o = digits::put_ipv4(o + 1, key.value.ui32);
            *o++ = '"';
            return o;
        }
        return digits::put_ipv4(o, key.value.ui32);
    case Kind::Ipv6: {
        const auto *a = static_cast<const uint8_t *>(key.value.ptr);
        if (json || a == nullptr) *o++ = '"';
        if (a != nullptr) o = digits::put_ipv6(o, a);
        if (json || a == nullptr) *o++ = '"';
        return o;
    }
    default: // the callers take the others
        __builtin_unreachable();
    }
}

// Always inlined into write()'s loop: a call per key costs more than the
// key. One switch on the column's kind, constants in each case; k is
// passed on to nothing out of line, so that it stays in registers.
template <Format F, bool kRoomy>
[[gnu::always_inline]] inline void LineWriter::put_key(Cursor &k, unsigned slot, size_t left,
                                                       const Column &c, const vorel_iret &key) {
    constexpr char separator = F == Format::Json ? ',' : ' ';
    // One fixed-size copy of the head; what it takes beyond the name is
    // overwritten by the value or left behind the end.
    const auto start = [&k, &c, this] {
        if (!kRoomy) key_room(k);
        std::memcpy(k.o, c.head, kShortHead);
        return k.o + c.head_length;
    };
    char *o;
    switch (c.kind) {
    case Kind::Skip:
        return;
    case Kind::Uint8: {
        // The digits bring the separator along.
        const digits::ByteText &t =
            (F == Format::Json ? digits::kByteCommaed : digits::kByteSpaced)[key.value.ui8];
        o = start();
        std::memcpy(o, t.c, 4);
        k.o = o + t.len;
        return;
    }
    case Kind::Uint16:
        o = put_fixed<F>(start(), Kind::Uint16, key);
        break;
    case Kind::Uint32:
        o = put_fixed<F>(start(), Kind::Uint32, key);
        break;
    case Kind::Uint64:
        o = put_fixed<F>(start(), Kind::Uint64, key);
        break;
    case Kind::Ipv4:
        o = put_fixed<F>(start(), Kind::Ipv4, key);
        break;
    case Kind::Ipv6:
        o = put_fixed<F>(start(), Kind::Ipv6, key);
        break;
    case Kind::String: {
        // Empty texts are common (no prefix, no interface), and most others
        // (interface names, prefixes, "raw.mac") short and plain: within a
        // key's room, like a number.
        const char *text = static_cast<const char *>(key.value.ptr);
        size_t n;
        o = start();
        if (char *end = put_short_text<F>(o, text, n)) {
            o = end;
            break;
        }
        after_text<F, kRoomy>(k, put_string<F>(o, reinterpret_cast<const unsigned char *>(text), n),
                              left);
        return;
    }
    case Kind::Bytes:
        after_text<F, kRoomy>(k, put_bytes(start(), key, length_keys_[slot]), left);
        return;
    case Kind::LongHead:
        after_text<F, kRoomy>(k, put_long_key<F>(k.o, c, slot, key), left);
        return;
    default:
        __builtin_unreachable();
    }
    *o++ = separator;
    k.o = o;
}

template <Format F, bool kRoomy, bool kChecked>
[[gnu::always_inline]] inline void LineWriter::put_keys(Cursor &k, const KeyRef *r) {
    for (; r != k.end; ++r) {
        if (kChecked && r->slot >= k.column_count) continue;
        put_key<F, kRoomy>(k, r->slot, static_cast<size_t>(k.end - r), k.columns[r->slot], *r->key);
    }
}

} // namespace voreld
