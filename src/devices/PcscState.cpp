/*
 * Keeps the process-wide smart-card state: a byte table of reader records, the maps from 32-bit
 * ids to service handles, and the devices waiting for a card change. The notifier thread reports a
 * card's arrival or loss to ReportReaderState(), which rewrites the first record, bumps the change
 * counter for threads blocked in initOnce() or waitForChange(), and answers the waiting devices.
 * Each map has its own mutex and the table a shared one; a report takes the table lock first and
 * the change and waiter locks inside it, an order new code must keep.
 */
#include "devices/PcscState.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "devices/PcscBridge.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"

namespace {

// Consecutive failures to read the answer-to-reset of the notifier's reader.
std::atomic<int32_t> g_atrFailures{0};
// The comparison is "more than", so the eleventh failure in a row is the one that ends the
// notifier.
constexpr int32_t kAtrFailureLimit = 10;
constexpr int64_t kInitWaitLimitMs = 864000000;  // 10 days

// Record fields.
constexpr size_t kEventCounter = 128, kReaderState = 132, kSharing = 136, kAtr = 140, kAtrLength = 176, kProtocol = 180;

// Least significant byte first, whatever the host's order. The top byte is widened before the
// shift because a value of 0x80 or more would not fit a signed int.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

void FreshRecord(uint8_t* record) {
    memset(record, 0, kPcscReaderStateSize);
    Put32(record + kReaderState, kPcscStateFresh);
}

// Bits without a name are printed by number: 0x84 gives "PCSC_SCARD_PRESENT PCSC_SCARD_BIT7 ".
std::string TableStateNames(uint32_t state) {
    static const char* const kNames[] = {"PCSC_SCARD_UNKNOWN",   "PCSC_SCARD_ABSENT",  "PCSC_SCARD_PRESENT",
                                         "PCSC_SCARD_SWALLOWED", "PCSC_SCARD_POWERED", "PCSC_SCARD_NEGOTIABLE",
                                         "PCSC_SCARD_SPECIFIC"};
    std::string text;
    for (uint32_t bit = 0; bit < 32; ++bit) {
        if (!(state & (1u << bit))) continue;
        text += bit < 7 ? kNames[bit] : "PCSC_SCARD_BIT" + std::to_string(bit);
        text += ' ';
    }
    return text;
}

// The answer is two 32-bit values, least significant byte first. It is dropped silently when there
// is no writer or no memory, and the buffer lives only until the send call returns.
void SendRaw(WQPRequestWriter* writer, uint32_t device, uint32_t first, uint32_t second) {
    if (!writer) return;
    uint8_t* answer = static_cast<uint8_t*>(malloc(8));
    if (!answer) return;
    Put32(answer, first);
    Put32(answer + 4, second);
    writer->sendDeviceRedirectDataRaw(device, 8, answer);
    free(answer);
}

// The state once made, until its destruction.
std::atomic<PcscState*> g_state{nullptr};

}  // namespace

PcscState& GetPcscState() {
    // Built on first use; the language makes that safe when several threads arrive together.
    static PcscState state;
    return state;
}

PcscState::PcscState() : notifier_(this), table_(kPcscReaderStateSize) {
    FreshRecord(table_.data());
    g_state.store(this);
}

PcscState::~PcscState() {
    // Cleared before the notifier is stopped, so StopPcscStateAtExit() and PcscStateMade() no
    // longer find a state that is going away. The stop then waits without limit, because the
    // thread calls back into this object.
    g_state.store(nullptr);
    notifier_.stop();
}

// Goes through the pointer rather than GetPcscState(), so exiting never builds the state just to
// stop it. With no state there is nothing to stop and the answer is true.
bool StopPcscStateAtExit(uint32_t ms) {
    PcscState* state = g_state.load();
    return !state || state->stopNotifier(ms);
}

bool PcscStateMade() { return g_state.load() != nullptr; }

void PcscState::initOnce() {
    // Callers that arrive during the first call block until its wait is over, and later ones pass
    // straight through.
    std::call_once(init_, [this] {
        uint64_t seen;
        {
            // The counter is read before the notifier starts; a change reported between the start
            // and the wait below would otherwise be missed.
            std::lock_guard<std::mutex> guard(changeLock_);
            seen = changes_;
        }
        notifier_.begin();
        int64_t ms = SettingsGetInt("SmartCardInitWaitMs", 3000);
        // A longer wait is cut and counts as a change when it ends.
        const bool cut = ms > kInitWaitLimitMs;
        if (cut) ms = kInitWaitLimitMs;
        bool changed = false;
        if (ms > 0) {
            std::unique_lock<std::mutex> guard(changeLock_);
            changed = changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return changes_ != seen; }) || cut;
        }
        if (!changed && LogLevel.load() >= LOG_WARN)
            LogPrint(LOG_WARN, "SmartCardDevicePCSC timed out waiting for smart card presence.");
    });
}

// Only changes after entry count. A limit of zero or less returns false at once, and the counter
// comparison keeps a spurious wake-up from passing as a change.
bool PcscState::waitForChange(int32_t ms) {
    std::unique_lock<std::mutex> guard(changeLock_);
    const uint64_t seen = changes_;
    return ms > 0 && changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return changes_ != seen; });
}

uint32_t PcscState::newHandleId() {
    for (;;) {
        uint32_t taken = handleCounter.load();
        // Claims the value and advances the counter in one atomic step, so two threads never take
        // the same one. On failure the exchange reloads the value and the new successor is worked
        // out again.
        while (!handleCounter.compare_exchange_weak(taken, taken > kPcscHandleSpan ? 1 : taken + 1)) {
        }
        if (taken > kPcscHandleSpan) {
            LogPrint(LOG_WARN, "SmartCard PCSC ID rolled over to 0.\n");
            // The exchange left the counter at 1, so this caller takes offset 0 and the next one
            // offset 1. With a span of 100, offset 100 is still handed out and a counter of 101
            // rolls over.
            taken = 0;
        }
        const uint32_t id = kPcscHandleBase + taken;
        // After a roll-over an id may still be held: take the next.
        bool live;
        {
            std::lock_guard<std::mutex> guard(contextsLock_);
            live = contexts_.count(id) != 0;
        }
        // Contexts and cards draw from one id range, so an id must be free in both maps. The locks
        // are taken one after the other, never together.
        if (!live) {
            std::lock_guard<std::mutex> guard(cardsLock_);
            live = cards_.count(id) != 0;
        }
        if (!live) return id;
    }
}

void PcscState::addContext(uint32_t id, const Context& context) {
    std::lock_guard<std::mutex> guard(contextsLock_);
    contexts_[id] = context;
}

void PcscState::addCard(uint32_t id, const Card& card) {
    std::lock_guard<std::mutex> guard(cardsLock_);
    cards_[id] = card;
}

// Hands out a copy made under the lock, so the caller's record stays readable even if the entry is
// erased meanwhile.
bool PcscState::findContext(uint32_t id, Context* out) {
    std::lock_guard<std::mutex> guard(contextsLock_);
    auto it = contexts_.find(id);
    if (it == contexts_.end()) return false;
    *out = it->second;
    return true;
}

bool PcscState::findCard(uint32_t id, Card* out) {
    std::lock_guard<std::mutex> guard(cardsLock_);
    auto it = cards_.find(id);
    if (it == cards_.end()) return false;
    *out = it->second;
    return true;
}

uint32_t PcscState::releaseContext(uint32_t id) {
    std::lock_guard<std::mutex> guard(contextsLock_);
    auto it = contexts_.find(id);
    if (it == contexts_.end()) return kScardFileNotFound;
    const uint64_t context = it->second.context;
    // Erased before the service is called, so a second release of the same id finds nothing and
    // gets kScardFileNotFound.
    contexts_.erase(it);
    const PcscBridgeHooks pcsc = GetPcscBridge();
    // Wakes a call still blocked on this context before it is released. Its result is ignored; the
    // caller gets that of the release.
    pcsc.cancel(context);
    return uint32_t(pcsc.releaseContext(context));
}

uint32_t PcscState::RemoveCard(uint32_t id, uint32_t disposition) {
    uint64_t card;
    {
        std::lock_guard<std::mutex> guard(cardsLock_);
        auto it = cards_.find(id);
        if (it == cards_.end()) return kScardFileNotFound;
        card = it->second.card;
        // Whoever erases the entry owns the handle from here on, so concurrent calls cannot
        // disconnect it twice. The service calls below run without the card map locked.
        cards_.erase(it);
    }
    const PcscBridgeHooks pcsc = GetPcscBridge();
    {
        std::lock_guard<std::mutex> guard(transactionLock);
        // A transaction held by this card is ended first and its owner reset to 0, so the shared
        // record does not keep naming a card that is gone.
        if (transactionOwner == id) {
            LogPrint(LOG_WARN, "%s: Forcibly ending transaction before disconnect of card 0x%x.", "RemoveCard", id);
            pcsc.endTransaction(card, kScardLeaveCard);
            transactionOwner = 0;
        }
    }
    return uint32_t(pcsc.disconnect(card, disposition));
}

// Ids are gathered first and released afterwards, because RemoveCard() and releaseContext() take
// the same mutexes and erase from the maps being walked. Cards go before the contexts they were
// opened through.
void PcscState::releaseDeviceHandles(uint32_t device) {
    std::vector<uint32_t> ids;
    {
        std::lock_guard<std::mutex> guard(cardsLock_);
        for (const auto& entry : cards_)
            if (entry.second.device == device) ids.push_back(entry.first);
    }
    for (uint32_t id : ids) RemoveCard(id, kScardLeaveCard);
    ids.clear();
    {
        std::lock_guard<std::mutex> guard(contextsLock_);
        for (const auto& entry : contexts_)
            if (entry.second.device == device) ids.push_back(entry.first);
    }
    for (uint32_t id : ids) releaseContext(id);
}

void PcscState::addWaiter(uint32_t device, WQPRequestWriter* writer) {
    std::lock_guard<std::mutex> guard(waitingLock_);
    waiting_[device] = writer;
}

// Reports are sent under the same lock, so once this returns no report uses the device's writer
// any more. False means the device was not waiting, for example because it was removed before.
bool PcscState::removeWaiter(uint32_t device, bool cancelled) {
    std::lock_guard<std::mutex> guard(waitingLock_);
    auto it = waiting_.find(device);
    if (it == waiting_.end()) return false;
    if (cancelled) SendRaw(it->second, device, 0, kScardCancelled);
    waiting_.erase(it);
    return true;
}

// The shared lock allows several copies at once but waits for a report in progress. An empty
// result means an empty table or no memory.
std::vector<uint8_t> PcscState::CopyReaderStates() {
    std::shared_lock<std::shared_mutex> hold(tableLock_);
    std::vector<uint8_t> copy;
    if (table_.empty()) return copy;
    try {
        copy = table_;
    } catch (const std::bad_alloc&) {
        LogPrint(LOG_WARN, "%s: Failed to allocate %u bytes\n", "Copy", uint32_t(table_.size()));
        return copy;
    }
    if (LogLevel.load() > LOG_DEBUG) {
        const uint8_t* r = copy.data();
        std::string atr;
        char hex[4];
        for (uint32_t i = 0; i < kPcscAtrSize; ++i) {
            snprintf(hex, sizeof hex, "%02x ", r[kAtr + i]);
            atr += hex;
        }
        // The precision stops the print at the end of the name field, even if no zero byte were
        // found there. Only the first record is logged.
        LogPrint(LOG_TRACE, "STATE[0] %.128s\n", reinterpret_cast<const char*>(r));
        LogPrint(LOG_TRACE, "\teventCounter: %u\n", Get32(r + kEventCounter));
        LogPrint(LOG_TRACE, "\t       state: %s\n", TableStateNames(Get32(r + kReaderState)).c_str());
        LogPrint(LOG_TRACE, "\t     sharing: %u\n", Get32(r + kSharing));
        LogPrint(LOG_TRACE, "\t     cardAtr: %s\n", atr.c_str());
        LogPrint(LOG_TRACE, "\t  cardAtrLen: %u\n", Get32(r + kAtrLength));
        LogPrint(LOG_TRACE, "\t   cardProto: %u\n", Get32(r + kProtocol));
    }
    return copy;
}

void PcscState::setReaderCount(uint32_t count) {
    // One record exists from the constructor on, so counts of 0 and 1 change nothing.
    if (count <= 1) return;
    if (count > kPcscMaxReaders) {
        LogPrint(LOG_WARN, "%s: Reader count %u refused\n", "PcscSetReaderCount", count);
        return;
    }
    {
        // The inner scope gives the lock back before ResizeReaderStates() takes it; the mutex is
        // not recursive, and nesting the two would deadlock.
        std::unique_lock<std::shared_mutex> hold(tableLock_);
        readerCount_ = count;
    }
    ResizeReaderStates();
}

void PcscState::ResizeReaderStates() {
    std::unique_lock<std::shared_mutex> hold(tableLock_);
    const size_t old = table_.size() / kPcscReaderStateSize;
    table_.resize(size_t(readerCount_) * kPcscReaderStateSize);
    // Only added records are initialised: going from 1 to 3 sets up the second and third and
    // leaves the first with its current card state.
    for (size_t i = old; i < readerCount_; ++i) FreshRecord(table_.data() + i * kPcscReaderStateSize);
}

// Called on the notifier's thread from its callbacks. The new record is built in a local copy and
// written back whole, with the table locked throughout, so readers see either the old record or
// the new one. That includes the time GetATR() spends talking to the card.
void PcscState::ReportReaderState(bool present) {
    LogPrint(LOG_INFO, "[SMARTCARD] state %s", present ? "PRESENT" : "ABSENT");
    {
        std::unique_lock<std::shared_mutex> hold(tableLock_);
        if (table_.size() < kPcscReaderStateSize) return;
        uint8_t record[kPcscReaderStateSize];
        memcpy(record, table_.data(), kPcscReaderStateSize);
        memset(record + kAtr, 0, kPcscAtrSize);
        if (present) {
            notifier_.GetATR();
            Put32(record + kReaderState, kPcscStatePresent);
            Put32(record + kProtocol, notifier_.protocol);
            memcpy(record + kAtr, notifier_.atr, kPcscAtrSize);
            Put32(record + kAtrLength, notifier_.atrLength);
        } else {
            Put32(record + kReaderState, kPcscStateAbsent);
            Put32(record + kAtrLength, 0);
            Put32(record + kProtocol, 0);
        }
        Put32(record + kSharing, 0);
        memset(record, 0, kPcscReaderNameSize);
        const std::string name = notifier_.reader();
        // The field was zeroed just before and at most its size less one is copied, so a long name
        // is cut and still ends in a zero byte.
        memcpy(record, name.data(), name.size() < kPcscReaderNameSize ? name.size() : kPcscReaderNameSize - 1);
        const uint32_t counter = Get32(record + kEventCounter);
        // The counter stays within 16 bits: 65534 becomes 65535, and the next report sets it to 0.
        Put32(record + kEventCounter, counter >= 0xFFFF ? 0 : counter + 1);
        memcpy(table_.data(), record, kPcscReaderStateSize);
        {
            std::lock_guard<std::mutex> guard(changeLock_);
            // Counted after the record is in place. A thread woken by this that then copies the
            // table waits for the table lock and gets the new record.
            ++changes_;
        }
        changed_.notify_all();
        std::lock_guard<std::mutex> guard(waitingLock_);
        // Entries stay in the map after the answer; removeWaiter() is what takes them out.
        for (const auto& waiter : waiting_) SendRaw(waiter.second, waiter.first, 0, 0);
    }
}

void PcscState::LogState() {
    // Leaves early so that a quiet log level costs no locking. The locks below are held one at a
    // time.
    if (LogLevel.load() <= LOG_INFO) return;
    LogPrint(LOG_DEBUG, "%s\n", "LogState");
    {
        std::lock_guard<std::mutex> guard(transactionLock);
        LogPrint(LOG_DEBUG, "%s  trasactionCard: 0x%x\n", "LogState", transactionOwner);
    }
    {
        std::lock_guard<std::mutex> guard(cardsLock_);
        for (const auto& card : cards_)
            LogPrint(LOG_DEBUG, "%s  Card 0x%x (device 0x%x)\n", "LogState", card.first, card.second.device);
    }
    std::lock_guard<std::mutex> guard(contextsLock_);
    for (const auto& context : contexts_)
        LogPrint(LOG_DEBUG, "%s  Ctx 0x%x (device 0x%x)\n", "LogState", context.first, context.second.device);
}

bool PcscState::Notifier::readerFound(const std::string& name) {
    LogPrint(LOG_INFO, "[SMARTCARD] Reader detected: '%s'\n", name.c_str());
    reader_ = name;
    // An empty name sends the notifier back to looking for a reader.
    return !name.empty();
}

bool PcscState::Notifier::stateChanged(uint32_t current, uint32_t next) {
    // Only a change in presence is reported. From 0x20 to 0x120 the card stays present and nothing
    // is sent; from 0x20 to 0x220 the mute bit makes it count as absent.
    if (PcscCardPresent(current) != PcscCardPresent(next)) state_->ReportReaderState(PcscCardPresent(next));
    return true;
}

void PcscState::Notifier::readerGone() {
    state_->ReportReaderState(false);
    std::unique_lock<std::shared_mutex> hold(lock);
}

// Opens a brief shared connection to learn the active protocol and read the answer-to-reset. It
// uses the notifier's context without locking, since it runs on the thread that owns it.
void PcscState::Notifier::GetATR() {
    const PcscBridgeHooks pcsc = GetPcscBridge();
    uint64_t card = 0;
    uint32_t active = 0;
    const int32_t r = pcsc.connect(context, reader_.c_str(), kScardShareShared, kScardProtocolT0 | kScardProtocolT1,
                                   &card, &active);
    if (r != 0) {
        LogPrint(LOG_ERROR, "%s: SCardConnectW() returns 0x%x (%s)\n", "GetATR", uint32_t(r),
                 PcscErrorName(uint32_t(r)));
        return;
    }
    LogPrint(LOG_INFO, "Connected to reader '%s' with protocol %s.\n", reader_.c_str(), PcscProtocolName(active));
    protocol = active;
    uint32_t length = kPcscAtrSize;
    // Read into a local buffer first, so a failed read does not disturb the stored bytes.
    uint8_t read[kPcscAtrSize] = {};
    const int32_t got = pcsc.getAttrib(card, kScardAttrAtrString, read, &length);
    if (got != 0) {
        LogPrint(LOG_ERROR, "SCardGetAttrib() failed to get ATR. 0x%x (%s)\n", uint32_t(got),
                 PcscErrorName(uint32_t(got)));
        if (g_atrFailures.fetch_add(1) + 1 > kAtrFailureLimit) {
            LogPrint(LOG_ERROR, "Too many failures. Terminating Smart Card notifier thread.");
            // Ends the loop in run() at its next check; the current report is still completed.
            running.store(false);
        }
    } else {
        memcpy(atr, read, kPcscAtrSize);
        // The service sets the length, so it is limited to the size of the buffer.
        atrLength = length < kPcscAtrSize ? length : kPcscAtrSize;
        g_atrFailures.store(0);
    }
    // Reached after a failed read too, so the handle is not leaked; the card is left as it is,
    // without a reset.
    pcsc.disconnect(card, kScardLeaveCard);
}
