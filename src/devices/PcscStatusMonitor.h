// The process-wide PC/SC status monitor of the smart-card redirection, in its least form: a
// thread that waits in the PC/SC service for reader changes and keeps what it saw. It is made on
// first use and torn down when the process ends; the teardown cancels the thread's wait and joins
// it, so a process that used it still ends at once. Portable (PC/SC through libpcsclite).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

class PcscStatusMonitor {
public:
    // The monitor, made on first use.
    static PcscStatusMonitor& instance();
    // True when a monitor was made in this process.
    static bool made();

    // Opens a PC/SC context and starts the status thread; false (no thread) when the PC/SC
    // service cannot be reached. Once only.
    bool start();
    bool threadRunning() const { return threadRunning_.load(); }
    // The number of reader-list changes the thread has seen.
    uint32_t changes() const { return changes_.load(); }

    PcscStatusMonitor(const PcscStatusMonitor&) = delete;
    PcscStatusMonitor& operator=(const PcscStatusMonitor&) = delete;
    // Process-exit teardown: clears the run flag, cancels the thread's wait until the thread has
    // left it, joins the thread; ends the process at once when the thread still runs after that.
    ~PcscStatusMonitor();

private:
    PcscStatusMonitor();
    void run();

    std::atomic<bool> runFlag_{false};
    std::atomic<bool> threadRunning_{false};
    std::atomic<uint32_t> changes_{0};
    std::thread thread_;
    std::shared_mutex lock_;  // held shared by the thread while it waits in PC/SC
    intptr_t context_ = 0;
    bool hasContext_ = false;
    std::mutex readersLock_, eventsLock_;
    std::list<std::string> readers_, events_;
    std::condition_variable changed_;
    std::string lastError_;
};
