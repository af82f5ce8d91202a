// A session's driver-mode USB device for tests: a manager over a request writer whose Write
// thread does not run, the device of kind 3 (id 40) made through the manager, records sent as
// the server sends them and the I/O answers read back from the writer's queue. Both worlds.
#pragma once

#include <catch2/catch.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/CaptureStream.h"
#include "devices/DeviceRedirectManager.h"
#include "devices/UsbDriverRecords.h"
#include "foundation/util/AppliedSettings.h"
#include "protocol/WQPRequestWriter.h"

namespace usbtest {

std::string U32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A 44-byte request header.
std::string Urb(uint32_t sequence, uint16_t command, uint16_t direction, uint32_t length, uint32_t packets = 0) {
    std::string h(kUsbUrbHeaderSize, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(&h[0]);
    PutLe32(p, sequence);
    PutLe16(p + 4, command);
    PutLe16(p + 6, direction);
    PutLe32(p + 8, 0x10000 + 0x0102);
    PutLe32(p + 20, length);
    PutLe32(p + 28, packets);
    return h;
}

// One I/O answer as it goes on the wire: header, form 3, device id, completion id, code, status, n.
struct Answer {
    uint32_t deviceId, completionId, code, status;
    std::string data;
};

// The driver-mode device (id 40) of a session, its answers kept in the writer's queue.
struct UsbDriverSession {
    UsbDriverSession() : writer(&sink, nullptr, 0x91, 0), manager(&writer) {
        AppliedSettings.usbRedirection = 1;
        const std::string create = "\x01" + U32(40) + "\x03" + U32(0);
        REQUIRE(manager.Dispatch(Bytes(create), uint32_t(create.size())) == 0);
        const std::vector<Answer> created = answers();
        REQUIRE(created.size() == 1);
    }
    ~UsbDriverSession() {
        manager.devices.clear();
        AppliedSettings.usbRedirection = 0;
    }
    // Sends record `code` with raw input, or with a bus id after 4 unread bytes.
    void record(uint32_t code, const std::string& input, uint32_t completionId = 77, uint32_t outLength = 0) {
        const std::string msg = "\x03" + U32(40) + U32(completionId) + U32(code) + U32(uint32_t(input.size())) +
                                U32(outLength) + input;
        REQUIRE(manager.Dispatch(Bytes(msg), uint32_t(msg.size())) == 0);
    }
    void busRecord(uint32_t code, const std::string& busId) { record(code, "xxxx" + busId + std::string(1, '\0')); }
    std::vector<Answer> answers() {
        std::vector<Answer> out;
        for (const std::vector<uint8_t>& r : DrainQueuedRequests(writer)) {
            if (r.size() < 28 || Le32(&r[4]) != 3) {
                out.push_back({0, 0, 0xFFFFFFFF, 0, std::string(r.begin(), r.end())});
                continue;
            }
            const uint32_t n = Le32(&r[24]);
            out.push_back({Le32(&r[8]), Le32(&r[12]), Le32(&r[16]), Le32(&r[20]),
                           std::string(reinterpret_cast<const char*>(&r[28]), n)});
        }
        return out;
    }
    // Collects the device's own answers until `count` have come (at most 5 s); the empty answers
    // to the server's URB records are left out.
    std::vector<Answer> awaitAnswers(size_t count) {
        std::vector<Answer> all;
        for (int i = 0; i < 5000 && all.size() < count; ++i) {
            for (Answer& a : answers())
                if (a.code != kUsbRecordUrb || !a.data.empty()) all.push_back(a);
            if (all.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return all;
    }
    CaptureStream sink;
    WQPRequestWriter writer;
    DeviceRedirectManager manager;
};

}  // namespace usbtest
