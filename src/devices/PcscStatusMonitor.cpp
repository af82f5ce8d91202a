/*
 * Waits on a thread of its own for PC/SC reader changes, counting each and keeping the latest 16
 * as text. start() opens the context before it makes the thread, and run() then blocks in the
 * service with lock_ held shared. The destructor clears runFlag_, breaks that wait with
 * SCardCancel and joins; the context is released after the join because the thread waits on it.
 */
#include "devices/PcscStatusMonitor.h"

#include <PCSC/winscard.h>

#include <chrono>
#include <exception>

#include "foundation/util/Log.h"

namespace {

std::atomic<bool> g_made{false};

// The reader count that the notification pseudo-reader reports in the high word.
constexpr DWORD kCountMask = 0xFFFF0000u;

}  // namespace

PcscStatusMonitor& PcscStatusMonitor::instance() {
    static PcscStatusMonitor monitor;
    return monitor;
}

bool PcscStatusMonitor::made() { return g_made.load(); }

PcscStatusMonitor::PcscStatusMonitor() { g_made.store(true); }

bool PcscStatusMonitor::start() {
    // A failed attempt leaves hasContext_ false, so a later call tries the service again.
    if (hasContext_) return threadRunning_.load();
    SCARDCONTEXT context = 0;
    const LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (result != SCARD_S_SUCCESS) {
        lastError_ = pcsc_stringify_error(result);
        LogPrint(LOG_INFO, "Smart cards: no PC/SC service (%s)\n", lastError_.c_str());
        return false;
    }
    context_ = intptr_t(context);
    hasContext_ = true;
    runFlag_.store(true);
    threadRunning_.store(true);
    thread_ = std::thread([this] { run(); });
    return true;
}

void PcscStatusMonitor::run() {
    SCARD_READERSTATE state = {};
    state.szReader = "\\\\?PnP?\\Notification";
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    while (runFlag_.load()) {
        LONG result;
        {
            std::shared_lock<std::shared_mutex> hold(lock_);
            // Tested again under the lock: once the destructor has cleared the flag and held lock_
            // exclusively, the thread cannot slip into another INFINITE wait that nobody would
            // cancel.
            if (!runFlag_.load()) break;
            result = SCardGetStatusChange(SCARDCONTEXT(context_), INFINITE, &state, 1);
        }
        if (result == SCARD_E_CANCELLED || result == SCARD_E_TIMEOUT) continue;
        if (result != SCARD_S_SUCCESS) {
            LogPrint(LOG_WARN, "Smart cards: the PC/SC status wait failed (%s)\n", pcsc_stringify_error(result));
            break;
        }
        // Wait next for a change from the count just reported.
        state.dwCurrentState = state.dwEventState & kCountMask;
        changes_.fetch_add(1);
        {
            std::lock_guard<std::mutex> guard(eventsLock_);
            // The high word is the reader count: an event state of 0x00020002 is kept as "readers
            // 2".
            events_.push_back("readers " + std::to_string(state.dwEventState >> 16));
            if (events_.size() > 16) events_.pop_front();
        }
        changed_.notify_all();
    }
    threadRunning_.store(false);
}

PcscStatusMonitor::~PcscStatusMonitor() {
    if (thread_.joinable()) {
        runFlag_.exchange(false);
        for (;;) {
            {
                std::shared_lock<std::shared_mutex> hold(lock_);
                if (hasContext_) SCardCancel(SCARDCONTEXT(context_));
            }
            // A cancel sent just before the thread enters its wait can miss it, so cancelling
            // repeats each millisecond until the exclusive lock shows the wait is over.
            if (lock_.try_lock()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        lock_.unlock();
        thread_.join();
    }
    if (hasContext_) SCardReleaseContext(SCARDCONTEXT(context_));
    if (threadRunning_.load()) std::terminate();
}
