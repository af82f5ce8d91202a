// The 3D mouse: the device object made during the connection handshake and polled by the main
// window's timer 5, and the driver it reads through. The driver lies outside the client; where it
// is absent (as under Wine) creation gives no device and nothing is polled. Tests switch in a
// double that plays keys, translation and rotation.
// Neutral header; portable. The driver seam is set before threads start; a device is used only on
// the thread that polls it (the notifier thread) after its creation on the main thread.
#pragma once

#include <cstdint>

// What the client reads of the driver. Every member returns false when the call failed; a null
// member reads as "driver not installed".
struct SpaceballDriverHooks {
    // Creates and connects the device for the application name; its driver type and key count.
    bool (*open)(const char* application, void** device, int32_t* driverType, int32_t* keyCount) = nullptr;
    void (*close)(void* device) = nullptr;
    // Key k (1-based) down.
    bool (*keyDown)(void* device, int32_t key, bool* down) = nullptr;
    // The translation vector (x, y, z) and the rotation (axis x, y, z and angle).
    bool (*translation)(void* device, double xyz[3]) = nullptr;
    bool (*rotation)(void* device, double axisAngle[4]) = nullptr;
};
void SetSpaceballDriverHooks(const SpaceballDriverHooks& hooks);
SpaceballDriverHooks GetSpaceballDriverHooks();
// Win32: the driver's COM server when it is registered. Its interfaces' layouts are not known
// here, so a registered server is reported and treated as not installed.
void InstallSpaceballDriverWin32();

struct SpaceballDevice {
    int32_t deviceType = 64;  // reported to the server
    int32_t driverType = 0;
    int32_t buttonCount = 0;
    int32_t degrees = 7;
    int32_t canBeep = 1;
    void* driver = nullptr;
    int32_t enabled = 0;   // set and cleared by the server's messages 102 and 103
    uint64_t keyMask = 0;  // bit k-1: key k down
    int32_t lastTranslation[3] = {}, lastRotation[3] = {};
};

struct SpaceballEvent {
    int32_t kind = 0;  // 0 none, 1 key, 2 motion
    int32_t key = 0, pressed = 0;
    int32_t translation[3] = {}, rotation[3] = {};
};

// The device object made during the handshake (null when there is no driver or it does not
// answer), the enabled flag the server's messages 102 and 103 set, and its release.
void* SpaceballCreate();
void SpaceballSetEnabled(void* spaceball, bool enabled);
void SpaceballRelease(void* spaceball);

// 1 when the event holds a change to send (keys first, lowest number first; then motion), 0 when
// nothing changed, the device is disabled or a driver call failed.
int32_t SpaceballPoll(SpaceballDevice* device, SpaceballEvent* event);
// Timer 5 of the main window (SpaceballTimerTick) polls and sends the events; the session's
// request writer defines it (protocol/WQPRequestWriter.h).
