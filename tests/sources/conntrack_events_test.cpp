// The conntrack source's walk over event datagrams as the kernel sent them:
// the keys of each connection, its time, NAT told by the tuples, and
// messages cut or garbled counted as malformed, never read past.
#include "sources/conntrack_events.h"
#include "tests/sources/conntrack_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace voreld {
namespace {

using R = ConntrackRecords;

// Keeps what each event carried, by key name, as text.
struct Collect final : PacketHandler {
    explicit Collect(ConntrackRecords &r) : records(r) {}
    bool packet(vorel_packet_msg &msg, uint32_t family) override {
        Event e{family, msg.timestamp_sec, msg.timestamp_usec, {}};
        for (size_t i = 0; i < R::kRecords; ++i) {
            const vorel_interpreter *ip = records.record(i);
            for (uint32_t k = 0; k < ip->key_num; ++k) {
                const vorel_iret &key = ip->result[k];
                if (key.flags & KEYF_PRESENT) e.keys.emplace_back(key.key, text(key));
            }
        }
        events.push_back(std::move(e));
        return go_on;
    }
    static std::string text(const vorel_iret &k) {
        char buf[64];
        switch (k.type) {
        case VTYPE_UINT8:
        case VTYPE_BOOL:
            return std::to_string(k.value.ui8);
        case VTYPE_UINT16:
            return std::to_string(k.value.ui16);
        case VTYPE_UINT32:
            return std::to_string(k.value.ui32);
        case VTYPE_UINT64:
        case VTYPE_TIME_NS:
            return std::to_string(k.value.ui64);
        case VTYPE_IPV4: {
            const uint32_t a = htonl(k.value.ui32);
            return inet_ntop(AF_INET, &a, buf, sizeof buf);
        }
        case VTYPE_IPV6:
            return inet_ntop(AF_INET6, k.value.ptr, buf, sizeof buf);
        case VTYPE_STRING:
            return static_cast<const char *>(k.value.ptr);
        }
        return "?";
    }
    struct Event {
        uint32_t family;
        int64_t sec, usec;
        std::vector<std::pair<std::string, std::string>> keys;
        std::string operator[](const std::string &name) const {
            for (const auto &kv : keys)
                if (kv.first == name) return kv.second;
            return "(absent)";
        }
    };
    ConntrackRecords &records;
    std::vector<Event> events;
    bool go_on = true;
};

const timespec kReceived{1800000000, 123456789};

struct Source {
    ConntrackRecords records;
    ConntrackReceiver receiver{records};
    Collect got{records};
    bool take(const std::vector<uint8_t> &b) {
        return receiver.take_datagram(b.data(), b.size(), kReceived, got);
    }
};

TEST(ConntrackEvents, NewIcmpMasqueraded) {
    Source s;
    s.take(ct_fixture::bytes(ct_fixture::kNewIcmp4));
    ASSERT_EQ(s.got.events.size(), 1u);
    const auto &e = s.got.events[0];
    EXPECT_EQ(e.family, VOREL_FAMILY_IPV4);
    const std::pair<const char *, const char *> want[] = {
        {"ct.event", "new"},
        {"ct.id", "1815044907"},
        {"ct.family", "4"},
        {"ct.protocol", "1"},
        {"orig.saddr", "10.58.1.1"},
        {"orig.daddr", "10.58.2.2"},
        {"reply.saddr", "10.58.2.2"},
        {"reply.daddr", "10.58.2.1"},
        {"ct.icmp.type", "8"},
        {"ct.icmp.code", "0"},
        {"ct.icmp.id", "29737"},
        {"ct.snat", "1"},
        {"ct.dnat", "0"},
        {"orig.sport", "(absent)"},
        {"orig.bytes", "(absent)"},
        {"ct.start", "(absent)"},
        {"ct.tcp.state", "(absent)"},
    };
    for (const auto &[name, value] : want)
        EXPECT_EQ(e[name], value) << name;
    // The kernel's stamp of the event (its last attribute, 0x18f482910cbbdd9e).
    EXPECT_EQ(e.sec, 1798205710);
    EXPECT_EQ(e.usec, 723177);
    EXPECT_EQ(s.receiver.stats().events, 1u);
    EXPECT_EQ(s.receiver.stats().malformed, 0u);
}

// A kernel that sends no event stamp (before 6.2): the time of receipt.
TEST(ConntrackEvents, NoEventStampTakesTheTimeOfReceipt) {
    Source s;
    std::vector<uint8_t> b = ct_fixture::bytes(ct_fixture::kNewIcmp4);
    const size_t at = b.size() - 12; // the stamp: 12 bytes, type 27
    ASSERT_EQ(b[at + 2], 27);
    b[at + 2] = 0x7f; // a type nobody knows
    s.take(b);
    ASSERT_EQ(s.got.events.size(), 1u);
    EXPECT_EQ(s.got.events[0].sec, kReceived.tv_sec);
    EXPECT_EQ(s.got.events[0].usec, kReceived.tv_nsec / 1000);
}

TEST(ConntrackEvents, DestroyTcp6WithCountersAndTimes) {
    Source s;
    s.take(ct_fixture::bytes(ct_fixture::kDestroyTcp6));
    ASSERT_EQ(s.got.events.size(), 1u);
    const auto &e = s.got.events[0];
    EXPECT_EQ(e.family, VOREL_FAMILY_IPV6);
    const std::pair<const char *, const char *> want[] = {
        {"ct.event", "destroy"},
        {"ct.id", "589724760"},
        {"ct.family", "6"},
        {"ct.protocol", "6"},
        {"orig.saddr", "fd58:1::1"},
        {"orig.daddr", "fd58:2::2"},
        {"reply.saddr", "fd58:2::2"},
        {"reply.daddr", "fd58:2::1"},
        {"orig.sport", "46674"},
        {"orig.dport", "7000"},
        {"reply.sport", "7000"},
        {"reply.dport", "46674"},
        {"orig.packets", "5"},
        {"orig.bytes", "374"},
        {"reply.packets", "5"},
        {"reply.bytes", "374"},
        {"ct.tcp.state", "TIME_WAIT"},
        {"ct.snat", "1"},
        {"ct.dnat", "0"},
        {"ct.icmp.type", "(absent)"},
    };
    for (const auto &[name, value] : want)
        EXPECT_EQ(e[name], value) << name;
    // The line's time is the kernel's stop stamp.
    const uint64_t stop = std::stoull(e["ct.stop"]);
    EXPECT_LE(std::stoull(e["ct.start"]), stop);
    EXPECT_EQ(e.sec, static_cast<int64_t>(stop / 1000000000));
    EXPECT_EQ(e.usec, static_cast<int64_t>(stop % 1000000000 / 1000));
}

// One event's keys never stay for the next: the new ICMP echo after the
// TCP destroy has no ports, counters or state.
TEST(ConntrackEvents, NothingCarriesOver) {
    Source s;
    s.take(ct_fixture::bytes(ct_fixture::kDestroyTcp6));
    s.take(ct_fixture::bytes(ct_fixture::kNewIcmp4));
    ASSERT_EQ(s.got.events.size(), 2u);
    for (const char *name : {"orig.sport", "orig.packets", "ct.start", "ct.tcp.state"})
        EXPECT_EQ(s.got.events[1][name], "(absent)") << name;
}

// Two messages in one datagram, and a handler that stops after the first.
TEST(ConntrackEvents, StopsWhenAsked) {
    Source s;
    std::vector<uint8_t> b = ct_fixture::bytes(ct_fixture::kNewTcp6);
    const std::vector<uint8_t> more = ct_fixture::bytes(ct_fixture::kDestroyIcmp4);
    b.insert(b.end(), more.begin(), more.end());
    s.got.go_on = false;
    EXPECT_FALSE(s.take(b));
    EXPECT_EQ(s.got.events.size(), 1u);
    s.got.go_on = true;
    EXPECT_TRUE(s.take(b));
    EXPECT_EQ(s.got.events.size(), 3u);
}

// Every cut of every message: the datagram ends early (framing that does
// not add up), or the message says it is shorter than its attributes. Each
// is an event or counted as malformed, and nothing is read past the end
// (the sanitizer build would tell).
TEST(ConntrackEvents, CutMessagesAreCounted) {
    for (const char *hex : {ct_fixture::kNewIcmp4, ct_fixture::kNewTcp6, ct_fixture::kDestroyTcp6,
                            ct_fixture::kDestroyIcmp4}) {
        const std::vector<uint8_t> whole = ct_fixture::bytes(hex);
        for (size_t n = 0; n < whole.size(); ++n) {
            Source s;
            std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
            s.take(cut);
            EXPECT_EQ(s.got.events.size(), 0u) << n;
            EXPECT_EQ(s.receiver.stats().malformed, n == 0 ? 0u : 1u) << n;

            if (n < 16) continue;
            Source t;
            std::vector<uint8_t> shorter = whole;
            const auto len = static_cast<uint32_t>(n);
            std::memcpy(shorter.data(), &len, 4);
            shorter.resize(n);
            t.take(shorter);
            EXPECT_EQ(t.got.events.size() + t.receiver.stats().malformed, 1u) << n;
        }
    }
}

// Every value of every message one byte longer or shorter, its framing
// kept (the same aligned step): a value that becomes a key must be of the
// size the kernel sends, or the message is malformed, none of it taken;
// one that does not (padding, a TCP window scale, the event's own stamp,
// which then gives way to the time of receipt) leaves the event as it was.
TEST(ConntrackEvents, AValueOfAnotherSizeIsMalformed) {
    // Paths of attribute types, nests first, of the values that are read.
    const std::vector<std::vector<uint16_t>> read = {
        {CTA_TUPLE_ORIG, CTA_TUPLE_IP, CTA_IP_V4_SRC},
        {CTA_TUPLE_ORIG, CTA_TUPLE_IP, CTA_IP_V4_DST},
        {CTA_TUPLE_ORIG, CTA_TUPLE_IP, CTA_IP_V6_SRC},
        {CTA_TUPLE_ORIG, CTA_TUPLE_IP, CTA_IP_V6_DST},
        {CTA_TUPLE_REPLY, CTA_TUPLE_IP, CTA_IP_V4_SRC},
        {CTA_TUPLE_REPLY, CTA_TUPLE_IP, CTA_IP_V4_DST},
        {CTA_TUPLE_REPLY, CTA_TUPLE_IP, CTA_IP_V6_SRC},
        {CTA_TUPLE_REPLY, CTA_TUPLE_IP, CTA_IP_V6_DST},
        {CTA_COUNTERS_ORIG, CTA_COUNTERS_PACKETS},
        {CTA_COUNTERS_ORIG, CTA_COUNTERS_BYTES},
        {CTA_COUNTERS_REPLY, CTA_COUNTERS_PACKETS},
        {CTA_COUNTERS_REPLY, CTA_COUNTERS_BYTES},
        {CTA_TIMESTAMP, CTA_TIMESTAMP_START},
        {CTA_TIMESTAMP, CTA_TIMESTAMP_STOP},
        {CTA_PROTOINFO, CTA_PROTOINFO_TCP, CTA_PROTOINFO_TCP_STATE},
        {CTA_STATUS},
        {CTA_TIMEOUT},
        {CTA_MARK},
        {CTA_ID},
        {CTA_ZONE},
    };
    const auto is_read = [&](const std::vector<uint16_t> &path) {
        if (path.size() == 3 && path[1] == CTA_TUPLE_PROTO)
            return (path[0] == CTA_TUPLE_ORIG || path[0] == CTA_TUPLE_REPLY) &&
                   path[2] >= CTA_PROTO_NUM && path[2] <= CTA_PROTO_ICMPV6_CODE;
        return std::find(read.begin(), read.end(), path) != read.end();
    };
    // The values of a message: where each one's header is, and its path.
    struct Value {
        size_t at;
        std::vector<uint16_t> path;
    };
    const auto values = [](const std::vector<uint8_t> &m) {
        std::vector<Value> out;
        const auto walk = [&](auto &self, size_t at, size_t end,
                              std::vector<uint16_t> path) -> void {
            while (at + NLA_HDRLEN <= end) {
                uint16_t len, type;
                std::memcpy(&len, &m[at], 2);
                std::memcpy(&type, &m[at + 2], 2);
                path.push_back(type & NLA_TYPE_MASK);
                if (type & NLA_F_NESTED)
                    self(self, at + NLA_HDRLEN, at + len, path);
                else
                    out.push_back({at, path});
                path.pop_back();
                at += NLA_ALIGN(len);
            }
        };
        walk(walk, NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), m.size(), {});
        return out;
    };

    size_t malformed = 0, passed_over = 0;
    for (const char *hex : {ct_fixture::kNewIcmp4, ct_fixture::kNewTcp6, ct_fixture::kDestroyTcp6,
                            ct_fixture::kDestroyIcmp4}) {
        const std::vector<uint8_t> whole = ct_fixture::bytes(hex);
        Source as_sent;
        as_sent.take(whole);
        ASSERT_EQ(as_sent.got.events.size(), 1u);
        for (const Value &v : values(whole)) {
            std::vector<uint8_t> m = whole;
            uint16_t len;
            std::memcpy(&len, &m[v.at], 2);
            len = NLA_ALIGN(len + 1) == NLA_ALIGN(len) ? len + 1 : len - 1;
            std::memcpy(&m[v.at], &len, 2);
            Source s;
            s.take(m);
            std::string where;
            for (const uint16_t t : v.path)
                where += std::to_string(t) + "/";
            if (is_read(v.path)) {
                ++malformed;
                EXPECT_EQ(s.receiver.stats().malformed, 1u) << where;
                EXPECT_TRUE(s.got.events.empty()) << where;
            } else {
                ++passed_over;
                ASSERT_EQ(s.got.events.size(), 1u) << where;
                EXPECT_EQ(s.receiver.stats().malformed, 0u) << where;
                std::vector<std::pair<std::string, std::string>> want = as_sent.got.events[0].keys,
                                                                 got = s.got.events[0].keys;
                EXPECT_EQ(got, want) << where;
            }
        }
    }
    // Each kind was met.
    EXPECT_GT(malformed, 40u);
    EXPECT_GT(passed_over, 3u);
}

TEST(ConntrackEvents, EventList) {
    uint32_t m = 0;
    EXPECT_TRUE(parse_ct_events("new,destroy", m));
    EXPECT_EQ(m, kCtNew | kCtDestroy);
    EXPECT_TRUE(parse_ct_events("update", m));
    EXPECT_EQ(m, kCtUpdate);
    for (const char *bad : {"", "new,", "NEW", "new,bogus", ","})
        EXPECT_FALSE(parse_ct_events(bad, m)) << bad;
}

} // namespace
} // namespace voreld
