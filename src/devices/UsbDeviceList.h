// The process-wide list of local USB devices the user can redirect, the driver device table of
// driver mode, the built-in USB id names, the selection the USB channel redirects from its start,
// the user's saved selection and the attach and detach threads of the USB menu.
// Portable, neutral header. The list and the table are guarded by one lock: callers get copies
// and change entries through the functions below, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct UsbDeviceEntry {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint32_t redirected = 0;  // 0 or 1: ticked in the menu
    int32_t apiType = 0;      // channel mode: 3 generic (libusb serves it), 4 HID
    int32_t subApiType = 0;   // channel mode: 2 generic
    uint32_t disabled = 0;    // grayed in the menu; survives refreshes
    std::string productName;  // UTF-8
    std::string manufacturerName;
};

// A driver device table entry, sent as it is as the data of records 13 and 14.
struct UsbDriverTableEntry {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t portKey = 0;
    uint16_t zero = 0;
    uint32_t redirected = 0;
    uint32_t present = 1;
};
static_assert(sizeof(UsbDriverTableEntry) == 16, "records 13 and 14 carry 16 bytes");
constexpr size_t kUsbDriverTableMax = 255;

// Menu command ids and the messages the detach thread posts to the window in front when it began.
constexpr uint32_t kUsbMenuFirstDevice = 20000;
constexpr uint32_t kUsbMenuLastDevice = 20031;
constexpr uint32_t kUsbMenuManageDriver = 20100;
constexpr uint32_t kUsbDetachStarted = 20110;  // with the wait cursor
constexpr uint32_t kUsbDetachDone = 20115;     // with the cursor in use before
constexpr uint32_t kUsbDetachFailed = 20120;   // likewise

// ---- built-in USB id names (generated from usb.ids at build time) ----
struct UsbProductRecord {
    uint16_t productId;
    uint16_t vendorId;
    const char* name;  // UTF-8; null ends the table
};
struct UsbVendorRecord {
    uint16_t vendorId;  // 0 ends the table
    const char* name;
};
extern const UsbProductRecord UsbProductTable[];
extern const UsbVendorRecord UsbVendorTable[];
// The first matching record's name, or null.
const char* UsbVendorName(uint16_t vendorId);
const char* UsbProductName(uint16_t vendorId, uint16_t productId);

// ---- driver mode's sources, filled in by the driver-mode module (a run-time seam) ----
struct UsbPresentDevice {
    uint16_t portKey = 0;
    bool hasHardwareId = false;
    std::string hardwareId;  // the first hardware id, "USB\VID_xxxx&PID_xxxx&..."
};
// The menu calls attach and detach without the list's lock, so the driver half may mark the table.
struct UsbDriverModeHooks {
    // The present devices of the enumerator "USB"; false when they cannot be walked.
    bool (*presentDevices)(std::vector<UsbPresentDevice>* out) = nullptr;
    // Sends a table entry as record 13; false when no session device can carry it.
    bool (*attach)(const UsbDriverTableEntry& entry) = nullptr;
    // Sends a table entry as record 14 and gives the captured device back to the local system.
    bool (*detach)(const UsbDriverTableEntry& entry) = nullptr;
    // Whether the monitor driver's file exists.
    bool (*monitorDriverPresent)() = nullptr;
};
void SetUsbDriverModeHooks(const UsbDriverModeHooks& hooks);
UsbDriverModeHooks GetUsbDriverModeHooks();

// ---- the list ----
// Driver mode: the settings applier's flag.
bool UsbDriverModeOn();
std::vector<UsbDeviceEntry> GetUsbDeviceList();
// Driver mode fill: the list rebuilt from the table (built at the first use that can build it;
// empty list and false until then), at most "MaxUSBDevices".
bool RefreshUsbDriverModeList();
// Channel mode fill: keeps redirected and disabled entries and adds the devices libusb serves
// (HID keyboards and mice left out, one entry per vendor and product id). 0 when libusb fails.
int USB_GetVidPidBusReportedDescriptionDeviceNameList();
// The fill of the current mode.
void RefreshUsbDeviceList();
// Returns the flag (0 for an empty list); an index outside the list changes nothing.
uint32_t SetUsbDeviceRedirected(size_t index, uint32_t flag);
void SetUsbRedirectedByVidPid(uint16_t vendorId, uint16_t productId, uint32_t flag);
// Bind and release of driver mode: the table entry with the port key and its list entry.
void SetDriverTableRedirected(uint16_t portKey, uint32_t flag);
// Whether the device needs the redirection drivers (channel mode).
bool NeedsUsbDriver(const UsbDeviceEntry& entry);

// The driver device table (built at the first use that can build it; empty while it cannot be).
std::vector<UsbDriverTableEntry> GetUsbDriverTable();
// Adds a present device by its hardware id: false when it is left out (known port key: marked
// present instead; full table; ids missing from the name lists; a hub).
bool AddUsbDriverTableDevice(const std::string& hardwareId, uint16_t portKey);

// ---- selection ----
// Longest name pattern that is tried; a longer one selects nothing.
constexpr size_t kUsbPatternMax = 256;
// The devices the channel redirects from its start: "%04X:%04X" items, ascending, comma-joined.
std::string BuildUsbSelection();
// Adds the selected items of a comma-separated text: pairs as they are, other items as patterns.
void AddUsbSelectionItems(std::set<std::string>* selection, const std::string& text);
// A regular expression (ECMAScript, case-sensitive) searched in "manufacturer product" of every
// listed device; "*" alone selects all. Too long, invalid or failing: nothing.
void SelectUsbDevicesByPattern(std::set<std::string>* selection, const std::string& pattern);
// The redirected entries as "%04X:%04X", ascending, comma-joined.
std::string GetRedirectedUsbListText();
// Stores that text as "DevicesUsbRedirectionList" in the global settings.
void SaveUsbSelection();

// ---- menu ----
// "(%04X:%04X) %s %s" of an entry (UTF-8; the menu shows at most 511 characters of it).
std::string UsbMenuItemText(const UsbDeviceEntry& entry);

// A device item of the USB menu chosen (list index): channel mode attaches or detaches on a
// thread, driver mode sends the table entry as record 13 (ticked only when it went out) or 14
// (unticked in any case). False when the device needs the
// redirection drivers first (the caller shows the driver notice). `busy` (may be null) runs
// around the driver probe, for a wait cursor.
bool RunUsbDeviceCommand(size_t index, void (*busy)(bool on));

// ---- attach and detach threads (channel mode) ----
// The window side: threads that may call it, the window in front, cursors and posting. Installed
// by the Win32 side; the defaults run plain threads and post nowhere (a run-time seam).
struct UsbThreadHooks {
    bool (*startThread)(void (*run)(void* arg), void* arg) = nullptr;
    void* (*foregroundWindow)() = nullptr;
    void* (*currentCursor)() = nullptr;
    void* (*waitCursor)() = nullptr;
    void (*setCursor)(void* cursor) = nullptr;
    void (*post)(void* window, uint32_t message, void* cursor) = nullptr;
};
void SetUsbThreadHooks(const UsbThreadHooks& hooks);
UsbThreadHooks GetUsbThreadHooks();
// The channel's attach and detach (0 success). Installed by the channel module.
struct UsbChannelHooks {
    uint32_t (*attach)(uint16_t vendorId, uint16_t productId) = nullptr;
    uint32_t (*detach)(uint16_t vendorId, uint16_t productId) = nullptr;
    // Whether the virtual channel road's dynamic channel manager exists (the USB pop-up is usable).
    bool (*managerExists)() = nullptr;
};
void SetUsbChannelHooks(const UsbChannelHooks& hooks);
UsbChannelHooks GetUsbChannelHooks();
void StartUsbDeviceAttachThread(size_t index);
void StartUsbDeviceDetachThread(size_t index);
// The bodies of the two threads: attach gives 0 on success; detach asks the server through the
// current request writer to release the device, waits `timeoutMs` for its answer and gives the
// message it posted (kUsbDetachDone or kUsbDetachFailed, 0 when the entry has no ids).
uint32_t UsbAttachDevice(size_t index);
uint32_t UsbDetachDevice(size_t index, uint32_t timeoutMs);

// Empties the list and forgets the table (tests).
void ResetUsbDeviceLists();
