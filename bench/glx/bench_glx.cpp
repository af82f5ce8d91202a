// A glxgears-like Render stream (a quad strip of normals and vertices between glBegin and glEnd)
// decoded in both byte orders into the recording GL table (counting only), against making the
// same calls into that table directly.
#include <benchmark/benchmark.h>

#include <vector>

#include "GlxFixture.h"

using namespace glxtest;
using namespace kvlc::glx;

namespace {

constexpr int kVertices = 160;  // 80 quads' worth of strip: one Render request of about 5 KB

std::vector<uint8_t> Stream(bool swapped) {
    std::vector<std::vector<uint8_t>> commands;
    commands.push_back(Command(swapped, 4, Bytes(swapped).u32(0x0008).b));  // QUAD_STRIP
    for (int k = 0; k < kVertices; ++k) {
        commands.push_back(Command(swapped, 30, Bytes(swapped).f32(0).f32(0).f32(1).b));
        commands.push_back(Command(swapped, 70, Bytes(swapped).f32(float(k)).f32(1).f32(0.5f).b));
    }
    commands.push_back(Command(swapped, 23, {}));
    return commands.empty() ? std::vector<uint8_t>() : RenderRequest(swapped, 1, commands);
}

struct Bench {
    GlxFixture fixture;
    uint32_t tag;
    Bench() {
        tag = fixture.enterContext(1);
        TheRecorder().logging = false;
    }
};

Bench& Shared() {
    static Bench* b = new Bench();
    return *b;
}

void Decode(benchmark::State& state, bool swapped) {
    Bench& b = Shared();
    const std::vector<uint8_t> stream = Stream(swapped);
    std::vector<uint8_t> request = stream;
    for (auto _ : state) {
        if (swapped) request = stream;  // swapped decoders swap the body in place
        GlxRequestRecord record;
        record.request = request.data();
        record.requestBytes = uint32_t(request.size());
        record.index = 1;
        record.flags = swapped ? kGlxSwappedClient : 0;
        benchmark::DoNotOptimize(GlxDispatch(&record));
    }
    state.SetItemsProcessed(state.iterations() * (2 * kVertices + 2));
    (void)b;
}

void Direct(benchmark::State& state) {
    Shared();
    GlxRequestRecord record;
    std::vector<uint8_t> keep = RenderRequest(false, Shared().tag, {});
    record.request = keep.data();
    record.requestBytes = uint32_t(keep.size());
    record.index = 1;
    GlxDispatch(&record);  // makes the context current
    std::vector<float> normals(3 * kVertices), vertices(3 * kVertices);
    for (int k = 0; k < kVertices; ++k) {
        normals[3 * k + 2] = 1;
        vertices[3 * k] = float(k);
        vertices[3 * k + 1] = 1;
        vertices[3 * k + 2] = 0.5f;
    }
    for (auto _ : state) {
        CurrentGlDispatch->glBegin(0x0008);
        for (int k = 0; k < kVertices; ++k) {
            CurrentGlDispatch->glNormal3fv(&normals[3 * k]);
            CurrentGlDispatch->glVertex3fv(&vertices[3 * k]);
        }
        CurrentGlDispatch->glEnd();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (2 * kVertices + 2));
}

void BM_GlxRenderNative(benchmark::State& state) { Decode(state, false); }
void BM_GlxRenderSwapped(benchmark::State& state) { Decode(state, true); }
void BM_GlxRenderDirect(benchmark::State& state) { Direct(state); }

}  // namespace

BENCHMARK(BM_GlxRenderNative);
BENCHMARK(BM_GlxRenderSwapped);
BENCHMARK(BM_GlxRenderDirect);
BENCHMARK_MAIN();
