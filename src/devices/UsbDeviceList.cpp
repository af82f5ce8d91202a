/*
 * Keeps the USB devices a user can redirect and carries out the attach and detach commands on
 * them. Two stores share one lock: the menu list, and a driver table that driver mode copies the
 * list from by position. In channel mode a refresh asks libusb for devices, and a menu choice runs
 * on a thread that resolves an index to a vendor and product id, calls the channel hooks and then
 * saves the ticked devices. In driver mode the choice goes straight to the driver hooks. Platform,
 * driver and channel code is reached through installed hooks, so a hook that is not installed
 * means a default or a refusal.
 */
#include "devices/UsbDeviceList.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "devices/DeviceRedirectManager.h"
#include "devices/UsbDriverRecords.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/Seam.h"
#include "foundation/util/SettingsStore.h"
#include "platform/UsbLib.h"
#include "protocol/WQPRequestWriter.h"

namespace {

// Not recursive: a function holding it must release it before calling another function here that
// takes it. The presentDevices hook runs with it held, so that hook must not call back into the
// list.
std::mutex g_lock;
// In driver mode entry i is made from table row i, so one index serves both; code that reorders
// either store breaks ticking and the menu.
std::vector<UsbDeviceEntry> g_list;
std::unique_ptr<std::vector<UsbDriverTableEntry>> g_table;  // null until built

Seam<UsbDriverModeHooks> g_driverHooks;
Seam<UsbThreadHooks> g_threadHooks;
Seam<UsbChannelHooks> g_channelHooks;

std::string IdText(uint16_t vendorId, uint16_t productId) {
    // Nine characters and the terminator fit. The fixed width and upper case also make the text
    // order of a std::set the numeric order of the ids.
    char text[16];
    snprintf(text, sizeof text, "%04X:%04X", vendorId, productId);
    return text;
}

std::string Join(const std::set<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

// The comma-separated items of a text; empty items are skipped (an empty pattern would select
// every device).
template <typename Fn>
void ForEachItem(const std::string& text, Fn fn) {
    // For "a,,b" the passes see "a" at 0 to 1, an empty range at 2 that is skipped, and "b" at 3
    // to 4; start then becomes 5, past the size of 4, and the loop ends.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) fn(text.substr(start, end - start));
        start = end + 1;
    }
}

bool ContainsHub(const std::string& text) {
    return text.find("Hub") != std::string::npos || text.find("hub") != std::string::npos ||
           text.find("HUB") != std::string::npos;
}

// Caller holds g_lock.
bool AddTableDeviceLocked(std::vector<UsbDriverTableEntry>& table, const std::string& hardwareId, uint16_t portKey) {
    // The port key identifies a row, so two equal devices on different ports get two rows. A known
    // key just refreshes the present mark, and this comes before the size check so that it works
    // on a full table too.
    for (UsbDriverTableEntry& e : table) {
        if (e.portKey == portKey) {
            e.present = 1;
            return false;
        }
    }
    if (table.size() >= kUsbDriverTableMax) return false;
    uint16_t vendorId = 0, productId = 0;
    // If the vendor id stays 0 the device is left out below, because 0 ends the vendor table and
    // so has no name.
    UsbIdsFromHardwareId(hardwareId, &vendorId, &productId);
    const char* product = UsbProductName(vendorId, productId);
    const char* vendor = UsbVendorName(vendorId);
    if (!product || !vendor || !*vendor) return false;
    // Used for the hub test alone and not stored, so cutting a long name at 127 characters does
    // not affect what the menu shows. The vendor's name takes part in the test as well.
    char name[128];
    snprintf(name, sizeof name, "%s : %s (%04x:%04x)", vendor, product, vendorId, productId);
    if (ContainsHub(name)) return false;
    UsbDriverTableEntry entry;
    entry.vendorId = vendorId;
    entry.productId = productId;
    entry.portKey = portKey;
    table.push_back(entry);
    return true;
}

// Caller holds g_lock. The table, built at the first use that can build it; null when it cannot be
// built now.
std::vector<UsbDriverTableEntry>* TableLocked() {
    // Once built, the table is reused without another walk; later devices are added by
    // AddUsbDriverTableDevice.
    if (g_table) return g_table.get();
    const UsbDriverModeHooks hooks = g_driverHooks.get();
    std::vector<UsbPresentDevice> present;
    if (!hooks.presentDevices || !hooks.presentDevices(&present)) return nullptr;
    // Filled locally and published after the whole walk. An early return therefore leaves g_table
    // null, and the next call tries again instead of finding half a table.
    auto table = std::make_unique<std::vector<UsbDriverTableEntry>>();
    for (const UsbPresentDevice& device : present) {
        if (!device.portKey) continue;
        // One device without a hardware id gives up this build, whereas a device with port key 0
        // is merely skipped.
        if (!device.hasHardwareId) return nullptr;
        AddTableDeviceLocked(*table, device.hardwareId, device.portKey);
    }
    g_table = std::move(table);
    return g_table.get();
}

std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

const char* ApiName(int32_t api) {
    static const char* const kNames[] = {"USB_API_UNSUPPORTED", "USB_API_HUB", "USB_API_COMPOSITE", "USB_API_WINUSBX",
                                         "USB_API_HID"};
    return api >= 0 && api <= 4 ? kNames[api] : "UNKNOWN";
}
const char* SubApiName(int32_t sub) {
    static const char* const kNames[] = {"SUB_API_NOTSET", "SUB_API_LIBUSBK", "SUB_API_LIBUSB0", "SUB_API_WINUSB"};
    // The values start at -1, so the index is shifted by one: -1 reads the first name and 2 the
    // fourth.
    return sub >= -1 && sub <= 2 ? kNames[sub + 1] : "UNKNOWN";
}
const char* ProtocolName(int32_t protocol) {
    static const char* const kNames[] = {"USB_HID_NONE_PROTOCOL", "USB_HID_KEYBOARD_PROTOCOL",
                                         "USB_HID_MOUSE_PROTOCOL"};
    return protocol >= 0 && protocol <= 2 ? kNames[protocol] : "RESERVED";
}

void DefaultPost(void*, uint32_t, void*) {}
void NoCursor(void*) {}
void* NoWindow() { return nullptr; }

// The std::thread constructor throws when no thread can be made; that becomes false here so the
// caller can log it. The thread is detached, so nobody waits for it or sees its result.
bool PlainThread(void (*run)(void*), void* arg) {
    try {
        std::thread(run, arg).detach();
        return true;
    } catch (...) {
        return false;
    }
}

// The list index travels as the pointer value itself, so there is no argument object to allocate,
// free or keep alive.
void AttachThread(void* arg) { UsbAttachDevice(reinterpret_cast<size_t>(arg)); }
void DetachThread(void* arg) { UsbDetachDevice(reinterpret_cast<size_t>(arg), 10000); }

// Copies the ids out under the lock so that the slow channel work can run without it. Fails for an
// index past the end and for an entry where either id is 0.
bool EntryIds(size_t index, uint16_t* vendorId, uint16_t* productId) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (index >= g_list.size()) return false;
    *vendorId = g_list[index].vendorId;
    *productId = g_list[index].productId;
    return *vendorId && *productId;
}

}  // namespace

// ---- names ----

const char* UsbVendorName(uint16_t vendorId) {
    for (const UsbVendorRecord* r = UsbVendorTable; r->vendorId; ++r)
        if (r->vendorId == vendorId) return r->name;
    return nullptr;
}

const char* UsbProductName(uint16_t vendorId, uint16_t productId) {
    // The end mark is the null name, not an id, so a record with product id 0 can still be found.
    for (const UsbProductRecord* r = UsbProductTable; r->name; ++r)
        if (r->productId == productId && r->vendorId == vendorId) return r->name;
    return nullptr;
}

// ---- seams ----

void SetUsbDriverModeHooks(const UsbDriverModeHooks& hooks) { g_driverHooks.set(hooks); }
UsbDriverModeHooks GetUsbDriverModeHooks() { return g_driverHooks.get(); }

void SetUsbThreadHooks(const UsbThreadHooks& hooks) { g_threadHooks.set(hooks); }
UsbThreadHooks GetUsbThreadHooks() {
    // Missing hooks are filled in on a local copy, so callers may call any member without a null
    // check. NoWindow also serves the two cursor getters, since it has the same signature and
    // returns null.
    UsbThreadHooks h = g_threadHooks.get();
    if (!h.startThread) h.startThread = PlainThread;
    if (!h.foregroundWindow) h.foregroundWindow = NoWindow;
    if (!h.currentCursor) h.currentCursor = NoWindow;
    if (!h.waitCursor) h.waitCursor = NoWindow;
    if (!h.setCursor) h.setCursor = NoCursor;
    if (!h.post) h.post = DefaultPost;
    return h;
}

void SetUsbChannelHooks(const UsbChannelHooks& hooks) { g_channelHooks.set(hooks); }
UsbChannelHooks GetUsbChannelHooks() { return g_channelHooks.get(); }

// ---- the list ----

bool UsbDriverModeOn() { return AppliedSettings.usbRedirection != 0; }

std::vector<UsbDeviceEntry> GetUsbDeviceList() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_list;
}

bool RefreshUsbDriverModeList() {
    std::lock_guard<std::mutex> guard(g_lock);
    // Cleared before the table is fetched, so a failed build leaves an empty list rather than a
    // stale one. Ticks survive the rebuild because they are copied from the table.
    g_list.clear();
    std::vector<UsbDriverTableEntry>* table = TableLocked();
    if (!table) return false;
    // The signed comparison makes a negative setting give an empty list, where an unsigned one
    // would lift the limit. With the default of 8 and 12 table rows, rows 0 to 7 are listed.
    for (size_t i = 0; i < table->size() && int64_t(i) < int64_t(SettingsGetInt("MaxUSBDevices", 8)); ++i) {
        const UsbDriverTableEntry& t = (*table)[i];
        UsbDeviceEntry e;
        e.vendorId = t.vendorId;
        e.productId = t.productId;
        e.redirected = t.redirected;
        e.productName = Text(UsbProductName(t.vendorId, t.productId));
        e.manufacturerName = Text(UsbVendorName(t.vendorId));
        g_list.push_back(std::move(e));
    }
    return true;
}

int USB_GetVidPidBusReportedDescriptionDeviceNameList() {
    {
        // Entries that are neither redirected nor disabled are dropped before the query, so they
        // are gone even when libusb fails; the kept ones stay in either case.
        std::lock_guard<std::mutex> guard(g_lock);
        std::vector<UsbDeviceEntry> kept;
        for (UsbDeviceEntry& e : g_list)
            if (e.redirected || e.disabled) kept.push_back(std::move(e));
        g_list = std::move(kept);
    }
    // The query runs without the lock, so other threads are not held up by it but may briefly see
    // the shortened list.
    std::vector<UsbLibDevice> devices;
    if (!GetUsbLibHooks().listDevices(&devices)) return 0;
    std::lock_guard<std::mutex> guard(g_lock);
    for (const UsbLibDevice& d : devices) {
        if (LogLevel.load() > 2)
            LogPrint(LOG_DEBUG, "USB device: %04x:%04x api=%d (%s) sub=%d (%s) ifaceProto=%d (%s)\n", d.vendorId,
                     d.productId, d.apiType, ApiName(d.apiType), d.subApiType, SubApiName(d.subApiType),
                     d.interfaceProtocol, ProtocolName(d.interfaceProtocol));
        if (d.apiType != kUsbApiGeneric && d.apiType != kUsbApiHid) continue;
        // Applies to both accepted api types, not just to HID.
        if (d.interfaceProtocol == 1 || d.interfaceProtocol == 2) continue;
        // Compares with the kept entries as well as those just added. A redirected device thus
        // keeps its old entry and tick, and two identical devices share one entry.
        bool known = false;
        for (const UsbDeviceEntry& e : g_list)
            known = known || (e.vendorId == d.vendorId && e.productId == d.productId);
        if (known) continue;
        UsbDeviceEntry e;
        e.vendorId = d.vendorId;
        e.productId = d.productId;
        e.apiType = d.apiType;
        e.subApiType = d.subApiType;
        e.productName = d.product;
        e.manufacturerName = d.manufacturer;
        g_list.push_back(std::move(e));
    }
    return 1;
}

void RefreshUsbDeviceList() {
    if (UsbDriverModeOn())
        RefreshUsbDriverModeList();
    else
        USB_GetVidPidBusReportedDescriptionDeviceNameList();
}

uint32_t SetUsbDeviceRedirected(size_t index, uint32_t flag) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_list.empty()) return 0;
    if (index >= g_list.size()) return flag;
    g_list[index].redirected = flag;
    // The flag is written to the table row too, because the next driver mode refresh rebuilds the
    // list from the table and would otherwise lose the change.
    if (UsbDriverModeOn()) {
        g_list[index].disabled = SettingsGetInt("USBDevicesExpose", 0) == 0 ? 1 : 0;
        if (g_table && index < g_table->size()) (*g_table)[index].redirected = flag;
    }
    return flag;
}

void SetUsbRedirectedByVidPid(uint16_t vendorId, uint16_t productId, uint32_t flag) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Stops at the first match, which suffices for channel mode, where a refresh adds one entry
    // per id pair. The driver table is not touched.
    for (UsbDeviceEntry& e : g_list) {
        if (e.vendorId == vendorId && e.productId == productId) {
            e.redirected = flag;
            return;
        }
    }
}

void SetDriverTableRedirected(uint16_t portKey, uint32_t flag) {
    size_t index = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_table) return;
        for (index = 0; index < g_table->size(); ++index)
            if ((*g_table)[index].portKey == portKey) break;
        if (index == g_table->size()) return;
        (*g_table)[index].redirected = flag;
    }
    // Called after the lock is released, since it takes the same lock. A row beyond the listed
    // ones, such as row 9 of a list of 8, keeps its flag in the table while the list stays
    // unchanged.
    SetUsbDeviceRedirected(index, flag);
}

bool NeedsUsbDriver(const UsbDeviceEntry& entry) {
    // A device that is generic in both api and sub api is settled without the driver probe; for
    // others the library hook decides.
    if (entry.apiType == kUsbApiGeneric && entry.subApiType == kUsbSubApiGeneric) return false;
    return GetUsbLibHooks().needsDriver(entry.vendorId, entry.productId);
}

std::vector<UsbDriverTableEntry> GetUsbDriverTable() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<UsbDriverTableEntry>* table = TableLocked();
    return table ? *table : std::vector<UsbDriverTableEntry>();
}

bool AddUsbDriverTableDevice(const std::string& hardwareId, uint16_t portKey) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Starts an empty table when there is none, so a device can be added before the list has been
    // asked for.
    if (!g_table) g_table = std::make_unique<std::vector<UsbDriverTableEntry>>();
    return AddTableDeviceLocked(*g_table, hardwareId, portKey);
}

void ResetUsbDeviceLists() {
    std::lock_guard<std::mutex> guard(g_lock);
    // Both stores go together, so the next driver mode use walks the present devices again.
    g_list.clear();
    g_table.reset();
}

// ---- selection ----

void SelectUsbDevicesByPattern(std::set<std::string>* selection, const std::string& pattern) {
    if (pattern.size() > kUsbPatternMax) {
        LogPrint(LOG_ERROR, "USB selection: a pattern longer than %d characters is ignored\n", int(kUsbPatternMax));
        return;
    }
    // Matches are collected apart and merged at the end, so an exception halfway through leaves
    // the caller's selection as it was.
    std::set<std::string> found;
    try {
        // A lone "*" is not a valid ECMAScript expression, as it has nothing to repeat, so it is
        // replaced before compiling.
        const std::regex expression(pattern == "*" ? std::string(".*") : pattern, std::regex::ECMAScript);
        bool empty;
        {
            // The lock is held just for this look, because RefreshUsbDeviceList takes it again.
            std::lock_guard<std::mutex> guard(g_lock);
            empty = g_list.empty();
        }
        if (empty) RefreshUsbDeviceList();
        for (const UsbDeviceEntry& e : GetUsbDeviceList()) {
            const std::string text = e.manufacturerName + " " + e.productName;
            // A search, not a full match: the pattern "Stick" selects "Acme Storage Stick".
            // Matching may throw as well as compiling, which is why the loop is inside the try
            // block.
            if (std::regex_search(text, expression)) found.insert(IdText(e.vendorId, e.productId));
        }
    } catch (const std::exception& error) {
        LogPrint(LOG_ERROR, "USB selection: pattern \"%s\" ignored: %s\n", pattern.c_str(), error.what());
        return;
    }
    selection->insert(found.begin(), found.end());
}

void AddUsbSelectionItems(std::set<std::string>* selection, const std::string& text) {
    // Commas split the text and a colon marks an id pair, so a pattern can contain neither. Pairs
    // are inserted unchecked and need not be in the device list.
    ForEachItem(text, [&](const std::string& item) {
        if (item.find(':') != std::string::npos)
            selection->insert(item);
        else
            SelectUsbDevicesByPattern(selection, item);
    });
}

std::string BuildUsbSelection() {
    // Each of the two sources has its own switch and counts as empty while that is 0.
    const std::string list = SettingsGetInt("DevicesUsbDevRedirectListSelect", 0)
                                 ? SettingsGetString("DevicesUsbDevRedirectList", "")
                                 : "";
    const std::string saved = SettingsGetInt("DevicesUsbDevRedirectUserSelect", 0)
                                  ? SettingsGetString("DevicesUsbRedirectionList", "")
                                  : "";
    std::set<std::string> selection;
    AddUsbSelectionItems(&selection, list);
    // Saved items are taken literally, not as patterns. The set merges repeats: a list of
    // "1234:0001" and saved "1234:0001,1234:0002" give "1234:0001,1234:0002".
    ForEachItem(saved, [&](const std::string& item) { selection.insert(item); });
    return Join(selection);
}

std::string GetRedirectedUsbListText() {
    std::set<std::string> items;
    std::lock_guard<std::mutex> guard(g_lock);
    for (const UsbDeviceEntry& e : g_list)
        if (e.redirected) items.insert(IdText(e.vendorId, e.productId));
    return Join(items);
}

// Overwrites the stored text with the current ticks, so callers must update the list first; with
// nothing ticked an empty text is stored.
void SaveUsbSelection() { SettingsSetGlobalString("DevicesUsbRedirectionList", GetRedirectedUsbListText().c_str()); }

// ---- menu ----

std::string UsbMenuItemText(const UsbDeviceEntry& entry) {
    return "(" + IdText(entry.vendorId, entry.productId) + ") " + entry.manufacturerName + " " + entry.productName;
}

bool RunUsbDeviceCommand(size_t index, void (*busy)(bool on)) {
    if (!UsbDriverModeOn()) {
        // Works on a copy, so the probe below runs without the lock. An index past the end counts
        // as handled, because false would make the caller show the driver notice.
        const std::vector<UsbDeviceEntry> list = GetUsbDeviceList();
        if (index >= list.size()) return true;
        if (list[index].redirected) {
            // Detaching waits for the server's answer, so it must not run on the menu's thread.
            StartUsbDeviceDetachThread(index);
            return true;
        }
        if (busy) busy(true);
        const bool needs = NeedsUsbDriver(list[index]);
        if (busy) busy(false);
        if (needs) return false;
        StartUsbDeviceAttachThread(index);
        return true;
    }
    const std::vector<UsbDriverTableEntry> table = GetUsbDriverTable();
    if (index >= table.size()) return true;
    const UsbDriverModeHooks hooks = GetUsbDriverModeHooks();
    // Refers to the local copy, so the entry handed to the hooks stays unchanged even if they mark
    // the global table.
    const UsbDriverTableEntry& entry = table[index];
    if (!entry.redirected) {
        // With "USBDevicesExpose" at 0 the monitor driver has to be present; a missing hook counts
        // as absent. Unticking a device skips this check.
        if (SettingsGetInt("USBDevicesExpose", 0) == 0 && !(hooks.monitorDriverPresent && hooks.monitorDriverPresent()))
            return false;
        // A record that never went out leaves the device unticked.
        if (hooks.attach && hooks.attach(entry)) SetUsbDeviceRedirected(index, 1);
    } else {
        if (hooks.detach) hooks.detach(entry);
        SetUsbDeviceRedirected(index, 0);
    }
    return true;
}

// ---- threads ----

void StartUsbDeviceAttachThread(size_t index) {
    // A failed start is just logged; the entry and the saved selection stay as they were.
    if (!GetUsbThreadHooks().startThread(AttachThread, reinterpret_cast<void*>(index)))
        LogPrint(LOG_ERROR, "USB: the attach thread did not start\n");
}

void StartUsbDeviceDetachThread(size_t index) {
    if (!GetUsbThreadHooks().startThread(DetachThread, reinterpret_cast<void*>(index)))
        LogPrint(LOG_ERROR, "USB: the detach thread did not start\n");
}

uint32_t UsbAttachDevice(size_t index) {
    uint16_t vendorId, productId;
    if (!EntryIds(index, &vendorId, &productId)) return 1;
    const UsbChannelHooks channel = GetUsbChannelHooks();
    const uint32_t result = channel.attach ? channel.attach(vendorId, productId) : 1;
    // The channel's attach ticks the entry on success, so saving afterwards includes the new
    // device. A failed attach leaves the saved text alone.
    if (result == 0) SaveUsbSelection();
    return result;
}

uint32_t UsbDetachDevice(size_t index, uint32_t timeoutMs) {
    uint16_t vendorId, productId;
    // The ids are resolved once, here. A refresh during the long wait may move entries, so the
    // steps below go by ids and not by index.
    if (!EntryIds(index, &vendorId, &productId)) return 0;
    const UsbThreadHooks window = GetUsbThreadHooks();
    const UsbChannelHooks channel = GetUsbChannelHooks();
    // Window and cursor are taken before the wait, so the closing message goes to the window that
    // got the start message and carries the cursor to restore, even if another window has come to
    // the front.
    void* front = window.foregroundWindow();
    void* cursor = window.currentCursor();
    window.post(front, kUsbDetachStarted, window.waitCursor());
    bool done = false;
    // The order matters: the channel is detached only after the server has released the device. A
    // refusal, a timeout or a missing hook ends in the failed message with the tick and saved
    // selection unchanged.
    if (RequestUsbRelease(WQPRequestWriter::current(), vendorId, productId, timeoutMs) && channel.detach &&
        channel.detach(vendorId, productId) == 0) {
        // Must come before the save, which writes whatever is still ticked; otherwise the detached
        // device would stay in the saved selection.
        SetUsbRedirectedByVidPid(vendorId, productId, 0);
        SaveUsbSelection();
        done = true;
    }
    const uint32_t message = done ? kUsbDetachDone : kUsbDetachFailed;
    window.post(front, message, cursor);
    return message;
}
