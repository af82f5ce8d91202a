// The batch handler and the parts of the dispatcher that do not touch windows.
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/util/DynaBuf.h"
#include "foundation/network/ZelUdpSocket.h"
#include "foundation/util/Log.h"
#include "foundation/util/Seam.h"
#include "protocol/MorvoCodes.h"
#include "protocol/Morvobatch.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/MemImageCache.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"

MorvoPendingReplySlot MorvoPendingReply;
// While this is true, handlerStatus sends no waiting replies, and runTablePath may hold or drop
// pointer warps, depending on SharingMode.
std::atomic<bool> SharedSessionViewer{false};
std::atomic<int32_t> SessionControlValue{0};
std::atomic<bool> RelaunchOnDisconnect{false};

namespace {

Seam<SessionPlatformHooks> g_platform;

// One slot for each value of an 8-bit opcode, so an opcode can index heldBatches without a range
// check.
constexpr int kHeldSlots = 256;

// Minimum payload of each session-control operation; -1 for operations that are not.
int16_t ControlMinimum(uint8_t op) {
    // Zero still marks a session-control operation, one that may come with an empty payload;
    // RouteTable tells it from -1 by the sign.
    switch (op) {
        case MorvoOpImageMessage: return 18;
        case MorvoOpProxyFileTransfer: return 24;
        case MorvoOpTransferEnded: return 10;
        case MorvoOpDownloadData: return 8;
        case MorvoOpBell:
        case MorvoOpSaveFile:
        case MorvoOpDroppedText:
        case MorvoOpTracePrompt: return 4;
        case MorvoOpServerMessage:
        case MorvoOpShadowRequest:
        case MorvoOpGlxSync:
        case MorvoOpLoadingStatus: return 2;
        case MorvoOpCloseRequest:
        case MorvoOpSharingModeChange:
        case MorvoOpLockKeys: return 1;
        case MorvoOpPingReply: return 8;
        case MorvoOpServerReset:
        case MorvoOpXdmcpHostList:
        case MorvoOpTargetHostInfo:
        case MorvoOpEndSessionRequest:
        case MorvoOpHostPrompt:
        case MorvoOpDisplayControl:
        case MorvoOpServerDisconnect:
        case MorvoOpSharedSessionController:
        case MorvoOpPrintSpoolChanged:
        case MorvoOpSelectionData:
        case MorvoOpServerHostName:
        case MorvoOpFileManagerDisabled:
        case MorvoOpSpaceballOn:
        case MorvoOpSpaceballOff:
        case MorvoOpFeaturesDisabled:
        case MorvoOpPrintSpoolEntry:
        case MorvoOpDirectoryEntry:
        case MorvoOpWatermarkText:
        case MorvoOpDeviceRedirection:
        case MorvoOpSuspendNotice:
        case MorvoOpRelaunchOnDisconnect: return 0;
        default: return -1;
    }
}

bool RunByReceiveThreads(uint8_t op) {
    return op == MorvoOpAckRequest || op == MorvoOpRdpChannel || op == MorvoOpDrDynVc || op == MorvoOpAudio;
}

// How the batch handler takes each operation, looked up once per packet.
enum class Route : uint8_t { Table, TableChecked, Control, ReceiveThreads };

// Both arrays cover the full range of uint8_t, so the batch loop can index them with a raw opcode.
// The first matching test decides the route, so session control wins even for an opcode at or
// above kMorvoHandlerCount. Route::Table is left only for opcodes below that count, which is why
// the batch loop may index MorvoHandlerTable without a check.
struct RouteTable {
    Route route[256];
    int16_t minimum[256];
    RouteTable() {
        for (int op = 0; op < 256; ++op) {
            minimum[op] = ControlMinimum(uint8_t(op));
            if (minimum[op] >= 0)
                route[op] = Route::Control;
            else if (RunByReceiveThreads(uint8_t(op)))
                route[op] = Route::ReceiveThreads;
            else if (op >= kMorvoHandlerCount || op == MorvoOpWarpPointer)
                route[op] = Route::TableChecked;
            else
                route[op] = Route::Table;
        }
    }
};
const RouteTable g_routes;

}  // namespace

uint8_t MorvoNoHandler(const uint8_t*, uint32_t) { return kvlc::BadRequest; }

void SetSessionPlatformHooks(const SessionPlatformHooks& hooks) { g_platform.set(hooks); }
SessionPlatformHooks GetSessionPlatformHooks() { return g_platform.get(); }

// Falls back to the error log when the platform hooks hold no messageBox; null text becomes an
// empty string on both paths.
void ZelDispatcher::ioError(const char* text) {
    if (void (*messageBox)(const char*, bool) = g_platform.get().messageBox)
        messageBox(text ? text : "", true);
    else
        LogPrint(LOG_ERROR, "%s\n", text ? text : "");
}

void ZelDispatcher::writeConnectionFailed(LibraryException* e) { HandleWriteConnectionFailure(e, this); }

// Sets a flag, not a count: one release clears it however many presses came before.
// notifyNextRequestAvailable reads it to give way to other threads.
void ZelDispatcher::inputPressed(int32_t, int32_t, int32_t) { inputHeld.store(true); }

void ZelDispatcher::inputReleased(int32_t, int32_t, int32_t) { inputHeld.store(false); }

// Takes the packets that need a test before the handler table: pointer warps, opcodes beyond the
// table, and control packets that runSessionControl declined.
void ZelDispatcher::runTablePath(const MorvoPacket& packet) {
    const uint8_t op = packet.opcode;
    if (op == MorvoOpWarpPointer && SharedSessionViewer.load()) {
        const int32_t mode = SharingMode.load();
        // For a shared-session viewer, modes 0, 1 and 4 run the warp at once and mode 3 drops it.
        // Any other mode holds it while the application is inactive, and a missing
        // applicationActive hook counts as inactive.
        if (mode != 0 && mode != 1 && mode != 4) {
            if (mode == 3) return;  // dropped
            bool (*const applicationActive)() = g_platform.get().applicationActive;
            const bool active = applicationActive && applicationActive();
            if (!active) {
                // The held warp must outlive the batch now running, which is destroyed when its
                // loop ends, so it gets its own copy of the payload.
                _DynaBuf* copy = DynaBufAppend(DynaBufResize(nullptr, packet.length), packet.payload, packet.length);
                // A null copy is accepted for an empty payload; otherwise it means the copy failed
                // and the warp is given up.
                if (!copy && packet.length != 0) return;
                auto* held = new Morvobatch(copy, 1, 0, 0);
                held->packets.push_back(MorvoPacket{op, packet.length, copy ? copy->data : nullptr, nullptr});
                // The trailing parentheses zero the array, so a null slot means that nothing is
                // held.
                if (!heldBatches) heldBatches = new Morvobatch*[kHeldSlots]();
                // Only the latest warp is kept; a newer one replaces the one still waiting.
                DestroyBatch(heldBatches[MorvoOpWarpPointer]);
                heldBatches[MorvoOpWarpPointer] = held;
                return;
            }
        }
    }
    if (op >= kMorvoHandlerCount) {
        recordProtocolError(op, kvlc::BadRequest, packet.payload, packet.length);
        return;
    }
    const uint8_t status = MorvoHandlerTable[op](packet.payload, packet.length);
    if (status) handlerStatus(packet, status);
}

// The status is a set of bits, so one packet can both send a waiting reply and record an error.
void ZelDispatcher::handlerStatus(const MorvoPacket& packet, uint8_t status) {
    const uint8_t op = packet.opcode;
    if ((status & kvlc::kMorvoReplyWaits) && !SharedSessionViewer.load() && MorvoPendingReply.body && requestWriter) {
        requestWriter->push(new XMorvo(requestWriter->majorOpcode(), MorvoPendingReply.minor,
                                       MorvoPendingReply.body->data, MorvoPendingReply.body->length));
    }
    if (status & kvlc::kMorvoErrorBits)
        recordProtocolError(op, status & kvlc::kMorvoErrorBits, packet.payload, packet.length);
}

// Takes ownership of the batch and destroys it on the early exit as well as after the run. Packets
// run in order under batchLock.
void ZelDispatcher::notifyNextRequestAvailable(Morvobatch* batch, bool) {
    if (ending.load()) {
        DestroyBatch(batch);
        return;
    }
    if (!batch) return;
    if (inputHeld.load()) std::this_thread::yield();
    std::lock_guard<std::recursive_mutex> lock(batchLock);
    // Declared after the lock and therefore destroyed before it: the batch is released while
    // batchLock is still held.
    struct Release {
        Morvobatch* batch;
        ~Release() { DestroyBatch(batch); }
    } release{batch};
    // Read once per batch, so a change of the trace setting midway cannot leave a start stamp
    // without its end stamp.
    const bool stamping = TraceStampsOn();
    const size_t count = batch->packets.size();
    for (size_t i = 0; i < count; ++i) {
        MorvoPacket& packet = batch->packets[i];
        const uint8_t op = packet.opcode;
        if (stamping) writeTraceStamp(op);
        ++packetCounter;
        switch (g_routes.route[op]) {
            case Route::Table:
                // The common case inline: a drawing operation straight to its handler.
                if (const uint8_t status = MorvoHandlerTable[op](packet.payload, packet.length))
                    handlerStatus(packet, status);
                break;
            case Route::TableChecked: runTablePath(packet); break;
            case Route::Control:
                // The minimum is not negative on this route, so the cast keeps its value. An image
                // message of 17 bytes is recorded as BadLength; one of 18 goes on to
                // runSessionControl.
                if (packet.length < uint32_t(g_routes.minimum[op]))
                    recordProtocolError(op, kvlc::BadLength, packet.payload, packet.length);
                else if (!runSessionControl(packet, *batch))
                    runTablePath(packet);
                break;
            // Not run here, though the packet is still counted and stamped.
            case Route::ReceiveThreads: break;
        }
        // The end stamp is the opcode plus 128: opcode 5 writes 5 before the packet and 133 after
        // it.
        if (stamping) writeTraceStamp(op + 128u);
    }
}

// Runs the warp that runTablePath put aside. The modes that return here are the ones in which that
// method does not hold warps.
void ZelDispatcher::replayHeldBatch() {
    const int32_t mode = SharingMode.load();
    if (mode == 0 || mode == 1 || mode == 3 || mode == 4) return;
    // Does not wait: if another thread is running a batch, the warp stays in its slot for a later
    // call.
    std::unique_lock<std::recursive_mutex> lock(batchLock, std::try_to_lock);
    if (!lock.owns_lock() || !heldBatches || !heldBatches[MorvoOpWarpPointer]) return;
    Morvobatch* held = heldBatches[MorvoOpWarpPointer];
    // The slot is emptied first because the replay may hold the warp again. runTablePath destroys
    // whatever the slot contains, which would otherwise be the batch being run.
    heldBatches[MorvoOpWarpPointer] = nullptr;
    lock.unlock();
    notifyNextRequestAvailable(held, false);
}

void ZelDispatcher::onRdpChannelMessage(const uint8_t* payload, uint32_t length) {
    const uint8_t error = TunnelChannelSetup(payload, length, requestWriter);
    if (error) recordProtocolError(MorvoOpRdpChannel, error, payload, length);
}

void ZelDispatcher::DrDynVc(const uint8_t* payload, uint32_t length) {
    // Once the connection is lost, the request is handled with a null writer in place of the real
    // one.
    const uint8_t error = TunnelDeviceRequest(payload, length, ConnectionLost.load() ? nullptr : requestWriter);
    if (error) recordProtocolError(MorvoOpDrDynVc, error, payload, length);
}
