#include "shell/DesktopSenders.h"

#include <cJSON.h>

#include <chrono>
#include <thread>

#include "foundation/util/AppliedSettings.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/ZelDispatcher.h"

bool DesktopModeSends() {
    const int32_t mode = SharingMode.load();
    return mode == 0 || mode == 1 || mode == 3 || mode == 4;
}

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
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

void sendUpdateDevice(const cJSON* object) {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer || !object || !DesktopModeSends()) return;
    char* text = cJSON_PrintUnformatted(object);
    if (!text) return;
    writer->push(new XMorvoUpdateDevice(writer->majorOpcode(), text));
    cJSON_free(text);
}

void sendProxyJoinConfirm(const std::string& text, bool value) {
    if (WQPRequestWriter* writer = WQPRequestWriter::current())
        writer->push(new XMorvoProxyJoinConfirm(writer->majorOpcode(), value, text));
}

void sendCtrlAltDel() {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer) return;
    static const uint16_t kKeys[3] = {29, 56, 339};  // Ctrl, Alt, Delete
    for (uint16_t key : kKeys) writer->sendKeyPress(key, 1, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 2; i >= 0; --i) writer->sendKeyRelease(kKeys[i]);
}
