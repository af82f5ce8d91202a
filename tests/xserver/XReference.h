// The reference X server of the drawing bench: one pixmap of the reference scene (XvfbScene.cpp)
// drawn with the bench's GC state, behind this small interface so that no X header meets the
// core's own names.
#pragma once

#include <cstdint>
#include <vector>

#include "DrawingScene.h"

namespace xref {

using kvlc::xserver::test::GCSetup;

// Pixel of the 8 x 6 fill patterns (tile of depth 24, stipple of depth 1) used by both sides.
constexpr int PatternWidth = 8, PatternHeight = 6, PatternOriginX = 3, PatternOriginY = 2;
inline uint32_t PatternPixel(int depth, int x, int y) {
    return depth == 1 ? uint32_t(((x * 3 + y * 5) % 7) < 3) : uint32_t(0x103050 * (x + 1) + 0x0a0b0c * y) & 0xffffff;
}

class Reference {
public:
    Reference(int width, int height);
    ~Reference();
    // Sets up the GC (filling with the patterns below); clears the pixmap to clearPixel first
    // unless clear is false.
    void Begin(const GCSetup& gc, uint32_t clearPixel, bool clear = true);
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

    // More pixmaps (cleared to 0; depth 24 unless given): a handle for Target and the copies.
    int AddPixmap(int width, int height, int depth = 24);
    // Where the drawing calls draw: a handle of AddPixmap, or -1 for the pixmap of the constructor.
    void Target(int handle);
    // Copies a rectangle of a pixmap (a handle, or -1) into the target with the current GC.
    void CopyArea(int source, int srcX, int srcY, int width, int height, int dstX, int dstY);
    // Copies one bit plane of a pixmap (a handle) into the target with the current GC's colours.
    void CopyPlane(int source, int srcX, int srcY, int width, int height, int dstX, int dstY, uint32_t plane);
    // Puts depth-24 ZPixmap rows (4 bytes a pixel) into the target with the current GC.
    void PutImage(int x, int y, int width, int height, const std::vector<uint8_t>& rows);

private:
    struct State;
    State* state_;
};

}  // namespace xref
