// The output stage alone: one packet's present keys, as the cycle hands
// them over, written as a logfmt or JSON line into the output buffer,
// which goes to /dev/null when it runs low.

#include "bench/micro/packets.h"
#include "cli/columns.h"
#include "cli/options.h"
#include "outputs/line_writer.h"
#include "outputs/output.h"
#include "runtime/registry.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using voreld::bench::BenchMessage;
using voreld::bench::PacketCase;

// The keys as the command writes them by default.
std::vector<voreld::KeyColumn> default_columns(const voreld::Registry &registry) {
    std::vector<voreld::KeyColumn> columns;
    std::string error;
    if (!voreld::build_columns(registry, voreld::Options{}, columns, error)) std::abort();
    return columns;
}

void output_stage(benchmark::State &state, voreld::Format format, const PacketCase &c) {
    voreld::Registry &registry = voreld::host_registry();
    BenchMessage m(c);
    // The keys of one cycle, copied so that "raw.mac" outlives its release.
    std::vector<std::pair<unsigned, vorel_iret>> keys;
    std::vector<std::string> texts;
    texts.reserve(64);
    registry.run(m.msg(), [&](unsigned slot, const vorel_iret &key) {
        vorel_iret copy = key;
        if (key.flags & KEYF_RELEASE) {
            texts.emplace_back(static_cast<const char *>(key.value.ptr));
            copy.value.ptr = texts.back().data();
        }
        keys.emplace_back(slot, copy);
    });

    const int fd = open("/dev/null", O_WRONLY);
    voreld::Output out;
    out.attach(fd, "/dev/null");
    voreld::LineWriter writer(format, default_columns(registry), out);
    for (auto _ : state) {
        writer.begin_packet();
        for (const auto &[slot, key] : keys)
            writer.key(slot, key);
        writer.end_packet();
    }
    out.flush();
    state.SetBytesProcessed(static_cast<int64_t>(out.bytes_written()));
    close(fd);
}

} // namespace

int main(int argc, char **argv) {
    std::string error;
    if (!voreld::load_module(VORELD_BASE_MODULE, error)) {
        std::fprintf(stderr, "output_bench: %s\n", error.c_str());
        return 1;
    }
    for (const PacketCase &c : voreld::bench::packet_cases) {
        benchmark::RegisterBenchmark(("output/text/" + std::string(c.name)).c_str(), output_stage,
                                     voreld::Format::Text, c);
        benchmark::RegisterBenchmark(("output/json/" + std::string(c.name)).c_str(), output_stage,
                                     voreld::Format::Json, c);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
