// Win32: the save-file dialog's thread.
#define NOMINMAX
#include <windows.h>
#include <commdlg.h>

#include "shell/SaveFileThreadWin32.h"

#include <memory>
#include <mutex>
#include <new>

#include "foundation/util/Utf8.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DialogControlsWin32.h"
#include "shell/DialogTexts.h"
#include "shell/DesktopServices.h"
#include "shell/LaunchState.h"
#include "protocol/session/FileTransfer.h"

bool AskSaveFileName(const std::string& suggested, std::u16string* path) {
    // The dialog expects pairs of NUL-terminated strings, description then pattern, closed by one
    // more NUL. The NULs are pushed singly because appending a literal stops at its terminator.
    std::u16string filter = ResourceStringWide(172) + u" (*.*)";
    filter.push_back(0);
    filter += u"*.*";
    filter.push_back(0);
    filter.push_back(0);
    char16_t file[260] = {};
    // A remote path proposes its file name; the folder is the user's to choose.
    const std::string name = suggested.substr(suggested.find_last_of("/\\") + 1);
    const std::u16string fitted = FitSaveFileName(Utf8ToWide(name));
    // copy() writes no terminator; the zeroed array supplies it, so the fitted name must stay
    // under 260 units.
    fitted.copy(file, fitted.size());
    const std::string& documents = LaunchState().documentsDirectory;
    // A named variable, since the dialog structure keeps only a pointer to its text until the call
    // returns.
    const std::u16string folder = documents.empty() ? u"\\" : Utf8ToWide(documents.c_str(), documents.size());
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof dialog;
    dialog.lpstrFilter = WideStr(filter);
    dialog.lpstrFile = reinterpret_cast<wchar_t*>(file);
    dialog.nMaxFile = 260;
    dialog.lpstrInitialDir = WideStr(folder);
    dialog.Flags = OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    // Added by the dialog when the user types a name without an extension.
    dialog.lpstrDefExt = L"zip";
    SessionDialogOpen.store(true);
    const bool chosen = GetSaveFileNameW(&dialog);
    SessionDialogOpen.store(false);
    // After a cancel `path` is left as the caller had it.
    if (chosen) *path = std::u16string(file, size_t(lstrlenW(reinterpret_cast<wchar_t*>(file))));
    return chosen;
}

ThreadedGetSaveFileName::ThreadedGetSaveFileName(void* dispatcher, HWND mainWindow, SaveFileCompletion completion,
                                                 std::string suggested)
    : dispatcher_(dispatcher), mainWindow_(mainWindow), completion_(completion), suggested_(std::move(suggested)) {
    threadName = "ThreadedGetSaveFileName";
}

// The thread works on this object's members, so the object must not go before the thread has
// ended.
ThreadedGetSaveFileName::~ThreadedGetSaveFileName() { stop(); }

namespace {

// Posts the cancel instead of sending it, so stop() never blocks on the dialog's thread; TRUE lets
// the enumeration go on to the thread's next window.
BOOL CALLBACK CancelDialog(HWND window, LPARAM) {
    PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    return TRUE;
}

}  // namespace

void ThreadedGetSaveFileName::stop() {
    {
        // The flag is set under the lock that run() holds while testing it. A run() that comes to
        // its test later drops its result; one already past it still posts.
        std::lock_guard<ZelThread> guard(*this);
        stopFlag = 1;
    }
    // The dialog may not be up yet: cancel whatever the thread shows until it has ended.
    while (!waitFinished(50)) EnumThreadWindows(threadId, CancelDialog, 0);
}

// Null when the object could not be allocated, so the caller has to check.
ZelThread* NewSaveFileThread(void* dispatcher, const std::string& suggested, SaveFileCompletion completion) {
    return new (std::nothrow)
        ThreadedGetSaveFileName(dispatcher, static_cast<HWND>(GetMainWindow()), completion, suggested);
}

namespace {

// What the main window's call runs: the completion with the result.
struct SaveFileCall {
    SaveFileCompletion completion;
    SaveFileResult* result;
};

// Frees the call record whatever happens, but hands the result to the completion, which then owns
// it. That result is null when run() caught an exception, so a completion must accept null.
void RunSaveFileCall(void* data) {
    std::unique_ptr<SaveFileCall> call(static_cast<SaveFileCall*>(data));
    if (call->completion)
        call->completion(call->result);
    else
        delete call->result;
}

}  // namespace

void ThreadedGetSaveFileName::run() {
    SaveFileResult* result = nullptr;
    try {
        std::u16string path;
        const bool chosen = AskSaveFileName(suggested_, &path);
        // A cancelled dialog still produces a result, with an empty path; null is kept for
        // failure.
        result = new SaveFileResult{dispatcher_, suggested_, chosen ? WideToUtf8(path) : std::string()};
    } catch (...) {
        delete result;
        result = nullptr;
    }
    {
        // Stopped: the owner is going away and takes no answer.
        std::lock_guard<ZelThread> guard(*this);
        if (stopFlag) {
            delete result;
            return;
        }
    }
    // The main window runs only calls registered in this process, never an address from a message.
    // Without the window (the session ended) the call is never run and its record stays.
    const uint64_t token = kvlc::display::RegisterWindowCall(RunSaveFileCall, new SaveFileCall{completion_, result});
    // Posted, not sent: were the window's thread waiting in stop(), a send would leave both
    // threads waiting for each other.
    PostMessageW(mainWindow_, kSaveFileResult, 0, LPARAM(token));
}

// Unlike the threaded dialog, this one blocks its caller and has the main window as owner. `path`
// goes in as the proposed name and comes back as the chosen file, or empty after a cancel.
bool TransferAskSavePath(const std::string& title, std::string* path) {
    char16_t file[260] = {};
    const std::u16string fitted = FitSaveFileName(Utf8ToWide(*path));
    fitted.copy(file, fitted.size());
    // Cut to 255 units and kept in a variable, because the structure only points to it.
    const std::u16string caption = Utf8ToWide(title).substr(0, 255);
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = static_cast<HWND>(GetMainWindow());
    dialog.lpstrFile = reinterpret_cast<wchar_t*>(file);
    dialog.nMaxFile = 260;
    dialog.lpstrTitle = WideStr(caption);
    dialog.Flags = OFN_EXPLORER | OFN_ENABLESIZING | OFN_NOREADONLYRETURN | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    SessionDialogOpen.store(true);
    const bool chosen = GetSaveFileNameW(&dialog);
    SessionDialogOpen.store(false);
    *path = chosen ? WideToUtf8(file, size_t(lstrlenW(reinterpret_cast<wchar_t*>(file)))) : std::string();
    return chosen;
}
