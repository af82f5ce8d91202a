// The receive road from a loopback socket to the batch handler, one batch after another, against
// expanding the same compressed chunks directly.
#include <benchmark/benchmark.h>

#include <lz4.h>
#include <zstd.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/util/DynaBuf.h"
#include "foundation/util/LibraryException.h"
#include "media/ChunkDecoder.h"
#include "protocol/Morvobatch.h"
#include "protocol/session/WQPBatchSteps.h"
#include "protocol/session/ZelDispatcher.h"

using Bytes = std::vector<uint8_t>;

namespace {

uint8_t Ignore(const uint8_t*, uint32_t) { return 0; }

// 256 KB of drawing packets of 1 KB, with screen-like, partly repetitive payloads.
const Bytes& Packets() {
    static Bytes packets = [] {
        Bytes out;
        for (int i = 0; i < 256; ++i) {
            out.push_back(10);
            out.push_back(255);
            const uint32_t n = 1024;
            out.insert(out.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
            for (uint32_t j = 0; j < n; ++j)
                out.push_back(uint8_t((j / 16 + i) & 0x3F));
        }
        return out;
    }();
    return packets;
}

// One compressed packet (opcode 90, long length) carrying a chunk of the packets.
Bytes CompressedPacket(bool zstd) {
    const Bytes& raw = Packets();
    Bytes chunk;
    if (zstd) {
        Bytes z(ZSTD_compressBound(raw.size()));
        z.resize(ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3));
        chunk.push_back(0x80 | 0x20 | 4);  // a fresh stream each time: every chunk stands alone
        chunk.insert(chunk.end(), z.begin(), z.end());
    } else {
        Bytes z(size_t(LZ4_compressBound(int(raw.size()))));
        z.resize(size_t(LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(z.data()),
                                             int(raw.size()), int(z.size()))));
        chunk.push_back(0x10 | 6);
        chunk.insert(chunk.end(), z.begin(), z.end());
    }
    Bytes packet{90, 255};
    const uint32_t n = uint32_t(chunk.size());
    packet.insert(packet.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
    packet.insert(packet.end(), chunk.begin(), chunk.end());
    return packet;
}

class FdInput : public ZelInputStream {
public:
    explicit FdInput(int fd) : fd_(fd) {}
    int32_t read(void* buffer, uint32_t count) override {
        const ssize_t n = ::read(fd_, buffer, count);
        return n > 0 ? int32_t(n) : -1;
    }
    uint32_t skip(uint32_t) override { return 0; }
    void waitReadable() override {}

private:
    int fd_;
};

void ReceiveRoad(benchmark::State& state, bool zstd) {
    const Bytes packet = CompressedPacket(zstd);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    MorvoHandlerTableReset();
    MorvoHandlerTable[10] = Ignore;
    ZelDispatcher dispatcher(nullptr, nullptr);
    FdInput raw(fds[1]);
    ZelDataInputStream exact(&raw);
    _DynaBuf* carried = nullptr;
    uint64_t carriedTime = 0, bytes = 0;
    ChunkDecoder decoder;
    const int64_t batches = 64;
    for (auto _ : state) {
        std::thread writer([&] {
            for (int64_t i = 0; i < batches; ++i) {
                size_t done = 0;
                while (done < packet.size()) {
                    const ssize_t n = ::write(fds[0], packet.data() + done, packet.size() - done);
                    if (n <= 0)
                        return;
                    done += size_t(n);
                }
            }
        });
        for (int64_t i = 0; i < batches; ++i) {
            Morvobatch* batch = ReadSessionBatch(&raw, &exact, carried, carriedTime, bytes);
            batch = ExpandBatch(batch, &decoder);
            SplitRealTime(batch, [&](Morvobatch* b) { dispatcher.notifyNextRequestAvailable(b, true); },
                          [](const MorvoPacket&) {});
        }
        writer.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * batches * int64_t(Packets().size()));
    free(carried);
    close(fds[0]);
    close(fds[1]);
    MorvoHandlerTableReset();
}

void ExpandOnly(benchmark::State& state, bool zstd) {
    const Bytes packet = CompressedPacket(zstd);
    ChunkDecoder decoder;
    for (auto _ : state)
        benchmark::DoNotOptimize(DecompressChunk(&decoder, packet.data() + 6, uint32_t(packet.size() - 6)));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Packets().size()));
}

void BM_ReceiveRoadZstd(benchmark::State& state) { ReceiveRoad(state, true); }
void BM_ExpandZstd(benchmark::State& state) { ExpandOnly(state, true); }
void BM_ReceiveRoadLz4(benchmark::State& state) { ReceiveRoad(state, false); }
void BM_ExpandLz4(benchmark::State& state) { ExpandOnly(state, false); }

}  // namespace

BENCHMARK(BM_ReceiveRoadZstd)->UseRealTime();
BENCHMARK(BM_ExpandZstd);
BENCHMARK(BM_ReceiveRoadLz4)->UseRealTime();
BENCHMARK(BM_ExpandLz4);
