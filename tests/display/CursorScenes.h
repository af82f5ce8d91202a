// What the cursor tests of both worlds build: depth-1 pixmaps drawn through the core, the cursor
// messages and their varints, and a lookup of the cursors made. Test thread only.
#pragma once

#include "Bytes.h"

#include "display/DisplayHandlers.h"
#include "foundation/util/XErrors.h"
#include "xserver/Cursor.h"
#include "xserver/GC.h"
#include "xserver/Resource.h"

#include <catch2/catch.hpp>

#include <cstdint>
#include <functional>

namespace kvlc::display::test {

constexpr uint32_t SourceId = 0x00200020, MaskId = 0x00200021, CursorId = 0x00200030, BitmapGc = 0x00200022;
constexpr uint32_t ChildId = 0x00200040;

inline uint8_t Run(uint8_t (*handler)(const uint8_t*, uint32_t), const Bytes& m) {
    return handler(m.bytes.data(), uint32_t(m.bytes.size()));
}

inline void varint(Bytes& m, uint32_t v) {
    while (v >= 0x80) {
        m.u8((v & 0x7F) | 0x80);
        v >>= 7;
    }
    m.u8(v);
}

using Pattern = std::function<bool(int x, int y)>;

// A pixmap of the depth; a depth-1 one gets the pattern's pixels set, drawn through the core.
inline void MakeBitmap(uint32_t id, int width, int height, const Pattern& on, int depth = 1) {
    Bytes pixmap;
    pixmap.u32(id).u8(1).u16(0).u16(0).u16(width).u16(height).u8(depth);
    REQUIRE(Run(HandleCreateDrawable, pixmap) == kvlc::Success);
    if (depth != 1) return;
    void* gc = nullptr;
    if (xserver::FindResourceByType(&gc, BitmapGc, xserver::ResourceTypeGC, nullptr) != kvlc::Success) {
        Bytes m;
        m.u32(BitmapGc).u8(1).u32(4).u32(1);
        REQUIRE(xserver::HandleCreateGC(m.bytes.data(), uint32_t(m.bytes.size())) == kvlc::Success);
    }
    Bytes points;
    points.u32(id).u32(BitmapGc);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (on(x, y)) points.u16(x).u16(y);
    REQUIRE(Run(HandlePolyPoint, points) == kvlc::Success);
}

// Pixels are 0x00RRGGBB (blue, green, red, unused bytes).
inline Bytes CreateCursorMessage(uint32_t id, uint32_t source, uint32_t mask, uint32_t fore, uint32_t back, int hotX,
                                 int hotY) {
    Bytes m;
    m.u32(id).u32(source).u32(mask).u32(fore).u32(back).u16(hotX).u16(hotY);
    return m;
}

inline xserver::CursorRecord* LookupCursor(uint32_t id) {
    void* value = nullptr;
    if (xserver::FindResourceByType(&value, id, xserver::ResourceTypeCursor, nullptr) != kvlc::Success) return nullptr;
    return static_cast<xserver::CursorRecord*>(value);
}

// Distinct in every row and column of a 64 x 64 area.
inline bool Checks(int x, int y) { return ((x * 7 + y * 3) % 5) < 2; }
inline bool Holes(int x, int y) { return x % 4 != 1 && y % 5 != 2; }

}  // namespace kvlc::display::test
