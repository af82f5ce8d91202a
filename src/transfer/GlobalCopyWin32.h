// Win32: bytes copied into a new movable global block, the clipboard's form of data. Any thread.
#pragma once

#include <windows.h>

#include <cstring>

// A movable, zero-filled, shareable block of the bytes followed by `zeros` zero bytes; null when
// it cannot be made. The caller owns it (or hands it to the clipboard).
inline HGLOBAL GlobalCopy(const void* bytes, size_t length, size_t zeros) {
    const size_t size = length + zeros;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE, size ? size : 1);
    if (!block) return nullptr;
    void* p = GlobalLock(block);
    if (!p) {
        GlobalFree(block);
        return nullptr;
    }
    if (length) memcpy(p, bytes, length);
    GlobalUnlock(block);
    return block;
}
