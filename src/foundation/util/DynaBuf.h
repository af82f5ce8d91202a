// Growable byte buffer in one heap block: capacity, length, then the bytes. Every call that may
// grow it returns the block's new address; a null pointer is an empty buffer. Release with free().
// Portable.
#pragma once

#include <cstdint>

struct _DynaBuf {
    uint32_t capacity;  // room for data bytes
    uint32_t length;    // bytes in use
    unsigned char data[];
};

// Capacity of at least n (block size rounded up to 1024 bytes), keeping length and content.
// Null when memory runs out; the old block is then released.
_DynaBuf* DynaBufResize(_DynaBuf* buf, uint32_t n);
// Room for n more bytes behind the length, growing at least by max(n, 16384, capacity).
// Beyond 4 GB of content: logged, buffer returned unchanged without the room.
_DynaBuf* DynaBufReserve(_DynaBuf* buf, uint32_t n);
// Appends n bytes (nothing for a null pointer or n == 0, or beyond 4 GB).
_DynaBuf* DynaBufAppend(_DynaBuf* buf, const void* bytes, uint32_t n);

inline uint32_t DynaBufCapacity(const _DynaBuf* buf) { return buf ? buf->capacity : 0; }
inline uint32_t DynaBufLength(const _DynaBuf* buf) { return buf ? buf->length : 0; }
// Free room behind the length.
inline uint32_t DynaBufFree(const _DynaBuf* buf) { return buf ? buf->capacity - buf->length : 0; }
