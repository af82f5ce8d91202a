// Win32: the download progress window (dialog 114).
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>
#include <shlwapi.h>

#include <string>

#include "../../resources/resource.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/Handshake.h"
#include "shell/DesktopServices.h"
#include "transfer/FileTransferProgressDlg.h"

namespace {

// The main window greys its trace-start command while a progress window is shown.
void SetShown(bool shown) {
    // The exchange returns the old value, so the menu is refreshed only on a real change: close()
    // after the user has already hidden the window does nothing more here.
    if (ProgressDialogShown.exchange(shown) != shown) UpdateClientMenuState();
}

// Shell formatting with a unit that fits the size: 1536 becomes "1.50 KB".
std::string ByteSize(uint64_t bytes) {
    char text[128] = {};
    StrFormatByteSize64A(LONGLONG(bytes), text, sizeof text);
    return text;
}

// Reads back at most 127 characters. addProgress compares the result with the new text to see
// whether a write is needed.
std::string ItemText(HWND dialog, int id) {
    WCHAR text[128] = {};
    GetDlgItemTextW(dialog, id, text, 128);
    return WideToUtf8(reinterpret_cast<const char16_t*>(text), size_t(lstrlenW(text)));
}

void SetItemText(HWND dialog, int id, const std::string& text) {
    const std::u16string wide = Utf8ToWide(text);
    SetDlgItemTextW(dialog, id, reinterpret_cast<LPCWSTR>(wide.c_str()));
}

}  // namespace

struct ProgressDialogProc {
    static INT_PTR CALLBACK run(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
        // Null for messages that arrive before WM_INITDIALOG has stored the pointer, hence the
        // test under WM_COMMAND.
        auto* self = reinterpret_cast<FileTransferProgressDlg*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
        switch (message) {
            case WM_INITDIALOG:
                SetWindowLongPtrW(dialog, GWLP_USERDATA, lParam);
                // The range matches ProgressBarPosition, which gives whole percents.
                SendDlgItemMessageW(dialog, IDC_PROGRESS_BAR, PBM_SETRANGE32, 0, 100);
                SetWindowPos(dialog, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
                SetShown(true);
                return TRUE;
            case WM_COMMAND: {
                const int id = LOWORD(wParam);
                if (!self || (id != IDOK && id != IDCANCEL && id != 8)) return FALSE;
                // Cancel ends the transfer, deleting the part fetched, and drops a print-spool
                // fetch's delivery; 1 and 8 only close, deleting a spool copy's part fetched.
                if (id == IDCANCEL) {
                    if (self->transfer_) self->transfer_->cancelFileTransfer(true);
                    ForgetSpoolFetch();
                } else if (self->transfer_) {
                    self->transfer_->dropTemporaryFile();
                }
                // Hidden, not destroyed: the object still owns the window, so window_ stays valid
                // and later addProgress calls write to a hidden dialog until the destructor
                // removes it.
                ShowWindow(dialog, SW_HIDE);
                SetShown(false);
                return TRUE;
            }
            // The close box is sent on as Cancel, so it ends the transfer too and does not merely
            // hide the window.
            case WM_CLOSE: SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0); return TRUE;
            default: return FALSE;
        }
    }
};

FileTransferProgressDlg::FileTransferProgressDlg(FileTransfer* transfer) : transfer_(transfer) {
    // WM_INITDIALOG runs inside this call and gets `this` as its lParam, so SetShown(true) has
    // happened before window_ is set.
    HWND dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_TRANSFER_PROGRESS), nullptr,
                                     &ProgressDialogProc::run, reinterpret_cast<LPARAM>(this));
    if (!dialog) {
        LogPrint(LOG_ERROR, "The progress window could not be made (error %u)\n", unsigned(GetLastError()));
        return;
    }
    window_ = dialog;
    ShowWindow(dialog, SW_SHOW);
}

FileTransferProgressDlg::~FileTransferProgressDlg() {
    if (window_) {
        // Windows lets only the creating thread destroy a window, so the object must be deleted on
        // the thread that made it.
        DestroyWindow(static_cast<HWND>(window_));
        SetShown(false);
    }
}

void FileTransferProgressDlg::startFile(const std::string& name, uint64_t total) {
    HWND dialog = static_cast<HWND>(window_);
    if (!dialog) return;
    SetItemText(dialog, IDC_PROGRESS_NAME, SessionText(131) + " " + name);
    total_ = total;
    done_ = 0;
    // Zero bytes added after the reset write the starting texts of the new file, so total_ and
    // done_ must be set first.
    addProgress(0);
    HWND bar = GetDlgItem(dialog, IDC_PROGRESS_BAR);
    const LONG_PTR style = GetWindowLongPtrW(bar, GWL_STYLE);
    if (total) {
        SetWindowLongPtrW(bar, GWL_STYLE, style & ~LONG_PTR(PBS_MARQUEE));
    } else {
        SetWindowLongPtrW(bar, GWL_STYLE, style | PBS_MARQUEE);
        // The style alone does not move the bar; this message starts the animation, at the default
        // speed for an interval of 0.
        SendMessageW(bar, PBM_SETMARQUEE, TRUE, 0);
        // addProgress leaves the percent alone while the total is unknown, so the text of an
        // earlier file has to be cleared here.
        SetItemText(dialog, IDC_PROGRESS_PERCENT, "");
    }
}

void FileTransferProgressDlg::addProgress(uint32_t bytes) {
    HWND dialog = static_cast<HWND>(window_);
    if (!dialog) return;
    const uint64_t done = done_ + bytes;
    std::string text = ByteSize(done);
    if (total_) text += " " + SessionText(330) + " " + ByteSize(total_);
    // Written only when they change: a stream of small blocks does not repaint every time.
    if (ItemText(dialog, IDC_PROGRESS_BYTES) != text) SetItemText(dialog, IDC_PROGRESS_BYTES, text);
    if (total_) {
        const std::string percent = ProgressPercentText(done, total_);
        // The bar moves only together with the percent text: 1234 of 10000 bytes gives "12.3 %"
        // and position 12.
        if (ItemText(dialog, IDC_PROGRESS_PERCENT) != percent) {
            SendDlgItemMessageW(dialog, IDC_PROGRESS_BAR, PBM_SETPOS, WPARAM(ProgressBarPosition(done, total_)), 0);
            SetItemText(dialog, IDC_PROGRESS_PERCENT, percent);
        }
    }
    // Once in the object's life: startFile does not set the flag again, so neither later blocks
    // nor a further file take the focus from the user.
    if (bringToFront_) {
        SetForegroundWindow(dialog);
        bringToFront_ = false;
    }
    done_ = done;
}

void FileTransferProgressDlg::close() {
    if (!window_) return;
    ShowWindow(static_cast<HWND>(window_), SW_HIDE);
    SetShown(false);
}

TransferProgress* CreateTransferProgress(FileTransfer* transfer) {
    auto* dialog = new FileTransferProgressDlg(transfer);
    // A failed constructor leaves window_ null. The caller then gets null and not an object
    // without a window.
    if (!dialog->window()) {
        delete dialog;
        return nullptr;
    }
    return dialog;
}
