// Every proper prefix of a received message, for tests of truncated input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

// Calls f(bytes, length) for each length below the message's, the bytes in a heap block of exactly
// that length, so a read past the end shows under AddressSanitizer.
template <typename F>
void ForEachTruncation(const std::vector<uint8_t>& message, F&& f) {
    for (size_t n = 0; n < message.size(); ++n) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
        std::copy_n(message.begin(), n, copy.get());
        f(copy.get(), uint32_t(n));
    }
}
