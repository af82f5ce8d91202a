/*
 * Keeps images in a ring of blocks ordered by age and evicts from the oldest end.
 * MemCacheConfigure builds the cache that the other functions reach through TheMemImageCache;
 * without it they store and find nothing. Put and touch both end in AddNewest, which opens a new
 * tail block when the current one is full and then enforces the limits through EvictOldest.
 * Removing an entry can shift entries and blocks, so a slot and position from MemCacheFind hold
 * only until the next change.
 */
#include "protocol/session/MemImageCache.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/util/Log.h"

MemImageCache* TheMemImageCache = nullptr;

namespace {

// The block a touch took its entry from, while the entry is added again; cleared when that
// block is freed meanwhile.
MemCacheBlock* TouchedBlock = nullptr;

// Smallest r with r * r >= x. The loops correct any rounding of the double root, in 64 bits so
// that the square cannot wrap: 10 starts at 3 and is raised to 4.
uint32_t CeilSqrt(uint32_t x) {
    uint64_t r = uint64_t(std::sqrt(double(x)));
    while (r * r < x) ++r;
    while (r > 0 && (r - 1) * (r - 1) >= x) --r;
    return uint32_t(r);
}

MemCacheBlock* NewBlock(uint32_t n) {
    auto* b = static_cast<MemCacheBlock*>(malloc(sizeof(MemCacheBlock) + size_t(n) * sizeof(MemCacheEntry)));
    if (b) b->first = b->end = 0;
    return b;
}

// Takes the entry at position i out of its block, moving the shorter side.
void RemoveAt(MemCacheBlock* b, uint32_t i) {
    // Age order survives either move, but entries on the moved side change position. With first 2
    // and end 10, removing 3 shifts entry 2 up and first becomes 3; removing 8 shifts entry 9 down
    // and end becomes 9. Pixels and cache totals are left to the callers.
    if (i < b->first || i >= b->end) return;
    if (i == b->end - 1) {
        --b->end;
    } else if (i == b->first) {
        ++b->first;
    } else if (i > b->first + (b->end - b->first) / 2) {
        memmove(&b->entries[i], &b->entries[i + 1], size_t(b->end - i - 1) * sizeof(MemCacheEntry));
        --b->end;
    } else {
        memmove(&b->entries[b->first + 1], &b->entries[b->first], size_t(i - b->first) * sizeof(MemCacheEntry));
        ++b->first;
    }
}

// Drops the empty block of slot s: the tail block is kept and reset, others are freed and the gap
// in the ring is closed by moving its shorter side.
void DropBlock(MemImageCache* c, uint32_t s) {
    MemCacheBlock** ring = c->blocks;
    // AddNewest uses the tail block without a null check, so that slot must hold a block even when
    // the cache is empty.
    if (s == c->tail) {
        ring[s]->first = ring[s]->end = 0;
        return;
    }
    if (ring[s] == TouchedBlock) TouchedBlock = nullptr;
    free(ring[s]);
    ring[s] = nullptr;
    if (s == c->head) {
        c->head = (c->head + 1) % c->blockCount;
        return;
    }
    // In a wrapped ring only one side of s is contiguous, so its position decides. Otherwise the
    // shorter side moves: head 2 and tail 7 give the midpoint 5, so s = 5 moves two pointers down
    // and s = 4 moves two up.
    bool moveAfter;
    if (c->head < c->tail)
        moveAfter = s >= c->head + (c->tail - c->head + 1) / 2;
    else
        moveAfter = s < c->tail;
    if (moveAfter) {
        memmove(&ring[s], &ring[s + 1], size_t(c->tail - s) * sizeof(MemCacheBlock*));
        ring[c->tail] = nullptr;
        c->tail = (c->tail + c->blockCount - 1) % c->blockCount;
    } else {
        memmove(&ring[c->head + 1], &ring[c->head], size_t(s - c->head) * sizeof(MemCacheBlock*));
        ring[c->head] = nullptr;
        c->head = (c->head + 1) % c->blockCount;
    }
}

uint32_t SlotOf(const MemImageCache* c, const MemCacheBlock* b) {
    for (uint32_t s = c->head, n = 0; n < c->blockCount; s = (s + 1) % c->blockCount, ++n) {
        if (c->blocks[s] == b) return s;
        if (s == c->tail) break;
    }
    return UINT32_MAX;
}

void EvictOldest(MemImageCache* c) {
    // Only the tail block is ever left empty; skip an empty head defensively.
    while (c->head != c->tail && c->blocks[c->head]->first == c->blocks[c->head]->end) DropBlock(c, c->head);
    MemCacheBlock* b = c->blocks[c->head];
    if (c->entryCount == 0 || b->first == b->end) return;
    MemCacheEntry& e = b->entries[b->first];
    free(e.pixels);
    c->totalKB -= MemCacheEntryKB(e);
    RemoveAt(b, b->first);
    --c->entryCount;
    if (b->first == b->end) DropBlock(c, c->head);
}

// Adds an entry as the newest, then enforces both limits. When no block can be made the entry is
// dropped and its pixels freed.
void AddNewest(MemImageCache* c, const MemCacheEntry& entry) {
    const uint32_t n = c->blockCount;
    MemCacheBlock* t = c->blocks[c->tail];
    // Entries are added only at end, so a tail whose first entries are gone still counts as full.
    if (t->end == n) {
        const uint32_t d = (c->tail + 1) % n;
        if (d != c->head) {
            MemCacheBlock* b = NewBlock(n);
            if (!b) {
                free(entry.pixels);
                return;
            }
            c->blocks[d] = b;
            c->tail = d;
        } else if (c->blocks[c->head]->first != c->blocks[c->head]->end) {
            // The ring is full. Evicting the whole head block frees its slot, which is d, for the
            // new tail.
            const uint32_t oldHead = c->head;
            while (c->head == oldHead && c->entryCount > 0) EvictOldest(c);
            MemCacheBlock* b = NewBlock(n);
            if (!b) {
                free(entry.pixels);
                return;
            }
            c->blocks[d] = b;
            c->tail = d;
        } else {
            // A touch can take the head block's last entry just before this call; the block then
            // becomes the tail without an allocation.
            c->blocks[c->head]->first = c->blocks[c->head]->end = 0;
            c->head = (c->head + 1) % n;
            c->tail = d;
        }
        t = c->blocks[c->tail];
    }
    t->entries[t->end++] = entry;
    ++c->entryCount;
    c->totalKB += MemCacheEntryKB(entry);
    // One entry came in, so one eviction restores the count, while the size may need several. An
    // image above the size limit evicts everything, itself included: with 1 MB, 1000 x 1000 pixels
    // of 4 bytes count 3907 KB.
    if (c->entryCount > c->entryLimit) EvictOldest(c);
    while (c->totalKB > 1024ull * c->sizeLimitMB && c->entryCount > 0) EvictOldest(c);
}

void FreeCache(MemImageCache* c) {
    while (c->entryCount > 0) EvictOldest(c);
    for (uint32_t s = 0; s < c->blockCount; ++s) free(c->blocks[s]);
    free(c->blocks);
    free(c);
}

}  // namespace

uint64_t MemCacheEntryKB(const MemCacheEntry& e) {
    if (!e.pixels) return 0;
    // The 64-bit factor keeps the product from wrapping: 65535 x 65535 pixels of 4 bytes need more
    // than 32 bits.
    const uint64_t bpp = e.depth <= 8 ? 1 : 4;
    return (bpp * e.width * e.height + 1023) / 1024;
}

void MemCacheConfigure(int32_t entryLimit, uint32_t sizeMB) {
    // 21474836 is the largest size whose 200-fold fits in 32 bits. Above it the limit stays -1,
    // which is 4294967295 entries once unsigned.
    if (entryLimit == -1 && sizeMB <= 21474836) entryLimit = int32_t(200 * sizeMB);
    MemImageCache* c = TheMemImageCache;
    if (c && c->entryLimit == uint32_t(entryLimit) && c->sizeLimitMB == sizeMB) return;
    if (c) {
        TheMemImageCache = nullptr;
        FreeCache(c);
    }
    if (entryLimit == 0 || sizeMB == 0) return;
    // 100 MB at 200 per MB gives 20000 entries, a root of 142 and N = 284. N * N is at least four
    // times the limit, which leaves slack for the partly filled blocks that touches cause.
    const uint32_t n = 2 * CeilSqrt(uint32_t(entryLimit));
    c = static_cast<MemImageCache*>(calloc(1, sizeof(MemImageCache)));
    if (!c) return;
    c->blocks = static_cast<MemCacheBlock**>(calloc(n, sizeof(MemCacheBlock*)));
    if (c->blocks) c->blocks[0] = NewBlock(n);
    if (!c->blocks || !c->blocks[0]) {
        free(c->blocks);
        free(c);
        return;
    }
    c->blockCount = n;
    c->entryLimit = uint32_t(entryLimit);
    c->sizeLimitMB = sizeMB;
    TheMemImageCache = c;
}

void MemCachePut(uint16_t width, uint16_t height, uint8_t depth, uint8_t* pixels, uint64_t size) {
    MemImageCache* c = TheMemImageCache;
    if (!c) {
        if (size == UINT64_MAX) free(pixels);
        return;
    }
    uint8_t* kept = pixels;
    // The cache releases pixels with free, so a pointer kept as it is must come from malloc or be
    // null. The size only steers the copy; the KB counted come from the dimensions and depth.
    if (size != 0 && size != UINT64_MAX) {
        kept = size <= SIZE_MAX ? static_cast<uint8_t*>(malloc(size_t(size))) : nullptr;
        if (!kept) {
            DiagReport("Out of memory in MemCachePut allocating %zu bytes\n", size_t(size));
            return;
        }
        memcpy(kept, pixels, size_t(size));
    }
    AddNewest(c, MemCacheEntry{width, height, depth, kept});
}

void MemCacheTouch(uint32_t slot, uint32_t pos) {
    MemImageCache* c = TheMemImageCache;
    if (!c || slot >= c->blockCount || !c->blocks[slot]) return;
    MemCacheBlock* b = c->blocks[slot];
    if (pos < b->first || pos >= b->end) return;
    // Must be a copy, since RemoveAt may overwrite this place.
    const MemCacheEntry e = b->entries[pos];
    RemoveAt(b, pos);
    --c->entryCount;
    c->totalKB -= MemCacheEntryKB(e);
    // The allocator may reuse a freed block's address, so comparing pointers afterwards could not
    // prove that b survived. DropBlock clears this mark instead.
    TouchedBlock = b;
    AddNewest(c, e);
    const bool kept = TouchedBlock != nullptr;
    TouchedBlock = nullptr;
    if (!kept) return;  // evicted while making room for the entry

    // Adding may have moved blocks in the ring: find the block again.
    const uint32_t s = SlotOf(c, b);
    if (s == UINT32_MAX) return;
    const uint32_t n = c->blockCount;
    const uint32_t live = b->end - b->first;
    // Blocks less than half full are merged into a neighbour so that thin ones do not use up the
    // ring. With N = 284, 141 live entries try to move and 142 stay.
    if (live > 0 && 2 * live < n) {
        if (s != c->tail) {
            MemCacheBlock* next = c->blocks[(s + 1) % n];
            // These entries are older than those of the next block, so they need room before its
            // first; in the previous block they go after its end.
            if (next->first >= live) {
                memcpy(&next->entries[next->first - live], &b->entries[b->first], live * sizeof(MemCacheEntry));
                next->first -= live;
                b->first = b->end = 0;
            }
        }
        if (b->first != b->end && s != c->head) {
            MemCacheBlock* prev = c->blocks[(s + n - 1) % n];
            if (n - prev->end >= live) {
                memcpy(&prev->entries[prev->end], &b->entries[b->first], live * sizeof(MemCacheEntry));
                prev->end += live;
                b->first = b->end = 0;
            }
        }
    }
    if (b->first == b->end) DropBlock(c, s);
}

void MemCacheEvictOldest() {
    if (TheMemImageCache) EvictOldest(TheMemImageCache);
}

bool MemCacheFind(uint32_t n, uint32_t* slot, uint32_t* pos) {
    const MemImageCache* c = TheMemImageCache;
    if (!c || n >= c->entryCount) return false;
    // Walks from newest to oldest, subtracting each block's live count. With 3 entries in the tail
    // and a previous block of first 2 and end 10, n = 5 becomes 2 there and gives position 7.
    uint32_t s = c->tail;
    for (uint32_t step = 0; step < c->blockCount; ++step) {
        const MemCacheBlock* b = c->blocks[s];
        if (!b) return false;
        const uint32_t live = b->end - b->first;
        if (n < live) {
            *slot = s;
            *pos = b->end - n - 1;
            return true;
        }
        n -= live;
        s = (s + c->blockCount - 1) % c->blockCount;
    }
    return false;
}
