// The runtime's cycle as the command runs it, and as cycle_bench measures
// it: one packet's present keys gathered into a view for the consumer.
#pragma once

#include "outputs/formats/packet_view.h"
#include "runtime/registry.h"

#include <cstdint>

namespace voreld {

// keys has one room per registry slot. use(view) is called once, while
// every value in the view is still valid. Returns how many keys it held.
template <typename Use>
[[gnu::always_inline]] inline uint32_t run_cycle(Registry &registry, vorel_packet_msg &msg,
                                                 uint32_t family, KeyRef *keys, Use &&use) {
    KeyRef *const end = registry.gather(&msg, family, keys, [&](KeyRef *end) {
        use(PacketView{&msg, keys, static_cast<uint32_t>(end - keys), family});
    });
    return static_cast<uint32_t>(end - keys);
}

} // namespace voreld
