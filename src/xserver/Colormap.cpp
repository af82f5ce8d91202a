/*
 * Keeps 256-entry colormaps whose entries hold blue, green, red and a zero byte. Filling or
 * storing sets ColormapReload; storing also flags each changed entry, schedules a repaint and
 * passes the range on to StoreIndexedFormatCells.
 */
#include "xserver/Colormap.h"

#include "xserver/NeighbourServices.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace kvlc::xserver {

namespace {

// A channel of pixel i scaled to 8 bits, its top bits repeated into the low ones.
uint8_t Channel(uint32_t i, uint32_t mask) {
    // Mask 0xe0 with pixel 0xa0 gives the bits 101, placed at the top as 0xa0; repeating them
    // yields 0xb4, then 0xb6. An empty mask gives 0.
    if (!mask) return 0;
    const int n = std::min(std::popcount(mask), 8);
    uint32_t v = ((i & mask) >> std::countr_zero(mask)) << (8 - n);
    for (int r = 8 - n, k = n; r > 0; r -= k, k *= 2) v |= v >> k;
    return uint8_t(v);
}

}  // namespace

ColormapRecord* AllocColormap(uint32_t id) {
    auto* colormap = static_cast<ColormapRecord*>(std::calloc(1, sizeof(ColormapRecord)));
    if (colormap) colormap->id = id;
    return colormap;
}

int FreeColormap(void* value, ResourceId) {
    auto* colormap = static_cast<ColormapRecord*>(value);
    if (!colormap) return Success;
    if (colormap->palette) ReleaseColormapPalette(colormap->palette);
    std::free(colormap);
    return Success;
}

void FillTrueColorColormap(ColormapRecord* colormap, const Visual& visual) {
    for (uint32_t i = 0; i < 256; ++i) {
        colormap->entries[i][2] = Channel(i, visual.redMask);
        colormap->entries[i][1] = Channel(i, visual.greenMask);
        colormap->entries[i][0] = Channel(i, visual.blueMask);
        colormap->entries[i][3] = 0;
    }
    colormap->flags |= ColormapReload;
}

void StoreColormapEntries(ColormapRecord* colormap, int first, int last, const uint8_t* rgb) {
    first = std::max(first, 0);
    last = std::min(last, 255);
    for (int i = first; i <= last; ++i, rgb += 3) {
        uint8_t* e = colormap->entries[i];
        // Equal entries are not flagged, though rgb still moves on by three bytes.
        if (e[2] == rgb[0] && e[1] == rgb[1] && e[0] == rgb[2]) continue;
        e[2] = rgb[0];
        e[1] = rgb[1];
        e[0] = rgb[2];
        // One bit per entry: entry 37 is bit 5 of word 1.
        colormap->changed[i / 32] |= 1u << (i % 32);
    }
    colormap->flags |= ColormapReload;
    ScheduleColormapRepaint(colormap->id);
    // Clamping can leave an empty range, such as 300 to 255.
    if (first <= last) StoreIndexedFormatCells(colormap, first, last);
}

}  // namespace kvlc::xserver
