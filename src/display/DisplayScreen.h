// The display layer's screen: the output description, the screen set-up with the display's screen
// procedures (single-window mode: every X window draws into the root's pixmap and shares the main
// window) over the picture, composite and damage layers, the root window's creation, and the
// presenter's damage records. Portable; notifier thread only, no locks.
#pragma once

#include "display/DisplayOutput.h"
#include "render/Damage.h"
#include "xserver/Pixmap.h"
#include "xserver/Region.h"
#include "xserver/Resource.h"
#include "xserver/Window.h"

#include <cstdint>

namespace kvlc::display {

namespace xs = kvlc::xserver;

// The root's rectangle on the desktop and its size (screen 0).
struct RootRectRecord {
    int16_t x = 0, y = 0, width = 0, height = 0;
};
extern RootRectRecord RootRect;
// Drawing origin of the root, and the one before it.
struct RootOriginRecord {
    int16_t x = 0, y = 0, previousX = 0, previousY = 0;
};
extern RootOriginRecord rootOrigin;

// Set while the server resets the X server (message 18).
extern bool ResetInProgress;

// The screen set-up that NewScreen runs (InitSoftwareScreen, the display's procedures, the
// picture and composite layers, the present-damage wrapper). False fails the screen's creation.
bool InitDisplayScreen(int index, xs::ScreenRecord* screen);
// Fills the six pixmap formats, creates the screen (NewScreen, which calls the display's screen
// set-up) and puts the animated-cursor layer on it. False when the screen could not be made.
bool InitDisplayOutput();
// The output description waits to be built: no screen stands (none was built yet, the screens
// were closed, or the last build failed).
bool DisplayOutputPending();
// Builds a pending output description; true when one was built.
bool BuildPendingDisplayOutput();

struct RootDescription {
    xs::ResourceId id = 0;
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0;
    uint8_t depth = 24;
};
// Creates and registers the root window of screen 0 with a pixmap of its own and its present
// damage record, creating the screen first when none exists. Null when anything failed (nothing
// is left registered then).
xs::WindowRecord* CreateRootWindow(const RootDescription& description);

// The presenter's damage record of a window (a damage-layer record; its region is in window
// coordinates): the root, or each top-level window outside single-window mode. Each report
// collapses a record of more than 64 boxes to its bounds and schedules a refresh. Owned by the
// window (freed with it).
void AttachPresentDamage(xs::WindowRecord* window);
void FreePresentDamage(xs::WindowRecord* window);
inline render::DamageRecord* PresentDamageOf(xs::WindowRecord* window) {
    return static_cast<render::DamageRecord*>(window->presentDamage);
}

// A pixmap's GDI side (Win32 handles as opaque pointers): its DIB section and the memory DC it is
// selected into, both null until GetPixmapDC. Null when the screen has no pixmap device key.
struct PixmapDevice {
    void* bitmap;
    void* dc;
};
PixmapDevice* PixmapDeviceOf(xs::PixmapRecord* pixmap);

// The visible part of a window in its native window's client coordinates: its clip list within
// the composite clips of the redirected ancestors up to the native window, moved by minus the
// native top-level's position (multiple-window modes) or the root origin (single-window mode).
// False when memory ran out.
bool WindowVisibleRegion(xs::WindowRecord* window, xs::Region* out);

// Marks a window's whole inside for its GL content to be drawn again (dirtyRegion, window
// coordinates, made on first use; paint bits 0 and 1 cleared) and schedules a refresh.
void MarkWindowDirty(xs::WindowRecord* window);
// Every root and its realized InputOutput children get present damage over their insides; then a
// refresh is scheduled.
void RepaintAllWindows();

// The resource type of a redirected device (its value unused, its id the device's); freeing one
// destroys the device (ReleaseDeviceResource, its delete function: always 0). Registered with the
// screen.
extern xs::ResourceType DeviceResourceType;
int ReleaseDeviceResource(void* value, xs::ResourceId id);
// How the layer reaches the session's device manager: a run-time seam (set replaces; the Win32
// start-up step sets its member over the current set; null: no session, nothing destroyed).
struct DeviceReleaseHooks {
    void (*destroyDevice)(uint32_t id) = nullptr;
};
void SetDeviceReleaseHooks(const DeviceReleaseHooks& hooks);
DeviceReleaseHooks GetDeviceReleaseHooks();
// A device's id as a resource of the type (false when it cannot be registered; true before the
// type exists), and its release
// without the delete function: the device manager's resource hooks (InstallDeviceResources).
bool AddDeviceResource(uint32_t id);
void RemoveDeviceResource(uint32_t id);
void InstallDeviceResources();

// The class of data about to be printed: 0 other binary data, 1 text, 2 PostScript, 3 Encapsulated
// PostScript, 4 GIF image. Up to 512 bytes are examined (one less of a shorter buffer; none of an
// empty one). Any thread.
int ClassifyPrintData(const uint8_t* data, uint32_t length);

// The shared-pixmap window procedures of the single-window mode (for tests).
bool HostCreateWindow(xs::WindowRecord* window);

}  // namespace kvlc::display
