// What the request writer and the notifier report to their owner.
// Neutral header.
#pragma once

#include <cstdint>

class LibraryException;

class WQPEventNotifierOwner {
public:
    // An I/O error message.
    virtual void ioError(const char* text) = 0;
    // The connection failed while the writer wrote to it (not while it was being stopped); takes
    // the exception and deletes it. By default its text goes to ioError; the session's owners hand
    // it to the session's connection-failure handling.
    virtual void writeConnectionFailed(LibraryException* e);
    // A key or mouse button went down.
    virtual void inputPressed(int32_t code, int32_t x, int32_t y) = 0;
    // A key or mouse button went up.
    virtual void inputReleased(int32_t code, int32_t x, int32_t y) = 0;

protected:
    ~WQPEventNotifierOwner() = default;
};
