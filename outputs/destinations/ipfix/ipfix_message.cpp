#include "outputs/destinations/ipfix/ipfix_message.h"

#include "outputs/destinations/big_endian.h"

#include <algorithm>
#include <cstring>

namespace voreld::ipfix {

namespace {

// Which value of a Flow an element carries.
enum class Field : uint8_t {
    Src,
    Dst,
    Protocol,
    Sport,
    Dport,
    IcmpTypeCode,
    Start,
    End,
    EndReason,
    Packets,
    Bytes,
    ReplyPackets,
    ReplyBytes,
    PostSrc,
    PostDst,
    PostSport,
    PostDport,
    NatEvent,
    Vrf,
};

// An information element of IANA's registry, in a record when its shape
// has every bit of `needs` and none of `excludes`.
struct Element {
    uint16_t id;
    uint16_t length;
    Field field;
    uint32_t needs;
    uint32_t excludes;
};

// The order of a template and of its records. The reply direction's
// counts go in postPacketDeltaCount and postOctetDeltaCount, which nfdump
// and pmacct show as the flow's out counts; neither reads the reverse
// elements of RFC 5103.
constexpr Element kElements[] = {
    {8, 4, Field::Src, 0, kShapeV6},   // sourceIPv4Address
    {12, 4, Field::Dst, 0, kShapeV6},  // destinationIPv4Address
    {27, 16, Field::Src, kShapeV6, 0}, // sourceIPv6Address
    {28, 16, Field::Dst, kShapeV6, 0}, // destinationIPv6Address
    {4, 1, Field::Protocol, 0, 0},     // protocolIdentifier
    {7, 2, Field::Sport, kShapePorts, 0},                     // sourceTransportPort
    {11, 2, Field::Dport, kShapePorts, 0},                    // destinationTransportPort
    {32, 2, Field::IcmpTypeCode, kShapeIcmp, kShapeV6},       // icmpTypeCodeIPv4
    {139, 2, Field::IcmpTypeCode, kShapeIcmp | kShapeV6, 0},  // icmpTypeCodeIPv6
    {152, 8, Field::Start, kShapeStart, 0},                   // flowStartMilliseconds
    {153, 8, Field::End, kShapeEnd, 0},                       // flowEndMilliseconds
    {136, 1, Field::EndReason, kShapeEnd, 0},                 // flowEndReason
    {2, 8, Field::Packets, kShapeCounts, 0},                  // packetDeltaCount
    {1, 8, Field::Bytes, kShapeCounts, 0},                    // octetDeltaCount
    {24, 8, Field::ReplyPackets, kShapeCounts, 0},            // postPacketDeltaCount
    {23, 8, Field::ReplyBytes, kShapeCounts, 0},              // postOctetDeltaCount
    {225, 4, Field::PostSrc, kShapeNat, kShapeV6},            // postNATSourceIPv4Address
    {226, 4, Field::PostDst, kShapeNat, kShapeV6},            // postNATDestinationIPv4Address
    {281, 16, Field::PostSrc, kShapeNat | kShapeV6, 0},       // postNATSourceIPv6Address
    {282, 16, Field::PostDst, kShapeNat | kShapeV6, 0},       // postNATDestinationIPv6Address
    {227, 2, Field::PostSport, kShapeNat | kShapePorts, 0},   // postNAPTSourceTransportPort
    {228, 2, Field::PostDport, kShapeNat | kShapePorts, 0},   // postNAPTDestinationTransportPort
    {230, 1, Field::NatEvent, kShapeNat, 0},                  // natEvent
    {234, 4, Field::Vrf, kShapeVrf, 0},                       // ingressVRFID
};

bool in_shape(const Element &e, uint32_t shape) {
    return (shape & e.needs) == e.needs && (shape & e.excludes) == 0;
}

uint8_t *put_field(uint8_t *p, const Element &e, const Flow &f) {
    switch (e.field) {
    case Field::Src:
        std::memcpy(p, f.src, e.length);
        return p + e.length;
    case Field::Dst:
        std::memcpy(p, f.dst, e.length);
        return p + e.length;
    case Field::PostSrc:
        std::memcpy(p, f.post_src, e.length);
        return p + e.length;
    case Field::PostDst:
        std::memcpy(p, f.post_dst, e.length);
        return p + e.length;
    case Field::Protocol:
        *p = f.protocol;
        return p + 1;
    case Field::EndReason:
        *p = f.end_reason;
        return p + 1;
    case Field::NatEvent:
        *p = f.nat_event;
        return p + 1;
    case Field::Sport:
        return put_be16(p, f.sport);
    case Field::Dport:
        return put_be16(p, f.dport);
    case Field::PostSport:
        return put_be16(p, f.post_sport);
    case Field::PostDport:
        return put_be16(p, f.post_dport);
    case Field::IcmpTypeCode:
        return put_be16(p, f.icmp_type_code);
    case Field::Start:
        return put_be64(p, f.start_ms);
    case Field::End:
        return put_be64(p, f.end_ms);
    case Field::Packets:
        return put_be64(p, f.packets);
    case Field::Bytes:
        return put_be64(p, f.bytes);
    case Field::ReplyPackets:
        return put_be64(p, f.reply_packets);
    case Field::ReplyBytes:
        return put_be64(p, f.reply_bytes);
    case Field::Vrf:
        return put_be32(p, f.vrf);
    }
    return p;
}

} // namespace

size_t template_bytes(uint32_t shape) {
    size_t n = 4; // template id, field count
    for (const Element &e : kElements)
        if (in_shape(e, shape)) n += 4;
    return n;
}

size_t record_bytes(uint32_t shape) {
    size_t n = 0;
    for (const Element &e : kElements)
        if (in_shape(e, shape)) n += e.length;
    return n;
}

size_t min_message_limit() {
    size_t template_most = 0, record_most = 0;
    for (uint32_t s = 0; s < kShapes; ++s) {
        template_most = std::max(template_most, template_bytes(s));
        record_most = std::max(record_most, record_bytes(s));
    }
    return kHeaderBytes + 2 * kSetHeaderBytes + template_most + record_most;
}

size_t all_templates_bytes() {
    size_t n = 0;
    for (uint32_t s = 0; s < kShapes; ++s)
        n += kSetHeaderBytes + template_bytes(s);
    return n;
}

MessageBuilder::MessageBuilder(size_t limit) {
    set_limit(limit);
}

void MessageBuilder::set_limit(size_t limit) {
    limit_ = std::clamp(limit, min_message_limit(), kMaxMessage);
}

void MessageBuilder::begin() {
    size_ = kHeaderBytes;
    set_at_ = 0;
    records_ = 0;
    templates_ = 0;
}

// Makes sure a set of id is open with need bytes of room behind it.
bool MessageBuilder::open_set(uint16_t id, size_t need) {
    if (set_at_ != 0 && set_id_ == id) return size_ + need <= limit_;
    if (size_ + kSetHeaderBytes + need > limit_) return false;
    close_set();
    set_at_ = size_;
    set_id_ = id;
    size_ += kSetHeaderBytes;
    return true;
}

void MessageBuilder::close_set() {
    if (set_at_ == 0) return;
    uint8_t *p = put_be16(buf_ + set_at_, set_id_);
    put_be16(p, static_cast<uint16_t>(size_ - set_at_));
    set_at_ = 0;
}

bool MessageBuilder::add_template(uint32_t shape) {
    shape %= kShapes;
    const size_t n = template_bytes(shape);
    if (!open_set(kTemplateSetId, n)) return false;
    uint8_t *p = put_be16(buf_ + size_, template_id(shape));
    p = put_be16(p, static_cast<uint16_t>((n - 4) / 4));
    for (const Element &e : kElements)
        if (in_shape(e, shape)) p = put_be16(put_be16(p, e.id), e.length);
    size_ += n;
    ++templates_;
    return true;
}

bool MessageBuilder::add_record(const Flow &flow) {
    const uint32_t shape = flow.shape % kShapes;
    const size_t n = record_bytes(shape);
    if (!open_set(template_id(shape), n)) return false;
    uint8_t *p = buf_ + size_;
    for (const Element &e : kElements)
        if (in_shape(e, shape)) p = put_field(p, e, flow);
    size_ += n;
    ++records_;
    return true;
}

void MessageBuilder::finish(uint32_t export_time, uint32_t sequence, uint32_t domain) {
    close_set();
    uint8_t *p = put_be16(buf_, kVersion);
    p = put_be16(p, static_cast<uint16_t>(size_));
    p = put_be32(p, export_time);
    p = put_be32(p, sequence);
    put_be32(p, domain);
}

} // namespace voreld::ipfix
