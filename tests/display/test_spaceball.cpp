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

// The driver as the double plays it: the device object, its sensor and keyboard; every object
// handed out is counted until released.
struct Played {
    int32_t keyCount = 4;
    bool keys[65] = {};
    double translation[3] = {};
    double rotation[4] = {};
    bool failing = false;       // key and motion reads fail
    const char* failStep = "";  // the creation step that fails
    std::string application;
    bool connected = false;
    int held = 0;  // objects handed out and not released
} g_played;

// The double's objects: the device, a sensor and a keyboard (told apart by address).
char DeviceObject, SensorObject, KeyboardObject;

bool Step(const char* name) { return std::strcmp(g_played.failStep, name) != 0; }
bool CreateDevice(void** device) {
    if (!Step("create")) return false;
    *device = &DeviceObject;
    ++g_played.held;
    return true;
}
bool Sensor(void* device, void** sensor) {
    if (device != &DeviceObject || !Step("sensor")) return false;
    *sensor = &SensorObject;
    ++g_played.held;
    return true;
}
bool Keyboard(void* device, void** keyboard) {
    if (device != &DeviceObject || !Step("keyboard")) return false;
    *keyboard = &KeyboardObject;
    ++g_played.held;
    return true;
}
bool LoadPreferences(void* device, const char* application) {
    if (device != &DeviceObject || !Step("preferences")) return false;
    g_played.application = application;
    return true;
}
bool Connect(void* device) {
    if (device != &DeviceObject || !Step("connect")) return false;
    g_played.connected = true;
    return true;
}
bool DeviceType(void* device, int32_t* type) {
    if (device != &DeviceObject || !Step("type")) return false;
    *type = 6;
    return true;
}
bool KeyCount(void* keyboard, int32_t* count) {
    if (keyboard != &KeyboardObject || !Step("keys")) return false;
    *count = g_played.keyCount;
    return true;
}
bool KeyDown(void* keyboard, int32_t key, bool* down) {
    if (keyboard != &KeyboardObject || g_played.failing) return false;
    *down = key >= 1 && key <= 64 && g_played.keys[key];
    return true;
}
bool Translation(void* sensor, double xyz[3]) {
    if (sensor != &SensorObject || g_played.failing) return false;
    std::memcpy(xyz, g_played.translation, sizeof(double) * 3);
    return true;
}
bool Rotation(void* sensor, double axisAngle[4]) {
    if (sensor != &SensorObject || g_played.failing) return false;
    std::memcpy(axisAngle, g_played.rotation, sizeof(double) * 4);
    return true;
}
void Release(void*) { --g_played.held; }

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
        hooks.createDevice = CreateDevice;
        hooks.sensor = Sensor;
        hooks.keyboard = Keyboard;
        hooks.loadPreferences = LoadPreferences;
        hooks.connect = Connect;
        hooks.deviceType = DeviceType;
        hooks.keyCount = KeyCount;
        hooks.keyDown = KeyDown;
        hooks.translation = Translation;
        hooks.rotation = Rotation;
        hooks.release = Release;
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
    CHECK(g_played.connected);
    // The sensor and the keyboard of the creation are released; the device stays with the record.
    CHECK(g_played.held == 1);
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
    // Each poll takes the sensor and the keyboard and gives them back.
    CHECK(g_played.held == 1);
    SpaceballRelease(device);
    CHECK(g_played.held == 0);
}

TEST_CASE_METHOD(Fixture, "3D mouse: a driver call that fails while the device is made leaves no device") {
    for (const char* step : {"create", "sensor", "keyboard", "preferences", "connect", "type", "keys"}) {
        INFO(step);
        g_played = Played();
        g_played.failStep = step;
        CHECK(SpaceballCreate() == nullptr);
        CHECK(g_played.held == 0);  // nothing taken is kept
    }
}

TEST_CASE_METHOD(Fixture, "3D mouse: no driver, no device") {
    SetSpaceballDriverHooks(SpaceballDriverHooks());
    CHECK(SpaceballCreate() == nullptr);
    SpaceballTimerTick(nullptr);
    SpaceballSetEnabled(nullptr, true);
    SpaceballRelease(nullptr);
    CHECK(Tick(nullptr).empty());
}
