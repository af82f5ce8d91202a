// The reader notifier of smart-card redirection: a thread that waits for the PC/SC service, then
// for a reader, then for the card state of the first reader, and hands each step to its owner.
// Both the I/O-control device and the process-wide PC/SC state run one. Portable (PC/SC through
// PcscBridge).
//
// Threads: run() is the notifier thread. `lock` guards `context` (and an owner's card handle): the
// thread holds it shared while blocked in the service and exclusively while it replaces them;
// stop() (any other thread) cancels the thread's waits until the thread has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "foundation/util/ZelThread.h"

class PcscNotifier : public ZelThread {
public:
    // `name` names the thread (a literal).
    explicit PcscNotifier(const char* name);
    // The owner stops the thread before it goes.
    ~PcscNotifier() override = default;

    // Sets the running flag and starts the thread; false when it cannot be started.
    bool begin();
    void run() override;
    // Clears the running flag and cancels the thread's waits until it has ended. Does nothing when
    // the thread was never started.
    void stop() override;
    // stop() that gives up after `ms` milliseconds: false when the thread still runs then.
    bool stopWithin(uint32_t ms);

    std::atomic<bool> running{false};
    std::shared_mutex lock;
    uint64_t context = 0;
    bool hasContext = false;

protected:
    // A reader was listed (state 1, the first name); true goes on to the card state.
    virtual bool readerFound(const std::string& name) = 0;
    // The reader's state moved from `current` to `next` (state 2, lock not held, the reader still
    // available); false keeps `current`, so the next wait returns at once.
    virtual bool stateChanged(uint32_t current, uint32_t next) = 0;
    // The service stopped or the reader went (state 3).
    virtual void readerGone() = 0;
    // The loop ended; called before the context is released.
    virtual void leaving() {}

    std::string reader_;  // the reader followed (UTF-8)

private:
    int32_t serviceStep();
    int32_t readerStep();
    int32_t cardStep();
    uint32_t readerState_ = 0;
};

// Whether a reader state counts as a card present (present and not mute).
inline bool PcscCardPresent(uint32_t state) { return (state & 0x20) && !(state & 0x200); }
// The log names of a reader state's bits, each followed by a space, lowest bit first.
std::string PcscReaderStateNames(uint32_t state);
// The log name of a card protocol ("UNKNOWN" for others than T0 and T1).
const char* PcscProtocolName(uint32_t protocol);
// The log name of a PC/SC error ("UNKNOWN" for others).
const char* PcscErrorName(uint32_t error);
