// BASE's and IP6's interpreters through the runtime's per-packet cycle, fed
// messages of every length: the input's first 185 bytes are the message's
// fixed part (any mac_len up to 255, texts with or without their NUL), the
// rest its payload, with a data_len that tells the truth. Each message goes
// through the cycle twice, as IPv4 and as IPv6.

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
    const auto read_all = [&](unsigned, const vorel_iret &key) {
        if (key.type == VTYPE_STRING) {
            touched += std::strlen(static_cast<const char *>(key.value.ptr));
        } else if (key.type == VTYPE_BYTES) {
            const uint8_t *p = static_cast<const uint8_t *>(key.value.ptr);
            for (size_t i = 0; i < m.msg()->data_len; ++i)
                touched += p[i];
        } else if (key.type == VTYPE_IPV6) {
            const uint8_t *p = static_cast<const uint8_t *>(key.value.ptr);
            for (size_t i = 0; i < 16; ++i)
                touched += p[i];
        } else {
            touched += key.value.ui32;
        }
    };
    checker.run(m.msg(), m.end(), VOREL_FAMILY_IPV4, read_all);
    checker.run(m.msg(), m.end(), VOREL_FAMILY_IPV6, read_all);
    volatile size_t sink = touched;
    (void)sink;
    return 0;
}
