#include "tests/support/base_module.h"

#include <map>

namespace voreld::test {
namespace {

// Ethernet header: 00:1a:2b:3c:4d:5e <- 02:00:00:00:00:01, IPv4.
const uint8_t kEthernet[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x02,
                             0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
// TCP 443 -> 80 SYN+ACK; UDP 53 -> 443.
const std::vector<uint8_t> kTcp = {0x01, 0xbb, 0x00, 0x50, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                   0x00, 0x07, 0x50, 0x12, 0x00, 0xff, 0x00, 0x7b, 0x00, 0x00};
const std::vector<uint8_t> kUdp = {0x00, 0x35, 0x01, 0xbb, 0x00, 0x28, 0x00, 0x7b};

struct Seen {
    std::vector<unsigned> slots;
    std::map<std::string, const vorel_iret *> keys;
};

Seen run(Message &m) {
    Seen seen;
    base_registry().run(m.msg(), [&](unsigned slot, const vorel_iret &key) {
        seen.slots.push_back(slot);
        seen.keys[key.key] = &key;
    });
    return seen;
}

TEST(Cycle, HandsPresentKeysInSlotOrder) {
    Message m(ipv4(6, kTcp));
    m->mac_len = sizeof kEthernet;
    std::memcpy(m->mac, kEthernet, sizeof kEthernet);
    m->timestamp_sec = 1;
    const Seen seen = run(m);
    EXPECT_TRUE(std::is_sorted(seen.slots.begin(), seen.slots.end()));
    // raw 3, oob 6, ip 10, tcp 16 (no URG), ahesp none.
    EXPECT_EQ(seen.slots.size(), 3u + 6 + 10 + 16);
    EXPECT_TRUE(seen.keys.count("raw.mac"));
    EXPECT_TRUE(seen.keys.count("tcp.sport"));
    EXPECT_FALSE(seen.keys.count("tcp.urgp"));
    EXPECT_FALSE(seen.keys.count("udp.sport"));
    EXPECT_FALSE(seen.keys.count("ahesp.spi"));
}

TEST(Cycle, PresenceIsResetBetweenPackets) {
    Message tcp(ipv4(6, kTcp));
    tcp->timestamp_sec = 1700000000;
    run(tcp);
    Message udp(ipv4(17, kUdp)); // no time stamp, no link layer
    const Seen seen = run(udp);
    for (const auto &[name, key] : seen.keys) {
        EXPECT_FALSE(name.starts_with("tcp.")) << name;
        EXPECT_FALSE(name.starts_with("oob.time")) << name;
        EXPECT_NE(name, "raw.mac");
    }
    EXPECT_TRUE(seen.keys.count("udp.dport"));
    // Presence is cleared as the keys are handed over: between packets no
    // key reads as present, so the next packet's interpreters start clear.
    for (const vorel_iret *key : base_registry().keys())
        EXPECT_FALSE(present(*key)) << key->key;
}

TEST(Cycle, ShortPacketStillYieldsWhatItCarries) {
    Message m(std::vector<uint8_t>{0x45, 0x00, 0x00});
    const Seen seen = run(m);
    EXPECT_TRUE(seen.keys.count("raw.pktlen"));
    EXPECT_TRUE(seen.keys.count("oob.mark"));
    EXPECT_FALSE(seen.keys.count("ip.saddr"));
    EXPECT_EQ(seen.keys.size(), 2u + 4); // raw.pkt(len), oob without time
}

// The lists a consumer of whole packets is handed: the same keys as run()
// gives, and one shape (with one list) for every packet of one set, as the
// sets change from packet to packet: a record that has all its keys one
// packet and not the next ("raw" without link-layer bytes, "tcp" with URG),
// one that has none and then one ("ahesp" on an ESP packet), a transport
// record whose keys depend on the type ("icmp").
TEST(Cycle, HandOverFollowsTheSetsAsTheyChange) {
    const std::vector<uint8_t> urg = [] {
        std::vector<uint8_t> t = kTcp;
        t[13] |= 0x20; // URG: "tcp.urgp" present
        t[19] = 0x07;
        return t;
    }();
    const std::vector<uint8_t> echo = {0x08, 0x00, 0xf7, 0xfd, 0x12, 0x34, 0x00, 0x01};
    const std::vector<uint8_t> unreachable = {0x03, 0x01, 0xfc, 0xfe, 0x00, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> esp = {0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x01};
    struct Packet {
        std::vector<uint8_t> payload;
        bool mac;
    };
    const Packet packets[] = {
        {ipv4(6, kTcp), true},  {ipv4(6, kTcp), false}, {ipv4(6, kTcp), true},
        {ipv4(6, kTcp), false}, {ipv4(6, urg), true},   {ipv4(6, kTcp), true},
        {ipv4(17, kUdp), true}, {ipv4(1, echo), true},  {ipv4(1, unreachable), true},
        {ipv4(1, echo), true},  {ipv4(50, esp), true},  {ipv4(6, kTcp), true},
        {ipv4(50, esp), false}, {ipv4(17, kUdp), true}, {ipv4(1, unreachable), false},
    };
    Registry &registry = base_registry();
    std::map<std::vector<unsigned>, std::pair<uint32_t, const KeyRef *>> shapes;
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < std::size(packets); ++i) {
            SCOPED_TRACE(testing::Message() << "round " << round << " packet " << i);
            Message m(packets[i].payload);
            m->timestamp_sec = 1700000000;
            if (packets[i].mac) {
                m->mac_len = sizeof kEthernet;
                std::memcpy(m->mac, kEthernet, sizeof kEthernet);
            }
            const Seen seen = run(m);
            std::vector<unsigned> slots;
            uint32_t shape = Registry::kNoShape;
            const KeyRef *list = nullptr;
            registry.hand_over(m.msg(), VOREL_FAMILY_IPV4, [&](const Registry::Keys &k) {
                for (uint32_t j = 0; j < k.count; ++j) {
                    slots.push_back(k.keys[j].slot);
                    EXPECT_EQ(registry.keys()[k.keys[j].slot], k.keys[j].key);
                }
                shape = k.shape;
                list = k.keys;
            });
            EXPECT_EQ(slots, seen.slots);
            ASSERT_NE(shape, Registry::kNoShape);
            const auto [known, fresh] = shapes.try_emplace(slots, shape, list);
            EXPECT_EQ(known->second.first, shape);
            EXPECT_EQ(known->second.second, list);
            if (round == 1) {
                EXPECT_FALSE(fresh) << "every set was met in the first round";
            }
            for (const vorel_iret *key : registry.keys())
                EXPECT_FALSE(present(*key)) << key->key;
        }
    }
    // tcp with and without link layer and URG, udp, two kinds of icmp,
    // esp with and without link layer.
    EXPECT_EQ(shapes.size(), 9u);
}

} // namespace
} // namespace voreld::test
