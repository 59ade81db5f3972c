// The kernel's LOG text for any message: a packet from the input goes
// through the runtime's cycle, and its line is written twice, once with the
// keys the cycle handed over and once from the message's bytes alone. The
// two must be the same one line of printable text, ending as the kernel's
// lines end; the message's allocation ends at data_len, so a read past the
// packet is caught.
//
// Input: the packet message as fuzz_interpreters takes it (185 bytes of
// fixed part, then payload); a payload whose version nibble is 6 goes
// through the IPv6 records (BASE and IP6 are loaded), any other through
// the IPv4 ones.

#include "fuzz/captured_output.h"
#include "fuzz/fuzz_support.h"
#include "outputs/formats/kernel_format.h"

#include <string>
#include <vector>

namespace {

voreld::fuzz::CapturedOutput *capture;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    voreld::fuzz::load_base_module();
    capture = new voreld::fuzz::CapturedOutput("fuzz_kernel_format");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    voreld::Registry &registry = voreld::host_registry();
    static const std::vector<voreld::KeyColumn> columns = [&] {
        std::vector<voreld::KeyColumn> c;
        for (const vorel_iret *key : registry.keys())
            c.push_back({.name = key->key, .type = key->type, .selected = true});
        return c;
    }();
    static voreld::KernelFormat format(columns, capture->out);
    static std::vector<voreld::KeyRef> refs(registry.keys().size());

    voreld::fuzz::ExactMessage m(data, size);
    const bool ipv6 = m.msg()->data_len > 0 && m.msg()->payload[0] >> 4 == 6;
    uint32_t n = 0;
    std::string with_keys, from_bytes;
    registry.run(
        m.msg(), ipv6 ? VOREL_FAMILY_IPV6 : VOREL_FAMILY_IPV4,
        [&](unsigned slot, const vorel_iret &key) {
            refs[n++] = {slot, &key};
        },
        [&] {
            format.write({m.msg(), refs.data(), n});
            with_keys = capture->take();
            format.write({m.msg(), refs.data(), 0});
            from_bytes = capture->take();
        });

    FUZZ_CHECK(with_keys == from_bytes);
    FUZZ_CHECK(with_keys.size() >= 2 && with_keys.back() == '\n');
    const std::string_view line(with_keys.data(), with_keys.size() - 1);
    for (char c : line)
        FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    // As the kernel ends a line, or where its line buffer cuts it (1016
    // bytes, more where a prefix or device name was escaped).
    FUZZ_CHECK(line.back() == ' ' || line.ends_with(" TRUNCATED") || line.size() >= 1016);
    // Shorter than either family's header: nothing but that it is cut.
    if (m.msg()->data_len < 20) FUZZ_CHECK(line.ends_with(" TRUNCATED"));
    return 0;
}
