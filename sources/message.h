// What every source fills: one packet message, with the counters that the
// command's summary line reports.
#pragma once

#include <voreld/voreld.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace voreld {

// Room for one message: the fixed part (185 bytes) and the largest IPv4
// datagram (65535 bytes) behind it. Sources copy into it and never allocate
// per packet, so one buffer is made at start-up and reused.
class MessageBuffer {
  public:
    MessageBuffer() : msg_(::new (storage_) vorel_packet_msg{}) {}
    MessageBuffer(const MessageBuffer &) = delete;
    MessageBuffer &operator=(const MessageBuffer &) = delete;

    vorel_packet_msg *msg() { return msg_; }
    const vorel_packet_msg *msg() const { return msg_; }
    // The family of the message held (VOREL_FAMILY_IPV4 or _IPV6): the
    // message itself has no field for it, so the source says it here.
    uint32_t family() const { return family_; }
    void set_family(uint32_t family) { family_ = family; }
    // Payload bytes the message can hold: the largest IPv4 datagram.
    static constexpr size_t capacity() { return kCapacity; }

  private:
    static constexpr size_t kCapacity = 65535;
    static_assert(offsetof(vorel_packet_msg, payload) == VOREL_PAYLOAD_OFFSET);
    alignas(8) unsigned char storage_[VOREL_PAYLOAD_OFFSET + kCapacity];
    vorel_packet_msg *msg_;
    uint32_t family_ = VOREL_FAMILY_IPV4;
};

// Sixteen bytes at a time, in stores of fixed size: a memset or memcpy of
// this size, or of one known only at run time, becomes a string
// instruction whose start costs more than a packet's header takes. The
// stores are of a 16-byte vector: GCC merges a row of more than 16 small
// memcpy calls into one such instruction again.
// (A typedef: clang keeps the alignment of 1 only so.)
typedef long long ZeroPiece __attribute__((vector_size(16), aligned(1), may_alias));
static_assert(alignof(ZeroPiece) == 1);
template <size_t... I>
[[gnu::always_inline]] inline void clear_pieces(unsigned char *p, std::index_sequence<I...>) {
    ((*reinterpret_cast<ZeroPiece *>(p + 16 * I) = ZeroPiece{}), ...);
}

// Clears the fixed part only: the payload is overwritten by every packet and
// is read no further than data_len.
inline void reset_message(vorel_packet_msg &m) {
    auto *p = reinterpret_cast<unsigned char *>(&m);
    constexpr size_t kPieces = VOREL_PAYLOAD_OFFSET / 16;
    clear_pieces(p, std::make_index_sequence<kPieces>{});
    // The last piece overlaps the one before it.
    clear_pieces(p + VOREL_PAYLOAD_OFFSET - 16, std::make_index_sequence<1>{});
}

// Sixteen bytes at a time, as many pieces as I names, from p to o.
template <size_t... I>
[[gnu::always_inline]] inline void copy_pieces(unsigned char *o, const unsigned char *p,
                                               std::index_sequence<I...>) {
    (std::memcpy(o + 16 * I, p + 16 * I, 16), ...);
}

// Datagrams of up to this many bytes (a snap length of 128, a small packet)
// are copied in pieces of fixed size: a call to memcpy costs as much again
// as such a copy.
constexpr size_t kShortCopy = 128;

// 16 to kShortCopy bytes as their first and last 16, 32 or 64, overlapping.
[[gnu::always_inline]] inline void copy_short(unsigned char *o, const unsigned char *p, size_t n) {
    constexpr auto one = std::make_index_sequence<1>{};
    constexpr auto two = std::make_index_sequence<2>{};
    constexpr auto four = std::make_index_sequence<4>{};
    if (n > 64) {
        copy_pieces(o, p, four);
        copy_pieces(o + n - 64, p + n - 64, four);
    } else if (n > 32) {
        copy_pieces(o, p, two);
        copy_pieces(o + n - 32, p + n - 32, two);
    } else {
        copy_pieces(o, p, one);
        copy_pieces(o + n - 16, p + n - 16, one);
    }
}

// A link-layer header (at most 80 bytes) the same way, shorter ones in
// overlapping words.
inline void copy_header(unsigned char *o, const unsigned char *p, size_t n) {
    static_assert(VOREL_MAC_CAPACITY <= kShortCopy);
    if (n >= 16) {
        copy_short(o, p, n);
    } else if (n >= 8) {
        std::memcpy(o, p, 8);
        std::memcpy(o + n - 8, p + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(o, p, 4);
        std::memcpy(o + n - 4, p + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i)
            o[i] = p[i];
    }
}

inline void copy_datagram(unsigned char *o, const unsigned char *p, size_t n) {
    if (n >= 16 && n <= kShortCopy)
        copy_short(o, p, n);
    else
        std::memcpy(o, p, n);
}

// Counters over a whole run, for the summary line. Every packet read ends in
// exactly one of delivered, filtered or a skip reason; the *_cut counters
// tell how many delivered messages lost something on the way.
struct SourceStats {
    uint64_t read = 0;      // packets the source handed us
    uint64_t delivered = 0; // turned into messages

    uint64_t not_ip = 0;     // neither IPv4 nor IPv6 (ARP, ...)
    uint64_t short_link = 0; // cut before the end of its link-layer header
    uint64_t short_ipv4 = 0; // under 20 bytes of IPv4 header
    uint64_t short_ipv6 = 0; // under 40 bytes of IPv6 header
    uint64_t malformed = 0;  // framing that does not add up, or of a kind we do not know
    // Delivered, but no loaded module takes its family (IPv6 with BASE alone).
    uint64_t no_interpreter = 0;

    uint64_t prefix_cut = 0;  // NFLOG prefix longer than 31 bytes
    uint64_t mac_cut = 0;     // link-layer header longer than 80 bytes
    uint64_t payload_cut = 0; // more packet bytes than the buffer (or the file's snap length) holds

    // Read, but rejected by the filter expression: neither delivered nor
    // skipped.
    uint64_t filtered = 0;

    uint64_t skipped() const {
        return not_ip + short_link + short_ipv4 + short_ipv6 + malformed + no_interpreter;
    }
};

constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_ipv6 = 0x86dd;
constexpr size_t ipv4_min_header = 20;
constexpr size_t ipv6_header = 40;

// The family an ethertype names, or 0.
inline uint32_t family_of_ethertype(uint16_t type) {
    return type == ethertype_ipv4   ? VOREL_FAMILY_IPV4
           : type == ethertype_ipv6 ? VOREL_FAMILY_IPV6
                                    : 0;
}
// The family a version nibble names (raw IP, NFLOG without a hardware
// protocol), or 0.
inline uint32_t family_of_version(uint8_t first_byte) {
    return first_byte >> 4 == 4 ? VOREL_FAMILY_IPV4 : first_byte >> 4 == 6 ? VOREL_FAMILY_IPV6 : 0;
}

// Whether captured bytes hold the family's header; counts the skip when
// they do not.
inline bool header_captured(uint32_t family, size_t captured, SourceStats &stats) {
    if (family == VOREL_FAMILY_IPV6) {
        if (captured >= ipv6_header) return true;
        ++stats.short_ipv6;
        return false;
    }
    if (captured >= ipv4_min_header) return true;
    ++stats.short_ipv4;
    return false;
}

// Wire fields are big-endian and lie at any alignment.
inline uint16_t load_be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t load_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint64_t load_be64(const uint8_t *p) {
    return uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}
// Capture files are written in their writer's byte order: swapped when
// that is not ours.
inline uint32_t load_u32(const uint8_t *p, bool swapped) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swapped ? __builtin_bswap32(v) : v;
}

// The datagram's length in captured: the IPv4 total length when it is sane
// (at least a header, and all of it there), so that link-layer padding
// behind the datagram is left out; otherwise all that was captured.
inline size_t ipv4_datagram_len(const uint8_t *ip, size_t captured) {
    if (captured < 4) return captured;
    const size_t total = load_be16(ip + 2);
    return total >= ipv4_min_header && total <= captured ? total : captured;
}

// The same for IPv6: the fixed header and its payload length, when that is
// not 0 (a jumbogram's) and all of it is there.
inline size_t ipv6_datagram_len(const uint8_t *ip, size_t captured) {
    if (captured < ipv6_header) return captured;
    const size_t payload = load_be16(ip + 4);
    return payload != 0 && payload <= captured - ipv6_header ? ipv6_header + payload : captured;
}

constexpr int64_t kLastMicrosecond = 999999;

// The message's time as every destination stores it: its own, or the
// source's (the capture record's, the time it was received) when it
// brought none (seconds of 0). A fraction that is not one (a million
// microseconds or more, or negative: a broken or hostile record) keeps the
// second the record names, as libpcap and tshark do, at its last
// microsecond. Settled here, once, so that no destination has a rule of its own.
inline void settle_time(vorel_packet_msg &m, int64_t sec, int64_t usec) {
    if (m.timestamp_sec == 0) {
        m.timestamp_sec = sec;
        m.timestamp_usec = usec;
    }
    if (static_cast<uint64_t>(m.timestamp_usec) > kLastMicrosecond)
        m.timestamp_usec = kLastMicrosecond;
}

// Copies the datagram into the message, cut to the buffer.
inline void set_payload(vorel_packet_msg &m, const uint8_t *ip, size_t captured, SourceStats &stats,
                        uint32_t family = VOREL_FAMILY_IPV4) {
    size_t n = family == VOREL_FAMILY_IPV6 ? ipv6_datagram_len(ip, captured)
                                           : ipv4_datagram_len(ip, captured);
    if (n > MessageBuffer::capacity()) {
        n = MessageBuffer::capacity();
        ++stats.payload_cut;
    }
    copy_datagram(m.payload, ip, n);
    m.data_len = n;
}

// Copies a link-layer header into mac, cut to its 80 bytes; mac_len counts
// only what was copied.
inline void set_mac(vorel_packet_msg &m, const uint8_t *hdr, size_t len, SourceStats &stats) {
    if (len > VOREL_MAC_CAPACITY) {
        len = VOREL_MAC_CAPACITY;
        ++stats.mac_cut;
    }
    copy_header(m.mac, hdr, len);
    m.mac_len = static_cast<uint8_t>(len);
}

} // namespace voreld
