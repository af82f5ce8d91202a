/*
 * Checks the process-wide image cache through its limits, eviction order and internal ring of
 * blocks. Entries are identified by their width, so the helpers can put an image under a number
 * and ask which number has a given recency. MemCacheFind turns a recency into a slot and position,
 * which MemCacheTouch then uses to make that entry the newest. The last case compares long random
 * sequences with a plain deque.
 */
#include <catch2/catch.hpp>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>

#include "protocol/session/MemImageCache.h"

namespace {

// Width of the entry with recency n (0 = newest), -1 when there is none.
int WidthAt(uint32_t n) {
    uint32_t slot, pos;
    // The slot and position are read only after a successful find. -1 cannot be confused with a
    // placeholder, whose width is 0.
    if (!MemCacheFind(n, &slot, &pos)) return -1;
    return TheMemImageCache->blocks[slot]->entries[pos].width;
}

void PutId(uint16_t id, uint16_t height = 1, uint8_t depth = 8) {
    // One byte per pixel up to depth 8, four above. An id of 0 gives size 0, and the one-byte
    // minimum then still yields a real buffer.
    size_t size = size_t(id) * height * (depth <= 8 ? 1 : 4);
    auto* px = static_cast<uint8_t*>(malloc(size ? size : 1));
    memset(px, id & 0xFF, size ? size : 1);
    // UINT64_MAX as the length hands the malloc'ed buffer over to the cache, so it must not be
    // freed or used here afterwards.
    MemCachePut(id, height, depth, px, UINT64_MAX);
}

// Declared first in a case, it turns the cache off even when a REQUIRE leaves early, so the next
// case does not inherit entries.
struct CacheOff {
    ~CacheOff() { MemCacheConfigure(0, 0); }
};

}  // namespace

TEST_CASE("cache configuration from the settings values") {
    CacheOff off;
    MemCacheConfigure(-1, 500);
    REQUIRE(TheMemImageCache);
    CHECK(TheMemImageCache->entryLimit == 100000);
    // The block counts checked here equal twice the square root of the entry limit, rounded up:
    // 317 * 2 = 634 for 100000, and 8 * 2 = 16 for 50.
    CHECK(TheMemImageCache->blockCount == 634);

    // Same limits keep every entry; other limits free them first.
    PutId(7);
    MemImageCache* before = TheMemImageCache;
    // -1 resolved to 100000 above, so these are the same limits and the entry must survive.
    MemCacheConfigure(100000, 500);
    CHECK(TheMemImageCache == before);
    CHECK(TheMemImageCache->entryCount == 1);
    MemCacheConfigure(50, 500);
    CHECK(TheMemImageCache->entryCount == 0);
    CHECK(TheMemImageCache->blockCount == 2 * 8);

    // Size 0 turns it off; a handed-over buffer is then freed (the sanitizer build sees leaks).
    MemCacheConfigure(-1, 0);
    CHECK(TheMemImageCache == nullptr);
    PutId(3);
    uint8_t stack[4] = {};
    MemCachePut(2, 2, 8, stack, 4);  // copying put without a cache stores nothing
}

TEST_CASE("entry sizes in KB") {
    // Sizes round up, so a single pixel counts as 1 KB. The pointer value 1 merely stands for "has
    // pixels"; the size is worked out without reading through it.
    CHECK(MemCacheEntryKB(MemCacheEntry{1, 1, 24, reinterpret_cast<uint8_t*>(1)}) == 1);
    CHECK(MemCacheEntryKB(MemCacheEntry{1024, 1024, 8, reinterpret_cast<uint8_t*>(1)}) == 1024);
    CHECK(MemCacheEntryKB(MemCacheEntry{1024, 1024, 32, reinterpret_cast<uint8_t*>(1)}) == 4096);
    CHECK(MemCacheEntryKB(MemCacheEntry{0, 0, 24, nullptr}) == 0);
}

TEST_CASE("entry limit evicts the oldest and keeps the recency numbering") {
    CacheOff off;
    MemCacheConfigure(4, 100);
    REQUIRE(TheMemImageCache->blockCount == 4);
    // The fifth put exceeds the limit of 4 and drops id 1, leaving 5 as recency 0 and 2 as recency
    // 3.
    for (uint16_t id = 1; id <= 5; ++id) PutId(id);
    CHECK(TheMemImageCache->entryCount == 4);
    CHECK(WidthAt(0) == 5);
    CHECK(WidthAt(3) == 2);
    CHECK(WidthAt(4) == -1);

    // A placeholder counts as an entry of 0 KB.
    const uint64_t kb = TheMemImageCache->totalKB;
    MemCachePut(0, 0, 24, nullptr, 0);
    CHECK(TheMemImageCache->totalKB == kb - 1);  // entry 2 (1 KB) left, the placeholder adds 0
    CHECK(WidthAt(0) == 0);
    CHECK(WidthAt(1) == 5);
}

TEST_CASE("touching the oldest entry makes it the newest and drops its emptied block") {
    CacheOff off;
    MemCacheConfigure(4, 100);
    for (uint16_t id = 1; id <= 6; ++id) PutId(id);  // ids 3..6 kept
    uint32_t slot, pos;
    // The 3 is a recency, not an id: among ids 6, 5, 4, 3 the oldest has recency 3 and happens to
    // be id 3. After the touch the order is 3, 6, 5, 4.
    REQUIRE(MemCacheFind(3, &slot, &pos));
    CHECK(TheMemImageCache->blocks[slot]->entries[pos].width == 3);
    MemCacheTouch(slot, pos);
    CHECK(WidthAt(0) == 3);
    CHECK(WidthAt(1) == 6);
    CHECK(WidthAt(3) == 4);
    CHECK(TheMemImageCache->entryCount == 4);
    // Every block between head and tail holds entries.
    for (uint32_t s = TheMemImageCache->head; s != TheMemImageCache->tail; s = (s + 1) % 4)
        CHECK(TheMemImageCache->blocks[s]->end > TheMemImageCache->blocks[s]->first);
}

TEST_CASE("size limit evicts until the total fits") {
    CacheOff off;
    MemCacheConfigure(1000, 1);                                        // 1024 KB
    for (int i = 0; i < 3; ++i) MemCachePut(512, 512, 8, nullptr, 0);  // placeholders: 0 KB
    auto* big = static_cast<uint8_t*>(calloc(512 * 1024, 1));
    MemCachePut(512, 1024, 8, big, UINT64_MAX);  // 512 KB
    auto* big2 = static_cast<uint8_t*>(calloc(600 * 1024, 1));
    // 512 + 600 = 1112 KB exceeds 1024. The three placeholders are older and go first but free
    // nothing, so eviction has to continue until the 512 KB entry is gone too.
    MemCachePut(600, 1024, 8, big2, UINT64_MAX);  // 600 KB: the first big one and older go
    CHECK(TheMemImageCache->totalKB == 600);
    CHECK(TheMemImageCache->entryCount == 1);
    CHECK(WidthAt(0) == 600);
}

TEST_CASE("random puts and touches follow a reference model") {
    CacheOff off;
    for (int32_t limit : {1, 3, 4, 9, 17, 50}) {
        MemCacheConfigure(limit, 1000);
        std::deque<int> model;  // front = newest
        // A fixed seed per limit makes a failing sequence repeatable.
        std::mt19937 rng(uint32_t(limit) * 7919u);
        uint16_t next = 1;
        for (int step = 0; step < 3000; ++step) {
            // An empty model forces a put, which also keeps the modulo by model.size() below from
            // dividing by zero. Otherwise about two steps in three are puts.
            if (model.empty() || rng() % 3 != 0) {
                PutId(next);
                model.push_front(next);
                // Ids run from 1 to 60000 and so never become 0 or overflow 16 bits. Images stay
                // tiny against the 1000 MB limit, so the entry limit alone causes evictions, as in
                // the model.
                next = uint16_t(next % 60000 + 1);
                if (model.size() > size_t(limit)) model.pop_back();
            } else {
                uint32_t n = rng() % model.size(), slot, pos;
                REQUIRE(MemCacheFind(n, &slot, &pos));
                MemCacheTouch(slot, pos);
                int id = model[n];
                model.erase(model.begin() + n);
                model.push_front(id);
            }
            REQUIRE(TheMemImageCache->entryCount == model.size());
            for (uint32_t n = 0; n < model.size(); ++n) REQUIRE(WidthAt(n) == model[n]);
            // The ring: blocks from head to tail, each but the tail holding entries; no others.
            const MemImageCache* c = TheMemImageCache;
            uint32_t held = 0;
            for (uint32_t s = c->head;; s = (s + 1) % c->blockCount) {
                REQUIRE(c->blocks[s]);
                REQUIRE((s == c->tail || c->blocks[s]->end > c->blocks[s]->first));
                held += c->blocks[s]->end - c->blocks[s]->first;
                if (s == c->tail) break;
            }
            REQUIRE(held == model.size());
            uint32_t slots = 0;
            for (uint32_t s = 0; s < c->blockCount; ++s) slots += c->blocks[s] != nullptr;
            // Adding blockCount before subtracting keeps the unsigned result right when the ring
            // wraps: with 4 slots, head 3 and tail 1 give (1 + 4 - 3) % 4 + 1 = 3 blocks in use.
            REQUIRE(slots == (c->tail + c->blockCount - c->head) % c->blockCount + 1);
        }
        MemCacheConfigure(0, 0);
    }
}
