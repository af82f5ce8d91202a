// USB driver mode in a session of the program as it is linked and started (ClientStartup, the
// program's handler table and window layer), under Wine against the session test server, whose
// settings turn driver mode on, on a machine with the redirection drivers (the platform layer's
// double): the server's device list holds every present device, root hubs included, and fails
// while a device has no hardware id; the USB menu shows "No Supported Devices" while the driver
// device table cannot be built and the devices once it can.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "../shell/DesktopSession.h"
#include "UsbDriverKit.h"
#include "devices/UsbDeviceList.h"
#include "display/MainWindowWin32.h"
#include "foundation/util/Utf8.h"
#include "protocol/WQPRequestWriter.h"
#include "shell/DesktopServices.h"

namespace {

constexpr uint32_t kRoot = 0x00200001;

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += std::string{digits[c >> 4], digits[c & 15]};
    return out;
}

std::string U32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

std::string Packet(uint8_t op, const std::string& body) {
    return R"({"packet": [)" + std::to_string(op) + R"(, {"hex": ")" + Hex(body) + R"("}]})";
}

// Message 1 making the root window (id, kind 0, x, y, width, height, depth).
std::string RootPacket() {
    std::string body = U32(kRoot) + std::string(5, '\0');
    body += std::string{char(400 & 0xFF), char(400 >> 8), char(300 & 0xFF), char(300 >> 8), 24};
    return Packet(1, body);
}

// Operation 131: the driver-mode USB device 40, and its device list record.
std::string CreateDevice() { return Packet(131, "\x01" + U32(40) + "\x03" + U32(3) + "USB"); }
std::string ListRecord(uint32_t completion) {
    return Packet(131, "\x03" + U32(40) + U32(completion) + U32(5) + U32(0) + U32(4096));
}

UsbDriverKit* g_kit = nullptr;

// The USB menu's device items as the user sees them when the menu opens, before and after the
// device without a hardware id gets one; sampled on the GUI thread while the session runs.
struct MenuSeen {
    bool done = false;
    std::vector<std::string> before, after;
} g_menu;

std::vector<std::string> DeviceItems(HMENU menu) {
    std::vector<std::string> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        const UINT id = GetMenuItemID(menu, i);
        if (id < kUsbMenuFirstDevice || id > kUsbMenuLastDevice) continue;
        WCHAR text[512] = {};
        const int n = GetMenuStringW(menu, UINT(i), text, 512, MF_BYPOSITION);
        items.push_back(WideToUtf8(text, size_t(n > 0 ? n : 0)));
    }
    return items;
}

VOID CALLBACK Sample(HWND, UINT, UINT_PTR, DWORD) {
    HWND main = static_cast<HWND>(GetMainWindow());
    HMENU usb = kvlc::display::UsbDevicesMenu();
    if (g_menu.done || !main || !IsWindow(main) || !usb) return;
    g_menu.done = true;
    SendMessageW(main, WM_INITMENUPOPUP, WPARAM(usb), 0);
    g_menu.before = DeviceItems(usb);
    {
        std::lock_guard<std::mutex> guard(g_kit->lock);
        g_kit->devices[2].hardwareId = "USB\\VID_0781&PID_5567&REV_0100";
    }
    SendMessageW(main, WM_INITMENUPOPUP, WPARAM(usb), 0);
    g_menu.after = DeviceItems(usb);
    WQPRequestWriter::sendWmSyncReply(0);  // the server lists the devices again
}

// The device's answers to the list records: completion id and data.
std::vector<std::pair<uint32_t, std::string>> ListAnswers(const SessionTestPeer& peer) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (const TestPeerRequest& r : peer.requests()) {
        if (r.minor != 96 || r.bytes.size() < 28) continue;
        const auto u32 = [&r](size_t at) {
            return uint32_t(uint8_t(r.bytes[at])) | uint32_t(uint8_t(r.bytes[at + 1])) << 8 |
                   uint32_t(uint8_t(r.bytes[at + 2])) << 16 | uint32_t(uint8_t(r.bytes[at + 3])) << 24;
        };
        if (u32(4) != 3 || u32(16) != kUsbRecordList) continue;
        out.push_back({u32(12), r.bytes.substr(28, u32(24))});
    }
    return out;
}

std::string Entry(uint16_t vendor, uint16_t product, uint16_t portKey) {
    std::string e(16, '\x0E');
    PutLe16(reinterpret_cast<uint8_t*>(&e[0]), vendor);
    PutLe16(reinterpret_cast<uint8_t*>(&e[2]), product);
    PutLe16(reinterpret_cast<uint8_t*>(&e[4]), portKey);
    return e;
}

}  // namespace

TEST_CASE_METHOD(SessionRunFolder, "driver mode lists every present device and builds its menu once it can") {
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"UsbDevices": 1, "MultipleWindowMode": 0, "ShowServerStatus": 0, "ScalingMode": 0},
        "actions": [{"wait": {"minor": 81, "count": 1}}, )" +
                       CreateDevice() + ", " + ListRecord(1) + ", " + RootPacket() + R"(,
                    {"wait": {"minor": 38, "sub_code": 16, "count": 1, "timeout": 60}}, )" +
                       ListRecord(2) + R"(, {"wait": {"minor": 96, "count": 3, "timeout": 30}},
                    {"packet": [56, ""]}]})"));
    // A root hub (no port key), a mouse, and a stick that has no hardware id yet.
    UsbDriverKit kit;
    kit.addDevice("USB\\ROOT_HUB30\\4&1", "USB\\ROOT_HUB30&VID8086&PID1E31&REV0004", "");
    kit.addDevice("USB\\VID_046D&PID_C52B\\5&1", "USB\\VID_046D&PID_C52B&REV_1201", "Port_#0002.Hub_#0001");
    kit.addDevice("USB\\VID_0781&PID_5567\\6&1", "", "Port_#0003.Hub_#0001");
    g_kit = &kit;
    g_menu = MenuSeen{};
    UINT_PTR sampler = 0;
    RunDesktopSession(
        peer, [&kit](ZelDesktop&) { kit.install(); },
        [&sampler](ZelDesktop&) { sampler = SetTimer(nullptr, 0, 50, Sample); });
    KillTimer(nullptr, sampler);
    g_kit = nullptr;

    REQUIRE(g_menu.done);
    CHECK(g_menu.before == std::vector<std::string>{"No Supported Devices"});
    CHECK(g_menu.after == std::vector<std::string>{"(046D:C52B) Logitech, Inc. Unifying Receiver",
                                                   "(0781:5567) SanDisk Corp. Cruzer Blade"});

    // While the stick had no hardware id the listing failed (the request came back as it went);
    // then every device is listed, the root hub with the ids its characters give.
    const std::vector<std::pair<uint32_t, std::string>> lists = ListAnswers(peer);
    REQUIRE(lists.size() == 2);
    CHECK(lists[0] == std::make_pair(uint32_t(1), std::string()));
    CHECK(lists[1].first == 2);
    CHECK(lists[1].second == Entry(0, 0xD808, 0) + Entry(0x046D, 0xC52B, 0x0102) + Entry(0x0781, 0x5567, 0x0103));
}
