// What the request writer and the notifier report to their owner.
// Neutral header.
#pragma once

#include <cstdint>

class WQPEventNotifierOwner {
public:
    // An I/O error message.
    virtual void ioError(const char* text) = 0;
    // A key or mouse button went down.
    virtual void inputPressed(int32_t code, int32_t x, int32_t y) = 0;
    // A key or mouse button went up.
    virtual void inputReleased(int32_t code, int32_t x, int32_t y) = 0;

protected:
    ~WQPEventNotifierOwner() = default;
};
