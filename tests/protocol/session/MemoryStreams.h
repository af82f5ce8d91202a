// In-memory input streams for driving the handshake and the batch reader in tests (output:
// ../CaptureStream.h).
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "foundation/streams/ZelInputStream.h"

class MemoryInput : public ZelInputStream {
public:
    explicit MemoryInput(std::string bytes = std::string()) : bytes_(std::move(bytes)) {}
    void append(const std::string& more) { bytes_ += more; }
    int32_t read(void* buffer, uint32_t count) override {
        if (pos_ >= bytes_.size()) return -1;
        const size_t n = std::min<size_t>(count, bytes_.size() - pos_);
        memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return int32_t(n);
    }
    uint32_t skip(uint32_t count) override {
        const size_t n = std::min<size_t>(count, bytes_.size() - pos_);
        pos_ += n;
        return uint32_t(n);
    }
    void waitReadable() override {}
    size_t remaining() const { return bytes_.size() - pos_; }

private:
    std::string bytes_;
    size_t pos_ = 0;
};

// Delivers its bytes in the given pieces, one piece (or what fits) per read; -1 at the end.
class PieceInput : public ZelInputStream {
public:
    void add(const std::string& piece) { pieces.push_back(piece); }
    int32_t read(void* buffer, uint32_t count) override {
        if (pieces.empty()) return -1;
        std::string& p = pieces.front();
        const size_t n = std::min<size_t>(count, p.size());
        memcpy(buffer, p.data(), n);
        p.erase(0, n);
        if (p.empty()) pieces.pop_front();
        return int32_t(n);
    }
    uint32_t skip(uint32_t) override { return 0; }
    void waitReadable() override {}
    std::deque<std::string> pieces;
};
