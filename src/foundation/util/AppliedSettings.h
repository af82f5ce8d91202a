// The applied record: every value the settings applier (shell/SettingsApplier.h) computes from the
// settings store. These are the only copies of applied settings: modules read them here, never the
// store behind the applier's back and never a variable of their own. The record lives in the
// foundation, below every module, so that the X server core, devices and the protocol read it
// without depending on the shell; it holds data only.
// Threads: written by the applier (on the main thread before the session threads start, later on
// the notifier thread) and by the display layer's full-screen changes; WindowMode and XVideoOff
// are atomic because other threads read them, the rest is read on the applying thread or after
// start-up.
// Portable; neutral header.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The display layer's window mode: 0 single window, 1 multiple windows with Windows frames,
// 2 multiple windows under an X window manager.
extern std::atomic<int32_t> WindowMode;
// Xv switched off (the inverse of "XVideo").
extern std::atomic<int32_t> XVideoOff;

// GLX texts, slots [0] GLServerVersion [1] GLXRequiredVisualFBConfigAttribs [2] GLXServerVendor
// [3] GLServerExtensions [4] GLXServerVersion [5] GLXServerExtensions [6] GLServerRenderer
// [7] GLServerVendor. Copies of the store's texts.
extern std::string GlxServerStrings[8];
struct GlxOptionsRecord {
    int32_t openGlInUse = 0;
    int32_t enableOpenGl = 1;
    int32_t logGlxInfo = 0;
};
extern GlxOptionsRecord GlxOptions;

// The variables of the applier table ("Profile", "ProfileIntervalSec", "ProfileLogIntervalSec" and
// "ETWLogging" fill the profiling switches).
extern int32_t RaiseOnSetFocus, MeasurePutImageFPS, MeasureLatency, WorkAroundDesktopQuadroIssue,
    WorkAroundOptimusDriverIssue, DraftMode, TimestampTrace, ToolWindowWidth, IgnoreSystemDisplayChange,
    GroupTaskbarWindowsBySession, BashBringToTop, SaveVirtualDesktop, ActivateWindowsDesktopOLE2, StackUnmapped,
    BackdropEveryStack, MapTransientFor, Markdown;

// Full-screen state the applier reads and writes, shared with the display layer.
struct FullScreenStateRecord {
    int32_t fullScreen = 0;        // F
    int32_t fullScreenValue = 0;   // V: "FullScreen" in effect
    int32_t pending = 0;           // P
    int32_t blocked = 0;           // B
    int32_t resume = 0;            // R
    int32_t resumeWindowMode = 0;  // M
    int32_t allowed = 0;           // A: a display control allowed full screen
    int32_t previous = -1;         // Q
    int32_t startWindowed = 0;     // W
    int32_t windowedStart1 = 0;    // S1
    int32_t windowedStart2 = 0;    // S2
    int32_t toolbarPinned = 0;
    int32_t onWorkArea = 0;
    int32_t showToolbar = 1;
    int32_t toolbarHideDelay = 3000;
    int32_t recordedMode = 0;
    int32_t windowPositionInvalid = 0;
    // The session screen size of the set-up reply, and the primary monitor's size that a
    // full-screen root takes; both filled at set-up by SetSessionScreenSize.
    int32_t handshakeRootWidth = 0, handshakeRootHeight = 0;
    int32_t fullRootWidth = 0, fullRootHeight = 0;
    int32_t recordedWidth = 0, recordedHeight = 0;  // the main window's recorded size; 0 unset
};
extern FullScreenStateRecord FullScreenState;

// Everything else the applier computes, for the modules that read it.
struct AppliedSettingsRecord {
    int32_t useMSPublisherImagesetter = 0, printXps = 1, transferMaxSize = 0;
    int32_t swmUseAllMonitors = 1, useAllMonitors = 1, dpiAwareness = 1;
    int32_t focusClick = 1, changeActiveTracking = 0;
    int32_t width = 0, height = 0, customSize = 0, customWidth = 0, customHeight = 0, fixedSize = 0;
    int32_t configWindowPosToClient = 0, panning = 0, closeWarnOnXClientExit = 0, ignoreMinMaxInfo = 0;
    int32_t taskBarAlwaysOnTop = 0, disableVirtualRoot = 0, cascadeWindows = 1, fitWindowToDisplay = 1;
    double maxWindowOverdraw = 1.3;
    int32_t alphaBlendedCursors = 2, alphaBlendedWindows = 1, useNetWmType = 255, scrollBar = 0;
    int32_t aspectRatio = 0, saveGeometry = 0;
    int32_t toggleKey = 0, toggleCtrl = 0, toggleAlt = 0, toggleShift = 0;
    int32_t rootMouseToX = 0;
    int32_t scalingMode = 2, scaler = -1, scalerKind = 0;
    int32_t rootScaled = 0;  // the root is drawn scaled to the main window (scaling mode 1, "Scale &Root Window")
    int32_t randrOff = 0, composite = 0;
    int32_t serverCopyPaste = 1, allowCopyFromX = 1, allowLocalCapture = 1;
    int32_t allowCopyXSelection = 1, allowPasteToXSelection = 1, allowClearXSelection = 1;
    int32_t disablePrintOptions = 0, disableClientMenus = 0, trace = 1, avoidTearing = 1;
    int32_t limitWindowExposures = 1, overlaySupport = 0;
    int32_t glx13Support = 1, mesaVisualCompat = 1, doubleBufferVisualFirst = 1, draw2DOverGlx = 1;
    int32_t desktopSideHardwareAcceleration = 1, oneVisualPerPixelFormat = 1;
    int32_t showServerStatus = 1, suspendOnReboot = 1, suspendOnLogoff = 0, suspendAllowed = 1;
    int32_t autoPaste = 1, copyOnFocusLoss = 1, autoPasteDelayTime = 0;
    int32_t leftAltWindows = 0, rightAltWindows = 0, leftWinWindows = 0, rightWinWindows = 0;
    int32_t leftCtrlWindows = 0, rightCtrlWindows = 0, shiftLeftToRight = 0, shiftRightToLeft = 0;
    int32_t cjkProtocol = 0, korean101Compatible = 0;
    int32_t memoryImageCacheSize = 500, memoryImageCacheCount = -1;
    int32_t enableFileTransfer = 1, enableFileAndPrintManager = 1;
    // "EnableEdge", "EnableMiddle" and what the auto-scroll derives from them: the marker window of
    // middle-button auto-scroll is used; with edge scrolling off, the scroll timers run only beside
    // the marker. The panning icon switches edge scrolling.
    int32_t edgeScroll = 1, middleScroll = 1, middleScrollWindow = 0, edgeOnlyWithMarker = 0;
    int32_t autoHideScrollbar = 0, sendTouchEventsToX = 0, kbdSyncIme = 0, useToolWindowStyle = 0;
    int32_t focusPolicy = 2, actionOnShutdown = 1;
    uint32_t cpuFeatures = 0;
    int32_t warnOnIdleTimer = 0, maxIdleTime = 0, autoSuspendTimeout = 0, sessionLockTimeout = 0;
    int32_t actionOnIdle = 0, sessionLockArmed = 0;
    std::string sessionLockPasswordHash;
    int32_t ignoreTsfChange = 0, useMainAsRoot = 1, directWindowsAccess = 0, directAppMode = 0;
    int32_t xineramaSingleWindowMode = 1, queryDisplayChangeDelay = 3000, respectShape = 1;
    int32_t showClientHelpMenu = 1, windowsHostSignOut = 0, hideWindowContents = 0, perfPanel = 0;
    int32_t scaledFullScreen = 1, widthLimit = 800, heightLimit = 600, minimumSize = 1, saveState = 1;
    int32_t usbRedirection = 0;
};
extern AppliedSettingsRecord AppliedSettings;

// DPI state of the display layer that the applier sets up: the user32 entry points
// AdjustWindowRectExForDpi, GetDpiForWindow and SetThreadDpiAwarenessContext (null when the system
// lacks them or the rules clear them; opaque here, Win32 function pointers in use) and whether some
// monitor is not at 100 %.
struct DpiStateRecord {
    void* adjustWindowRectExForDpi = nullptr;
    void* getDpiForWindow = nullptr;
    void* setThreadDpiAwarenessContext = nullptr;
    int32_t someMonitorScaled = 0;
};
extern DpiStateRecord DpiState;
