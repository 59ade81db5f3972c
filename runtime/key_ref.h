// A present key as the runtime's cycle hands it on, and as every output
// reads it: one type on both sides, so that the lists the cycle keeps are
// handed to the outputs as they are.
#pragma once

#include <voreld/voreld.h>

#include <cstdint>

namespace voreld {

struct KeyRef {
    uint32_t slot; // the key's position in the registry's key list
    const vorel_iret *key;
};

} // namespace voreld
