/*
 * Copies the settings document into the global records and switches that the rest of the program
 * reads. ApplySessionSettings does one full pass: window mode first, then ApplyFullScreen, then
 * scaling, OpenGL, clipboard, keys, the plain table and the rest. Several rules read results of
 * earlier ones, so their order matters. Work outside the records goes through optional hooks in
 * SettingsApplierServices, and a hook that is not set is skipped. Some values survive from one
 * pass to the next because a rule sets them only in certain cases.
 */
#include "shell/SettingsApplier.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/util/CpuFeatures.h"
#include "foundation/util/Log.h"
#include "foundation/util/Profile.h"
#include "foundation/util/Seam.h"
#include "foundation/util/SettingsStore.h"

namespace {

Seam<SettingsApplierServices> g_services;
// True until one pass has got past the table. A call that finds no settings document returns
// earlier and leaves it true, so the next call still counts as the first.
bool g_firstApplication = true;

// Exactly one of plain and shared is set in a row; the loop in ApplySessionSettings picks shared
// when plain is null.
struct TableRow {
    const char* key;
    int32_t* plain;
    std::atomic<int32_t>* shared;
    int32_t def;
};

// The array size must match the number of rows. A surplus row would be all zero, and the loop
// would store through a null pointer.
const TableRow kTable[21] = {
    {"RaiseOnSetFocus", &RaiseOnSetFocus, nullptr, 1},
    {"MeasurePutImageFPS", &MeasurePutImageFPS, nullptr, 0},
    {"MeasureLatency", &MeasureLatency, nullptr, 0},
    {"WorkAroundDesktopQuadroIssue", &WorkAroundDesktopQuadroIssue, nullptr, 1},
    {"WorkAroundOptimusDriverIssue", &WorkAroundOptimusDriverIssue, nullptr, 1},
    {"Profile", nullptr, &ProfileEnabled, 0},
    {"ProfileIntervalSec", nullptr, &ProfileIntervalSec, 10},
    {"ProfileLogIntervalSec", nullptr, &ProfileLogIntervalSec, 0},
    {"ETWLogging", nullptr, &ETWLogging, 0},
    {"DraftMode", &DraftMode, nullptr, 1},
    {"TimestampTrace", &TimestampTrace, nullptr, 0},
    {"ToolWindowWidth", &ToolWindowWidth, nullptr, 130},
    {"IgnoreSystemDisplayChange", &IgnoreSystemDisplayChange, nullptr, 0},
    {"GroupTaskbarWindowsBySession", &GroupTaskbarWindowsBySession, nullptr, 1},
    {"BashBringToTop", &BashBringToTop, nullptr, 1},
    {"SaveVirtualDesktop", &SaveVirtualDesktop, nullptr, 1},
    {"ActivateWindowsDesktopOLE2", &ActivateWindowsDesktopOLE2, nullptr, 0},
    {"StackUnmapped", &StackUnmapped, nullptr, 0},
    {"BackdropEveryStack", &BackdropEveryStack, nullptr, 0},
    {"MapTransientFor", &MapTransientFor, nullptr, 0},
    {"Markdown", &Markdown, nullptr, 0},
};

struct CapName {
    const char* name;
    uint32_t mask;
};
// Masks of the feature bits that may stay. Each level includes the bits of the levels below it:
// "avx" is 0xF and "avx2" is 0x1F. "sse2" and "none" keep no bits at all.
const CapName kCpuCaps[14] = {
    {"sse2", 0x0},      {"none", 0x0},      {"ssse3", 0x1},        {"sse4.1", 0x3},   {"sse4.2", 0x7},
    {"sse4", 0x7},      {"avx", 0xF},       {"avx1", 0xF},         {"avx2", 0x1F},    {"avx512f", 0x3F},
    {"avx512bw", 0x7F}, {"avx512vl", 0xFF}, {"avx512vbmi", 0x1FF}, {"avx512", 0x1FF},
};

// Reads of one document.
struct Reader {
    // Not owned: the SettingsDocument held by ApplySessionSettings has to outlive the reader.
    const cJSON* doc;
    int32_t i(const char* key, int32_t def) const { return SettingsGetInt(doc, key, def); }
    std::string s(const char* key, const char* def) const { return SettingsGetString(doc, key, def); }
    bool has(const char* key) const { return cJSON_GetObjectItem(doc, key) != nullptr; }
    // Accepts a number or a text such as "1.5". A text that does not start with a number gives 0,
    // because strtod reports no error here; def is used only for a missing item or another type.
    double real(const char* key, double def) const {
        const cJSON* item = cJSON_GetObjectItem(doc, key);
        if (cJSON_IsNumber(item)) return item->valuedouble;
        if (cJSON_IsString(item) && item->valuestring) return strtod(item->valuestring, nullptr);
        return def;
    }
};

// Compares exactly, case included. "leftwin" gives 1 and 0, "bothwin" gives 1 and 1, and other
// texts such as "bothx" give 0 and 0.
void KeyMapping(const std::string& value, int32_t* left, int32_t* right) {
    *left = value == "leftwin" || value == "bothwin";
    *right = value == "rightwin" || value == "bothwin";
}

// Rule 4 with the custom size of rule 5 in its step 8.
void ApplyFullScreen(const Reader& r, const SettingsApplierServices& sv, AppliedSettingsRecord& a) {
    // A reference to the global record, so flags left by an earlier pass or set elsewhere steer
    // this one.
    FullScreenStateRecord& f = FullScreenState;
    // Sampled once for steps 7 to 9. Step 11 asks again, because step 9 may have destroyed the
    // toolbar by then.
    const bool toolbar = sv.toolbarExists && sv.toolbarExists();
    const int32_t fullScreenSetting = r.i("FullScreen", 0);
    const std::string startMethod = r.s("StartMethod", "passive");

    // Has to come before the tests of pending below, or the old request would still switch to full
    // screen. Clearing windowedStart2 as well makes this happen once for each time the flag is
    // set.
    if (f.resumeWindowMode == 1 && f.windowedStart2 && !f.resume) {
        f.pending = 0;
        f.windowedStart2 = 0;
    }
    // fullScreenValue is the wanted state, which the steps below may override before step 11
    // copies it to fullScreen. On a resume it starts at 0 when the sizes differ, for example a
    // handshake root of 1920x1080 against a full root of 2560x1440.
    f.fullScreenValue = fullScreenSetting;
    if (f.fullScreenValue && f.resume &&
        (f.handshakeRootWidth != f.fullRootWidth || f.handshakeRootHeight != f.fullRootHeight))
        f.fullScreenValue = 0;
    // Taken before the branches below assign fullScreen, so it keeps the state from before this
    // pass.
    if (f.resumeWindowMode) f.previous = f.fullScreen;

    // next names the step to continue with. Step 5 leads on to 6 or 7, step 6 sets startWindowed
    // from the setting, and going straight to 7 keeps startWindowed as the branch left it. A start
    // method of "application" matches no branch below and goes on to step 5.
    enum { Step5, Step6, Step7 } next = Step5;
    if (r.has("MultipleWindowMode") && r.i("MultipleWindowMode", 1) == 0 && f.allowed) {
        if (f.blocked) {
            next = Step6;
        } else if (f.resume || f.resumeWindowMode == 1) {
            if (f.fullScreen || f.pending) {
                f.fullScreen = f.fullScreenValue = 1;
                next = Step7;
            } else {
                next = Step6;
            }
        } else if (startMethod != "application") {
            const char* key = sv.fullScreenStateKey ? sv.fullScreenStateKey() : nullptr;
            // 1 means full screen, 0 windowed, and 2 that nothing is saved; 2 is also used when
            // there is no key. In that last case previous decides, unless it is -1, which leaves
            // the state as it is.
            const int32_t saved = key ? r.i(key, 2) : 2;
            if (saved == 1) {
                f.fullScreen = f.fullScreenValue = f.previous = 1;
            } else if (saved == 0) {
                f.fullScreen = f.fullScreenValue = f.previous = 0;
                f.startWindowed = f.windowedStart1 = 1;
            } else if (saved == 2 && f.previous != -1) {
                if (f.previous == 1) {
                    f.fullScreen = f.fullScreenValue = 1;
                } else {
                    f.fullScreen = f.fullScreenValue = 0;
                    // With SaveGeometry on, the start follows the FullScreen setting: 1 gives 0
                    // and 0 gives 1. With it off the start is windowed for both.
                    if (f.windowedStart1 || f.windowedStart2)
                        f.startWindowed = r.i("SaveGeometry", 0) ? !fullScreenSetting : 1;
                }
            }
            // Comes after the saved value has been used, and is skipped for 2, where there was
            // nothing to act on.
            if (saved != 2 && sv.saveFullScreenState) sv.saveFullScreenState(0);
            next = Step7;
        }
    }
    if (next == Step5) {
        if (!f.blocked && (f.fullScreen || f.pending)) {
            f.fullScreen = f.fullScreenValue = 1;
            next = Step7;
        } else {
            next = Step6;
        }
    }
    if (next == Step6) f.startWindowed = !fullScreenSetting;

    // Step 7.
    f.onWorkArea = r.i("FullScreenOnWorkArea", 0);
    f.showToolbar = r.i("ShowFullScreenToolbar", 1);
    // toolbarPinned is cleared even without a hook, so the record does not call a hidden toolbar
    // pinned.
    if (toolbar && f.showToolbar == 0 && f.toolbarPinned) {
        if (sv.unpinToolbar) sv.unpinToolbar();
        f.toolbarPinned = 0;
    }

    // Step 8: custom size.
    a.customSize = r.i("CustomSize", 0);
    a.customWidth = r.i("CustomWidth", 0);
    a.customHeight = r.i("CustomHeight", 0);
    // A custom size needs both sides nonzero. It then replaces Width and Height, so 1280x1024 with
    // a custom 800x600 becomes 800x600, and it cancels full screen whatever the steps above chose.
    // With one side zero customSize is cleared, which also matters for fixedSize later.
    if (a.customSize) {
        if (a.customWidth && a.customHeight) {
            a.width = a.customWidth;
            a.height = a.customHeight;
            f.fullScreenValue = 0;
        } else {
            a.customSize = 0;
            if (sv.clientLog) sv.clientLog("Custom size < 320x200, ignoring");
        }
    }

    // Step 9.
    bool skip10 = false;
    // Only for window mode 0. WindowMode must already hold the value of this pass, which is why
    // ApplySessionSettings stores it first.
    if (WindowMode.load() == 0) {
        // The pin setting is read only while no toolbar exists, so a later pass does not undo the
        // state of a toolbar in use.
        if (f.fullScreenValue && !toolbar) f.toolbarPinned = r.i("FSToolbarPinned", 0);
        if (sv.mainWindowExists && sv.mainWindowExists() && f.fullScreenValue && (toolbar || f.showToolbar))
            if (sv.enterFullScreen) sv.enterFullScreen();
        // Leaving full screen: the toolbar goes and the pending request is dropped. Step 10 is
        // skipped, but step 11 still runs and copies the 0 into fullScreen.
        if (!f.fullScreenValue && toolbar) {
            if (sv.destroyToolbar) sv.destroyToolbar();
            f.windowPositionInvalid = 1;
            f.pending = 0;
            skip10 = true;
        }
    }
    // Step 10.
    bool skip11 = false;
    // A pending switch either takes effect now, when resumeWindowMode is 1, or keeps waiting. Both
    // skip step 11, which could otherwise overwrite fullScreen with fullScreenValue.
    if (!skip10 && f.fullScreen == 0 && f.recordedMode != 0 && f.pending) {
        if (f.resumeWindowMode == 1) {
            f.fullScreen = 1;
            f.pending = 0;
        }
        skip11 = true;
    }
    // Step 11.
    if (!skip11) {
        // Tested separately because a full root that is also 0x0 would compare as equal and look
        // like a recorded size.
        const bool unset = f.recordedWidth == 0 && f.recordedHeight == 0;
        if (unset || f.recordedWidth != f.fullRootWidth || f.recordedHeight != f.fullRootHeight || !f.fullScreenValue ||
            !f.showToolbar) {
            // Reached unless a recorded size equals the full root, full screen is wanted and the
            // toolbar is shown. With 1920x1080 on both sides and both flags set, fullScreen and
            // the toolbar are left alone.
            f.fullScreen = f.fullScreenValue;
            if (!f.fullScreenValue) f.recordedMode = r.i("FullScreenMode", 0);
            if (sv.toolbarExists && sv.toolbarExists() && sv.destroyToolbar) sv.destroyToolbar();
        }
    }
}

}  // namespace

// ApplySessionSettings copies the services at its start, so a new set counts from the next pass.
void SetSettingsApplierServices(const SettingsApplierServices& services) { g_services.set(services); }

SettingsApplierServices GetSettingsApplierServices() { return g_services.get(); }

// Returns -1 for null or an unknown name. The 64-bit result keeps that apart from each 32-bit
// mask, above all from 0, which is a real cap. Names must match exactly, case included.
int64_t CpuFeatureCapMask(const char* name) {
    if (!name) return -1;
    for (const CapName& c : kCpuCaps)
        if (strcmp(c.name, name) == 0) return c.mask;
    return -1;
}

void ApplySessionSettings() {
    // Keeps the document alive for the whole pass, since Reader holds only a raw pointer into it.
    // Without a document nothing is changed.
    const SettingsDocument held = SettingsStore();
    if (!held) return;
    const Reader r{held.get()};
    const SettingsApplierServices sv = g_services.get();
    AppliedSettingsRecord& a = AppliedSettings;

    a.useMSPublisherImagesetter = r.i("UseMSPublisherImagesetter", 0);
    a.printXps = r.i("PrintXPS", 1);
    a.transferMaxSize = r.i("ClientNodeFileTransferMaxSize", 0);

    // Rule 1: window mode.
    const int32_t mode = r.i("MultipleWindowMode", 1) == 0
                             ? 0
                             : (r.s("MultipleWindowModeWManager", "DefaultToNative") == "X" ? 2 : 1);
    // 0 when MultipleWindowMode is 0, else 2 for the window manager "X" and 1 for other values.
    // Step 9 of ApplyFullScreen reads it back from WindowMode.
    WindowMode.store(mode);
    a.swmUseAllMonitors = r.i("SWMUseAllMonitors", 1);
    a.useAllMonitors = r.i("UseAllMonitors", 1);
    a.dpiAwareness = r.i("DPIAwareness", 1);
    // Rule 2: DPI awareness (Win32).
    if (sv.applyDpiAwareness) sv.applyDpiAwareness(mode, a.useAllMonitors, a.dpiAwareness);
    // Rule 3: focus policy.
    a.focusClick = strcasecmp(r.s("NativeWinFocusPol", "Click").c_str(), "Click") == 0;
    // Reads the same key as focusClick but with another default. With the key absent, focusClick
    // is true and tracking stays untouched; an explicit "Click" sets both in the first instance.
    a.changeActiveTracking = sv.isFirstInstance && sv.isFirstInstance() &&
                             strcasecmp(r.s("NativeWinFocusPol", "SysDefault").c_str(), "SysDefault") != 0;
    // Must be read before ApplyFullScreen, which may replace both with the custom size.
    a.width = r.i("Width", 0);
    a.height = r.i("Height", 0);

    // Rules 4 and 5.
    ApplyFullScreen(r, sv, a);

    a.configWindowPosToClient = r.i("ConfigWindowPosToClient", 0);
    a.panning = r.i("Panning", 0);
    a.closeWarnOnXClientExit = r.i("CloseWarnOnXClientExit", 0);
    a.ignoreMinMaxInfo = r.i("IgnoreMinMaxInfo", 0);
    a.taskBarAlwaysOnTop = r.i("TaskBarAlwaysOnTop", 0);
    a.disableVirtualRoot = r.i("DisableVirtualRoot", 0);
    a.cascadeWindows = r.i("CascadeWindows", 1);
    a.fitWindowToDisplay = r.i("FitWindowToDisplay", 1);
    a.maxWindowOverdraw = r.real("MaxWindowOverdraw", 1.3);
    a.alphaBlendedCursors = r.i("AlphaBlendedCursors", 2);
    a.alphaBlendedWindows = r.i("AlphaBlendedWindows", 1);
    a.useNetWmType = r.i("UseNetWmType", 255);
    a.scrollBar = r.i("ScrollBar", 0);
    a.aspectRatio = r.i("AspectRatio", 0);
    a.saveGeometry = r.i("SaveGeometry", 0);

    // Rule 6: full-screen toggle key (modifier flags are only ever set).
    a.toggleKey = r.i("FullScreenToggleKey", 0);
    // The letters count wherever they stand, and the first run of digits is the key: "CA70" sets
    // Ctrl and Alt and gives key 70. Without a digit the number read above remains.
    const std::string toggle = r.s("FullScreenToggleKey", "");
    if (toggle.find_first_of("Cc") != std::string::npos) a.toggleCtrl = 1;
    if (toggle.find_first_of("Aa") != std::string::npos) a.toggleAlt = 1;
    if (toggle.find_first_of("Ss") != std::string::npos) a.toggleShift = 1;
    const size_t digit = toggle.find_first_of("0123456789");
    if (digit != std::string::npos) a.toggleKey = int32_t(strtol(toggle.c_str() + digit, nullptr, 10));

    // Rule 7: desktop mouse to X.
    if (g_firstApplication) a.rootMouseToX = r.i("RootMouseToX", 0);
    // After the first pass the value is kept, so a changed RootMouseToX has no effect here; the
    // hook still runs on each pass and learns which case it is.
    if (sv.setSendDesktopMouseToX) sv.setSendDesktopMouseToX(a.rootMouseToX, g_firstApplication);

    // Rule 8: scaling.
    const int32_t resumeMode = FullScreenState.resumeWindowMode;
    // On a resume after the first pass the earlier scaling mode stays; only a mode of 2 is turned
    // into 0.
    if (g_firstApplication || resumeMode == 0) a.scalingMode = r.i("ScalingMode", 2);
    if (resumeMode && a.scalingMode == 2) a.scalingMode = 0;
    a.scaler = r.i("Scaler", -1);
    // A first value that later lines may replace. The default scaler -1 gives 1 here, 0 when the
    // window mode is not 0, and 3 when the scaling mode is 1.
    a.scalerKind = a.scaler != 0;
    if (mode != 0) {
        a.scalingMode = 0;
        a.scalerKind = a.scaler > 0;
    }
    // Only reachable with window mode 0, because the block above sets scalingMode to 0 for the
    // other modes.
    if (a.scalingMode == 1) {
        a.rootScaled = 1;
        a.scalerKind = a.scaler < 0 ? 3 : a.scaler;
    } else {
        a.rootScaled = 0;
    }

    a.randrOff = !r.i("RANDR", 1);
    a.composite = r.i("Composite", 0);
    a.serverCopyPaste = r.i("ServerCopyPaste", 1);
    a.allowCopyFromX = r.i("AllowCopyFromX", 1);
    a.allowLocalCapture = r.i("AllowLocalCapture", 1);
    a.allowCopyXSelection = r.i("AllowCopyXSelection", 1);
    a.allowPasteToXSelection = r.i("AllowPasteToXSelection", 1);
    a.allowClearXSelection = r.i("AllowClearXSelection", 1);
    a.disablePrintOptions = r.i("DisablePrintOptions", 0);
    a.disableClientMenus = r.i("DisableClientMenues", 0);
    a.trace = r.i("Trace", 1);
    a.avoidTearing = r.i("AvoidTearing", 1);
    a.limitWindowExposures = mode != 0 ? 1 : r.i("LimitWindowExposures", 1);

    // Rule 9: OpenGL.
    GlxOptions.enableOpenGl = r.i("EnableOpenGL", 1);
    a.overlaySupport = r.i("OverlaySupport", 0);
    a.glx13Support = r.i("GLX13Support", 1);
    a.mesaVisualCompat = r.i("MesaVisualCompat", 1);
    a.doubleBufferVisualFirst = r.i("DoubleBufferVisualFirst", 1);
    a.draw2DOverGlx = r.i("Draw2DOverGLX", 1);
    a.desktopSideHardwareAcceleration = r.i("DesktopSideHardwareAcceleration", 1);
    a.oneVisualPerPixelFormat = r.i("OneVisualPerPixelFormat", 1);
    GlxOptions.logGlxInfo = r.i("LogGLXInfo", 0);
    // Scaling mode 1 overrides the scroll bar and OpenGL settings, so this has to follow the lines
    // that read them.
    if (a.scalingMode == 1) {
        a.scrollBar = 0;
        GlxOptions.enableOpenGl = 0;
        GlxOptions.openGlInUse = 0;
    } else {
        GlxOptions.openGlInUse = GlxOptions.enableOpenGl ? 1 : 0;
    }
    // Comes after the OpenGL switches have their final values for this pass.
    if (sv.updateGlxVisualCounts) sv.updateGlxVisualCounts();

    a.showServerStatus = r.i("ShowServerStatus", 1);
    a.suspendOnReboot = r.i("SuspendOnReboot", 1);
    a.suspendOnLogoff = r.i("SuspendOnLogoff", 0);
    a.suspendAllowed = r.i("EnableSuspendResume", 1) != 0 && r.i("SuspendResumeAllowed", 1) != 0;

    // Rule 10: monitors.
    if (sv.checkMonitorConfiguration) {
        sv.checkMonitorConfiguration(0, "SWMMonitorToUse");
        sv.checkMonitorConfiguration(1, "MonitorToUse");
    }

    // Rule 11: clipboard.
    if (a.serverCopyPaste == 0) {
        a.autoPaste = a.copyOnFocusLoss = 0;
    } else {
        a.autoPaste = r.i("AutoPaste", 1);
        // Needs both switches: with ServerCopyPaste on but AllowCopyFromX off, autoPaste follows
        // its setting and this stays 0.
        a.copyOnFocusLoss = a.allowCopyFromX ? r.i("CopyOnFocusLoss", 1) : 0;
    }
    a.autoPasteDelayTime = r.i("AutoPasteDelayTime", 0);

    // Rule 12: key mappings.
    KeyMapping(r.s("AltKeyMapping", "leftwin"), &a.leftAltWindows, &a.rightAltWindows);
    KeyMapping(r.s("WinKeyMapping", "leftwin"), &a.leftWinWindows, &a.rightWinWindows);
    const std::string shift = r.s("ShiftKeyMapping", "both");
    // The default "both" matches neither text, so both flags are 0.
    a.shiftLeftToRight = shift == "lefttoright";
    a.shiftRightToLeft = shift == "righttoleft";
    KeyMapping(r.s("CtrlKeyMapping", "bothx"), &a.leftCtrlWindows, &a.rightCtrlWindows);
    a.cjkProtocol = r.i("CJKProtocol", 0);
    a.korean101Compatible = r.i("Korean101Compatible", 0);
    // Uses the state ApplyFullScreen has just settled. Outside full screen the earlier delay is
    // kept.
    if (FullScreenState.fullScreen) FullScreenState.toolbarHideDelay = r.i("FullScreenToggleBarTimer", 3000);

    // Rule 13: GLX strings.
    static const char* const kGlxKeys[8] = {"GLServerVersion",  "GLXRequiredVisualFBConfigAttribs",
                                            "GLXServerVendor",  "GLServerExtensions",
                                            "GLXServerVersion", "GLXServerExtensions",
                                            "GLServerRenderer", "GLServerVendor"};
    // The place of a key in the list is its index in GlxServerStrings, so reordering the keys
    // would move the texts. A missing key gives an empty text.
    for (int i = 0; i < 8; ++i) GlxServerStrings[i] = r.s(kGlxKeys[i], "");

    // Memory image cache.
    a.memoryImageCacheSize = r.i("MemoryImageCacheSize", 500);
    a.memoryImageCacheCount = r.i("MemoryImageCacheCount", -1);
    if (sv.memCacheConfigure) sv.memCacheConfigure(a.memoryImageCacheCount, uint32_t(a.memoryImageCacheSize));

    // Rule 15: the applier table.
    for (const TableRow& row : kTable) {
        const int32_t v = r.i(row.key, row.def);
        if (row.plain)
            *row.plain = v;
        else
            row.shared->store(v);
    }
    // Must follow the table, which would otherwise write the setting back over this 0.
    if (SaveVirtualDesktop == 1 && sv.isIcaSession && sv.isIcaSession()) SaveVirtualDesktop = 0;
    ProfileInit();
    // Cleared only after rules 7 and 8 have used it.
    g_firstApplication = false;

    a.enableFileTransfer = r.i("EnableClientNodeFileTransfer", 1);
    a.enableFileAndPrintManager = r.i("EnableFileAndPrintManager", 1);

    // Rule 16: edge and middle.
    const bool edge = r.i("EnableEdge", 1) != 0;
    const bool middle = r.i("EnableMiddle", 1) != 0;
    a.edgeScroll = edge;
    a.middleScroll = middle;
    // Each case sets only the fields it names and leaves the others from before. Both on, the
    // default, sets middleScrollWindow alone; with both off neither field changes.
    if (edge && middle)
        a.middleScrollWindow = 1;
    else if (edge)
        a.edgeOnlyWithMarker = 0;
    else if (middle)
        a.middleScrollWindow = a.edgeOnlyWithMarker = 1;

    a.autoHideScrollbar = r.i("AutoHideScrollbar", 0);
    // The sense is inverted: XVideo absent or 0 stores 1.
    XVideoOff.store(r.i("XVideo", 0) ? 0 : 1);
    a.sendTouchEventsToX = r.i("SendTouchEventsToX", 0);
    a.kbdSyncIme = r.i("KbdSyncIME", 0);
    // Without the hook the system counts as Windows 10 or later, so the tool window style is off
    // by default.
    const bool win10 = !sv.isWindows10OrLater || sv.isWindows10OrLater();
    a.useToolWindowStyle = r.i("UseToolWindowStyle", win10 ? 0 : 1);
    a.focusPolicy = r.i("FocusPolicy", 2);
    a.actionOnShutdown = r.i("ActionOnShutdown", 1);

    // Rule 17: CPU features.
    const std::string cap = r.s("MaxCPUFeature", "");
    const int64_t mask = cap.empty() ? -1 : CpuFeatureCapMask(cap.c_str());
    // The mask can only take features away: 0x1FF with "avx2" becomes 0x1F, while 0x7 stays 0x7.
    // An empty or unknown name leaves the detected set whole.
    a.cpuFeatures = mask < 0 ? GetCpuFeatures() : (GetCpuFeatures() & uint32_t(mask));
    if (sv.pixelRoutinesInit) sv.pixelRoutinesInit(a.cpuFeatures);

    // Rule 18: session lock (armed only ever here).
    a.warnOnIdleTimer = r.i("WarnOnIdleTimer", 0);
    a.maxIdleTime = r.i("MaxIdleTime", 0);
    a.autoSuspendTimeout = r.i("AutoSuspendTimeout", 0);
    a.sessionLockTimeout = r.i("SessionLockTimeout", 0);
    a.actionOnIdle = r.i("ActionOnIdle", 0);
    a.sessionLockPasswordHash = r.s("SessionLockPasswordHash", "");
    // Needs a timeout and a password hash. If an idle action is set, the lock must also come
    // before the automatic suspend: 600 against 900 arms it, 900 against 600 does not.
    if (a.sessionLockTimeout != 0 && !a.sessionLockPasswordHash.empty() &&
        (a.actionOnIdle == 0 || a.sessionLockTimeout < a.autoSuspendTimeout))
        a.sessionLockArmed = 1;

    a.ignoreTsfChange = r.i("IgnoreTSFChange", 0);
    a.useMainAsRoot = r.i("UseMainAsRoot", 1);
    // Rule 19: direct access.
    a.directWindowsAccess = r.i("DirectWindowsAccess", 0);
    // Read only for access 1. The value 3 matters at the end of the pass, where it lets
    // DevicesUsbDevRedirect switch on USB redirection.
    a.directAppMode = a.directWindowsAccess == 1 ? r.i("DirectAppMode", 0) : 0;
    a.xineramaSingleWindowMode = mode == 0 ? r.i("XineramaSingleWindowMode", 1) : 0;
    a.queryDisplayChangeDelay = r.i("QueryDisplayChangeDelay", 3000);
    a.respectShape = r.i("RespectShape", 1);
    a.showClientHelpMenu = r.i("ShowClientHelpMenu", 1);
    // width and height may be the custom size by now. With a known size and scaling mode 0 this
    // becomes 1; otherwise the earlier value stays, and no line of this pass sets it to 0.
    if (a.customSize || (a.width && a.height)) a.fixedSize = a.scalingMode == 0 ? 1 : a.fixedSize;
    a.windowsHostSignOut = IsWindowsStartMethod() ? r.i("WindowsHostSignOut", 1) : 0;
    // Rule 14: hiding window contents also stops local capture.
    a.hideWindowContents = r.i("HideWindowContents", 0);
    // Has to come after AllowLocalCapture is read above, or that setting would win.
    if (a.hideWindowContents) a.allowLocalCapture = 0;
    a.perfPanel = r.i("PerfPanel", 0);
    a.scaledFullScreen = r.i("ScaledFullScreen", 1);
    a.widthLimit = r.i("WidthLimit", 800);
    a.heightLimit = r.i("HeightLimit", 600);
    a.minimumSize = r.i("MinimumSize", 1);
    a.saveState = r.i("SaveState", 1);
    // Changes late in the pass, so the hooks called above still see the previous level.
    LogLevel.store(r.i("LogLevel", 2));

    // Rule 20: USB redirection (never cleared here).
    if (r.i("UsbDevices", 0) != 0)
        a.usbRedirection = 1;
    else if (a.directWindowsAccess == 3 && r.i("DevicesUsbDevRedirect", 0) != 0)
        a.usbRedirection = 1;
}

// Puts back the first-pass flag, the records and the hooks. The 1 in both stores is what a pass
// over a document without those keys gives. The variables of kTable, GlxServerStrings and LogLevel
// are not reset and keep their values from the last pass.
void SettingsApplierResetForTest() {
    g_firstApplication = true;
    AppliedSettings = AppliedSettingsRecord();
    FullScreenState = FullScreenStateRecord();
    GlxOptions = GlxOptionsRecord();
    DpiState = DpiStateRecord();
    WindowMode.store(1);
    XVideoOff.store(1);
    SetSettingsApplierServices(SettingsApplierServices());
}
