// The process-wide state of the PC/SC protocol devices: the handle numbers the server sees for
// contexts and cards and the service's handles behind them, the card holding a transaction, the
// devices waiting for a reader change, and the reader-state table a notifier thread keeps current
// for the first reader. Made on first use; lives until the process ends, when its notifier is
// stopped. Portable.
//
// Threads: every member is safe from any thread. Each map, the waiting set, the transaction owner
// and the change signal have a mutex of their own, the table a reader/writer lock; no two are held
// at once except in ReportReaderState (table lock, then the waiting set's mutex).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "devices/PcscNotifier.h"

class WQPRequestWriter;

// A reader-state record of the table.
constexpr uint32_t kPcscReaderStateSize = 184;
constexpr uint32_t kPcscReaderNameSize = 128;
constexpr uint32_t kPcscAtrSize = 33;
constexpr uint32_t kPcscStateFresh = 0x22;  // absent, negotiable
constexpr uint32_t kPcscStateAbsent = 2;
constexpr uint32_t kPcscStatePresent = 0x34;  // present, powered, negotiable
// The most reader-state records the table holds.
constexpr uint32_t kPcscMaxReaders = 1024;
// Handle ids: kPcscHandleBase + a counter that starts again at 0 after kPcscHandleSpan.
constexpr uint32_t kPcscHandleBase = 0x1D000000;
constexpr uint32_t kPcscHandleSpan = 0x1000000;

class PcscState {
public:
    struct Context {
        uint32_t device = 0;
        uint64_t context = 0;
    };
    struct Card {
        uint32_t device = 0, shareMode = 0, preferredProtocols = 0, activeProtocol = 0;
        uint64_t card = 0;
    };

    PcscState();
    // Stops the notifier.
    ~PcscState();
    PcscState(const PcscState&) = delete;
    PcscState& operator=(const PcscState&) = delete;

    // Once per process (later callers wait until the first has finished): starts the notifier and
    // waits up to "SmartCardInitWaitMs" (at most 10 days) for its first report.
    void initOnce();

    // A new handle id; never one a live context or card holds.
    uint32_t newHandleId();
    void addContext(uint32_t id, const Context& context);
    void addCard(uint32_t id, const Card& card);
    bool findContext(uint32_t id, Context* out);
    bool findCard(uint32_t id, Card* out);
    // Cancels and releases a context; kScardFileNotFound for an unknown id.
    uint32_t releaseContext(uint32_t id);
    // Disconnects a card, ending its open transaction first; kScardFileNotFound for an unknown id.
    uint32_t RemoveCard(uint32_t id, uint32_t disposition);
    // Releases every card and context a device made.
    void releaseDeviceHandles(uint32_t device);

    // A waiting device and the writer of its answers (not owned; the device leaves the set
    // before its writer goes).
    void addWaiter(uint32_t device, WQPRequestWriter* writer);
    // Whether the device was waiting; a cancelled waiter gets {0, kScardCancelled}.
    bool removeWaiter(uint32_t device, bool cancelled = false);

    // A copy of the table (empty when there is none).
    std::vector<uint8_t> CopyReaderStates();
    // A count above 1 becomes the reader count and the table is resized to it; a count above
    // kPcscMaxReaders changes nothing.
    void setReaderCount(uint32_t count);
    // Writes record 0 for the first reader and announces the change.
    void ReportReaderState(bool present);
    // Logs the handle bookkeeping (log level above 2).
    void LogState();
    bool notifierRunning() const { return notifier_.running.load(); }
    // Stops the notifier, waiting at most `ms` for its thread; false when it still runs.
    bool stopNotifier(uint32_t ms) { return notifier_.stopWithin(ms); }
    // True when a change is announced within `ms` milliseconds.
    bool waitForChange(int32_t ms);

    // The transaction owner (a card's handle id, 0 for none) under its mutex.
    std::mutex transactionLock;
    uint32_t transactionOwner = 0;
    // Taken atomically by newHandleId.
    std::atomic<uint32_t> handleCounter{0};

private:
    class Notifier : public PcscNotifier {
    public:
        explicit Notifier(PcscState* state) : PcscNotifier("SmartCardPCSC Notifier"), state_(state) {}
        bool readerFound(const std::string& name) override;
        bool stateChanged(uint32_t current, uint32_t next) override;
        void readerGone() override;
        // Reads the card's protocol and answer-to-reset into the card record below.
        void GetATR();
        std::string reader() const { return reader_; }
        uint32_t protocol = 0;
        uint8_t atr[kPcscAtrSize] = {};
        uint32_t atrLength = 0;

    private:
        PcscState* state_;
    };

    void ResizeReaderStates();

    std::once_flag init_;
    Notifier notifier_;

    std::shared_mutex tableLock_;
    uint32_t readerCount_ = 1;
    std::vector<uint8_t> table_;

    std::mutex changeLock_;
    std::condition_variable changed_;
    uint64_t changes_ = 0;

    std::mutex waitingLock_;
    std::map<uint32_t, WQPRequestWriter*> waiting_;
    std::mutex contextsLock_;
    std::map<uint32_t, Context> contexts_;
    std::mutex cardsLock_;
    std::map<uint32_t, Card> cards_;
};

// The process's state, made on first use.
PcscState& GetPcscState();
// Whether the state has been made (and not destroyed).
bool PcscStateMade();
// For a program that ends without the runtime's destruction: when the state was made, stops its
// notifier, cancelling the thread's waits in the service, and waits at most `ms` for the thread.
// False when the thread still runs then. A process that never used the state stops nothing.
bool StopPcscStateAtExit(uint32_t ms);
