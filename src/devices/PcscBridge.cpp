/*
 * Gives smartcard calls a table of plain functions whose default set forwards to WinPR's SCard
 * functions. Callers take the table from GetPcscBridge, which fills empty places with stubs, so
 * every hook can be called without a null test. Most hooks only convert types, but waiting for a
 * status change does more: it runs on a second context kept in g_waitContexts, or for the reader
 * list in a polling loop here. Cancel and ReleaseContext therefore have to look after that extra
 * state as well as the caller's context.
 */
#include "devices/PcscBridge.h"

#include <winpr/smartcard.h>
#include <winpr/synch.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "devices/FreeRdpBridge.h"
#include "foundation/util/Seam.h"

namespace {

// One list makes both the members of Api and their lookups, so a function added here gets both.
#define PCSC_FUNCTIONS(X)       \
    X(SCardEstablishContext)    \
    X(SCardReleaseContext)      \
    X(SCardCancel)              \
    X(SCardListReadersA)        \
    X(SCardFreeMemory)          \
    X(SCardGetStatusChangeA)    \
    X(SCardConnectA)            \
    X(SCardReconnect)           \
    X(SCardDisconnect)          \
    X(SCardBeginTransaction)    \
    X(SCardEndTransaction)      \
    X(SCardStatusA)             \
    X(SCardTransmit)            \
    X(SCardControl)             \
    X(SCardGetAttrib)           \
    X(SCardSetAttrib)           \
    X(SCardAccessStartedEvent)  \
    X(SCardReleaseStartedEvent) \
    X(WaitForSingleObject)

struct Api {
#define PCSC_MEMBER(name) decltype(&::name) name = nullptr;
    PCSC_FUNCTIONS(PCSC_MEMBER)
#undef PCSC_MEMBER
};

// The library's functions, each null when it is missing.
const Api& A() {
    static const Api api = [] {
        Api a;
#define PCSC_LOOK_UP(name) a.name = FREERDP_FUNCTION(name);
        PCSC_FUNCTIONS(PCSC_LOOK_UP)
#undef PCSC_LOOK_UP
        return a;
    }();
    return api;
}

constexpr int32_t kNoService = int32_t(kScardNoService);

// Takes any arguments, so the one template can stand in for hooks of different signatures.
template <typename... Args>
int32_t NoService(Args...) {
    return kNoService;
}
// -1 means that there is no start signal to wait for, as in WaitServiceStarted.
int32_t NoStartedSignal(uint32_t) { return -1; }

// With the function missing, the arguments are not evaluated and the result is kNoService. Output
// variables then keep the zero or the length they were set to before the call.
#define PCSC_CALL(name, ...) (A().name ? int32_t(A().name(__VA_ARGS__)) : kNoService)

int32_t EstablishContext(uint32_t scope, uint64_t* context) {
    SCARDCONTEXT c = 0;
    const int32_t r = PCSC_CALL(SCardEstablishContext, scope, nullptr, nullptr, &c);
    *context = c;
    return r;
}

// pcsc-lite holds a context for the whole of a status-change wait, where the Windows service lets
// its other calls go on: each waiting context waits on a second context of its own.
std::mutex g_waitLock;
// From a caller's context to the second one its waits run on; guarded by g_waitLock and filled on
// the first wait.
std::map<uint64_t, uint64_t> g_waitContexts;

// The entry is removed under the lock, so no later wait can pick up the released second context,
// nor can a new context that gets the same number. The library is called after the lock is
// dropped, so a slow release does not hold up other contexts.
int32_t ReleaseContext(uint64_t context) {
    uint64_t waiter = 0;
    {
        std::lock_guard<std::mutex> guard(g_waitLock);
        auto it = g_waitContexts.find(context);
        if (it != g_waitContexts.end()) waiter = it->second, g_waitContexts.erase(it);
    }
    if (waiter) PCSC_CALL(SCardReleaseContext, waiter);
    return PCSC_CALL(SCardReleaseContext, context);
}

// The context a wait of `context` runs on (0 when none can be made).
uint64_t WaitContext(uint64_t context) {
    // Held while the context is made, so two waits starting together share one second context
    // instead of each making their own.
    std::lock_guard<std::mutex> guard(g_waitLock);
    auto it = g_waitContexts.find(context);
    if (it != g_waitContexts.end()) return it->second;
    SCARDCONTEXT made = 0;
    // A failure is not stored, so the next wait tries again.
    if (PCSC_CALL(SCardEstablishContext, SCARD_SCOPE_USER, nullptr, nullptr, &made) != 0) return 0;
    g_waitContexts[context] = made;
    return made;
}

int32_t ListReaders(uint64_t context, std::vector<std::string>* names) {
    names->clear();
    const Api& a = A();
    // Both are needed, as the library allocates the list and only its own function may free it.
    if (!a.SCardListReadersA || !a.SCardFreeMemory) return kNoService;
    LPSTR list = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    // With SCARD_AUTOALLOCATE the library writes the address of its own buffer through this
    // argument, hence the cast of a pointer to a pointer.
    const int32_t r = a.SCardListReadersA(context, "SCard$AllReaders", reinterpret_cast<LPSTR>(&list), &length);
    if (r != SCARD_S_SUCCESS || !list) return r;
    // A list of zero-terminated names ended by an empty one, `length` characters in all.
    for (DWORD at = 0; at < length && list[at];) {
        const size_t n = strnlen(list + at, length - at);
        names->emplace_back(list + at, n);
        at += DWORD(n) + 1;
    }
    a.SCardFreeMemory(context, list);
    return r;
}

// Contexts whose pending wait was cancelled (the reader-list wait runs here, not in the service).
std::mutex g_cancelLock;
// Wakes the polling loop early; g_cancelLock guards this and both sets below.
std::condition_variable g_cancelled;
std::set<uint64_t> g_cancelledContexts;
std::set<uint64_t> g_waitingContexts;

constexpr char kPnpReader[] = "\\\\?PnP?\\Notification";
constexpr uint32_t kListPollMs = 250;

// The library passes the reader-list pseudo-reader to nobody: its change (the reader count in the
// high 16 bits of the state) is found by listing the readers, again every kListPollMs until the
// count differs, the time runs out or the wait is cancelled.
int32_t WaitReaderList(uint64_t context, uint32_t timeoutMs, PcscReaderState* state) {
    // A steady clock, so setting the system time neither shortens nor stretches the wait.
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> guard(g_cancelLock);
    // Entered under the lock before the first check, since Cancel marks only contexts it finds in
    // this set.
    g_waitingContexts.insert(context);
    int32_t r = 0;
    for (;;) {
        // Tests for the mark and uses it up in one step, so it ends one wait only.
        if (g_cancelledContexts.erase(context)) {
            r = int32_t(kScardCancelled);
            break;
        }
        // Listing calls into the library and may take time; without the lock held, Cancel can go
        // ahead meanwhile.
        guard.unlock();
        std::vector<std::string> names;
        r = ListReaders(context, &names);
        guard.lock();
        // Having no readers is reported as an error but is a valid count of zero here.
        if (r == int32_t(kScardNoReaders)) r = 0;
        if (r != 0) break;
        // Two readers give 0x00020000. Against a current state of 0x00010000 that is a change, and
        // the event state becomes 0x00020002, the low bit being SCARD_STATE_CHANGED. The low half
        // of the caller's state is not compared.
        const uint32_t readers = uint32_t(names.size()) << 16;
        if (readers != (state->currentState & 0xFFFF0000u)) {
            state->eventState = readers | SCARD_STATE_CHANGED;
            break;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        // Tested after a listing, so a timeout of 0 still checks once. The time is looked at once
        // a round: without a wake-up, 300 ms ends at the round near 500.
        if (timeoutMs != kScardInfinite && waited >= std::chrono::milliseconds(timeoutMs)) {
            r = int32_t(kScardTimeout);
            break;
        }
        // Lets go of the lock while it sleeps. Waking early does no harm, as the loop then just
        // checks again.
        g_cancelled.wait_for(guard, std::chrono::milliseconds(kListPollMs));
    }
    g_waitingContexts.erase(context);
    return r;
}

int32_t GetStatusChange(uint64_t context, uint32_t timeoutMs, PcscReaderState* states, uint32_t count) {
    // Only a wait for the pseudo-reader alone is handled here; with more entries the whole array
    // goes to the library.
    if (count == 1 && states[0].reader && strcmp(states[0].reader, kPnpReader) == 0)
        return WaitReaderList(context, timeoutMs, states);
    const uint64_t waiter = WaitContext(context);
    if (!waiter) return int32_t(kScardNoService);
    std::vector<SCARD_READERSTATEA> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        entries[i] = SCARD_READERSTATEA{};
        entries[i].szReader = const_cast<LPSTR>(states[i].reader);
        entries[i].dwCurrentState = states[i].currentState;
    }
    // Blocks on the second context, which leaves the caller's own free for other calls.
    const int32_t r = PCSC_CALL(SCardGetStatusChangeA, waiter, timeoutMs, entries.data(), count);
    // Copied back whatever the result, so after a timeout the caller still gets the states the
    // library filled in. The length is cut to the room in our record before the copy.
    for (uint32_t i = 0; i < count; ++i) {
        states[i].eventState = entries[i].dwEventState;
        states[i].atrLength = entries[i].cbAtr <= sizeof states[i].atr ? entries[i].cbAtr : sizeof states[i].atr;
        memcpy(states[i].atr, entries[i].rgbAtr, states[i].atrLength);
    }
    return r;
}

int32_t Connect(uint64_t context, const char* reader, uint32_t shareMode, uint32_t protocols, uint64_t* card,
                uint32_t* activeProtocol) {
    // Starts at zero, so the caller gets no stray handle when the function is missing.
    SCARDHANDLE h = 0;
    DWORD active = 0;
    const int32_t r = PCSC_CALL(SCardConnectA, context, reader, shareMode, protocols, &h, &active);
    *card = h;
    *activeProtocol = active;
    return r;
}

int32_t Reconnect(uint64_t card, uint32_t shareMode, uint32_t protocols, uint32_t initialization,
                  uint32_t* activeProtocol) {
    DWORD active = 0;
    const int32_t r = PCSC_CALL(SCardReconnect, card, shareMode, protocols, initialization, &active);
    *activeProtocol = active;
    return r;
}

int32_t Disconnect(uint64_t card, uint32_t disposition) { return PCSC_CALL(SCardDisconnect, card, disposition); }
int32_t BeginTransaction(uint64_t card) { return PCSC_CALL(SCardBeginTransaction, card); }
int32_t EndTransaction(uint64_t card, uint32_t disposition) {
    return PCSC_CALL(SCardEndTransaction, card, disposition);
}

int32_t Status(uint64_t card, char* reader, uint32_t* readerLength, uint8_t* atr, uint32_t* atrLength) {
    // The lengths go in as the room available and come back as the library set them. State and
    // protocol are asked for but not passed on.
    DWORD readerChars = *readerLength, atrBytes = *atrLength, state = 0, protocol = 0;
    const int32_t r = PCSC_CALL(SCardStatusA, card, reader, &readerChars, &state, &protocol, atr, &atrBytes);
    *readerLength = readerChars;
    *atrLength = atrBytes;
    return r;
}

int32_t Transmit(uint64_t card, const PcscIoHeader* send, const uint8_t* in, uint32_t inLength, PcscIoHeader* receive,
                 uint8_t* out, uint32_t* outLength) {
    // The library copies cbPciLength - 8 bytes after each header: only the bare 8-byte form goes.
    SCARD_IO_REQUEST sendPci = {send->protocol, sizeof(SCARD_IO_REQUEST)};
    SCARD_IO_REQUEST receivePci = {receive->protocol, sizeof(SCARD_IO_REQUEST)};
    DWORD length = *outLength;
    const int32_t r = PCSC_CALL(SCardTransmit, card, &sendPci, in, inLength, &receivePci, out, &length);
    // The caller learns the protocol actually used, and a length that covers the header alone.
    receive->protocol = receivePci.dwProtocol;
    receive->length = sizeof(SCARD_IO_REQUEST);
    *outLength = length;
    return r;
}

int32_t Control(uint64_t card, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength,
                uint32_t* returned) {
    DWORD count = 0;
    const int32_t r = PCSC_CALL(SCardControl, card, code, in, inLength, out, outLength, &count);
    *returned = count;
    return r;
}

int32_t GetAttrib(uint64_t card, uint32_t attribute, uint8_t* out, uint32_t* length) {
    DWORD n = *length;
    int32_t r = PCSC_CALL(SCardGetAttrib, card, attribute, out, &n);
    // A buffer that is too small is left out because the attribute does exist and the caller has
    // to see that code to ask again. Other attributes have no second source, so their errors
    // stand.
    if (r != 0 && uint32_t(r) != kScardInsufficientBuffer && attribute == SCARD_ATTR_ATR_STRING) {
        // Readers whose driver keeps no such attribute: the service's own copy of the card's
        // answer-to-reset, as the Windows service gives it.
        char reader[256];
        BYTE atr[SCARD_ATR_LENGTH];
        DWORD readerLength = sizeof reader, atrLength = sizeof atr, state = 0, protocol = 0;
        const int32_t s = PCSC_CALL(SCardStatusA, card, reader, &readerLength, &state, &protocol, atr, &atrLength);
        // With room for 32 bytes, a 20-byte answer is copied and the length becomes 20; with room
        // for 16 nothing is copied. If the status call fails too, the first error is kept.
        if (s == 0 && atrLength > *length) {
            r = int32_t(kScardInsufficientBuffer);
        } else if (s == 0) {
            memcpy(out, atr, atrLength);
            n = atrLength;
            r = 0;
        }
    }
    *length = n;
    return r;
}

int32_t SetAttrib(uint64_t card, uint32_t attribute, const uint8_t* in, uint32_t length) {
    return PCSC_CALL(SCardSetAttrib, card, attribute, in, length);
}

// Gives 1 when the service has started, 0 when the wait ended otherwise, and -1 when there is
// nothing to wait on.
int32_t WaitServiceStarted(uint32_t timeoutMs) {
    const Api& a = A();
    if (!a.SCardAccessStartedEvent || !a.SCardReleaseStartedEvent || !a.WaitForSingleObject) return -1;
    HANDLE started = a.SCardAccessStartedEvent();
    if (!started) return -1;
    const DWORD r = a.WaitForSingleObject(started, timeoutMs);
    // Pairs with the access call above, on every path that got the event.
    a.SCardReleaseStartedEvent();
    return r == WAIT_OBJECT_0 ? 1 : 0;
}

// A wait may be pending in the polling loop, on the second context or on the caller's own, so all
// three are told. Only the result for the caller's own context is returned.
int32_t Cancel(uint64_t context) {
    {
        std::lock_guard<std::mutex> guard(g_cancelLock);
        // A mark left for a context that is not waiting would end its next wait at once.
        if (g_waitingContexts.count(context)) {
            g_cancelledContexts.insert(context);
            g_cancelled.notify_all();
        }
    }
    uint64_t waiter = 0;
    {
        // Held only for the lookup, and the entry stays: the second context serves later waits
        // too.
        std::lock_guard<std::mutex> guard(g_waitLock);
        auto it = g_waitContexts.find(context);
        if (it != g_waitContexts.end()) waiter = it->second;
    }
    if (waiter) PCSC_CALL(SCardCancel, waiter);
    return PCSC_CALL(SCardCancel, context);
}

#undef PCSC_CALL

// Filled by position, so the order must follow the members of PcscBridgeHooks.
constexpr PcscBridgeHooks kWinPr{
    EstablishContext, ReleaseContext, Cancel, ListReaders, GetStatusChange, Connect,   Reconnect, Disconnect,
    BeginTransaction, EndTransaction, Status, Transmit,    Control,         GetAttrib, SetAttrib, WaitServiceStarted};
Seam<PcscBridgeHooks> g_bridge(kWinPr);

}  // namespace

void SetPcscBridge(const PcscBridgeHooks& hooks) { g_bridge.set(hooks); }

// Works on a copy: the stubs fill the caller's table and leave the installed one as it was. Later
// changes by SetPcscBridge do not reach a table already handed out.
PcscBridgeHooks GetPcscBridge() {
    PcscBridgeHooks h = g_bridge.get();
#define PCSC_FILL(member) \
    if (!h.member) h.member = NoService;
    PCSC_FILL(establishContext)
    PCSC_FILL(releaseContext)
    PCSC_FILL(cancel)
    PCSC_FILL(listReaders)
    PCSC_FILL(getStatusChange)
    PCSC_FILL(connect)
    PCSC_FILL(reconnect)
    PCSC_FILL(disconnect)
    PCSC_FILL(beginTransaction)
    PCSC_FILL(endTransaction)
    PCSC_FILL(status)
    PCSC_FILL(transmit)
    PCSC_FILL(control)
    PCSC_FILL(getAttrib)
    PCSC_FILL(setAttrib)
#undef PCSC_FILL
    if (!h.waitServiceStarted) h.waitServiceStarted = NoStartedSignal;
    return h;
}

// The WinPR set itself, whatever SetPcscBridge has installed.
PcscBridgeHooks WinPrPcscBridge() { return kWinPr; }
