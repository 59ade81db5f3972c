// A connection event's keys, as the conntrack source names them, read into
// the values of one IPFIX record.
#pragma once

#include "outputs/destinations/ipfix/ipfix_message.h"
#include "outputs/formats/line_format.h"
#include "outputs/formats/packet_view.h"

#include <cstdint>
#include <vector>

namespace voreld::ipfix {

// Which events become records.
enum Events : uint32_t {
    kRecordNew = 1u << 0,
    kRecordDestroy = 1u << 1,
};

class FlowReader {
  public:
    // columns: one per registry slot, as the command made them.
    explicit FlowReader(const std::vector<KeyColumn> &columns);

    // False for what makes no record: an event of a kind not in `events`
    // (an update), or a view without the keys every connection has.
    bool read(const PacketView &p, uint32_t events, Flow &out) const;

  private:
    std::vector<uint8_t> role_; // by slot: a Role, or 0
};

} // namespace voreld::ipfix
