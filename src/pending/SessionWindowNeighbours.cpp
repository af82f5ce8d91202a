// Least forms of what the session-control operations ask of the display layer, the dialogs, the
// clipboard and the input state until those are built: each logs what it was asked and answers as
// a machine without the piece (no dialog shown, nothing changed).
#include "foundation/util/Log.h"
#include "protocol/session/FileTransfer.h"
#include "display/WatermarkOverlay.h"
#include "protocol/session/SessionServices.h"

namespace {

void Unbuilt(const char* what, const char* text = nullptr) {
    LogPrint(LOG_INFO, "Session: %s not shown (not built)%s%s\n", what, text ? ": " : "", text ? text : "");
}

}  // namespace

// The capture code's watermark drawing: nothing is drawn yet.
void UpdateWatermarkOverlay(void*) {}
void HideMainWindowForClose() {}
void ApplyWindowModeMessage(uint16_t) {}
void SetLeaveFullScreen() {}
void DesktopForgetActiveWindow() {}
void TransferDialogMessage(uint32_t, uint64_t, uint64_t) {}
void TransferDialogFileName(const std::string&) {}
void ShowFileTransferDialog() { Unbuilt("file and print manager"); }
void TransferListingPath(const std::string&, char, const std::string&) {}
void AddTransferListingEntry(const TransferListingEntry&) {}
