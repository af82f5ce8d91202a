// The request queue of a channel-road device and its worker thread: every request queued before a
// wake-up is run in order, one at a time. stop() ends the thread after the request it is running;
// requests still queued are discarded unanswered (their Discard operation).
// Portable. push() from any thread; the process operation runs on the worker thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "devices/RdpdrRecords.h"
#include "foundation/util/ZelThread.h"

class IrpQueue : public ZelThread {
public:
    IrpQueue(const char* name, std::function<void(rdpdr_irp*)> process) : process_(std::move(process)) {
        threadName = name;
    }
    ~IrpQueue() override { stop(); }
    void push(rdpdr_irp* irp) {
        {
            std::lock_guard<std::mutex> guard(queueLock_);
            queue_.push_back(irp);
        }
        changed_.notify_one();
    }
    void run() override {
        for (;;) {
            std::deque<rdpdr_irp*> batch;
            {
                std::unique_lock<std::mutex> guard(queueLock_);
                changed_.wait(guard, [&] { return quit_ || !queue_.empty(); });
                if (quit_) return;
                batch.swap(queue_);
            }
            while (!batch.empty()) {
                rdpdr_irp* irp = batch.front();
                batch.pop_front();
                process_(irp);
                std::lock_guard<std::mutex> guard(queueLock_);
                if (quit_) {
                    queue_.insert(queue_.begin(), batch.begin(), batch.end());
                    return;
                }
            }
        }
    }
    void stop() override {
        {
            std::lock_guard<std::mutex> guard(queueLock_);
            quit_ = true;
        }
        changed_.notify_all();
        if (started()) waitFinished();
        std::deque<rdpdr_irp*> left;
        {
            std::lock_guard<std::mutex> guard(queueLock_);
            left.swap(queue_);
        }
        for (rdpdr_irp* irp : left) {
            if (irp->Discard)
                irp->Discard(irp);
            else
                delete irp;
        }
    }

private:
    std::function<void(rdpdr_irp*)> process_;
    std::mutex queueLock_;
    std::condition_variable changed_;
    std::deque<rdpdr_irp*> queue_;
    bool quit_ = false;
};
