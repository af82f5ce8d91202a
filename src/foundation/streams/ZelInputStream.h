// Byte-stream interfaces. Failures are thrown as LibraryException by pointer.
// Portable.
#pragma once

#include <cstdint>

class ZelInputStream {
public:
    virtual ~ZelInputStream() = default;
    // Bytes stored; 0 when a non-blocking source has nothing yet; -1 at the end of the stream.
    virtual int32_t read(void* buffer, uint32_t count) = 0;
    // Bytes discarded.
    virtual uint32_t skip(uint32_t count) = 0;
    // True when data can be read within the time.
    virtual bool waitReadable(int32_t seconds) { return false; }
    // Blocks until data can be read.
    virtual void waitReadable() = 0;
    virtual void close() {}
    virtual void setNonBlocking(bool on) {}
};
