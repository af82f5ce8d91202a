/*
 * Allocates cursors with their bits in one block and releases them by reference count, telling
 * each screen before the bits go.
 */
#include "xserver/Cursor.h"

#include "xserver/Screen.h"

#include <cstdlib>

namespace kvlc::xserver {

namespace {

// cursor must stay first: FreeCursor frees the block through its address.
struct CursorBlock {
    CursorRecord cursor;
    CursorBits bits;
};

}  // namespace

CursorRecord* AllocCursorWithBits() {
    auto* block = static_cast<CursorBlock*>(std::calloc(1, sizeof(CursorBlock)));
    if (!block) return nullptr;
    block->cursor.refCount = 1;
    block->cursor.bits = &block->bits;
    block->bits.refCount = -1;
    return &block->cursor;
}

int FreeCursor(void* value, ResourceId) {
    auto* cursor = static_cast<CursorRecord*>(value);
    if (!cursor || --cursor->refCount > 0) return Success;
    for (int i = 0; i < ScreenCount; ++i)
        if (Screens[i] && Screens[i]->procs.cursorFreed) Screens[i]->procs.cursorFreed(Screens[i], cursor);
    if (CursorBits* bits = cursor->bits) {
        // Embedded bits go from -1 to -2 and leave with the block; separate bits at 1 reach 0 and
        // are freed themselves.
        const int32_t was = bits->refCount--;
        if (was <= 1) {
            std::free(bits->source);
            std::free(bits->mask);
            std::free(bits->argb);
            bits->source = bits->mask = nullptr;
            bits->argb = nullptr;
            if (bits->refCount == 0) std::free(bits);
        }
    }
    std::free(cursor);
    return Success;
}

}  // namespace kvlc::xserver
