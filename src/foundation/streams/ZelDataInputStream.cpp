/*
 * Builds fixed-size values from a source that may deliver in pieces: each read goes through
 * readFully, which loops until it has every byte, and the values are then put together byte by
 * byte, whatever the host's byte order.
 */
#include "foundation/streams/ZelDataInputStream.h"

#include "foundation/util/LibraryException.h"

void ZelDataInputStream::readFully(void* buffer, uint32_t n) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < n) {
        // A result of 0 means nothing yet and leads to the wait below; only a negative one ends
        // the stream.
        int32_t got = source_->read(out + done, n - done);
        if (got < 0) throw new LibraryException(LibraryException::StreamEnded, __FILE__, __LINE__);
        if (uint32_t(got) > n - done) got = int32_t(n - done);  // a source never delivers more
        done += uint32_t(got);
        if (done < n) waitReadable();
    }
}

int32_t ZelDataInputStream::read(void* buffer, uint32_t count) {
    readFully(buffer, count);
    return int32_t(count);
}

uint8_t ZelDataInputStream::readByte() {
    uint8_t b;
    readFully(&b, 1);
    return b;
}

uint16_t ZelDataInputStream::readShort() {
    unsigned char b[2];
    readFully(b, 2);
    // The bytes 12 34 give 0x1234 with swap_ set and 0x3412 without.
    return swap_ ? uint16_t(b[0] << 8 | b[1]) : uint16_t(b[1] << 8 | b[0]);
}

uint32_t ZelDataInputStream::readInt() {
    unsigned char b[4];
    readFully(b, 4);
    if (swap_) return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
}
