// Rows in ClickHouse's RowBinary, packed by the packet thread straight into
// a batch buffer that the writer thread then sends as it is: no second
// pass, no allocation per row. Every table column in order, little-endian:
//   logged_at UInt32 (seconds), logged_at_usec UInt32, host String,
//   writer UInt64, batch UInt64, row UInt32,
//   then per key column Nullable(T): a byte 1 for NULL, or 0 and the value.
// T is UInt8, UInt16, UInt32 or UInt64 for integers and booleans, UInt32
// (or IPv4, the same bytes) for IPv4 addresses, FixedString(16) (or IPv6)
// for IPv6 addresses and for a connection's addresses of either family
// (IPv4 ones mapped, ::ffff:a.b.c.d), UInt64 (or DateTime64(9), the same
// bytes) for nanosecond time stamps, String (a varint length and the
// bytes) for texts and bytes.
#pragma once

#include "outputs/destinations/database/rows.h"

#include <cstdint>
#include <string>
#include <vector>

namespace voreld {

// The ClickHouse type of a key column's values (without Nullable).
enum class BinaryType : uint8_t { UInt8, UInt16, UInt32, UInt64, Time, Ipv4, Ipv6, Inet, String };
BinaryType binary_type(const RowColumn &column);

class RowBinaryPacker {
  public:
    RowBinaryPacker(const RowSchema &schema, std::string host, uint64_t writer);

    // The key columns in the table's order: indexes into schema.columns.
    // Each column stands behind every slot that it follows in its family
    // (tcp.sport behind ip.ttl and behind ip6.hoplimit), so that a packet's
    // keys come in table order as the cycle hands them over.
    const std::vector<uint32_t> &order() const { return order_; }

    // The packed size of the packet's row; remembers what it found for pack().
    size_t measure(const PacketView &p);
    // Writes the row measured last at out (measure()'s size of room).
    void pack(const PacketView &p, uint64_t batch, uint32_t row, uint8_t *out);
    // Numbers a row packed before its batch was known (by the packet
    // thread, for the writer thread to place), and reads its seconds.
    void stamp(uint8_t *row, uint64_t batch, uint32_t number) const;
    static uint32_t seconds_of(const uint8_t *row);

  private:
    size_t measure_unordered(const PacketView &p, uint32_t from, size_t n);
    uint32_t string_length(const PacketView &p, const vorel_iret &key, size_t place) const;
    uint8_t *put_value(uint8_t *o, size_t place, const vorel_iret &key) const;

    std::vector<uint32_t> order_;
    std::vector<int32_t> place_of_slot_; // -1: no column
    // Per place: the type, its value's bytes (0: a String, a length and the
    // bytes), whether it is a text, the length key of bytes.
    std::vector<BinaryType> types_;
    std::vector<uint8_t> size_;
    std::vector<uint8_t> text_;
    std::vector<const vorel_iret *> length_key_;
    std::string host_;
    uint64_t writer_;
    size_t fixed_; // a row whose key columns are all NULL
    // The last measure()'s columns: whether the packet's keys came in table
    // order (nearly every packet), else a bit per present place and its
    // key; per place the length of a String.
    bool ordered_ = true;
    std::vector<uint64_t> present_;
    std::vector<const vorel_iret *> key_;
    std::vector<uint32_t> length_;
};

} // namespace voreld
