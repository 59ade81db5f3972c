#include "outputs/destinations/database/rows.h"

#include "outputs/formats/digits.h"
#include "outputs/formats/escape.h"

#include <unistd.h>

#include <climits>

namespace voreld {

namespace {

constexpr size_t kRowHeader = 4 + 8 + 4 + 2;
constexpr size_t kFieldHead = 2;
constexpr size_t kNumberField = kFieldHead + 4;
constexpr size_t kLengthField = kFieldHead + 4; // plus the bytes
constexpr size_t kWideField = kFieldHead + 8;

bool kind_of(uint16_t type, ColumnKind &kind) {
    switch (type) {
    case VTYPE_UINT8:
    case VTYPE_UINT16:
        kind = ColumnKind::Small;
        return true;
    case VTYPE_UINT32:
        kind = ColumnKind::Uint32;
        return true;
    case VTYPE_BOOL:
        kind = ColumnKind::Bool;
        return true;
    case VTYPE_IPV4:
        kind = ColumnKind::Ipv4;
        return true;
    case VTYPE_IPV6:
        kind = ColumnKind::Ipv6;
        return true;
    case VTYPE_STRING:
        kind = ColumnKind::Text;
        return true;
    case VTYPE_BYTES:
        kind = ColumnKind::Bytes;
        return true;
    case VTYPE_UINT64:
        kind = ColumnKind::Uint64;
        return true;
    case VTYPE_TIME_NS:
        kind = ColumnKind::Time;
        return true;
    default:
        return false;
    }
}

template <typename T> void put(uint8_t *&o, T v) {
    std::memcpy(o, &v, sizeof v);
    o += sizeof v;
}
template <typename T> T get(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t number_of(const vorel_iret &key, ColumnKind kind) {
    switch (kind) {
    case ColumnKind::Small:
        return key.type == VTYPE_UINT8 ? key.value.ui8 : key.value.ui16;
    case ColumnKind::Bool:
        return key.value.b != 0;
    default:
        return key.value.ui32;
    }
}

// The byte count of a Bytes key: its length key's, when the packet's view
// holds that.
uint32_t bytes_length(const PacketView &p, const vorel_iret &key, const vorel_iret *length_key) {
    if (key.value.ptr == nullptr || length_key == nullptr || !holds(p, length_key)) return 0;
    return length_key->value.ui32;
}

// What a row holds of a value of a kind that has_length().
uint32_t length_of(const PacketView &p, const vorel_iret &key, const RowColumn &col) {
    switch (col.kind) {
    case ColumnKind::Text: {
        const auto *s = static_cast<const char *>(key.value.ptr);
        const size_t len = s != nullptr ? std::strlen(s) : 0;
        return static_cast<uint32_t>(len < UINT32_MAX ? len : 0);
    }
    case ColumnKind::Bytes:
        return bytes_length(p, key, col.length_key);
    case ColumnKind::Inet:
        if (key.type == VTYPE_IPV4) return 4;
        return key.value.ptr != nullptr ? 16 : 0;
    default: // Ipv6: 16 bytes, or none
        return key.value.ptr != nullptr ? 16 : 0;
    }
}

} // namespace

std::string column_name(const std::string &key) {
    std::string out = key;
    for (char &c : out)
        if (c == '.') c = '_';
    return out;
}

std::string quote_identifier(const std::string &name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::vector<TableColumn> table_columns(const RowSchema &schema, const SqlTypes &types) {
    std::vector<TableColumn> out = {{"logged_at", types.time}, {"host", types.text}};
    for (const RowColumn &c : schema.columns)
        out.push_back({c.name, types.of(c.kind)});
    return out;
}

namespace {
const EitherFamilyColumn kEitherFamily[] = {
    {"saddr", "ip_saddr", "ip6_saddr"},
    {"daddr", "ip_daddr", "ip6_daddr"},
};
} // namespace

std::vector<EitherFamilyColumn> either_family_columns(const RowSchema &schema) {
    std::vector<EitherFamilyColumn> out;
    for (const EitherFamilyColumn &e : kEitherFamily)
        for (const RowColumn &c : schema.columns)
            if (c.name == e.ipv4 || c.name == e.ipv6) {
                out.push_back(e);
                break;
            }
    return out;
}

std::string create_table_sql(const std::string &head, const std::vector<TableColumn> &columns) {
    std::string sql = head + " (";
    for (size_t i = 0; i < columns.size(); ++i)
        sql += (i == 0 ? "" : ", ") + quote_identifier(columns[i].name) + " " + columns[i].type;
    return sql + ")";
}

RowSchema make_row_schema(const std::vector<KeyColumn> &keys) {
    RowSchema s;
    s.column_of_slot.assign(keys.size(), -1);
    for (size_t slot = 0; slot < keys.size(); ++slot) {
        const KeyColumn &k = keys[slot];
        ColumnKind kind;
        if (!k.selected || !kind_of(k.type, kind)) continue;
        const std::string name = column_name(k.name);
        int32_t c = 0;
        while (c < static_cast<int32_t>(s.columns.size()) && s.columns[c].name != name)
            ++c;
        if (c == static_cast<int32_t>(s.columns.size())) {
            s.columns.push_back({name, kind, k.length_key, k.type});
        } else if (s.columns[c].kind != kind) {
            // An address of either family under one name takes both.
            const auto address = [](ColumnKind k) {
                return k == ColumnKind::Ipv4 || k == ColumnKind::Ipv6 || k == ColumnKind::Inet;
            };
            if (!address(s.columns[c].kind) || !address(kind))
                continue; // one name, two kinds: the first slot's keeps the column
            s.columns[c].kind = ColumnKind::Inet;
        } else {
            if (s.columns[c].length_key == nullptr) s.columns[c].length_key = k.length_key;
            if (k.type == VTYPE_UINT16) s.columns[c].type = VTYPE_UINT16;
        }
        s.column_of_slot[slot] = c;
    }
    return s;
}

void ByteBuffer::make_room(size_t n) {
    size_t cap = cap_ < 4096 ? 4096 : cap_;
    while (cap - size_ < n)
        cap *= 2;
    std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    cap_ = cap;
}

size_t RowPacker::measure(const PacketView &p) {
    if (lengths_.size() < schema_.columns.size()) lengths_.resize(schema_.columns.size());
    size_t n = kRowHeader;
    const size_t slots = schema_.column_of_slot.size();
    for (uint32_t i = 0; i < p.count; ++i) {
        const KeyRef &k = p.keys[i];
        const int32_t c = k.slot < slots ? schema_.column_of_slot[k.slot] : -1;
        if (c < 0) continue;
        const RowColumn &col = schema_.columns[static_cast<size_t>(c)];
        if (!has_length(col.kind)) {
            n += is_wide(col.kind) ? kWideField : kNumberField;
            continue;
        }
        const uint32_t len = length_of(p, *k.key, col);
        lengths_[static_cast<size_t>(c)] = len;
        n += kLengthField + len;
    }
    return n;
}

void RowPacker::pack(const PacketView &p, uint8_t *out) const {
    uint8_t *o = out + 4;
    put<int64_t>(o, p.msg->timestamp_sec);
    put<uint32_t>(o, static_cast<uint32_t>(p.msg->timestamp_usec));
    uint8_t *count_at = o;
    o += 2;
    uint16_t fields = 0;
    const size_t slots = schema_.column_of_slot.size();
    for (uint32_t i = 0; i < p.count; ++i) {
        const KeyRef &k = p.keys[i];
        const int32_t c = k.slot < slots ? schema_.column_of_slot[k.slot] : -1;
        if (c < 0) continue;
        const ColumnKind kind = schema_.columns[static_cast<size_t>(c)].kind;
        put<uint16_t>(o, static_cast<uint16_t>(c));
        ++fields;
        if (kind == ColumnKind::Inet && k.key->type == VTYPE_IPV4) {
            const uint32_t a = k.key->value.ui32;
            put<uint32_t>(o, 4);
            const uint8_t b[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                  static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
            std::memcpy(o, b, 4);
            o += 4;
        } else if (has_length(kind)) {
            const uint32_t len = lengths_[static_cast<size_t>(c)];
            put<uint32_t>(o, len);
            if (len != 0) std::memcpy(o, k.key->value.ptr, len);
            o += len;
        } else if (is_wide(kind)) {
            put<uint64_t>(o, k.key->value.ui64);
        } else {
            put<uint32_t>(o, number_of(*k.key, kind));
        }
    }
    std::memcpy(count_at, &fields, 2);
    const auto size = static_cast<uint32_t>(o - out);
    std::memcpy(out, &size, 4);
}

bool RowReader::next() {
    if (static_cast<size_t>(end_ - p_) < kRowHeader) return false;
    const auto size = get<uint32_t>(p_);
    if (size < kRowHeader || size > static_cast<size_t>(end_ - p_)) return false;
    const uint8_t *row_end = p_ + size;
    sec_ = get<int64_t>(p_ + 4);
    usec_ = get<uint32_t>(p_ + 12);
    uint16_t fields = get<uint16_t>(p_ + 16);
    const uint8_t *q = p_ + kRowHeader;
    order_.clear();
    if (++generation_ == 0) { // after 4 billion rows: start the marks afresh
        std::fill(present_.begin(), present_.end(), 0);
        generation_ = 1;
    }
    // The packer wrote it in this process; the checks only keep a slip
    // from reading past the row.
    while (fields-- > 0 && static_cast<size_t>(row_end - q) >= kNumberField) {
        const auto c = get<uint16_t>(q);
        if (c >= fields_.size()) break;
        Field &f = fields_[c];
        if (is_wide(schema_.columns[c].kind)) {
            if (static_cast<size_t>(row_end - q) < kWideField) break;
            f.wide = get<uint64_t>(q + 2);
            q += kWideField;
            if (present_[c] != generation_) order_.push_back(c);
            present_[c] = generation_;
            continue;
        }
        const uint32_t v = get<uint32_t>(q + 2);
        q += kNumberField;
        f.number = v;
        f.data = q;
        f.length = 0;
        if (has_length(schema_.columns[c].kind)) {
            // v is the length; the bytes follow.
            if (v > static_cast<size_t>(row_end - q)) break;
            f.length = v;
            q += v;
        }
        if (present_[c] != generation_) order_.push_back(c);
        present_[c] = generation_;
    }
    p_ = row_end;
    return true;
}

bool to_utf8(const uint8_t *p, size_t n, std::string &out) {
    const uint8_t *end = p + n;
    const uint8_t *q = p;
    while (q < end) {
        if (*q < 0x80) {
            ++q;
            continue;
        }
        const unsigned len = utf8_sequence_length(q, end);
        if (len == 0) break;
        q += len;
    }
    if (q == end) return true;
    out.assign(reinterpret_cast<const char *>(p), static_cast<size_t>(q - p));
    while (q < end) {
        const unsigned len = *q < 0x80 ? 1 : utf8_sequence_length(q, end);
        if (len == 0) {
            out += "\xef\xbf\xbd"; // U+FFFD
            ++q;
        } else {
            out.append(reinterpret_cast<const char *>(q), len);
            q += len;
        }
    }
    return false;
}

void put_utc_time(char *out, int64_t sec, uint32_t usec) {
    // Days to a civil date (proleptic Gregorian), as in H. Hinnant's
    // date algorithms.
    int64_t days = sec / 86400;
    int64_t rem = sec % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yoe + era * 400 + (m <= 2);
    if (y < 0) y = 0;
    if (y > 9999) y = 9999;
    if (usec > 999999) usec = 999999;
    char *o = out;
    o = digits::put_pair(o, static_cast<uint32_t>(y / 100));
    o = digits::put_pair(o, static_cast<uint32_t>(y % 100));
    *o++ = '-';
    o = digits::put_pair(o, static_cast<uint32_t>(m));
    *o++ = '-';
    o = digits::put_pair(o, static_cast<uint32_t>(d));
    *o++ = ' ';
    o = digits::put_pair(o, static_cast<uint32_t>(rem / 3600));
    *o++ = ':';
    o = digits::put_pair(o, static_cast<uint32_t>(rem / 60 % 60));
    *o++ = ':';
    o = digits::put_pair(o, static_cast<uint32_t>(rem % 60));
    *o++ = '.';
    o = digits::put_pair(o, usec / 10000);
    o = digits::put_pair(o, usec / 100 % 100);
    digits::put_pair(o, usec % 100);
}

std::string host_name(const std::string &given) {
    if (!given.empty()) return given;
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

} // namespace voreld
