// The write queue: requests from any sending thread to the Write thread, 200 at most.
// Portable.
#pragma once

#include "protocol/WQPClientRequest.h"
#include "protocol/WQPSimpleQueue.h"

class WQPWriteQueue : public WQPSimpleQueue<WQPClientRequest> {
public:
    static constexpr int32_t kCapacity = 200;
    WQPWriteQueue() : WQPSimpleQueue<WQPClientRequest>(kCapacity) {}
};
