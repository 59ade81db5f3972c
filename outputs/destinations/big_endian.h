// Integers in network byte order, as the wire formats written here put
// them (PostgreSQL's binary COPY, IPFIX, the packets a pcap file rebuilds).
#pragma once

#include <cstdint>

namespace voreld {

// Each returns the byte behind what it stored.
inline uint8_t *put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
}
inline uint8_t *put_be32(uint8_t *p, uint32_t v) {
    return put_be16(put_be16(p, static_cast<uint16_t>(v >> 16)), static_cast<uint16_t>(v));
}
inline uint8_t *put_be64(uint8_t *p, uint64_t v) {
    return put_be32(put_be32(p, static_cast<uint32_t>(v >> 32)), static_cast<uint32_t>(v));
}

} // namespace voreld
