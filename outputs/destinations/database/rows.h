// Packets as database rows: which keys become which columns, and a row
// packed into a batch buffer by the packet thread (copies of the values,
// no formatting) and read back by a database's writer thread.
#pragma once

#include "outputs/formats/line_format.h"
#include "outputs/formats/packet_view.h"

#include <voreld/voreld.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace voreld {

// What a column holds; each database picks its own SQL type for it.
enum class ColumnKind : uint8_t {
    Small,  // 8- and 16-bit integers
    Uint32, // 32-bit integers
    Bool,
    Ipv4,
    Ipv6,
    Text,
    Bytes,
    Uint64, // 64-bit counts
    Time,   // nanoseconds since 1970, UTC
    Inet,   // an IPv4 or an IPv6 address: keys of one name in both families
};

struct RowColumn {
    std::string name; // the key's name with '_' for '.'
    ColumnKind kind;
    const vorel_iret *length_key; // for Bytes
    uint16_t type;                // VTYPE_* of its keys (the widest, for Small)
};

// The columns are the selected keys of a type a row can hold, in slot
// order; logged_at and host come before them in every table. Slots of one
// name (tcp.sport of IPv4 and of IPv6) share its column; an IPv4 and an
// IPv6 address of one name (a connection's orig.saddr) share an Inet one.
struct RowSchema {
    std::vector<RowColumn> columns;
    std::vector<int32_t> column_of_slot; // -1: no column
};

RowSchema make_row_schema(const std::vector<KeyColumn> &keys);
std::string column_name(const std::string &key);
// An SQL identifier in double quotes, as both databases take it.
std::string quote_identifier(const std::string &name);

// The columns a table needs, logged_at and host first, each with the SQL
// type that a database gives it.
struct TableColumn {
    std::string name;
    const char *type;
};
struct SqlTypes {
    const char *time;
    const char *text;
    const char *(*of)(ColumnKind);
};
std::vector<TableColumn> table_columns(const RowSchema &schema, const SqlTypes &types);
// Columns that hold either family's address (saddr: ip_saddr, else
// ip6_saddr), computed by the database from the two columns it stores, so
// that one query sees both families at no cost in row bytes. A table that
// has one of the two gets the other as well (NULL where never written),
// so that what computes it always has both.
struct EitherFamilyColumn {
    const char *name;
    const char *ipv4; // the IPv4 key's column
    const char *ipv6; // the IPv6 key's
};
// Those whose IPv4 or IPv6 column the schema has.
std::vector<EitherFamilyColumn> either_family_columns(const RowSchema &schema);
// "CREATE TABLE ... (name type, ...)" after the given head.
std::string create_table_sql(const std::string &head, const std::vector<TableColumn> &columns);

// A growing byte buffer that never zeroes what it hands out.
class ByteBuffer {
  public:
    uint8_t *data() { return data_.get(); }
    const uint8_t *data() const { return data_.get(); }
    size_t size() const { return size_; }
    void clear() { size_ = 0; }
    // Room for n more bytes behind size(); grow() then counts them in.
    uint8_t *room(size_t n) {
        if (cap_ - size_ < n) make_room(n);
        return data_.get() + size_;
    }
    void grow(size_t n) { size_ += n; }
    void shrink_to(size_t n) { size_ = n; }

  private:
    void make_room(size_t n);
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t cap_ = 0;
};

// Rows packed one behind the other:
//   u32 row size, i64 seconds, u32 microseconds, u16 fields,
//   then per present column: u16 column, and its value: u32 for numbers,
//   booleans and IPv4 addresses; u64 for 64-bit counts and time stamps;
//   u32 length and the bytes for texts, byte strings, IPv6 addresses (16,
//   or 0 for none) and Inet addresses (4 or 16, network order). Host byte
//   order throughout: only this process reads it.
class RowPacker {
  public:
    explicit RowPacker(const RowSchema &schema) : schema_(schema) {}

    // The packed size of the packet's row; remembers the lengths it found
    // for pack().
    size_t measure(const PacketView &p);
    // Writes the row measured last at out (measure()'s size of room).
    void pack(const PacketView &p, uint8_t *out) const;

  private:
    const RowSchema &schema_;
    std::vector<uint32_t> lengths_; // per present key of the last measure()
};

// Kinds whose values are a length and bytes.
inline bool has_length(ColumnKind kind) {
    return kind == ColumnKind::Text || kind == ColumnKind::Bytes || kind == ColumnKind::Ipv6 ||
           kind == ColumnKind::Inet;
}
// Kinds whose values take 64 bits.
inline bool is_wide(ColumnKind kind) {
    return kind == ColumnKind::Uint64 || kind == ColumnKind::Time;
}

// One field of a row as the writer thread sees it.
struct Field {
    uint64_t wide;       // 64-bit counts and time stamps
    uint32_t number;     // numbers, booleans, IPv4 addresses
    const uint8_t *data; // texts and byte strings
    uint32_t length;
};

// Walks the packed rows of a buffer; a writer thread uses one per batch.
class RowReader {
  public:
    RowReader(const RowSchema &schema, const uint8_t *p, size_t n)
        : schema_(schema), p_(p), end_(p + n), fields_(schema.columns.size()),
          present_(schema.columns.size(), 0) {}

    // The next row, or false at the end.
    bool next();
    int64_t seconds() const { return sec_; }
    uint32_t micros() const { return usec_; }
    // Whether column c is in the row, and its value when it is.
    bool has(size_t c) const { return present_[c] == generation_; }
    // The row's columns, in the order they came.
    const std::vector<uint16_t> &columns() const { return order_; }
    const Field &field(size_t c) const { return fields_[c]; }

  private:
    const RowSchema &schema_;
    const uint8_t *p_;
    const uint8_t *end_;
    std::vector<Field> fields_;
    std::vector<uint32_t> present_; // generation_ for the current row's columns
    std::vector<uint16_t> order_;
    uint32_t generation_ = 0;
    int64_t sec_ = 0;
    uint32_t usec_ = 0;
};

// Texts go into databases as valid UTF-8: each byte that is not part of a
// valid sequence becomes U+FFFD, as a JSON reader gets it from the line
// outputs' \ufffd. True when [p, p + n) was valid already (out is left
// alone then).
bool to_utf8(const uint8_t *p, size_t n, std::string &out);

// "YYYY-MM-DD HH:MM:SS.ffffff" in UTC at out (26 bytes).
void put_utc_time(char *out, int64_t sec, uint32_t usec);
inline constexpr size_t kUtcTimeLength = 26;
// Whether sec falls in the years 0 to 9999 that put_utc_time writes (and
// the line outputs' time key): a second beyond is stored as NULL. 0 is
// 1970-01-01, a time like any other.
inline bool utc_time_fits(int64_t sec) {
    return sec >= -62167219200 && sec <= 253402300799;
}

// The machine's name for the host column, or given.
std::string host_name(const std::string &given);

} // namespace voreld
