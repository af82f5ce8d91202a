// The 3D mouse over a driver double that plays keys, translation and rotation: what the main
// window's timer sends each tick, and a client without the driver.
#include <catch2/catch.hpp>

#include <cstring>
#include <vector>

#include "Bytes.h"
#include "CaptureStream.h"
#include "platform/Spaceball.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/SessionServices.h"

namespace {

// The device as the double plays it.
struct Played {
    int32_t keyCount = 4;
    bool keys[65] = {};
    double translation[3] = {};
    double rotation[4] = {};
    bool failing = false;
    int opens = 0, closes = 0;
    std::string application;
} g_played;

bool Open(const char* application, void** device, int32_t* driverType, int32_t* keyCount) {
    ++g_played.opens;
    g_played.application = application;
    *device = &g_played;
    *driverType = 6;
    *keyCount = g_played.keyCount;
    return true;
}
void Close(void*) { ++g_played.closes; }
bool KeyDown(void* device, int32_t key, bool* down) {
    const Played* p = static_cast<const Played*>(device);
    if (p->failing) return false;
    *down = key >= 1 && key <= 64 && p->keys[key];
    return true;
}
bool Translation(void* device, double xyz[3]) {
    std::memcpy(xyz, static_cast<const Played*>(device)->translation, sizeof(double) * 3);
    return true;
}
bool Rotation(void* device, double axisAngle[4]) {
    std::memcpy(axisAngle, static_cast<const Played*>(device)->rotation, sizeof(double) * 4);
    return true;
}

// XMorvoSBEvent (minor 68, 8 words): kind, second byte (the key), value (pressed), six axes.
std::vector<uint8_t> Event(int kind, int key, int pressed, std::vector<int32_t> axes = {0, 0, 0, 0, 0, 0}) {
    Bytes b;
    b.u8(0x8C).u8(68).u16(8).u8(kind).u8(key).u16(pressed);
    for (int32_t v : axes) b.u32(uint32_t(v));
    return b.bytes;
}

struct Fixture {
    Fixture() {
        g_played = Played();
        SpaceballDriverHooks hooks;
        hooks.open = Open;
        hooks.close = Close;
        hooks.keyDown = KeyDown;
        hooks.translation = Translation;
        hooks.rotation = Rotation;
        SetSpaceballDriverHooks(hooks);
    }
    ~Fixture() { SetSpaceballDriverHooks(SpaceballDriverHooks()); }
    // One tick of timer 5: the events sent.
    std::vector<std::vector<uint8_t>> Tick(void* device) {
        SpaceballTimerTick(device);
        return DrainQueuedRequests(current.writer);
    }
    CurrentWriter current;
};

using Events = std::vector<std::vector<uint8_t>>;

}  // namespace

TEST_CASE_METHOD(Fixture, "3D mouse: keys and motion as timer 5 sends them") {
    void* device = SpaceballCreate();
    REQUIRE(device);
    CHECK(g_played.application == "Orvane Atwill");
    const SpaceballDevice* d = static_cast<const SpaceballDevice*>(device);
    CHECK((d->deviceType == 64 && d->driverType == 6 && d->buttonCount == 4 && d->degrees == 7 && d->canBeep == 1));

    SECTION("nothing while the server has not enabled it") {
        g_played.keys[1] = true;
        CHECK(Tick(device).empty());
    }
    SpaceballSetEnabled(device, true);
    SECTION("a held key: one press, nothing while held, one release") {
        g_played.keys[2] = true;
        CHECK(Tick(device) == Events{Event(1, 2, 1)});
        CHECK(Tick(device).empty());
        g_played.keys[2] = false;
        CHECK(Tick(device) == Events{Event(1, 2, 0)});
    }
    SECTION("two keys in one tick, the lower first; keys 30 and 31 beyond the key count") {
        g_played.keys[31] = true;
        g_played.keys[3] = true;
        g_played.keys[30] = true;
        g_played.keys[20] = true;  // beyond the count and not 30 or 31: never read
        CHECK(Tick(device) == Events{Event(1, 3, 1), Event(1, 30, 1), Event(1, 31, 1)});
    }
    SECTION("a still translation once, a held rotation every tick") {
        g_played.translation[0] = 0.257, g_played.translation[1] = -1.5, g_played.translation[2] = 0.009;
        CHECK(Tick(device) == Events{Event(2, 0, 0, {25, -150, 0, 0, 0, 0})});
        CHECK(Tick(device).empty());
        g_played.rotation[0] = 0.5, g_played.rotation[1] = -1, g_played.rotation[3] = 3.0;
        const Events turning{Event(2, 0, 0, {25, -150, 0, 15, -30, 0})};
        CHECK(Tick(device) == turning);
        CHECK(Tick(device) == turning);
    }
    SECTION("a failing driver call sends nothing") {
        g_played.keys[1] = true;
        g_played.failing = true;
        CHECK(Tick(device).empty());
    }
    SpaceballRelease(device);
    CHECK(g_played.closes == 1);
}

TEST_CASE_METHOD(Fixture, "3D mouse: no driver, no device") {
    SetSpaceballDriverHooks(SpaceballDriverHooks());
    CHECK(SpaceballCreate() == nullptr);
    SpaceballTimerTick(nullptr);
    SpaceballSetEnabled(nullptr, true);
    SpaceballRelease(nullptr);
    CHECK(Tick(nullptr).empty());
}
