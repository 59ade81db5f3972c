// The per-packet cost of the BASE and IP6 modules as the host pays it:
// each interpreter alone, and the runtime's whole cycle (the records of the
// packet's family, the present keys handed to the consumer with their
// presence cleared, the release of the "raw.mac" text).

#include "bench/micro/packets.h"
#include "run/cycle.h"
#include "runtime/registry.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using voreld::bench::BenchMessage;
using voreld::bench::PacketCase;

void clear_presence(vorel_interpreter *ip) {
    for (uint32_t k = 0; k < ip->key_num; ++k)
        ip->result[k].flags &= static_cast<uint16_t>(~KEYF_PRESENT);
}

// One interpreter as the cycle calls it, and the release of what it handed
// over, so that "raw" pays for its text and nothing leaks.
void interpreter_alone(benchmark::State &state, vorel_interpreter *ip, const PacketCase &c) {
    BenchMessage m(c);
    for (auto _ : state) {
        clear_presence(ip);
        vorel_iret *ret = ip->interp(ip, m.msg());
        benchmark::DoNotOptimize(ret);
        if (ret != nullptr)
            for (uint32_t k = 0; k < ip->key_num; ++k)
                if ((ret[k].flags & (KEYF_PRESENT | KEYF_RELEASE)) == (KEYF_PRESENT | KEYF_RELEASE))
                    std::free(ret[k].value.ptr);
        benchmark::ClobberMemory();
    }
}

// One cycle as the command runs it, the view handed to no destination.
// Returns how many keys it held.
inline size_t one_cycle(voreld::Registry &registry, vorel_packet_msg *msg, uint32_t family) {
    return voreld::run_cycle(registry, *msg, family, [](const voreld::PacketView &view) {
        benchmark::DoNotOptimize(view.count);
        benchmark::ClobberMemory();
    });
}

// The whole cycle over the given packets in turn.
void whole_cycle(benchmark::State &state, std::vector<PacketCase> cases) {
    std::vector<std::unique_ptr<BenchMessage>> messages;
    for (const PacketCase &c : cases)
        messages.push_back(std::make_unique<BenchMessage>(c));
    voreld::Registry &registry = voreld::host_registry();
    uint64_t keys = 0;
    size_t next = 0;
    for (auto _ : state) {
        keys += one_cycle(registry, messages[next]->msg(), cases[next].family);
        next = next + 1 == cases.size() ? 0 : next + 1;
    }
    state.counters["keys"] =
        benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kAvgIterations);
}

// n cycles of one packet and nothing else, for callgrind (see main).
[[gnu::noinline]] uint64_t count_cycles(const PacketCase &c, long n) {
    BenchMessage m(c);
    voreld::Registry &registry = voreld::host_registry();
    uint64_t keys = 0;
    for (long i = 0; i < n; ++i)
        keys += one_cycle(registry, m.msg(), c.family);
    return keys;
}

} // namespace

int main(int argc, char **argv) {
    for (const char *module : {VORELD_BASE_MODULE, VORELD_IP6_MODULE}) {
        std::string error;
        if (!voreld::load_module(module, error)) {
            std::fprintf(stderr, "cycle_bench: %s\n", error.c_str());
            return 1;
        }
    }
    // cycle_bench --cycles CASE N: N cycles of one case, no benchmark. Under
    //   valgrind --tool=callgrind --toggle-collect='*count_cycles*'
    // the instructions counted over N are one cycle's, exactly.
    if (argc == 4 && std::string_view(argv[1]) == "--cycles") {
        for (const PacketCase &c : voreld::bench::packet_cases) {
            if (c.name != argv[2]) continue;
            const long n = std::atol(argv[3]);
            const uint64_t keys = count_cycles(c, n);
            std::printf("%s: %ld cycles, %.1f keys each\n", argv[2], n,
                        n > 0 ? static_cast<double>(keys) / static_cast<double>(n) : 0.0);
            return 0;
        }
        std::fprintf(stderr, "cycle_bench: no packet case %s\n", argv[2]);
        return 2;
    }
    for (const PacketCase &c : voreld::bench::packet_cases)
        benchmark::RegisterBenchmark(("cycle/" + std::string(c.name)).c_str(), whole_cycle,
                                     std::vector<PacketCase>{c});
    // One packet over and over lets the branch predictor learn every key's
    // presence; a mix of families and protocols in turn, as a firewall's log
    // group sees them, does not.
    benchmark::RegisterBenchmark("cycle/mixed", whole_cycle,
                                 std::vector<PacketCase>(std::begin(voreld::bench::packet_cases),
                                                         std::end(voreld::bench::packet_cases)));
    const voreld::Registry &registry = voreld::host_registry();
    for (vorel_interpreter *ip : registry.interpreters())
        for (const PacketCase &c : voreld::bench::packet_cases)
            if (registry.families(ip) & c.family)
                benchmark::RegisterBenchmark(
                    ("interp/" + std::string(ip->name) + "/" + std::string(c.name)).c_str(),
                    interpreter_alone, ip, c);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
