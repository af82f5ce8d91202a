// Typed writer over any output stream: 16- and 32-bit values little-endian, or big-endian when
// the flag is set. Portable.
#pragma once

#include "foundation/streams/ZelOutputStream.h"

class ZelDataOutputStream : public ZelOutputStream {
public:
    // The target is not owned.
    explicit ZelDataOutputStream(ZelOutputStream* target, bool bigEndian = false)
        : target_(target), bigEndian_(bigEndian) {}

    void writeByte(uint8_t value) { target_->write(&value, 1); }
    void writeShort(uint16_t value);
    void writeInt(uint32_t value);

    void write(const void* buffer, uint32_t offset, uint32_t length) override {
        target_->write(buffer, offset, length);
    }
    void write(const void* buffer, uint32_t length) override { target_->write(buffer, length); }
    void flush() override { target_->flush(); }

    bool bigEndian() const { return bigEndian_; }
    void setBigEndian(bool on) { bigEndian_ = on; }

private:
    ZelOutputStream* target_;
    bool bigEndian_;
};
