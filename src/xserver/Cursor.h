// Cursor records: the bits (two bitmaps or an ARGB image), the colours and the display layer's
// native cursor, counted by reference. Notifier thread only.
#pragma once

#include "xserver/Resource.h"

#include <cstdint>

namespace kvlc::xserver {

// The shape of a cursor. Bitmaps hold 1 bit a pixel, most significant bit first in each byte,
// rows padded to 4 bytes (PixmapBytePad of depth 1); mask null: the source is its own mask.
struct CursorBits {
    uint8_t* source;
    uint8_t* mask;
    uint16_t width, height;
    int16_t xHot, yHot;
    int32_t refCount;  // -1: the bits live and die with their cursor
    uint32_t* argb;    // one pixel a u32 (alpha in the top byte), or null
};

// The display layer's native cursor of the one screen; flag bit 0: made as an icon.
struct HostCursor {
    void* handle;
    uint32_t flags;
};

struct CursorRecord {
    int32_t refCount;
    void* displayData;  // the animated-cursor marker, else null
    CursorBits* bits;   // null for an animated cursor
    uint16_t foreRed, foreGreen, foreBlue, backRed, backGreen, backBlue;
    HostCursor host;
};

// A zeroed cursor with its bits in the same block (refCount 1, bits refCount -1); null when it
// cannot be allocated. The bitmaps and image are the caller's to attach (freed by FreeCursor).
CursorRecord* AllocCursorWithBits();

// Drops a reference; at zero every screen's cursorFreed runs, the bits' bitmaps and image are
// freed and so is the record. Returns 0.
int FreeCursor(void* cursor, ResourceId id);

}  // namespace kvlc::xserver
