/*
 * Frames outgoing requests: the opcodes and the length as a header, and padding written from a
 * fixed block of 16 zeros, so that a count of 40 goes out as 16, 16 and 8 bytes.
 */
#include "protocol/WQPClientRequest.h"

#include "foundation/streams/ZelDataOutputStream.h"

void WQPWriteZeros(ZelDataOutputStream* out, uint32_t count) {
    static const uint8_t zeros[16] = {};
    while (count > 0) {
        uint32_t n = count < sizeof zeros ? count : uint32_t(sizeof zeros);
        out->write(zeros, n);
        count -= n;
    }
}

void WQPWriteHeader(ZelDataOutputStream* out, uint8_t major, uint8_t minor, uint32_t length, uint32_t shortLimit) {
    out->writeByte(major);
    out->writeByte(minor);
    if (length <= shortLimit) {
        out->writeShort(uint16_t(length));
    } else {
        out->writeShort(0);
        // A length of 65536 goes out as 0, then 65537.
        out->writeInt(length + 1);
    }
}

void WQPClientRequest::write(ZelDataOutputStream* out) {
    WQPWriteHeader(out, majorOpcode, minorOpcode, uint32_t(length));
}
