// The USB redirection channel: FreeRDP's urbdrc plug-in loaded through the add-in table into a
// dynamic channel manager, attach and detach by vendor and product id (no USB device exists on
// the test machine), and libusb's log lines into the log sink.
#include <catch2/catch.hpp>
#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/DynamicChannels.h"
#include "devices/UsbChannel.h"
#include "devices/UsbDeviceList.h"
#include "devices/VirtualChannel.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"

namespace {

std::vector<std::string> g_lines;
void Sink(const char* text, int64_t length) { g_lines.emplace_back(text, size_t(length)); }

}  // namespace

TEST_CASE("Without a channel manager attach and detach do nothing") {
    InstallUsbChannel();
    CHECK(AttachUsbDeviceToChannel(0x0781, 0x5567) == 1);
    CHECK(AttachUsbDeviceLocked(nullptr, 0x0781, 0x5567) == 1);
    // A failed detach shows the wait cursor too, before and after.
    UsbThreadHooks window;
    window.waitCursor = []() -> void* { return &g_lines; };
    window.setCursor = [](void* cursor) { g_lines.push_back(cursor == &g_lines ? "wait" : "other"); };
    SetUsbThreadHooks(window);
    g_lines.clear();
    CHECK(DetachUsbDeviceFromChannel(nullptr, 0x0781, 0x5567) == 1);
    CHECK(g_lines == std::vector<std::string>{"wait", "wait"});
    SetUsbThreadHooks(UsbThreadHooks{});
    CHECK(del_device_dont_close_channel(nullptr, kUsbMatchVendor | kUsbMatchProduct, 0, 0, 0x0781, 0x5567) == 0);
    const UsbChannelHooks hooks = GetUsbChannelHooks();
    REQUIRE(hooks.detach);
    CHECK(hooks.detach(0x0781, 0x5567) == 1);
}

TEST_CASE("The library's urbdrc runs in the dynamic channel manager and finds no device here") {
    SettingsResetForTest();
    SettingsStoreLoad(cJSON_Parse("{}"));
    ResetUsbDeviceLists();
    InstallUsbChannel();
    REQUIRE(UsbChannelRecordsKnown());  // the FreeRDP 2.11 of this machine
    drdynvc_plugin owner;
    auto manager = std::make_unique<dvcman>(&owner);
    owner.manager = manager.get();
    REQUIRE(manager->load(addin_argv_from_list("urbdrc;id:;")) == 0);
    REQUIRE(manager->pluginCount() == 1);
    REQUIRE(manager->init() == 0);
    // Its listener is the control channel's.
    CHECK(manager->listenerNames() == std::vector<std::string>{"URBDRC"});

    // A device that is not present: the manager's answer, and the entry ticked only on 0.
    const uint32_t result = AttachUsbDeviceLocked(manager.get(), 0x0781, 0x5567);
    CHECK(result == 0);
    // Nothing registered: the detach's walk finds nothing and still reports the manager's answer.
    CHECK(DetachUsbDeviceFromChannel(manager.get(), 0x0781, 0x5567) == 0);
    void* devices = UsbChannelDeviceManager(manager.get());
    REQUIRE(devices);
    // Flags that select no criterion match no device; the walk still answers 1.
    CHECK(del_device_dont_close_channel(devices, 0, 0, 0, 0, 0) == 1);
    CHECK(del_device_dont_close_channel(devices, kUsbMatchBus | kUsbMatchAddress, 1, 2, 0, 0) == 1);
    // The entry stays as it was when the attach answers otherwise; ticked on 0.
    CHECK(GetUsbDeviceList().empty());
    manager.reset();
}

TEST_CASE("libusb's log lines reach the log sink unchanged") {
    LogSinkFn before = LogSink.exchange(Sink);
    g_lines.clear();
    UsbLibusbLogCallback(nullptr, 1, "libusb: warning [op] text\n");
    LogSink.store(nullptr);
    UsbLibusbLogCallback(nullptr, 1, "dropped\n");
    LogSink.store(before);
    CHECK(g_lines == std::vector<std::string>{"libusb: warning [op] text\n"});
}
