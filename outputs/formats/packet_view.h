// A packet as every output sees it: the message, and its present keys in
// slot order, as the runtime's cycle handed them over.
#pragma once

#include <voreld/voreld.h>

#include <cstdint>

namespace voreld {

struct KeyRef {
    uint32_t slot; // the key's position in the registry's key list
    const vorel_iret *key;
};

struct PacketView {
    const vorel_packet_msg *msg;
    const KeyRef *keys; // present keys, in slot order
    uint32_t count;
    // What the source took the payload for (VOREL_FAMILY_*): the link
    // layer may say IPv4 where the version nibble says otherwise.
    uint32_t family = VOREL_FAMILY_IPV4;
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
