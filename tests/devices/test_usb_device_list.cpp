// The USB device list: id names, the driver device table, the channel-mode fill on a libusb double,
// the selection from the settings, the saved selection, the menu commands and the detach handshake.
#include <catch2/catch.hpp>
#include <cjson/cJSON.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/CaptureStream.h"
#include "devices/DeviceRedirectManager.h"
#include "devices/UsbDeviceList.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "platform/UsbLib.h"
#include "protocol/WQPRequestWriter.h"

namespace {

// What ListDouble hands out as libusb's devices. Like the five globals below it, it outlives a
// test case, so Fixture's constructor puts all six back to their starting values.
std::vector<UsbLibDevice> g_devices;
bool g_libusbFails = false;
std::vector<UsbPresentDevice> g_present;
// Record number (13 for attach, 14 for detach) and a copy of the table entry as it stood when the
// hook ran. Because it is a copy, a test can tell whether the redirected flag changed before or
// after the record was sent.
std::vector<std::pair<uint32_t, UsbDriverTableEntry>> g_records;
// The answer of both table hooks. With false they still note the record, so a test can tell "tried
// and not sent" from "not tried".
bool g_recordsGoOut = true;
bool g_needsDriver = false;

// On failure the caller's vector is left as it came, so a list that shrinks in the failing case
// was shortened by the code under test and not by this double.
bool ListDouble(std::vector<UsbLibDevice>* out) {
    if (g_libusbFails) return false;
    *out = g_devices;
    return true;
}
bool NeedsDouble(uint16_t, uint16_t) { return g_needsDriver; }
bool PresentDouble(std::vector<UsbPresentDevice>* out) {
    *out = g_present;
    return true;
}
bool TableAttach(const UsbDriverTableEntry& entry) {
    g_records.emplace_back(13, entry);
    return g_recordsGoOut;
}
bool TableDetach(const UsbDriverTableEntry& entry) {
    g_records.emplace_back(14, entry);
    return g_recordsGoOut;
}

// The sub type follows from the API type: generic devices get the generic sub type, hubs and HID
// devices the "not set" one. For HID devices the protocol 1 means a keyboard and 2 a mouse, which
// the channel-mode fill leaves out.
UsbLibDevice Device(uint16_t vendor, uint16_t product, int32_t api, int32_t protocol, const char* maker,
                    const char* name) {
    UsbLibDevice d;
    d.vendorId = vendor;
    d.productId = product;
    d.apiType = api;
    d.subApiType = api == kUsbApiGeneric ? kUsbSubApiGeneric : kUsbSubApiNotSet;
    d.interfaceProtocol = protocol;
    d.manufacturer = maker;
    d.product = name;
    return d;
}

// Always claims a hardware id, even for an empty string. A device without one has to be built by
// hand, as the dropped-table section does.
UsbPresentDevice Present(uint16_t portKey, const std::string& hardwareId) {
    UsbPresentDevice d;
    d.portKey = portKey;
    d.hasHardwareId = true;
    d.hardwareId = hardwareId;
    return d;
}

// Settings, hooks and device lists are all process-wide, so each test case gets them reset here
// and put back afterwards. A test that fails half-way is covered too, since the destructor still
// runs.
struct Fixture {
    std::filesystem::path dir;
    Fixture() {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kvlc-usb-XXXXXX";
        dir = mkdtemp(pattern);
        Settings("{}");
        // 0 selects channel mode, where the list is filled from libusb; the driver-mode cases set
        // 1 themselves before they refresh the list.
        AppliedSettings.usbRedirection = 0;
        g_devices.clear();
        g_present.clear();
        g_records.clear();
        g_recordsGoOut = true;
        g_libusbFails = g_needsDriver = false;
        SetUsbLibHooks({ListDouble, NeedsDouble});
        UsbDriverModeHooks driver;
        driver.presentDevices = PresentDouble;
        driver.attach = TableAttach;
        driver.detach = TableDetach;
        SetUsbDriverModeHooks(driver);
        // Drops whatever an earlier test case built. The driver table is built only once, so
        // without this the doubles installed above might not be asked at all.
        ResetUsbDeviceLists();
    }
    ~Fixture() {
        // The writer is a local of the test body and is already destroyed when this runs, so the
        // global pointer to it must not stay behind.
        WQPRequestWriter::setCurrent(nullptr);
        SetUsbLibHooks({});
        SetUsbDriverModeHooks({});
        SetUsbChannelHooks({});
        SetUsbThreadHooks({});
        ResetUsbDeviceLists();
        AppliedSettings.usbRedirection = 0;
        SettingsResetForTest();
        std::filesystem::remove_all(dir);
    }
    // The saved selection is written into the fixture's folder.
    void Settings(const char* json) {
        // Each call replaces the settings as a whole. The selection test calls this once per case
        // and relies on no key of the previous case being left over.
        SettingsResetForTest();
        SetSettingsDirectory(dir.c_str());
        SettingsStoreLoad(cJSON_Parse(json));
    }
};

// Gives the ids in list order, without sorting, so the tests can check the order of entries as
// well. 0x0781 and 0x5567 become "0781:5567", nine characters and a zero, which fits the buffer.
std::vector<std::string> Ids(const std::vector<UsbDeviceEntry>& list) {
    std::vector<std::string> out;
    char text[16];
    for (const UsbDeviceEntry& e : list) {
        snprintf(text, sizeof text, "%04X:%04X", e.vendorId, e.productId);
        out.push_back(text);
    }
    return out;
}

}  // namespace

TEST_CASE("USB id names come from the built-in lists, first record winning") {
    REQUIRE(UsbVendorName(0x046D) != nullptr);
    CHECK(std::string(UsbVendorName(0x046D)) == "Logitech, Inc.");
    REQUIRE(UsbProductName(0x046D, 0xC52B) != nullptr);
    CHECK(std::string(UsbProductName(0x046D, 0xC52B)) == "Unifying Receiver");
    // A product id of one vendor is not another vendor's product.
    CHECK(UsbProductName(0x1D6B, 0xC52B) == nullptr);
    CHECK(UsbVendorName(0x0000) == nullptr);
    // The tables end where the list's vendor section ends: classes and languages are not vendors.
    size_t vendors = 0, products = 0;
    // The two tables end differently: the vendor table at a record with id 0, the product table at
    // a record without a name. That is also why vendor 0 can have no name.
    for (const UsbVendorRecord* r = UsbVendorTable; r->vendorId; ++r) ++vendors;
    for (const UsbProductRecord* r = UsbProductTable; r->name; ++r) ++products;
    CHECK(vendors > 3000);
    CHECK(products > 15000);
}

TEST_CASE_METHOD(Fixture, "The driver device table takes named, non-hub devices once per port key") {
    // 1d6b:0002 is "Linux Foundation : 2.0 root hub"; ffff:ffff is unknown; 046d:ffff has no product name.
    g_present = {Present(1, "USB\\VID_046D&PID_C52B&REV_1201"),
                 Present(2, "USB\\VID_1D6B&PID_0002&REV_0515"),
                 Present(3, "USB\\VID_FFFF&PID_FFFF&REV_0001"),
                 Present(4, "USB\\VID_046D&PID_FFF0&REV_0001"),
                 Present(0, "USB\\VID_0781&PID_5567&REV_0100"),  // no port key: not walked
                 Present(5, "USB\\VID_0781&PID_5567&REV_0100"),
                 Present(5, "USB\\VID_0781&PID_5567&REV_0100"),
                 Present(6, "USB\\VID_04")};
    // Of the eight devices only those with keys 1 and 5 remain. Key 2 is a hub by its name, 3 has
    // no known vendor, 4 no known product, the second 5 repeats a key already taken, and the id of
    // 6 breaks off before its product part.
    const std::vector<UsbDriverTableEntry> table = GetUsbDriverTable();
    REQUIRE(table.size() == 2);
    CHECK(table[0].vendorId == 0x046D);
    CHECK(table[0].productId == 0xC52B);
    CHECK(table[0].portKey == 1);
    CHECK(table[0].zero == 0);
    CHECK(table[0].redirected == 0);
    CHECK(table[0].present == 1);
    CHECK(table[1].portKey == 5);

    SECTION("built once: later walks change nothing") {
        g_present.push_back(Present(9, "USB\\VID_0781&PID_5581&REV_0100"));
        CHECK(GetUsbDriverTable().size() == 2);
    }
    // One bare device costs the whole table, not just its own entry. An empty table does not count
    // as built, so the next refresh walks the devices again: the two good entries plus the
    // repaired one make 3.
    SECTION("a device without a hardware id drops the table until a walk can build it") {
        ResetUsbDeviceLists();
        UsbPresentDevice bare;
        bare.portKey = 7;
        g_present.push_back(bare);
        CHECK(GetUsbDriverTable().empty());
        CHECK_FALSE(RefreshUsbDriverModeList());
        CHECK(GetUsbDeviceList().empty());
        g_present.back().hasHardwareId = true;
        g_present.back().hardwareId = "USB\\VID_0781&PID_5581&REV_0100";
        CHECK(RefreshUsbDriverModeList());
        CHECK(GetUsbDriverTable().size() == 3);
        CHECK(GetUsbDeviceList().size() == 3);
    }
}

TEST_CASE_METHOD(Fixture, "The driver device table stops at 255 entries") {
    // All 300 devices share the same ids and differ only in port key. Duplicates are judged by the
    // key, so none of them is dropped before the limit of 255 cuts the table.
    for (uint16_t key = 1; key <= 300; ++key) g_present.push_back(Present(key, "USB\\VID_046D&PID_C52B&REV_1201"));
    CHECK(GetUsbDriverTable().size() == kUsbDriverTableMax);
}

TEST_CASE_METHOD(Fixture, "The driver-mode list shows at most MaxUSBDevices entries, named from the lists") {
    AppliedSettings.usbRedirection = 1;
    // The limit applies to the visible list only: the table behind it still holds all 5 devices
    // while the list shows 2.
    Settings(R"({"MaxUSBDevices": 2})");
    for (uint16_t key = 1; key <= 5; ++key) g_present.push_back(Present(key, "USB\\VID_0781&PID_5567&REV_0100"));
    REQUIRE(GetUsbDriverTable().size() == 5);
    RefreshUsbDeviceList();
    const std::vector<UsbDeviceEntry> list = GetUsbDeviceList();
    REQUIRE(list.size() == 2);
    CHECK(list[0].manufacturerName == "SanDisk Corp.");
    CHECK(list[0].productName == "Cruzer Blade");
    CHECK(UsbMenuItemText(list[0]) == "(0781:5567) SanDisk Corp. Cruzer Blade");
}

TEST_CASE_METHOD(Fixture, "Driver-mode menu commands send records 13 and 14 and mirror the flags") {
    AppliedSettings.usbRedirection = 1;
    // List index 0 stands for port key 0x21 and index 1 for 0x22. The commands take the index,
    // while the records and SetDriverTableRedirected identify a device by its port key.
    g_present = {Present(0x21, "USB\\VID_0781&PID_5567&REV_0100"), Present(0x22, "USB\\VID_046D&PID_C52B&REV_1201")};
    RefreshUsbDeviceList();

    SECTION("without the monitor driver and with USBDevicesExpose 0 the driver notice is asked for") {
        CHECK_FALSE(RunUsbDeviceCommand(1, nullptr));
        CHECK(g_records.empty());
    }
    SECTION("exposed: attach, then detach") {
        Settings(R"({"USBDevicesExpose": 1})");
        CHECK(RunUsbDeviceCommand(1, nullptr));
        REQUIRE(g_records.size() == 1);
        CHECK(g_records[0].first == 13);
        CHECK(g_records[0].second.portKey == 0x22);
        // The hook gets the entry as it was before the change: 0 in the attach record here and 1
        // in the detach record below. The flags in the list and in the table change only after the
        // hook has answered.
        CHECK(g_records[0].second.redirected == 0);
        CHECK(GetUsbDeviceList()[1].redirected == 1);
        CHECK(GetUsbDeviceList()[1].disabled == 0);
        CHECK(GetUsbDriverTable()[1].redirected == 1);

        CHECK(RunUsbDeviceCommand(1, nullptr));
        REQUIRE(g_records.size() == 2);
        CHECK(g_records[1].first == 14);
        CHECK(g_records[1].second.redirected == 1);
        CHECK(GetUsbDeviceList()[1].redirected == 0);
        // An index past the table does nothing.
        CHECK(RunUsbDeviceCommand(7, nullptr));
        CHECK(g_records.size() == 2);
    }
    // The two directions treat a failed send differently. An attach that did not go out leaves
    // both flags at 0, while a detach clears them even though its record did not go out either.
    SECTION("without a session device: an attach stays unticked, a detach unticks all the same") {
        Settings(R"({"USBDevicesExpose": 1})");
        g_recordsGoOut = false;
        CHECK(RunUsbDeviceCommand(0, nullptr));
        CHECK(g_records.size() == 1);
        CHECK(GetUsbDeviceList()[0].redirected == 0);
        CHECK(GetUsbDriverTable()[0].redirected == 0);
        // Sets the flags without sending a record, so the count stays at 1 and the next command,
        // seeing a ticked entry, takes the detach path and brings it to 2.
        SetDriverTableRedirected(0x21, 1);
        CHECK(RunUsbDeviceCommand(0, nullptr));
        REQUIRE(g_records.size() == 2);
        CHECK(g_records[1].first == 14);
        CHECK(GetUsbDeviceList()[0].redirected == 0);
        CHECK(GetUsbDriverTable()[0].redirected == 0);
    }
    SECTION("bind and release by port key; not exposed devices become disabled") {
        SetDriverTableRedirected(0x21, 1);
        CHECK(GetUsbDriverTable()[0].redirected == 1);
        CHECK(GetUsbDeviceList()[0].redirected == 1);
        // USBDevicesExpose is not set in this section, so a bind also disables the menu entry. In
        // the exposed section above, disabled stays 0.
        CHECK(GetUsbDeviceList()[0].disabled == 1);
        SetDriverTableRedirected(0x99, 1);  // no such port key
        CHECK(GetUsbDeviceList()[1].redirected == 0);
    }
}

TEST_CASE_METHOD(Fixture, "The channel-mode fill keeps what libusb serves once per id, without keyboards and mice") {
    g_devices = {Device(0x0781, 0x5567, kUsbApiGeneric, 0, "SanDisk", "Cruzer"),
                 Device(0x046D, 0xC52B, kUsbApiHid, 0, "Logitech", "Unifying Receiver"),
                 Device(0x046D, 0xC077, kUsbApiHid, 2, "Logitech", "Mouse"),
                 Device(0x04F2, 0x0833, kUsbApiHid, 1, "Chicony", "Keyboard"),
                 Device(0x1D6B, 0x0002, kUsbApiHub, 0, "Linux", "Root hub"),
                 Device(0x0781, 0x5567, kUsbApiGeneric, 0, "SanDisk", "Cruzer (second)")};
    // Six devices give two entries: the mouse, the keyboard and the hub are left out, and the
    // second 0781:5567 is a repeat. The first one wins, which is why the name stays "Cruzer".
    CHECK(USB_GetVidPidBusReportedDescriptionDeviceNameList() == 1);
    std::vector<UsbDeviceEntry> list = GetUsbDeviceList();
    CHECK(Ids(list) == std::vector<std::string>{"0781:5567", "046D:C52B"});
    CHECK(list[0].productName == "Cruzer");
    CHECK(list[1].apiType == kUsbApiHid);

    // The refresh first drops 0781:5567, which is neither redirected nor disabled, and keeps the
    // ticked 046D:C52B at the front. libusb reports that one again, but it is not added twice, so
    // only 0483:5740 follows.
    SECTION("a refresh keeps only redirected and disabled entries, then adds after them") {
        SetUsbDeviceRedirected(1, 1);
        g_devices = {Device(0x0483, 0x5740, kUsbApiGeneric, 0, "ST", "Virtual COM"),
                     Device(0x046D, 0xC52B, kUsbApiHid, 0, "Logitech", "Unifying Receiver")};
        CHECK(USB_GetVidPidBusReportedDescriptionDeviceNameList() == 1);
        list = GetUsbDeviceList();
        CHECK(Ids(list) == std::vector<std::string>{"046D:C52B", "0483:5740"});
        CHECK(list[0].redirected == 1);
    }
    SECTION("libusb failing leaves the list after its first step") {
        SetUsbDeviceRedirected(0, 1);
        // The list is trimmed before libusb is asked, so even a failing refresh loses the unticked
        // 046D:C52B, while the ticked 0781:5567 stays.
        g_libusbFails = true;
        CHECK(USB_GetVidPidBusReportedDescriptionDeviceNameList() == 0);
        CHECK(Ids(GetUsbDeviceList()) == std::vector<std::string>{"0781:5567"});
    }
    SECTION("the saved selection lists the redirected entries in ascending order") {
        SetUsbRedirectedByVidPid(0x046D, 0xC52B, 1);
        SetUsbRedirectedByVidPid(0x0781, 0x5567, 1);
        // Ascending by text, not in list order: 0781:5567 comes first in the list but second here.
        CHECK(GetRedirectedUsbListText() == "046D:C52B,0781:5567");
        SaveUsbSelection();
        CHECK(SettingsGetString("DevicesUsbRedirectionList", "?") == "046D:C52B,0781:5567");
        SetUsbRedirectedByVidPid(0x046D, 0xC52B, 0);
        SetUsbRedirectedByVidPid(0x0781, 0x5567, 0);
        SaveUsbSelection();
        // The default "?" tells a stored empty text from a missing key. Saving with nothing ticked
        // has to write the empty selection, or the old one would come back later.
        CHECK(SettingsGetString("DevicesUsbRedirectionList", "?").empty());
    }
    SECTION("only HID devices that answer no report descriptor need the drivers") {
        // This double answers true for every id, so the false for the generic device must come
        // from NeedsUsbDriver itself looking at the API type.
        g_needsDriver = true;
        CHECK_FALSE(NeedsUsbDriver(list[0]));  // generic: never
        CHECK(NeedsUsbDriver(list[1]));
        CHECK_FALSE(RunUsbDeviceCommand(1, nullptr));
    }
    SECTION("a flag on an empty list answers 0") {
        ResetUsbDeviceLists();
        CHECK(SetUsbDeviceRedirected(0, 1) == 0);
    }
}

TEST_CASE_METHOD(Fixture, "The selection joins list pairs, name patterns and the saved selection") {
    g_devices = {Device(0x046D, 0xC52B, kUsbApiHid, 0, "Logitech", "Unifying Receiver"),
                 Device(0x046D, 0x0825, kUsbApiGeneric, 0, "Logitech", "Webcam C270"),
                 Device(0x0781, 0x5567, kUsbApiGeneric, 0, "SanDisk", "Cruzer Blade"),
                 Device(0x0483, 0x5740, kUsbApiGeneric, 0, "STMicro", "Virtual COM Port")};
    // One character longer than a pattern may be, so it is skipped purely for its length.
    const std::string tooLong(kUsbPatternMax + 1, 'x');
    // Settings as JSON and the selection expected from them: unique ids in ascending text order,
    // joined by commas. A device named by a pair and matched by a pattern too appears once, as
    // 046D:C52B does in the second case.
    struct Case {
        std::string settings;
        std::string selection;
    } cases[] = {
        // A pair selects even when no such device is present (and the list is not filled for it).
        {R"({"DevicesUsbDevRedirectListSelect": 1, "DevicesUsbDevRedirectList": "046D:C52B"})", "046D:C52B"},
        {R"({"DevicesUsbDevRedirectListSelect": 1, "DevicesUsbDevRedirectList": "Logitech,046D:C52B"})",
         "046D:0825,046D:C52B"},
        {R"({"DevicesUsbDevRedirectListSelect": 1, "DevicesUsbDevRedirectList": "*"})",
         "046D:0825,046D:C52B,0483:5740,0781:5567"},
        {R"({"DevicesUsbDevRedirectListSelect": 1, "DevicesUsbDevRedirectList": "^San.*Blade$,Port"})",
         "0483:5740,0781:5567"},
        // Case-sensitive, searched anywhere.
        {R"({"DevicesUsbDevRedirectListSelect": 1, "DevicesUsbDevRedirectList": "logitech,cam C"})", "046D:0825"},
        // Empty items select nothing.
        {R"({"DevicesUsbDevRedirectListSelect": 1, "DevicesUsbDevRedirectList": ",,"})", ""},
        // Invalid and over-long patterns select nothing; the other items still count.
        {R"({"DevicesUsbDevRedirectListSelect": 1, "DevicesUsbDevRedirectList": "([,SanDisk"})", "0781:5567"},
        {R"({"DevicesUsbDevRedirectListSelect": 1, "DevicesUsbDevRedirectList": ")" + tooLong + R"(,0001:0002"})",
         "0001:0002"},
        // The list without its select flag is not read.
        {R"({"DevicesUsbDevRedirectList": "*"})", ""},
        // The saved selection joins unchanged when its flag is set.
        {R"({"DevicesUsbDevRedirectUserSelect": 1, "DevicesUsbRedirectionList": "0781:5567,0001:0002",
            "DevicesUsbDevRedirectListSelect": 1, "DevicesUsbDevRedirectList": "SanDisk"})",
         "0001:0002,0781:5567"},
        {R"({"DevicesUsbRedirectionList": "0781:5567"})", ""},
    };
    // The lists are reset for each case, so a pattern always starts from an empty list and has to
    // fill it from libusb again. "^San.*Blade$" shows that a pattern is held against maker and
    // product together, since neither name alone has both ends.
    for (const Case& c : cases) {
        INFO(c.settings);
        ResetUsbDeviceLists();
        Settings(c.settings.c_str());
        CHECK(BuildUsbSelection() == c.selection);
    }
}

TEST_CASE_METHOD(Fixture, "A pattern fills an empty list for the current mode first") {
    g_devices = {Device(0x0781, 0x5567, kUsbApiGeneric, 0, "SanDisk", "Cruzer Blade")};
    std::set<std::string> selection;
    // The list is empty at this point and no refresh was called, so the match is possible only
    // because the function fills the list itself, here from libusb because the mode is 0.
    SelectUsbDevicesByPattern(&selection, "Cruzer");
    CHECK(selection == std::set<std::string>{"0781:5567"});
    CHECK(GetUsbDeviceList().size() == 1);
}

namespace {
std::vector<std::pair<uint32_t, void*>> g_posts;
uint32_t g_detachResult = 0;
int g_detachCalls = 0;
void PostDouble(void*, uint32_t message, void* cursor) { g_posts.emplace_back(message, cursor); }
// Three different made-up pointer values for window and cursors. They are only compared, never
// followed; PostDouble ignores the window, so only the two cursor values show up in the checks.
void* Front() { return reinterpret_cast<void*>(0x10); }
void* Cursor() { return reinterpret_cast<void*>(0x20); }
void* Wait() { return reinterpret_cast<void*>(0x30); }
// Counts its calls, because the test must show that the channel is not asked at all when the
// server has not agreed to the release.
uint32_t DetachDouble(uint16_t, uint16_t) {
    ++g_detachCalls;
    return g_detachResult;
}
// Accepts only vendor 0x0781, and on success ticks the entry itself, since in this test the attach
// hook is what sets the flag.
uint32_t AttachDouble(uint16_t vendor, uint16_t product) {
    if (vendor != 0x0781) return 1;
    SetUsbRedirectedByVidPid(vendor, product, 1);
    return 0;
}
}  // namespace

// A detach posts "started" with the wait cursor, asks the server for the release, then asks the
// channel, and at last posts the result with the earlier cursor. The entry is unticked only if the
// server says yes for this very device and the channel then answers 0.
TEST_CASE_METHOD(Fixture, "Attach and detach: the release handshake decides") {
    g_devices = {Device(0x0781, 0x5567, kUsbApiGeneric, 0, "SanDisk", "Cruzer"),
                 Device(0x046D, 0xC52B, kUsbApiHid, 0, "Logitech", "Unifying Receiver")};
    USB_GetVidPidBusReportedDescriptionDeviceNameList();
    UsbThreadHooks window;
    window.post = PostDouble;
    window.foregroundWindow = Front;
    window.currentCursor = Cursor;
    window.waitCursor = Wait;
    SetUsbThreadHooks(window);
    UsbChannelHooks channel;
    channel.attach = AttachDouble;
    channel.detach = DetachDouble;
    SetUsbChannelHooks(channel);
    g_posts.clear();
    g_detachCalls = 0;
    g_detachResult = 0;

    CHECK(UsbAttachDevice(0) == 0);
    CHECK(UsbAttachDevice(1) == 1);
    CHECK(GetUsbDeviceList()[0].redirected == 1);
    CHECK(GetUsbDeviceList()[1].redirected == 0);
    CHECK(SettingsGetString("DevicesUsbRedirectionList", "") == "0781:5567");

    // The cases run on one shared list, and the first four must leave the entry ticked for the
    // next one. Only "released" unticks it, so it has to stay the last.
    struct Case {
        const char* what;
        UsbReleaseAnswer answer;
        bool answered;
        uint32_t detach;
        uint32_t message;
        int detachCalls;
    } cases[] = {
        {"no answer", {1, 0x0781, 0x5567}, false, 0, kUsbDetachFailed, 0},
        {"another device", {1, 0x0781, 0x5568}, true, 0, kUsbDetachFailed, 0},
        {"the server says no", {0, 0x0781, 0x5567}, true, 0, kUsbDetachFailed, 0},
        {"the channel keeps it", {1, 0x0781, 0x5567}, true, 1, kUsbDetachFailed, 1},
        {"released", {1, 0x0781, 0x5567}, true, 0, kUsbDetachDone, 1},
    };
    // The session's writer carries the release request; the server answers once it is out.
    CaptureStream sink;
    WQPRequestWriter writer(&sink, nullptr, 0x91, 0);
    // UsbDetachDevice is not given a writer; it finds the session's one through this pointer.
    WQPRequestWriter::setCurrent(&writer);
    for (const Case& c : cases) {
        INFO(c.what);
        g_posts.clear();
        g_detachCalls = 0;
        g_detachResult = c.detach;
        std::thread server([&] {
            if (!c.answered) return;
            while (writer.queue()->count() == 0) std::this_thread::yield();
            PostUsbReleaseAnswer(c.answer);
        });
        // Any answer ends the wait at once: the long bound only matters on a loaded machine, where
        // the server's thread may not run within the 100 ms the unanswered case waits.
        CHECK(UsbDetachDevice(0, c.answered ? 30000 : 100) == c.message);
        server.join();
        // Empties the queue as well as returning the request. Otherwise the next case's server
        // thread would see a non-zero count from the old request and answer before the new one is
        // out.
        const std::vector<std::vector<uint8_t>> sent = DrainQueuedRequests(writer);
        REQUIRE(sent.size() == 1);
        // device id 0, kind 3, event 1, the two ids
        CHECK(std::vector<uint8_t>(sent[0].begin() + 8, sent[0].end()) ==
              std::vector<uint8_t>{0, 0, 0, 0, 3, 0, 1, 0, 8, 0, 0, 0, 0x81, 0x07, 0, 0, 0x67, 0x55, 0, 0});
        CHECK(g_detachCalls == c.detachCalls);
        REQUIRE(g_posts.size() == 2);
        CHECK(g_posts[0] == std::make_pair(kUsbDetachStarted, Wait()));
        CHECK(g_posts[1] == std::make_pair(c.message, Cursor()));
        CHECK(GetUsbDeviceList()[0].redirected == (c.message == kUsbDetachDone ? 0u : 1u));
    }
    CHECK(SettingsGetString("DevicesUsbRedirectionList", "?").empty());
    // Without a session nothing can release the device: failed at once, still redirected.
    WQPRequestWriter::setCurrent(nullptr);
    // The last case above released the device, so it is ticked again here; otherwise the check
    // that it stays redirected would prove nothing.
    SetUsbRedirectedByVidPid(0x0781, 0x5567, 1);
    g_posts.clear();
    g_detachCalls = 0;
    CHECK(UsbDetachDevice(0, 10000) == kUsbDetachFailed);
    CHECK(g_detachCalls == 0);
    CHECK(GetUsbDeviceList()[0].redirected == 1);
    // An entry without ids (past the list) ends at once.
    g_posts.clear();
    // The list has two entries, so index 9 has no ids. The call returns 0 without posting even the
    // "started" message.
    CHECK(UsbDetachDevice(9, 100) == 0);
    CHECK(g_posts.empty());
}

TEST_CASE("Devices are classified by their descriptors") {
    struct Case {
        uint8_t deviceClass;
        std::vector<uint8_t> interfaces;
        int32_t api, sub;
    } cases[] = {
        {9, {9}, kUsbApiHub, kUsbSubApiNotSet},
        {0, {3}, kUsbApiHid, kUsbSubApiNotSet},
        {0, {8, 3}, kUsbApiHid, kUsbSubApiNotSet},
        {0, {8}, kUsbApiGeneric, kUsbSubApiGeneric},
        {0xEF, {0x0E, 0x01}, kUsbApiGeneric, kUsbSubApiGeneric},
        {0xFF, {0xFF}, kUsbApiGeneric, kUsbSubApiGeneric},
        {0, {}, kUsbApiUnsupported, 0},
    };
    // Both outputs start at -9, so the case without interfaces also shows that they are written.
    // One HID interface is enough, wherever it stands: {8, 3} counts as HID although storage comes
    // first.
    for (const Case& c : cases) {
        int32_t api = -9, sub = -9;
        UsbLibClassify(c.deviceClass, c.interfaces, &api, &sub);
        CHECK(api == c.api);
        CHECK(sub == c.sub);
    }
}

TEST_CASE("libusb lists no device on this machine") {
    // Hooks left empty stand for the real libusb functions, which is why both can be called below.
    SetUsbLibHooks({});
    std::vector<UsbLibDevice> devices;
    // Either libusb cannot start here or it finds nothing it can open.
    const bool listed = GetUsbLibHooks().listDevices(&devices);
    CHECK(devices.empty());
    (void)listed;
    CHECK_FALSE(GetUsbLibHooks().needsDriver(0x046D, 0xC52B));
}
