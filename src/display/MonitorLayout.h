// The monitor layouts and the root geometry: the monitors in the client's numbering, the two
// layouts (0 single window, 1 full screen and the multiple-window modes) with their selection
// checks, the root sizes reported to the server, the main window's rectangles, the area of the
// multiple-window root that no monitor shows and the panning edge; the device-update report of
// the root geometry and the monitor list of the handshake.
//
// The logic is portable; what it reads of the system comes through `MonitorPlatformHooks`, a
// run-time seam (set replaces the whole set; the Win32 installer sets its members over the current
// set; a null member reads as "nothing there"). Notifier thread (main thread at start-up); no
// locks. Neutral header.
#pragma once

#include "protocol/session/DesktopDescription.h"
#include "xserver/Region.h"

#include <cstdint>
#include <vector>

struct cJSON;

namespace kvlc::display {

struct MonitorRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool operator==(const MonitorRect&) const = default;
};

// One monitor as the system describes it. dpiX/dpiY: its effective DPI, 0 when unknown.
struct MonitorReading {
    bool readable = true;
    MonitorRect monitor, work;
    int32_t flags = 0;  // bit 0: primary
    int32_t dpiX = 0, dpiY = 0;
};

struct MonitorPlatformHooks {
    // Every monitor in the client's numbering (unreadable ones too, readable false).
    void (*enumerate)(std::vector<MonitorReading>* monitors) = nullptr;
    // LOGPIXELSX and LOGPIXELSY of the screen (96 when null).
    void (*screenDpi)(int32_t* x, int32_t* y) = nullptr;
    // The primary screen's rectangle (SM_CXSCREEN, SM_CYSCREEN) and work area (SPI_GETWORKAREA).
    void (*primaryScreen)(MonitorRect* monitor, MonitorRect* work) = nullptr;
    // Border width and caption height of a window of the style on the monitor nearest the
    // rectangle (0, 0 when null).
    void (*frameMetrics)(uint32_t style, const MonitorRect& nearest, int32_t* border, int32_t* caption) = nullptr;
};
void SetMonitorPlatformHooks(const MonitorPlatformHooks& hooks);
MonitorPlatformHooks GetMonitorPlatformHooks();
// Win32: the system's monitors (ordered enumeration, GetMonitorInfo, GetDpiForMonitor), the
// screen DC's DPI and the frame metrics, over the current set; also the layer's members of the
// settings applier's services (monitor check, full-screen root size and saved state).
void InstallMonitorPlatform();
// Win32: the effective DPI of a monitor (an HMONITOR); false when the system cannot tell.
bool MonitorEffectiveDpi(void* monitor, uint32_t* x, uint32_t* y);

// Window styles the geometry uses (their Win32 values).
constexpr uint32_t kStylePopup = 0x80000000u;
constexpr uint32_t kStyleOverlappedWindow = 0x00CF0000u;
constexpr uint32_t kStyleScrollBars = 0x00300000u;  // WS_HSCROLL | WS_VSCROLL

struct MonitorInfoEntry {
    int32_t size = 40;
    MonitorRect monitor, work;
    int32_t flags = 0;  // bit 0: primary
    int32_t widthMM = 0, heightMM = 0, workWidthMM = 0, workHeightMM = 0;
};

struct MonitorLayout {
    uint32_t monitorMask = 0xFFFFFFFFu;  // bit n: monitor n+1 of the client's numbering
    int32_t useAllMode = 1;              // 0 the mask, 1 all, 2 the primary, 3 all but the primary
    std::vector<MonitorInfoEntry> monitors;
    int32_t lastIndex = -1;
    MonitorRect bounds;
};
// [0] single window, [1] full screen and the multiple-window modes.
extern MonitorLayout MonitorLayouts[2];

struct MonitorEntry {
    int32_t spare = 0;
    MonitorRect monitor, work;
};
// Every readable monitor in the client's numbering (rebuilt by UpdateMonitorLayout).
extern std::vector<MonitorEntry> AllMonitors;

// The main window's state that the geometry reads (the main window's code sets it).
struct MainWindowStateRecord {
    bool fullScreenOn = false;
    bool fullScreenSwitching = false;
    bool monitorConfigChanged = false;
    bool rootHeldAtMinimum = false;
    bool placing = false;
    bool sizingOrPlacing = false;  // the main window is in a move or size loop
    MonitorRect normalRect;        // the main window's restored rectangle
    int16_t rootViewX = 0, rootViewY = 0, rootViewWidth = 0, rootViewHeight = 0;  // what the window shows

    // The main window and its companions (Win32 handles as opaque pointers; the main window's
    // code sets them).
    void* mainWindow = nullptr;
    void* mainDc = nullptr;
    void* virtualRoot = nullptr;
    void* virtualRootDc = nullptr;
    void* helperHwnd = nullptr;
    bool viewer = false;         // a guest of a shared session
    bool suspendAllowed = true;  // the menus may suspend the session
    bool needMaximize = false;   // the next new placement is maximised
    bool firstPlacement = true;  // no saved geometry applied yet in this process
    bool appIdSet = false;       // the process's AppUserModelID is set
    bool focusFollowsMouse = false, savedActiveTracking = false, clickFocusPolicy = false;
    bool showServerStatus = true, showBackdrop = false, alwaysOnTop = false;
    int32_t trayIconSetting = 2;  // "ShowIconInNotificationArea"; 2 not configured
    bool trayIconShown = false, statusIconShown = false;
    int32_t compositionEnabled = 0;
    int32_t sharingState = 0, sharingRole = 0;  // 0 not shared, 1 shared, 2 paused; the user's role
    bool toolbarSharingInfo = true;             // "ToolbarSharingInfo" as the full-screen bar's creation read it
    bool sharingMenuEnabled = false;            // a shared session's owner (sharing state 1) may use the sharing items
    bool fullScreenHelper = false;              // set by sharing state 0 for the settings applier
    bool hasControl = true;                     // the input control of a shared session
    // Scrolling of the root inside the client area (single window, scaling mode 0).
    int32_t scrollX = 0, scrollY = 0;
    int32_t clientWidth = 0, clientHeight = 0;
    int32_t scrollBarStyle = 0;  // "AutoHideScrollbar": 0 own bars, 1 own bars hiding, 2 controls
    bool scrollBarsShown = false, inScrollUpdate = false;
    void* hScrollControl = nullptr;
    void* vScrollControl = nullptr;
    bool hAtEnd = false, hAtStart = false, vAtEnd = false, vAtStart = false;
    bool cornerBottomRight = false, cornerTopRight = false, cornerBottomLeft = false;
    bool rootFitsMonitor = false;
    int32_t aspectWidth = 0, aspectHeight = 0;
    int32_t workAreaOriginX = 0, workAreaOriginY = 0;
    MonitorRect restoreRect;  // the windowed rectangle taken at creation
    // Full screen was chosen from the menu after a windowed start: a monitor change of a settings
    // update does not enter it again by itself.
    bool fullScreenFromWindowedStart = false;
    // Settings updates (message 99) and the input method's spot (message 105).
    bool updateInProgress = false, fullScreenBeforeUpdate = false;
    int32_t imeSpotX = 0, imeSpotY = 0;
};
extern MainWindowStateRecord MainWindowState;

struct RootGeometryRecord {
    int32_t fullScreen = 0, cfgWidth = 0, cfgHeight = 0, customSize = 0;
    int32_t multiRootWidth = 0, multiRootHeight = 0;
    int32_t rootWidth = 0, rootHeight = 0;
    int32_t fsRootWidth = 0, fsRootHeight = 0;
    int32_t multiRootWidthMM = 0, multiRootHeightMM = 0, rootWidthMM = 0, rootHeightMM = 0;
    int32_t fsRootWidthMM = 0, fsRootHeightMM = 0;
    double aspectRatio = 1.0, inverseAspectRatio = 1.0;
    MonitorRect workArea;
    int32_t windowWidth = 0, windowHeight = 0;
    MonitorRect fsRect;
    int32_t fsWidth = 0, fsHeight = 0;
    MonitorRect windowRect;  // x, y, right, bottom
    int32_t windowSizeWidth = 0, windowSizeHeight = 0;
    uint32_t windowStyle = 0;
    int32_t showCommand = 0;
};
extern RootGeometryRecord RootGeometry;

// Derived areas of layout 1.
struct RootAreasRecord {
    int16_t multiRootX = 0, multiRootY = 0, multiRootWidth = 0, multiRootHeight = 0;
    bool hasDeadRegion = false;
    xserver::Region deadRegion;  // root coordinates; meaningful with hasDeadRegion
    int32_t visibleOffsetX = 0, visibleOffsetY = 0;
    bool originHidden = false;
    // Where the next cascaded top-level of the multiple-window modes opens (root coordinates).
    int32_t newWindowOffsetX = 0, newWindowOffsetY = 0;
    xserver::Region panEdge;          // outer one-pixel edge of layout 1's work areas
    xserver::Region swmMonitors;      // used rectangles of layout 0
    xserver::Region desktopMonitors;  // used rectangles of layout 1 and every left-out monitor
};
extern RootAreasRecord RootAreas;

// Millimetres of a pixel extent at a DPI (truncated).
int32_t PixelsToMM(int32_t pixels, int32_t dpi);

// Fills one layout from the current monitors.
void CollectMonitorLayout(int index);
// The largest rectangle that layout 0's monitors cover (monitor rectangles with fullScreen and
// "FullScreenOnWorkArea" off, else work areas); `previous` when no box beats area 1.
MonitorRect LargestMonitorRect(bool fullScreen, const MonitorRect& previous);
bool PointInUsedWorkArea(int32_t x, int32_t y);

// The monitor selection check of a layout (the settings applier runs it for "SWMMonitorToUse" and
// "MonitorToUse"); an invalid selection is repaired and logged.
void CheckMonitorConfiguration(int32_t index, const char* key);
// Resets what the checks remember (tests).
void MonitorConfigurationResetForTest();

// The monitors as reported (relative to the reporting layout's bounds): the count, 0 with no
// entries, or -1 for "no list" (single-window mode outside full screen, or without the Xinerama
// single-window setting).
int32_t GetMonitorList(std::vector<DesktopMonitor>* list);
bool MonitorListUnchanged(const std::vector<DesktopMonitor>& list);
// The list last reported (the handshake's report hands its list over too).
void KeepReportedMonitorList(std::vector<DesktopMonitor> list);

// Reasons of UpdateRootGeometry.
enum : int32_t { kRootLocalChange = 0, kRootWindowModeSwitch = 1, kRootServerAsked = 3 };
// Flags of ApplyRootGeometry.
enum : uint32_t { kRootSizeChanged = 1, kRootOriginChanged = 4, kRootMonitorsChanged = 8 };
// Recomputes the root geometry after a display change, a window-mode switch or a server request,
// reports it with a device update and applies it.
void UpdateRootGeometry(int32_t reason);
// Applies RootRect's size and origin to the root (1), or skips (0: no root, no flags, or a
// full-screen switch with scaling mode 2).
int32_t ApplyRootGeometry(uint32_t flags);
// The device-update object of the three root sizes, with "client root update" and "monitors" when
// given (monitors null: no member). A new object; null when it cannot be made.
cJSON* RootGeometryReport(bool clientRootUpdate, const std::vector<DesktopMonitor>* monitors);

// Restores every record to its start (tests).
void MonitorLayoutResetForTest();
void MonitorReportsResetForTest();

}  // namespace kvlc::display

// Re-enumerates the monitors and recomputes both layouts and the root geometry.
void UpdateMonitorLayout();
