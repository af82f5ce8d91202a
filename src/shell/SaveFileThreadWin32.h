// Win32: the system's save-file dialog on a thread of its own ("ThreadedGetSaveFileName") for a
// file the server offers; the choice goes back to the main window's thread as its call message
// kSaveFileResult (lParam: a token of display/MainWindow.h's RegisterWindowCall), which runs the
// completion routine there with the result (null when cancelled or failed); the routine frees it.
#pragma once

#include <windows.h>

#include <string>

#include "foundation/util/ZelThread.h"

constexpr UINT kSaveFileResult = WM_USER + 25;

struct SaveFileResult {
    void* dispatcher;
    std::string suggested;  // UTF-8
    std::u16string path;    // the chosen full path
};
typedef void (*SaveFileCompletion)(SaveFileResult* result);

class ThreadedGetSaveFileName : public ZelThread {
public:
    ThreadedGetSaveFileName(void* dispatcher, HWND mainWindow, SaveFileCompletion completion, std::string suggested);
    ~ThreadedGetSaveFileName() override;
    void run() override;
    // Waits for the dialog's end (the user ends it).
    void stop() override;

private:
    void* dispatcher_;
    HWND mainWindow_;
    SaveFileCompletion completion_;
    std::string suggested_;
};

// The save dialog on the calling thread, filled with the suggested name (shortened to fit its
// buffer) in the documents folder: true with the chosen path.
bool AskSaveFileName(const std::string& suggested, std::u16string* path);
