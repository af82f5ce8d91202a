// The memory image cache: images the server asks the client to keep, found again by recency.
//
// Entries live in a ring of N blocks of N entries each (N = 2 * ceil(sqrt(entryLimit))); the
// oldest entry is `first` of the `head` block, the newest `end - 1` of the `tail` block. Both the
// number of entries and their total size are bounded; the oldest entry is always evicted first.
// No lock: used on the notifier thread, configured on the thread that applies settings.
// Portable.
#pragma once

#include <cstdint>

struct MemCacheEntry {
    uint16_t width;
    uint16_t height;
    uint8_t depth;    // 8 or less: 1 byte per pixel, else 4
    uint8_t* pixels;  // owned by the cache; null for a placeholder
};

struct MemCacheBlock {
    uint32_t first;
    uint32_t end;
    MemCacheEntry entries[];  // room for blockCount entries
};

struct MemImageCache {
    uint32_t blockCount;     // N: ring slots, and entries per block
    uint32_t head;           // slot of the oldest block
    uint32_t tail;           // slot of the newest block
    MemCacheBlock** blocks;  // N slots
    uint32_t entryLimit;
    uint32_t sizeLimitMB;
    uint64_t totalKB;
    uint32_t entryCount;
};

// The process-wide cache; null while the cache is off.
extern MemImageCache* TheMemImageCache;

// Size of an entry in KB: (bytes per pixel * width * height + 1023) / 1024.
uint64_t MemCacheEntryKB(const MemCacheEntry& entry);

// Creates, keeps (same limits), replaces or drops (a zero limit) the cache. An entry limit of -1
// means 200 per MB.
void MemCacheConfigure(int32_t entryLimit, uint32_t sizeMB);

// Adds an image as the newest entry. size 0 stores the pointer as it is, size ~0 hands the buffer
// (malloc'd) to the cache, any other size copies that many bytes. Without a cache nothing is
// stored and a handed-over buffer is freed.
void MemCachePut(uint16_t width, uint16_t height, uint8_t depth, uint8_t* pixels, uint64_t size);

// Moves the entry at position `pos` of the block in slot `slot` to the newest place.
void MemCacheTouch(uint32_t slot, uint32_t pos);

// Frees the oldest entry.
void MemCacheEvictOldest();

// Finds entry n counted from the newest (0 = newest): its slot and position. False when n is not
// below the entry count or there is no cache.
bool MemCacheFind(uint32_t n, uint32_t* slot, uint32_t* pos);
