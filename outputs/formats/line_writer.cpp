#include "outputs/formats/line_writer.h"

#include "outputs/formats/escape.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace voreld {
namespace {

// Texts up to this long are written in one pass; longer ones in pieces.
constexpr size_t kShortText = 512;
// Bytes turned into hex per piece.
constexpr size_t kHexChunk = 2048;

static_assert(escaped_bound(kShortText) + 2 <= Output::kMaxReserve);
static_assert(2 * kHexChunk <= Output::kMaxReserve);

// n bytes from p, with fixed-size copies for the short texts of a line
// (names, prefixes): no call into memcpy for them.
char *copy_text(char *o, const unsigned char *p, size_t n) {
    if (n >= 16) {
        for (size_t i = 0; i + 16 <= n; i += 16)
            std::memcpy(o + i, p + i, 16);
        std::memcpy(o + n - 16, p + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(o, p, 8);
        std::memcpy(o + n - 8, p + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(o, p, 4);
        std::memcpy(o + n - 4, p + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i)
            o[i] = static_cast<char>(p[i]);
    }
    return o + n;
}

const unsigned char *bytes_of(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Appends a key name to heads as the format writes any text: a JSON
// string's escaped inside, or a logfmt value, quoted where it must be.
void append_name(std::string &heads, const std::string &name, Format format) {
    const size_t at = heads.size();
    heads.resize(at + escaped_bound(name.size()) + 2);
    const unsigned char *p = bytes_of(name);
    const size_t n = name.size();
    char *end;
    if (format == Format::Json)
        escape(p, p + n, p + n, heads.data() + at, &end);
    else
        end = logfmt_value(p, n, heads.data() + at);
    heads.resize(static_cast<size_t>(end - heads.data()));
}

} // namespace

LineWriter::LineWriter(Format format, std::vector<KeyColumn> columns, Output &out)
    : format_(format), out_(out) {
    columns_.reserve(columns.size());
    std::vector<size_t> head_offsets;
    for (const KeyColumn &k : columns) {
        Kind kind;
        switch (k.type) {
        case VTYPE_UINT8:
        case VTYPE_BOOL: // value.b and value.ui8 are the same byte
            kind = Kind::Uint8;
            break;
        case VTYPE_UINT16:
            kind = Kind::Uint16;
            break;
        case VTYPE_UINT32:
            kind = Kind::Uint32;
            break;
        case VTYPE_UINT64:
        case VTYPE_TIME_NS: // nanoseconds, as the number they are
            kind = Kind::Uint64;
            break;
        case VTYPE_IPV4:
            kind = Kind::Ipv4;
            break;
        case VTYPE_IPV6:
            kind = Kind::Ipv6;
            break;
        case VTYPE_STRING:
            kind = Kind::String;
            break;
        case VTYPE_BYTES:
            kind = Kind::Bytes;
            break;
        default:
            kind = Kind::Skip;
            break;
        }
        if (!k.selected) kind = Kind::Skip;

        const size_t offset = heads_.size();
        if (format_ == Format::Json) heads_ += '"';
        append_name(heads_, k.name, format_);
        heads_ += format_ == Format::Json ? "\":" : "=";
        // The head pointer is set below, once heads_ has stopped growing.
        const auto head_length = static_cast<uint32_t>(heads_.size() - offset);
        Column c{};
        c.head_length = head_length;
        c.kind = kind != Kind::Skip && head_length > kShortHead ? Kind::LongHead : kind;
        c.value_kind = kind;
        if (head_length <= kShortHead) std::memcpy(c.head, heads_.data() + offset, head_length);
        columns_.push_back(c);
        head_offsets.push_back(offset);
        length_keys_.push_back(k.length_key);
    }
    // put_long_head() copies kMidHead bytes at once from any head's start.
    heads_.append(kMidHead, '\0');
    for (size_t i = 0; i < columns_.size(); ++i)
        columns_[i].long_head = heads_.data() + head_offsets[i];
    column_count_ = columns_.size();
    // The programs' steps hold the labels of write_line()'s code.
    if (format_ == Format::Json)
        write_line<Format::Json>(nullptr);
    else
        write_line<Format::Text>(nullptr);
}

char *LineWriter::refill(char *o, size_t n) {
    out_.commit(o);
    o = out_.reserve(n);
    limit_ = out_.limit();
    return o;
}

void LineWriter::write(const PacketView &p) {
    if (format_ == Format::Json)
        write_line<Format::Json>(&p);
    else
        write_line<Format::Text>(&p);
}

void LineWriter::make_program(size_t at, const PacketView &p) {
    Program &program = programs_[at];
    program.shape = p.shape;
    program.keys = p.keys;
    std::vector<Step> &steps = program_steps_[at];
    steps.clear();
    program.first = nullptr;
    const bool json = format_ == Format::Json;
    // The keys it writes, each with its op.
    struct Key {
        const KeyRef *ref;
        Op op;
    };
    std::vector<Key> keys;
    for (uint32_t i = 0; i < p.count; ++i) {
        const KeyRef &r = p.keys[i];
        if (r.slot >= column_count_) continue;
        static constexpr Op kOpOf[] = {Op::End,    Op::Uint8, Op::Uint16, Op::Uint32, Op::Uint64,
                                       Op::Ipv4,   Op::Ipv6,  Op::Text,   Op::Bytes};
        const Kind kind = columns_[r.slot].value_kind;
        if (kind == Kind::Skip) continue;
        static_assert(static_cast<size_t>(Kind::Bytes) + 1 == sizeof kOpOf / sizeof kOpOf[0]);
        keys.push_back({&r, kOpOf[static_cast<size_t>(kind)]});
    }
    if (keys.empty()) return; // the walk of the keys writes such a line
    const auto head_of = [this](const Key &k) {
        const Column &c = columns_[k.ref->slot];
        return std::string_view(c.long_head, c.head_length);
    };
    // The steps in order, the Room steps left out: a piece is cut into
    // kPiece bytes for its key's step and steps of pieces behind it.
    std::vector<Step> flat;
    const auto add = [&flat, this](Op op, const KeyRef *ref, std::string_view piece) {
        do {
            Step st{};
            st.code = codes_[static_cast<size_t>(op)];
            st.key = ref != nullptr ? ref->key : nullptr;
            st.slot = ref != nullptr ? ref->slot : 0;
            st.piece_length = std::min(piece.size(), kPiece);
            std::memcpy(st.piece, piece.data(), st.piece_length);
            flat.push_back(st);
            piece.remove_prefix(st.piece_length);
            op = Op::Piece;
            ref = nullptr;
        } while (!piece.empty());
    };
    // First the first key's name, which write_line() copies before its
    // first jump.
    add(Op::Piece, nullptr, head_of(keys[0]));
    std::string piece;
    for (size_t i = 0; i < keys.size(); ++i) {
        piece.clear();
        if (i + 1 < keys.size()) {
            piece += json ? ',' : ' ';
            piece += head_of(keys[i + 1]);
        } else {
            piece = json ? "}\n" : "\n";
        }
        add(keys[i].op, keys[i].ref, piece);
    }
    // Each step's room at most: a value of fixed size (a short plain text
    // counts as one) and a piece.
    const auto room_of = [](const Step &st) {
        return st.key != nullptr ? kKeyRoom : kPiece;
    };
    // Cut into chunks that fit one reserve; each but the first, which the
    // line's start has room for, begins with a Room step.
    size_t chunk_start = 0; // in steps, where the current chunk's Room step is
    size_t need = 0;
    bool first = true;
    const auto close_chunk = [&] {
        // The texts learn what their chunk still needs behind them.
        size_t behind = need;
        for (size_t k = chunk_start; k < steps.size(); ++k) {
            Step &st = steps[k];
            if (st.code == codes_[static_cast<size_t>(Op::Room)]) continue;
            behind -= room_of(st);
            st.room = static_cast<uint32_t>(behind + kPiece);
        }
        if (!first) steps[chunk_start].room = static_cast<uint32_t>(need);
    };
    for (const Step &st : flat) {
        if (need + room_of(st) > kChunk) {
            close_chunk();
            first = false;
            chunk_start = steps.size();
            Step room{};
            room.code = codes_[static_cast<size_t>(Op::Room)];
            steps.push_back(room);
            need = 0;
        }
        need += room_of(st);
        steps.push_back(st);
    }
    close_chunk();
    const void *const uint8 = codes_[static_cast<size_t>(Op::Uint8)];
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
        if (steps[i].code == uint8 && steps[i + 1].code == uint8) {
            steps[i].code = codes_[static_cast<size_t>(Op::Uint8Pair)];
            ++i;
        }
    }
    Step end{};
    end.code = codes_[static_cast<size_t>(Op::End)];
    steps.push_back(end);
    program.first = steps.data();
}

template <Format F> void LineWriter::write_keys(char *o, const PacketView &p) {
    view_ = &p;
    Cursor k{o, limit_ - kKeyRoom, columns_.data(), column_count_, p.keys + p.count};
    // The slots ascend, so the last one tells whether every one has a
    // column. The room there holds the keys of most packets at their
    // longest, texts aside (the texts ask for room again behind them, at
    // most what a reserve may ask).
    const size_t fixed = p.count * kKeyRoom + 2;
    if (p.count == 0 || p.keys[p.count - 1].slot < k.column_count) {
        if (fixed <= Output::kMaxReserve && fixed <= static_cast<size_t>(limit_ - k.o))
            put_keys<F, true, false>(k, p.keys);
        else
            put_keys<F, false, false>(k, p.keys);
    } else {
        put_keys<F, false, true>(k, p.keys);
    }
    end_line(k.o);
    view_ = nullptr;
}

// One line: its start, the time key, then its shape's program (or the walk
// of its keys, for a view of no shape). The program runs as threaded code:
// each op's code ends in a jump to the next step's, through the
// label address the step holds (a GNU extension that GCC and Clang both
// take), so that a key costs one indirect jump and no test of the loop's
// end. Numbers, addresses and short plain texts go within the room their
// chunk was given; other texts and bytes ask for room as they go.
template <Format F> void LineWriter::write_line(const PacketView *view) {
    static void *const kCode[kOps] = {&&end,  &&piece_alone, &&room,  &&uint8,
                                      &&uint16, &&uint32,    &&uint64, &&ipv4,
                                      &&ipv6, &&text,        &&bytes,  &&uint8_pair};
    if (view == nullptr) {
        codes_ = kCode;
        return;
    }
    const PacketView &p = *view;
    char *o = out_.reserve(Output::kMaxReserve);
    limit_ = out_.limit();
    if (F == Format::Json) *o++ = '{';
    o = put_time(o, p);
    const Step *s = program_of(p);
    if (s == nullptr) {
        write_keys<F>(o, p);
        return;
    }
    view_ = &p;
    // Behind each value its piece, then on to the next step: the jump is
    // written out in each op's code, so that each has its own. The empty
    // asm keeps o and s in one register each from step to step (else GCC
    // keeps a second copy of s and moves o about, three instructions a key).
    const auto piece = [&o, &s] {
        std::memcpy(o, s->piece, kPiece);
        o += s->piece_length;
        ++s;
        asm("" : "+r"(o), "+r"(s));
    };
    // An 8-bit value, its digits from a table, and its piece.
    const auto byte = [&o](const Step &st) {
        const digits::ByteText &t = digits::kByteTexts[st.key->value.ui8];
        const size_t n = t.len;
        std::memcpy(o, t.c, 4);
        std::memcpy(o + n, st.piece, kPiece);
        o += n + st.piece_length;
    };
    // Every program begins with a piece, its first key's name.
    piece();
    goto *s->code;
uint8:
    byte(s[0]);
    ++s;
    asm("" : "+r"(o), "+r"(s));
    goto *s->code;
uint8_pair:
    byte(s[0]);
    byte(s[1]);
    s += 2;
    asm("" : "+r"(o), "+r"(s));
    goto *s->code;
uint16:
    o = digits::put_number(o, s->key->value.ui16);
    piece();
    goto *s->code;
uint32:
    o = digits::put_number(o, s->key->value.ui32);
    piece();
    goto *s->code;
uint64:
    o = digits::put_number64(o, s->key->value.ui64);
    piece();
    goto *s->code;
ipv4:
    o = put_fixed<F>(o, Kind::Ipv4, *s->key);
    piece();
    goto *s->code;
ipv6:
    o = put_fixed<F>(o, Kind::Ipv6, *s->key);
    piece();
    goto *s->code;
text : {
    // Empty or short and plain, within the step's room; else the long way.
    const char *t = static_cast<const char *>(s->key->value.ptr);
    size_t n;
    if (char *end = put_short_text<F>(o, t, n)) {
        o = end;
        piece();
        goto *s->code;
    }
    o = put_text<F>(o, *s, t, n);
    piece();
    goto *s->code;
}
bytes:
    o = put_bytes_step(o, *s);
    piece();
    goto *s->code;
room:
    o = room(o, s->room);
    ++s;
    goto *s->code;
piece_alone:
    piece();
    goto *s->code;
end:
    view_ = nullptr;
    out_.end_line_at(o);
}

template <Format F>
char *LineWriter::put_text(char *o, const Step &s, const char *text, size_t n) {
    o = put_string<F>(o, reinterpret_cast<const unsigned char *>(text), n);
    return room(o, s.room);
}

char *LineWriter::put_bytes_step(char *o, const Step &s) {
    return room(put_bytes(o, *s.key, length_keys_[s.slot]), s.room);
}

// A key whose name is longer than one fixed-size copy takes.
template <Format F>
char *LineWriter::put_long_key(char *o, const Column &c, unsigned slot, const vorel_iret &key) {
    o = put_long_head(o, c.long_head, c.head_length);
    switch (c.value_kind) {
    case Kind::String: {
        const auto *text = static_cast<const char *>(key.value.ptr);
        return put_string<F>(o, reinterpret_cast<const unsigned char *>(text),
                             text == nullptr ? 0 : std::strlen(text));
    }
    case Kind::Bytes:
        return put_bytes(o, key, length_keys_[slot]);
    default:
        return put_fixed<F>(o, c.value_kind, key);
    }
}

// A line with keys ends in the last one's separator, which is replaced:
// put_key() left room for one byte behind it. The line may have moved in
// the buffer, but still begins where the output says.
void LineWriter::end_line(char *o) {
    const bool json = format_ == Format::Json;
    const bool any = o != out_.line_begin() + (json ? 1 : 0);
    if (any) --o;
    if (json) *o++ = '}';
    *o++ = '\n';
    out_.end_line_at(o);
}

void LineWriter::set_time(TimeZone zone) {
    timed_ = zone != TimeZone::None;
    time_ = TimeText(zone == TimeZone::Local ? TimeText::Style::Rfc3339Local
                                             : TimeText::Style::Rfc3339Utc);
    // Always a second with its text, so that no stamp can match a text not
    // made: 0 has one in every zone.
    time_key_ = TimeKey{};
    if (timed_) make_time_key(0);
}

inline char *LineWriter::put_time(char *o, const PacketView &p) {
    if (!timed_ || p.msg == nullptr) return o;
    const int64_t sec = p.msg->timestamp_sec;
    const int64_t usec = p.msg->timestamp_usec;
    // A fraction out of range is no time, as TimeText has it.
    if (static_cast<uint64_t>(usec) >= 1000000) return o;
    if (sec != time_key_.second && !make_time_key(sec)) return o;
    // Within the room write() reserved (kLineStart): each part in one
    // fixed-size copy, the microseconds in two padded triples.
    static_assert(1 + sizeof time_key_.prefix + 6 + sizeof time_key_.suffix <= kLineStart);
    std::memcpy(o, time_key_.prefix, sizeof time_key_.prefix);
    o += time_key_.prefix_length;
    const auto u = static_cast<uint32_t>(usec);
    const uint32_t ms = u / 1000;
    o = digits::put_padded_triple(o, ms);
    o = digits::put_padded_triple(o, u - ms * 1000);
    std::memcpy(o, time_key_.suffix, sizeof time_key_.suffix);
    return o + time_key_.suffix_length;
}

bool LineWriter::make_time_key(int64_t sec) {
    static constexpr std::string_view kTextHead = "time=";
    static constexpr std::string_view kJsonHead = "\"time\":\"";
    const bool json = format_ == Format::Json;
    char text[TimeText::kRoom];
    const char *end = time_.put(text, sec, 0);
    // A second that has no text leaves the one before in place.
    if (end == nullptr) return false;
    // "2026-12-25T10:04:05.000000" and the zone: the digits of the
    // fraction are the packet's.
    constexpr size_t kToDot = 20;
    constexpr size_t kFraction = 6;
    const std::string_view head = json ? kJsonHead : kTextHead;
    static_assert(kJsonHead.size() + kToDot <= sizeof time_key_.prefix);
    std::memcpy(time_key_.prefix, head.data(), head.size());
    std::memcpy(time_key_.prefix + head.size(), text, kToDot);
    time_key_.prefix_length = head.size() + kToDot;
    const std::string_view zone(text + kToDot + kFraction,
                                static_cast<size_t>(end - text) - kToDot - kFraction);
    // "+01:00", '"' and ','.
    static_assert(6 + 2 <= sizeof time_key_.suffix);
    char *z = time_key_.suffix;
    std::memcpy(z, zone.data(), zone.size());
    z += zone.size();
    if (json) *z++ = '"';
    *z++ = json ? ',' : ' ';
    time_key_.suffix_length = static_cast<size_t>(z - time_key_.suffix);
    time_key_.second = sec;
    return true;
}

char *LineWriter::put_long_head(char *o, const char *head, size_t n) {
    // Most long names ("ip6.payloadlen" in JSON) take one copy of 32.
    if (n <= kMidHead) {
        o = room(o, kMidHead + kValueRoom);
        std::memcpy(o, head, kMidHead);
        return o + n;
    }
    while (n > 0) {
        const size_t k = std::min(n, Output::kMaxReserve);
        o = room(o, k);
        std::memcpy(o, head, k);
        o += k;
        head += k;
        n -= k;
    }
    return room(o, kValueRoom);
}

template <Format F> char *LineWriter::put_string(char *o, const unsigned char *p, size_t n) {
    // Empty texts are common (no prefix, no interface): "" in both formats.
    if (n == 0) {
        o[0] = '"';
        o[1] = '"';
        return o + 2;
    }
    if (n > kShortText) return put_long_string(o, p, n);
    o = room(o, escaped_bound(n) + 2);
    // Most texts (interface names, "raw.mac", prefixes) go out as they
    // are: copied behind a place for the opening quote, which logfmt drops
    // again unless a space or '=' asks for it.
    const unsigned needs = copy_plain(p, n, o + 1);
    if ((needs & kNeedsEscape) != 0) {
        if (F == Format::Text) return logfmt_value(p, n, o);
        *o = '"';
        escape(p, p + n, p + n, o + 1, &o);
        *o++ = '"';
        return o;
    }
    if (F == Format::Text && (needs & kNeedsQuotes) == 0) return copy_text(o, p, n);
    o[0] = '"';
    o[n + 1] = '"';
    return o + n + 2;
}

// A text that does not fit one piece: the quoting decision first, then the
// escaping piece by piece.
char *LineWriter::put_long_string(char *o, const unsigned char *p, size_t n) {
    const unsigned char *end = p + n;
    if (format_ == Format::Text && !needs_quotes(p, n)) {
        while (p < end) {
            const size_t k = std::min<size_t>(static_cast<size_t>(end - p), Output::kMaxReserve);
            o = room(o, k);
            std::memcpy(o, p, k);
            o += k;
            p += k;
        }
        return o;
    }
    o = room(o, 1);
    *o++ = '"';
    while (p < end) {
        const unsigned char *stop = p + std::min<size_t>(static_cast<size_t>(end - p), kShortText);
        o = room(o, escaped_bound(static_cast<size_t>(stop - p)));
        p = escape(p, stop, end, o, &o);
    }
    o = room(o, 1);
    *o++ = '"';
    return o;
}

char *LineWriter::put_bytes(char *o, const vorel_iret &key, const vorel_iret *length_key) {
    // Without a length key in the view the count is unknown: write nothing.
    const auto *p = static_cast<const unsigned char *>(key.value.ptr);
    const uint32_t n = p != nullptr && length_key != nullptr && holds(*view_, length_key)
                           ? length_key->value.ui32
                           : 0;
    // An empty value is quoted in logfmt as well.
    const bool quoted = format_ == Format::Json || n == 0;
    if (quoted) *o++ = '"'; // within the room put_key() asked for
    const unsigned char *end = p + n;
    while (p < end) {
        const size_t k = std::min<size_t>(static_cast<size_t>(end - p), kHexChunk);
        o = room(o, 2 * k);
        for (size_t i = 0; i < k; ++i) {
            std::memcpy(o, digits::kHexPairs[p[i]].c, 2);
            o += 2;
        }
        p += k;
    }
    if (quoted) {
        o = room(o, 1);
        *o++ = '"';
    }
    return o;
}

} // namespace voreld
