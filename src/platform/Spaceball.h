// The 3D mouse: the device object made during the connection handshake and polled by the main
// window's timer 5, and the driver it reads through. The driver lies outside the client; where it
// is absent (as under Wine) creation gives no device and nothing is polled. Tests switch in a
// double that plays keys, translation and rotation.
// Neutral header; portable. The driver seam is set before threads start; a device is used only on
// the thread that polls it (the notifier thread) after its creation on the main thread.
#pragma once

#include <cstdint>

// The driver's objects as the client reads them: the device object (of the driver's class, asked
// for its device interface), its sensor and keyboard. Every member returns false when the call
// failed; objects a call gives are released with `release`. A null `createDevice` reads as "driver
// not installed".
struct SpaceballDriverHooks {
    bool (*createDevice)(void** device) = nullptr;
    // The device's sensor and keyboard.
    bool (*sensor)(void* device, void** sensor) = nullptr;
    bool (*keyboard)(void* device, void** keyboard) = nullptr;
    // The driver's preferences of the application name; the connection to the device; its type.
    bool (*loadPreferences)(void* device, const char* application) = nullptr;
    bool (*connect)(void* device) = nullptr;
    bool (*deviceType)(void* device, int32_t* type) = nullptr;
    // The keyboard's key count, and whether key k (1-based) is down.
    bool (*keyCount)(void* keyboard, int32_t* count) = nullptr;
    bool (*keyDown)(void* keyboard, int32_t key, bool* down) = nullptr;
    // The sensor's translation vector (x, y, z) and rotation (axis x, y, z and angle).
    bool (*translation)(void* sensor, double xyz[3]) = nullptr;
    bool (*rotation)(void* sensor, double axisAngle[4]) = nullptr;
    void (*release)(void* object) = nullptr;
};
void SetSpaceballDriverHooks(const SpaceballDriverHooks& hooks);
SpaceballDriverHooks GetSpaceballDriverHooks();
// Win32: the driver's in-process COM server (its class and device interface), whose objects are
// called by name through their automation interfaces.
void InstallSpaceballDriverWin32();

struct SpaceballDevice {
    int32_t deviceType = 64;  // reported to the server
    int32_t driverType = 0;
    int32_t buttonCount = 0;
    int32_t degrees = 7;
    int32_t canBeep = 1;
    void* driver = nullptr;  // the device object, released with the record
    int32_t enabled = 0;     // set and cleared by the server's messages 102 and 103
    uint64_t keyMask = 0;    // bit k-1: key k down
    int32_t lastTranslation[3] = {}, lastRotation[3] = {};
};

struct SpaceballEvent {
    int32_t kind = 0;  // 0 none, 1 key, 2 motion
    int32_t key = 0, pressed = 0;
    int32_t translation[3] = {}, rotation[3] = {};
};

// The device object made during the handshake: the driver's device with its preferences for the
// application loaded and connected (null when there is no driver or any of its calls fails), the
// enabled flag the server's messages 102 and 103 set, and its release.
void* SpaceballCreate();
void SpaceballSetEnabled(void* spaceball, bool enabled);
void SpaceballRelease(void* spaceball);

// 1 when the event holds a change to send (keys first, lowest number first; then motion), 0 when
// nothing changed, the device is disabled or a driver call failed.
int32_t SpaceballPoll(SpaceballDevice* device, SpaceballEvent* event);
// Timer 5 of the main window (SpaceballTimerTick) polls and sends the events; the session's
// request writer defines it (protocol/WQPRequestWriter.h).
