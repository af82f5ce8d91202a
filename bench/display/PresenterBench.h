// The presenter's benchmark: a DIB section of a root's pixels and a target DC (Win32 side), so that
// the presenter's transfer and a plain BitBlt of the same pixels can be timed side by side.
// Neutral header.
#pragma once

#include "display/DisplayNative.h"

namespace kvlc::display::bench {

struct BenchSurfaces;
// A source DIB section of width x height 32-bit pixels (filled with a pattern) and a target of the
// same size; null when they cannot be made.
BenchSurfaces* NewBenchSurfaces(int width, int height);
void FreeBenchSurfaces(BenchSurfaces* s);
// The source's pixels as the presenter reads a pixmap.
PresentSource BenchSource(BenchSurfaces* s);
void* BenchTargetDC(BenchSurfaces* s);
// BitBlt of each box from the source DIB section to the target; then GdiFlush.
bool ReferenceBlit(BenchSurfaces* s, const PresentBox* boxes, int count);
// GdiFlush, as the pump does after each frame.
void FlushGdi();
// A shown top-level window of the surfaces' size for a Direct2D swap chain (made on first use);
// null when it cannot be made.
void* BenchWindow(BenchSurfaces* s);

}  // namespace kvlc::display::bench
