// Frames per second of the glxgears-like stream through the client (the GLX server's entry,
// decoding, dispatch, WGL, the swap) against the same GL calls made directly through opengl32, on
// the same Mesa in one run (goal: the client at 0.8 of direct or better). The stream's files come
// from tools/glx/gears_stream.py at build time. Run under Wine on an X display:
//   wine build/bench/glx/bench_glx_gears.exe.so
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "GearsBench.h"

namespace {

using namespace kvlc::glx::bench;

constexpr int kSize = 256;
constexpr uint32_t kWindow = 0x00200003, kTag = 1;

std::string ReadFile(const char* name) {
    std::ifstream in(std::string(GEARS_STREAM_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The records of a .glx file: a 32-bit little-endian length and the request.
Requests ReadRequests(const char* name) {
    std::string bytes = ReadFile(name);
    Requests out;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        size_t n = p[0] | p[1] << 8 | p[2] << 16 | size_t(p[3]) << 24;
        if (at + 4 + n > bytes.size()) break;
        out.emplace_back(p + 4, p + 4 + n);
        at += 4 + n;
    }
    return out;
}

GearsRig* Client = nullptr;
GearsRig* Direct = nullptr;
Requests Frame;

void BM_GearsClient(benchmark::State& state) {
    if (!Enter(Client)) state.SkipWithError("the client's context");
    for (auto _ : state)
        if (!ClientFrame(Client, Frame)) state.SkipWithError("a frame failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GearsClient)->Name("gears/client")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GearsDirect(benchmark::State& state) {
    if (!Enter(Direct)) state.SkipWithError("the direct context");
    for (auto _ : state)
        if (!DirectFrame(Direct)) state.SkipWithError("a frame failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GearsDirect)->Name("gears/direct")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Frame = ReadRequests("frame.glx");
    Client = NewClientGears(kSize, kWindow, kTag, ReadRequests("setup.glx"));
    Direct = NewDirectGears(kSize, ReadFile("setup.txt"));
    if (!Client || !Direct || Frame.empty() || !SetDirectFrame(Direct, ReadFile("frame.txt"))) {
        std::fprintf(stderr, "bench_glx_gears: no stream or no GL\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    FreeGearsRig(Client);
    FreeGearsRig(Direct);
    return 0;
}
