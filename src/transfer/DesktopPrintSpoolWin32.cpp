// Win32: the desktop's print-spool loop. The server's list reaches the print files dialog; chosen
// files are fetched one at a time into new copies in the client's spool folder (never over a file
// there) and printed once the last has arrived: as spooler jobs, as GDI text on document writers,
// or through the text application's "print" verb. Only the copies the fetch wrote are deleted
// (those handed to an application later, by the transfer). GUI thread.
#define NOMINMAX
#include <windows.h>
#include <commdlg.h>

#include <algorithm>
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
#include "shell/AppResources.h"
#include "shell/MessageBoxes.h"
#include "shell/ZelDesktop.h"
#include "transfer/DestinationChecks.h"
#include "transfer/PrintLayout.h"
#include "transfer/PrintBitmapWin32.h"
#include "transfer/PrintSpoolFilesWin32.h"
#include "transfer/TransferServicesWin32.h"

// The desktop's printer choice: the record the printer dialog filled (GUI thread).
struct PrintDialogData {
    PRINTDLGA dialog = {};
};

namespace {

constexpr UINT kPrintSpoolMessage = 1026;
// The window layer's focus notice kinds.
constexpr int32_t kFocusIn = 1, kFocusOut = 2;

PrintDialogData g_printer;

void ShowNotPrinted() {
    const std::string caption = StringText(266);
    ShowMessageBox(GetMainWindow(), StringText(265).c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
}

bool TextApplicationKnown() { return HasAssociatedApplication("Text.txt"); }

// The shell's "print" verb on a file; a copy of ours (`copy`) is deleted once the application had
// time to read it. False (and logged) when the shell would not take it.
bool ShellPrint(ZelDesktop* desktop, const std::string& path, bool copy = true) {
    std::string why;
    const bool ok = TransferShellPrint(path, &why);
    if (!ok) LogPrint(LOG_WARN, "Print spool: %s was not printed: %s\n", path.c_str(), why.c_str());
    if (!copy) return ok;
    ZelDispatcher* dispatcher = desktop->getDispatcher();
    if (ok && dispatcher && dispatcher->transfer) {
        std::lock_guard<std::recursive_mutex> guard(dispatcher->batchLock);
        dispatcher->transfer->keepPrintedCopy(path);
        return true;
    }
    TransferFileSystem().remove(path);
    return ok;
}

}  // namespace

void RenameTextSpoolFiles(std::vector<SpoolEntry>& entries) {
    for (SpoolEntry& entry : entries) {
        if (entry.state != 1 || entry.kind != 't' || entry.localPath.empty()) continue;
        const std::string& path = entry.localPath;
        if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".txt") == 0) continue;
        // A plain move: a file already at the new name is never replaced.
        const std::string renamed = path + ".txt";
        if (MoveFileExW(WideStr(Utf8ToWide(path)), WideStr(Utf8ToWide(renamed)), 0)) entry.localPath = renamed;
    }
}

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
    desktop->spoolFilesPending = 0;
}

void ZelDesktop::onPrintFilesQueued() {
    if (!printFiles) return;
    // The X window with the focus is told it lost it while the list is handled; when the list is
    // printed or shown it gets it back and comes to the front.
    HWND focus = GetFocus();
    if (focus) kvlc::display::NotifyXWindowFocus(focus, kFocusOut, 0);
    if (printFiles->isOpen()) {
        if (settings.promptWhenDone2)
            printFiles->printAll(true);
        else
            printFiles->refresh();
        return;
    }
    if (!spoolTarget.empty() || settings.promptWhenDone0) return;
    printFiles->printAll(settings.promptWhenDone2);
    if (focus && IsWindow(focus)) {
        kvlc::display::NotifyXWindowFocus(focus, kFocusIn, 0);
        SetForegroundWindow(focus);
    }
}

void ZelDesktop::printNextSpoolFile(std::vector<SpoolEntry> entries) {
    if (!dispatcher || !dispatcher->transfer) return;
    if (spoolFilesPending == 0) spoolFetch = entries;
    while (const SpoolEntry* next = NextSpoolFetch(spoolFetch, &spoolFilesPending)) {
        std::string local;
        // A name that is not one plain component is refused (and told); the next file follows.
        if (!FileTransfer::NewTransferFolderPath(next->name, &local, FileTransfer::kSpoolFolder)) {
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
            LogPrint(LOG_WARN, "Print spool: another transfer runs; the fetch of %s is given up\n", next->name.c_str());
            spoolFilesPending = 0;
            spoolFetch.clear();
            spoolTarget.clear();
            return;
        }
        for (SpoolEntry& entry : spoolFetch)
            if (&entry == next) entry.localPath = local;
        return;
    }
}

void ForgetSpoolFetch() {
    ZelDesktop* desktop = getDesktop();
    if (!desktop) return;
    // Only the copies this fetch wrote (each in the client's spool folder) go.
    for (const SpoolEntry& entry : desktop->spoolFetch)
        if (entry.state == 1 && !entry.localPath.empty()) TransferFileSystem().remove(entry.localPath);
    desktop->spoolTarget.clear();
    desktop->spoolFilesPending = 0;
    desktop->spoolFetch.clear();
}

void ZelDesktop::onSpoolFileDone() {
    if (spoolFilesPending == 0)
        deliverSpoolFiles();
    else
        printNextSpoolFile(spoolFetch);
}

void ZelDesktop::deliverSpoolFiles() {
    if (spoolTarget.empty()) return;
    // Nothing is printed or moved when no chosen file could be fetched.
    const bool fetched = std::any_of(spoolFetch.begin(), spoolFetch.end(),
                                     [](const SpoolEntry& e) { return e.state == 1 && !e.localPath.empty(); });
    if (fetched && spoolTarget == kSpoolPrintTarget)
        printSpoolFiles(spoolFetch);
    else if (fetched)
        deliverToTarget(spoolFetch, spoolTarget);
    spoolTarget.clear();
    spoolFetch.clear();
    if (printFiles) printFiles->clearEntries();
    PostMainWindowMessage(kPrintSpoolMessage, 0, 0);
}

void ZelDesktop::deliverToTarget(const std::vector<SpoolEntry>& entries, const std::string& target) {
    std::vector<const SpoolEntry*> chosen;
    for (const SpoolEntry& entry : entries)
        if (entry.state == 1 && !entry.localPath.empty()) chosen.push_back(&entry);
    for (const SpoolEntry* entry : chosen) {
        // One file goes to the chosen path, several into the chosen folder under their names; the
        // user was asked before a file there was taken to be replaced.
        const std::string destination = chosen.size() > 1 ? FolderFilePath(target, entry->name) : target;
        if (destination == entry->localPath) continue;
        // A move that fails leaves the copy where it was fetched.
        if (!MoveFileExW(WideStr(Utf8ToWide(entry->localPath)), WideStr(Utf8ToWide(destination)),
                         MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING))
            LogPrint(LOG_WARN, "Print spool: %s stays at %s (error %u)\n", entry->name.c_str(),
                     entry->localPath.c_str(), unsigned(GetLastError()));
    }
}

void ZelDesktop::printSpoolFiles(std::vector<SpoolEntry>& entries) {
    const bool allText = std::all_of(entries.begin(), entries.end(), [](const SpoolEntry& e) { return e.kind == 't'; });
    if (!(settings.useDefaultPrinter && allText && TextApplicationKnown())) {
        printOnPrinter(entries);
        return;
    }
    RenameTextSpoolFiles(entries);
    for (const SpoolEntry& entry : entries)
        if (entry.state == 1 && !entry.localPath.empty()) ShellPrint(this, entry.localPath);
}

void ZelDesktop::printOnPrinter(std::vector<SpoolEntry>& entries) {
    PrintDialogData* printer = nullptr;
    std::vector<std::string> printed;  // copies the spooler or GDI has taken (deleted at once)
    if (!getPrinter(&printer)) {
        if (HWND main = static_cast<HWND>(GetMainWindow())) SetForegroundWindow(main);
        for (const SpoolEntry& entry : entries)
            if (entry.state == 1 && !entry.localPath.empty()) TransferFileSystem().remove(entry.localPath);
        return;
    }
    const bool documentWriter = kvlc::print::IsDocumentWriter(PrinterDeviceName(&printer->dialog));
    const bool textHandler = TextApplicationKnown();
    if (textHandler) RenameTextSpoolFiles(entries);
    for (const SpoolEntry& entry : entries) {
        if (entry.state != 1 || entry.localPath.empty()) continue;
        bool ok;
        if (documentWriter && entry.kind != 'p') {
            ok = PrintTextFile(TransferFileSystem(), entry.localPath, &printer->dialog);
        } else if (textHandler && entry.kind == 't') {
            ShellPrint(this, entry.localPath);
            continue;
        } else {
            ok = PrintFileRaw(TransferFileSystem(), entry.localPath, &printer->dialog, char(entry.kind),
                              entry.kind == 'p', settings.warnNonPSPrinter, static_cast<HWND>(GetMainWindow()));
        }
        if (!ok) ShowNotPrinted();
        TransferFileSystem().remove(entry.localPath);
    }
}

bool ZelDesktop::getPrinter(PrintDialogData** printer) {
    PRINTDLGA& dialog = g_printer.dialog;
    FreePrinterRecord(&dialog);
    dialog = {};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = static_cast<HWND>(GetMainWindow());
    dialog.Flags = PD_RETURNDC | (settings.useDefaultPrinter ? PD_RETURNDEFAULT : 0);
    if (!PrintDlgA(&dialog)) return false;
    *printer = &g_printer;
    return true;
}

bool ZelDesktop::printSpoolFile(const std::string& file, PrintDialogData* printer, char typeLetter) {
    if (!printer) return false;
    if (kvlc::print::IsDocumentWriter(PrinterDeviceName(&printer->dialog)))
        return PrintTextFile(TransferFileSystem(), file, &printer->dialog);
    if (typeLetter == 't') {
        std::string why;
        if (!TransferShellPrint(file, &why))
            LogPrint(LOG_WARN, "Print spool: %s was not printed: %s\n", file.c_str(), why.c_str());
        return true;
    }
    // Sent as it is ("RAW" whatever the letter), after the PostScript question for 'p'.
    return PrintFileRaw(TransferFileSystem(), file, &printer->dialog, 'a', typeLetter == 'p', settings.warnNonPSPrinter,
                        static_cast<HWND>(GetMainWindow()));
}

void PrintReceivedFile(const std::string& path, char typeLetter) {
    ZelDesktop* desktop = getDesktop();
    if (!desktop) return;
    bool copy = false;
    if (ZelDispatcher* dispatcher = desktop->getDispatcher()) {
        std::lock_guard<std::recursive_mutex> guard(dispatcher->batchLock);
        copy = dispatcher->transfer && dispatcher->transfer->takePrintedCopy(path);
    }
    PrintDialogData* printer = nullptr;
    if (desktop->getPrinter(&printer)) {
        if (typeLetter == 't' && !kvlc::print::IsDocumentWriter(PrinterDeviceName(&printer->dialog))) {
            ShellPrint(desktop, path, copy);
            return;
        }
        if (!desktop->printSpoolFile(path, printer, typeLetter)) ShowNotPrinted();
    }
    if (copy) TransferFileSystem().remove(path);
}

bool HasDefaultPrinter() {
    PRINTDLGW dialog = {};
    dialog.lStructSize = sizeof dialog;
    dialog.Flags = PD_RETURNDEFAULT;
    if (!PrintDlgW(&dialog)) return false;
    const bool found = dialog.hDevNames != nullptr;
    if (dialog.hDevNames) GlobalFree(dialog.hDevNames);
    if (dialog.hDevMode) GlobalFree(dialog.hDevMode);
    return found;
}

bool HasAssociatedApplication(const std::string& name) {
    // The probe is a new empty file of the name's extension only, in the client's spool folder.
    const size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    if (extension.find_first_of("\\/:") != std::string::npos || extension.size() > 32) return false;
    std::string folder;
    if (!FileTransfer::ClientFolder(FileTransfer::kSpoolFolder, &folder)) return false;
    const std::u16string wideFolder = Utf8ToWide(folder);
    WCHAR probe[MAX_PATH + 1];
    if (!GetTempFileNameW(WideStr(wideFolder), L"elp", 0, probe)) return false;
    const std::u16string made(reinterpret_cast<const char16_t*>(probe), size_t(lstrlenW(probe)));
    const std::u16string path = made + Utf8ToWide(extension);
    bool found = false;
    HANDLE file = CreateFileW(WideStr(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        WCHAR program[MAX_PATH] = {};
        found = INT_PTR(FindExecutableW(WideStr(path), nullptr, program)) > 32;
        DeleteFileW(WideStr(path));
    }
    DeleteFileW(probe);
    return found;
}
