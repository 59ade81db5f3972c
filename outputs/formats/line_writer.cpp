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
    : format_(format), separator_(format == Format::Json ? ',' : ' '), out_(out) {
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
        columns_.push_back({nullptr, static_cast<uint32_t>(heads_.size() - offset), kind});
        head_offsets.push_back(offset);
        length_keys_.push_back(k.length_key);
    }
    // put_key() copies kShortHead bytes at once from any head's start.
    heads_.append(kShortHead, '\0');
    for (size_t i = 0; i < columns_.size(); ++i)
        columns_[i].head = heads_.data() + head_offsets[i];
    column_count_ = columns_.size();
}

char *LineWriter::refill(char *o, size_t n) {
    out_.commit(o);
    o = out_.reserve(n);
    limit_ = out_.limit();
    return o;
}

void LineWriter::write(const PacketView &p) {
    view_ = &p;
    char *o = out_.reserve(Output::kMaxReserve);
    limit_ = out_.limit();
    if (format_ == Format::Json) *o++ = '{';
    o = put_time(o, p);
    Cursor k = cursor(o);
    // The slots ascend, so the last one tells whether every one has a
    // column.
    if (p.count == 0 || p.keys[p.count - 1].slot < k.column_count)
        put_keys<false>(k, p.keys, p.keys + p.count);
    else
        put_keys<true>(k, p.keys, p.keys + p.count);
    end_line(k.o);
    view_ = nullptr;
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
    static_assert(sizeof kJsonHead + TimeText::kMaxLength + 2 <= Output::kMaxReserve);
    char *end = time_.put(o + head, p.msg->timestamp_sec, p.msg->timestamp_usec);
    if (end == nullptr) return o;
    std::memcpy(o, json ? kJsonHead : kTextHead, head);
    if (json) *end++ = '"';
    *end++ = json ? ',' : ' ';
    return end;
}

char *LineWriter::put_long_head(char *o, const char *head, size_t n) {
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

char *LineWriter::put_string(char *o, const char *s) {
    // Empty texts are common (no prefix, no interface): "" in both formats.
    if (s == nullptr || s[0] == '\0') {
        o[0] = '"';
        o[1] = '"';
        return o + 2;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const size_t n = std::strlen(s);
    if (n > kShortText) return put_long_string(o, p, n);
    o = room(o, escaped_bound(n) + 2);
    if (format_ == Format::Text) return logfmt_value(p, n, o);
    *o = '"';
    escape(p, p + n, p + n, o + 1, &o);
    *o++ = '"';
    return o;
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
