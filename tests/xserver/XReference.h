// The reference X server of the drawing bench: one pixmap of the reference scene (XvfbScene.cpp)
// drawn with the bench's GC state, behind this small interface so that no X header meets the
// core's own names.
#pragma once

#include <cstdint>
#include <vector>

#include "DrawingScene.h"

namespace xref {

// GC state applied to both our GC and the reference's.
struct GCState {
    int function = 3;  // GXcopy
    uint32_t foreground = 0xff0000, background = 0x00ff00, planeMask = 0xffffffff;
    int lineWidth = 0, lineStyle = 0, capStyle = 1, joinStyle = 0, fillStyle = 0, fillRule = 0, arcMode = 1;
    std::vector<uint8_t> dashes;  // empty: the default [4, 4]
    int dashOffset = 0;
    using Rect = kvlc::xserver::test::Rect;
    std::vector<Rect> clip;  // empty: no clip
    int clipX = 0, clipY = 0;
};

// Pixel of the 8 x 6 fill patterns (tile of depth 24, stipple of depth 1) used by both sides.
constexpr int PatternWidth = 8, PatternHeight = 6, PatternOriginX = 3, PatternOriginY = 2;
inline uint32_t PatternPixel(int depth, int x, int y) {
    return depth == 1 ? uint32_t(((x * 3 + y * 5) % 7) < 3) : uint32_t(0x103050 * (x + 1) + 0x0a0b0c * y) & 0xffffff;
}

// The reference is usable (the scene's X server answers).
bool Available();

class Reference {
public:
    Reference(int width, int height);
    ~Reference();
    // Sets up the GC; clears the pixmap to clearPixel first unless clear is false.
    void Begin(const GCState& state, uint32_t clearPixel, bool clear = true);
    // Element arrays have the X11 wire layouts (points, segments, rectangles, arcs: 16-bit fields).
    void PolyPoint(int mode, const void* points, int count);
    void PolyLine(int mode, const void* points, int count);
    void PolySegment(const void* segments, int count);
    void PolyRectangle(const void* rectangles, int count);
    void FillPoly(int shape, int mode, const void* points, int count);
    void PolyArc(const void* arcs, int count);
    void PolyFillArc(const void* arcs, int count);
    void PolyFillRectangle(const void* rectangles, int count);
    // Paints the GC's fill through a depth-1 bitmap (bits LSB first, rows padded to 32 bits).
    void PushBitmap(const uint32_t* bits, int stride, int width, int height, int x, int y, bool opaque);
    // The pixmap's pixels, row by row (24 bits of each).
    std::vector<uint32_t> Pixels();

private:
    struct State;
    State* state_;
};

}  // namespace xref
