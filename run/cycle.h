// The runtime's cycle as the command runs it, and as cycle_bench measures
// it: one packet's present keys handed to the consumer as a view.
#pragma once

#include "outputs/formats/packet_view.h"
#include "runtime/registry.h"

#include <cstdint>

namespace voreld {

static_assert(PacketView::kNoShape == Registry::kNoShape);

// use(view) is called once, while every value in the view is still valid.
// Returns how many keys it held.
template <typename Use>
[[gnu::always_inline]] inline uint32_t run_cycle(Registry &registry, vorel_packet_msg &msg,
                                                 uint32_t family, Use &&use) {
    uint32_t count = 0;
    registry.hand_over(&msg, family, [&](const Registry::Keys &keys) {
        count = keys.count;
        use(PacketView{&msg, keys.keys, keys.count, family, keys.shape});
    });
    return count;
}

} // namespace voreld
