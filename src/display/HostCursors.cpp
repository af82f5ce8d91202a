// The planes of native cursors made from X cursors: a black-and-white bitmap cursor becomes a
// monochrome cursor, a bitmap cursor of other colours a two-colour icon, an ARGB cursor an icon
// with per-pixel alpha or an opaque icon with a mask. Rows of the X cursor past the native height
// and pixels past its width are transparent; so is every pixel of a cursor of zero size.
#include "display/Cursors.h"

#include "foundation/util/SettingsStore.h"
#include "xserver/Pixmap.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvlc::display {

namespace {

using xs::CursorBits;
using xs::CursorRecord;

uint32_t Rgb(uint16_t red, uint16_t green, uint16_t blue) {
    return uint32_t(red >> 8) << 16 | uint32_t(green >> 8) << 8 | uint32_t(blue >> 8);
}
uint32_t Foreground(const CursorRecord* c) { return Rgb(c->foreRed, c->foreGreen, c->foreBlue); }
uint32_t Background(const CursorRecord* c) { return Rgb(c->backRed, c->backGreen, c->backBlue); }

bool PureBlackOrWhite(uint16_t red, uint16_t green, uint16_t blue) {
    return (red == 0 && green == 0 && blue == 0) || (red == 0xFFFF && green == 0xFFFF && blue == 0xFFFF);
}

void SetBit(uint8_t* row, int x, bool on) {
    const uint8_t bit = uint8_t(0x80 >> (x & 7));
    if (on)
        row[x >> 3] |= bit;
    else
        row[x >> 3] &= uint8_t(~bit);
}

// The X cursor's area inside a native cursor of width x height: the rows and columns that hold it
// (none for a cursor of zero size).
struct Covered {
    int rows, columns;
    int32_t xStride;
};
Covered CoveredArea(const CursorBits* bits, int width, int height) {
    if (!bits->width || !bits->height) return {0, 0, 0};
    return {std::min<int>(height, bits->height), std::min<int>(width, bits->width), xs::PixmapBytePad(bits->width, 1)};
}

// Calls visit(x, y, source bit) for each opaque pixel of a bitmap cursor's covered area (the
// source is its own mask when the cursor has none).
template <typename Visit>
void ForEachOpaque(const CursorBits* bits, const Covered& area, Visit&& visit) {
    for (int y = 0; y < area.rows; ++y) {
        const uint8_t* source = bits->source + ptrdiff_t(y) * area.xStride;
        const uint8_t* mask = bits->mask ? bits->mask + ptrdiff_t(y) * area.xStride : source;
        for (int x = 0; x < area.columns; ++x)
            if (BitAt(mask, x)) visit(x, y, BitAt(source, x));
    }
}

int HotSpot(int hot, int size) { return std::clamp(hot, 0, std::max(size - 1, 0)); }

int RoundUp32(int v) { return (v + 31) & ~31; }

// The planes of a native cursor of width x height (the width rounded up to 32 pixels): the mask
// (the AND plane of a monochrome cursor) all transparent, the colour plane (the XOR plane) zero,
// colourStride bytes a row.
struct PlaneBuffers {
    int width = 0, height = 0, rowBytes = 0, colourStride = 0;
    std::vector<uint8_t> mask, colour;

    bool Allocate(int w, int h, int stride) {
        width = w;
        height = h;
        rowBytes = RoundUp32(w) / 8;
        colourStride = stride;
        try {
            mask.assign(size_t(rowBytes) * h, 0xFF);
            colour.assign(size_t(stride) * h, 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    uint8_t* maskRow(int y) { return mask.data() + ptrdiff_t(y) * rowBytes; }
    // Rows of a 1- or 24-bit colour plane are stored bottom-up, those of a 32-bit one top-down.
    uint8_t* colourRow(int y, bool bottomUp) {
        return colour.data() + ptrdiff_t(bottomUp ? height - 1 - y : y) * colourStride;
    }

    // Hands the planes to the native side and keeps its handle in the cursor.
    int Store(CursorRecord* cursor, int colourBits, uint32_t background = 0, uint32_t foreground = 0) {
        const CursorBits* bits = cursor->bits;
        CursorPlanes planes;
        planes.width = RoundUp32(width);
        planes.height = height;
        planes.hotX = HotSpot(bits->xHot, width);
        planes.hotY = HotSpot(bits->yHot, height);
        planes.colourBits = colourBits;
        planes.andPlane = mask.data();
        planes.xorPlane = colour.data();
        planes.background = background;
        planes.foreground = foreground;
        cursor->host.handle = NativeCreateCursor(planes);
        cursor->host.flags = colourBits ? 1 : 0;
        return 1;
    }
};

}  // namespace

int MakeMonochromeHostCursor(CursorRecord* cursor, int width, int height) {
    const CursorBits* bits = cursor->bits;
    PlaneBuffers p;
    if (!p.Allocate(width, height, RoundUp32(width) / 8)) return 0;
    // The builder only gets cursors whose two colours are each black or white. The shape is black
    // on white unless the foreground is the lighter colour (white on black), or, with no background
    // pixel showing, white itself: equal colours show as black on white, never as one blot.
    const Covered area = CoveredArea(bits, width, height);
    bool backgroundShows = false;
    ForEachOpaque(bits, area, [&](int, int, bool source) { backgroundShows |= !source; });
    const uint32_t fore = Foreground(cursor), back = Background(cursor);
    const bool whiteShape = backgroundShows ? fore > back : fore == 0xFFFFFF;
    ForEachOpaque(bits, area, [&](int x, int y, bool source) {
        SetBit(p.maskRow(y), x, false);
        SetBit(p.colourRow(y, false), x, source == whiteShape);
    });
    return p.Store(cursor, 0);
}

int MakeColorHostCursor(CursorRecord* cursor, int width, int height) {
    const CursorBits* bits = cursor->bits;
    PlaneBuffers p;
    if (!p.Allocate(width, height, RoundUp32(width) / 8)) return 0;
    ForEachOpaque(bits, CoveredArea(bits, width, height), [&](int x, int y, bool source) {
        SetBit(p.maskRow(y), x, false);
        SetBit(p.colourRow(y, true), x, source);
    });
    return p.Store(cursor, 1, Background(cursor), Foreground(cursor));
}

int MakeArgbHostCursorOpaque(CursorRecord* cursor, int width, int height) {
    CursorBits* bits = cursor->bits;
    PlaneBuffers p;
    if (!p.Allocate(width, height, (RoundUp32(width) * 3 + 3) & ~3)) return 0;
    const Covered area = CoveredArea(bits, width, height);
    // The mask of an image without one: alpha at least 0xA0; kept with the bits.
    if (!bits->mask && area.rows > 0) {
        bits->mask = static_cast<uint8_t*>(std::calloc(1, size_t(area.xStride) * bits->height));
        if (!bits->mask) return 0;
        for (int y = 0; y < bits->height; ++y)
            for (int x = 0; x < bits->width; ++x)
                if ((bits->argb[size_t(y) * bits->width + x] >> 24) >= 0xA0)
                    SetBit(bits->mask + ptrdiff_t(y) * area.xStride, x, true);
    }
    for (int y = 0; y < area.rows; ++y) {
        const uint32_t* image = bits->argb + size_t(y) * bits->width;
        const uint8_t* mask = bits->mask + ptrdiff_t(y) * area.xStride;
        uint8_t* colour = p.colourRow(y, true);
        for (int x = 0; x < area.columns; ++x) {
            // A transparent pixel's colour stays black: the system XORs it onto the screen.
            if (!BitAt(mask, x)) continue;
            SetBit(p.maskRow(y), x, false);
            colour[x * 3] = uint8_t(image[x]);
            colour[x * 3 + 1] = uint8_t(image[x] >> 8);
            colour[x * 3 + 2] = uint8_t(image[x] >> 16);
        }
    }
    return p.Store(cursor, 24);
}

int MakeArgbHostCursor(CursorRecord* cursor, int width, int height) {
    const CursorBits* bits = cursor->bits;
    PlaneBuffers p;
    if (!p.Allocate(width, height, RoundUp32(width) * 4)) return 0;
    const Covered area = CoveredArea(bits, width, height);
    for (int y = 0; y < area.rows; ++y) {
        std::memcpy(p.colourRow(y, false), bits->argb + size_t(y) * bits->width, size_t(area.columns) * 4);
        for (int x = 0; x < area.columns; ++x) SetBit(p.maskRow(y), x, false);
    }
    return p.Store(cursor, 32);
}

void RealizeHostCursor(xs::ScreenRecord*, CursorRecord* cursor) {
    const CursorBits* bits = cursor ? cursor->bits : nullptr;
    if (!bits) return;
    const int height = std::max<int>(bits->height, 32);
    if (bits->argb) {
        int32_t alpha = SettingsGetInt("AlphaBlendedCursors", 2);
        if (alpha > 1) {
            alpha = 1;
            SettingsStoreUpdate([](cJSON* store) {
                if (store) SettingsReplaceItem(store, "AlphaBlendedCursors", cJSON_CreateNumber(1));
            });
        }
        if (alpha == 0)
            MakeArgbHostCursorOpaque(cursor, bits->width, height);
        else
            MakeArgbHostCursor(cursor, bits->width, height);
        return;
    }
    if (bits->width && bits->height &&
        !(PureBlackOrWhite(cursor->foreRed, cursor->foreGreen, cursor->foreBlue) &&
          PureBlackOrWhite(cursor->backRed, cursor->backGreen, cursor->backBlue))) {
        MakeColorHostCursor(cursor, bits->width, height);
        return;
    }
    MakeMonochromeHostCursor(cursor, std::max<int>(bits->width, 1), height);
}

}  // namespace kvlc::display
