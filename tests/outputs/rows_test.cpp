// Rows as the database destinations pack and read them, and the texts they
// derive: UTC times, repaired UTF-8, connection strings without passwords.
#include "outputs/destinations/postgres/postgres_destination.h"
#include "outputs/destinations/database/rows.h"
#include "tests/outputs/row_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace voreld {
namespace {

TEST(Rows, PackedRowsReadBackColumnByColumn) {
    // Slots: the IPv4 and IPv6 tcp.sport share a column; the packet bytes
    // take their count from the length key in the view; an unselected key
    // and one of an unknown type get no column.
    PacketKeys k;
    std::vector<KeyColumn> columns = k.columns();
    columns[7].selected = false; // ip.ttl
    const vorel_iret odd = key("odd.key", 0x7777);
    columns.push_back({odd.key, odd.type, true, nullptr});
    const RowSchema schema = make_row_schema(columns);
    std::vector<std::string> names;
    for (const RowColumn &c : schema.columns)
        names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"tcp_sport", "raw_pkt", "raw_pktlen", "oob_prefix",
                                               "ip6_saddr", "tcp_syn"}));
    EXPECT_EQ(schema.column_of_slot[5], schema.column_of_slot[0]);
    EXPECT_EQ(schema.column_of_slot[7], -1);
    EXPECT_EQ(schema.column_of_slot[8], -1);

    vorel_iret *keys = k.keys;
    vorel_packet_msg *msg = k.msg;
    const KeyRef first[] = {{1, &keys[1]}, {2, &keys[2]}, {3, &keys[3]}, {4, &keys[4]},
                            {5, &keys[5]}, {6, &keys[6]}, {7, &keys[7]}};
    // Without its length key in the view, the packet bytes are empty.
    const KeyRef second[] = {{1, &keys[1]}, {6, &keys[6]}};

    RowPacker packer(schema);
    ByteBuffer buffer;
    for (const PacketView &view : {PacketView{msg, first, 7}, PacketView{msg, second, 2}}) {
        const size_t n = packer.measure(view);
        packer.pack(view, buffer.room(n));
        buffer.grow(n);
    }

    RowReader row(schema, buffer.data(), buffer.size());
    ASSERT_TRUE(row.next());
    EXPECT_EQ(row.seconds(), 1700000000);
    EXPECT_EQ(row.micros(), 42u);
    EXPECT_EQ(row.field(0).number, 443u);
    ASSERT_EQ(row.field(1).length, 3u);
    EXPECT_EQ(std::memcmp(row.field(1).data, k.bytes, 3), 0);
    EXPECT_EQ(row.field(2).number, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(row.field(3).data), row.field(3).length),
              k.prefix);
    ASSERT_EQ(row.field(4).length, 16u);
    EXPECT_EQ(std::memcmp(row.field(4).data, k.addr, 16), 0);
    EXPECT_EQ(row.field(5).number, 1u);
    ASSERT_TRUE(row.next());
    EXPECT_TRUE(row.has(1));
    EXPECT_EQ(row.field(1).length, 0u);
    EXPECT_TRUE(row.has(5));
    for (size_t c : {0, 2, 3, 4})
        EXPECT_FALSE(row.has(c)) << "column " << c << " left over from the row before";
    EXPECT_FALSE(row.next());
}

// A connection's keys: an address of either family under one name shares
// one Inet column (4 or 16 bytes, network order), and 64-bit counts and
// nanosecond time stamps keep all their bits.
TEST(Rows, ConnectionAddressesCountsAndTimes) {
    vorel_iret keys[] = {key("orig.saddr", VTYPE_IPV4), key("orig.saddr", VTYPE_IPV6),
                         key("orig.bytes", VTYPE_UINT64), key("ct.stop", VTYPE_TIME_NS)};
    std::vector<KeyColumn> columns;
    for (const vorel_iret &k : keys)
        columns.push_back({k.key, k.type, true, nullptr});
    const RowSchema schema = make_row_schema(columns);
    ASSERT_EQ(schema.columns.size(), 3u);
    EXPECT_EQ(schema.columns[0].kind, ColumnKind::Inet);
    EXPECT_EQ(schema.column_of_slot[1], 0);
    EXPECT_EQ(schema.columns[1].kind, ColumnKind::Uint64);
    EXPECT_EQ(schema.columns[2].kind, ColumnKind::Time);

    uint8_t addr[16] = {0xfd, 0x58, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    keys[0].value.ui32 = 0x0a3a0101; // 10.58.1.1
    keys[1].value.ptr = addr;
    keys[2].value.ui64 = 0x123456789abcull;
    keys[3].value.ui64 = 1798205186639488764ull;
    alignas(8) uint8_t msg_bytes[sizeof(vorel_packet_msg)] = {};
    auto *msg = reinterpret_cast<vorel_packet_msg *>(msg_bytes);
    const KeyRef v4[] = {{0, &keys[0]}, {2, &keys[2]}, {3, &keys[3]}};
    const KeyRef v6[] = {{1, &keys[1]}};
    RowPacker packer(schema);
    ByteBuffer buffer;
    for (const PacketView &view : {PacketView{msg, v4, 3}, PacketView{msg, v6, 1}}) {
        const size_t n = packer.measure(view);
        packer.pack(view, buffer.room(n));
        buffer.grow(n);
    }
    RowReader row(schema, buffer.data(), buffer.size());
    ASSERT_TRUE(row.next());
    ASSERT_EQ(row.field(0).length, 4u);
    const uint8_t want4[] = {10, 58, 1, 1};
    EXPECT_EQ(std::memcmp(row.field(0).data, want4, 4), 0);
    EXPECT_EQ(row.field(1).wide, 0x123456789abcull);
    EXPECT_EQ(row.field(2).wide, 1798205186639488764ull);
    ASSERT_TRUE(row.next());
    ASSERT_EQ(row.field(0).length, 16u);
    EXPECT_EQ(std::memcmp(row.field(0).data, addr, 16), 0);
    EXPECT_FALSE(row.has(1));
    EXPECT_FALSE(row.next());
}

TEST(Rows, UtcTimeMatchesTheCalendar) {
    for (const int64_t sec : {int64_t{0}, int64_t{951782400} /* 2000-02-29 */,
                              int64_t{1709164799} /* 2024-02-28 23:59:59 */, int64_t{1709251199},
                              int64_t{4102444800} /* 2100-01-01 */, int64_t{1700000000}}) {
        for (const uint32_t usec : {0u, 5u, 999999u}) {
            char got[kUtcTimeLength + 4] = {};
            put_utc_time(got, sec, usec);
            const time_t t = static_cast<time_t>(sec);
            tm utc{};
            gmtime_r(&t, &utc);
            char want[40];
            std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &utc);
            std::snprintf(want + 19, sizeof want - 19, ".%06u", usec);
            EXPECT_EQ(std::string(got, kUtcTimeLength), want) << sec;
        }
    }
}

TEST(Rows, TextsBecomeValidUtf8AsJsonReadersSeeThem) {
    const struct {
        std::string in;
        bool valid;
        std::string out; // when not valid
    } cases[] = {
        {"plain text", true, ""},
        {"caf\xc3\xa9 \xe2\x82\xac", true, ""},
        {"a\xff", false, "a\xef\xbf\xbd"},                              // not ÿ (C3 BF)
        {"\xc3", false, "\xef\xbf\xbd"},                                // cut short
        {"\xc0\xaf!", false, "\xef\xbf\xbd\xef\xbf\xbd!"},                  // overlong
        {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // a surrogate
    };
    for (const auto &c : cases) {
        std::string out;
        const bool valid =
            to_utf8(reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size(), out);
        EXPECT_EQ(valid, c.valid) << c.in;
        if (!c.valid) {
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST(Rows, ConnectionStringsLoseTheirPasswords) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"postgresql://u:secret@h/db", "postgresql://u:***@h/db"},
        {"postgresql://u@h/db?password=secret&sslmode=require",
         "postgresql://u@h/db?password=***&sslmode=require"},
        {"postgres:///db?host=/run/pg&pass%77ord=secret",
         "postgres:///db?host=/run/pg&pass%77ord=***"},
        {"postgresql://u:p%40ss@h:5432,h2/db?sslpassword=key",
         "postgresql://u:***@h:5432,h2/db?sslpassword=***"},
        {"postgresql://h/db?user=u", "postgresql://h/db?user=u"},
        {"postgresql://u:secret@[::1]/db", "postgresql://u:***@[::1]/db"},
        {"host=/tmp password='a b\\' c' dbname=x", "host=/tmp password=*** dbname=x"},
        {"dbname=x password = secret", "dbname=x password = ***"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mask_conninfo(c.in), c.out) << c.in;
}

// Only a host that the resolver must look up widens the confined run to
// UDP and the resolver's files.
TEST(Rows, ConnectionStringsThatLookUpAName) {
    ::unsetenv("PGHOST");
    ::unsetenv("PGHOSTADDR");
    ::unsetenv("PGSERVICE");
    const struct {
        const char *conninfo;
        bool lookup;
    } cases[] = {
        {"postgresql:///db", false},                              // the default socket
        {"postgresql:///db?host=/run/postgresql", false},         // a socket folder
        {"postgresql://%2Frun%2Fpg/db", false},                   // the same, encoded
        {"postgresql://192.0.2.7:5432/db", false},                // an address
        {"postgresql://u@[2001:db8::1]/db", false},               // an IPv6 address
        {"postgresql://db.example.net/db?hostaddr=192.0.2.7", false},
        {"postgresql://db.example.net/db", true},
        {"postgresql://192.0.2.7,db2.example.net/db", true},      // the second is a name
        {"postgresql://a.example,b.example/db?hostaddr=192.0.2.1,", true},
        {"postgresql://a.example,b.example/db?hostaddr=192.0.2.1,192.0.2.2", false},
        {"host=localhost dbname=x", true},
        {"service=fleet", true},                                  // its file may name a host
        {"postgresql://h/db?port=notaport&x", false},             // refused before connecting
    };
    for (const auto &c : cases)
        EXPECT_EQ(looks_up_host_names(c.conninfo), c.lookup) << c.conninfo;
    // A host from the environment counts as one from the URI.
    ::setenv("PGHOST", "db.example.net", 1);
    EXPECT_TRUE(looks_up_host_names("postgresql:///db"));
    ::unsetenv("PGHOST");
}

} // namespace
} // namespace voreld
