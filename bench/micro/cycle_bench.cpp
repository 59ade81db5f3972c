// The per-packet cost of the BASE module as the host pays it: each
// interpreter alone, and the runtime's whole cycle (presence reset, the
// seven interpreters, the keys handed to a consumer, the release of the
// "raw.mac" text).

#include "bench/micro/packets.h"
#include "runtime/registry.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

// The whole cycle with a consumer that reads every present key.
void whole_cycle(benchmark::State &state, const PacketCase &c) {
    BenchMessage m(c);
    voreld::Registry &registry = voreld::host_registry();
    uint64_t keys = 0;
    for (auto _ : state) {
        registry.run(m.msg(), [&](unsigned slot, const vorel_iret &key) {
            benchmark::DoNotOptimize(slot);
            benchmark::DoNotOptimize(key.value.ui64);
            ++keys;
        });
    }
    state.counters["keys"] =
        benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kAvgIterations);
}

} // namespace

int main(int argc, char **argv) {
    std::string error;
    if (!voreld::load_module(VORELD_BASE_MODULE, error)) {
        std::fprintf(stderr, "cycle_bench: %s\n", error.c_str());
        return 1;
    }
    for (const PacketCase &c : voreld::bench::packet_cases)
        benchmark::RegisterBenchmark(("cycle/" + std::string(c.name)).c_str(), whole_cycle, c);
    for (vorel_interpreter *ip : voreld::host_registry().interpreters())
        for (const PacketCase &c : voreld::bench::packet_cases)
            benchmark::RegisterBenchmark(
                ("interp/" + std::string(ip->name) + "/" + std::string(c.name)).c_str(),
                interpreter_alone, ip, c);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
