// Win32: the save-file dialog's thread.
#define NOMINMAX
#include <windows.h>
#include <commdlg.h>

#include "shell/SaveFileThreadWin32.h"

#include "foundation/util/Utf8.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DialogControlsWin32.h"
#include "shell/DialogTexts.h"
#include "shell/LaunchState.h"

bool AskSaveFileName(const std::string& suggested, std::u16string* path) {
    std::u16string filter = ResourceStringWide(172) + u" (*.*)";
    filter.push_back(0);
    filter += u"*.*";
    filter.push_back(0);
    filter.push_back(0);
    char16_t file[260] = {};
    const std::u16string fitted = FitSaveFileName(Utf8ToWide(suggested.c_str(), suggested.size()));
    fitted.copy(file, fitted.size());
    const std::string& documents = LaunchState().documentsDirectory;
    const std::u16string folder = documents.empty() ? u"\\" : Utf8ToWide(documents.c_str(), documents.size());
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof dialog;
    dialog.lpstrFilter = WideStr(filter);
    dialog.lpstrFile = reinterpret_cast<wchar_t*>(file);
    dialog.nMaxFile = 260;
    dialog.lpstrInitialDir = WideStr(folder);
    dialog.Flags = OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    dialog.lpstrDefExt = L"zip";
    SessionDialogOpen.store(true);
    const bool chosen = GetSaveFileNameW(&dialog);
    SessionDialogOpen.store(false);
    if (chosen) *path = std::u16string(file, size_t(lstrlenW(reinterpret_cast<wchar_t*>(file))));
    return chosen;
}

ThreadedGetSaveFileName::ThreadedGetSaveFileName(void* dispatcher, HWND mainWindow, SaveFileCompletion completion,
                                                 std::string suggested)
    : dispatcher_(dispatcher), mainWindow_(mainWindow), completion_(completion), suggested_(std::move(suggested)) {
    threadName = "ThreadedGetSaveFileName";
}

ThreadedGetSaveFileName::~ThreadedGetSaveFileName() { stop(); }

void ThreadedGetSaveFileName::stop() { waitFinished(); }

void ThreadedGetSaveFileName::run() {
    SaveFileResult* result = nullptr;
    try {
        std::u16string path;
        if (AskSaveFileName(suggested_, &path)) result = new SaveFileResult{dispatcher_, suggested_, path};
    } catch (...) {
        delete result;
        result = nullptr;
    }
    PostMessageW(mainWindow_, kSaveFileResult, reinterpret_cast<WPARAM>(result), reinterpret_cast<LPARAM>(completion_));
}

void RunSaveFileCompletion(WPARAM wParam, LPARAM lParam) {
    auto* result = reinterpret_cast<SaveFileResult*>(wParam);
    if (auto completion = reinterpret_cast<SaveFileCompletion>(lParam))
        completion(result);
    else
        delete result;
}
