// A dispatcher over a capturing request writer, and batches made from (opcode, payload) pairs, for
// the batch handler's tests.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../CaptureStream.h"
#include "HandlerTable.h"
#include "foundation/util/DynaBuf.h"
#include "protocol/Morvobatch.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/ZelDispatcher.h"

namespace {

// A batch made from (opcode, payload) pairs through the packet scanner.
[[maybe_unused]] Morvobatch* MakeBatch(const std::vector<std::pair<uint8_t, std::string>>& packets) {
    // Each packet is its opcode byte, a length byte and the payload. From 255 bytes up, the length
    // byte is 255 and a four-byte length in host byte order follows: a 3-byte payload takes 5
    // bytes on the wire, a 300-byte one 306.
    std::string wire;
    for (const auto& [op, payload] : packets) {
        wire.push_back(char(op));
        if (payload.size() < 255) {
            wire.push_back(char(payload.size()));
        } else {
            wire.push_back(char(255));
            const uint32_t n = uint32_t(payload.size());
            wire.append(reinterpret_cast<const char*>(&n), 4);
        }
        wire += payload;
    }
    _DynaBuf* buffer = DynaBufAppend(DynaBufResize(nullptr, uint32_t(wire.size())), wire.data(), uint32_t(wire.size()));
    auto* batch = new Morvobatch(buffer, uint32_t(packets.size()), 1, 2);
    // The scanner fills in the packets, and their payloads point into the buffer, so it has to
    // outlive every use of them.
    Morvobatch::info::add_packets(buffer, batch);
    return batch;
}

// Process-wide session state is reset both on entry and on exit, so no test sees what another one
// left behind.
struct Fixture : WQPEventNotifierOwner {
    Fixture() : writer(&sink, this, 140, 0), dispatcher(nullptr, nullptr) {
        TestHandlersReset();
        SharedSessionViewer.store(false);
        SessionControlValue.store(0);
        SharingMode.store(0);
        dispatcher.requestWriter = &writer;
    }
    ~Fixture() {
        // The writer is a member here, so the dispatcher's pointer to it is cleared before either
        // is destroyed.
        dispatcher.requestWriter = nullptr;
        TestHandlersReset();
        free(MorvoPendingReply.body);
        // Nulled so that the next fixture's free does nothing instead of freeing the body twice.
        MorvoPendingReply.body = nullptr;
        SharedSessionViewer.store(false);
        SessionControlValue.store(0);
        SharingMode.store(0);
        SetSessionPlatformHooks(SessionPlatformHooks());
    }
    void ioError(const char*) override {}
    void inputPressed(int32_t, int32_t, int32_t) override {}
    void inputReleased(int32_t, int32_t, int32_t) override {}

    // The queued requests, serialised.
    std::vector<std::string> sent() {
        // Draining empties the queue, so a second call returns only requests queued since the
        // first.
        std::vector<std::string> out;
        for (const std::vector<uint8_t>& r : DrainQueuedRequests(writer)) out.emplace_back(r.begin(), r.end());
        return out;
    }

    CaptureStream sink;
    WQPRequestWriter writer;
    ZelDispatcher dispatcher;
};

// The sequence number an error request carries.
[[maybe_unused]] uint64_t Sequence(const std::string& error) {
    uint64_t s = 0;
    // Reads bytes 8 to 15 in host order, so the request must hold at least 16 bytes; memcpy avoids
    // an unaligned load.
    memcpy(&s, error.data() + 8, 8);
    return s;
}

}  // namespace
