#include "platform/Spaceball.h"

#include <cmath>

#include "foundation/util/Seam.h"

namespace {

Seam<SpaceballDriverHooks> g_driver;

// The application name the driver keeps its preferences under.
constexpr const char* kApplicationName = "Orvane Atwill";

}  // namespace

void SetSpaceballDriverHooks(const SpaceballDriverHooks& hooks) { g_driver.set(hooks); }
SpaceballDriverHooks GetSpaceballDriverHooks() { return g_driver.get(); }

void* SpaceballCreate() {
    const SpaceballDriverHooks driver = GetSpaceballDriverHooks();
    if (!driver.open) return nullptr;
    void* handle = nullptr;
    int32_t driverType = 0, keyCount = 0;
    if (!driver.open(kApplicationName, &handle, &driverType, &keyCount) || !handle) return nullptr;
    SpaceballDevice* device = new SpaceballDevice;
    device->driver = handle;
    device->driverType = driverType;
    device->buttonCount = keyCount;
    return device;
}

void SpaceballRelease(void* object) {
    SpaceballDevice* device = static_cast<SpaceballDevice*>(object);
    if (!device) return;
    const SpaceballDriverHooks driver = GetSpaceballDriverHooks();
    if (driver.close) driver.close(device->driver);
    delete device;
}

void SpaceballSetEnabled(void* object, bool enabled) {
    if (SpaceballDevice* device = static_cast<SpaceballDevice*>(object)) device->enabled = enabled ? 1 : 0;
}

int32_t SpaceballPoll(SpaceballDevice* device, SpaceballEvent* event) {
    *event = SpaceballEvent();
    if (!device || !device->enabled) return 0;
    const SpaceballDriverHooks driver = GetSpaceballDriverHooks();
    if (!driver.keyDown || !driver.translation || !driver.rotation) return 0;
    // Keys 1 to the key count, then 30 and 31 (reported whatever the count).
    auto checkKey = [&](int32_t key) {
        bool down = false;
        if (!driver.keyDown(device->driver, key, &down)) return -1;
        const uint64_t bit = uint64_t(1) << (key - 1);
        if (down == ((device->keyMask & bit) != 0)) return 0;
        device->keyMask ^= bit;
        event->kind = 1;
        event->key = key;
        event->pressed = down ? 1 : 0;
        return 1;
    };
    const int32_t count = device->buttonCount < 0 ? 0 : device->buttonCount > 64 ? 64 : device->buttonCount;
    for (int32_t key = 1; key <= count + 2; ++key) {
        const int32_t number = key <= count ? key : 30 + (key - count - 1);
        const int32_t result = checkKey(number);
        if (result < 0) return 0;
        if (result > 0) return 1;
    }
    double t[3], r[4];
    if (!driver.translation(device->driver, t) || !driver.rotation(device->driver, r)) return 0;
    int32_t translation[3], rotation[3];
    for (int i = 0; i < 3; ++i) {
        translation[i] = int32_t(std::trunc(t[i] * 100));
        rotation[i] = int32_t(std::trunc(r[i] * r[3] * 10));
    }
    bool changed = false;
    for (int i = 0; i < 3; ++i)
        changed |= translation[i] != device->lastTranslation[i] || rotation[i] != device->lastRotation[i];
    if (!changed) return 0;
    for (int i = 0; i < 3; ++i) {
        device->lastTranslation[i] = event->translation[i] = translation[i];
        device->lastRotation[i] = event->rotation[i] = rotation[i];
    }
    event->kind = 2;
    return 1;
}
