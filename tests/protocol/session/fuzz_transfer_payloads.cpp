// Transfer messages from outside (operations 107, 108, 112, 115, 116, 119) into the file transfer
// over a memory file system, every question answered yes and every save chosen in the transfer
// folder: nothing may be written outside it and nothing read beyond the payload, and a clipboard
// read whose buffer is smaller than its length is never filled past the buffer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../../foundation/streams/MemoryZipFiles.h"
#include "SessionDoubles.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/FileTransfer.h"
#include "shell/LaunchState.h"

namespace {

int32_t Yes(const char*, uint32_t) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryZipFiles files;
    files.folder("start");
    SessionWindow().files = &files;
    LaunchState().startDirectory = "start";
    DesktopUiHooks hooks;
    hooks.messageBoxUtf8 = Yes;
    SetDesktopUiHooks(hooks);
    SessionWindow().savePath = "start/File Transfer/saved";
    FileTransfer::PrintPause = std::chrono::milliseconds(0);
    RemoteReadState read;
    read.currentIndex = 1;
    read.begin(300, 300);
    read.buffer.resize(200);
    SessionWindow().clipboard = &read;
    FileTransfer transfer;
    // Messages: an operation byte, a 16-bit length, then the payload (copied, so that a read past it
    // is seen).
    for (size_t at = 0; at + 3 <= size;) {
        const uint8_t op = data[at];
        size_t length = size_t(data[at + 1] | data[at + 2] << 8);
        at += 3;
        if (length > size - at) length = size - at;
        std::vector<uint8_t> payload(data + at, data + at + length);
        at += length;
        switch (op % 6) {
            case 0:
                if (length >= 24) transfer.onTransfer(payload.data(), uint32_t(length));
                break;
            case 1:
                if (length >= 10) transfer.onTransferEnded(payload.data(), uint32_t(length));
                break;
            case 2: transfer.onListingEntry(payload.data(), uint32_t(length)); break;
            case 3: transfer.onSpoolEntry(payload.data(), uint32_t(length)); break;
            case 4: {
                std::string name;
                // An offer the user answers with the save path.
                if (length >= 4 && transfer.onSaveFileOffer(payload.data(), uint32_t(length), &name) == 0)
                    transfer.onSaveFileChosen(SessionWindow().savePath, name);
                break;
            }
            default:
                if (length >= 8) transfer.onDownloadData(payload.data(), uint32_t(length));
                break;
        }
    }
    transfer.closeTransferFiles();
    for (const auto& [path, node] : files.nodes)
        if (path != "root" && path != "start" && path.rfind("start/File Transfer", 0) != 0) __builtin_trap();
    if (read.contentsLength > read.buffer.size() && !read.buffer.empty()) __builtin_trap();
    SessionWindow().files = nullptr;
    SessionWindow().clipboard = nullptr;
    SessionWindow().savePath.clear();
    SetDesktopUiHooks(DesktopUiHooks());
    return 0;
}
