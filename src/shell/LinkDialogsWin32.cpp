// Win32: the link message box and the About window.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>

#include "shell/LinkDialogsWin32.h"

#include "../../resources/resource.h"
#include "../../resources/version.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DialogControlsWin32.h"
#include "shell/MessageBoxesWin32.h"

namespace {

// Each call creates a new font that the caller must delete. The positive height 13 is the cell
// height, not the character height.
HFONT Tahoma(bool bold) {
    return CreateFontW(13, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0,
                       L"Tahoma");
}

// A click (or Enter) on a link of a SysLink control: its address, when it is a web address.
bool OpenClickedLink(LPARAM lParam) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header->code != NM_CLICK && header->code != NM_RETURN) return false;
    const auto* link = reinterpret_cast<const NMLINK*>(lParam);
    const char16_t* url = reinterpret_cast<const char16_t*>(link->item.szUrl);
    // The result of opening is not looked at: a click counts as handled even when the address is
    // refused.
    OpenWebAddress(WideToUtf8(url, size_t(lstrlenW(link->item.szUrl))).c_str());
    return true;
}

// Lives on the stack of showLinkMessagebox's caller frame only while the modal loop runs; `text`
// is borrowed and `font` is owned.
struct LinkBox {
    int32_t icon;
    const std::string* text;
    HFONT font = nullptr;
};

INT_PTR CALLBACK LinkBoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null for messages that arrive before WM_INITDIALOG has stored the pointer, which is why
    // WM_COMMAND tests it.
    auto* box = reinterpret_cast<LinkBox*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG: {
            box = reinterpret_cast<LinkBox*>(lParam);
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            SetApplicationIcon(dialog);
            SetSystemIcon(dialog, IDC_LINK_BOX_ICON, box->icon);
            HWND link = GetDlgItem(dialog, IDC_LINK_BOX_LINK);
            box->font = Tahoma(false);
            // The font and the text must both be in place before the height is asked for below,
            // because the ideal height depends on them.
            SendMessageW(link, WM_SETFONT, reinterpret_cast<WPARAM>(box->font), FALSE);
            SetDialogItemText(dialog, IDC_LINK_BOX_LINK, *box->text);
            // The link grows to its ideal height; the button and the dialog follow.
            RECT r;
            GetWindowRect(link, &r);
            const int width = r.right - r.left, before = r.bottom - r.top;
            const int ideal = int(SendMessageW(link, LM_GETIDEALHEIGHT, WPARAM(width), 0));
            if (ideal > 0 && ideal != before) {
                // May be negative, in which case the box shrinks. With a height of 26 and an ideal
                // of 39, the link becomes 39 high and the button and the dialog each take 13 more
                // pixels.
                const int grow = ideal - before;
                SetWindowPos(link, nullptr, 0, 0, width, ideal, SWP_NOMOVE | SWP_NOZORDER);
                HWND ok = GetDlgItem(dialog, IDOK);
                RECT b;
                GetWindowRect(ok, &b);
                // GetWindowRect gives screen coordinates, but SetWindowPos places a child in its
                // parent's client coordinates.
                MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&b), 2);
                SetWindowPos(ok, nullptr, b.left, b.top + grow, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
                GetWindowRect(dialog, &r);
                SetWindowPos(dialog, nullptr, 0, 0, r.right - r.left, r.bottom - r.top + grow,
                             SWP_NOMOVE | SWP_NOZORDER);
            }
            SetFocus(GetDlgItem(dialog, IDOK));
            // FALSE keeps the focus just given to the button; TRUE would let the dialog manager
            // choose the control.
            return FALSE;
        }
        case WM_NOTIFY:
            if (reinterpret_cast<const NMHDR*>(lParam)->idFrom == IDC_LINK_BOX_LINK && OpenClickedLink(lParam))
                return TRUE;
            return FALSE;
        case WM_COMMAND: {
            const int command = LOWORD(wParam);
            if (command != IDOK && command != IDCANCEL && command != 8) return FALSE;
            if (box && box->font) DeleteObject(box->font);
            // Cleared so that showLinkMessageBox, which deletes any font still recorded after the
            // dialog ends, does not delete it a second time.
            if (box) box->font = nullptr;
            EndDialog(dialog, command);
            return TRUE;
        }
        default: return FALSE;
    }
}

// ---- About (104) ---------------------------------------------------------------------------

struct AboutState {
    // Owned GDI objects of the About window. The brush must live as long as the window, since it
    // is returned for each background colour request.
    HBRUSH white = nullptr;
    HFONT normal = nullptr, bold = nullptr;
};
AboutState g_about;  // GUI thread

// Can be called repeatedly: the handles are reset to null, so a second call deletes nothing.
void FreeAbout() {
    for (HGDIOBJ object : {HGDIOBJ(g_about.white), HGDIOBJ(g_about.normal), HGDIOBJ(g_about.bold)})
        if (object) DeleteObject(object);
    g_about = AboutState{};
}

// Centred on the owner (on the desktop in the multiple-window modes, where the main window is not
// the session's picture), kept on the screen.
void PlaceAbout(HWND dialog, HWND owner) {
    RECT o;
    if (WindowMode.load() == 1 || WindowMode.load() == 2) owner = nullptr;
    if (!owner || !GetWindowRect(owner, &o)) GetWindowRect(GetDesktopWindow(), &o);
    // 332 and 187 are half of the window's 665 by 374. Over an owner covering 0 to 1920 by 0 to
    // 1080, the result is left 628 and top 353.
    int left = o.left + (o.right - o.left) / 2 - 332, top = o.top + (o.bottom - o.top) / 2 - 187;
    RECT screen;
    GetWindowRect(GetDesktopWindow(), &screen);
    if (left + 665 > screen.right) left = screen.right - 665;
    if (left < screen.left) left = 0;
    if (top < screen.top) top = 0;
    // Moves the window up by the part that hangs below the screen: top 800 on a 1080 high screen
    // overshoots by 94 and becomes 706.
    if (top + 374 > screen.bottom) top -= top + 374 - screen.bottom;
    SetWindowPos(dialog, nullptr, left, top, 665, 374, SWP_NOZORDER);
    RECT c;
    // Read after the resize, because the control positions below are fractions of the new client
    // area.
    GetClientRect(dialog, &c);
    const int w = c.right, h = c.bottom;
    const struct {
        int id, x, y, cx, cy;
    } places[] = {
        {IDC_ABOUT_TITLE, w / 4 + 40, h / 2 + 20, 3 * w / 7 + 14, h / 7},
        {IDC_ABOUT_VERSION, w / 4 + 40, h / 2 + 45, 3 * w / 7 + 10, h / 7},
        {IDC_ABOUT_LINK, w / 4 + 40, h / 2 + 70, 3 * w / 7 - 2, h / 7},
        {IDC_ABOUT_LIBRARIES, w / 5 - 5, h / 2 + 120, w - 10, h / 7},
    };
    for (const auto& p : places) SetWindowPos(GetDlgItem(dialog, p.id), nullptr, p.x, p.y, p.cx, p.cy, SWP_NOZORDER);
    // The link draws no background of its own over the bitmap.
    SetClassLongPtrW(GetDlgItem(dialog, IDC_ABOUT_LINK), GCLP_HBRBACKGROUND,
                     reinterpret_cast<LONG_PTR>(GetStockObject(NULL_BRUSH)));
}

INT_PTR CALLBACK AboutProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            SessionDialogOpen.store(true);
            // Releases what may be left in g_about before the new handles overwrite it.
            FreeAbout();
            g_about.white = CreateSolidBrush(RGB(255, 255, 255));
            g_about.normal = Tahoma(false);
            g_about.bold = Tahoma(true);
            for (int id : {IDC_ABOUT_VERSION, IDC_ABOUT_NOTICE, IDC_ABOUT_LINK, IDC_ABOUT_LIBRARIES})
                SendDlgItemMessageW(dialog, id, WM_SETFONT, reinterpret_cast<WPARAM>(g_about.normal), FALSE);
            SendDlgItemMessageW(dialog, IDC_ABOUT_TITLE, WM_SETFONT, reinterpret_cast<WPARAM>(g_about.bold), FALSE);
            SetDialogItemText(dialog, IDC_ABOUT_TITLE, ResourceStringUtf8(266) + " for Windows x86_64");
            SetDialogItemText(dialog, IDC_ABOUT_VERSION, std::string("Version: ") + KVLC_VERSION_TEXT + ".0");
            SetDialogItemText(dialog, IDC_ABOUT_LINK, SettingsGetString("AboutDialogCustomMessage", ""));
            SetDialogItemText(dialog, IDC_ABOUT_LIBRARIES, ResourceStringUtf8(739));
            PlaceAbout(dialog, GetWindow(dialog, GW_OWNER));
            // Replaces the whole style, so a caption or frame from the template goes. Windows
            // caches the frame, hence the SWP_FRAMECHANGED call that follows to have it worked out
            // again.
            SetWindowLongPtrW(dialog, GWL_STYLE, WS_POPUP | WS_BORDER | WS_VISIBLE);
            SetWindowPos(dialog, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
            SetFocus(dialog);
            return FALSE;
        }
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORDLG: {
            const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
            // The test covers an id range, so a control added with a number between these two also
            // gets grey text on a transparent background.
            if (message == WM_CTLCOLORSTATIC && id >= IDC_ABOUT_VERSION && id <= IDC_ABOUT_LIBRARIES) {
                SetTextColor(reinterpret_cast<HDC>(wParam), RGB(128, 128, 128));
                SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
            }
            // These messages are answered by returning the brush directly. Windows does not take
            // it over; FreeAbout deletes it at WM_DESTROY.
            return reinterpret_cast<INT_PTR>(g_about.white);
        }
        case WM_NOTIFY:
            if (reinterpret_cast<const NMHDR*>(lParam)->idFrom == IDC_ABOUT_LINK && OpenClickedLink(lParam))
                return TRUE;
            return FALSE;
        case WM_COMMAND:
        case WM_LBUTTONDOWN:
        // A click on the window or any command closes it. It is modeless, so it must be ended with
        // DestroyWindow and not EndDialog.
        case WM_RBUTTONDOWN: DestroyWindow(dialog); return TRUE;
        case WM_DESTROY:
            FreeAbout();
            // Pairs with the store at WM_INITDIALOG, so each way of destroying the window clears
            // the flag.
            SessionDialogOpen.store(false);
            return FALSE;
        default: return FALSE;
    }
}

}  // namespace

int32_t showLinkMessageBox(HWND owner, int32_t systemIcon, const std::string& text) {
    LinkBox box{systemIcon, &text};
    const INT_PTR result = RunModalDialog(IDD_LINK_BOX, owner, LinkBoxProc, reinterpret_cast<LPARAM>(&box),
                                          IDC_LINK_BOX_LINK);
    // Covers a dialog that ended without passing through the WM_COMMAND branch, which normally
    // deletes the font.
    if (box.font) DeleteObject(box.font);
    return int32_t(result);
}

// Returns while the window is still open. The window destroys itself on a click, after which the
// returned handle is no longer valid.
HWND ShowAboutDialog(HWND owner) {
    HWND dialog = CreateModelessDialog(IDD_ABOUT, owner, AboutProc, 0);
    if (dialog) ShowWindow(dialog, SW_SHOW);
    return dialog;
}
