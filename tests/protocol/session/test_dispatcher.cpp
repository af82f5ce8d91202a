/*
 * Checks that a session dispatcher destroys the devices it holds, and that it sizes the receive
 * buffer of its datagram channel from a setting. The first case counts destructor calls in a
 * global. The second changes the global ports, buffer size and settings store, and sets the ports
 * and resets the store at its end for the cases that follow.
 */
#include <catch2/catch.hpp>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "devices/DeviceRedirectManager.h"
#include "foundation/network/ZelUdpSocket.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/ZelDispatcher.h"

namespace {

int g_destroyed = 0;

class CountedDevice : public DeviceRedirect {
public:
    explicit CountedDevice(uint32_t id) : DeviceRedirect(id, 1, "") {}
    ~CountedDevice() override { ++g_destroyed; }
};

}  // namespace

TEST_CASE("the dispatcher's destructor destroys the device manager with its devices") {
    g_destroyed = 0;
    auto* dispatcher = new ZelDispatcher(nullptr, nullptr);
    CHECK(dispatcher->chunkBuffer != nullptr);
    // The manager is handed over as a raw pointer and deleted with the dispatcher; its three
    // devices must go with it, which brings the counter from 0 to 3.
    dispatcher->deviceRedirect = new DeviceRedirectManager(nullptr);
    for (uint32_t id : {1u, 2u, 3u}) dispatcher->deviceRedirect->devices[id].reset(new CountedDevice(id));
    delete dispatcher;
    CHECK(g_destroyed == 3);
}

TEST_CASE("the datagram channel's receive buffer follows DesktopUdpBufferSizeKB") {
    // Nothing answers on the server port: the channel is not kept, but its buffer size is set.
    g_udpServerPort = 9;
    g_udpLocalPort = 0;
    struct Case {
        const char* settings;
        int32_t bytes;
    };
    // The setting counts units of 1024 bytes and may be a number or a string: 512 * 1024 = 524288.
    // A list, a missing setting or a missing store gives 4096 * 1024 = 4194304.
    const Case cases[] = {
        {R"({"DesktopUdpBufferSizeKB": "512"})", 524288},
        {R"({"DesktopUdpBufferSizeKB": 256})", 262144},
        {R"({"DesktopUdpBufferSizeKB": [1]})", 4194304},
        {R"({})", 4194304},
        {nullptr, 4194304},  // no settings store
    };
    for (const Case& c : cases) {
        CAPTURE(c.settings ? c.settings : "none");
        SettingsResetForTest();
        if (c.settings) REQUIRE(SettingsStoreReplaceJson(c.settings, strlen(c.settings)));
        // Zeroed for each row, so a size left by the row before cannot pass for this one's.
        g_udpBufferSize = 0;
        ZelDispatcher dispatcher(nullptr, nullptr);
        dispatcher.connInfo = WQConnInfo("127.0.0.1", 5510);
        const auto start = std::chrono::steady_clock::now();
        dispatcher.connectUdp();
        CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(12));
        CHECK(g_udpBufferSize.load() == c.bytes);
        CHECK(dispatcher.udpSocket == nullptr);
    }
    SettingsResetForTest();
    g_udpServerPort = 54321;
    g_udpLocalPort = 54321;
}
