// The small modeless window of a download the client fetches for itself (the proxy's log, a
// print-spool file, a file the server offered to save): the file's name, the bytes done of how
// many, a percent and a bar (a running marquee while the total is not known). Its Cancel cancels
// the transfer, deleting the part fetched, drops a print-spool fetch's delivery and hides it;
// commands 1 and 8 hide it, deleting a print-spool copy's part fetched.
// While it is shown ProgressDialogShown is set. Made, fed and deleted by the file transfer
// (deleting it destroys the window). Win32 implementation; notifier thread. Neutral header.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/session/FileTransfer.h"

// The percent text of done of total ("%3.1f %%"; empty for an unknown total) and the bar's
// position (the percent cut to an integer, 0 for an unknown total).
std::string ProgressPercentText(uint64_t done, uint64_t total);
int32_t ProgressBarPosition(uint64_t done, uint64_t total);

class FileTransferProgressDlg : public TransferProgress {
public:
    explicit FileTransferProgressDlg(FileTransfer* transfer);
    ~FileTransferProgressDlg() override;
    void startFile(const std::string& name, uint64_t total) override;
    void addProgress(uint32_t bytes) override;
    void close() override;
    void* window() const { return window_; }

private:
    friend struct ProgressDialogProc;
    FileTransfer* transfer_;
    void* window_ = nullptr;
    uint64_t total_ = 0, done_ = 0;
    bool bringToFront_ = true;
};
