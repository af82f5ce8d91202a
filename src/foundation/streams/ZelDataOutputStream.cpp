/*
 * Splits values into bytes by shifting, so the host's byte order plays no part: 0x01020304 goes
 * out as 04 03 02 01, or as 01 02 03 04 when bigEndian_ is set.
 */
#include "foundation/streams/ZelDataOutputStream.h"

void ZelDataOutputStream::writeShort(uint16_t value) {
    unsigned char b[2];
    if (bigEndian_) {
        b[0] = uint8_t(value >> 8);
        b[1] = uint8_t(value);
    } else {
        b[0] = uint8_t(value);
        b[1] = uint8_t(value >> 8);
    }
    target_->write(b, 2);
}

void ZelDataOutputStream::writeInt(uint32_t value) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) {
        int shift = bigEndian_ ? 24 - 8 * i : 8 * i;
        b[i] = uint8_t(value >> shift);
    }
    target_->write(b, 4);
}
