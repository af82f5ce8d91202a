/*
 * Checks how private keys get slices of per-type storage, how objects and screens receive that
 * storage, and how callback lists behave when they change while running. The fixture installs one
 * zeroed screen as Screens[0] and resets the key registry around a test, because the registry and
 * the screen table are global state. Object tests register keys before they allocate, since the
 * registered total decides whether an object gets an area; a SCREEN key instead grows the area of
 * the screen already installed. The callback tests count invocations in one shared counter, which
 * they set to zero themselves.
 */
#include "xserver/Privates.h"
#include "xserver/Screen.h"

#include <catch2/catch.hpp>

#include <cstdlib>
#include <cstring>

using namespace kvlc::xserver;

namespace {

// The screen is a member so that Screens[0] stays valid for the whole test; the destructor clears
// the entry before the screen goes away.
struct PrivatesFixture {
    ScreenRecord screen{};
    PrivatesFixture() {
        ResetPrivates();
        Screens[0] = &screen;
        ScreenCount = 1;
    }
    ~PrivatesFixture() {
        ResetPrivates();
        std::free(screen.privateArea);
        Screens[0] = nullptr;
        ScreenCount = 0;
    }
};

struct Object {
    int payload;
    void* area;
};

}  // namespace

TEST_CASE_METHOD(PrivatesFixture, "Private keys take rounded slices at fixed offsets", "[privates]") {
    PrivateStorageKey a{}, b{}, c{};
    REQUIRE(RegisterPrivate(&a, PrivateGC, 0));
    REQUIRE(RegisterPrivate(&b, PrivateGC, 13));
    // A size of 0 still takes 8 bytes, since b lands at 8, and 13 rounds up to 16, so the total is
    // 8 + 16 = 24.
    CHECK(a.offset == 0);
    CHECK(b.offset == 8);
    CHECK(GetPrivateTypeRecord(PrivateGC).total == 24);
    SECTION("a second registration changes nothing") {
        REQUIRE(RegisterPrivate(&b, PrivateGC, 100));
        CHECK(GetPrivateTypeRecord(PrivateGC).total == 24);
    }
    SECTION("screen-specific keys follow the global slices") {
        // Set by hand to the global total, so that c starts behind the slices of a and b.
        screen.privates[PrivateGC].total = 24;
        REQUIRE(RegisterScreenSpecificPrivate(&screen, &c, PrivateGC, 32));
        CHECK(c.offset == 24);
        PrivateStorageKey d{};
        // The 4 bytes of d round up to 8 and go at 24, the end of the global slices. That pushes c
        // from 24 to 32 and makes the screen's total 24 + 8 + 32 = 64, so an offset read before a
        // registration can go stale.
        REQUIRE(RegisterPrivate(&d, PrivateGC, 4));
        CHECK(d.offset == 24);
        CHECK(c.offset == 32);
        CHECK(screen.privates[PrivateGC].total == 64);
    }
}

TEST_CASE_METHOD(PrivatesFixture, "Objects get zeroed areas, or none when the total is 0", "[privates]") {
    auto* bare = static_cast<Object*>(
        AllocObjectWithPrivates(sizeof(Object), sizeof(Object), offsetof(Object, area), PrivateCursor));
    REQUIRE(bare);
    CHECK(bare->area == nullptr);
    CHECK(GetPrivateTypeRecord(PrivateCursor).created == 1);
    // A cursor is counted under its own type and under XSELINUX as well.
    CHECK(GetPrivateTypeRecord(PrivateXSelinux).created == 1);
    std::free(bare);

    PrivateStorageKey k{};
    REQUIRE(RegisterPrivate(&k, PrivateDamage, 16));
    auto* o = static_cast<Object*>(
        AllocObjectWithPrivates(sizeof(Object), sizeof(Object), offsetof(Object, area), PrivateDamage));
    REQUIRE(o->area);
    CHECK(std::memcmp(o->area, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16) == 0);
    // DAMAGE objects are not counted under XSELINUX.
    CHECK(GetPrivateTypeRecord(PrivateXSelinux).created == 1);
    std::free(o);
}

TEST_CASE_METHOD(PrivatesFixture, "A SCREEN key added later grows the screen's area", "[privates]") {
    PrivateStorageKey first{}, second{};
    REQUIRE(RegisterPrivate(&first, PrivateScreen, 8));
    std::memcpy(PrivateSlice(screen.privateArea, &first), "abcdefgh", 8);
    REQUIRE(RegisterPrivate(&second, PrivateScreen, 8));
    // Both slices are looked up again through screen.privateArea, because growing an area may move
    // it.
    CHECK(std::memcmp(PrivateSlice(screen.privateArea, &first), "abcdefgh", 8) == 0);
    CHECK(std::memcmp(PrivateSlice(screen.privateArea, &second), "\0\0\0\0\0\0\0\0", 8) == 0);
}

TEST_CASE_METHOD(PrivatesFixture, "Reset forgets every key", "[privates]") {
    PrivateStorageKey k{};
    REQUIRE(RegisterPrivate(&k, PrivateWindow, 8));
    ResetPrivates();
    CHECK_FALSE(k.initialized);
    CHECK(GetPrivateTypeRecord(PrivateWindow).total == 0);
}

namespace {
int Calls;
CallbackList* TestList;
void CountCall(CallbackList**, void*, void*) { ++Calls; }
void DeleteOwnList(CallbackList** list, void*, void*) {
    ++Calls;
    CallbackListDelete(list);
}
void CallAgain(CallbackList** list, void* closure, void*) {
    ++Calls;
    int* depth = static_cast<int*>(closure);
    // The post-increment lets only the run that finds a depth of 0 recurse; the nested run finds 1
    // and stops.
    if ((*depth)++ == 0) CallbackListCall(list, nullptr);
}
}  // namespace

TEST_CASE_METHOD(PrivatesFixture, "Callback lists survive deletion while they run", "[privates]") {
    Calls = 0;
    TestList = nullptr;
    REQUIRE(AddCallback(&TestList, CountCall, nullptr));
    REQUIRE(AddCallback(&TestList, DeleteOwnList, nullptr));
    REQUIRE(AddCallback(&TestList, CountCall, nullptr));
    CallbackListCall(&TestList, nullptr);
    CHECK(Calls == 3);  // the other nodes of the call still ran
    CHECK(TestList == nullptr);

    SECTION("a nested call defers the deletion to the outermost call") {
        Calls = 0;
        // The deletion left TestList null, and AddCallback starts a new list from that.
        REQUIRE(AddCallback(&TestList, DeleteOwnList, nullptr));
        static int depth = 0;
        REQUIRE(AddCallback(&TestList, CallAgain, &depth));
        CallbackListCall(&TestList, nullptr);
        // Inner call: CallAgain, DeleteOwnList (deferred); outer call continues with DeleteOwnList.
        CHECK(Calls == 4);
        CHECK(TestList == nullptr);
    }
}

TEST_CASE_METHOD(PrivatesFixture, "The root-geometry list holds the virtual-root mover once", "[privates]") {
    VirtualRootMover = CountCall;
    REQUIRE(CreateRootGeometryCallbacks());
    REQUIRE(AddVirtualRootMoveCallback());
    REQUIRE(AddVirtualRootMoveCallback());
    Calls = 0;
    CallbackListCall(&RootGeometryCallbacks, nullptr);
    // One call after two adds shows that the second add put in no second node.
    CHECK(Calls == 1);
    DeleteAllCallbackLists();
    CHECK(RootGeometryCallbacks == nullptr);
}
