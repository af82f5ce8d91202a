// The main window's saved placement ("Geometry"), the primary screen's metrics, and the Windows
// virtual desktops of the client's top-level windows.
// Neutral header: the record logic is portable, window and COM calls are Win32.
#pragma once

#include <cstdint>
#include <vector>

struct cJSON;

struct WindowGeometry {
    int32_t x = 0, y = 0, width = 0, height = 0, showCommand = 0;
    int32_t flags = 0;  // 0x1 complete, 0x2 loaded from the setting
    enum : int32_t { Complete = 0x1, Loaded = 0x2 };

    // Takes the first five array elements (numbers, or booleans as 0/1).
    void fromJson(const cJSON* array);
    // Loads "Geometry" once when it is an array of exactly 5 elements.
    void loadSetting();
};

// The process-wide record of the main window.
extern WindowGeometry MainWindowGeometry;

struct ScreenMetrics {
    int32_t screenWidth = 0, screenHeight = 0;
    int32_t workLeft = 0, workTop = 0, workWidth = 0, workHeight = 0;
    int32_t captionHeight = 0, frameWidth = 0, vScrollWidth = 0, hScrollHeight = 0;
    // Win32: fills the record; with keepLayout 0 the display layer also re-enumerates its
    // monitors (UpdateMonitorLayout).
    ScreenMetrics(int keepLayout = 1);
};

// Display layer: re-enumerates the monitors in the client's numbering and recomputes the desktop
// bounds, work areas and window frame sizes.
void UpdateMonitorLayout();

// x and y of a restored rectangle relative to the nearest monitor, as captured.
void GeometryFromRects(WindowGeometry* geometry, const int32_t restored[4], const int32_t monitor[4],
                       const int32_t workArea[4], int32_t showCommand);

// Writes the record as "Geometry" (5 numbers, replacing an old item) into the settings store and
// the user settings document, then saves "settings.jcfg".
void StoreGeometrySetting(const WindowGeometry& geometry);

// Win32.
void captureWindowGeometry(WindowGeometry* geometry, void* window);
void saveWindowGeometry(void* window);

// The virtual desktops. An identifier is 16 bytes (a GUID) as four 32-bit words.
struct DesktopId {
    uint32_t words[4] = {0, 0, 0, 0};
    bool operator==(const DesktopId& o) const {
        return words[0] == o.words[0] && words[1] == o.words[1] && words[2] == o.words[2] && words[3] == o.words[3];
    }
};
// Set by the display layer: track the virtual desktops of top-level windows.
extern int32_t TrackVirtualDesktops;
// The client's own desktop (recorded by the session layer).
extern DesktopId ClientDesktopId;

int32_t loadVirtualDesktopList();
void saveVirtualDesktopId(const DesktopId& id, int32_t index);
const std::vector<DesktopId>& VirtualDesktopList();
// The list's index of an identifier (adding and saving it when new); -1 for the client's own.
int32_t VirtualDesktopIndexOf(const DesktopId& id);
void VirtualDesktopListResetForTest();

// Win32: the virtual-desktop manager's answers (every window counts as on the current desktop,
// a zero identifier and E_HANDLE for moves when the manager cannot be reached).
bool isWindowOnCurrentVirtualDesktop(void* window);
DesktopId getWindowDesktopId(void* window);
int32_t moveWindowToDesktop(void* window, const DesktopId& id);
int32_t getVirtualDesktopIndex(void* window);
void moveWindowToDesktopIndex(void* window, int32_t index);
