// Hot paths of the foundation: filtered and delivered log calls, buffer appends, buffered
// request writes and settings reads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "foundation/streams/ZelBufferedOutputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/DynaBuf.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"

namespace {
// Times small foundation operations with their destinations stubbed out, so that the cost measured
// is the code's own and not a device's. NullSink takes formatted log lines and NullOutput takes
// what the buffered stream passes down. Log level, sink and settings are process-wide, so each
// benchmark sets the ones it depends on before its loop.
void NullSink(const char*, int64_t) {}

struct NullOutput : ZelOutputStream {
    using ZelOutputStream::write;
    void write(const void*, uint32_t length) override { benchmark::DoNotOptimize(length); }
    void flush() override {}
};
}  // namespace

static void BM_LogFiltered(benchmark::State& state) {
    LogLevel = 2;
    // Level 4 against a LogLevel of 2; BM_LogDelivered logs at 2, equal to the limit.
    for (auto _ : state) LogPrint(4, "packet %d of %d", 1, 2);
}
BENCHMARK(BM_LogFiltered);

static void BM_LogDelivered(benchmark::State& state) {
    LogLevel = 2;
    LogSink = NullSink;
    for (auto _ : state) LogPrint(2, "packet %d of %d bytes from %s", 1, 2048, "server.example:5510");
    LogSink = nullptr;
}
BENCHMARK(BM_LogDelivered);

static void BM_DynaBufAppend(benchmark::State& state) {
    unsigned char chunk[1460];
    memset(chunk, 7, sizeof chunk);
    for (auto _ : state) {
        // Starting from null makes each iteration pay for the buffer's growth up to 1,460,000
        // bytes. The append's result replaces b, since growing may move the block.
        _DynaBuf* b = nullptr;
        for (int i = 0; i < 1000; ++i) b = DynaBufAppend(b, chunk, sizeof chunk);
        benchmark::DoNotOptimize(b);
        free(b);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 1000 * 1460);
}
BENCHMARK(BM_DynaBufAppend);

static void BM_BufferedRequestWrites(benchmark::State& state) {
    NullOutput target;
    ZelBufferedOutputStream buffered(&target, 1400);
    ZelDataOutputStream out(&buffered);
    for (auto _ : state) {
        out.writeInt(0x01020304);
        out.writeShort(7);
        out.writeShort(9);
    }
    // One iteration writes 4 + 2 + 2 = 8 bytes, so the 1400-byte buffer has room for 175
    // iterations.
    state.SetBytesProcessed(int64_t(state.iterations()) * 8);
}
BENCHMARK(BM_BufferedRequestWrites);

static void BM_SettingsGetInt(benchmark::State& state) {
    const char* doc = "{\"LogLevel\":3,\"MaxCPUFeature\":255,\"Profile\":0}";
    if (!SettingsStoreReplaceJson(doc, strlen(doc))) state.SkipWithError("settings did not parse");
    // The key is in lower case where the document has MaxCPUFeature, so finding 255 takes a
    // look-up that ignores case.
    for (auto _ : state) benchmark::DoNotOptimize(SettingsGetInt("maxcpufeature", 0));
}
BENCHMARK(BM_SettingsGetInt);
