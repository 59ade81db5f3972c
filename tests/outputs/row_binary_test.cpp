// ClickHouse's RowBinary rows as the packer writes them, byte by byte, and
// the clickhouse:// URLs the destination takes, with their passwords hidden.
#include "outputs/destinations/clickhouse/clickhouse_destination.h"
#include "outputs/destinations/clickhouse/row_binary.h"
#include "tests/outputs/row_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace voreld {
namespace {

struct Expected {
    std::vector<uint8_t> bytes;
    template <typename T> void le(T v) {
        for (size_t i = 0; i < sizeof v; ++i)
            bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    }
    void raw(const void *p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const uint8_t *>(p),
                     static_cast<const uint8_t *>(p) + n);
    }
    void head(uint64_t batch, uint32_t row) {
        le<uint32_t>(1700000000);
        le<uint32_t>(42);
        bytes.push_back(3);
        raw("fw1", 3);
        le<uint64_t>(0x1122334455667788ull);
        le<uint64_t>(batch);
        le<uint32_t>(row);
    }
};

TEST(RowBinary, RowsByteByByteInTableOrder) {
    // The table places a column after its last slot, so both families' keys
    // come in table order.
    PacketKeys k;
    const std::vector<KeyColumn> columns = k.columns();
    const RowSchema schema = make_row_schema(columns);
    RowBinaryPacker packer(schema, "fw1", 0x1122334455667788ull);
    std::vector<std::string> order;
    for (const uint32_t c : packer.order())
        order.push_back(schema.columns[c].name);
    EXPECT_EQ(order, (std::vector<std::string>{"raw_pkt", "raw_pktlen", "oob_prefix", "ip6_saddr",
                                               "tcp_sport", "tcp_syn", "ip_ttl"}));

    vorel_iret *keys = k.keys;
    vorel_packet_msg *msg = k.msg;
    // An IPv6 packet in table order; a view whose keys do not come in table
    // order (tcp.sport of slot 0 stands behind ip6.saddr), with a second
    // tcp.sport that loses to the first and an IPv6 address that is NULL.
    const KeyRef six[] = {{1, &keys[1]}, {2, &keys[2]}, {3, &keys[3]},
                          {4, &keys[4]}, {5, &keys[5]}, {6, &keys[6]}};
    vorel_iret no_addr = keys[4];
    no_addr.value.ptr = nullptr;
    const KeyRef four[] = {{0, &keys[0]}, {4, &no_addr}, {5, &keys[5]}, {7, &keys[7]}};
    // Without its length key in the view, the packet bytes are empty.
    const KeyRef bare[] = {{1, &keys[1]}};

    Expected want;
    want.head(9, 0);
    want.raw("\0\3\x45\x00\xff", 5);           // raw_pkt
    want.raw("\0", 1), want.le<uint32_t>(3);   // raw_pktlen
    want.raw("\0\6drop \xff", 8);              // oob_prefix
    want.raw("\0", 1), want.raw(k.addr, 16);   // ip6_saddr
    want.raw("\0", 1), want.le<uint16_t>(443); // tcp_sport
    want.raw("\0\1", 2);                       // tcp_syn
    want.raw("\1", 1);                         // ip_ttl
    want.head(9, 1);
    want.raw("\1\1\1\1\0", 5), want.le<uint16_t>(80); // tcp_sport from the first slot
    want.raw("\1\0\x40", 3);
    want.head(9, 2);
    want.raw("\0\0\1\1\1\1\1\1", 8);

    ByteBuffer buffer;
    uint32_t row = 0;
    for (const PacketView &view :
         {PacketView{msg, six, 6}, PacketView{msg, four, 4}, PacketView{msg, bare, 1}}) {
        const size_t n = packer.measure(view);
        uint8_t *at = buffer.room(n);
        packer.pack(view, 9, row++, at);
        buffer.grow(n);
    }
    EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size()), want.bytes);
}

TEST(RowBinary, ConnectionRowsCountersTimesAndBothFamiliesInOneColumn) {
    // A connection's keys as the registry has them: the head, the IPv4
    // addresses, the IPv6 ones under the same names, then counters and times.
    vorel_iret keys[] = {
        key("ct.id", VTYPE_UINT32),     key("orig.saddr", VTYPE_IPV4),
        key("reply.saddr", VTYPE_IPV4), key("orig.saddr", VTYPE_IPV6),
        key("reply.saddr", VTYPE_IPV6), key("orig.bytes", VTYPE_UINT64),
        key("ct.start", VTYPE_TIME_NS),
    };
    std::vector<KeyColumn> columns;
    for (const vorel_iret &k : keys)
        columns.push_back({k.key, k.type, true, nullptr});
    const RowSchema schema = make_row_schema(columns);
    RowBinaryPacker packer(schema, "fw1", 0x1122334455667788ull);
    std::vector<BinaryType> types;
    for (const uint32_t c : packer.order())
        types.push_back(binary_type(schema.columns[c]));
    EXPECT_EQ(types,
              (std::vector<BinaryType>{BinaryType::UInt32, BinaryType::Inet, BinaryType::Inet,
                                       BinaryType::UInt64, BinaryType::Time}));

    keys[0].value.ui32 = 0xdeadbeef;
    keys[1].value.ui32 = 0xcb007107; // 203.0.113.7
    keys[2].value.ui32 = 0;          // 0.0.0.0: an address, though its bits are all zero
    uint8_t addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    keys[3].value.ptr = addr;
    keys[4].value.ptr = nullptr; // no address: NULL
    keys[5].value.ui64 = (uint64_t{1} << 40) + 5;
    keys[6].value.ui64 = 1700000000123456789ull;
    alignas(8) uint8_t msg_bytes[sizeof(vorel_packet_msg)] = {};
    auto *msg = reinterpret_cast<vorel_packet_msg *>(msg_bytes);
    msg->timestamp_sec = 1700000000;
    msg->timestamp_usec = 42;
    const KeyRef four[] = {
        {0, &keys[0]}, {1, &keys[1]}, {2, &keys[2]}, {5, &keys[5]}, {6, &keys[6]}};
    const KeyRef six[] = {{0, &keys[0]}, {3, &keys[3]}, {4, &keys[4]}};

    Expected want;
    want.head(3, 0);
    want.raw("\0", 1), want.le<uint32_t>(0xdeadbeef);
    want.raw("\0\0\0\0\0\0\0\0\0\0\0\xff\xff\xcb\x00\x71\x07", 17);
    want.raw("\0\0\0\0\0\0\0\0\0\0\0\xff\xff\0\0\0\0", 17);
    want.raw("\0", 1), want.le<uint64_t>((uint64_t{1} << 40) + 5);
    want.raw("\0", 1), want.le<uint64_t>(1700000000123456789ull);
    want.head(3, 1);
    want.raw("\0", 1), want.le<uint32_t>(0xdeadbeef);
    want.raw("\0", 1), want.raw(addr, 16);
    want.raw("\1\1\1", 3);

    ByteBuffer buffer;
    uint32_t row = 0;
    for (const PacketView &view : {PacketView{msg, four, 5}, PacketView{msg, six, 3}}) {
        const size_t n = packer.measure(view);
        uint8_t *at = buffer.room(n);
        packer.pack(view, 3, row++, at);
        buffer.grow(n);
    }
    EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size()), want.bytes);
}

TEST(ClickHouseUrl, WhatItTakesAndRefuses) {
    ClickHouseTarget t;
    std::string error;
    ASSERT_TRUE(parse_clickhouse_url("clickhouse://db.example.net/firewall", t, error)) << error;
    EXPECT_EQ(t.host, "db.example.net");
    EXPECT_EQ(t.port, 8123);
    EXPECT_EQ(t.database, "firewall");
    EXPECT_EQ(t.user, "default");
    EXPECT_FALSE(t.https);
    ASSERT_TRUE(parse_clickhouse_url("clickhouses://fw%40a:p%3Ass%40@[2001:db8::1]:9443/?table=fw1",
                                     t, error))
        << error;
    EXPECT_TRUE(t.https);
    EXPECT_EQ(t.user, "fw@a");
    EXPECT_EQ(t.password, "p:ss@");
    EXPECT_EQ(t.host, "2001:db8::1");
    EXPECT_EQ(t.port, 9443);
    EXPECT_EQ(t.database, "default");
    EXPECT_EQ(t.table, "fw1");
    ASSERT_TRUE(parse_clickhouse_url("clickhouses://u@h?password_file=/etc/p", t, error)) << error;
    EXPECT_EQ(t.port, 8443);
    EXPECT_EQ(t.password_file, "/etc/p");
    EXPECT_FALSE(t.password_in_url);

    const char *refused[] = {
        "clickhouse:///db",                        // no host
        "clickhouse://h:0/db",                     // port
        "clickhouse://h:65536/db",                 // port
        "clickhouse://h:80x/db",                   // port
        "clickhouse://h/db?user=x",                // unknown parameter
        "clickhouse://h/db?table",                 // no value
        "clickhouse://u:%zz@h/db",                 // bad percent-encoding
        "clickhouse://u%0a:x@h/db",                // a header break in the user
        "clickhouse://u:a%0d%0aX:y@h/db",          // and in the password
        "clickhouse://h%2fx/db",                   // not a host name
        "clickhouse://[::1/db",                    // no ]
        "clickhouse://u:pw@h/db?password_file=/p", // two passwords
        "clickhouse://h/db#x",                     // a fragment
        "clickhouse://h/db?ca_file=/c",            // certificates for plain HTTP
    };
    for (const char *url : refused) {
        EXPECT_FALSE(parse_clickhouse_url(url, t, error)) << url;
        EXPECT_EQ(error.find("pw@"), std::string::npos) << error;
    }
    EXPECT_EQ(mask_clickhouse_url("clickhouse://u:s3cr%3At@h:1/db?table=t"),
              "clickhouse://u:***@h:1/db?table=t");
    EXPECT_EQ(mask_clickhouse_url("clickhouse://u@h/db"), "clickhouse://u@h/db");
    EXPECT_EQ(mask_clickhouse_url("clickhouse://h/db?x=a:b@c"), "clickhouse://h/db?x=a:b@c");
}

} // namespace
} // namespace voreld
