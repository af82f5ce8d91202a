// Colormaps: a 256-cell colour table per colormap, the cells changed since the windows using it
// were last repainted, and the flag that its native palette must be reloaded. The display layer
// keeps the palette and repaints the windows; RENDER's indexed formats follow the cells. Notifier
// thread only.
#pragma once

#include "xserver/Resource.h"
#include "xserver/Screen.h"

#include <cstdint>

namespace kvlc::xserver {

struct ColormapRecord {
    uint32_t id;
    void* palette;                       // the display layer's native palette, or null
    alignas(4) uint8_t entries[256][4];  // blue, green, red, 0: as u32, 0x00RRGGBB
    uint32_t changed[8];                 // bit i % 32 of word i / 32: cell i changed
    uint32_t flags;                      // ColormapReload
};
constexpr uint32_t ColormapReload = 1;  // the palette must be loaded from the entries again

// A zeroed record; null when it cannot be allocated.
ColormapRecord* AllocColormap(uint32_t id);
// The colormap type's delete function: releases the palette and frees the record. Returns 0.
int FreeColormap(void* colormap, ResourceId id);

// Fills the 256 entries from a TrueColor visual's masks (each channel's value scaled to 8 bits
// by repeating its top bits) and sets the reload flag.
void FillTrueColorColormap(ColormapRecord* colormap, const Visual& visual);

// Stores cells first to last (cells past 255 are not stored) from red, green, blue byte triples:
// each cell that differs is changed, the reload flag is set, the display layer schedules the
// repaint of the windows using the colormap and RENDER's indexed formats take the new colours.
void StoreColormapEntries(ColormapRecord* colormap, int first, int last, const uint8_t* rgb);

}  // namespace kvlc::xserver
