/*
 * Drives a small state machine on its own thread: wait for the service, wait for a reader, watch
 * that reader's card, and start over at the service when either goes away. Each step returns the
 * next state to run(); the owner hears of readers and card changes from within the steps, and of a
 * loss from run() itself. The service context is shared with stopWithin(), which cancels blocked
 * waits from another thread, so waits hold the lock shared while replacing or releasing the
 * context takes it exclusively.
 */
#include "devices/PcscNotifier.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/PcscBridge.h"
#include "foundation/util/Log.h"

namespace {

enum : int32_t { kService = 0, kReader = 1, kCard = 2, kAbsent = 3, kPause = 4 };

// Indexed by the first three states, so those must keep the values 0 to 2; run() checks for a
// state below kAbsent before it looks up a line.
const char* const kWaiting[] = {"[SMARTCARD] Waiting for service...\n", "[SMARTCARD] Waiting for reader...\n",
                                "[SMARTCARD] Waiting for card state change...\n"};

bool ServiceGone(int32_t result) {
    return uint32_t(result) == kScardNoService || uint32_t(result) == kScardServiceStopped;
}

}  // namespace

// A name's place in the table is its bit number: 0x22 has bits 1 and 5 set and gives
// "SCARD_STATE_CHANGED SCARD_STATE_PRESENT ". Bits beyond the table are left out.
std::string PcscReaderStateNames(uint32_t state) {
    static const char* const kNames[] = {"SCARD_STATE_IGNORE ",      "SCARD_STATE_CHANGED ",   "SCARD_STATE_UNKNOWN ",
                                         "SCARD_STATE_UNAVAILABLE ", "SCARD_STATE_EMPTY ",     "SCARD_STATE_PRESENT ",
                                         "SCARD_STATE_ATRMATCH ",    "SCARD_STATE_EXCLUSIVE ", "SCARD_STATE_INUSE ",
                                         "SCARD_STATE_MUTE ",        "SCARD_STATE_UNPOWERED "};
    std::string text;
    for (uint32_t bit = 0; bit < sizeof kNames / sizeof kNames[0]; ++bit)
        if (state & (1u << bit)) text += kNames[bit];
    return text;
}

const char* PcscProtocolName(uint32_t protocol) {
    return protocol == kScardProtocolT0   ? "SCARD_PROTOCOL_T0"
           : protocol == kScardProtocolT1 ? "SCARD_PROTOCOL_T1"
                                          : "UNKNOWN";
}

const char* PcscErrorName(uint32_t error) {
    switch (error) {
        case kScardInsufficientBuffer: return "SCARD_E_INSUFFICIENT_BUFFER";
        case kScardReaderUnavailable: return "SCARD_E_READER_UNAVAILABLE";
        case kScardNoService: return "SCARD_E_NO_SERVICE";
        case kScardNoReaders: return "SCARD_E_NO_READERS_AVAILABLE";
        default: return "UNKNOWN";
    }
}

PcscNotifier::PcscNotifier(const char* name) { threadName = name; }

bool PcscNotifier::begin() {
    // Set before the thread exists, so a stop that comes first is never undone by the thread.
    running.store(true);
    start();
    if (!started()) running.store(false);
    return started();
}

void PcscNotifier::run() {
    // Starting with a previous state other than kService makes the first round log its waiting
    // line.
    int32_t previous = kCard, current = kService;
    while (running.load()) {
        // A state's line once on entering it, not again after each pause while the service or a
        // context is missing.
        if (current != previous && previous != kPause && current < kAbsent) LogPrint(LOG_INFO, "%s", kWaiting[current]);
        int32_t next = kService;
        switch (current) {
            case kService: next = serviceStep(); break;
            case kReader: next = readerStep(); break;
            case kCard: next = cardStep(); break;
            case kAbsent:
                readerGone();
                // The owner has told the server the card is absent: a reader plugged in again with
                // its card in reports it present (the old state would make that no change, leaving
                // the server believing the card absent).
                readerState_ = 0;
                next = kService;
                break;
            // Keeps the initial next state, so a pause leads back to the service check.
            default: std::this_thread::sleep_for(std::chrono::milliseconds(100)); break;
        }
        previous = current;
        current = next;
    }
    // Runs without the lock held and with the context still valid, so the owner can let go of what
    // depends on it.
    leaving();
    std::unique_lock<std::shared_mutex> hold(lock);
    if (hasContext) GetPcscBridge().releaseContext(context);
    hasContext = false;
}

int32_t PcscNotifier::serviceStep() {
    // The short limit lets run() look at the running flag often. Both "timed out" and "no signal"
    // lead to the pause state.
    const int32_t started = GetPcscBridge().waitServiceStarted(100);
    return started > 0 ? kReader : kPause;
}

int32_t PcscNotifier::readerStep() {
    const PcscBridgeHooks pcsc = GetPcscBridge();
    {
        // Exclusive, so stopWithin() cannot cancel a context that is being released or replaced.
        // The flag is cleared first, so a failed establish leaves no stale handle marked as valid.
        std::unique_lock<std::shared_mutex> hold(lock);
        if (hasContext) pcsc.releaseContext(context);
        hasContext = false;
        // Once a stop was requested no new context is made; run() sees the same flag and ends.
        if (!running.load()) return kReader;
        const int32_t r = pcsc.establishContext(kScardScopeUser, &context);
        if (r != 0) {
            LogPrint(LOG_WARN, "[SMARTCARD] SCardEstablishContext() returns 0x%x (%s)\n", uint32_t(r),
                     PcscErrorName(uint32_t(r)));
            return kPause;
        }
        hasContext = true;
    }
    PcscReaderState pnp;
    pnp.reader = "\\\\?PnP?\\Notification";
    int32_t r;
    {
        // Shared, because this call can block without limit and stopWithin() needs the same lock
        // to cancel it.
        std::shared_lock<std::shared_mutex> hold(lock);
        r = pcsc.getStatusChange(context, kScardInfinite, &pnp, 1);
    }
    if (ServiceGone(r) || (r == 0 && (pnp.eventState & kScardStateUnavailable))) return kAbsent;
    if (r != 0) return kReader;
    std::vector<std::string> names;
    // No lock is needed to read the context here: this thread is the one that replaces it.
    const int32_t listed = pcsc.listReaders(context, &names);
    if (listed != 0) {
        LogPrint(LOG_ERROR, "Error: SCardListReadersW() returns 0x%x (%s)\n", uint32_t(listed),
                 PcscErrorName(uint32_t(listed)));
        return kReader;
    }
    if (names.empty()) {
        LogPrint(LOG_ERROR, "Error: SCardListReadersW() returns null handle");
        return kReader;
    }
    return readerFound(names.front()) ? kCard : kReader;
}

int32_t PcscNotifier::cardStep() {
    PcscReaderState entry;
    entry.reader = reader_.c_str();
    // The wait compares against the last state the owner accepted, or 0 after a reader was lost.
    entry.currentState = readerState_;
    int32_t r;
    {
        std::shared_lock<std::shared_mutex> hold(lock);
        r = GetPcscBridge().getStatusChange(context, kScardInfinite, &entry, 1);
    }
    if (ServiceGone(r)) return kAbsent;
    if (r != 0) {
        // A wait that keeps failing (a context the service forgot) searches again, paced by the
        // service state, instead of spinning here.
        return uint32_t(r) == kScardCancelled || uint32_t(r) == kScardTimeout ? kCard : kAbsent;
    }
    if (LogLevel.load() > LOG_INFO)
        LogPrint(LOG_DEBUG, "[SMARTCARD] Device transitioned state from %s -> %s\n",
                 PcscReaderStateNames(readerState_).c_str(), PcscReaderStateNames(entry.eventState).c_str());
    // Checked before the owner is asked, so stateChanged() never sees the state of an unavailable
    // reader.
    if (entry.eventState & kScardStateUnavailable) return kAbsent;
    if (stateChanged(readerState_, entry.eventState)) readerState_ = entry.eventState;
    return kCard;
}

void PcscNotifier::stop() { stopWithin(UINT32_MAX); }

bool PcscNotifier::stopWithin(uint32_t ms) {
    if (!started()) return true;
    running.store(false);
    const auto begin = std::chrono::steady_clock::now();
    // A cancel reaches only a wait already in progress, and the thread may be just entering one:
    // cancel until the thread has ended.
    for (;;) {
        {
            std::shared_lock<std::shared_mutex> hold(lock);
            if (hasContext) GetPcscBridge().cancel(context);
        }
        if (waitFinished(1)) return true;
        // UINT32_MAX, as passed by stop(), means no limit. The time is checked last, so even a
        // limit of 0 makes one cancel attempt and one check for the thread's end.
        if (ms != UINT32_MAX && std::chrono::steady_clock::now() - begin >= std::chrono::milliseconds(ms)) return false;
    }
}
