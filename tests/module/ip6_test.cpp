// The IP6 module behind BASE, through the runtime's cycle as the command
// runs it: its records, the family of every record, the fixed header, the
// extension-header chain and the upper layers, and messages cut short.
#include "tests/support/base_module.h"
#include "tests/support/elf_symbols.h"

#include <map>

namespace voreld::test {
namespace {

using Bytes = std::vector<uint8_t>;

// 2001:db8::1 -> 2001:db8::2, hop limit 64, then `rest` as the payload.
Bytes ipv6(uint8_t next, const Bytes &rest, uint32_t first_word = 0x60000000) {
    // The fixed header's first eight bytes, big-endian. The length field follows rest.size() and
    // keeps its low 16 bits, so a test that wants a header at odds with its bytes has to patch or
    // cut the result afterwards.
    Bytes p = {uint8_t(first_word >> 24),
               uint8_t(first_word >> 16),
               uint8_t(first_word >> 8),
               uint8_t(first_word),
               uint8_t(rest.size() >> 8),
               uint8_t(rest.size()),
               next,
               64};
    // Both addresses are copied from src, and then the last byte is changed to 2 to make the
    // destination. That patch has to come before rest is appended, because back() would otherwise
    // be the payload's last byte.
    const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    p.insert(p.end(), src, src + 16);
    p.insert(p.end(), src, src + 16);
    p.back() = 2;
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// Joins headers in wire order. Each builder below takes the number of the header that follows it,
// not its own, so the parts have to be listed in step with the numbers they name.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Hop-by-hop, routing or destination options: (units + 1) x 8 bytes.
Bytes options(uint8_t next, uint8_t units = 0) {
    // The same bytes serve as hop-by-hop, destination or routing header: what they are depends on
    // the number in the header before them. With units = 1 the block is 16 bytes long, and
    // everything past the first two bytes stays zero.
    Bytes b((units + 1u) * 8, 0);
    b[0] = next;
    b[1] = units;
    return b;
}
// Fragment header: next, reserved, offset-and-flags word, identification.
Bytes fragment(uint8_t next, uint16_t word, uint32_t id) {
    // The upper 13 bits of word are the offset in 8-byte units and the lowest bit says that more
    // fragments follow. So 185 << 3 is byte offset 1480 on the last fragment, and (1 << 3) \| 1 =
    // 9 is byte offset 8 with more to come.
    return {next,
            0,
            uint8_t(word >> 8),
            uint8_t(word),
            uint8_t(id >> 24),
            uint8_t(id >> 16),
            uint8_t(id >> 8),
            uint8_t(id)};
}
// AH with `units` + 2 words, SPI in bytes 4-7.
Bytes ah(uint8_t next, uint32_t spi, uint8_t units = 4) {
    // AH counts its length in 4-byte words less two, unlike the 8-byte units of the option
    // headers. The default of 4 gives (4 + 2) x 4 = 24 bytes, so a walk that used the wrong rule
    // would miss the header behind it.
    Bytes b((units + 2u) * 4, 0);
    b[0] = next;
    b[1] = units;
    b[4] = uint8_t(spi >> 24), b[5] = uint8_t(spi >> 16), b[6] = uint8_t(spi >> 8),
    b[7] = uint8_t(spi);
    return b;
}
// SPI, sequence number 1 and two bytes standing for ciphertext. There is no next-header value in
// clear here, so a walk over the chain has to end at ESP.
Bytes esp(uint32_t spi) {
    return {uint8_t(spi >> 24),
            uint8_t(spi >> 16),
            uint8_t(spi >> 8),
            uint8_t(spi),
            0,
            0,
            0,
            1,
            0xde,
            0xad};
}

// 443 -> 80 SYN+ACK, csum 123; with URG the urgent pointer is 5.
const Bytes kTcp = {0x01, 0xbb, 0x00, 0x50, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                    0x00, 0x07, 0x50, 0x12, 0x00, 0xff, 0x00, 0x7b, 0x00, 0x05};
// 53 -> 443, length 8.
const Bytes kUdp = {0x00, 0x35, 0x01, 0xbb, 0x00, 0x08, 0x12, 0x34};
// The checksum is fixed at 0xabcd, which the tests expect as 43981; it is not computed over the
// message. rest fills bytes 4 to 7, which hold id and sequence number for an echo and the MTU for
// packet too big.
Bytes icmp6(uint8_t type, uint8_t code, uint32_t rest) {
    return {type,
            code,
            0xab,
            0xcd,
            uint8_t(rest >> 24),
            uint8_t(rest >> 16),
            uint8_t(rest >> 8),
            uint8_t(rest)};
}

// Next-header numbers as they stand in the packet, used both to build messages and to read the
// expected ip6.protocol values.
constexpr uint8_t kTcpProto = 6, kUdpProto = 17, kIcmp6Proto = 58;

// What one cycle handed out. slots keeps each delivery in order, while keys holds one entry per
// name, so a name delivered twice leaves only its last record there. The pointers are to the
// runtime's own records, not copies: read them before the next run.
struct Seen {
    std::vector<unsigned> slots;
    std::map<std::string, const vorel_iret *> keys;
    bool has(const std::string &name) const { return keys.count(name) != 0; }
    // "name=value" of the named keys that are present, in that order.
    std::string show(std::initializer_list<const char *> names) const {
        // Absent names are left out instead of failing, so comparing the whole string checks at
        // once that the expected keys are there and that the other names asked for are not.
        std::string s;
        for (const char *n : names) {
            const auto it = keys.find(n);
            if (it == keys.end()) continue;
            s += std::string(s.empty() ? "" : " ") + n + "=" + std::to_string(number(*it->second));
        }
        return s;
    }
};

// The family comes from the caller and is not taken from the bytes, which lets a test send the
// same message down either path. m is a non-const reference, so it cannot be a temporary; address
// keys point into its payload and it has to outlive the result.
Seen run(Message &m, uint32_t family = VOREL_FAMILY_IPV6) {
    Seen seen;
    base_registry().run(m.msg(), family, [&](unsigned slot, const vorel_iret &key) {
        seen.slots.push_back(slot);
        seen.keys[key.key] = &key;
    });
    return seen;
}

TEST(Ip6Registration, FiveRecordsBehindBaseAndTheFamilyOfEach) {
    // The table is in registration order: seven records of BASE, then five of IP6. BASE's key
    // counts add up to 3 + 6 + 10 + 17 + 7 + 4 + 1 = 48, the slot where the IPv6 keys begin, and
    // the other five add up to 38. A record added to BASE shifts the 48 used throughout these
    // tests.
    Registry &registry = base_registry();
    const struct {
        const char *name;
        uint32_t key_num;
        uint32_t families;
    } expected[] = {
        {"raw", 3, VOREL_FAMILY_IPV4 | VOREL_FAMILY_IPV6},
        {"oob", 6, VOREL_FAMILY_IPV4 | VOREL_FAMILY_IPV6},
        {"ip", 10, VOREL_FAMILY_IPV4},
        {"tcp", 17, VOREL_FAMILY_IPV4},
        {"icmp", 7, VOREL_FAMILY_IPV4},
        {"udp", 4, VOREL_FAMILY_IPV4},
        {"ahesp", 1, VOREL_FAMILY_IPV4},
        {"ip6", 10, VOREL_FAMILY_IPV6},
        {"tcp6", 17, VOREL_FAMILY_IPV6},
        {"udp6", 4, VOREL_FAMILY_IPV6},
        {"icmp6", 6, VOREL_FAMILY_IPV6},
        {"ahesp6", 1, VOREL_FAMILY_IPV6},
    };
    // Fatal on a mismatch, since the loop indexes the registry by the size of the table.
    ASSERT_EQ(registry.interpreters().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const vorel_interpreter *ip = registry.interpreters()[i];
        EXPECT_STREQ(ip->name, expected[i].name);
        EXPECT_EQ(ip->key_num, expected[i].key_num) << ip->name;
        EXPECT_EQ(registry.families(ip), expected[i].families) << ip->name;
    }
    EXPECT_TRUE(registry.declared_but_missing().empty());

    // The IPv6 keys behind BASE's 48, with the names one query uses for both.
    const char *ip6_keys[] = {
        "ip6.saddr",     "ip6.daddr",    "ip6.tc",       "ip6.flowlabel", "ip6.payloadlen",
        "ip6.nexthdr",   "ip6.hoplimit", "ip6.protocol", "ip6.fragoff",   "ip6.fragid",
        "tcp.sport",     "tcp.dport",    "tcp.seq",      "tcp.ackseq",    "tcp.offset",
        "tcp.reserved",  "tcp.window",   "tcp.urg",      "tcp.urgp",      "tcp.ack",
        "tcp.psh",       "tcp.rst",      "tcp.syn",      "tcp.fin",       "tcp.res1",
        "tcp.res2",      "tcp.csum",     "udp.sport",    "udp.dport",     "udp.len",
        "udp.csum",      "icmp6.type",   "icmp6.code",   "icmp6.csum",    "icmp6.echoid",
        "icmp6.echoseq", "icmp6.mtu",    "ahesp.spi"};
    ASSERT_EQ(registry.keys().size(), 48 + std::size(ip6_keys));
    for (size_t i = 0; i < std::size(ip6_keys); ++i) {
        const vorel_iret *key = registry.keys()[48 + i];
        EXPECT_STREQ(key->key, ip6_keys[i]);
        EXPECT_EQ(key->flags, 0) << key->key;
        // Each key of BASE's that carries the same name has the same type.
        const int first = registry.find_key(key->key);
        // A result below 48 means that BASE has a key of this name, as with tcp.sport. A query may
        // then meet either record under one name, so the types have to agree. Names such as
        // ip6.saddr are found only past 48 and have nothing to be compared with.
        if (first < 48) {
            EXPECT_EQ(registry.keys()[first]->type, key->type) << key->key;
        }
    }
    EXPECT_EQ(registry.keys()[48]->type, VTYPE_IPV6);
    // The address does not fit the integer members, so its type has to carry the pointer bit that
    // tells a reader to use value.ptr.
    EXPECT_EQ(registry.keys()[48]->type & VTYPE_POINTER_BIT, VTYPE_POINTER_BIT);
}

TEST(Ip6Registration, ExportsItsEntriesAndFamilyTableOnly) {
    // Compared as a whole set, so an extra exported symbol fails the test just as a missing one
    // does.
    EXPECT_EQ(exported_symbols(VORELD_IP6_MODULE),
              (std::set<std::string>{"_init", "_ip6_reg_ip", "vorel_families"}));
}

TEST(Ip6Cycle, EachFamilyReachesItsOwnRecordsOnly) {
    Message six(ipv6(kTcpProto, kTcp));
    // The message gets a MAC length and a time because raw.mac and oob.time.sec are expected
    // below.
    six->mac_len = 14;
    six->timestamp_sec = 1;
    const Seen v6 = run(six);
    // Slots 0 to 8 are the 3 raw and 6 oob keys shared by both families, 9 to 47 belong to IPv4
    // alone, and 48 upwards to IPv6. This is also what proves that the tcp.sport seen below came
    // from the IPv6 record, as the name alone does not tell.
    for (unsigned slot : v6.slots)
        EXPECT_TRUE(slot < 9 || slot >= 48) << slot;
    EXPECT_TRUE(v6.has("raw.mac") && v6.has("oob.time.sec") && v6.has("ip6.saddr"));
    EXPECT_FALSE(v6.has("ip.saddr"));
    EXPECT_EQ(v6.show({"tcp.sport", "tcp.dport"}), "tcp.sport=443 tcp.dport=80");
    // 40 bytes of fixed header and 20 of TCP.
    EXPECT_EQ(v6.keys.at("raw.pktlen")->value.ui32, 60u);

    // An IPv4 message with the same bytes never reaches the IPv6 records.
    const Seen v4 = run(six, VOREL_FAMILY_IPV4);
    for (unsigned slot : v4.slots)
        EXPECT_LT(slot, 48u);
    EXPECT_TRUE(v4.has("ip.saddr"));
}

TEST(Ip6Header, FixedFieldsTrafficClassAndFlowLabel) {
    const struct {
        uint32_t first_word;
        uint32_t tc, flowlabel;
    } cases[] = {
        {0x60000000, 0, 0},    {0x6fabcdef, 0xfa, 0xbcdef}, // every bit of both fields
        {0x60f00000, 0x0f, 0}, // traffic class bits from the second byte
        {0x6000000f, 0, 0xf},  {0x6a012345, 0xa0, 0x12345},
    };
    // The first word is 4 bits of version, 8 of traffic class and 20 of flow label, so the class
    // straddles two bytes: 0x6fabcdef splits into 6, 0xfa and 0xbcdef. Next header 59 with an
    // empty payload keeps upper layers out of the picture.
    for (const auto &c : cases) {
        Message m(ipv6(59, {}, c.first_word));
        const Seen seen = run(m);
        EXPECT_EQ(seen.show({"ip6.tc", "ip6.flowlabel", "ip6.payloadlen", "ip6.nexthdr",
                             "ip6.hoplimit", "ip6.protocol"}),
                  "ip6.tc=" + std::to_string(c.tc) +
                      " ip6.flowlabel=" + std::to_string(c.flowlabel) +
                      " ip6.payloadlen=0 ip6.nexthdr=59 ip6.hoplimit=64 ip6.protocol=59")
            << std::hex << c.first_word;
        ASSERT_TRUE(seen.has("ip6.saddr"));
        // The address keys point into the message itself, at the source (byte 8) and destination
        // (byte 24) of the header, so they are valid only as long as m is.
        EXPECT_EQ(seen.keys.at("ip6.saddr")->value.ptr, m->payload + 8);
        EXPECT_EQ(seen.keys.at("ip6.daddr")->value.ptr, m->payload + 24);
    }
}

TEST(Ip6Chain, ExtensionHeadersFragmentsAndIpsec) {
    // ip6.nexthdr is the fixed header's own field, while ip6.protocol is where the walk ended. In
    // the long case the headers start at 40, 48, 64 and 72 and TCP at 80. Its fragment word 1 has
    // offset 0, so TCP is read; with a non-zero offset the protocol is still given but the bytes
    // behind are not parsed. ip6.fragoff is the whole word, flag bit included.
    constexpr uint8_t HBH = 0, RT = 43, FRAG = 44, ESP = 50, AH = 51, NONE = 59, DST = 60;
    const struct {
        const char *what;
        Bytes packet;
        const char *expected;
    } cases[] = {
        {"plain TCP", ipv6(kTcpProto, kTcp), "ip6.nexthdr=6 ip6.protocol=6 tcp.sport=443"},
        {"hop-by-hop, destination, routing, first fragment, TCP",
         ipv6(HBH, cat({options(DST), options(RT, 1), options(FRAG),
                        fragment(kTcpProto, 0x0001, 0x12345678), kTcp})),
         "ip6.nexthdr=0 ip6.protocol=6 ip6.fragoff=1 ip6.fragid=305419896 tcp.sport=443"},
        {"a later fragment: no TCP keys", ipv6(FRAG, cat({fragment(kTcpProto, 185 << 3, 7), kTcp})),
         "ip6.nexthdr=44 ip6.protocol=6 ip6.fragoff=1480 ip6.fragid=7"},
        {"the walk stops behind a later fragment",
         ipv6(FRAG, cat({fragment(DST, (1 << 3) | 1, 8), options(kUdpProto), kUdp})),
         "ip6.nexthdr=44 ip6.protocol=60 ip6.fragoff=9 ip6.fragid=8"},
        {"first fragment of UDP", ipv6(FRAG, cat({fragment(kUdpProto, 1, 9), kUdp})),
         "ip6.nexthdr=44 ip6.protocol=17 ip6.fragoff=1 ip6.fragid=9 udp.sport=53"},
        {"AH then TCP", ipv6(AH, cat({ah(kTcpProto, 0xdeadbeef), kTcp})),
         "ip6.nexthdr=51 ip6.protocol=6 tcp.sport=443 ahesp.spi=3735928559"},
        {"ESP", ipv6(ESP, esp(0x100)), "ip6.nexthdr=50 ip6.protocol=50 ahesp.spi=256"},
        {"AH before ESP: the first one's SPI", ipv6(DST, cat({options(AH), ah(ESP, 7), esp(9)})),
         "ip6.nexthdr=60 ip6.protocol=50 ahesp.spi=7"},
        {"no next header", ipv6(NONE, {}), "ip6.nexthdr=59 ip6.protocol=59"},
        {"an unknown upper layer", ipv6(HBH, cat({options(253), Bytes(12, 0xee)})),
         "ip6.nexthdr=0 ip6.protocol=253"},
        {"options of four units, nothing behind", ipv6(HBH, options(kTcpProto, 3)),
         "ip6.nexthdr=0 ip6.protocol=6"},
        {"options claimed beyond the bytes",
         [] {
             // Byte 40 is the option header's next field and byte 41 its length, so 5 claims (5 +
             // 1) x 8 bytes. The walk cannot pass the header, so no ip6.protocol is expected, only
             // the field of the fixed header.
             Bytes p = ipv6(HBH, options(kTcpProto));
             p[41] = 5; // 48 bytes claimed, 8 there
             return p;
         }(),
         "ip6.nexthdr=0"},
        {"TCP cut in its header", ipv6(kTcpProto, Bytes(kTcp.begin(), kTcp.begin() + 17)),
         "ip6.nexthdr=6 ip6.protocol=6"},
        {"IPv6 behind IPv6 (tunnel): not walked into", ipv6(41, ipv6(kTcpProto, kTcp)),
         "ip6.nexthdr=41 ip6.protocol=41"},
    };
    // Each case asks for the same eight names, so a key that should not appear shows up as extra
    // text. The order in the string is that of this list, not that of the slots.
    for (const auto &c : cases) {
        Message m(c.packet);
        const Seen seen = run(m);
        EXPECT_EQ(seen.show({"ip6.nexthdr", "ip6.protocol", "ip6.fragoff", "ip6.fragid",
                             "tcp.sport", "udp.sport", "icmp6.type", "ahesp.spi"}),
                  c.expected)
            << c.what;
    }
}

TEST(Ip6Upper, TcpUdpAndIcmp6Keys) {
    Bytes urg = kTcp;
    // Replaces the 0x12 of kTcp, so SYN goes away and tcp.syn is expected as 0, present but clear.
    // The urgent pointer 5 was in the bytes before and is expected now that URG is set.
    urg[13] = 0x30; // URG and ACK
    Message tcp(ipv6(kTcpProto, urg));
    Seen seen = run(tcp);
    EXPECT_EQ(seen.show({"tcp.seq", "tcp.ackseq", "tcp.offset", "tcp.window", "tcp.urg", "tcp.urgp",
                         "tcp.ack", "tcp.syn", "tcp.csum"}),
              "tcp.seq=256 tcp.ackseq=7 tcp.offset=5 tcp.window=255 tcp.urg=1 tcp.urgp=5 "
              "tcp.ack=1 tcp.syn=0 tcp.csum=123");

    Message udp(ipv6(kUdpProto, kUdp));
    EXPECT_EQ(run(udp).show({"udp.sport", "udp.dport", "udp.len", "udp.csum"}),
              "udp.sport=53 udp.dport=443 udp.len=8 udp.csum=4660");

    const char *icmp_keys_shown[] = {"icmp6.type",   "icmp6.code",    "icmp6.csum",
                                     "icmp6.echoid", "icmp6.echoseq", "icmp6.mtu"};
    // An echo needs its full eight bytes: cut to six it gives no keys, not even the type. Other
    // types need only the first four, and three bytes give nothing. For the echo request,
    // 0x00010007 splits into id 1 and sequence number 7.
    const struct {
        const char *what;
        Bytes icmp;
        const char *expected;
    } cases[] = {
        {"echo request", icmp6(128, 0, 0x00010007),
         "icmp6.type=128 icmp6.code=0 icmp6.csum=43981 icmp6.echoid=1 icmp6.echoseq=7"},
        {"echo reply", icmp6(129, 0, 0x12340001),
         "icmp6.type=129 icmp6.code=0 icmp6.csum=43981 icmp6.echoid=4660 icmp6.echoseq=1"},
        {"packet too big", icmp6(2, 0, 1280),
         "icmp6.type=2 icmp6.code=0 icmp6.csum=43981 icmp6.mtu=1280"},
        {"destination unreachable", icmp6(1, 4, 0), "icmp6.type=1 icmp6.code=4 icmp6.csum=43981"},
        {"neighbour solicitation", icmp6(135, 0, 0),
         "icmp6.type=135 icmp6.code=0 icmp6.csum=43981"},
        {"echo cut before its id", Bytes{128, 0, 0xab, 0xcd, 0, 1}, ""},
        {"other type, four bytes", Bytes{143, 0, 0xab, 0xcd},
         "icmp6.type=143 icmp6.code=0 icmp6.csum=43981"},
        {"three bytes", Bytes{135, 0, 0xab}, ""},
    };
    for (const auto &c : cases) {
        Message m(ipv6(kIcmp6Proto, c.icmp));
        seen = run(m);
        std::string shown;
        // show() takes an initializer list, which an array cannot be passed as, so the names are
        // asked for one at a time and joined here.
        for (const char *k : icmp_keys_shown)
            if (seen.has(k)) shown += std::string(shown.empty() ? "" : " ") + seen.show({k});
        EXPECT_EQ(shown, c.expected) << c.what;
    }
}

// A message cut at every byte up to the end of its TCP header: each key
// only once all of its header's bytes are there. Message ends its
// allocation at data_len, so the sanitizer build sees any read beyond.
TEST(Ip6Cut, NoKeyFromBeyondDataLen) {
    Bytes urg = kTcp;
    // URG, ACK and SYN: without URG, tcp.urgp could not be expected at the full length.
    urg[13] = 0x32;
    const Bytes full = ipv6(0, cat({options(44), fragment(kTcpProto, 0, 1), urg}));
    // Fixed header, hop-by-hop options and fragment header end at byte 56, and TCP at 76. The
    // assertion below ties these sums to the bytes actually built.
    const size_t frag_end = 40 + 8 + 8, tcp_end = frag_end + 20;
    ASSERT_EQ(full.size(), tcp_end);
    for (size_t len = 0; len <= full.size(); ++len) {
        // Only the data is cut: the header goes on claiming 36 bytes of payload, so a reader that
        // trusted that field instead of data_len would run past the end.
        Message m(Bytes(full.begin(), full.begin() + static_cast<long>(len)));
        const Seen seen = run(m);
        EXPECT_EQ(seen.has("raw.pktlen"), true) << len;
        EXPECT_EQ(seen.has("ip6.saddr"), len >= 40) << len;
        EXPECT_EQ(seen.has("ip6.fragid"), len >= frag_end) << len;
        // From 40 to 55 bytes the fixed header is whole but the chain is not, so the addresses are
        // there while the protocol is still missing.
        EXPECT_EQ(seen.has("ip6.protocol"), len >= frag_end) << len;
        EXPECT_EQ(seen.has("tcp.sport"), len >= tcp_end) << len;
        EXPECT_EQ(seen.has("tcp.urgp"), len >= tcp_end) << len;
    }
}

} // namespace
} // namespace voreld::test
