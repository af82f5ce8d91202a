// Arcs drawn while memory runs out: the program's allocations through operator new fail one at a
// time, at each place in turn, and every arc request must return normally and give back its scratch
// bitmap, its scratch GC and the GC's foreground. A program of its own: it replaces operator new.
#include "CoreFixture.h"

#include "xserver/Privates.h"

#include <catch2/catch.hpp>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// Allocations left before the one that fails; -1: none fails.
long AllocationsBeforeFailure = -1;
bool FailureHappened = false;

void* Allocate(std::size_t size) {
    if (AllocationsBeforeFailure == 0) {
        AllocationsBeforeFailure = -1;
        FailureHappened = true;
        throw std::bad_alloc();
    }
    if (AllocationsBeforeFailure > 0) --AllocationsBeforeFailure;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Under AddressSanitizer the shared C++ library keeps allocating through the sanitizer's own
// operator new, and what it allocates may be deleted here (with free): both are the same heap.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

namespace {

struct ArcCase {
    const char* name;
    int function, lineWidth, lineStyle;
    std::vector<Arc16> arcs;
};

int32_t Created(int type) { return GetPrivateTypeRecord(type).created; }

bool ScratchGCInUse(ScreenRecord* screen) {
    for (GCRecord* g : screen->gcCache)
        if (g && (g->style & GCStyle::ScratchInUse)) return true;
    return false;
}

}  // namespace

TEST_CASE("Arcs drawn while an allocation fails return normally and give back what they borrowed", "[arcs]") {
    const std::vector<Arc16> joined = {{10, 8, 70, 60, 0, 64 * 120}, {10, 8, 70, 60, 64 * 120, 64 * 150}};
    const std::vector<Arc16> apart = {{5, 5, 40, 30, 64 * 30, 64 * 200}, {50, 20, 30, 50, -64 * 40, 64 * 300}};
    const ArcCase cases[] = {
        {"xor double-dashed wide arcs (a scratch bitmap)", 6, 5, 2, joined},
        {"xor on-off wide arcs (a scratch bitmap)", 6, 3, 1, apart},
        {"copied double-dashed wide arcs", 3, 4, 2, apart},
        {"zero-width double-dashed arcs", 3, 0, 2, apart},
        {"zero-width solid arcs, one 900 wide", 3, 0, 0, {{4, 4, 60, 40, 0, 23040}, {-400, 2, 900, 30, 0, 5760}}},
    };
    for (const ArcCase& c : cases) {
        CoreScreen core(96, 80);
        PixmapRecord* pixmap = core.NewPixmap(96, 80, 24);
        GCRecord* gc = core.NewGC(24, 0, {});
        REQUIRE((pixmap && gc));
        std::vector<GCValue> v(5);
        v[0].value = uint64_t(c.function);
        v[1].value = 0x123456;  // foreground
        v[2].value = 0x654321;  // background
        v[3].value = uint64_t(c.lineWidth);
        v[4].value = uint64_t(c.lineStyle);
        REQUIRE(ChangeGCValues(gc, GCFunction | GCForeground | GCBackground | GCLineWidth | GCLineStyle, v.data()) ==
                0);
        ValidateGCForDrawable(&pixmap->drawable, gc);
        const int32_t pixmaps = Created(PrivatePixmap), gcs = Created(PrivateGC);
        // The n-th allocation of the request fails, for every n until a request makes no more.
        for (long n = 0;; ++n) {
            INFO(c.name << ", allocation " << n << " failing");
            FailureHappened = false;
            AllocationsBeforeFailure = n;
            bool escaped = false;
            try {
                gc->ops->polyArc(&pixmap->drawable, gc, int(c.arcs.size()), c.arcs.data());
            } catch (const std::bad_alloc&) {
                escaped = true;
            }
            AllocationsBeforeFailure = -1;
            CHECK_FALSE(escaped);
            CHECK(Created(PrivatePixmap) == pixmaps);
            CHECK(Created(PrivateGC) == gcs);
            CHECK_FALSE(ScratchGCInUse(core.screen()));
            CHECK(gc->foreground == 0x123456);
            if (escaped || !FailureHappened) break;  // the first escape says enough
            REQUIRE(n < 100000);
        }
    }
}
