/*
 * Turns input, clipboard, device and window actions into request objects, queues them, and
 * serialises them to the server in one loop. A sender builds a request and gives it to push;
 * writeLoop pops it, writes it through a data stream over a buffered stream, and flushes when the
 * queue runs empty. Some senders reach the writer through the current-writer pointer and do
 * nothing while it is null. The mouse senders share the button marks, the last position and a flag
 * for a left release sent early. However the loop ends, the queue is closed, so later requests are
 * refused and deleted.
 */
#include "protocol/WQPRequestWriter.h"

#include <cjson/cJSON.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/streams/ZelBufferedOutputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/Profile.h"
#include "foundation/util/Seam.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPWriteThread.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/SessionServices.h"
#include "platform/Spaceball.h"
#include "foundation/util/ZelException.h"

// Set by the write loop as it takes the last request and read at the top of the next round; a new
// writer resets it.
std::atomic<bool> WQPLastRequestSent{false};
std::atomic<int32_t> SharingMode{0};
std::atomic<bool> ConnectionLost{false};
std::atomic<bool> ServerEndedSession{false};

namespace {

// Not owned: a writer is only registered here, and its destructor takes it out again.
std::atomic<WQPRequestWriter*> currentWriter{nullptr};
Seam<WQPPlatformHooks> g_platform;

// An exception without text is described by its code: code 104 gives "write failed (code 104)".
std::string WriteFailureText(const LibraryException* e) {
    std::string text = e->message();
    if (text.empty()) text = "write failed (code " + std::to_string(e->code()) + ")";
    return text;
}

// The opcode test comes first, so the cast runs only for requests with that minor opcode. One of
// another class with the same opcode casts to null and counts as not the last.
bool IsLastRequest(const WQPClientRequest* r) {
    if (r->minorOpcode != XMorvoReq::kMinor) return false;
    auto* req = dynamic_cast<const XMorvoReq*>(r);
    return req && req->subCode == kMorvoReqLastRequest;
}

// Nulls the caller's pointer as the bytes change hands, so a caller that frees its pointer
// afterwards does not free what the request holds.
WQPAdoptedBytes Take(uint8_t*& p) {
    WQPAdoptedBytes owned(p);
    p = nullptr;
    return owned;
}

}  // namespace

// Gates the input senders, the input capabilities and the frame extents: in mode 2, or any value
// not listed, they queue nothing.
bool DesktopModeSends() {
    const int32_t mode = SharingMode.load();
    return mode == 0 || mode == 1 || mode == 3 || mode == 4;
}

void SetWQPPlatformHooks(const WQPPlatformHooks& hooks) { g_platform.set(hooks); }

WQPPlatformHooks GetWQPPlatformHooks() { return g_platform.get(); }

void WQPEventNotifierOwner::writeConnectionFailed(LibraryException* e) {
    // Copied before the exception is deleted, as the log and ioError use the text after that.
    const std::string text = WriteFailureText(e);
    delete e;
    LogPrint(LOG_ERROR, "Write thread: %s\n", text.c_str());
    ioError(text.c_str());
}

WQPRequestWriter::WQPRequestWriter(ZelOutputStream* socketOutput, WQPEventNotifierOwner* owner, uint16_t majorOpcode,
                                   int32_t sessionValue)
    : buffered_(new ZelBufferedOutputStream(socketOutput, kBufferSize)),
      data_(new ZelDataOutputStream(buffered_.get(), false)), owner_(owner), majorOpcode_(majorOpcode),
      sessionValue_(sessionValue), queue_(new WQPWriteQueue) {
    // Made in the body, once the queue and the streams the thread works on exist.
    thread_.reset(new WQPWriteThread(this));
    // A new connection starts a new session.
    WQPLastRequestSent = false;
}

WQPRequestWriter::~WQPRequestWriter() {
    thread_.reset();  // stops it first: it uses the queue and the streams
    WQPRequestWriter* self = this;
    // Cleared only while it still points to this writer: one set current in the meantime stays.
    currentWriter.compare_exchange_strong(self, nullptr);
}

WQPRequestWriter* WQPRequestWriter::current() { return currentWriter.load(); }
void WQPRequestWriter::setCurrent(WQPRequestWriter* writer) { currentWriter = writer; }

// Takes ownership either way: a request the queue refuses is deleted here. Callers must not touch
// it after the call, and the senders below can ignore the result.
bool WQPRequestWriter::push(WQPClientRequest* request) {
    if (queue_->push(request)) return true;
    delete request;
    return false;
}

void WQPRequestWriter::sendError(uint8_t operation, uint8_t code, uint64_t sequence, const uint8_t* payload,
                                 uint32_t length) {
    if (queue_->closed()) return;
    auto* error = new XMorvoError(uint8_t(majorOpcode_), operation, code, sequence, payload, length);
    if (queue_->tryPush(error)) return;
    delete error;
    // tryPush fails on a closed queue as well; this second look keeps an ordinary close from being
    // counted as a dropped answer.
    if (queue_->closed()) return;
    // fetch_add returns the count before the addition, so only the first drop is logged and later
    // ones are just counted.
    if (errorsDropped_.fetch_add(1) == 0)
        LogPrint(LOG_WARN,
                 "The server does not read the client's error answers: they are dropped while the write "
                 "queue is full\n");
}

// The queue is closed before anything is reported, so senders are refused from then on. A failure
// during a stop is a result of the stop and is neither logged nor passed to the owner.
void WQPRequestWriter::writeFailed(const char* text, const std::function<bool()>& beingStopped) {
    queue_->close();
    if (beingStopped && beingStopped()) return;
    LogPrint(LOG_ERROR, "Write thread: %s\n", text);
    if (owner_) owner_->ioError(text);
}

void WQPRequestWriter::writeLoop(const std::function<bool()>& stopFlag, const std::function<bool()>& beingStopped) {
    // Joins both signs of a stop for the failure paths. Inside the loop only stopFlag ends the
    // round; beingStopped alone does not.
    auto stopping = [&] { return (stopFlag && stopFlag()) || (beingStopped && beingStopped()); };
    try {
        for (;;) {
            // Looked at before the pop, or requests queued behind the last one would still be
            // sent.
            if (WQPLastRequestSent.load()) break;
            if (stopFlag && stopFlag()) break;
            WQPClientRequest* request = nullptr;
            if (!queue_->pop(request)) break;
            // A null request is the order to end.
            if (!request) break;
            // Frees the request at the end of the round, also when its write throws; until then
            // its opcode can still be read below.
            std::unique_ptr<WQPClientRequest> owned(request);
            if (IsLastRequest(request)) WQPLastRequestSent = true;
            try {
                request->write(data_.get());
            } catch (const WQPRequestTooLong& e) {
                // Nothing of it was written: drop it and keep the stream framed.
                LogPrint(LOG_ERROR, "Dropped request %u: %s\n", unsigned(request->minorOpcode), e.what());
            }
            // Flushing only when nothing else waits lets a burst share one send: of three small
            // requests queued together, the first two stay buffered and the third, which leaves
            // the count at 0, sends them all.
            if (queue_->count() == 0) data_->flush();
            // These two go out at once even if more requests wait behind them. The flag is set
            // after the flush has returned, so it never announces bytes still in the buffer.
            if (request->minorOpcode == kMorvoPlainEndSession || request->minorOpcode == kMorvoPlainEndSession2) {
                data_->flush();
                flushed_ = true;
            }
        }
        // Whatever is still buffered belongs to requests already taken: send it.
        if (buffered_->bufferedCount() > 0) data_->flush();
        queue_->close();
    } catch (LibraryException* e) {
        // The owner takes the exception and deletes it, so it must not be used after the call.
        // Without an owner, or during a stop, it is deleted here and writeFailed decides whether
        // to report its text.
        if (owner_ && !stopping()) {
            queue_->close();
            owner_->writeConnectionFailed(e);
            return;
        }
        const std::string text = WriteFailureText(e);
        delete e;
        writeFailed(text.c_str(), stopping);
    } catch (const ZelException& e) {
        writeFailed(e.message(), stopping);
    } catch (const std::exception& e) {
        writeFailed(e.what(), stopping);
    }
}

// Bit n of the mask stands for button n, so buttons 1 and 4 held give 18. Numbers outside 0 to 63
// read as not pressed, which also keeps the shift within 64 bits.
bool WQPRequestWriter::buttonMarked(int button) const { return button >= 0 && button < 64 && (pressed_ >> button & 1); }

uint64_t WQPRequestWriter::bytesWritten() const { return buffered_->total(); }

void WQPRequestWriter::setMark(int button, bool down) {
    if (button < 0 || button >= 64) return;
    // The 1 is widened to 64 bits before the shift; a 32-bit int could not reach buttons 32 to 63.
    if (down)
        pressed_ |= uint64_t(1) << button;
    else
        pressed_ &= ~(uint64_t(1) << button);
}

// ---- senders --------------------------------------------------------------------------------

void WQPRequestWriter::sendReq(uint16_t subCode, uint16_t value) { push(new XMorvoReq(majorOpcode(), subCode, value)); }

void WQPRequestWriter::sendProxyFileRead(const std::string& remotePath, uint32_t number) {
    push(new XMorvoProxyFileRead(majorOpcode(), remotePath, number));
}

void WQPRequestWriter::sendProxyFileTransfer(uint8_t direction, uint8_t kind, uint8_t subKind, uint8_t status,
                                             uint64_t value, const std::string& first, const std::string& second,
                                             const void* data, uint32_t length) {
    push(new XMorvoProxyFileTransfer(majorOpcode(), direction, kind, subKind, status, value, first, second, data,
                                     length));
}

void WQPRequestWriter::sendOwnerReady() { push(new WQPClientRequest(majorOpcode(), kMorvoPlainOwnerReady)); }
void WQPRequestWriter::sendInactivityTerminate() { sendReq(kMorvoReqInactivityTerminate, 0); }
void WQPRequestWriter::sendInactivitySuspend() { sendReq(kMorvoReqInactivitySuspend, 0); }
void WQPRequestWriter::sendInactivityDialogClosed() { sendReq(kMorvoReqInactivityDialogClosed, 0); }
void WQPRequestWriter::sendShowDesktopBackdrop(uint16_t state) { sendReq(kMorvoReqShowDesktopBackdrop, state); }
void WQPRequestWriter::sendDragStart(uint16_t value) { sendReq(kMorvoReqDragStart, value); }
void WQPRequestWriter::sendDesktopMouseActions(uint16_t state) { sendReq(kMorvoReqDesktopMouseActions, state); }
void WQPRequestWriter::sendTouchEventsToX(uint16_t state) { sendReq(kMorvoReqTouchEventsToX, state); }
void WQPRequestWriter::sendRequestCode13() { sendReq(kMorvoReqCommand13, 0); }
void WQPRequestWriter::sendWheelFold(uint16_t value) { sendReq(kMorvoReqWheelFold, value); }

void WQPRequestWriter::sendProxyGetRdpdrData(uint32_t clientIndex, const void* data, uint32_t length, uint32_t value,
                                             uint32_t first, uint32_t second, uint32_t third) {
    const uint32_t numbers[3] = {first, second, third};
    push(new XMorvoProxyGetRdpdrData(majorOpcode(), clientIndex, data, length, value, numbers));
}

void WQPRequestWriter::sendAudioStreamData(uint32_t streamId, uint32_t length, uint8_t*& block) {
    // The caller's pointer is null afterwards even if the queue is closed and push deletes the
    // request.
    push(new XMorvoAudioStreamData(majorOpcode(), streamId, length, Take(block)));
}

void WQPRequestWriter::sendDeviceRedirectData(uint32_t deviceId, uint32_t requestId, uint32_t controlCode,
                                              uint32_t status, uint32_t length, uint8_t*& data) {
    push(new XMorvoDeviceRedirectData(majorOpcode(), deviceId, requestId, controlCode, status, length, Take(data)));
}

void WQPRequestWriter::sendDeviceRedirectDataRaw(uint32_t deviceId, uint32_t length, uint8_t*& data) {
    push(new XMorvoDeviceRedirectDataRaw(majorOpcode(), deviceId, length, Take(data)));
}

void WQPRequestWriter::sendDeviceRedirectEvent(uint32_t deviceId, uint16_t first, uint16_t second, uint32_t length,
                                               uint8_t*& data) {
    push(new XMorvoDeviceRedirectEvent(majorOpcode(), deviceId, first, second, length, Take(data)));
}

void WQPRequestWriter::sendWmNotify(uint16_t kind, uint32_t window) {
    // The pointer is loaded once, so the test and both uses see the same writer.
    if (WQPRequestWriter* w = current()) w->push(new XMorvoWmNotify(w->majorOpcode(), kind, window));
}

void WQPRequestWriter::markDesktopSync(uint64_t timestamp) {
    syncStart_ = timestamp;
    ProfileTraceEvent("DesktopSync", 0, true);
}

void WQPRequestWriter::sendDesktopSyncDone(uint16_t syncNumber, uint64_t timestamp) {
    ProfileTraceEvent("DesktopSync", syncNumber, false);
    // Unsigned, so an end before the start wraps to a huge number; hence the order of the two is
    // tested as well as the size. A start of 1000 and an end of 1250 send 250, an end of 900 sends
    // 0xFFFFFFFF.
    uint64_t took = timestamp - syncStart_;
    uint32_t number = (timestamp < syncStart_ || took > 0xFFFFFFFFull) ? 0xFFFFFFFFu : uint32_t(took);
    push(new XMorvoReqData(majorOpcode(), kMorvoReqDesktopSyncDone, syncNumber, number));
}

// Sends a text request for each name given, then the done request, which goes out even when both
// names are null or empty.
void WQPRequestWriter::sendKeyboardFiles(const char* primary, const char* alternate) {
    auto text = [this](uint8_t which, const char* name) {
        std::string body;
        // Appended as a char, since a C string beginning with 0 would add nothing. The size marks
        // the end, not a terminator: "us.kbf" makes a body of 8 bytes.
        body += '\0';
        body += char(which);
        body += name;
        push(new XMorvoText(majorOpcode(), body.data(), uint32_t(body.size())));
    };
    // Only the first seven characters are compared, so "unknown.kbf" is replaced too. The
    // alternate name is sent as it stands.
    if (primary && *primary) text(1, strncmp(primary, "unknown", 7) == 0 ? "us.kbf" : primary);
    if (alternate && *alternate) text(2, alternate);
    push(new WQPClientRequest(majorOpcode(), kMorvoPlainKeyboardFilesDone));
}

void WQPRequestWriter::sendPaste(const void* data, uint32_t length, uint8_t kind) {
    if (!data || length == 0) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Lives outside the block below because bytes may point into it until the last chunk is built.
    std::unique_ptr<uint8_t[]> compressed;
    uint8_t flags = 0;
    if (length >= 256) {  // compressed only when that makes it smaller
        size_t room = ZSTD_compressBound(length);
        compressed.reset(new (std::nothrow) uint8_t[room]);
        // If the memory cannot be had, the paste still goes out, uncompressed.
        if (compressed) {
            size_t n = ZSTD_compress(compressed.get(), room, data, length, ZSTD_CLEVEL_DEFAULT);
            if (!ZSTD_isError(n) && n > 0 && n < length) {
                bytes = compressed.get();
                length = uint32_t(n);
                flags = 2;
            }
        }
    }
    // Rounds up without adding to length first, which could overflow near the 32-bit limit. A
    // length of 2 * kChunkSize + 5 gives 3 chunks, the last of 5 bytes.
    uint32_t chunks = length / kChunkSize + (length % kChunkSize ? 1 : 0);
    for (uint32_t i = 0; i < chunks; ++i) {
        uint32_t offset = i * kChunkSize;
        uint32_t n = std::min(kChunkSize, length - offset);
        // Value 1 marks the last chunk and 2 compressed data, so three compressed chunks carry 2,
        // 2 and 3. The data is compressed as a whole before it is cut: a chunk cannot be expanded
        // by itself.
        uint8_t chunkFlags = flags | (i + 1 == chunks ? 1 : 0);
        push(new XMorvoPaste(majorOpcode(), kind, chunkFlags, bytes + offset, uint16_t(n)));
    }
}

void WQPRequestWriter::sendClientLog(const char* text) { push(new XMorvoClientLog(majorOpcode(), text)); }

void WQPRequestWriter::sendStartClients(uint16_t value) { push(new XMorvoStartClients(majorOpcode(), value, false)); }

void WQPRequestWriter::sendStartupPromptReply(const std::vector<uint32_t>& flags,
                                              const std::vector<std::string>& strings) {
    push(new XMorvoStartupPrompt(majorOpcode(), flags, strings));
}

void WQPRequestWriter::sendMouseMove(int32_t x, int32_t y) {
    if (WQPRequestWriter* w = current()) w->moveMouse(x, y);
}

void WQPRequestWriter::moveMouse(int32_t x, int32_t y) {
    if (!DesktopModeSends()) return;
    // Catches a left button marked as down that the platform says is up. Without a platform hook
    // the mark stands and only the move is sent.
    if (SettingsGetInt("SyncLeftButtonDown", 1) && buttonMarked(1)) {
        bool (*down)() = GetWQPPlatformHooks().leftButtonDown;
        if (down && !down()) {
            // Goes out before the move and at the previous position, so the move is not taken for
            // a drag. With 10,20 as the last position and a move to 50,60, the release is at
            // 10,20.
            push(new XMorvoButtonRelease(majorOpcode(), 1, int16_t(lastX_), int16_t(lastY_)));
            setMark(1, false);
            // Tells releaseButton to swallow the real release if it still comes.
            leftReleasedBySync_ = true;
        }
    }
    lastX_ = x;
    lastY_ = y;
    push(new XMorvoMouseMove(majorOpcode(), x, y));
}

void WQPRequestWriter::sendButtonPress(int32_t button, int32_t x, int32_t y) {
    if (WQPRequestWriter* w = current()) w->pressButton(button, x, y);
}

void WQPRequestWriter::pressButton(int32_t button, int32_t x, int32_t y) {
    // The owner hears of the press before the sharing mode is looked at, and with the button's
    // number before any folding.
    if (owner_) owner_->inputPressed(button, x, y);
    // A new press needs its own release, so a leftover flag must not swallow it.
    if (button == 1) leftReleasedBySync_ = false;
    if (!DesktopModeSends()) return;
    const int32_t handling1 = SettingsGetInt("MouseWheelHandling1", 0);
    // Releases wheel buttons still marked before another button goes down: with 6 marked, a press
    // of 7 first releases 6. When the setting is 0, presses are not marked here, so moveMouse
    // finds no mark from them either.
    if (SettingsGetInt("SyncMouseWheelDown", 1)) {
        if (handling1 != 2)
            for (int b = 4; b <= 5; ++b)
                if (b != button && buttonMarked(b)) releaseButton(b, x, y);
        for (int b = 6; b <= 9; ++b)
            if (b != button && buttonMarked(b)) releaseButton(b, x, y);
        // Marked under the number before folding, the one releaseButton clears: button 6 is marked
        // as 6 though it may be sent as 4.
        setMark(button, true);
    }
    if (handling1 == 2) {
        // In this mode the request precedes the press whichever button it is.
        sendReq(kMorvoReqWheelHandling, 1);
    } else if (SettingsGetInt("MouseWheelHandling", 1) == 1 && (button == 6 || button == 7)) {
        // After folding, 6 and 7 carry the numbers of 4 and 5; the fold request queued just ahead
        // tells them apart. Button 6 goes out as fold 1, then button 4.
        sendReq(kMorvoReqWheelFold, 1);
        button -= 2;
    }
    // Applies in both handling modes: button 9 goes out as fold 2, then button 5. A button folded
    // above is 4 or 5 by now and does not match.
    if (button == 8 || button == 9) {
        sendReq(kMorvoReqWheelFold, 2);
        button -= 4;
    }
    // Only buttons 1 to 5 have a minor opcode (18 + button): 24 and 25, where buttons 6 and 7
    // would go when "MouseWheelHandling1" 2 leaves them unfolded, are button releases. They are
    // not sent.
    if (button < 1 || button > 5) return;
    push(new XMorvoButtonPress(majorOpcode(), uint8_t(button), int16_t(x), int16_t(y)));
}

void WQPRequestWriter::sendButtonRelease(int32_t button, int32_t x, int32_t y) { releaseButton(button, x, y); }

void WQPRequestWriter::releaseButton(int32_t button, int32_t x, int32_t y) {
    // The owner is told and the mark cleared even when the sharing mode stops the request, so no
    // mark outlives the button.
    if (owner_) owner_->inputReleased(button, x, y);
    setMark(button, false);
    if (!DesktopModeSends()) return;
    // The move that found the left button up has released it already: a second release would
    // reach the X session with no press between.
    if (button == 1 && leftReleasedBySync_) {
        leftReleasedBySync_ = false;
        return;
    }
    // Folds as the press does, so the release names the button the server saw go down: 7 goes out
    // as fold 1, then a release of 5. The settings are read anew here, so the two agree as long as
    // these have not changed in between.
    if (SettingsGetInt("MouseWheelHandling1", 0) != 2 && SettingsGetInt("MouseWheelHandling", 1) == 1 &&
        (button == 6 || button == 7)) {
        sendWheelFold(1);
        button -= 2;
    }
    if (button == 8 || button == 9) {
        sendWheelFold(2);
        button -= 4;
    }
    // As for presses: 29 and 30 (buttons 6 and 7 unfolded) are other requests.
    if (button < 1 || button > 5) return;
    push(new XMorvoButtonRelease(majorOpcode(), uint8_t(button), int16_t(x), int16_t(y)));
}

namespace {
// Exchanges just these two codes and passes others through. Press and release both use it, so a
// key sent down as 312 also comes up as 312 while the setting stays the same.
uint16_t SwapAlt(uint16_t scanCode) {
    if (!SettingsGetInt("SwapAltKeys", 0)) return scanCode;
    if (scanCode == 56) return 312;
    if (scanCode == 312) return 56;
    return scanCode;
}
}  // namespace

void WQPRequestWriter::sendKeyPress(uint16_t scanCode, uint16_t repeat, bool flag) {
    // The owner gets the code before the swap, also in modes that send nothing; a key has no
    // position, hence the zeros.
    if (owner_) owner_->inputPressed(scanCode, 0, 0);
    if (!DesktopModeSends()) return;
    push(new XMorvoKeyPress2(majorOpcode(), SwapAlt(scanCode), repeat, flag));
}

void WQPRequestWriter::sendKeyRelease(uint16_t scanCode) {
    if (owner_) owner_->inputReleased(scanCode, 0, 0);
    if (!DesktopModeSends()) return;
    push(new XMorvoKeyRelease2(majorOpcode(), SwapAlt(scanCode)));
}

void WQPRequestWriter::sendXdmcp(uint16_t code, const char* host) { push(new XMorvoXDMCP(majorOpcode(), code, host)); }

void WQPRequestWriter::sendSpaceballEvent(uint8_t kind, uint8_t second, uint16_t value, const int32_t axes[6]) {
    if (WQPRequestWriter* w = current()) w->push(new XMorvoSBEvent(w->majorOpcode(), kind, second, value, axes));
}

void SpaceballTimerTick(void* object) {
    SpaceballDevice* device = static_cast<SpaceballDevice*>(object);
    if (!device) return;
    SpaceballEvent event;
    // Empties the device's pending events in one tick, each sent as its own request with
    // translation before rotation.
    while (SpaceballPoll(device, &event)) {
        const int32_t axes[6] = {event.translation[0], event.translation[1], event.translation[2],
                                 event.rotation[0],    event.rotation[1],    event.rotation[2]};
        WQPRequestWriter::sendSpaceballEvent(uint8_t(event.kind), uint8_t(event.key), uint16_t(event.pressed), axes);
    }
    // Cleared on each tick once the poll has nothing more, even if it gave no event at all.
    for (int32_t& r : device->lastRotation) r = 0;
}

void WQPRequestWriter::sendImeString(const void* text, uint32_t length, uint32_t codePage) {
    // One writer is kept for the whole string, so its chunks cannot be split between two writers.
    WQPRequestWriter* w = current();
    if (!w || !text || length == 0) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(text);
    uint32_t chunks = length / kChunkSize + (length % kChunkSize ? 1 : 0);
    for (uint32_t i = 0; i < chunks; ++i) {
        uint32_t offset = i * kChunkSize;
        uint32_t n = std::min(kChunkSize, length - offset);
        // Cut as in sendPaste but never compressed. The flag is true on the last chunk only, and
        // the code page is repeated in each.
        w->push(new XMorvoIMEString(w->majorOpcode(), i + 1 == chunks, codePage, bytes + offset, uint16_t(n)));
    }
}

void WQPRequestWriter::sendWmSyncReply(uint16_t value) {
    if (WQPRequestWriter* w = current()) w->sendReq(kMorvoReqWmSync, value);
}

void WQPRequestWriter::sendSwitchKeyboard(uint16_t keyboard) {
    if (WQPRequestWriter* w = current()) w->sendReq(kMorvoReqSwitchKeyboard, keyboard);
}

void WQPRequestWriter::sendInputCapabilities() {
    cJSON* object = cJSON_CreateObject();
    if (!object) return;
    cJSON_AddBoolToObject(object, "delayed input", 1);
    if (!XVideoOff.load()) {
        cJSON* adaptors = cJSON_CreateArray();
        if (adaptors) {
            XvAdaptorsToJson(adaptors, 0);
            // Once added, the array belongs to the object, and the single cJSON_Delete at the end
            // frees both.
            cJSON_AddItemToObject(object, "xv adaptors", adaptors);
        }
    }
    if (DesktopModeSends()) {
        // The printed text is a separate allocation that deleting the object does not free, so it
        // has its own cJSON_free.
        if (char* text = cJSON_PrintUnformatted(object)) {
            push(new XMorvoUpdateDevice(majorOpcode(), text));
            cJSON_free(text);
        }
    }
    cJSON_Delete(object);
}

void WQPRequestWriter::sendFrameExtents(uint32_t window, uint32_t left, uint32_t right, uint32_t top, uint32_t bottom) {
    WQPRequestWriter* w = current();
    if (!w || !DesktopModeSends()) return;
    // Four 32-bit items in the stream's byte order.
    const uint32_t widths[4] = {left, right, top, bottom};
    uint8_t data[16];
    // Lowest byte first, whatever the machine's own order: a left of 5 and a top of 258 put 5 in
    // byte 0, and 2 and 1 in bytes 8 and 9.
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) data[4 * i + b] = uint8_t(widths[i] >> (8 * b));
    w->push(new XMorvoChangeProperty(w->majorOpcode(), window, 81, 6, 32, 0, 4, data));
}
