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
};

} // namespace voreld
