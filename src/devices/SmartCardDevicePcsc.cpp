/*
 * Executes PC/SC client messages on the local smart-card service and sends each result back in the
 * layout of the request. DataRaw queues a block, Worker::run takes it out, DataRawExecute checks
 * it and calls the bridge, and SendOutput passes the reply to the writer in pieces. Clients see
 * 32-bit handles, which PcscState maps to the service's 64-bit contexts and cards; that state and
 * the transaction owner are shared by all devices of the process. Init must run before queued
 * blocks are executed, and the destructor stops the worker before it releases the device's
 * handles.
 */
#include "devices/SmartCardDevicePcsc.h"

#include <cstdlib>
#include <cstring>

#include "devices/PcscBridge.h"
#include "devices/PcscState.h"
#include "devices/SmartCardDevice.h"
#include "foundation/util/Log.h"
#include "protocol/WQPRequestWriter.h"

namespace {

// `size` counts the record after the 8-byte message header. It is the exact size for fixed
// messages and the least size for transmit and control, whose data follows the record.
struct CommandEntry {
    uint32_t command;
    const char* name;
    uint32_t size;
};
// A size covers the fields for both directions, since most replies reuse the request's record. For
// example, connect takes 4 bytes of context, 128 of reader name, then share mode, protocols, card,
// active protocol and result at 4 bytes each: 152. Changing an entry changes what DataRawExecute
// accepts and how much it sends back.
const CommandEntry kCommands[] = {
    {0, "0", 0},
    {1, "SCARD_ESTABLISH_CONTEXT", 12},
    {2, "SCARD_RELEASE_CONTEXT", 8},
    {3, "SCARD_LIST_READERS", 0},
    {4, "SCARD_CONNECT", 152},
    {5, "SCARD_RECONNECT", 24},
    {6, "SCARD_DISCONNECT", 12},
    {7, "SCARD_BEGIN_TRANSACTION", 8},
    {8, "SCARD_END_TRANSACTION", 12},
    {9, "SCARD_TRANSMIT", 32},
    {10, "SCARD_CONTROL", 24},
    {11, "SCARD_STATUS", 8},
    {12, "SCARD_GET_STATUS_CHANGE", 0},
    {13, "SCARD_CANCEL", 8},
    {14, "SCARD_CANCEL_TRANSACTION", 0},
    {15, "SCARD_GET_ATTRIB", 280},
    {16, "SCARD_SET_ATTRIB", 280},
    {17, "CMD_VERSION", 12},
    {18, "CMD_GET_READERS_STATE", 0},
    {19, "CMD_WAIT_READER_STATE_CHANGE", 0},
    {20, "CMD_STOP_WAITING_READER_STATE_CHANGE", 0},
    {0xE0, "CMD_KVL_SET_READER_COUNT", 4},
};

const CommandEntry* Entry(uint32_t command) {
    for (const CommandEntry& e : kCommands)
        if (e.command == command) return &e;
    return nullptr;
}

// Reads a little-endian word byte by byte, so the address needs no alignment and the host's byte
// order does not matter: bytes 34 12 00 00 give 0x1234. The top byte is widened to unsigned first,
// because shifting it as an int could reach the sign bit.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

// Attribute records: hCard, dwAttrId, 264 bytes, cbAttrLen, rv.
constexpr uint32_t kAttrRoom = 264, kAttrLengthAt = 272, kAttrResultAt = 276;

// Shared by all devices, so the warning about header lengths in transmit appears at most once per
// process.
std::atomic<bool> g_pciWarned{false};

}  // namespace

// A code without an entry gives an empty string, not null, so the result can go straight to a %s
// in a log call.
const char* PcscCommandName(uint32_t command) {
    const CommandEntry* e = Entry(command);
    return e ? e->name : "";
}

// A result of 0 is ambiguous: it stands both for a command whose record is empty and for a code
// without an entry. DataRawExecute sorts the two out later, in its switch.
uint32_t PcscCommandRecordSize(uint32_t command) {
    const CommandEntry* e = Entry(command);
    return e ? e->size : 0;
}

SmartCardDevicePCSC::SmartCardDevicePCSC(uint32_t id, uint8_t kind, const std::string& name, WQPRequestWriter* writer)
    : DeviceRedirect(id, kind, name), writer_(writer), worker_(this) {
    if (LogLevel.load() >= LOG_TRACE) GetPcscState().LogState();
}

SmartCardDevicePCSC::~SmartCardDevicePCSC() {
    // The thread first: a message it executes could make handles after they were released.
    worker_.stop();
    // Waiters and handles are filed under this device's id in the shared state, and a waiter was
    // registered together with the writer. Both are removed here so that nothing the client left
    // open outlives the device.
    PcscState& state = GetPcscState();
    state.removeWaiter(id);
    state.releaseDeviceHandles(id);
    if (LogLevel.load() > LOG_DEBUG) state.LogState();
}

bool SmartCardDevicePCSC::Init() {
    GetPcscState().initOnce();
    // Set before the thread starts: run returns as soon as it finds the flag false, so the
    // opposite order could end the worker at once. A failed start takes the flag back.
    running_.store(true);
    worker_.start();
    if (!worker_.started()) running_.store(false);
    return worker_.started();
}

void SmartCardDevicePCSC::Start() { started_.store(true); }

void SmartCardDevicePCSC::DataRaw(const DeviceRawData& data) {
    // The block is copied because it is executed later on another thread, after this call has
    // returned. Copying before taking the lock keeps the locked part short.
    std::vector<uint8_t> copy(data.data, data.data + data.length);
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        queue_.push_back(std::move(copy));
    }
    queued_.notify_one();
}

void SmartCardDevicePCSC::Worker::run() {
    SmartCardDevicePCSC* d = device_;
    for (;;) {
        std::vector<uint8_t> block;
        {
            std::unique_lock<std::mutex> guard(d->queueLock_);
            // The condition is tested again on each wake-up, so a spurious one is harmless, and a
            // block queued before the thread got here is found without a signal.
            d->queued_.wait(guard, [d] { return !d->queue_.empty() || !d->running_.load(); });
            // Tested before the queue, so a stop wins over blocks still waiting.
            if (!d->running_.load()) return;
            block = std::move(d->queue_.front());
            d->queue_.pop_front();
        }
        // Runs outside the lock: a card call can take long, and DataRaw must still be able to
        // queue meanwhile.
        d->DataRawExecute(block.data(), uint32_t(block.size()));
    }
}

void SmartCardDevicePCSC::Worker::stop() {
    if (!started()) return;
    {
        // The flag changes under the queue lock although it is atomic. Otherwise it could change
        // between the worker's test and its sleep, the signal would be missed, and waitFinished
        // would wait for a thread that never wakes.
        std::lock_guard<std::mutex> guard(device_->queueLock_);
        device_->running_.store(false);
    }
    device_->queued_.notify_all();
    waitFinished();
}

// Takes ownership of the buffer and frees it on every path, with or without a writer, so callers
// must not touch it afterwards. The bytes are freed right after the send call, which must
// therefore be done with them when it returns.
void SmartCardDevicePCSC::SendOutput(uint8_t* buffer, uint32_t n) {
    if (n > 0 && LogLevel.load() > LOG_TRACE) LogHexDump("  OUT: ", buffer, n);
    if (n <= kPcscReplyPiece) {
        if (writer_) writer_->sendDeviceRedirectDataRaw(id, n, buffer);
        free(buffer);
        return;
    }
    // Cuts the reply into pieces sent in order; 10000 bytes go out as 4096, 4096 and 1808. If a
    // piece cannot be allocated, the rest of the reply is dropped.
    for (uint32_t at = 0; at < n; at += kPcscReplyPiece) {
        const uint32_t piece = n - at < kPcscReplyPiece ? n - at : kPcscReplyPiece;
        uint8_t* part = static_cast<uint8_t*>(malloc(piece));
        if (!part) break;
        memcpy(part, buffer + at, piece);
        if (writer_) writer_->sendDeviceRedirectDataRaw(id, piece, part);
        free(part);
    }
    free(buffer);
}

void SmartCardDevicePCSC::SendOutputCopy(const uint8_t* bytes, uint32_t n) {
    // At least one byte is requested, because malloc(0) may return null and an empty reply would
    // then look like a failed allocation.
    uint8_t* copy = static_cast<uint8_t*>(malloc(n ? n : 1));
    if (!copy) {
        LogPrint(LOG_WARN, "%s: Failed to allocate %u bytes\n", "SendOutputCopy", n);
        return;
    }
    memcpy(copy, bytes, n);
    SendOutput(copy, n);
}

// Leaves the card as it is and drops the newly active protocol. Begin and end transaction return
// this result to the client; transmit and control ignore it and report the result of their second
// try.
uint32_t SmartCardDevicePCSC::reconnect(uint64_t card, uint32_t shareMode, uint32_t protocols) {
    uint32_t active = 0;
    const uint32_t r = uint32_t(GetPcscBridge().reconnect(card, shareMode, protocols, kScardLeaveCard, &active));
    if (r != 0 && LogLevel.load() >= LOG_WARN)
        LogPrint(LOG_WARN, "%s: failed to reconnect after transaction caused reset: 0x%x\n", "DataRawExecute", r);
    return r;
}

// A message is a 4-byte record size, a 4-byte command and then the record. A message refused by
// the checks before the switch gets no reply, only a return value. The other commands end in the
// shared reply at the bottom unless their case returns by itself.
uint32_t SmartCardDevicePCSC::DataRawExecute(const uint8_t* block, uint32_t length) {
    if (length < 8) return kScardInvalidParameter;
    const uint32_t size = Get32(block), command = Get32(block + 4);
    // The upper limit 224 is 0xE0, the highest command in the table. Codes in the gap, such as 21,
    // pass this test with a record size of 0 and reach the default case only if the message is a
    // bare 8-byte header.
    const bool known = command >= 1 && command <= 224;
    if (LogLevel.load() >= LOG_TRACE)
        LogPrint(LOG_TRACE, "%s: 0x%x %s %d (%u)", "DataRawExecute", id, known ? PcscCommandName(command) : "UNKNOWN",
                 int32_t(length), size);
    if (!known) return kScardInvalidParameter;
    const uint32_t s = PcscCommandRecordSize(command);
    const bool warn = LogLevel.load() >= LOG_WARN;
    // These two carry data after the record, so only a minimum is checked here; dataReply compares
    // the data length with the block. For the other commands both the stated size and the block
    // length must match exactly.
    if (command == kPcscTransmit || command == kPcscControl) {
        if (size < s || length < 8 + s) {
            if (warn)
                LogPrint(LOG_WARN, "%s: Bad PCSC header size for command 0x%x. Expect at least %d but got %d\n",
                         "DataRawExecute", command, int32_t(s), int32_t(size));
            return kScardInvalidParameter;
        }
    } else {
        if (size != s) {
            if (warn)
                LogPrint(LOG_WARN, "%s: Bad PCSC header size for command 0x%x. Expect %d but got %d\n",
                         "DataRawExecute", command, int32_t(s), int32_t(size));
            return kScardInvalidParameter;
        }
        if (length != s + 8) {
            if (warn)
                LogPrint(LOG_WARN, "%s: Bad PCSC input size for command 0x%x. Expect %d but got %d\n", "DataRawExecute",
                         command, int32_t(s + 8), int32_t(length));
            return kScardInvalidParameter;
        }
    }
    PcscState& state = GetPcscState();
    const PcscBridgeHooks pcsc = GetPcscBridge();
    // 280 bytes is the largest record in the table, that of the attribute commands, so the copy of
    // `s` bytes fits. A larger new entry needs a larger array.
    uint8_t record[280] = {};
    memcpy(record, block + 8, s);
    uint32_t rv = 0;
    PcscState::Context context;
    PcscState::Card card;
    // Both lookups take the handle from the record's first word when they are called and fill the
    // local variable. `card` and `context` hold nothing useful until the matching lookup has
    // returned true.
    auto cardKnown = [&] { return state.findCard(Get32(record), &card); };
    auto contextKnown = [&] { return state.findContext(Get32(record), &context); };
    switch (command) {
        case kPcscEstablishContext: {
            uint64_t made = 0;
            rv = uint32_t(pcsc.establishContext(Get32(record), &made));
            uint32_t handle = 0;
            // Only a context that was really made gets a handle and a place in the shared state.
            // On failure the client receives handle 0 with the error.
            if (rv == 0) {
                handle = state.newHandleId();
                state.addContext(handle, PcscState::Context{id, made});
            }
            Put32(record + 4, handle);
            Put32(record + 8, rv);
            break;
        }
        case kPcscReleaseContext:
            rv = contextKnown() ? state.releaseContext(Get32(record)) : kScardFileNotFound;
            Put32(record + 4, rv);
            break;
        case kPcscConnect: {
            if (contextKnown()) {
                const char* field = reinterpret_cast<const char*>(record + 4);
                // The name field may fill all 128 bytes without a terminator, so its length is
                // bounded before the string is built.
                const std::string reader(field, strnlen(field, 128));
                const uint32_t share = Get32(record + 132), protocols = Get32(record + 136);
                uint64_t made = 0;
                uint32_t active = 0;
                rv = uint32_t(pcsc.connect(context.context, reader.c_str(), share, protocols, &made, &active));
                Put32(record + 144, active);
                if (rv == 0) {
                    const uint32_t handle = state.newHandleId();
                    // Share mode and protocols are kept with the handle because a later reconnect
                    // after a card reset has to pass them again.
                    state.addCard(handle, PcscState::Card{id, share, protocols, active, made});
                    Put32(record + 140, handle);
                }
            } else {
                rv = kScardFileNotFound;
            }
            Put32(record + 148, rv);
            break;
        }
        case kPcscReconnect: {
            if (!cardKnown()) {
                rv = kScardFileNotFound;
            } else {
                uint32_t owner;
                {
                    std::lock_guard<std::mutex> guard(state.transactionLock);
                    owner = state.transactionOwner;
                }
                // A reconnect is refused while a different card handle holds the transaction. With
                // owner 7, a request for handle 9 gets a sharing violation, while handle 7 itself,
                // or any handle when the owner is 0, goes through.
                if (owner != 0 && owner != Get32(record)) {
                    LogPrint(LOG_WARN, "%s: Return SCardReconnect SCARD_E_SHARING_VIOLATION to avoid SCardSvr hang.",
                             "DataRawExecute");
                    rv = kScardSharingViolation;
                } else {
                    uint32_t active = 0;
                    rv = uint32_t(
                        pcsc.reconnect(card.card, Get32(record + 4), Get32(record + 8), Get32(record + 12), &active));
                    Put32(record + 16, active);
                }
            }
            Put32(record + 20, rv);
            break;
        }
        case kPcscDisconnect:
            rv = state.RemoveCard(Get32(record), Get32(record + 4));
            Put32(record + 8, rv);
            break;
        case kPcscBeginTransaction: {
            const uint32_t handle = Get32(record);
            if (!cardKnown()) {
                rv = kScardFileNotFound;
            } else {
                bool taken = true;
                {
                    // Test and claim happen under one lock, so two devices cannot both become
                    // owner. The lock is released before the service call, which may wait for the
                    // card. A handle that already owns the transaction passes again.
                    std::lock_guard<std::mutex> guard(state.transactionLock);
                    if (state.transactionOwner != 0 && state.transactionOwner != handle)
                        taken = false;
                    else
                        state.transactionOwner = handle;
                }
                if (!taken) {
                    rv = kScardSharingViolation;
                } else {
                    rv = uint32_t(pcsc.beginTransaction(card.card));
                    if (rv == kScardResetCard) rv = reconnect(card.card, card.shareMode, card.preferredProtocols);
                }
            }
            Put32(record + 4, rv);
            break;
        }
        case kPcscEndTransaction: {
            const uint32_t handle = Get32(record);
            if (!cardKnown()) {
                rv = kScardFileNotFound;
            } else {
                uint32_t owner;
                {
                    std::lock_guard<std::mutex> guard(state.transactionLock);
                    owner = state.transactionOwner;
                    // Only the owner can clear the ownership, and it does so before the service
                    // call. For a handle that is not the owner, the result tells whether another
                    // card holds the transaction or none does.
                    if (owner == handle) state.transactionOwner = 0;
                }
                if (owner == handle) {
                    rv = uint32_t(pcsc.endTransaction(card.card, Get32(record + 4)));
                    if (rv == kScardResetCard) rv = reconnect(card.card, card.shareMode, card.preferredProtocols);
                } else {
                    LogPrint(LOG_WARN, "%s: END_TRANSACTION for card 0x%lx when 0x%lx is current.\n", "EndTransaction",
                             (unsigned long)handle, (unsigned long)owner);
                    rv = owner != 0 ? kScardSharingViolation : kScardNotTransacted;
                }
            }
            Put32(record + 8, rv);
            break;
        }
        case kPcscTransmit: return transmit(record, block, length);
        case kPcscControl: return control(record, block, length);
        case kPcscStatus: {
            if (cardKnown()) {
                // The service call fills these buffers, but the reply record has room only for the
                // card handle and the result, so the name and ATR are not sent.
                char reader[128];
                uint8_t atr[33];
                uint32_t readerLength = sizeof reader, atrLength = sizeof atr;
                rv = uint32_t(pcsc.status(card.card, reader, &readerLength, atr, &atrLength));
            } else {
                rv = kScardFileNotFound;
            }
            Put32(record + 4, rv);
            break;
        }
        case kPcscCancel: {
            if (contextKnown()) {
                rv = uint32_t(pcsc.cancel(context.context));
                // Contexts are shared across the process, so the cancel may arrive through another
                // device than the one that waits. The waiter to remove is therefore that of the
                // context's own device, not of `id`.
                state.removeWaiter(context.device, true);
            } else {
                rv = kScardFileNotFound;
            }
            Put32(record + 4, rv);
            break;
        }
        case kPcscGetAttrib:
        case kPcscSetAttrib: {
            const bool get = command == kPcscGetAttrib;
            // A get sends the whole 264-byte area back, so it is cleared first; otherwise bytes of
            // the request would remain behind a shorter attribute.
            if (get) memset(record + 8, 0, kAttrRoom);
            const uint32_t attribute = Get32(record + 4);
            uint32_t attrLength = Get32(record + kAttrLengthAt);
            if (!cardKnown()) {
                rv = kScardFileNotFound;
            } else if (attrLength > kAttrRoom) {
                rv = kScardInsufficientBuffer;
            } else {
                if (LogLevel.load() >= LOG_TRACE) {
                    const char* name = SmartCardAttributeName(attribute);
                    LogPrint(LOG_TRACE, get ? "SCARD_GET_ATTRIB(%s)\n" : "SCARD_SET_ATTRIB(%s)\n",
                             name ? name : "SCARD_ATTR_UNKNOWN");
                }
                rv = get ? uint32_t(pcsc.getAttrib(card.card, attribute, record + 8, &attrLength))
                         : uint32_t(pcsc.setAttrib(card.card, attribute, record + 8, attrLength));
                // The service may report a length beyond the area, for example the size it would
                // have needed, so the length sent is capped at what the record holds.
                if (get) Put32(record + kAttrLengthAt, attrLength <= kAttrRoom ? attrLength : kAttrRoom);
            }
            Put32(record + kAttrResultAt, rv);
            break;
        }
        case kPcscVersion:
            if (LogLevel.load() >= LOG_TRACE)
                LogPrint(LOG_TRACE, "PcscVersion %d.%d\n", int32_t(Get32(record)), int32_t(Get32(record + 4)));
            // The answer is version 4.4 with result 0, whatever version the client sent; the
            // client's numbers are logged before they are overwritten.
            Put32(record, 4);
            Put32(record + 4, 4);
            Put32(record + 8, 0);
            break;
        // The waiter is registered before the table is copied, so a change arriving between the
        // two steps finds it in place. The fall-through then answers with the current table, as
        // for a plain query.
        case kPcscWaitReaderStateChange: state.addWaiter(id, writer_); [[fallthrough]];
        case kPcscGetReadersState: {
            std::vector<uint8_t> table = state.CopyReaderStates();
            if (table.empty()) return 0;
            SendOutputCopy(table.data(), uint32_t(table.size()));
            return 0;
        }
        case kPcscStopWaitingReaderStateChange: {
            state.removeWaiter(id);
            // The request has an empty record but the reply is 8 bytes long, so this case sends
            // its own answer instead of using the shared one.
            const uint8_t zeros[8] = {};
            SendOutputCopy(zeros, 8);
            return 0;
        }
        case kPcscSetReaderCount:
            if (LogLevel.load() >= LOG_TRACE) LogPrint(LOG_TRACE, "PcscSetReaderCount %d\n", int32_t(Get32(record)));
            state.setReaderCount(Get32(record));
            return 0;
        default:
            LogPrint(LOG_WARN, "%s: Unhandled PCSC command 0x%x\n", "DataRawExecute", command);
            return kScardInvalidParameter;
    }
    // The reply has the size of the request record, with the results written into their fields. A
    // failed card call is answered the same way, since the client reads the error from the record.
    SendOutputCopy(record, s);
    return rv;
}

// On success the caller owns the returned buffer and hands it to SendOutput. On failure the error
// has already been sent and is left in the record's last word, where the caller reads it back; the
// caller must not send again.
uint8_t* SmartCardDevicePCSC::dataReply(uint8_t* record, uint32_t recordSize, uint32_t length, uint32_t sendLength,
                                        uint32_t room, PcscState::Card* card) {
    // Both records end with the result: offset 28 of 32 for transmit, 20 of 24 for control. The
    // length check needs header, record and data together, so a transmit of 5 bytes needs a block
    // of at least 8 + 32 + 5 = 45.
    const uint32_t rvAt = recordSize - 4;
    uint32_t rv = 0;
    // Sizes are checked before the reply exists; sums in 64 bits.
    if (!GetPcscState().findCard(Get32(record), card))
        rv = kScardFileNotFound;
    else if (sendLength > kPcscMaxBuffer || room > kPcscMaxBuffer ||
             uint64_t(length) < 8 + uint64_t(recordSize) + sendLength)
        rv = kScardInsufficientBuffer;
    uint8_t* reply = rv == 0 ? static_cast<uint8_t*>(calloc(1, size_t(recordSize) + room)) : nullptr;
    // Also reached when the allocation fails with `rv` still 0; the client then sees an
    // insufficient buffer.
    if (!reply) {
        Put32(record + rvAt, rv ? rv : kScardInsufficientBuffer);
        SendOutputCopy(record, recordSize);
        return nullptr;
    }
    memcpy(reply, record, recordSize);
    return reply;
}

// The record holds card, send protocol and header length, send length, receive protocol and header
// length, reply room and result, 4 bytes each. Command bytes follow it in the block, and response
// bytes follow it in the reply.
uint32_t SmartCardDevicePCSC::transmit(uint8_t* record, const uint8_t* block, uint32_t length) {
    constexpr uint32_t kRecord = 32;
    PcscState::Card card;
    const uint32_t sendLength = Get32(record + 12), room = Get32(record + 24);
    uint8_t* reply = dataReply(record, kRecord, length, sendLength, room, &card);
    if (!reply) return Get32(record + 28);
    uint32_t rv = 0;
    PcscIoHeader send, receive;
    send.protocol = Get32(record + 4), send.length = Get32(record + 8);
    receive.protocol = Get32(record + 16), receive.length = Get32(record + 20);
    // The header passed to the service is two 32-bit words, so its length has to be 8. Other
    // values from the client are replaced, and the reply carries the replaced ones.
    if (send.length != 8 || receive.length != 8) {
        if (!g_pciWarned.exchange(true) && LogLevel.load() >= LOG_WARN)
            LogPrint(LOG_WARN, "Correcting invalid PCI lengths %u/%u\n", send.length, receive.length);
        send.length = receive.length = 8;
    }
    const PcscBridgeHooks pcsc = GetPcscBridge();
    const uint8_t* command = block + 8 + kRecord;
    uint32_t got = room;
    PcscIoHeader returned = receive;
    rv = uint32_t(pcsc.transmit(card.card, &send, command, sendLength, &returned, reply + kRecord, &got));
    // After a reset the connection must be renewed before the card can be used, so the command is
    // sent once more. Length and receive header are set back first because the failed call may
    // have changed them. A second reset goes to the client.
    if (rv == kScardResetCard) {
        reconnect(card.card, card.shareMode, card.preferredProtocols);
        got = room;
        returned = receive;
        rv = uint32_t(pcsc.transmit(card.card, &send, command, sendLength, &returned, reply + kRecord, &got));
    }
    Put32(reply + 4, send.protocol);
    Put32(reply + 8, send.length);
    Put32(reply + 16, returned.protocol);
    Put32(reply + 20, returned.length);
    Put32(reply + 28, rv);
    uint32_t n = kRecord;
    // Response bytes are sent only on success: 2 bytes received make a reply of 32 + 2 = 34, an
    // error makes one of 32 with the length field as the client sent it.
    if (rv == 0) {
        Put32(reply + 24, got);
        if (got <= room) n += got;
    }
    SendOutput(reply, n);
    return rv;
}

uint32_t SmartCardDevicePCSC::control(uint8_t* record, const uint8_t* block, uint32_t length) {
    constexpr uint32_t kRecord = 24;
    // Cleared before the record is copied into the reply, so each failure path reports 0 bytes
    // returned.
    Put32(record + 16, 0);
    PcscState::Card card;
    const uint32_t sendLength = Get32(record + 8), room = Get32(record + 12);
    uint8_t* reply = dataReply(record, kRecord, length, sendLength, room, &card);
    if (!reply) return Get32(record + 20);
    const uint32_t code = Get32(record + 4);
    // Turns a pcsc-lite control code into the Windows form. The shift pushes the remaining high
    // bit out of the 32 bits: 0x42000D48 becomes 0x40000D48, then 0x400C4D48, then 0x313520.
    const uint32_t windowsCode = ((code - 0x2000000u) | 0xC4000u) << 2;
    LogPrint(LOG_TRACE, "Mapping SCARD_CONTROL PCSC 0x%x -> Windows 0x%x", code, windowsCode);
    const PcscBridgeHooks pcsc = GetPcscBridge();
    const uint8_t* in = block + 8 + kRecord;
    uint32_t count = 0;
    uint32_t rv = uint32_t(pcsc.control(card.card, windowsCode, in, sendLength, reply + kRecord, room, &count));
    // Same single retry as in transmit, with the count cleared so that a value from the failed
    // call cannot be taken for output of the second.
    if (rv == kScardResetCard) {
        if (LogLevel.load() >= LOG_DEBUG) LogPrint(LOG_DEBUG, "SCARD_CONTROL got SCARD_W_RESET_CARD, reconnecting.");
        reconnect(card.card, card.shareMode, card.preferredProtocols);
        count = 0;
        rv = uint32_t(pcsc.control(card.card, windowsCode, in, sendLength, reply + kRecord, room, &count));
    }
    Put32(reply + 20, rv);
    uint32_t n = kRecord;
    // Count and data are added only when the call succeeded and the count fits the room; otherwise
    // the 24-byte record goes alone with the count still 0.
    if (rv == 0 && count <= room) {
        Put32(reply + 16, count);
        n += count;
    }
    SendOutput(reply, n);
    return rv;
}
