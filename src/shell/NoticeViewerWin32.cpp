// Win32: message windows of server notices.
#define NOMINMAX
#include <windows.h>
#include <richedit.h>

#include "shell/NoticeViewerWin32.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "../../resources/resource.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/SessionServices.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DesktopServices.h"
#include "shell/LaunchState.h"
#include "shell/Markdown.h"
#include "shell/MarkdownRendererWin32.h"

namespace {

using namespace kvlc::tom;

// One per message window, in its user data; freed with the window.
struct MessageWindow {
    std::string text;
    // Empty means no link: WM_INITDIALOG then hides "&Read more".
    std::string address;
    uint32_t icon = 0;
    bool warning = false;  // dialog 418: its "Do not show this warning again" sets NoticeWarningShown
    // Holds the rich-edit handle, a counted reference to its text document and the size the
    // control last asked for. It stays empty on the plain-text path.
    NoticeRenderer renderer;
};

// The child's rectangle in the dialog's client coordinates, which SetWindowPos expects for a
// child. Both corners are mapped from the screen: with the client area at (100, 100), a child at
// (110, 120)-(160, 140) becomes (10, 20)-(60, 40).
RECT ChildRect(HWND dialog, HWND child) {
    RECT rect;
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// Moves relative to the present place, so repeated calls add up. An absent control is skipped,
// which lets one routine serve dialogs with and without the check box.
void MoveChild(HWND dialog, int id, int dx, int dy) {
    HWND child = GetDlgItem(dialog, id);
    if (!child) return;
    const RECT rect = ChildRect(dialog, child);
    SetWindowPos(child, nullptr, rect.left + dx, rect.top + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LPCWSTR SystemIcon(uint32_t kind) {
    switch (kind) {
        case 16: return IDI_ERROR;
        case 32: return IDI_QUESTION;
        case 48: return IDI_WARNING;
        default: return IDI_INFORMATION;
    }
}

// Takes null, since WM_NCDESTROY can come to a dialog that never got its record. The document
// reference is released first, because the record holds the pointer to it.
void ReleaseWindow(MessageWindow* window) {
    if (!window) return;
    if (window->renderer.document) window->renderer.document->Release();
    delete window;
}

// A warning window's end: OK and "&Read more" keep further warnings hidden exactly when "Do not
// show this warning again" is ticked; the close box lets the next one show. Other windows leave
// the flag alone.
void KeepWarningChoice(HWND dialog, const MessageWindow* window, bool answered) {
    if (!window || !window->warning) return;
    NoticeWarningShown.store(answered && IsDlgButtonChecked(dialog, IDC_MESSAGE_DONT_SHOW) == BST_CHECKED);
}

// Handles the dialog's messages. `window` is null until WM_INITDIALOG has stored it, and messages
// do arrive before that, so the other cases must bear a null. FALSE leaves a message to the
// dialog's default handling.
INT_PTR Handle(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* window = reinterpret_cast<MessageWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG: {
            window = reinterpret_cast<MessageWindow*>(lParam);
            // Stored before any text is shown: showMessageWindowText reads the record back from
            // here, and so does the WM_NOTIFY case for notifications sent while the text is drawn.
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            SetClassLongPtrW(dialog, GCLP_HICON,
                             reinterpret_cast<LONG_PTR>(
                                 LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APPLICATION_ICON))));
            // Both failure and switched-off markdown end in fitStaticText, which relies on the
            // static control still being visible.
            if (!Markdown) {
                fitStaticText(dialog, window->text.c_str());
            } else if (!showMessageWindowText(dialog, window->text.c_str())) {
                LogPrint(LOG_WARN, "Markdown failed. Falling back to plain-text.\n");
                fitStaticText(dialog, window->text.c_str());
            }
            SendDlgItemMessageW(dialog, IDC_MESSAGE_ICON, STM_SETICON,
                                reinterpret_cast<WPARAM>(LoadIconW(nullptr, SystemIcon(window->icon))), 0);
            ShowWindow(GetDlgItem(dialog, IDC_MESSAGE_READ_MORE), window->address.empty() ? SW_HIDE : SW_SHOW);
            return TRUE;
        }
        case WM_NOTIFY: {
            const NMHDR* header = reinterpret_cast<const NMHDR*>(lParam);
            // Lets through only notifications of this window's own rich edit. They can arrive
            // while showMessageWindowText is still running, so it stores the handle before it
            // switches them on.
            if (!window || !window->renderer.richEdit || header->hwndFrom != window->renderer.richEdit) return FALSE;
            // The size is only noted here; showMessageWindowText applies it once the whole text is
            // drawn.
            if (header->code == EN_REQUESTRESIZE)
                window->renderer.requested = reinterpret_cast<const REQRESIZE*>(lParam)->rc;
            else if (header->code == EN_LINK)
                openMarkdownLink(&window->renderer, reinterpret_cast<const ENLINK*>(lParam));
            return TRUE;
        }
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK:
                    // The tick has to be read before DestroyWindow, which removes the check box
                    // and, by way of WM_NCDESTROY, frees `window`.
                    KeepWarningChoice(dialog, window, true);
                    DestroyWindow(dialog);
                    return TRUE;
                case IDC_MESSAGE_READ_MORE:
                    KeepWarningChoice(dialog, window, true);
                    // The address lives in the record, so it is opened before the window is
                    // destroyed.
                    if (window) OpenWebAddress(window->address.c_str());
                    DestroyWindow(dialog);
                    return TRUE;
                // IsDialogMessageW turns the Escape key into IDCANCEL, so Escape counts as the
                // close box and not as an answer.
                case IDCANCEL:
                    KeepWarningChoice(dialog, window, false);
                    DestroyWindow(dialog);
                    return TRUE;
                default: return FALSE;
            }
        case WM_CLOSE:
            KeepWarningChoice(dialog, window, false);
            // The dialog is modeless, so it ends with DestroyWindow; EndDialog is for modal ones.
            DestroyWindow(dialog);
            return TRUE;
        // The last message of the window, when its children are already gone. The slot is cleared
        // before the record is freed, so that a later read finds null and not a stale pointer.
        case WM_NCDESTROY:
            SetWindowLongPtrW(dialog, DWLP_USER, 0);
            ReleaseWindow(window);
            return FALSE;
        default: return FALSE;
    }
}

// Keeps C++ exceptions from passing through the system code that calls a dialog procedure. After
// one the message counts as not handled.
INT_PTR CALLBACK MessageWindowDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        return Handle(dialog, message, wParam, lParam);
    } catch (...) {
        LogPrint(LOG_ERROR, "Message window failed\n");
        return FALSE;
    }
}

}  // namespace

void shiftDialogButtons(HWND dialog, int dx, int dy) {
    MoveChild(dialog, IDOK, dx, dy);
    MoveChild(dialog, IDC_MESSAGE_READ_MORE, dx, dy);
    // The check box moves only down or up: it keeps its left edge when the dialog changes width.
    MoveChild(dialog, IDC_MESSAGE_DONT_SHOW, 0, dy);
    RECT rect;
    // The outer size is read and set again, so frame and caption drop out of the sum: 400 by 200
    // with (-70, 20) becomes 330 by 220.
    GetWindowRect(dialog, &rect);
    SetWindowPos(dialog, nullptr, 0, 0, rect.right - rect.left + dx, rect.bottom - rect.top + dy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Picks a width from the text's length, measures the wrapped height at that width, then resizes
// the control and passes the same differences to shiftDialogButtons.
void fitStaticText(HWND dialog, const char* text) {
    HWND control = GetDlgItem(dialog, IDC_MESSAGE_TEXT);
    if (!control) return;
    const std::u16string wide = Utf8ToWide(text ? text : "", text ? strlen(text) : 0);
    SetWindowTextW(control, WideStr(wide));
    const RECT old = ChildRect(dialog, control);
    const int oldWidth = old.right - old.left, oldHeight = old.bottom - old.top;
    int width = oldWidth;
    // Lengths are in UTF-16 units: up to 59 gives 70 pixels less, 60 to 200 keeps the width, 201
    // to 800 adds 100 and 801 or more adds 200.
    if (wide.size() < 60)
        width = oldWidth - 70;
    else if (wide.size() > 800)
        width = oldWidth + 200;
    else if (wide.size() > 200)
        width = oldWidth + 100;
    RECT measured = {0, 0, width, 0};
    HDC dc = GetDC(control);
    // A fresh device context has the system's default font; without the control's own font the
    // lines would break elsewhere and the height would be wrong.
    HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
    // DT_CALCRECT draws nothing and only writes the needed size to `measured`. Just the height is
    // used from it; the width stays the one chosen above.
    DrawTextW(dc, WideStr(wide), int(wide.size()), &measured, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, previous);
    ReleaseDC(control, dc);
    // The limit is on the growth, not on the height: 40 pixels measured at 100 give 60, measured
    // at 900 they give 600 and a control 640 high. A shorter text gives a negative value and
    // shrinks the dialog.
    const int dy = std::min(int(measured.bottom - measured.top) - oldHeight, 600);
    const int dx = width - oldWidth;
    SetWindowPos(control, nullptr, 0, 0, width, oldHeight + dy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    shiftDialogButtons(dialog, dx, dy);
}

// Lays a rich edit over the hidden static control, takes its text document, draws the parsed
// markdown through it and fits the dialog to the size the control asks for. It needs the record in
// DWLP_USER, so it works only from WM_INITDIALOG on.
bool showMessageWindowText(HWND dialog, const char* text) {
    auto* window = reinterpret_cast<MessageWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
    HWND control = GetDlgItem(dialog, IDC_MESSAGE_TEXT);
    if (!window || !control) return false;
    NoticeRenderer* renderer = &window->renderer;
    // Loading this library registers the RICHEDIT50W class; without it CreateWindowExW below could
    // not find the class. The flag limits the search to the system directory.
    if (!LoadLibraryExW(L"msftedit.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return false;
    const RECT place = ChildRect(dialog, control);
    const int width = place.right - place.left, height = place.bottom - place.top;
    ShowWindow(control, SW_HIDE);
    HWND richEdit = CreateWindowExW(
        0, L"RICHEDIT50W", L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY, place.left, place.top,
        width + 200, height, dialog, nullptr, GetModuleHandleW(nullptr), nullptr);
    // Any failure puts the static text back for the plain-text path.
    const auto fail = [&](const char* line) {
        if (line) LogPrint(LOG_WARN, "%s\n", line);
        // The reference goes before the control it belongs to. Both fields are then cleared, so
        // that ReleaseWindow does not release the document a second time and WM_NOTIFY ignores the
        // destroyed control.
        if (renderer->document) renderer->document->Release();
        renderer->document = nullptr;
        if (richEdit) DestroyWindow(richEdit);
        renderer->richEdit = nullptr;
        ShowWindow(control, SW_SHOW);
        return false;
    };
    if (!richEdit) return fail("Failed to create rich edit control.");
    renderer->richEdit = richEdit;
    SendMessageW(richEdit, WM_SETFONT, SendMessageW(control, WM_GETFONT, 0, 0), FALSE);
    // A rich edit sends neither notification unless asked: without this mask links would not react
    // and no size would be reported.
    SendMessageW(richEdit, EM_SETEVENTMASK, 0, ENM_LINK | ENM_REQUESTRESIZE);
    HDC dc = GetDC(dialog);
    // Asks the dialog for its background brush, so that the control can blend in. Only a solid
    // brush has one colour to copy; with another kind the control keeps its default background.
    const auto brush = reinterpret_cast<HBRUSH>(
        SendMessageW(dialog, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(dialog)));
    ReleaseDC(dialog, dc);
    LOGBRUSH style = {};
    if (brush && GetObjectW(brush, sizeof style, &style) == sizeof style && style.lbStyle == BS_SOLID)
        SendMessageW(richEdit, EM_SETBKGNDCOLOR, 0, LPARAM(style.lbColor));
    IUnknown* ole = nullptr;
    if (!SendMessageW(richEdit, EM_GETOLEINTERFACE, 0, reinterpret_cast<LPARAM>(&ole)) || !ole)
        return fail("Failed to get IRichEditOle interface.");
    ITextDocument2* document2 = nullptr;
    ITextDocument* document = nullptr;
    HRESULT result = ole->QueryInterface(kIidTextDocument2, reinterpret_cast<void**>(&document2));
    if (SUCCEEDED(result) && document2) {
        // ITextDocument2 derives from ITextDocument, so both pointers stand for the same single
        // reference.
        document = document2;
        document2->SetCaretType(kNullCaret);
    } else {
        // Wine's control gives the first document interface only, which serves the drawing too.
        result = ole->QueryInterface(kIidTextDocument, reinterpret_cast<void**>(&document));
        renderer->plainInserts = true;
    }
    // The query took a reference of its own, so this one is given back whether or not it
    // succeeded.
    ole->Release();
    if (FAILED(result) || !document) return fail("Failed to get ITextDocument2 interface.");
    // From here the record owns the reference: `fail` releases it on an error, ReleaseWindow at
    // the window's end.
    renderer->document = document;
    MarkdownNode* tree = parseMarkdown(text ? text : "");
    if (!tree) return fail("Failed to parse text as markdown.");
    const bool drawn = renderMarkdown(renderer, tree);
    // Freed before the result is looked at, so that both outcomes are covered.
    freeMarkdownTree(tree);
    if (!drawn) return fail(nullptr);
    // The control reports the size its text asks for (Wine's only on request).
    SendMessageW(richEdit, EM_REQUESTRESIZE, 0, 0);
    // The request is answered by an EN_REQUESTRESIZE sent during the call, so Handle has already
    // stored the size.
    const RECT requested = renderer->requested;
    const int wanted = requested.right - requested.left;
    // Taller text is reached with the control's scroll bar.
    const int tall = std::min(int(requested.bottom - requested.top), 750);
    if (wanted > 0 && tall > 0) {
        SetWindowPos(richEdit, nullptr, 0, 0, wanted, tall, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        // The differences are taken from the static control, around which the dialog was laid out,
        // not from the wider rich edit. With 300 by 40 before and 500 by 900 requested, the dialog
        // grows by 200 and 710.
        shiftDialogButtons(dialog, wanted - width, tall - height);
    }
    return true;
}

LRESULT RouteDialogKeys(HWND dialog, HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
    MSG* msg = reinterpret_cast<MSG*>(lParam);
    // Only removed messages are handled: one that was merely peeked at comes again and would act
    // twice. `code` is tested first, because `msg` may be read only for HC_ACTION.
    if (code == HC_ACTION && wParam == PM_REMOVE && dialog && msg->message >= WM_KEYFIRST &&
        msg->message <= WM_KEYLAST && IsDialogMessageW(dialog, msg)) {
        // The thread's message loop still gets this message after the hook; as WM_NULL it does
        // nothing there, so the key is not handled twice.
        msg->message = WM_NULL;
        msg->wParam = 0;
        msg->lParam = 0;
    }
    return CallNextHookEx(hook, code, wParam, lParam);
}

void centerWindowOnMonitor(HWND window) {
    int32_t session[4];
    GetSessionDisplayEdges(session);
    RECT reference = {session[0], session[1], session[2], session[3]};
    HWND main = static_cast<HWND>(GetMainWindow());
    // For an owned pop-up window GetParent returns the owner, so this matches message windows
    // opened over the main window.
    if (main && SettingsGetInt("MultipleWindowMode", 1) == 0 && GetParent(window) == main)
        GetWindowRect(main, &reference);
    RECT rect;
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    RECT work = {};
    MONITORINFO info = {sizeof info};
    // Only the top left corner of the reference chooses the monitor. A corner outside every screen
    // still gives the nearest one.
    HMONITOR monitor = MonitorFromPoint(POINT{reference.left, reference.top}, MONITOR_DEFAULTTONEAREST);
    if (monitor && GetMonitorInfoW(monitor, &info))
        work = info.rcWork;
    else
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Adding the work area's own origin keeps this right on other monitors: from 1920 to 3840, a
    // window 400 wide starts at 1920 + 960 - 200 = 2680.
    const int left = work.left + ((work.right - work.left) / 2 - width / 2);
    const int top = work.top + ((work.bottom - work.top) / 2 - height / 2);
    SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

HWND OpenMessageWindow(HWND owner, const char* text, const char* address, uint32_t icon, int32_t dialogId) {
    const DLGTEMPLATE* dialogTemplate = FindDialogTemplate(dialogId);
    if (!dialogTemplate) return nullptr;
    // The record passes to the dialog when WM_INITDIALOG stores it; from then on WM_NCDESTROY
    // frees it.
    auto* window = new MessageWindow;
    window->text = text ? text : "";
    window->address = address ? address : "";
    window->icon = icon;
    window->warning = dialogId == IDD_MESSAGE_WARNING;
    // WM_INITDIALOG runs inside this call, so the record must be complete before it, and the
    // dialog has its final size when the call returns.
    HWND dialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), dialogTemplate, owner, MessageWindowDialogProc,
                                             reinterpret_cast<LPARAM>(window));
    if (!dialog) {
        delete window;
        return nullptr;
    }
    ShowWindow(dialog, SW_SHOW);
    // Centred only now, because fitting the text has changed the size.
    centerWindowOnMonitor(dialog);
    UpdateWindow(dialog);
    return dialog;
}

// The session's notices: 0 a message window without address; 419 and 418 with the launch address.
void showMessageWindow(const char* text, uint32_t icon, uint32_t dialogId) {
    const bool withAddress = dialogId == IDD_MESSAGE_WINDOW || dialogId == IDD_MESSAGE_WARNING;
    const std::string address = withAddress ? LaunchState().launchUrl : std::string();
    // Every id other than the warning's opens the plain message window, so 0 gives that dialog
    // with an empty address and no "&Read more". On failure the text goes to the log, where it can
    // still be read.
    if (!OpenMessageWindow(static_cast<HWND>(GetMainWindow()), text, address.c_str(), icon,
                           dialogId == IDD_MESSAGE_WARNING ? IDD_MESSAGE_WARNING : IDD_MESSAGE_WINDOW))
        LogPrint(LOG_ERROR, "Message window %u could not be made: %s\n", dialogId, text ? text : "");
}
