// IPFIX messages (RFC 7011) of connection records: the header, template
// sets and data sets, each record in the template of its shape. One
// static table of elements makes both a shape's template and its records,
// so the two cannot disagree; a record carries only what its connection
// has, and a shape is what it has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voreld::ipfix {

// What a connection record has: one bit each, so a shape is a number.
enum Shape : uint32_t {
    kShapeV6 = 1u << 0,     // IPv6 addresses, else IPv4
    kShapePorts = 1u << 1,  // TCP, UDP, SCTP, DCCP, UDP-Lite
    kShapeIcmp = 1u << 2,   // ICMP or ICMPv6 type and code
    kShapeNat = 1u << 3,    // translated: the addresses (and ports) after NAT
    kShapeCounts = 1u << 4, // packet and byte counts of both directions
    kShapeStart = 1u << 5,  // the kernel's start time stamp
    kShapeEnd = 1u << 6,    // the connection ended: its end time and why
    kShapeVrf = 1u << 7,    // a conntrack zone other than the default
};
constexpr uint32_t kShapes = 1u << 8;
// Template ids 256 and up (RFC 7011 reserves those below), one a shape.
constexpr uint16_t kFirstTemplateId = 256;
inline uint16_t template_id(uint32_t shape) {
    return static_cast<uint16_t>(kFirstTemplateId + shape);
}

// The values a record carries (those its shape names). Addresses in
// network order, IPv4 in the first four bytes; times in milliseconds since
// 1970.
struct Flow {
    uint32_t shape = 0;
    uint8_t protocol = 0;
    uint8_t end_reason = 0; // flowEndReason
    uint8_t nat_event = 0;  // natEvent
    uint8_t src[16] = {}, dst[16] = {};
    uint8_t post_src[16] = {}, post_dst[16] = {};
    uint16_t sport = 0, dport = 0;
    uint16_t post_sport = 0, post_dport = 0;
    uint16_t icmp_type_code = 0; // type * 256 + code
    uint64_t packets = 0, bytes = 0;             // original direction
    uint64_t reply_packets = 0, reply_bytes = 0; // reply direction
    uint64_t start_ms = 0, end_ms = 0;
    uint32_t vrf = 0;
};

// flowEndReason values.
constexpr uint8_t kEndIdleTimeout = 1;
constexpr uint8_t kEndOfFlowDetected = 3;
// natEvent values: NAT44 sessions (RFC 8158), and the generic translation
// create and delete for IPv6, which has no session events of its own.
constexpr uint8_t kNatCreate = 1;
constexpr uint8_t kNatDelete = 2;
constexpr uint8_t kNat44SessionCreate = 4;
constexpr uint8_t kNat44SessionDelete = 5;

constexpr uint16_t kVersion = 10;
constexpr size_t kHeaderBytes = 16;
constexpr size_t kSetHeaderBytes = 4;
constexpr uint16_t kTemplateSetId = 2;
// The largest message a 16-bit length can say.
constexpr size_t kMaxMessage = 65535;
// The smallest limit a message may be given: room for the header, the
// largest template and the largest record, each in a set of its own.
size_t min_message_limit();
// The most one UDP datagram carries over IPv4 (65,535 less its headers).
constexpr size_t kMaxUdpMessage = 65507;
// The smallest limit a user may give (--ipfix-mtu): at least
// min_message_limit(), a round number.
constexpr size_t kMinMtu = 512;
// What the templates of every shape take, each in a set of its own: room
// a message keeps so that it can be built again with all its templates.
size_t all_templates_bytes();

// Bytes of a shape's template record and of its data records.
size_t template_bytes(uint32_t shape);
size_t record_bytes(uint32_t shape);

// Builds one message at a time in a buffer of its own, never past the
// limit it was given: each add says false when the record would not fit,
// and the caller sends what is there and begins again.
class MessageBuilder {
  public:
    // limit: the largest message, min_message_limit() to kMaxMessage.
    explicit MessageBuilder(size_t limit);

    // An empty message: its header is written at finish().
    void begin();
    bool add_template(uint32_t shape);
    bool add_record(const Flow &flow);
    // Ends the open set and writes the header; the message is
    // data()[0, size()). sequence: the data records sent before it.
    void finish(uint32_t export_time, uint32_t sequence, uint32_t domain);

    // The limit may change between messages (or before the first record).
    void set_limit(size_t limit);

    bool empty() const { return records_ == 0 && templates_ == 0; }
    uint32_t records() const { return records_; }
    const uint8_t *data() const { return buf_; }
    size_t size() const { return size_; }
    size_t limit() const { return limit_; }

  private:
    bool open_set(uint16_t id, size_t need);
    void close_set();

    uint8_t buf_[kMaxMessage];
    size_t limit_ = kMaxMessage;
    size_t size_ = kHeaderBytes;
    size_t set_at_ = 0; // where the open set's header is; 0: none open
    uint16_t set_id_ = 0;
    uint32_t records_ = 0;
    uint32_t templates_ = 0;
};

} // namespace voreld::ipfix
