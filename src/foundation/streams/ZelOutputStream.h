// Byte-stream interfaces. Failures are thrown as LibraryException by pointer.
// Portable.
#pragma once

#include <cstdint>

class ZelOutputStream {
public:
    virtual ~ZelOutputStream() = default;
    // Writes length bytes from buffer + offset.
    virtual void write(const void* buffer, uint32_t offset, uint32_t length) {
        write(static_cast<const unsigned char*>(buffer) + offset, length);
    }
    virtual void write(const void* buffer, uint32_t length) = 0;
    virtual void flush() = 0;
};
