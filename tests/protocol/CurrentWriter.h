// A request writer that is the process's current one while it lives; its queued requests (no Write
// thread runs) are taken back as objects or as serialised hex.
#pragma once

#include "CaptureStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "protocol/WQPEventNotifierOwner.h"
#include "protocol/WQPRequestWriter.h"

#include <catch2/catch.hpp>

#include <memory>
#include <string>
#include <vector>

struct NullNotifierOwner : WQPEventNotifierOwner {
    void ioError(const char*) override {}
    void inputPressed(int32_t, int32_t, int32_t) override {}
    void inputReleased(int32_t, int32_t, int32_t) override {}
};

struct CurrentWriter {
    CurrentWriter() : writer(&sink, &owner, 0x8c, 0) { WQPRequestWriter::setCurrent(&writer); }
    ~CurrentWriter() {
        take();
        WQPRequestWriter::setCurrent(nullptr);
    }
    std::vector<std::unique_ptr<WQPClientRequest>> take() {
        std::vector<std::unique_ptr<WQPClientRequest>> out;
        while (writer.queue()->count() > 0) {
            WQPClientRequest* r = nullptr;
            REQUIRE(writer.queue()->pop(r));
            out.emplace_back(r);
        }
        return out;
    }
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        for (const auto& r : take()) {
            CaptureStream capture;
            ZelDataOutputStream data(&capture);
            if (r) r->write(&data);
            out.push_back(ToHex(capture.bytes));
        }
        return out;
    }
    CaptureStream sink;
    NullNotifierOwner owner;
    WQPRequestWriter writer;
};
