// Bases of what is written to and read from the server, and the request header.
//
// A request is {major opcode, minor opcode, 16-bit length in 4-byte units (header included)} and a
// body zero-padded to 4 bytes. From 65536 units on, the long form is used: a 16-bit 0, then the
// 32-bit length plus 1 (the extra unit counts the 32-bit field itself).
// Portable.
#pragma once

#include <cstdint>

class ZelDataInputStream;
class ZelDataOutputStream;

class WQPOutput {
public:
    virtual void write(ZelDataOutputStream* out) = 0;
    virtual ~WQPOutput() = default;
};

class WQPInput {
public:
    virtual void read(ZelDataInputStream* in) = 0;
    virtual ~WQPInput() = default;
};

// A bare request is a plain request: the header alone, length 1.
class WQPClientRequest : public WQPOutput {
public:
    WQPClientRequest(uint8_t majorOpcode, uint8_t minorOpcode, int32_t length = 1)
        : majorOpcode(majorOpcode), minorOpcode(minorOpcode), length(length) {}

    // Writes the header: the long form when the length is above 65535 units.
    void write(ZelDataOutputStream* out) override;

    uint8_t majorOpcode;
    uint8_t minorOpcode;
    int32_t length;  // 4-byte units
};

// Zero bytes that pad n bytes up to a multiple of 4.
inline uint32_t WQPPad(uint64_t n) { return uint32_t((4 - (n & 3)) & 3); }
// n bytes in 4-byte units, rounded up.
inline uint32_t WQPUnits(uint64_t n) { return uint32_t((n + 3) / 4); }

// Writes `count` zero bytes (at most 3 per call site in practice).
void WQPWriteZeros(ZelDataOutputStream* out, uint32_t count);

// Writes the major and minor opcodes and a length that may take the long form: the 16-bit field
// while the length is at most `shortLimit` units, else a 16-bit 0 and the 32-bit length plus 1.
void WQPWriteHeader(ZelDataOutputStream* out, uint8_t major, uint8_t minor, uint32_t length,
                    uint32_t shortLimit = 65535);
