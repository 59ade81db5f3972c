// The text that the kernel's LOG target writes for an IPv4 or IPv6 packet
// with its default flags (no TCP sequence numbers, no IP or TCP options, no UID),
// from the log prefix on, trailing space included: the lines that firewall
// tools already parse.
#pragma once

#include "outputs/formats/line_format.h"
#include "outputs/formats/output.h"
#include "outputs/formats/packet_view.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace voreld {

// Values come from the packet's keys where a key holds them; the message
// itself is read, never past data_len, for the rest: the link-layer
// header, the prefix and devices when no key carries them, the inner packet of an ICMP error,
// IPv6's extension headers as the kernel walks them, headers that no module decodes (UDP-Lite, the
// SPI of AH and ESP), and the lengths that tell where the kernel would find a header cut short. A
// present key of an unexpected type is not used.
class KernelFormat final : public LineFormat {
  public:
    // columns[slot].name: the name of the registry's key in that slot; the
    // rest of a column does not matter here.
    KernelFormat(const std::vector<KeyColumn> &columns, Output &out);

    // One line for the packet; Output::failed() tells whether it went out.
    void write(const PacketView &packet) override;

    // The fields the format takes from keys, by index; public for the
    // table in the source file.
    enum Field : uint8_t {
        kPrefix,
        kIn,
        kOut,
        kMark,
        kSaddr,
        kDaddr,
        kProtocol,
        kTos,
        kTtl,
        kTotlen,
        kIhl,
        kId,
        kFragoff,
        kTcpSport,
        kTcpDport,
        kTcpReserved,
        kTcpWindow,
        kTcpUrg,
        kTcpUrgp,
        kTcpAck,
        kTcpPsh,
        kTcpRst,
        kTcpSyn,
        kTcpFin,
        kTcpRes2,
        kUdpSport,
        kUdpDport,
        kUdpLen,
        kIcmpType,
        kIcmpCode,
        kIcmpEchoid,
        kIcmpEchoseq,
        kIcmpGateway,
        kIcmpFragmtu,
        kIp6Saddr,
        kIp6Daddr,
        kIp6Tc,
        kIp6Flowlabel,
        kIp6Payloadlen,
        kIp6Nexthdr,
        kIp6Hoplimit,
        kIcmp6Type,
        kIcmp6Code,
        kIcmp6Echoid,
        kIcmp6Echoseq,
        kIcmp6Mtu,
        kFieldCount
    };

  private:
    // The keys that packets of one shape give the fields, worked out the
    // first time the shape is met: the keys by field, and which are there.
    struct Fields {
        uint32_t shape = PacketView::kNoShape;
        const KeyRef *keys = nullptr; // the list it was made from
        uint64_t present = 0;         // bit f: keys[f] holds field f
        std::array<const vorel_iret *, kFieldCount> keys_of{};
    };
    const Fields &fields_of(const PacketView &packet);
    void gather(const PacketView &packet, Fields &fields) const;

    Output &out_;
    // Per slot: the type its key must have above the low byte, the Field
    // in it; kNoSlot where the slot is no field (above the low byte, more
    // than any 16-bit type).
    static constexpr uint32_t kNoSlot = 0xffffffffu;
    std::vector<uint32_t> slot_fields_;
    // By shape number modulo kShapes; a shape whose place another holds
    // is gathered again.
    static constexpr size_t kShapes = 128;
    std::vector<Fields> shapes_;
    Fields unshaped_; // a packet of no shape, gathered each time
};

} // namespace voreld
