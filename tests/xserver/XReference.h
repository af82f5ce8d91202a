// The reference X server of the drawing bench: one pixmap of the reference scene (XvfbScene.cpp)
// drawn with the bench's GC state, behind this small interface so that no X header meets the
// core's own names.
#pragma once

#include <cstdint>
#include <vector>

#include "DrawingScene.h"

namespace xref {

using kvlc::xserver::test::GCSetup;

// Pixel of the 8 x 6 fill patterns (tile of depth 24 or 8, stipple of depth 1) used by both sides.
constexpr int PatternWidth = 8, PatternHeight = 6, PatternOriginX = 3, PatternOriginY = 2;
inline uint32_t PatternPixel(int depth, int x, int y) {
    return depth == 1 ? uint32_t(((x * 3 + y * 5) % 7) < 3)
                      : uint32_t(0x103050 * (x + 1) + 0x0a0b0c * y) & (depth == 8 ? 0xff : 0xffffff);
}

class Reference {
public:
    // The target is a pixmap (of depth 24 or 8), or with window a top-level window kept off-screen by
    // the composite extension (windows of the scene go inside it; without composite and RENDER
    // nothing is drawn).
    Reference(int width, int height, bool window = false, int depth = 24);
    // Whether the server was reached (with the extensions a window target needs).
    bool Reached() const;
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
    // The pixmap's pixels, row by row (masked to its depth).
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

    // Windows (depth 24, mapped by MapWindow) inside another window's handle or, for -1, the target
    // window of the constructor; drawing into one through Target clips by its children.
    int AddWindow(int parent, int x, int y, int width, int height, int border, uint32_t background,
                  uint32_t borderPixel);
    void MapWindow(int handle);
    // A width or height of 0 reaches the window's edge.
    void ClearArea(int handle, int x, int y, int width, int height);
    // Composite's redirection of a window, automatic unless manual.
    void RedirectWindow(int handle, bool manual);

    // RENDER: a picture of a drawable (a handle, or -1) in its depth's standard format, clipping by
    // children; a solid picture; fills (x, y, width, height: 16-bit fields) and composites of
    // premultiplied ARGB values. Picture handles are their own; mask -1 is none.
    int Picture(int drawable);
    int SolidPicture(uint32_t argb);
    void FillPictureRectangles(int op, int picture, uint32_t argb, const void* rectangles, int count);
    void Composite(int op, int source, int mask, int destination, int srcX, int srcY, int maskX, int maskY, int dstX,
                   int dstY, int width, int height);

private:
    struct State;
    State* state_;
};

}  // namespace xref
