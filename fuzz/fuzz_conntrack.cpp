// The conntrack source of `voreld --conntrack` on any datagram: each event
// the walk takes goes through the connection records, the registry's
// cycle and a JSON line, as in a run; everything else is counted as
// malformed. The keys of a flow must keep the source's promises.

#include "fuzz/fuzz_support.h"
#include "outputs/formats/line_writer.h"
#include "outputs/formats/output.h"
#include "runtime/registry.h"
#include "sources/conntrack_events.h"

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Run final : voreld::PacketHandler {
    voreld::ConntrackRecords records;
    voreld::Registry registry;
    std::vector<voreld::KeyRef> keys;
    voreld::Output out;
    std::unique_ptr<voreld::LineWriter> writer;

    Run() {
        for (size_t i = 0; i < voreld::ConntrackRecords::kRecords; ++i)
            FUZZ_CHECK(registry.add(records.record(i)));
        registry.declare_families(records.families());
        keys.resize(registry.keys().size());
        std::vector<voreld::KeyColumn> columns;
        for (const vorel_iret *k : registry.keys())
            columns.push_back({k->key, k->type, true, nullptr});
        const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        FUZZ_CHECK(fd >= 0);
        out.attach(fd, "/dev/null");
        writer = std::make_unique<voreld::LineWriter>(voreld::Format::Json, columns, out);
    }

    bool packet(vorel_packet_msg &msg, uint32_t family) override {
        FUZZ_CHECK(family == VOREL_FAMILY_IPV4 || family == VOREL_FAMILY_IPV6);
        voreld::KeyRef *end = keys.data();
        registry.run(&msg, family, [&end](unsigned slot, const vorel_iret &key) {
            *end++ = {slot, &key};
        });
        bool event = false, fam = false;
        for (voreld::KeyRef *k = keys.data(); k != end; ++k) {
            const std::string name = k->key->key;
            if (name == "ct.event") {
                const char *e = static_cast<const char *>(k->key->value.ptr);
                FUZZ_CHECK(!std::strcmp(e, "new") || !std::strcmp(e, "update") ||
                           !std::strcmp(e, "destroy"));
                event = true;
            }
            if (name == "ct.family") {
                FUZZ_CHECK(k->key->value.ui8 == (family == VOREL_FAMILY_IPV6 ? 6 : 4));
                fam = true;
            }
            // Addresses are of the event's family.
            if (name.find("addr") != std::string::npos)
                FUZZ_CHECK(k->key->type == (family == VOREL_FAMILY_IPV6 ? VTYPE_IPV6 : VTYPE_IPV4));
        }
        FUZZ_CHECK(event && fam);
        writer->write({&msg, keys.data(), static_cast<uint32_t>(end - keys.data())});
        return true;
    }
};

Run *run = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    run = new Run();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The kernel's datagrams are aligned; so is the copy the receiver reads.
    std::vector<uint64_t> aligned((size + 7) / 8);
    if (size != 0) std::memcpy(aligned.data(), data, size);
    voreld::ConntrackReceiver receiver(run->records);
    const timespec now{1800000000, 0};
    const uint64_t before = run->out.lines_written() + run->out.pending_lines();
    receiver.take_datagram(reinterpret_cast<const uint8_t *>(aligned.data()), size, now, *run);
    const voreld::CtStats &s = receiver.stats();
    FUZZ_CHECK(run->out.lines_written() + run->out.pending_lines() - before == s.events);
    run->out.flush();
    return 0;
}
