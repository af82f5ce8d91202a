// Win32: the system's save-file dialog on a thread of its own ("ThreadedGetSaveFileName") for a
// file the server offers (NewSaveFileThread); the choice goes back to the main window's thread as
// its call message kSaveFileResult (lParam: a token of RegisterWindowCall, shell/DesktopServices.h),
// which runs the completion routine there with the record (its path empty when cancelled; null
// only when none could be made); the routine frees it.
#pragma once

#include <windows.h>

#include <string>

#include "foundation/util/ZelThread.h"
#include "protocol/session/FileTransfer.h"

constexpr UINT kSaveFileResult = WM_USER + 25;

class ThreadedGetSaveFileName : public ZelThread {
public:
    ThreadedGetSaveFileName(void* dispatcher, HWND mainWindow, SaveFileCompletion completion, std::string suggested);
    ~ThreadedGetSaveFileName() override;
    void run() override;
    // Cancels the dialog when it is still open and waits for the thread; the completion is then
    // not posted.
    void stop() override;

private:
    void* dispatcher_;
    HWND mainWindow_;
    SaveFileCompletion completion_;
    std::string suggested_;
};

// The save dialog on the calling thread, filled with the suggested name's last component
// (shortened to fit its buffer) in the documents folder: true with the chosen path.
bool AskSaveFileName(const std::string& suggested, std::u16string* path);
