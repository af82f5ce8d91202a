/*
 * Turns events of the shell into requests for the server or calls on the local input state.
 * Functions that look up the current writer or input state return quietly when there is none, and
 * since nothing here returns a value, a caller cannot tell whether anything was sent. Further
 * gates differ by function: a lost connection, the sharing mode, DesktopModeSends or closed input.
 * The wheel, lock-key and touch functions hold the input state's lock while they work.
 */
#include "shell/DesktopSenders.h"

#include <cJSON.h>

#include <chrono>
#include <thread>

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/ZelInputState.h"
#include "xserver/NeighbourServices.h"

void sendRequestCode14() {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer || ConnectionLost.load()) return;
    writer->push(new XMorvoReq(writer->majorOpcode(), kMorvoReqImeReset, 0));
}

void sendWmNotify(uint16_t code, uint32_t window) {
    if (ConnectionLost.load()) return;
    WQPRequestWriter::sendWmNotify(code, window);
}

void sendInactivityCancelled() {
    if (WQPRequestWriter* writer = WQPRequestWriter::current())
        writer->push(new XMorvoReq(writer->majorOpcode(), kMorvoReqInactivityDialogClosed, 0));
}

void sendWindowsSessionEnding() {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer) return;
    writer->push(
        new XMorvoReq(writer->majorOpcode(), kMorvoReqWindowsShutdown, uint16_t(AppliedSettings.actionOnShutdown)));
    // Blocks the caller for a quarter of a second, to give the request time to go out before the
    // session ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

// The caller keeps ownership of object. The printed text is a separate allocation made by cJSON,
// so it is released with cJSON_free; it is null when printing fails.
void sendUpdateDevice(const cJSON* object) {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer || !object || !DesktopModeSends()) return;
    char* text = cJSON_PrintUnformatted(object);
    if (!text) return;
    writer->push(new XMorvoUpdateDevice(writer->majorOpcode(), text));
    cJSON_free(text);
}

// Sends {"kbd file":"...","kbd code":"..."}, or nothing when either string is empty. cJSON copies
// both strings, and the object is deleted here because sendUpdateDevice only reads it.
void sendKeyboardFileUpdate(const std::string& file, const std::string& code) {
    if (file.empty() || code.empty()) return;
    cJSON* object = cJSON_CreateObject();
    if (!object) return;
    cJSON_AddStringToObject(object, "kbd file", file.c_str());
    cJSON_AddStringToObject(object, "kbd code", code.c_str());
    sendUpdateDevice(object);
    cJSON_Delete(object);
}

void sendProxyJoinConfirm(const std::string& text, bool value) {
    if (WQPRequestWriter* writer = WQPRequestWriter::current())
        writer->push(new XMorvoProxyJoinConfirm(writer->majorOpcode(), value, text));
}

void sendCtrlAltDel() {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer) return;
    // 339 is 256 + 83: scan code 83 with the extended-key bit. The keys go down in this order,
    // stay down for 10 ms and come up in reverse, so Ctrl and Alt are still held when Delete is
    // released.
    static const uint16_t kKeys[3] = {29, 56, 339};  // Ctrl, Alt, Delete
    for (uint16_t key : kKeys) writer->sendKeyPress(key, 1, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 2; i >= 0; --i) writer->sendKeyRelease(kKeys[i]);
}

// The file index travels as decimal text, 3 as "3", and the byte count takes the numeric place
// that sendClipboardFileList uses for its last-block flag and sendClipboardFileContents for the
// index.
void requestClipboardFileContents(uint32_t fileIndex, uint32_t byteCount) {
    if (WQPRequestWriter* writer = WQPRequestWriter::current())
        writer->sendProxyFileTransfer(2, 5, 7, 0, byteCount, std::to_string(fileIndex), std::string(), nullptr, 0);
}

void sendClipboardFileList(const void* data, uint32_t length, bool lastBlock) {
    // Null data forces the length to 0, whatever the caller passed, so no bytes are claimed for a
    // missing buffer.
    if (WQPRequestWriter* writer = WQPRequestWriter::current())
        writer->sendProxyFileTransfer(2, 5, 4, 0, lastBlock ? 1 : 0, std::string(), std::string(), data,
                                      data ? length : 0);
}

void sendClipboardFileContents(const void* data, uint32_t length, uint32_t fileIndex) {
    if (WQPRequestWriter* writer = WQPRequestWriter::current())
        writer->sendProxyFileTransfer(2, 5, 5, 0, fileIndex, std::string(), std::string(), data, data ? length : 0);
}

void forwardMouseMessage(void* window, uint32_t message, int32_t x, int32_t y) {
    if (ZelInputState* input = ZelInputState::current()) input->mouseMessage(window, message, x, y, false);
}

void forwardWheelClick(int32_t x, int32_t y, uint32_t message) {
    ZelInputState* input = ZelInputState::current();
    if (!input) return;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    ZelMouseEvent event;
    event.message = message;
    event.x = x;
    event.y = y;
    event.button = int8_t(buttonFromMessage(message));
    input->buttons->press(event);
    // Press and release happen under one hold of the lock, so no other user of that lock gets in
    // between. With the setting at 2 only the press is made here.
    if (SettingsGetInt("MouseWheelHandling1", 0) != 2) input->buttons->release(event);
}

void syncLockKeys() {
    ZelInputState* input = ZelInputState::current();
    if (!input) return;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    // Held keys are released first and under the same lock, so the three lock keys are brought in
    // line with no other key down.
    input->releaseHeldKeys();
    input->syncLockKey(0x90, 325, input->numLockOn);
    input->syncLockKey(0x14, 58, input->capsLockOn);
    input->syncLockKey(0x91, 70, input->scrollLockOn);
}

void sendConfigureNotify(uint32_t windowId, int16_t x, int16_t y, uint16_t width, uint16_t height,
                         const uint16_t native[4], uint32_t sibling, uint32_t flags) {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    const int32_t mode = SharingMode.load();
    // Modes 0, 1, 3 and 4 pass; in another mode, such as 2, the notification is dropped.
    if (!writer || (mode != 0 && mode != 1 && mode != 3 && mode != 4)) return;
    writer->push(
        new XMorvoConfigureNotify(writer->majorOpcode(), windowId, sibling, x, y, width, height, native, flags));
}

// Reuses the configure request with window 0, no sibling and a flag of its own, so the mode gate
// of sendConfigureNotify applies here too. Positions must fit in 16 signed bits and sizes in 16
// unsigned bits, because the casts keep only the low bits.
void sendDragArea(int32_t x, int32_t y, int32_t width, int32_t height) {
    const uint16_t native[4] = {0, 0, 0, 0};
    sendConfigureNotify(0, int16_t(x), int16_t(y), uint16_t(width), uint16_t(height), native, 0, 0x8000000);
}

void sendTouchEvent(uint32_t touchId, uint8_t kind, int32_t x, int32_t y) {
    ZelInputState* input = ZelInputState::current();
    if (!input) return;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    WQPRequestWriter* writer = WQPRequestWriter::current();
    // Checked after the lock is taken, so inputClosed cannot be changed by another holder of the
    // lock between this test and the push.
    if (input->inputClosed || !writer || !DesktopModeSends()) return;
    writer->push(new XMorvoTouchEvent(writer->majorOpcode(), touchId, kind, int16_t(x), int16_t(y)));
}

namespace kvlc::xserver {

void sendExpose(uint32_t windowId, int count, const XRectangle* rects) {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer) return;
    std::vector<XMorvoRect> list;
    // Null rects or a count of 0 or less still sends the request, with an empty list. The
    // rectangles are copied, so the caller's array is not needed afterwards.
    if (rects && count > 0) {
        list.reserve(size_t(count));
        for (int i = 0; i < count; ++i) list.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    }
    writer->push(new XMorvoExpose(writer->majorOpcode(), windowId, std::move(list)));
}

}  // namespace kvlc::xserver
