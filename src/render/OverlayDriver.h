// The display driver's DirectDraw side as the overlay back-end uses it: the display devices, their
// capabilities and FourCC codes, a primary surface, off-screen surfaces with a clipper and a colour
// control, locks and clipped blits onto the primary. A run-time seam: without hooks there is no
// driver (no device); the Win32 display layer installs DirectDraw 7 at start-up and tests install
// a fake driver. Results are the system's codes (0 success). Objects are opaque and released by
// `release`. Neutral header; notifier thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvlc::render {

constexpr uint32_t kOverlaySurfaceLost = 0x887601C2;  // DDERR_SURFACELOST
constexpr uint32_t kOverlayInvalidRect = 0x88760096;  // DDERR_INVALIDRECT

// The capability bits (DDCAPS dwCaps) the back-end reads.
enum : uint32_t {
    kCapsAlignBoundaryDest = 0x2,
    kCapsAlignSizeDest = 0x4,
    kCapsAlignBoundarySrc = 0x8,
    kCapsAlignSizeSrc = 0x10,
    kCapsBltFourCC = 0x100,
    kCapsOverlay = 0x800,
    kCapsOverlayFourCC = 0x2000,
    kCapsOverlayStretch = 0x4000,
    kCapsColorKey = 0x400000,
};

struct OverlayDeviceInfo {
    std::string name;            // the driver's description
    bool primaryDriver = false;  // the primary display driver (it has no GUID)
    uint8_t guid[16] = {};
    void* monitor = nullptr;  // the device's monitor, or null
};

struct OverlayCaps {
    uint32_t caps = 0;
    uint32_t minOverlayStretch = 0;
    uint32_t alignBoundarySrc = 0, alignBoundaryDest = 0, alignSizeSrc = 0, alignSizeDest = 0;
};

struct OverlayRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct OverlayLock {
    uint8_t* pixels = nullptr;
    int32_t pitch = 0;
};

// The step of a device's opening that failed, for the diagnostics.
enum class OverlayStep {
    Create,            // DirectDrawCreate
    Interface7,        // IDirectDraw7
    CooperativeLevel,  // SetCooperativeLevel
};

struct OverlayDriverHooks {
    // Loads the library once: 0, 1 when it is missing, 2 without DirectDrawCreate, 3 without the
    // device enumeration (the library is unloaded again after 2 and 3).
    int (*load)() = nullptr;
    // The display devices, attached secondary devices included, in the system's order.
    void (*enumerate)(std::vector<OverlayDeviceInfo>* out) = nullptr;
    // DirectDraw 7 of a device (guid null: the primary display driver) in normal cooperation; null
    // on failure, with its step and code.
    void* (*open)(const uint8_t* guid, OverlayStep* step, uint32_t* code) = nullptr;
    // The monitor's top-left corner minus the root window's desktop origin.
    bool (*monitorOffset)(void* monitor, int32_t* x, int32_t* y) = nullptr;
    uint32_t (*caps)(void* ddraw, OverlayCaps* out) = nullptr;
    uint32_t (*fourCCs)(void* ddraw, std::vector<uint32_t>* out) = nullptr;
    // The primary surface and its size.
    uint32_t (*createPrimary)(void* ddraw, void** surface, int32_t* width, int32_t* height) = nullptr;
    // An off-screen surface of a FourCC, or (fourcc 0) in the primary surface's pixel format.
    uint32_t (*createOffscreen)(void* ddraw, uint32_t fourcc, int32_t width, int32_t height, void** surface) = nullptr;
    uint32_t (*createClipper)(void* ddraw, void** clipper) = nullptr;
    uint32_t (*colorControl)(void* surface, void** control) = nullptr;
    // kOverlaySurfaceLost or 0.
    uint32_t (*isLost)(void* surface) = nullptr;
    uint32_t (*restore)(void* surface) = nullptr;
    uint32_t (*lock)(void* surface, OverlayLock* out) = nullptr;
    uint32_t (*unlock)(void* surface) = nullptr;
    // The clipper follows the native window and clips the primary surface; detach takes it off.
    uint32_t (*attachClipper)(void* clipper, void* nativeWindow, void* primary) = nullptr;
    void (*detachClipper)(void* primary) = nullptr;
    // Blits (waiting, without tearing) the surface's source rectangle onto the primary's.
    uint32_t (*blit)(void* primary, const OverlayRect& destination, void* surface, const OverlayRect& source) = nullptr;
    // Hides the surface's overlay on the primary surface.
    uint32_t (*hide)(void* surface, void* primary) = nullptr;
    // One colour control (its DDCOLORCONTROL flag).
    uint32_t (*getColor)(void* control, uint32_t flag, int32_t* value) = nullptr;
    uint32_t (*setColor)(void* control, uint32_t flag, int32_t value) = nullptr;
    void (*release)(void* object) = nullptr;
    // The desktop position of the main window's client area (single-window mode).
    bool (*clientOrigin)(int32_t* x, int32_t* y) = nullptr;
};

void SetOverlayDriverHooks(const OverlayDriverHooks& hooks);
OverlayDriverHooks GetOverlayDriverHooks();

}  // namespace kvlc::render
