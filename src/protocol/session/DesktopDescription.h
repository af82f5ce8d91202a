// The desktop description: the JSON object that tells the server what the local desktop looks
// like (screens, monitors, keyboard, mouse, display modes, 3D mouse, system report, networks,
// video and device capabilities), and the two system reports that also serve the server trace.
//
// The values are gathered into a `DesktopMachine` record (by the Win32 side in the program, by
// hand in tests); building the JSON from the record is portable.
// Portable; the header names cJSON only by a forward declaration.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct cJSON;
struct tagbstring;
struct WQPSessionParams;

struct DesktopScreenSize {
    int32_t width = 0, height = 0, widthMM = 0, heightMM = 0;
};

struct DesktopMonitor {
    int32_t x = 0, y = 0, width = 0, height = 0, widthMM = 0, heightMM = 0;
    bool primary = false;
};

struct DesktopModeLine {
    int32_t type = 0, clock = 0, hDisplay = 0, hSyncStart = 0, hSyncEnd = 0, hTotal = 0, hSkew = 0;
    int32_t vDisplay = 0, vSyncStart = 0, vSyncEnd = 0, vTotal = 0, flags = 0;
};

struct DesktopRange {
    float hi = 0, lo = 0;
};

// What the display layer's video-mode description holds.
struct DesktopDisplayProperties {
    float gamma[3] = {1, 1, 1};
    int32_t frame[4] = {0, 0, 0, 0};  // X0, Y0, X1, Y1
    std::vector<DesktopModeLine> modes;
    bool hasMonitor = false;
    std::string monitorVendor, monitorModel;
    std::vector<DesktopRange> hSyncs, vRefreshes;
    int32_t progClock = 0;
    std::vector<int32_t> clocks;
    std::vector<uint16_t> rampRed, rampGreen, rampBlue;
};

// Display layer: fills the video-mode description; 0 on success, non-zero when it cannot be read.
int32_t GetDisplayProperties(DesktopDisplayProperties* record);
// Display layer: the three root sizes and the monitor list of the current monitor layout.
void FillDesktopScreens(struct DesktopMachine* machine);

struct DesktopSpaceball {
    int32_t deviceType = 0, sbType = 0, buttons = 0, degrees = 0, canBeep = 0;
};

struct DesktopNetwork {
    std::string name;         // friendly name, UTF-8
    std::string description;  // adapter description, UTF-8 (logged only)
    std::vector<std::string> addresses;
};

struct DesktopVideoController {
    std::string name, driverVersion;
};

// Everything the description reports, as read from the machine.
struct DesktopMachine {
    DesktopScreenSize rootMultiple, rootSingle, rootFullScreen;
    int32_t overlayPseudo = 0, overlayTrue = 1;
    bool hasMonitors = false;
    std::vector<DesktopMonitor> monitors;
    bool hasOsText = false;
    std::string osText;
    std::vector<DesktopVideoController> videoControllers;
    int32_t keyboardSpeed = -1;  // Windows repeat-speed setting; -1 when unreadable
    int32_t mouseButtons = 0;
    int32_t middleButtonInterval = 0;  // ms, 0 when emulation is off
    bool hasDisplayProperties = false;
    DesktopDisplayProperties display;
    bool hasSpaceball = false;
    DesktopSpaceball spaceball;
    std::string keyboardFile;
    uint32_t codePage = 0;
    std::string hostName;
    std::string cpuText;  // vendor, blank, brand string
    std::string keyboardCode;
    int32_t workAreaWidth = 0, workAreaHeight = 0, frameWidth = 0, captionHeight = 0;
    uint32_t videoCapabilities = 0;
    std::string loginUserName;
    bool hasNetworks = false;
    std::vector<DesktopNetwork> networks;
    bool hasHostUserName = false;
    std::string hostUserName;
};

// The version the client reports.
inline constexpr int32_t kDesktopVersion[4] = {12, 5, 4, 9877};

// Name of one video capability bit, null for an unnamed bit.
const char* VideoCapabilityName(uint32_t bit);

// {"width", "height", "widthMM", "heightMM"}.
cJSON* ScreenSizeToJson(int32_t width, int32_t height, int32_t widthMM, int32_t heightMM);
// [{"x", "y", "width", "height", "widthMM", "heightMM", "primary"}, ...].
cJSON* MonitorListToJson(const DesktopMonitor* monitors, int32_t count);

// {"system": {...}, "video": [...]}; null when the first allocation fails.
cJSON* getDriverVersions(const DesktopMachine& machine);
// Appends "Video Controller %d: %s (%s)" lines, newline-separated.
void appendDriverVersions(tagbstring* text, const DesktopMachine& machine);
// The extended-information text (a new counted string; null when it cannot be made).
tagbstring* DesktopExtendedInfo(const DesktopMachine& machine);
// The networks object (also logged), or null when the machine has no adapter list.
cJSON* ListActiveNetworks(const DesktopMachine& machine);

// The whole description, members in wire order. The settings "XF86Misc" and "XF86VidMode" are
// read from the store.
cJSON* BuildDesktopDescription(const DesktopMachine& machine);

// Win32: fills the record from the running system (the screen metrics with a fresh monitor
// layout, the keyboard layout, the display layer's video modes, the system's version ...).
void ReadDesktopMachine(WQPSessionParams* params, DesktopMachine* machine);
// Win32: makes ReadDesktopMachine the session platform's reader of the local desktop, the reader
// of the server trace's display report its reader of the displays, and the client key's
// "SO_SNDBUF" and "SO_RCVBUF" (readRegistryDword) its socket buffer sizes (over the current set).
void InstallDesktopMachineReader();
