// Keys for the row packers' tests, in the slots the registry gives them.
#pragma once

#include "outputs/formats/line_format.h"

#include <cstring>
#include <vector>

namespace voreld {

inline vorel_iret key(const char *name, uint16_t type) {
    vorel_iret k{};
    std::strncpy(k.key, name, sizeof k.key - 1);
    k.type = type;
    return k;
}

// A packet's keys with their values: the IPv4 record's tcp.sport (80) first,
// the IPv6 record's (443) after ip6.saddr; raw.pkt counts its bytes by
// raw.pktlen. The message is time-stamped 1700000000.000042. The values
// point into it, so it is neither copied nor moved.
struct PacketKeys {
    uint8_t bytes[3] = {0x45, 0x00, 0xff};
    uint8_t addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    char prefix[7] = "drop \xff";
    vorel_iret keys[8] = {
        key("tcp.sport", VTYPE_UINT16),  key("raw.pkt", VTYPE_BYTES),
        key("raw.pktlen", VTYPE_UINT32), key("oob.prefix", VTYPE_STRING),
        key("ip6.saddr", VTYPE_IPV6),    key("tcp.sport", VTYPE_UINT16),
        key("tcp.syn", VTYPE_BOOL),      key("ip.ttl", VTYPE_UINT8),
    };
    alignas(8) uint8_t msg_bytes[sizeof(vorel_packet_msg)] = {};
    vorel_packet_msg *const msg = reinterpret_cast<vorel_packet_msg *>(msg_bytes);

    PacketKeys() {
        keys[0].value.ui16 = 80;
        keys[1].value.ptr = bytes;
        keys[2].value.ui32 = 3;
        keys[3].value.ptr = prefix;
        keys[4].value.ptr = addr;
        keys[5].value.ui16 = 443;
        keys[6].value.b = 1;
        keys[7].value.ui8 = 64;
        msg->timestamp_sec = 1700000000;
        msg->timestamp_usec = 42;
    }
    PacketKeys(const PacketKeys &) = delete;
    PacketKeys &operator=(const PacketKeys &) = delete;

    // A selected column for each key, in slot order.
    std::vector<KeyColumn> columns() const {
        std::vector<KeyColumn> c;
        for (const vorel_iret &k : keys)
            c.push_back({k.key, k.type, true, nullptr});
        c[1].length_key = &keys[2];
        return c;
    }
};

} // namespace voreld
