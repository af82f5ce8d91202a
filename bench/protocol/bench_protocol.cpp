// Packet splitting and batch building (MB/s) over a stream of mixed packet sizes, and request
// serialisation (requests/s) through the writer's buffered output.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "foundation/streams/ZelBufferedOutputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/DynaBuf.h"
#include "protocol/Morvobatch.h"
#include "protocol/XMorvoRequests.h"

namespace {

// Mostly small drawing packets, some medium ones, a few large images, and now and then a
// compressed packet that closes a batch.
std::vector<uint8_t> RecordedLikeStream(size_t bytes) {
    // A fixed seed gives the same packets in each run, so results can be compared.
    std::mt19937 rng(42);
    std::vector<uint8_t> out;
    // The loop stops only after passing the target, by less than one packet. The longest is 6
    // header bytes plus 66559 of payload, 66565, so the reserve of 70000 avoids a reallocation.
    out.reserve(bytes + 70000);
    while (out.size() < bytes) {
        // Out of 1000 draws, 700 give 4 to 43 bytes, 250 give 60 to 249, 45 give 1024 to 66559,
        // and the last 5 are compressed packets of 200 to 4199.
        uint32_t pick = rng() % 1000;
        uint32_t length;
        uint8_t opcode = uint8_t(1 + rng() % 120);
        if (pick < 700)
            length = 4 + rng() % 40;
        else if (pick < 950)
            length = 60 + rng() % 190;
        else if (pick < 995)
            length = 1024 + rng() % 65536;
        else {
            length = 200 + rng() % 4000;
            opcode = kMorvoCompressedOpcode;
        }
        out.push_back(opcode);
        // Lengths up to 254 take one byte. 255 marks the long form, so a length of exactly 255
        // needs it too: the marker, then four bytes, lowest first. 1024 becomes 255, 0, 4, 0, 0.
        if (length < 255) {
            out.push_back(uint8_t(length));
        } else {
            out.push_back(255);
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(length >> (8 * i)));
        }
        out.insert(out.end(), length, uint8_t(length));
    }
    return out;
}

void BM_SplitIntoBatches(benchmark::State& state) {
    const std::vector<uint8_t> stream = RecordedLikeStream(size_t(state.range(0)));
    size_t packets = 0;
    for (auto _ : state) {
        size_t offset = 0;
        while (offset < stream.size()) {
            // As the read thread does: a buffer holding the rest, counted, then made a batch.
            uint32_t chunk = uint32_t(std::min<size_t>(stream.size() - offset, 262144));
            // Each window is copied into a fresh buffer, so this copy is part of the measured
            // cost.
            _DynaBuf* buf = DynaBufAppend(nullptr, stream.data() + offset, chunk);
            Morvobatch::info info = Morvobatch::info::count_packets(buf);
            Morvobatch batch(buf, info.count, 0, 0);
            Morvobatch::info::add_packets(buf, &batch);
            packets += batch.packets.size();
            if (info.count == 0) {
                // A packet larger than the window: step over it.
                offset += chunk;
                continue;
            }
            // Moves on by the bytes counted, not by the whole window, so a packet cut off at the
            // window's end is read again from its first byte in the next one.
            offset += info.size;
        }
    }
    benchmark::DoNotOptimize(packets);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
// 4 MiB of stream, or at least 16 windows of 256 KB.
BENCHMARK(BM_SplitIntoBatches)->Arg(4 << 20);

class NullStream : public ZelOutputStream {
public:
    using ZelOutputStream::write;
    // Only the byte count is kept, so no real output is timed. Overriding this one overload would
    // hide the base class's others, hence the using declaration above.
    void write(const void*, uint32_t length) override { total += length; }
    void flush() override {}
    uint64_t total = 0;
};

void BM_SerialiseRequests(benchmark::State& state) {
    NullStream sink;
    // Bytes go from out through buffered to sink. Each stream points to the one declared before
    // it, so the declaration order also keeps the targets alive until their users are destroyed.
    ZelBufferedOutputStream buffered(&sink, 1400);
    ZelDataOutputStream out(&buffered);
    // The requests are built once, outside the loop, and written again in each iteration: write is
    // timed, construction is not.
    std::vector<std::unique_ptr<WQPClientRequest>> requests;
    requests.emplace_back(new XMorvoMouseMove(0x91, 100, 200));
    requests.emplace_back(new XMorvoKeyPress2(0x91, 30, 1, false));
    requests.emplace_back(new XMorvoButtonPress(0x91, 1, 5, 6));
    requests.emplace_back(new XMorvoExpose(0x91, 7, {{0, 0, 100, 100}, {0, 100, 50, 50}}));
    requests.emplace_back(new XMorvoClientLog(0x91, "Info:  a line of the client log"));
    requests.emplace_back(new XMorvoReq(0x91, 16, 3));
    requests.emplace_back(new WQPClientRequest(0x91, 79));
    std::vector<uint8_t> audio(160, 1);
    requests.emplace_back(new XMorvo(0x91, 14, audio.data(), uint32_t(audio.size())));
    for (auto _ : state)
        for (auto& r : requests) r->write(&out);
    // Pushes out what is still buffered after the last iteration, so that it is in sink.total
    // before that is read.
    out.flush();
    benchmark::DoNotOptimize(sink.total);
    // Eight requests of different kinds per iteration; the rate is their average, not that of one
    // kind.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(requests.size()));
}
BENCHMARK(BM_SerialiseRequests);

}  // namespace
