// The exception of user-facing failures: a message (mostly a string-table text) and a code; code
// 1000 marks an informational message. Thrown by value.
// Neutral header.
#pragma once

#include <cstdint>
#include <string>

class ZelException {
public:
    static constexpr int32_t kInformational = 1000;

    ZelException(const std::string& message, int32_t code = 0) : message_(message), code_(code) {}
    virtual ~ZelException() = default;

    const char* message() const { return message_.c_str(); }
    int32_t code() const { return code_; }

private:
    std::string message_;
    int32_t code_;
};
