// The "Write" thread: runs the request writer's write loop.
// Portable (threads come from the worker thread base).
#pragma once

#include <atomic>

#include "foundation/util/ZelThread.h"

class WQPRequestWriter;
class WQPWriteQueue;
class ZelDataOutputStream;

class WQPWriteThread : public ZelThread {
public:
    explicit WQPWriteThread(WQPRequestWriter* writer);
    // Stops the thread when it still runs.
    ~WQPWriteThread() override;

    void run() override;
    // Queues a null request (the requests before it are still written) and waits for the
    // thread to end. A write error met meanwhile is not reported.
    void stop() override;

    WQPWriteQueue* queue;
    WQPRequestWriter* writer;
    ZelDataOutputStream* output;

private:
    std::atomic<bool> stopping_{false};
};
