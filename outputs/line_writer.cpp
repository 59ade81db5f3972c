/*
 * Renders a packet's keys as one line, logfmt pairs or a JSON object, directly in the Output's
 * buffer. The constructor settles once how each column is printed and renders its name with the
 * separator before it, so that a key costs only a copied head and a converted value. The calls
 * must run begin_packet(), key() for each key, end_packet(), because first_ and the JSON braces
 * depend on that order. Values of unbounded length go out in chunks, each within what one
 * reserve() may ask for.
 */
#include "outputs/line_writer.h"

#include "outputs/escape.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace voreld {
namespace {

// Input taken per reserve(); what it turns into stays within kMaxReserve.
constexpr size_t kEscapeChunk = 512; // escaped_bound(512) = 3075
constexpr size_t kHexChunk = 2048;   // two digits per byte

static_assert(escaped_bound(kEscapeChunk) <= Output::kMaxReserve);
static_assert(2 * kHexChunk <= Output::kMaxReserve);

struct HexPair {
    char c[2];
};
// Built at compile time: entry 0xa7 holds \"a7\", so a byte becomes text by one two-byte copy.
constexpr std::array<HexPair, 256> make_hex() {
    constexpr char d[] = "0123456789abcdef";
    std::array<HexPair, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        t[b] = {{d[b >> 4], d[b & 0x0f]}};
    return t;
}
constexpr std::array<HexPair, 256> kHex = make_hex();

// An octet's digits and a dot, copied four bytes at a time; len counts the
// digits only.
struct Octet {
    char c[4];
    uint8_t len;
};
// Entry 7 holds \"7.\" with len 1, entry 192 holds \"192.\" with len 3. Three digits and the dot
// just fill the four bytes, so there is no terminator.
constexpr std::array<Octet, 256> make_octets() {
    std::array<Octet, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        Octet o{};
        unsigned n = 0;
        if (b >= 100) o.c[n++] = static_cast<char>('0' + b / 100);
        if (b >= 10) o.c[n++] = static_cast<char>('0' + b / 10 % 10);
        o.c[n++] = static_cast<char>('0' + b % 10);
        o.c[n] = '.';
        o.len = static_cast<uint8_t>(n);
        t[b] = o;
    }
    return t;
}
constexpr std::array<Octet, 256> kOctets = make_octets();

const unsigned char *bytes_of(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Appends s escaped, in full, to a std::string (for key names, once).
void escape_to(std::string &dst, const std::string &s) {
    const unsigned char *p = bytes_of(s);
    const unsigned char *end = p + s.size();
    // Sized for the worst case first, then cut to what escape() really wrote, which o marks.
    std::string tmp(escaped_bound(s.size()), '\0');
    char *o;
    escape(p, end, end, tmp.data(), &o);
    dst.append(tmp.data(), static_cast<size_t>(o - tmp.data()));
}

} // namespace

LineWriter::LineWriter(Format format, std::vector<KeyColumn> columns, Output &out)
    : format_(format), out_(out) {
    columns_.reserve(columns.size());
    for (const KeyColumn &k : columns) {
        Kind kind;
        switch (k.type) {
        case VTYPE_UINT8:
            kind = Kind::Uint8;
            break;
        case VTYPE_UINT16:
            kind = Kind::Uint16;
            break;
        case VTYPE_UINT32:
            kind = Kind::Uint32;
            break;
        case VTYPE_BOOL:
            kind = Kind::Bool;
            break;
        case VTYPE_IPV4:
            kind = Kind::Ipv4;
            break;
        case VTYPE_STRING:
            kind = Kind::String;
            break;
        case VTYPE_BYTES:
            kind = Kind::Bytes;
            break;
        // A type without a rendering here is left out of the line rather than refused.
        default:
            kind = Kind::Skip;
            break;
        }
        // A skipped column is still stored below, because key() uses the slot as the index into
        // columns_.
        if (!k.selected) kind = Kind::Skip;

        // An offset stays valid while heads_ grows; a pointer taken here could dangle once a later
        // name makes the string reallocate.
        const size_t offset = heads_.size();
        if (format_ == Format::Json) {
            // Both formats begin a head with a separator of exactly one byte, which put_head()
            // relies on when it drops it for the first key.
            heads_ += ",\"";
            escape_to(heads_, k.name);
            heads_ += "\":";
        } else {
            heads_ += ' ';
            // A logfmt name is quoted and escaped only where it needs it; a JSON name always is.
            if (needs_quotes(bytes_of(k.name), k.name.size())) {
                heads_ += '"';
                escape_to(heads_, k.name);
                heads_ += '"';
            } else {
                heads_ += k.name;
            }
            heads_ += '=';
        }
        columns_.push_back({kind, k.length_key, static_cast<uint32_t>(offset),
                            static_cast<uint32_t>(heads_.size() - offset)});
    }
}

void LineWriter::begin_packet() {
    first_ = true;
    if (format_ == Format::Json) {
        char *o = out_.reserve(1);
        *o = '{';
        out_.commit(o + 1);
    }
}

// The brace must go in before end_line() closes the line. A packet without printed keys still
// gives a line: \"{}\" in JSON, an empty one in logfmt. False may also stem from a failure on an
// earlier line.
bool LineWriter::end_packet() {
    if (format_ == Format::Json) {
        char *o = out_.reserve(1);
        *o = '}';
        out_.commit(o + 1);
    }
    out_.end_line();
    return !out_.failed();
}

// Slots past the columns and skipped kinds return before put_head(), so they leave first_ alone
// and the first key really printed is the one without a separator.
void LineWriter::key(unsigned slot, const vorel_iret &key) {
    if (slot >= columns_.size()) return;
    const Column &c = columns_[slot];
    switch (c.kind) {
    case Kind::Skip:
        return;
    case Kind::Uint8:
        put_head(c);
        put_number(key.value.ui8);
        return;
    case Kind::Uint16:
        put_head(c);
        put_number(key.value.ui16);
        return;
    case Kind::Uint32:
        put_head(c);
        put_number(key.value.ui32);
        return;
    case Kind::Bool:
        // Printed as a number in both formats, not as the words true or false.
        put_head(c);
        put_number(key.value.b);
        return;
    case Kind::Ipv4:
        put_head(c);
        put_ipv4(key.value.ui32);
        return;
    case Kind::String:
        put_head(c);
        put_string(static_cast<const char *>(key.value.ptr));
        return;
    case Kind::Bytes: {
        put_head(c);
        const vorel_iret *len = c.length_key;
        const bool known = len != nullptr && (len->flags & KEYF_PRESENT) && key.value.ptr;
        put_bytes(static_cast<const unsigned char *>(key.value.ptr), known ? len->value.ui32 : 0);
        return;
    }
    }
}

void LineWriter::put_head(const Column &c) {
    // The first member of a line has no separator before it.
    const size_t skip = first_ ? 1 : 0;
    first_ = false;
    out_.append(heads_.data() + c.head_offset + skip, c.head_length - skip);
}

void LineWriter::put_number(uint32_t v) {
    // Ten digits hold the largest value, 4294967295, so to_chars() cannot run out of room and its
    // error code needs no look.
    char *o = out_.reserve(10);
    o = std::to_chars(o, o + 10, v).ptr;
    out_.commit(o);
}

void LineWriter::put_ipv4(uint32_t v) {
    // Four octets of up to three digits, three dots, two quotes; the copy
    // of the last octet's dot is overwritten or left behind the end.
    char *const start = out_.reserve(19);
    char *o = start;
    const bool json = format_ == Format::Json;
    if (json) *o++ = '"';
    // The top byte comes first: 0xc0a80001 gives 192.168.0.1. Each copy stores four bytes but o
    // moves on by the digits and dot only, so the next octet overwrites the rest.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const Octet &t = kOctets[(v >> shift) & 0xff];
        std::memcpy(o, t.c, 4);
        o += t.len + 1;
    }
    --o; // the last dot
    if (json) *o++ = '"';
    out_.commit(o);
}

void LineWriter::put_string(const char *s) {
    // A null pointer is written like an empty string, so strlen() never sees null.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s ? s : "");
    const size_t n = std::strlen(reinterpret_cast<const char *>(p));
    // Only logfmt may leave a value bare, and then it goes out unescaped; JSON strings are always
    // quoted.
    if (format_ == Format::Text && !needs_quotes(p, n)) {
        out_.append(reinterpret_cast<const char *>(p), n);
        return;
    }
    put_quoted(p, p + n);
}

void LineWriter::put_quoted(const unsigned char *p, const unsigned char *end) {
    char *o = out_.reserve(1);
    *o = '"';
    out_.commit(o + 1);
    while (p < end) {
        const unsigned char *stop =
            p + std::min<size_t>(static_cast<size_t>(end - p), kEscapeChunk);
        // The room is for this chunk's worst case: the first 512 bytes of a long string reserve
        // 3075. The next round goes on from where escape() says it stopped, not from stop itself.
        o = out_.reserve(escaped_bound(static_cast<size_t>(stop - p)));
        p = escape(p, stop, end, o, &o);
        out_.commit(o);
    }
    o = out_.reserve(1);
    *o = '"';
    out_.commit(o + 1);
}

void LineWriter::put_bytes(const unsigned char *p, uint32_t n) {
    // Hex digits need no quotes in logfmt, but an empty value gets a pair so that something
    // follows the '='. With n at 0 the loop does not run and p, which may be null, is not read.
    const bool quoted = format_ == Format::Json || n == 0;
    char *o;
    if (quoted) {
        o = out_.reserve(1);
        *o = '"';
        out_.commit(o + 1);
    }
    const unsigned char *end = p + n;
    while (p < end) {
        // A full chunk of 2048 bytes makes 4096 digits, exactly kMaxReserve, so kHexChunk cannot
        // grow alone.
        const size_t k = std::min<size_t>(static_cast<size_t>(end - p), kHexChunk);
        o = out_.reserve(2 * k);
        for (size_t i = 0; i < k; ++i) {
            std::memcpy(o, kHex[p[i]].c, 2);
            o += 2;
        }
        out_.commit(o);
        p += k;
    }
    if (quoted) {
        o = out_.reserve(1);
        *o = '"';
        out_.commit(o + 1);
    }
}

} // namespace voreld
