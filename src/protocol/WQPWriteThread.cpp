#include "protocol/WQPWriteThread.h"

#include "protocol/WQPRequestWriter.h"

WQPWriteThread::WQPWriteThread(WQPRequestWriter* writer)
    : queue(writer->queue()), writer(writer), output(writer->output()) {
    threadName = "Write";
}

WQPWriteThread::~WQPWriteThread() {
    if (started()) stop();
}

void WQPWriteThread::run() {
    writer->writeLoop(
        [this] {
            std::lock_guard<std::recursive_mutex> hold(lock_);
            return stopFlag != 0;
        },
        [this] { return stopping_.load(); });
}

void WQPWriteThread::stop() {
    stopping_ = true;
    // Outside the lock: the push may wait for room while the thread checks its stop flag. A
    // queue the thread has closed refuses it at once.
    queue->push(nullptr);
    waitFinished();
}
