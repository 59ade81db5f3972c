// The output stage alone: one packet's present keys, as the cycle hands
// them over, written as a logfmt, JSON or kernel LOG line into the output
// buffer, which goes to /dev/null when it runs low; a database row packed
// (the row of SQLite and PostgreSQL, and ClickHouse's RowBinary);
// syslog messages through a socket.

#include "bench/micro/packets.h"
#include "run/columns.h"
#include "cli/options.h"
#include "outputs/destinations/clickhouse/row_binary.h"
#include "outputs/destinations/database/rows.h"
#include "outputs/destinations/syslog/syslog_destination.h"
#include "outputs/formats/line_format.h"
#include "outputs/formats/output.h"
#include "runtime/registry.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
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

// A packet's present keys gathered into a view, as the destinations see
// them; the copies keep "raw.mac" past its release.
struct GatheredView {
    GatheredView(voreld::Registry &registry, BenchMessage &m, const PacketCase &c) {
        copies.reserve(registry.keys().size());
        texts.reserve(64);
        registry.run(m.msg(), c.family, [&](unsigned slot, const vorel_iret &key) {
            copies.push_back(key);
            if (key.flags & KEYF_RELEASE) {
                texts.emplace_back(static_cast<const char *>(key.value.ptr));
                copies.back().value.ptr = texts.back().data();
            }
            refs.push_back({slot, &copies.back()});
        });
        // Of one shape, as the cycle hands a packet over: the format walks
        // what it made of the shape at the first line.
        view = {m.msg(), refs.data(), static_cast<uint32_t>(refs.size()), c.family, 0};
    }
    std::vector<voreld::KeyRef> refs;
    std::vector<vorel_iret> copies;
    std::vector<std::string> texts;
    voreld::PacketView view{};
};

// A line format as the destinations drive it: one call per packet.
void format_stage(benchmark::State &state, voreld::Format format, const PacketCase &c,
                  voreld::TimeZone time) {
    voreld::Registry &registry = voreld::host_registry();
    BenchMessage m(c);
    const GatheredView g(registry, m, c);
    const int fd = open("/dev/null", O_WRONLY);
    voreld::Output out;
    out.attach(fd, "/dev/null");
    const std::unique_ptr<voreld::LineFormat> line =
        voreld::make_line_format(format, default_columns(registry), out, {time, {}});
    for (auto _ : state)
        line->write(g.view);
    out.flush();
    state.SetBytesProcessed(static_cast<int64_t>(out.bytes_written()));
    close(fd);
}

// What a database destination does on the packet thread: the row measured
// and packed into the batch buffer, which is emptied as a written batch is.
void row_stage(benchmark::State &state, const PacketCase &c) {
    voreld::Registry &registry = voreld::host_registry();
    BenchMessage m(c);
    const GatheredView g(registry, m, c);
    const voreld::RowSchema schema = voreld::make_row_schema(default_columns(registry));
    voreld::RowPacker packer(schema);
    voreld::ByteBuffer batch;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const size_t n = packer.measure(g.view);
        packer.pack(g.view, batch.room(n));
        batch.grow(n);
        bytes += n;
        if (batch.size() >= (1u << 20)) batch.clear();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// ClickHouse's share on the packet thread: the RowBinary row measured and
// packed into the batch buffer, as the insert sends it.
void row_binary_stage(benchmark::State &state, const PacketCase &c) {
    voreld::Registry &registry = voreld::host_registry();
    BenchMessage m(c);
    const GatheredView g(registry, m, c);
    const voreld::RowSchema schema = voreld::make_row_schema(default_columns(registry));
    voreld::RowBinaryPacker packer(schema, "fw1.example.net", 0x1234567890abcdefull);
    voreld::ByteBuffer batch;
    uint64_t bytes = 0;
    uint32_t row = 0;
    for (auto _ : state) {
        const size_t n = packer.measure(g.view);
        packer.pack(g.view, 1, row++, batch.room(n));
        batch.grow(n);
        bytes += n;
        if (batch.size() >= (1u << 20)) batch.clear();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Whole syslog messages per second through a local datagram socket, with
// a reader on the other end that takes them as fast as it can.
void syslog_stage(benchmark::State &state, const PacketCase &c) {
    voreld::Registry &registry = voreld::host_registry();
    BenchMessage m(c);
    std::vector<voreld::KeyRef> refs;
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
    for (const auto &[slot, key] : keys)
        refs.push_back({slot, &key});

    char dir[] = "/tmp/voreld-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    const std::string path = std::string(dir) + "/log";
    const int rx = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (bind(rx, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) std::abort();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buf[1 << 16];
        timeval tv{0, 100000};
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (!stop.load())
            (void)recv(rx, buf, sizeof buf, 0);
    });

    voreld::SyslogConfig config;
    config.socket = path;
    voreld::SyslogDestination d("syslog", config, voreld::Format::Text, default_columns(registry));
    if (!d.open()) std::abort();
    const voreld::PacketView view{m.msg(), refs.data(), static_cast<uint32_t>(refs.size())};
    for (auto _ : state)
        d.packet(view);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    stop = true;
    reader.join();
    close(rx);
    unlink(path.c_str());
    rmdir(dir);
}

// n lines of one packet in one format and nothing else, for callgrind (see
// main).
[[gnu::noinline]] void count_lines(voreld::LineFormat &line, const voreld::PacketView &view,
                                   long n) {
    for (long i = 0; i < n; ++i)
        line.write(view);
}

// output_bench --lines FORMAT CASE N: N lines of one case, no benchmark.
int lines_alone(const char *format_name, std::string_view case_name, long n) {
    voreld::Format format;
    if (!voreld::parse_format(format_name, format)) {
        std::fprintf(stderr, "output_bench: no format %s\n", format_name);
        return 2;
    }
    for (const PacketCase &c : voreld::bench::packet_cases) {
        if (c.name != case_name) continue;
        voreld::Registry &registry = voreld::host_registry();
        BenchMessage m(c);
        const GatheredView g(registry, m, c);
        const int fd = open("/dev/null", O_WRONLY);
        voreld::Output out;
        out.attach(fd, "/dev/null");
        const std::unique_ptr<voreld::LineFormat> line =
            voreld::make_line_format(format, default_columns(registry), out);
        count_lines(*line, g.view, n);
        out.flush();
        std::printf("%s %s: %ld lines, %.1f bytes and %u keys each\n", format_name, c.name.data(),
                    n,
                    n > 0 ? static_cast<double>(out.bytes_written()) / static_cast<double>(n) : 0.0,
                    g.view.count);
        close(fd);
        return 0;
    }
    std::fprintf(stderr, "output_bench: no packet case %s\n", case_name.data());
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    for (const char *module : {VORELD_BASE_MODULE, VORELD_IP6_MODULE}) {
        std::string error;
        if (!voreld::load_module(module, error)) {
            std::fprintf(stderr, "output_bench: %s\n", error.c_str());
            return 1;
        }
    }
    // output_bench --lines FORMAT CASE N: N lines of one case, no benchmark.
    // Under
    //   valgrind --tool=callgrind --toggle-collect='*count_lines*'
    // the instructions counted over N are one line's, exactly.
    if (argc == 5 && std::string_view(argv[1]) == "--lines")
        return lines_alone(argv[2], argv[3], std::atol(argv[4]));
    for (const PacketCase &c : voreld::bench::packet_cases) {
        for (auto [name, format] :
             {std::pair{"text", voreld::Format::Text}, std::pair{"json", voreld::Format::Json},
              std::pair{"kernel", voreld::Format::Kernel}})
            benchmark::RegisterBenchmark(
                ("output/" + std::string(name) + "/" + std::string(c.name)).c_str(), format_stage,
                format, c, voreld::TimeZone::None);
        // The time key first, as the command writes lines by default.
        for (auto [name, format] : {std::pair{"text_time", voreld::Format::Text},
                                    std::pair{"json_time", voreld::Format::Json}})
            benchmark::RegisterBenchmark(
                ("output/" + std::string(name) + "/" + std::string(c.name)).c_str(), format_stage,
                format, c, voreld::TimeZone::Utc);
        benchmark::RegisterBenchmark(("output/row/" + std::string(c.name)).c_str(), row_stage, c);
        benchmark::RegisterBenchmark(("output/rowbinary/" + std::string(c.name)).c_str(),
                                     row_binary_stage, c);
    }
    benchmark::RegisterBenchmark("output/syslog/tcp_ethernet", syslog_stage,
                                 voreld::bench::packet_cases[0]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
