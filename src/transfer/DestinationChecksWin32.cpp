// Win32: the drive and free-space checks over the system's answers.
#define NOMINMAX
#include <windows.h>
#include <shlobj.h>

#include <memory>

#include "../../resources/resource.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/SessionControl.h"
#include "transfer/DestinationChecks.h"
#include "transfer/DestinationChecksWin32.h"

namespace {

// The checks' refusal: the string-table text in an information box of the client's title.
void Refuse(void* owner, uint32_t id) {
    const std::u16string text = Utf8ToWide(SessionText(int32_t(id)));
    // Without an owner there is no window to disable, so the box is made task-modal to hold the
    // thread's other top-level windows back.
    const uint32_t flags = MB_ICONINFORMATION | (owner ? 0 : MB_TASKMODAL);
    messageBoxOwnedW(owner, text.c_str(), flags);
}

}  // namespace

bool checkDestinationDrive(void* owner, std::string path) {
    const DestinationRoot root = DestinationRootOf(path);
    if (root.network) return true;
    // A null name makes both system calls below take the root of the current directory. The
    // pointer refers into `root`, which must stay alive until they are done.
    const char* name = root.hasRoot ? root.root.c_str() : nullptr;
    const UINT type = GetDriveTypeA(name);
    DWORD serial = 0;
    // The serial is asked for only on removable drives. A failed query leaves 0, which
    // DestinationDriveRefusal reads as a drive without a medium.
    if (type == DRIVE_REMOVABLE && !GetVolumeInformationA(name, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        serial = 0;
    const uint32_t refusal = DestinationDriveRefusal(type, serial);
    if (refusal == 0) return true;
    Refuse(owner, refusal);
    return false;
}

bool checkFreeSpace(void* owner, const std::string& path, uint64_t bytes) {
    const std::u16string wide = Utf8ToWide(path);
    const LPCWSTR in = reinterpret_cast<LPCWSTR>(wide.c_str());
    std::u16string full(512, u'\0');
    DWORD n = GetFullPathNameW(in, 512, reinterpret_cast<LPWSTR>(full.data()), nullptr);
    // On success n is the length without the terminator, for a short buffer the size needed with
    // it. Anything from 511 up is therefore asked again with n + 2 characters, and the upper bound
    // keeps n + 2 within 2147483647.
    if (n >= 511 && n <= 2147483645u) {
        full.assign(size_t(n) + 2, u'\0');
        const DWORD again = GetFullPathNameW(in, n + 2, reinterpret_cast<LPWSTR>(full.data()), nullptr);
        // The second answer counts only if it fits the new buffer; 0 stands for a path that could
        // not be made full.
        n = again > 0 && again < n + 2 ? again : 0;
    } else if (n >= 511) {
        n = 0;
    }
    if (n > 0) {
        full.resize(n);
        const std::u16string folder = FreeSpaceFolderOf(full);
        ULARGE_INTEGER available;
        // An exact fit is enough. The folder is asked rather than the path itself, since the file
        // may not exist yet.
        if (GetDiskFreeSpaceExW(reinterpret_cast<LPCWSTR>(folder.c_str()), &available, nullptr, nullptr) &&
            available.QuadPart >= bytes)
            return true;
    }
    // A path that cannot be resolved and a volume that gives no answer end here too, with the same
    // message as a full one.
    Refuse(owner, 238);
    return false;
}

int CALLBACK browseFolderCallback(HWND window, UINT message, LPARAM, LPARAM data) {
    // TRUE says that `data` is a path string and not an item id list.
    if (message == BFFM_INITIALIZED) SendMessageW(window, BFFM_SETSELECTIONW, TRUE, data);
    return 0;
}

std::string BrowseForFolder(HWND owner, const std::string& title, const std::string& initial) {
    // Both strings must outlive SHBrowseForFolderW: the structure holds bare pointers to them, and
    // the callback gets the second one.
    const std::u16string wideTitle = Utf8ToWide(title), wideInitial = Utf8ToWide(initial);
    BROWSEINFOW browse = {};
    browse.hwndOwner = owner;
    browse.lpszTitle = reinterpret_cast<LPCWSTR>(wideTitle.c_str());
    browse.ulFlags = BIF_RETURNONLYFSDIRS;
    browse.lpfn = browseFolderCallback;
    browse.lParam = reinterpret_cast<LPARAM>(wideInitial.c_str());
    LPITEMIDLIST chosen = SHBrowseForFolderW(&browse);
    if (!chosen) return std::string();
    WCHAR path[MAX_PATH] = {};
    const bool named = SHGetPathFromIDListW(chosen, path);
    // The item list belongs to the caller and is freed before the result is tested, so both ways
    // out release it.
    CoTaskMemFree(chosen);
    if (!named) return std::string();
    return WideToUtf8(reinterpret_cast<const char16_t*>(path), size_t(lstrlenW(path)));
}

namespace {

constexpr int kCommandClose = 8;

INT_PTR CALLBACK ReplaceFileProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            const std::u16string caption = Utf8ToWide(SessionText(266));
            SetWindowTextW(dialog, reinterpret_cast<LPCWSTR>(caption.c_str()));
            // lParam points to the text in AskReplaceFile, which lives until the modal dialog has
            // ended.
            const std::u16string text = Utf8ToWide(*reinterpret_cast<const std::string*>(lParam));
            SetDlgItemTextW(dialog, IDC_REPLACE_TEXT, reinterpret_cast<LPCWSTR>(text.c_str()));
            SetFocus(GetDlgItem(dialog, kReplaceNo));
            // FALSE keeps the focus just set; TRUE would let the dialog manager choose the
            // control.
            return FALSE;
        }
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case kReplaceYes:
                case kReplaceAll:
                case kReplaceNo:
                // The buttons' ids are the answer values themselves, so the id is returned
                // unchanged.
                case kReplaceCancel: EndDialog(dialog, LOWORD(wParam)); return TRUE;
                case IDCANCEL:
                // Closing the dialog is No and not Cancel: ChooseFolderFiles skips this one file
                // and still asks about the next.
                case kCommandClose: EndDialog(dialog, kReplaceNo); return TRUE;
                default: return FALSE;
            }
        case WM_CLOSE: EndDialog(dialog, kReplaceNo); return TRUE;
        default: return FALSE;
    }
}

}  // namespace

int32_t AskReplaceFile(HWND owner, const std::string& path) {
    const std::string text = FillText(SessionText(260), {path});
    const INT_PTR answer = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_REPLACE_FILE), owner,
                                           ReplaceFileProc, reinterpret_cast<LPARAM>(&text));
    // A dialog that could not be made replaces nothing.
    return answer == kReplaceYes || answer == kReplaceAll || answer == kReplaceCancel ? int32_t(answer) : kReplaceNo;
}
