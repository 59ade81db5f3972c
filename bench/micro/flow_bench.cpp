// A connection event against a packet, each from the bytes the kernel sends
// to a JSON line in the output buffer (which goes to /dev/null when it runs
// low): the event message walked into the connection records, the
// registry's cycle, the line; the packet through the
// BASE and IP6 interpreters, the cycle, the line. Bytes per second are the
// lines' bytes, so lines of about the same size compare as they are. The
// flow's line alone compares with output_bench's output/json/* (the
// packet's line alone).

#include "bench/micro/packets.h"
#include "run/cycle.h"
#include "outputs/formats/line_format.h"
#include "outputs/formats/output.h"
#include "runtime/registry.h"
#include "sources/conntrack_events.h"
#include "tests/sources/conntrack_fixture.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::vector<voreld::KeyColumn> all_columns(const voreld::Registry &registry) {
    std::vector<voreld::KeyColumn> columns;
    for (const vorel_iret *k : registry.keys())
        columns.push_back({k->key, k->type, std::string(k->key) != "raw.pkt", nullptr});
    return columns;
}

struct LineSink final : voreld::PacketHandler {
    voreld::Registry &registry;
    voreld::LineFormat &line;
    LineSink(voreld::Registry &r, voreld::LineFormat &l) : registry(r), line(l) {}
    bool packet(vorel_packet_msg &msg, uint32_t family) override {
        voreld::run_cycle(registry, msg, family,
                          [this](const voreld::PacketView &v) { line.write(v); });
        return true;
    }
};


// The connection records in a registry of their own, and the receiver that
// walks event messages into them.
struct Flows {
    voreld::ConntrackRecords records;
    voreld::Registry registry;
    voreld::ConntrackReceiver receiver{records};
    Flows() {
        for (size_t i = 0; i < voreld::ConntrackRecords::kRecords; ++i)
            registry.add(records.record(i));
        registry.declare_families(records.families());
    }
};

// An output buffer that goes to /dev/null when it runs low.
struct NullOutput {
    const int fd = open("/dev/null", O_WRONLY);
    voreld::Output out;
    NullOutput() { out.attach(fd, "/dev/null"); }
    ~NullOutput() {
        out.flush();
        close(fd);
    }
    // The lines' bytes, in all and a line.
    void report(benchmark::State &state) {
        out.flush();
        state.SetBytesProcessed(static_cast<int64_t>(out.bytes_written()));
        state.counters["line_bytes"] =
            static_cast<double>(out.bytes_written()) / static_cast<double>(state.iterations());
    }
};

void flow_line(benchmark::State &state, const char *hex) {
    Flows flows;
    const std::vector<uint8_t> datagram = voreld::ct_fixture::bytes(hex);
    NullOutput null;
    const std::unique_ptr<voreld::LineFormat> line =
        voreld::make_line_format(voreld::Format::Json, all_columns(flows.registry), null.out);
    LineSink sink(flows.registry, *line);
    const timespec now{1800000000, 0};
    for (auto _ : state)
        flows.receiver.take_datagram(datagram.data(), datagram.size(), now, sink);
    null.report(state);
}

// The line alone, from keys gathered once: the destinations' share.
struct Gathered final : voreld::PacketHandler {
    voreld::Registry &registry;
    std::vector<vorel_iret> copies;
    std::vector<voreld::KeyRef> refs;
    explicit Gathered(voreld::Registry &r) : registry(r) { copies.reserve(r.keys().size()); }
    bool packet(vorel_packet_msg &msg, uint32_t family) override {
        registry.run(&msg, family, [this](unsigned slot, const vorel_iret &key) {
            copies.push_back(key);
            refs.push_back({slot, &copies.back()});
        });
        return true;
    }
};

void flow_line_only(benchmark::State &state, const char *hex) {
    Flows flows;
    const std::vector<uint8_t> datagram = voreld::ct_fixture::bytes(hex);
    Gathered g(flows.registry);
    const timespec now{1800000000, 0};
    flows.receiver.take_datagram(datagram.data(), datagram.size(), now, g);
    vorel_packet_msg msg{};
    const voreld::PacketView view{&msg, g.refs.data(), static_cast<uint32_t>(g.refs.size())};
    NullOutput null;
    const std::unique_ptr<voreld::LineFormat> line =
        voreld::make_line_format(voreld::Format::Json, all_columns(flows.registry), null.out);
    for (auto _ : state)
        line->write(view);
    null.report(state);
}

void packet_line(benchmark::State &state, const voreld::bench::PacketCase &c) {
    voreld::Registry &registry = voreld::host_registry();
    voreld::bench::BenchMessage m(c);
    NullOutput null;
    const std::unique_ptr<voreld::LineFormat> line =
        voreld::make_line_format(voreld::Format::Json, all_columns(registry), null.out);
    LineSink sink(registry, *line);
    for (auto _ : state)
        sink.packet(*m.msg(), c.family);
    null.report(state);
}

// N rounds of one case, no benchmark: an event as flow_line takes it, or a
// packet as packet_line does. Under
//   valgrind --tool=callgrind --toggle-collect='*count_rounds*'
// the instructions counted over N are one round's, exactly; with
// --parse only the event's take_datagram, its handler doing nothing.
struct Nothing final : voreld::PacketHandler {
    bool packet(vorel_packet_msg &, uint32_t) override { return true; }
};

__attribute__((noinline)) void count_rounds(long n, const std::function<void()> &round) {
    for (long i = 0; i < n; ++i)
        round();
}

int rounds_alone(std::string_view what, std::string_view name, long n) {
    Flows flows;
    NullOutput null;
    const timespec now{1800000000, 0};
    const std::pair<std::string_view, const char *> events[] = {
        {"destroy_tcp6", voreld::ct_fixture::kDestroyTcp6},
        {"new_icmp4", voreld::ct_fixture::kNewIcmp4},
        {"new_tcp6", voreld::ct_fixture::kNewTcp6},
        {"destroy_icmp4", voreld::ct_fixture::kDestroyIcmp4}};
    if (what == "--events" || what == "--parse") {
        for (const auto &[event, hex] : events) {
            if (event != name) continue;
            const std::vector<uint8_t> datagram = voreld::ct_fixture::bytes(hex);
            const std::unique_ptr<voreld::LineFormat> line = voreld::make_line_format(
                voreld::Format::Json, all_columns(flows.registry), null.out);
            LineSink sink(flows.registry, *line);
            Nothing nothing;
            voreld::PacketHandler &handler =
                what == "--parse" ? static_cast<voreld::PacketHandler &>(nothing) : sink;
            count_rounds(n, [&] {
                flows.receiver.take_datagram(datagram.data(), datagram.size(), now, handler);
            });
            return flows.receiver.stats().events == static_cast<uint64_t>(n) ? 0 : 1;
        }
    } else {
        for (const voreld::bench::PacketCase &c : voreld::bench::packet_cases) {
            if (c.name != name) continue;
            voreld::Registry &registry = voreld::host_registry();
            voreld::bench::BenchMessage m(c);
            const std::unique_ptr<voreld::LineFormat> line =
                voreld::make_line_format(voreld::Format::Json, all_columns(registry), null.out);
            LineSink sink(registry, *line);
            count_rounds(n, [&] { sink.packet(*m.msg(), c.family); });
            return 0;
        }
    }
    std::fprintf(stderr, "flow_bench: no case %s\n", name.data());
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    for (const char *module : {VORELD_BASE_MODULE, VORELD_IP6_MODULE}) {
        std::string error;
        if (!voreld::load_module(module, error)) {
            std::fprintf(stderr, "flow_bench: %s\n", error.c_str());
            return 1;
        }
    }
    // flow_bench --events|--parse EVENT N, flow_bench --packets CASE N.
    if (argc == 4 &&
        (std::string_view(argv[1]) == "--events" || std::string_view(argv[1]) == "--parse" ||
         std::string_view(argv[1]) == "--packets"))
        return rounds_alone(argv[1], argv[2], std::atol(argv[3]));
    benchmark::RegisterBenchmark("flow/json/destroy_tcp6", flow_line,
                                 voreld::ct_fixture::kDestroyTcp6);
    benchmark::RegisterBenchmark("flow/json/new_icmp4", flow_line, voreld::ct_fixture::kNewIcmp4);
    benchmark::RegisterBenchmark("flow/json_line_only/destroy_tcp6", flow_line_only,
                                 voreld::ct_fixture::kDestroyTcp6);
    for (const voreld::bench::PacketCase &c : voreld::bench::packet_cases)
        benchmark::RegisterBenchmark(("packet/json/" + std::string(c.name)).c_str(), packet_line,
                                     c);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
