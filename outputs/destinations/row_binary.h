// Rows in ClickHouse's RowBinary, packed by the packet thread straight into
// a batch buffer that the writer thread then sends as it is: no second
// pass, no allocation per row. Every table column in order, little-endian:
//   logged_at UInt32 (seconds), logged_at_usec UInt32, host String,
//   writer UInt64, batch UInt64, row UInt32,
//   then per key column Nullable(T): a byte 1 for NULL, or 0 and the value.
// T is UInt8, UInt16 or UInt32 for integers and booleans, UInt32 (or IPv4,
// the same bytes) for IPv4 addresses, FixedString(16) (or IPv6) for IPv6
// addresses, String (a varint length and the bytes) for texts and bytes.
#pragma once

#include "outputs/destinations/rows.h"

#include <cstdint>
#include <string>
#include <vector>

namespace voreld {

// The ClickHouse type of a key column's values (without Nullable).
enum class BinaryType : uint8_t { UInt8, UInt16, UInt32, Ipv4, Ipv6, String };
BinaryType binary_type(const RowColumn &column);

class RowBinaryPacker {
  public:
    RowBinaryPacker(const RowSchema &schema, std::string host, uint64_t writer);

    // The packed size of the packet's row; remembers what it found for pack().
    size_t measure(const PacketView &p);
    // Writes the row measured last at out (measure()'s size of room).
    void pack(const PacketView &p, uint64_t batch, uint32_t row, uint8_t *out);

  private:
    const RowSchema &schema_;
    std::vector<BinaryType> types_;
    std::string host_;
    uint64_t writer_;
    size_t fixed_; // a row whose key columns are all NULL
    // Per column: the key of the last measure() when stamp_ says so, and
    // the length of a String.
    std::vector<const vorel_iret *> key_;
    std::vector<uint32_t> stamp_;
    std::vector<uint32_t> length_;
    uint32_t generation_ = 0;
};

} // namespace voreld
