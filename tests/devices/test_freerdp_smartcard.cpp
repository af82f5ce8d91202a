#include <catch2/catch.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "../common/Bytes.h"
#include "PrivatePcscd.h"
#include "devices/DynamicChannels.h"
#include "devices/FreeRdpSmartcard.h"
#include "devices/RdpdrCore.h"

namespace {

// The device manager's sends, as the service completes requests on its own thread.
struct Replies {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::vector<uint8_t>> sent;
    ChannelSendFn send() {
        return [this](ChannelStream& pdu) {
            std::lock_guard<std::mutex> guard(lock);
            sent.emplace_back(pdu.data(), pdu.data() + pdu.position());
            arrived.notify_all();
            return uint32_t(0);
        };
    }
    std::vector<uint8_t> next(size_t index) {
        std::unique_lock<std::mutex> guard(lock);
        arrived.wait_for(guard, std::chrono::seconds(20), [&] { return sent.size() > index; });
        return sent.size() > index ? sent[index] : std::vector<uint8_t>{};
    }
};

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace

TEST_CASE("the smart-card service registers a device and answers its I/O controls") {
#ifdef KVLC_WITH_PCSCD
    PrivatePcscd pcscd;
    REQUIRE(pcscd.up);
    const uint32_t establishResult = 0;
#else
    // No PC/SC service to reach: the service answers with the smart-card error, not a status.
    setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/pcscd.comm", 1);
    const uint32_t establishResult = 0x8010001D;  // SCARD_E_NO_SERVICE
#endif
    InstallFreeRdpSmartcardService();
    Replies replies;
    devman manager;
    manager.send = replies.send();
    ChannelDeviceRecord card;
    card.type = kRdpdrTypeSmartcard;
    DeviceServiceEntryPoints points;
    points.manager = &manager;
    points.device = &card;
    const AddinEntry entry = LoadChannelAddinEntry("smartcard", "", "DeviceServiceEntry", 0);
    REQUIRE(entry.service);
    REQUIRE(entry.service(points) == 0);
    rdpdr_device* device = manager.devices.find(1);
    REQUIRE(device);
    CHECK(device->type == kRdpdrTypeSmartcard);
    CHECK(device->name == "SCARD");
    CHECK(device->data.position() > 0);

    // Establish Context (scope user) in the NDR form: common and private type headers, dwScope.
    Bytes establish;
    establish.u32(1).u32(0).u32(3).u32(14).u32(0);  // device 1, file 0, completion 3, device control
    establish.u32(2048).u32(24).u32(0x00090014).zeros(20);
    establish.u8(1).u8(0x10).u16(8).u32(0xCCCCCCCC).u32(8).u32(0).u32(0).u32(0);
    // A read, which a smart card does not serve.
    Bytes read;
    read.u32(1).u32(0).u32(4).u32(3).u32(0).u32(16).bytes.resize(20 + 32, 0);

    uint32_t error = 1;
    rdpdr_irp* irp = irp_new(&manager, std::make_unique<ChannelStream>(establish.bytes.data(), establish.bytes.size()),
                             &error);
    REQUIRE(irp);
    REQUIRE(device->IRPRequest(irp) == 0);
    const std::vector<uint8_t> reply = replies.next(0);
    REQUIRE(reply.size() >= 40);
    CHECK(U32(reply, 0) == 0x49434472);  // core component, I/O completion
    CHECK(U32(reply, 4) == 1);
    CHECK(U32(reply, 8) == 3);
    CHECK(U32(reply, 12) == 0);  // the request itself succeeded
    CHECK(U32(reply, 36) == establishResult);

    irp = irp_new(&manager, std::make_unique<ChannelStream>(read.bytes.data(), read.bytes.size()), &error);
    REQUIRE(irp);
    REQUIRE(device->IRPRequest(irp) == 0);
    const std::vector<uint8_t> refused = replies.next(1);
    REQUIRE(refused.size() >= 16);
    CHECK(U32(refused, 8) == 4);
    CHECK(U32(refused, 12) == kStatusNotSupported);
    manager.devices.take(1);  // the service's device goes, and its thread with it
}
