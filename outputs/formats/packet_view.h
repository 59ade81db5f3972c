// A packet as every output sees it: the message, and its present keys in
// slot order, as the runtime's cycle handed them over.
#pragma once

#include "runtime/key_ref.h"

#include <voreld/voreld.h>

#include <cstdint>

namespace voreld {

struct PacketView {
    const vorel_packet_msg *msg;
    const KeyRef *keys; // present keys, in slot order
    uint32_t count;
    // What the source took the payload for (VOREL_FAMILY_*): the link
    // layer may say IPv4 where the version nibble says otherwise.
    uint32_t family = VOREL_FAMILY_IPV4;
    // Packets of one shape have the same keys present, in the same list
    // (keys): a format may keep what it makes of a shape for the next
    // packet of it. kNoShape: a list of this packet's own.
    uint32_t shape = kNoShape;
    static constexpr uint32_t kNoShape = UINT32_MAX;
};

// Whether key is among the view's present keys. The view is what tells:
// the cycle has cleared the keys' KEYF_PRESENT by the time an output
// sees them.
inline bool holds(const PacketView &p, const vorel_iret *key) {
    for (uint32_t i = 0; i < p.count; ++i)
        if (p.keys[i].key == key) return true;
    return false;
}

} // namespace voreld
