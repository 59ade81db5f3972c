// The receiver's own share of a live packet: walking a kernel datagram of
// 100 packet messages, parsing their attributes and building the messages,
// with a handler that does nothing.
#include "sources/nflog_live.h"
#include "tests/live/nflog_batch_fixture.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace voreld;

struct Discard final : PacketHandler {
    uint64_t bytes = 0;
    bool packet(vorel_packet_msg &m, uint32_t) override {
        bytes += m.data_len;
        return true;
    }
};

// 50 copies of the two packet messages, as one full batch (qthresh 100).
std::vector<uint8_t> hundred_packet_batch() {
    std::vector<uint8_t> b;
    for (int i = 0; i < 50; ++i)
        b.insert(b.end(), two_packet_batch, two_packet_batch + 2 * packet_message_len);
    return b;
}

void BM_TakeBatch(benchmark::State &state) {
    const std::vector<uint8_t> batch = hundred_packet_batch();
    NflogReceiver rx;
    SourceStats stats;
    Discard sink;
    const timespec now{1700000000, 0};
    for (auto _ : state) {
        rx.take_batch(batch.data(), batch.size(), now, sink, stats);
        benchmark::DoNotOptimize(sink.bytes);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_TakeBatch);

} // namespace

BENCHMARK_MAIN();
