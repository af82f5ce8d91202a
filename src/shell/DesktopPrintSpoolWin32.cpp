// Win32: the desktop's print-spool loop. The server's list reaches the print files dialog; chosen
// files are fetched one at a time into new copies in the transfer folder (never over a file there)
// and printed once the last has arrived. GUI thread.
#define NOMINMAX
#include <windows.h>
#include <commdlg.h>

#include <mutex>

#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DesktopSenders.h"
#include "shell/PrintFilesDlg.h"
#include "shell/ZelDesktop.h"

namespace {

// Equal to WM_USER + 2, in the range Windows leaves for a window class's own messages.
constexpr UINT kPrintSpoolMessage = 1026;

}  // namespace

void sendGetPrintFilesList() {
    ZelDesktop* desktop = getDesktop();
    ZelDispatcher* dispatcher = desktop ? desktop->getDispatcher() : nullptr;
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!dispatcher || !writer) return;
    // Neither while a transfer runs nor while a fetch is under way: the fetch keeps its count.
    if (!desktop->spoolTarget.empty()) return;
    {
        std::lock_guard<std::recursive_mutex> guard(dispatcher->batchLock);
        if (dispatcher->transfer && dispatcher->transfer->running()) return;
    }
    if (desktop->printFiles) desktop->printFiles->clearEntries();
    writer->push(new XMorvoProxyGetPrintFilesList(writer->majorOpcode(), "/spool/"));
    // Zero makes the next printNextSpoolFile take the list it is given as a new fetch.
    desktop->spoolFilesPending = 0;
}

// With the dialog open, setting 2 prints and other values only refresh it. With it closed, a fetch
// under way or setting 0 stops here; 2 calls printAll(true) and other values, such as 1, call
// printAll(false).
void ZelDesktop::onPrintFilesQueued() {
    if (!printFiles) return;
    if (printFiles->isOpen()) {
        if (settings.promptWhenDone2)
            printFiles->printAll(true);
        else
            printFiles->refresh();
        return;
    }
    if (!spoolTarget.empty() || settings.promptWhenDone0) return;
    printFiles->printAll(settings.promptWhenDone2);
}

// Starts at most one transfer per call; onSpoolFileDone calls again for the next file. While
// spoolFilesPending is not 0 the argument is ignored and the list in spoolFetch goes on.
void ZelDesktop::printNextSpoolFile(std::vector<SpoolEntry> entries) {
    if (!dispatcher || !dispatcher->transfer) return;
    if (spoolFilesPending == 0) spoolFetch = entries;
    while (const SpoolEntry* next = NextSpoolFetch(spoolFetch, &spoolFilesPending)) {
        std::string local;
        // A name that is not one plain component is refused (and told); the next file follows.
        if (!FileTransfer::NewTransferFolderPath(next->name, &local)) {
            // A refused name starts no transfer, so no completion will lead to onSpoolFileDone. If
            // it was the last one, the files already fetched have to be delivered from here.
            if (spoolFilesPending == 0) deliverSpoolFiles();
            continue;
        }
        bool started = false;
        {
            std::lock_guard<std::recursive_mutex> guard(dispatcher->batchLock);
            dispatcher->transfer->setWriter(dispatcher->requestWriter);
            started = dispatcher->transfer->startSpoolRead("/spool/" + next->name, local, char(next->kind));
        }
        if (!started) {
            // Logged before the clear below, because next points into spoolFetch and dangles once
            // the list is emptied.
            LogPrint(LOG_WARN, "Print spool: another transfer runs; the fetch of %s is given up\n", next->name.c_str());
            spoolFilesPending = 0;
            spoolFetch.clear();
            spoolTarget.clear();
            return;
        }
        // The pointer next is const, so the same element is found again by address. Without its
        // localPath, deliverSpoolFiles would skip the file.
        for (SpoolEntry& entry : spoolFetch)
            if (&entry == next) entry.localPath = local;
        return;
    }
}

void ZelDesktop::onSpoolFileDone() {
    if (spoolFilesPending == 0)
        deliverSpoolFiles();
    else
        printNextSpoolFile(spoolFetch);
}

// An empty spoolTarget means there is no fetch to finish, so a repeated call does nothing. A
// target other than kSpoolPrintTarget prints nothing here but still clears the state, which lets
// sendGetPrintFilesList ask again.
void ZelDesktop::deliverSpoolFiles() {
    if (spoolTarget.empty()) return;
    if (spoolTarget == kSpoolPrintTarget) {
        for (const SpoolEntry& entry : spoolFetch) {
            if (entry.state != 1 || entry.localPath.empty()) continue;
            if (entry.kind == 't' && settings.useDefaultPrinter) {
                std::string why;
                if (!TransferPrintFile(entry.localPath, 't', &why))
                    LogPrint(LOG_WARN, "Print spool: %s was not printed: %s\n", entry.localPath.c_str(), why.c_str());
                continue;
            }
            PrintDialogData* printer = nullptr;
            if (getPrinter(&printer)) printSpoolFile(entry.localPath, printer, char(entry.kind));
        }
    }
    spoolTarget.clear();
    spoolFetch.clear();
    if (printFiles) printFiles->clearEntries();
    PostMainWindowMessage(kPrintSpoolMessage, 0, 0);
}

bool HasDefaultPrinter() {
    PRINTDLGW dialog = {};
    dialog.lStructSize = sizeof dialog;
    // PD_RETURNDEFAULT fills the structure without showing a dialog and requires hDevNames and
    // hDevMode to be null on entry, hence the zeroing above. The caller owns the memory handles it
    // returns.
    dialog.Flags = PD_RETURNDEFAULT;
    if (!PrintDlgW(&dialog)) return false;
    const bool found = dialog.hDevNames != nullptr;
    if (dialog.hDevNames) GlobalFree(dialog.hDevNames);
    if (dialog.hDevMode) GlobalFree(dialog.hDevMode);
    return found;
}

// Asks Windows which program opens the extension, through a real file because FindExecutableW
// needs one. For "report.pdf" a probe elp1A2B.tmp leads to a second file, elp1A2B.tmp.pdf. A name
// without a dot gives false: the path then equals the probe, which already exists, and CREATE_NEW
// fails.
bool HasAssociatedApplication(const std::string& name) {
    // The probe is a new empty file of the name's extension only, in the temporary folder.
    const size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    // A separator or colon would make the path point elsewhere than at a plain file in the folder:
    // "a.b/c" yields ".b/c" and is refused.
    if (extension.find_first_of("\\/:") != std::string::npos || extension.size() > 32) return false;
    WCHAR folder[MAX_PATH + 1], probe[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"elp", 0, probe)) return false;
    const std::u16string made(reinterpret_cast<const char16_t*>(probe), size_t(lstrlenW(probe)));
    const std::u16string path = made + Utf8ToWide(extension);
    bool found = false;
    HANDLE file = CreateFileW(WideStr(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        // The handle was opened without sharing, so it has to be closed before the lookup and the
        // delete.
        CloseHandle(file);
        WCHAR program[MAX_PATH] = {};
        found = INT_PTR(FindExecutableW(WideStr(path), nullptr, program)) > 32;
        DeleteFileW(WideStr(path));
    }
    // GetTempFileNameW creates this file itself when its number argument is 0, so it is removed
    // too.
    DeleteFileW(probe);
    return found;
}
