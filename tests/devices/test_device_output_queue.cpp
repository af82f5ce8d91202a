#include <catch2/catch.hpp>

#include <vector>

#include "devices/DeviceOutputQueue.h"

TEST_CASE("Device output is cut into chunks of the chunk size and taken in order") {
    DeviceOutputQueue& queue = GetDeviceOutputQueue();
    std::vector<uint8_t> bytes(2 * DeviceOutputQueue::kChunkSize + 7);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    REQUIRE(queue.push(bytes.data(), bytes.size()));
    REQUIRE(queue.push(bytes.data(), 0));  // nothing to queue
    CHECK(queue.size() == 3);
    std::vector<uint8_t> taken, chunk;
    std::vector<size_t> lengths;
    while (queue.pop(&chunk)) {
        lengths.push_back(chunk.size());
        taken.insert(taken.end(), chunk.begin(), chunk.end());
    }
    CHECK(lengths == std::vector<size_t>{9600, 9600, 7});
    CHECK(taken == bytes);
}
