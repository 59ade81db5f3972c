#include "outputs/destinations/row_binary.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace voreld {

namespace {

// Seconds and microseconds, both as 32 bits.
constexpr size_t kTimeBytes = 4 + 4;
// The writer's id, the batch and the row number, in the order pack() writes them.
constexpr size_t kIdBytes = 8 + 8 + 4;

template <typename T> uint8_t *put(uint8_t *o, T v) {
    // Little-endian, as RowBinary and this machine's order are.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    // A copy rather than a cast store: after a string of odd length, o has no particular
    // alignment.
    std::memcpy(o, &v, sizeof v);
    return o + sizeof v;
}

// Must agree with put_varint() for every n, as the row's size is counted with one and written with
// the other.
size_t varint_size(uint64_t n) {
    size_t s = 1;
    while (n >= 0x80) {
        n >>= 7;
        ++s;
    }
    return s;
}

// Seven bits a byte, lowest first, the high bit set on all but the last. 300 goes out as AC 02:
// its low seven bits are 2C, with 80 added, and 300 >> 7 is 2.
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
    case BinaryType::Ipv6:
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
    case ColumnKind::Text:
    case ColumnKind::Bytes:
        return BinaryType::String;
    }
    return BinaryType::String;
}

RowBinaryPacker::RowBinaryPacker(const RowSchema &schema, std::string host, uint64_t writer)
    : schema_(schema), host_(std::move(host)), writer_(writer) {
    const size_t n = schema.columns.size();
    types_.reserve(n);
    for (const RowColumn &c : schema.columns)
        types_.push_back(binary_type(c));
    key_.assign(n, nullptr);
    stamp_.assign(n, 0);
    length_.assign(n, 0);
    fixed_ = kTimeBytes + varint_size(host_.size()) + host_.size() + kIdBytes + n;
}

size_t RowBinaryPacker::measure(const PacketView &p) {
    if (++generation_ == 0) { // after 4 billion rows: the marks afresh
        std::fill(stamp_.begin(), stamp_.end(), 0);
        generation_ = 1;
    }
    size_t n = fixed_;
    const size_t slots = schema_.column_of_slot.size();
    for (uint32_t i = 0; i < p.count; ++i) {
        const KeyRef &k = p.keys[i];
        const int32_t c = k.slot < slots ? schema_.column_of_slot[k.slot] : -1;
        if (c < 0) continue;
        const auto col = static_cast<size_t>(c);
        const vorel_iret &key = *k.key;
        const BinaryType t = types_[col];
        // A second slot of one column (tcp.sport of IPv4 and IPv6): the first wins.
        if (stamp_[col] == generation_) continue;
        uint32_t len = 0;
        if (t == BinaryType::Ipv6) {
            if (key.value.ptr == nullptr) continue; // NULL
            n += 16;
        } else if (t == BinaryType::String) {
            if (schema_.columns[col].kind == ColumnKind::Text) {
                const auto *s = static_cast<const char *>(key.value.ptr);
                const size_t l = s != nullptr ? std::strlen(s) : 0;
                len = static_cast<uint32_t>(l < UINT32_MAX ? l : 0);
            } else {
                const vorel_iret *lk = schema_.columns[col].length_key;
                if (key.value.ptr != nullptr && lk != nullptr && holds(p, lk))
                    len = lk->value.ui32;
            }
            n += varint_size(len) + len;
        } else {
            n += value_size(t);
        }
        stamp_[col] = generation_;
        key_[col] = &key;
        length_[col] = len;
    }
    return n;
}

void RowBinaryPacker::pack(const PacketView &p, uint64_t batch, uint32_t row, uint8_t *out) {
    uint8_t *o = out;
    const int64_t sec = p.msg->timestamp_sec;
    o = put<uint32_t>(o, sec > 0 && sec <= UINT32_MAX ? static_cast<uint32_t>(sec) : 0);
    o = put<uint32_t>(o, static_cast<uint32_t>(p.msg->timestamp_usec));
    o = put_varint(o, host_.size());
    std::memcpy(o, host_.data(), host_.size());
    o += host_.size();
    o = put<uint64_t>(o, writer_);
    o = put<uint64_t>(o, batch);
    o = put<uint32_t>(o, row);
    const size_t n = types_.size();
    for (size_t c = 0; c < n; ++c) {
        if (stamp_[c] != generation_) {
            *o++ = 1;
            continue;
        }
        *o++ = 0;
        const vorel_iret &key = *key_[c];
        switch (types_[c]) {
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
        case BinaryType::Ipv6:
            std::memcpy(o, key.value.ptr, 16);
            o += 16;
            break;
        case BinaryType::String: {
            const uint32_t len = length_[c];
            o = put_varint(o, len);
            if (len != 0) std::memcpy(o, key.value.ptr, len);
            o += len;
            break;
        }
        }
    }
}

} // namespace voreld
