// The presenter's GDI transfer against a plain BitBlt of the same pixels from a DIB section: a
// fully damaged 1920 x 1080 root, and 64 scattered 32 x 32 boxes; and the Direct2D road's upload,
// draw and present of the same boxes into a window. Portable; the surfaces are the Win32 side's
// (PresenterBench.h).
#include "PresenterBench.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::bench;

namespace {

constexpr int Width = 1920, Height = 1080;

std::vector<PresentBox> Boxes(bool whole) {
    if (whole) return {PresentBox{0, 0, Width, Height}};
    std::vector<PresentBox> out;
    for (int i = 0; i < 64; ++i) {
        const int x = (i * 197) % (Width - 32), y = (i * 131) % (Height - 32);
        out.push_back(PresentBox{x, y, x + 32, y + 32});
    }
    return out;
}

void Presenter(benchmark::State& state) {
    BenchSurfaces* s = NewBenchSurfaces(Width, Height);
    if (!s) {
        state.SkipWithError("no surfaces");
        return;
    }
    const std::vector<PresentBox> boxes = Boxes(state.range(0) != 0);
    const PresentSource source = BenchSource(s);
    for (auto _ : state) {
        BlitBoxesToDC(BenchTargetDC(s), source, boxes.data(), int(boxes.size()), 0, 0);
        FlushGdi();
    }
    FreeBenchSurfaces(s);
}

void Reference(benchmark::State& state) {
    BenchSurfaces* s = NewBenchSurfaces(Width, Height);
    if (!s) {
        state.SkipWithError("no surfaces");
        return;
    }
    const std::vector<PresentBox> boxes = Boxes(state.range(0) != 0);
    for (auto _ : state) ReferenceBlit(s, boxes.data(), int(boxes.size()));
    FreeBenchSurfaces(s);
}

void Direct2D(benchmark::State& state) {
    BenchSurfaces* s = NewBenchSurfaces(Width, Height);
    void* surface = nullptr;
    D2DSurfaceRequest request;
    request.hwnd = s ? BenchWindow(s) : nullptr;
    request.width = Width;
    request.height = Height;
    if (!request.hwnd || PrepareD2DSurface(&surface, &request) < 0) {
        state.SkipWithError("no Direct2D surface");
        DestroyD2DSurface(surface);
        FreeBenchSurfaces(s);
        return;
    }
    const std::vector<PresentBox> boxes = Boxes(state.range(0) != 0);
    const PresentSource source = BenchSource(s);
    for (auto _ : state) {
        if (PrepareD2DSurface(&surface, &request) < 0) {
            state.SkipWithError("Direct2D failed");
            break;
        }
        UploadRegionD2D(surface, source, boxes.data(), int(boxes.size()), 0, 0);
        if (PresentD2DSurface(surface, D2DDrawing{}) != D2DPresented) {
            state.SkipWithError("Direct2D present failed");
            break;
        }
    }
    DestroyD2DSurface(surface);
    FreeBenchSurfaces(s);
}

}  // namespace

// Argument 1: the whole root damaged; 0: 64 scattered boxes.
BENCHMARK(Presenter)->Arg(1)->Arg(0);
BENCHMARK(Reference)->Arg(1)->Arg(0);
BENCHMARK(Direct2D)->Arg(1)->Arg(0);

BENCHMARK_MAIN();
