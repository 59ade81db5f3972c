#include "outputs/formats/line_writer.h"

#include "outputs/formats/escape.h"

#include <algorithm>
#include <cstring>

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
}

char *LineWriter::refill(char *o, size_t n) {
    out_.commit(o);
    o = out_.reserve(n);
    limit_ = out_.limit();
    return o;
}

void LineWriter::write(const PacketView &p) {
    if (format_ == Format::Json)
        write_line<Format::Json>(p);
    else
        write_line<Format::Text>(p);
}

const LineWriter::Program *LineWriter::program_of(const PacketView &p) {
    if (p.shape == PacketView::kNoShape) return nullptr;
    if (programs_.empty()) programs_.resize(kPrograms);
    Program &program = programs_[p.shape % kPrograms];
    if (program.shape == p.shape && program.keys == p.keys) return &program;
    // Met for the first time (or its place was another's): made once.
    program.shape = p.shape;
    program.keys = p.keys;
    program.steps.clear();
    for (uint32_t i = 0; i < p.count; ++i) {
        const KeyRef &r = p.keys[i];
        if (r.slot >= column_count_ || columns_[r.slot].kind == Kind::Skip) continue;
        program.steps.push_back({columns_[r.slot], r.key, r.slot, 0});
    }
    for (size_t i = 0; i < program.steps.size(); ++i)
        program.steps[i].left = static_cast<uint32_t>(program.steps.size() - i);
    // Behind the last: a step of kind Skip ends the walk.
    program.steps.push_back({Column{}, nullptr, 0, 0});
    return &program;
}

template <Format F> void LineWriter::write_line(const PacketView &p) {
    view_ = &p;
    char *o = out_.reserve(Output::kMaxReserve);
    limit_ = out_.limit();
    if (F == Format::Json) *o++ = '{';
    if (timed_) o = put_time(o, p);
    Cursor k{o, limit_ - kKeyRoom, columns_.data(), column_count_, p.keys + p.count};
    if (const Program *program = program_of(p)) {
        const Step *steps = program->steps.data();
        const size_t n = program->steps.size() - 1;
        const size_t fixed = n * kKeyRoom + 2;
        if (fixed <= Output::kMaxReserve && fixed <= static_cast<size_t>(limit_ - k.o))
            run_roomy<F>(k, steps);
        else
            run_steps<F, false>(k, steps, steps + n);
        end_line(k.o);
        view_ = nullptr;
        return;
    }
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

// Threaded: each kind's code ends in a jump to the next step's, through a
// table of label addresses (a GNU extension that GCC and Clang both take),
// so that a key costs one indirect jump and no test of the loop's end: the
// step behind the last has kind Skip. Numbers and addresses are written
// here; texts, bytes and long heads, which may ask for room, as put_key()
// writes them.
template <Format F> void LineWriter::run_roomy(Cursor &k, const Step *s) {
    constexpr char separator = F == Format::Json ? ',' : ' ';
    static constexpr size_t kKinds = static_cast<size_t>(Kind::LongHead) + 1;
    static void *const kCode[kKinds] = {&&end,   &&uint8, &&uint16, &&uint32, &&uint64,
                                        &&ipv4,  &&ipv6,  &&other,  &&other,  &&other};
    char *o = k.o;
    // The head in one fixed-size copy, then the value behind the name.
    const auto head = [&o, &s] {
        std::memcpy(o, s->column.head, kShortHead);
        o += s->column.head_length;
    };
    goto *kCode[static_cast<size_t>(s->column.kind)];
uint8 : {
    // The digits bring the separator along.
    const digits::ByteText &t =
        (F == Format::Json ? digits::kByteCommaed : digits::kByteSpaced)[s->key->value.ui8];
    head();
    std::memcpy(o, t.c, 4);
    o += t.len;
    ++s;
    goto *kCode[static_cast<size_t>(s->column.kind)];
}
uint16:
    head();
    o = digits::put_number(o, s->key->value.ui16);
    *o++ = separator;
    ++s;
    goto *kCode[static_cast<size_t>(s->column.kind)];
uint32:
    head();
    o = digits::put_number(o, s->key->value.ui32);
    *o++ = separator;
    ++s;
    goto *kCode[static_cast<size_t>(s->column.kind)];
uint64:
    head();
    o = digits::put_number64(o, s->key->value.ui64);
    *o++ = separator;
    ++s;
    goto *kCode[static_cast<size_t>(s->column.kind)];
ipv4:
    head();
    o = put_fixed<F>(o, Kind::Ipv4, *s->key);
    *o++ = separator;
    ++s;
    goto *kCode[static_cast<size_t>(s->column.kind)];
ipv6:
    head();
    o = put_fixed<F>(o, Kind::Ipv6, *s->key);
    *o++ = separator;
    ++s;
    goto *kCode[static_cast<size_t>(s->column.kind)];
other:
    k.o = o;
    put_key<F, true>(k, s->slot, s->left, s->column, *s->key);
    o = k.o;
    ++s;
    goto *kCode[static_cast<size_t>(s->column.kind)];
end:
    k.o = o;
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
}

char *LineWriter::put_time(char *o, const PacketView &p) {
    if (!timed_ || p.msg == nullptr) return o;
    static constexpr char kTextHead[] = "time=";
    static constexpr char kJsonHead[] = "\"time\":\"";
    const bool json = format_ == Format::Json;
    const size_t head = json ? sizeof kJsonHead - 1 : sizeof kTextHead - 1;
    // Within the room write() reserved: the head, the text, '"' and the separator.
    static_assert(sizeof kJsonHead + TimeText::kRoom + 2 <= Output::kMaxReserve);
    char *end = time_.put(o + head, p.msg->timestamp_sec, p.msg->timestamp_usec);
    if (end == nullptr) return o;
    std::memcpy(o, json ? kJsonHead : kTextHead, head);
    if (json) *end++ = '"';
    *end++ = json ? ',' : ' ';
    return end;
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
