// The seven interpreters through the runtime's per-packet cycle, fed
// messages of every length: the input's first 185 bytes are the message's
// fixed part (any mac_len up to 255, texts with or without their NUL), the
// rest its payload, with a data_len that tells the truth.

#include "fuzz/fuzz_support.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    voreld::fuzz::load_base_module();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static voreld::fuzz::CycleChecker checker(voreld::host_registry());
    voreld::fuzz::ExactMessage m(data, size);
    // The host reads every present key: texts to their NUL, the packet
    // bytes to data_len.
    size_t touched = 0;
    checker.run(m.msg(), m.end(), [&](unsigned, const vorel_iret &key) {
        if (key.type == VTYPE_STRING) {
            touched += std::strlen(static_cast<const char *>(key.value.ptr));
        } else if (key.type == VTYPE_BYTES) {
            const uint8_t *p = static_cast<const uint8_t *>(key.value.ptr);
            for (size_t i = 0; i < m.msg()->data_len; ++i)
                touched += p[i];
        } else {
            touched += key.value.ui32;
        }
    });
    volatile size_t sink = touched;
    (void)sink;
    return 0;
}
