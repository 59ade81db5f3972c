#include "outputs/destinations/clickhouse/row_binary.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace voreld {

namespace {

constexpr size_t kTimeBytes = 4 + 4;
constexpr size_t kIdBytes = 8 + 8 + 4;

template <typename T> uint8_t *put(uint8_t *o, T v) {
    // Little-endian, as RowBinary and this machine's order are.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    std::memcpy(o, &v, sizeof v);
    return o + sizeof v;
}

size_t varint_size(uint64_t n) {
    size_t s = 1;
    while (n >= 0x80) {
        n >>= 7;
        ++s;
    }
    return s;
}

uint8_t *put_varint(uint8_t *o, uint64_t n) {
    while (n >= 0x80) {
        *o++ = static_cast<uint8_t>(n | 0x80);
        n >>= 7;
    }
    *o++ = static_cast<uint8_t>(n);
    return o;
}

size_t value_size(BinaryType t) {
    switch (t) {
    case BinaryType::UInt8:
        return 1;
    case BinaryType::UInt16:
        return 2;
    case BinaryType::UInt32:
    case BinaryType::Ipv4:
        return 4;
    case BinaryType::UInt64:
    case BinaryType::Time:
        return 8;
    case BinaryType::Ipv6:
    case BinaryType::Inet:
        return 16;
    case BinaryType::String: // a length and the bytes
        return 0;
    }
    return 0;
}

} // namespace

BinaryType binary_type(const RowColumn &column) {
    switch (column.kind) {
    case ColumnKind::Small:
        return column.type == VTYPE_UINT8 ? BinaryType::UInt8 : BinaryType::UInt16;
    case ColumnKind::Bool:
        return BinaryType::UInt8;
    case ColumnKind::Uint32:
        return BinaryType::UInt32;
    case ColumnKind::Ipv4:
        return BinaryType::Ipv4;
    case ColumnKind::Ipv6:
        return BinaryType::Ipv6;
    case ColumnKind::Uint64:
        return BinaryType::UInt64;
    case ColumnKind::Time:
        return BinaryType::Time;
    case ColumnKind::Inet:
        return BinaryType::Inet;
    case ColumnKind::Text:
    case ColumnKind::Bytes:
        return BinaryType::String;
    }
    return BinaryType::String;
}

RowBinaryPacker::RowBinaryPacker(const RowSchema &schema, std::string host, uint64_t writer)
    : host_(std::move(host)), writer_(writer) {
    // A column's place: after its last slot. Slots of one family ascend
    // through a packet, and a column that both families share takes the
    // later family's slot.
    const size_t n = schema.columns.size();
    std::vector<size_t> last(n, 0);
    for (size_t slot = 0; slot < schema.column_of_slot.size(); ++slot)
        if (schema.column_of_slot[slot] >= 0)
            last[static_cast<size_t>(schema.column_of_slot[slot])] = slot;
    for (uint32_t c = 0; c < n; ++c)
        order_.push_back(c);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](uint32_t a, uint32_t b) { return last[a] < last[b]; });
    std::vector<int32_t> place_of_column(n, -1);
    for (size_t place = 0; place < n; ++place) {
        const RowColumn &c = schema.columns[order_[place]];
        place_of_column[order_[place]] = static_cast<int32_t>(place);
        types_.push_back(binary_type(c));
        size_.push_back(static_cast<uint8_t>(value_size(types_.back())));
        text_.push_back(c.kind == ColumnKind::Text);
        length_key_.push_back(c.length_key);
    }
    for (const int32_t c : schema.column_of_slot)
        place_of_slot_.push_back(c >= 0 ? place_of_column[static_cast<size_t>(c)] : -1);
    present_.assign(n / 64 + 1, 0);
    key_.assign(n, nullptr);
    length_.assign(n, 0);
    fixed_ = kTimeBytes + varint_size(host_.size()) + host_.size() + kIdBytes + n;
}

size_t RowBinaryPacker::measure(const PacketView &p) {
    // Locals: a store through a pointer may alias any member.
    uint32_t *lengths = length_.data();
    const uint8_t *sizes = size_.data();
    const int32_t *place_of = place_of_slot_.data();
    const size_t slots = place_of_slot_.size();
    size_t n = fixed_;
    int32_t last = -1;
    for (uint32_t i = 0; i < p.count; ++i) {
        const KeyRef &k = p.keys[i];
        const int32_t c = k.slot < slots ? place_of[k.slot] : -1;
        if (c < 0) continue;
        // Table order, so that pack() follows the keys; no column twice.
        if (c <= last) return measure_unordered(p, i, n);
        last = c;
        const auto col = static_cast<size_t>(c);
        const uint32_t size = sizes[col];
        if (size == 0) {
            const uint32_t len = string_length(p, *k.key, col);
            lengths[col] = len;
            n += varint_size(len) + len;
        } else if (size == 16 && k.key->value.ptr == nullptr && k.key->type != VTYPE_IPV4) {
            return measure_unordered(p, i, n); // an IPv6 address that is not there: NULL
        } else {
            n += size;
        }
    }
    ordered_ = true;
    return n;
}

// The keys from the view's key `from` on, those before it being in column
// order and counted in n already.
size_t RowBinaryPacker::measure_unordered(const PacketView &p, uint32_t from, size_t n) {
    uint64_t *present = present_.data();
    const vorel_iret **keys = key_.data();
    uint32_t *lengths = length_.data();
    const uint8_t *sizes = size_.data();
    const int32_t *place_of = place_of_slot_.data();
    const size_t slots = place_of_slot_.size();
    std::fill(present_.begin(), present_.end(), 0);
    for (uint32_t i = 0; i < from; ++i) {
        const KeyRef &k = p.keys[i];
        const int32_t c = k.slot < slots ? place_of[k.slot] : -1;
        if (c < 0) continue;
        present[static_cast<size_t>(c) >> 6] |= uint64_t{1} << (c & 63);
        keys[c] = k.key;
    }
    for (uint32_t i = from; i < p.count; ++i) {
        const KeyRef &k = p.keys[i];
        const int32_t c = k.slot < slots ? place_of[k.slot] : -1;
        if (c < 0) continue;
        const auto col = static_cast<size_t>(c);
        const uint64_t bit = uint64_t{1} << (col & 63);
        // A second slot of one column (tcp.sport of IPv4 and IPv6): the first wins.
        if (present[col >> 6] & bit) continue;
        const uint32_t size = sizes[col];
        if (size == 0) {
            const uint32_t len = string_length(p, *k.key, col);
            lengths[col] = len;
            n += varint_size(len) + len;
        } else if (size == 16 && k.key->value.ptr == nullptr && k.key->type != VTYPE_IPV4) {
            continue; // NULL
        } else {
            n += size;
        }
        present[col >> 6] |= bit;
        keys[col] = k.key;
    }
    ordered_ = false;
    return n;
}

uint32_t RowBinaryPacker::string_length(const PacketView &p, const vorel_iret &key,
                                        size_t place) const {
    if (text_[place]) {
        const auto *s = static_cast<const char *>(key.value.ptr);
        const size_t l = s != nullptr ? std::strlen(s) : 0;
        return static_cast<uint32_t>(l < UINT32_MAX ? l : 0);
    }
    const vorel_iret *lk = length_key_[place];
    return key.value.ptr != nullptr && lk != nullptr && holds(p, lk) ? lk->value.ui32 : 0;
}

inline uint8_t *RowBinaryPacker::put_value(uint8_t *o, size_t col, const vorel_iret &key) const {
    switch (types_[col]) {
    case BinaryType::UInt8:
        *o++ = key.type == VTYPE_BOOL ? key.value.b != 0 : key.value.ui8;
        break;
    case BinaryType::UInt16:
        o = put<uint16_t>(o, key.type == VTYPE_UINT8 ? key.value.ui8 : key.value.ui16);
        break;
    case BinaryType::UInt32:
    case BinaryType::Ipv4:
        o = put<uint32_t>(o, key.value.ui32);
        break;
    case BinaryType::UInt64:
    case BinaryType::Time:
        o = put<uint64_t>(o, key.value.ui64);
        break;
    case BinaryType::Inet:
        if (key.type == VTYPE_IPV4) {
            // As ClickHouse's IPv4ToIPv6 maps it, so that one column and
            // one query take both families.
            const uint32_t a = key.value.ui32;
            std::memset(o, 0, 10);
            o[10] = o[11] = 0xff;
            o[12] = static_cast<uint8_t>(a >> 24);
            o[13] = static_cast<uint8_t>(a >> 16);
            o[14] = static_cast<uint8_t>(a >> 8);
            o[15] = static_cast<uint8_t>(a);
            o += 16;
            break;
        }
        [[fallthrough]];
    case BinaryType::Ipv6:
        std::memcpy(o, key.value.ptr, 16);
        o += 16;
        break;
    case BinaryType::String: {
        const uint32_t len = length_[col];
        o = put_varint(o, len);
        if (len != 0) std::memcpy(o, key.value.ptr, len);
        o += len;
        break;
    }
    }
    return o;
}

void RowBinaryPacker::pack(const PacketView &p, uint64_t batch, uint32_t row, uint8_t *out) {
    uint8_t *o = out;
    const int64_t sec = p.msg->timestamp_sec;
    // DateTime ends at 2106-02-07T06:28:15Z; a later second is stored as 0.
    o = put<uint32_t>(o, sec >= 0 && sec <= UINT32_MAX ? static_cast<uint32_t>(sec) : 0);
    o = put<uint32_t>(o, static_cast<uint32_t>(p.msg->timestamp_usec));
    o = put_varint(o, host_.size());
    std::memcpy(o, host_.data(), host_.size());
    o += host_.size();
    o = put<uint64_t>(o, writer_);
    o = put<uint64_t>(o, batch);
    o = put<uint32_t>(o, row);
    // Absent columns are a NULL byte each, present ones 0 and the value.
    const size_t columns = types_.size();
    size_t next = 0;
    const auto value = [&](size_t col, const vorel_iret &key) {
        for (; next < col; ++next) // mostly none or one: no call
            *o++ = 1;
        ++next;
        *o++ = 0;
        o = put_value(o, col, key);
    };
    if (ordered_) {
        const int32_t *place_of = place_of_slot_.data();
        const size_t slots = place_of_slot_.size();
        for (uint32_t i = 0; i < p.count; ++i) {
            const KeyRef &k = p.keys[i];
            const int32_t c = k.slot < slots ? place_of[k.slot] : -1;
            if (c >= 0) value(static_cast<size_t>(c), *k.key);
        }
    } else {
        const vorel_iret *const *keys = key_.data();
        for (size_t w = 0; w < present_.size(); ++w)
            for (uint64_t bits = present_[w]; bits != 0; bits &= bits - 1) {
                const size_t col = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
                value(col, *keys[col]);
            }
    }
    for (; next < columns; ++next)
        *o++ = 1;
}

} // namespace voreld

namespace voreld {

// writer, batch and row follow logged_at, logged_at_usec and the host,
// whose length is the same in every row.
void RowBinaryPacker::stamp(uint8_t *row, uint64_t batch, uint32_t number) const {
    uint8_t *o = row + 4 + 4;
    o = put_varint(o, host_.size()) + host_.size() + 8;
    o = put<uint64_t>(o, batch);
    put<uint32_t>(o, number);
}

uint32_t RowBinaryPacker::seconds_of(const uint8_t *row) {
    uint32_t sec;
    std::memcpy(&sec, row, sizeof sec);
    return sec;
}

} // namespace voreld
