// The print manager: the session host's spool list (operation 112) and its modeless dialog, from
// which chosen files are fetched to print. Made by the desktop, which owns it. Neutral header;
// Win32 implementation. The entries are shared under a lock (the batch handler adds them); the
// dialog runs on the GUI thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "shell/PrintSpool.h"

class ZelDesktop;

class PrintFilesDlg {
public:
    PrintFilesDlg(ZelDesktop* desktop, void* instance);
    virtual ~PrintFilesDlg();
    PrintFilesDlg(const PrintFilesDlg&) = delete;
    PrintFilesDlg& operator=(const PrintFilesDlg&) = delete;

    // Appends an entry of the server's list (the name field as the record has it), then refreshes.
    void addFile(uint32_t size, const std::string& nameField, char type);
    void clearEntries();
    std::vector<SpoolEntry> copyEntries() const;

    // Automatic: chooses and fetches every printable file when a default printer exists, else
    // shows the list; otherwise shows the dialog. 0 refreshed or declined, 1 shown, 2 no work,
    // 34015 printing started.
    int32_t printAll(bool automatic);
    // Creates the dialog (owner: the main window) and shows it; false when it could not be made.
    bool show();
    // Brings the open dialog's list up to date with the entries (nothing while it is closed).
    void refresh();
    bool isOpen() const { return window_ != nullptr; }
    void close();

    // The window, for tests (null while closed).
    void* window() const { return window_; }
    // The row popup menu's items (its first submenu), for tests (null while closed).
    void* popupMenu() const { return popup_; }

private:
    friend struct PrintFilesDialogProc;
    int32_t printKind(const SpoolEntry& entry) const;
    bool printSelected();
    // Download of the one selected file: the Save dialog (which asks before an existing file is
    // replaced), then the fetch with its path as the delivery target.
    bool saveOneFile();
    // Download of several files: the folder browser, then the question for each file already
    // there, then the fetch with the folder (or the one file taken) as the delivery target.
    bool saveToFolder();
    // Download of the selection: several rows to a folder, else one file.
    bool download();
    void deleteSelected();
    void fillList();
    void updateButtons();
    // The row popup menu at a screen point, after the list is focused.
    void openPopup(int x, int y);

    ZelDesktop* desktop_;
    void* instance_;
    void* window_ = nullptr;
    void* menu_ = nullptr;   // popup menu resource 160, loaded with the dialog
    void* popup_ = nullptr;  // its first submenu
    mutable std::mutex lock_;
    std::vector<SpoolEntry> entries_;
    bool refreshBusy_ = false, refreshAgain_ = false;
    std::string chosenPath_;  // the file the last Download chose
    std::string lastFolder_;  // the folder Download offers first
};

// Whether a default printer exists, and whether the shell knows an application for a file of this
// name's type.
bool HasDefaultPrinter();
bool HasAssociatedApplication(const std::string& name);
// The print action of a received file on the desktop's printer choice (GUI thread). A copy the
// transfer kept is taken over: deleted once printed, or when no printer was chosen.
void PrintReceivedFile(const std::string& path, char typeLetter);
// Gives every chosen text entry's copy whose path does not end in ".txt" that extension (a move
// that never replaces a file), so that the shell finds the text application.
void RenameTextSpoolFiles(std::vector<SpoolEntry>& entries);
