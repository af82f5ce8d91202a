/*
 * Builds a device record from the driver's objects and turns the driver's polled state into one
 * event at a time. SpaceballCreate stores the driver's device and key count in the record.
 * SpaceballPoll fetches the sensor and keyboard afresh on each call and compares them with the key
 * mask and last motion kept there. A new record is disabled, so polling gives nothing until
 * SpaceballSetEnabled turns it on.
 */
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

namespace {

// An object of the driver, released when it goes out of scope.
class Held {
public:
    explicit Held(const SpaceballDriverHooks& driver) : driver_(driver) {}
    ~Held() {
        if (object && driver_.release) driver_.release(object);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    void* object = nullptr;

private:
    // Held as a reference, so the hook set must be declared before the Held objects and outlive
    // them.
    const SpaceballDriverHooks& driver_;
};

}  // namespace

void* SpaceballCreate() {
    const SpaceballDriverHooks driver = GetSpaceballDriverHooks();
    if (!driver.createDevice || !driver.sensor || !driver.keyboard || !driver.loadPreferences || !driver.connect ||
        !driver.deviceType || !driver.keyCount)
        return nullptr;
    Held device(driver);
    if (!driver.createDevice(&device.object) || !device.object) return nullptr;
    Held sensor(driver), keyboard(driver);
    int32_t driverType = 0, keyCount = 0;
    // The order counts: keyCount needs the keyboard object fetched before it. The chain stops at
    // the first failure, and the Held objects release what was obtained by then.
    if (!driver.sensor(device.object, &sensor.object) || !driver.keyboard(device.object, &keyboard.object) ||
        !driver.loadPreferences(device.object, kApplicationName) || !driver.connect(device.object) ||
        !driver.deviceType(device.object, &driverType) || !driver.keyCount(keyboard.object, &keyCount))
        return nullptr;
    SpaceballDevice* record = new SpaceballDevice;
    record->driver = device.object;
    device.object = nullptr;  // the record keeps it
    record->driverType = driverType;
    record->buttonCount = keyCount;
    return record;
}

void SpaceballRelease(void* object) {
    SpaceballDevice* device = static_cast<SpaceballDevice*>(object);
    if (!device) return;
    const SpaceballDriverHooks driver = GetSpaceballDriverHooks();
    if (driver.release && device->driver) driver.release(device->driver);
    delete device;
}

void SpaceballSetEnabled(void* object, bool enabled) {
    if (SpaceballDevice* device = static_cast<SpaceballDevice*>(object)) device->enabled = enabled ? 1 : 0;
}

int32_t SpaceballPoll(SpaceballDevice* device, SpaceballEvent* event) {
    *event = SpaceballEvent();
    if (!device || !device->enabled) return 0;
    const SpaceballDriverHooks driver = GetSpaceballDriverHooks();
    if (!driver.sensor || !driver.keyboard || !driver.keyDown || !driver.translation || !driver.rotation) return 0;
    Held sensor(driver), keyboard(driver);
    if (!driver.sensor(device->driver, &sensor.object) || !driver.keyboard(device->driver, &keyboard.object)) return 0;
    // Keys 1 to the key count, then 30 and 31 (reported whatever the count).
    auto checkKey = [&](int32_t key) {
        bool down = false;
        if (!driver.keyDown(keyboard.object, key, &down)) return -1;
        const uint64_t bit = uint64_t(1) << (key - 1);
        if (down == ((device->keyMask & bit) != 0)) return 0;
        // Flipping just this bit leaves other changes pending: with keys 1 and 3 newly down, one
        // poll reports 1 and the next reports 3.
        device->keyMask ^= bit;
        event->kind = 1;
        event->key = key;
        event->pressed = down ? 1 : 0;
        return 1;
    };
    // Key k takes bit k - 1 of a 64-bit mask, so a larger count would shift past its width.
    const int32_t count = device->buttonCount < 0 ? 0 : device->buttonCount > 64 ? 64 : device->buttonCount;
    for (int32_t key = 1; key <= count + 2; ++key) {
        // With a count of 2, loop values 1 to 4 give keys 1, 2, 30 and 31.
        const int32_t number = key <= count ? key : 30 + (key - count - 1);
        const int32_t result = checkKey(number);
        if (result < 0) return 0;
        if (result > 0) return 1;
    }
    double t[3], r[4];
    if (!driver.translation(sensor.object, t) || !driver.rotation(sensor.object, r)) return 0;
    int32_t translation[3], rotation[3];
    for (int i = 0; i < 3; ++i) {
        // Truncation goes toward zero: a translation of 1.237 gives 123, and 0.009 gives 0. Below,
        // an axis part of 1 with angle 0.5 gives 5.
        translation[i] = int32_t(std::trunc(t[i] * 100));
        rotation[i] = int32_t(std::trunc(r[i] * r[3] * 10));
    }
    bool changed = false;
    for (int i = 0; i < 3; ++i)
        changed |= translation[i] != device->lastTranslation[i] || rotation[i] != device->lastRotation[i];
    if (!changed) return 0;
    for (int i = 0; i < 3; ++i) {
        // All six values are sent even if one changed, and they become the baseline for the next
        // poll.
        device->lastTranslation[i] = event->translation[i] = translation[i];
        device->lastRotation[i] = event->rotation[i] = rotation[i];
    }
    event->kind = 2;
    return 1;
}
