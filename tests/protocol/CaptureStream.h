// An output stream that keeps everything written to it, for comparing serialised requests and
// handshake bytes.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/streams/ZelOutputStream.h"
#include "protocol/WQPEventNotifierOwner.h"
#include "protocol/WQPRequestWriter.h"

class CaptureStream : public ZelOutputStream {
public:
    using ZelOutputStream::write;
    void write(const void* buffer, uint32_t length) override {
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        bytes.insert(bytes.end(), p, p + length);
        writes.push_back(length);
    }
    void flush() override {
        ++flushes;
        flushedAt.push_back(bytes.size());
    }
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }

    std::vector<uint8_t> bytes;
    std::vector<uint32_t> writes;
    std::vector<size_t> flushedAt;  // byte count at each flush
    int flushes = 0;
};

// "91 04 01 00" -> bytes.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) out.push_back(uint8_t(std::stoul(tok, nullptr, 16)));
    return out;
}

inline std::string ToHex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        if (!s.empty()) s += ' ';
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// Takes every request queued in the writer, serialised, oldest first.
inline std::vector<std::vector<uint8_t>> DrainQueuedRequests(WQPRequestWriter& writer) {
    std::vector<std::vector<uint8_t>> out;
    while (writer.queue()->count() > 0) {
        WQPClientRequest* r = nullptr;
        if (!writer.queue()->pop(r)) break;
        if (!r) continue;
        CaptureStream c;
        ZelDataOutputStream data(&c);
        r->write(&data);
        out.push_back(c.bytes);
        delete r;
    }
    return out;
}

// A request writer over a capture stream (major opcode 0x8C), the process's current one while it
// lives. Its Write thread never runs, so what the code under test sends stays queued.
struct CurrentWriter {
    struct NoOwner : WQPEventNotifierOwner {
        void ioError(const char*) override {}
        void inputPressed(int32_t, int32_t, int32_t) override {}
        void inputReleased(int32_t, int32_t, int32_t) override {}
    };
    CurrentWriter() : writer(&sink, &owner, 0x8c, 0) { WQPRequestWriter::setCurrent(&writer); }
    ~CurrentWriter() { WQPRequestWriter::setCurrent(nullptr); }
    // The queued requests as hex, oldest first; the queue is emptied.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        for (const std::vector<uint8_t>& r : DrainQueuedRequests(writer)) out.push_back(ToHex(r));
        return out;
    }
    CaptureStream sink;
    NoOwner owner;
    WQPRequestWriter writer;
};
