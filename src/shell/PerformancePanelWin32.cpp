// Win32: the performance panel dialog.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>

#include "shell/PerformancePanelWin32.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "../../resources/resource.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/ZelThread.h"
#include "platform/WebView.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DesktopServices.h"
#include "shell/DialogControlsWin32.h"
#include "shell/HtmlWindow.h"
#include "shell/HtmlWindowWin32.h"
#include "shell/LaunchState.h"
#include "shell/NoticeViewerWin32.h"
#include "shell/PerformancePanel.h"

namespace {

constexpr UINT kSettingsMessage = WM_APP + 1;  // lParam: a malloc'ed JSON text, freed here
constexpr UINT kPageReadyMessage = WM_APP + 2;
constexpr UINT_PTR kTimer = 300;
// The separator that reserves room for the title plus four command buttons, so kButtons - 1 counts
// the real ones.
constexpr int kButtons = 5;

struct ButtonTips {
    int command;
    uint32_t unchecked, checked;
};
const ButtonTips kTips[] = {{IDC_PANEL_PIN, 34405, 34406},
                            {IDC_PANEL_TRANSPARENCY, 34407, 34408},
                            {IDC_PANEL_COMPACT, 34410, 34409},
                            {IDC_PANEL_CLOSE, 732, 732}};

class CPerformancePanelDlg;
std::atomic<HHOOK> g_messageHook{nullptr};

// A thread that lives as long as its one modal dialog. The toolbar and the frame's behaviour are
// set up only when kPageReadyMessage arrives, so handlers must allow for a null toolbar_ until
// then. Other threads read dialog_, hence its lock; the toolbar, image list and snapping state
// belong to the panel's thread.
class CPerformancePanelDlg : public ZelThread {
public:
    CPerformancePanelDlg() { threadName = "ThreadedPerformancePanel"; }
    // The thread has to end here, while the members that run() uses still exist.
    ~CPerformancePanelDlg() override { stop(); }

    void run() override {
        const DLGTEMPLATE* dialogTemplate = FindDialogTemplate(IDD_PERFORMANCE_PANEL);
        if (dialogTemplate)
            DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dialogTemplate, nullptr,
                                    ObjectDialogProc<CPerformancePanelDlg>, reinterpret_cast<LPARAM>(this));
    }
    // Posts WM_CLOSE again on each pass, since the thread may have started before its dialog
    // exists; dialog() is null then and nothing is posted.
    void stop() override {
        if (!started()) return;
        while (!waitFinished(25)) {
            if (HWND open = dialog()) PostMessageW(open, WM_CLOSE, 0, 0);
            ServeSentMessages();
        }
    }
    HWND dialog() {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return dialog_;
    }

    static constexpr const char* kFailure = "Performance panel failed";
    INT_PTR handle(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

private:
    void buildToolbar();
    void layout();
    void pageReady();
    void command(int id);
    // Acts like a click: TB_CHECKBUTTON changes the button without sending WM_COMMAND, so
    // command() is called directly. The order matters, because command() reads the new state from
    // the toolbar.
    void perform(int id) {
        SendMessageW(toolbar_, TB_CHECKBUTTON, WPARAM(id), MAKELPARAM(!checked(id), 0));
        command(id);
    }
    bool checked(int id) const { return SendMessageW(toolbar_, TB_ISBUTTONCHECKED, WPARAM(id), 0) != 0; }
    bool enabled(int id) const { return SendMessageW(toolbar_, TB_ISBUTTONENABLED, WPARAM(id), 0) != 0; }
    void enable(int id, bool on) { SendMessageW(toolbar_, TB_ENABLEBUTTON, WPARAM(id), MAKELPARAM(on, 0)); }
    void setAlpha(BYTE alpha) { SetLayeredWindowAttributes(dialog_, 0, alpha, LWA_ALPHA); }
    BYTE alpha() const {
        BYTE value = 255;
        DWORD flags = 0;
        return GetLayeredWindowAttributes(dialog_, nullptr, &value, &flags) && (flags & LWA_ALPHA) ? value : 255;
    }
    int32_t hitTest(POINT cursor) const;
    void timer();
    void leftButtonDown();
    void snap();
    HWND html() const { return GetDlgItem(dialog_, IDC_PANEL_HTML); }

    HWND dialog_ = nullptr;  // guarded by lock_
    HWND toolbar_ = nullptr, title_ = nullptr;
    HIMAGELIST images_ = nullptr;
    int toolbarHeight_ = 0;
    // Goes back to state 0 after a drag (WM_EXITSIZEMOVE), so the next drag starts free.
    PanelSnap snap_;
    std::u16string tipText_;  // the tooltip's text while it shows
};

CPerformancePanelDlg* g_panel = nullptr;  // GUI thread
// Guards g_panel through creation, replacement and deletion. The panel's thread must not take it:
// deleting the panel under this lock waits for that thread to finish.
std::mutex g_panelLock;

HCURSOR EdgeCursor(int32_t code) {
    switch (code) {
        case kPanelHitLeft:
        case kPanelHitRight: return LoadCursorW(nullptr, IDC_SIZEWE);
        case kPanelHitTop:
        case kPanelHitBottom: return LoadCursorW(nullptr, IDC_SIZENS);
        case kPanelHitTopLeft:
        case kPanelHitBottomRight: return LoadCursorW(nullptr, IDC_SIZENWSE);
        case kPanelHitTopRight:
        case kPanelHitBottomLeft: return LoadCursorW(nullptr, IDC_SIZENESW);
        default: return nullptr;
    }
}

bool IsEdge(int32_t code) { return code >= kPanelHitLeft && code <= kPanelHitBottomRight; }

PanelRect ToPanel(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

LRESULT PanelKeys(int code, WPARAM wParam, LPARAM lParam) {
    return RouteDialogKeys(PerformancePanelDialog.load(), g_messageHook.load(), code, wParam, lParam);
}
LRESULT CALLBACK PanelKeysHook(int code, WPARAM wParam, LPARAM lParam) { return PanelKeys(code, wParam, lParam); }

// The toolbar passes the mouse to the dialog before its own handling (dragging, frame edges).
LRESULT CALLBACK ToolbarProc(HWND toolbar, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND dialog = GetParent(toolbar);
    // The toolbar's own procedure, kept as a window property by buildToolbar(); while it is null
    // the default procedure serves.
    auto* previous = reinterpret_cast<WNDPROC>(GetPropW(toolbar, L"KvlcToolbarProc"));
    switch (message) {
        // lParam stays in toolbar coordinates, which is enough because leftButtonDown() asks for
        // the cursor position itself. SendMessageW returns only after a drag has ended, so the
        // toolbar sees the press afterwards.
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_CAPTURECHANGED: SendMessageW(dialog, message, wParam, lParam); break;
        default: break;
    }
    return previous ? CallWindowProcW(previous, toolbar, message, wParam, lParam)
                    : DefWindowProcW(toolbar, message, wParam, lParam);
}

std::u16string Caption() {
    return Utf8ToWide(" " + ResourceStringUtf8(34404) + " - " + LaunchState().hostText + ":" +
                      std::to_string(SettingsGetInt("DisplayNum", 0)));
}

INT_PTR CALLBACK UnavailableProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    if ((message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) || message == WM_CLOSE) {
        DestroyWindow(dialog);
        return TRUE;
    }
    return FALSE;
}

void ShowUnavailable() {
    const DLGTEMPLATE* dialogTemplate = FindDialogTemplate(IDD_PANEL_UNAVAILABLE);
    HWND dialog = dialogTemplate ? CreateDialogIndirectParamW(GetModuleHandleW(nullptr), dialogTemplate,
                                                              static_cast<HWND>(GetMainWindow()), UnavailableProc, 0)
                                 : nullptr;
    if (!dialog) return;
    centerWindowOnMonitor(dialog);
    ShowWindow(dialog, SW_SHOW);
}

}  // namespace

void CPerformancePanelDlg::buildToolbar() {
    toolbar_ = CreateWindowExW(0, TOOLBARCLASSNAMEW, nullptr,
                               WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | TBSTYLE_FLAT |
                                   TBSTYLE_TOOLTIPS | CCS_NODIVIDER,
                               0, 0, 0, 0, dialog_, nullptr, GetModuleHandleW(nullptr), nullptr);
    SendMessageW(toolbar_, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    images_ = ImageList_Create(24, 24, ILC_COLORDDB | ILC_MASK, 4, 10);
    // The order fixes the image indexes 0 to 3 that the buttons use below. Magenta turns
    // transparent, and the list keeps its own copy, so the bitmap can be deleted at once.
    for (int id : {IDB_PANEL_PIN, IDB_PANEL_TRANSPARENCY, IDB_PANEL_COMPACT, IDB_PANEL_CLOSE}) {
        HBITMAP bitmap = LoadBitmapW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id));
        ImageList_AddMasked(images_, bitmap, RGB(255, 0, 255));
        DeleteObject(bitmap);
    }
    SendMessageW(toolbar_, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(images_));
    const DWORD size = DWORD(SendMessageW(toolbar_, TB_GETBUTTONSIZE, 0, 0));
    const int buttonWidth = LOWORD(size), buttonHeight = HIWORD(size);
    RECT client;
    GetClientRect(dialog_, &client);
    // What the four buttons leave over: a client width of 950 with buttons 31 wide gives 950 - 124
    // = 826. A client narrower than the buttons gives 0.
    const int titleWidth = std::max(0, int(client.right) - (kButtons - 1) * buttonWidth);
    TBBUTTON buttons[kButtons] = {};
    // For a separator iBitmap is the width in pixels, not an image index.
    buttons[0].iBitmap = titleWidth;
    buttons[0].fsStyle = BTNS_SEP;
    for (int i = 1; i < kButtons; ++i) {
        buttons[i].iBitmap = i - 1;
        // Needs command ids that are consecutive from IDC_PANEL_PIN and in the order of the
        // images; i = 4 is the close button, the one without a check state.
        buttons[i].idCommand = IDC_PANEL_PIN + i - 1;
        buttons[i].fsState = TBSTATE_ENABLED;
        buttons[i].fsStyle = BTNS_BUTTON | (i < 4 ? BTNS_CHECK : 0);
    }
    SendMessageW(toolbar_, TB_ADDBUTTONSW, kButtons, reinterpret_cast<LPARAM>(buttons));
    // A static control without SS_NOTIFY lets the mouse through to its parent, so presses on the
    // title arrive in ToolbarProc.
    title_ = CreateWindowExW(0, L"Static", nullptr, WS_CHILD | WS_VISIBLE | SS_ENDELLIPSIS | SS_NOPREFIX, 0, 6,
                             titleWidth, std::max(0, buttonHeight - 4), toolbar_, nullptr, GetModuleHandleW(nullptr),
                             nullptr);
    SendMessageW(title_, WM_SETFONT, SendMessageW(dialog_, WM_GETFONT, 0, 0), TRUE);
    SendMessageW(toolbar_, TB_AUTOSIZE, 0, 0);
    RECT bar;
    GetWindowRect(toolbar_, &bar);
    toolbarHeight_ = bar.bottom - bar.top;
    SetPropW(
        toolbar_, L"KvlcToolbarProc",
        reinterpret_cast<HANDLE>(SetWindowLongPtrW(toolbar_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ToolbarProc))));
}

void CPerformancePanelDlg::layout() {
    if (!toolbar_) return;
    RECT client;
    GetClientRect(dialog_, &client);
    // The page starts 4 pixels above the toolbar's lower edge and still ends at the client's
    // bottom: a toolbar of 40 in a client of 300 gives top 36 and height 264.
    SetWindowPos(html(), nullptr, 0, toolbarHeight_ - 4, client.right, client.bottom - toolbarHeight_ + 4,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    const int buttonWidth = LOWORD(DWORD(SendMessageW(toolbar_, TB_GETBUTTONSIZE, 0, 0)));
    const int titleWidth = std::max(0, int(client.right) - (kButtons - 1) * buttonWidth);
    TBBUTTONINFOW info = {sizeof info};
    info.dwMask = TBIF_SIZE | TBIF_BYINDEX;
    info.cx = WORD(titleWidth);
    SendMessageW(toolbar_, TB_SETBUTTONINFOW, 0, reinterpret_cast<LPARAM>(&info));
    info.cx = WORD(buttonWidth);
    SendMessageW(toolbar_, TB_SETBUTTONINFOW, 1, reinterpret_cast<LPARAM>(&info));
    RECT title;
    GetClientRect(title_, &title);
    SetWindowPos(title_, nullptr, 0, 0, titleWidth, title.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(toolbar_, TB_AUTOSIZE, 0, 0);
}

// Second stage of the set-up, run for kPageReadyMessage. The toolbar doubles as the mark that it
// has run, so a repeated message does not install a second hook or subclass.
void CPerformancePanelDlg::pageReady() {
    if (toolbar_) return;
    buildToolbar();
    layout();
    SetClassLongPtrW(
        dialog_, GCLP_HICON,
        reinterpret_cast<LONG_PTR>(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APPLICATION_ICON))));
    const std::u16string caption = Caption();
    SetWindowTextW(title_, WideStr(caption));
    SetWindowTextW(dialog_, WideStr(caption));
    // Published before the hook, which reads it, and before PostPanelSettings(), which does
    // nothing while it is null.
    PerformancePanelDialog.store(dialog_);
    g_messageHook.store(SetWindowsHookExW(WH_GETMESSAGE, PanelKeysHook, nullptr, GetCurrentThreadId()));
    // The alpha calls need WS_EX_LAYERED, and a window that has just become layered is not shown
    // until its attributes are set, hence the 255 right after.
    SetWindowLongPtrW(dialog_, GWL_EXSTYLE, GetWindowLongPtrW(dialog_, GWL_EXSTYLE) | WS_EX_LAYERED);
    setAlpha(255);
    SetTimer(dialog_, kTimer, 200, nullptr);
    // Transparency belongs to the compact mode. A stored Transparency setting still checks the
    // disabled button below, but timer() ignores it until compact mode enables the button.
    enable(IDC_PANEL_TRANSPARENCY, false);
    const bool compact = SettingsGetInt("Realtimeview", 0) != 0;
    if (compact) {
        enable(IDC_PANEL_TRANSPARENCY, true);
        perform(IDC_PANEL_COMPACT);
    }
    if (SettingsGetInt("Transparency", 0)) perform(IDC_PANEL_TRANSPARENCY);
    if (SettingsGetInt("Pin", 0)) perform(IDC_PANEL_PIN);
    PostPanelSettings();
    SetWindowPos(dialog_, nullptr, 0, 0, compact ? 382 : 950, compact ? 236 : 950,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (WindowMode.load() == 0) {
        SetWindowPos(dialog_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        // perform() toggles, so calling it on a checked button would unpin the panel again.
        if (!checked(IDC_PANEL_PIN)) perform(IDC_PANEL_PIN);
    }
    centerWindowOnMonitor(dialog_);
}

// Runs after the button has changed, whether by a click or by perform(), so checked() already
// gives the new state. The three check buttons store it, and pageReady() reads it back for the
// next panel.
void CPerformancePanelDlg::command(int id) {
    const bool on = checked(id);
    switch (id) {
        case IDC_PANEL_PIN:
            SetWindowPos(dialog_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                         SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            SettingsSetInt("Pin", on);
            break;
        case IDC_PANEL_TRANSPARENCY:
            // timer() leaves the alpha alone once the button is off, so a faded window would stay
            // faded without this.
            if (!on) setAlpha(255);
            SettingsSetInt("Transparency", on);
            break;
        case IDC_PANEL_COMPACT:
            enable(IDC_PANEL_TRANSPARENCY, on);
            if (!on) setAlpha(255);
            SettingsSetInt("Realtimeview", on);
            postUpdate(HtmlWindowOf(html()), "updateMode", PanelModePayload(on));
            break;
        case IDC_PANEL_CLOSE: DestroyWindow(dialog_); break;
        default: break;
    }
}

int32_t CPerformancePanelDlg::hitTest(POINT cursor) const {
    RECT window, title = {};
    GetWindowRect(dialog_, &window);
    if (title_) GetWindowRect(title_, &title);
    return PanelHitTest(ToPanel(window), ToPanel(title), {cursor.x, cursor.y});
}

void CPerformancePanelDlg::timer() {
    POINT cursor;
    GetCursorPos(&cursor);
    const bool leftDown = (GetAsyncKeyState(GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON) & 0x8000) != 0;
    if (!leftDown) {
        const int32_t code = hitTest(cursor);
        // The capture is held while the cursor is on an edge, so that a press there comes to the
        // dialog as WM_LBUTTONDOWN. With the button down nothing changes here, which leaves a
        // running drag alone.
        if (GetCapture() == dialog_) {
            if (IsEdge(code))
                SetCursor(EdgeCursor(code));
            else
                ReleaseCapture();
        } else if (IsEdge(code)) {
            SetCursor(EdgeCursor(code));
            SetCapture(dialog_);
        }
    }
    if (checked(IDC_PANEL_TRANSPARENCY) && enabled(IDC_PANEL_TRANSPARENCY)) {
        RECT window;
        GetWindowRect(dialog_, &window);
        const bool inside = PtInRect(&window, cursor) != FALSE;
        const BYTE current = alpha();
        if (inside && current < 255) setAlpha(255);
        if (!inside && current == 255) setAlpha(127);
    }
}

void CPerformancePanelDlg::leftButtonDown() {
    // Gives up the capture taken by timer(), since the system's move and size loop takes its own.
    ReleaseCapture();
    POINT cursor;
    GetCursorPos(&cursor);
    const int32_t code = hitTest(cursor);
    if (code == kPanelHitCaption) {
        // The low four bits of the command carry the hit code, here 2 for the caption, which
        // starts a move that follows the mouse.
        SendMessageW(dialog_, WM_SYSCOMMAND, SC_MOVE + 2, 0);
    } else if (IsEdge(code)) {
        SetCursor(EdgeCursor(code));
        // Edge codes 10 to 17 become the sizing directions 1 to 8: the right edge, 11, gives
        // SC_SIZE + 2.
        SendMessageW(dialog_, WM_SYSCOMMAND, SC_SIZE + WPARAM(code - 9), 0);
    }
}

void CPerformancePanelDlg::snap() {
    RECT window;
    GetWindowRect(dialog_, &window);
    MONITORINFO info = {sizeof info};
    if (!GetMonitorInfoW(MonitorFromWindow(dialog_, MONITOR_DEFAULTTONEAREST), &info)) return;
    POINT cursor;
    GetCursorPos(&cursor);
    PanelPoint at;
    // SetWindowPos sends another WM_MOVE, which comes back here before the call returns; the
    // comparison with the current corner ends that recursion once the window is in place.
    if (PanelSnapMove(snap_, ToPanel(info.rcWork), ToPanel(window), {cursor.x, cursor.y}, &at) &&
        (at.x != window.left || at.y != window.top))
        SetWindowPos(dialog_, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// TRUE means the message is done; FALSE lets the dialog manager go on with its default, as for
// WM_MOVE and WM_SIZE, which are only observed here.
INT_PTR CPerformancePanelDlg::handle(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            dialog_ = dialog;
            return TRUE;
        }
        case kPageReadyMessage: pageReady(); return TRUE;
        case kSettingsMessage: {
            char* text = reinterpret_cast<char*>(lParam);
            postUpdate(HtmlWindowOf(html()), "updateSettings", text);
            free(text);
            return TRUE;
        }
        case WM_COMMAND:
            if (LOWORD(wParam) >= IDC_PANEL_PIN && LOWORD(wParam) <= IDC_PANEL_CLOSE) {
                command(LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        case WM_NOTIFY: {
            auto* tip = reinterpret_cast<NMTTDISPINFOW*>(lParam);
            if (tip->hdr.code != TTN_GETDISPINFOW || !toolbar_) return FALSE;
            for (const ButtonTips& button : kTips) {
                if (int(tip->hdr.idFrom) != button.command) continue;
                // Kept in a member because the tooltip reads lpszText after this handler has
                // returned.
                tipText_ = ResourceStringWide(checked(button.command) ? button.checked : button.unchecked);
                tip->lpszText = WideStr(tipText_);
                return TRUE;
            }
            return FALSE;
        }
        case WM_TIMER:
            if (wParam != kTimer) return FALSE;
            timer();
            return TRUE;
        case WM_LBUTTONDOWN: leftButtonDown(); return TRUE;
        case WM_MOVE: snap(); return FALSE;
        case WM_EXITSIZEMOVE: snap_.state = 0; return FALSE;
        case WM_SIZE: layout(); return FALSE;
        case WM_GETMINMAXINFO: {
            if (!toolbar_) return FALSE;
            const int buttonWidth = LOWORD(DWORD(SendMessageW(toolbar_, TB_GETBUTTONSIZE, 0, 0)));
            auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
            // Room for the buttons and a piece of the title: buttons 31 wide and a toolbar 40 high
            // give 4 * 31 + 80 = 204 by 80.
            limits->ptMinTrackSize.x = (kButtons - 1) * buttonWidth + 2 * toolbarHeight_;
            limits->ptMinTrackSize.y = 2 * toolbarHeight_;
            return TRUE;
        }
        case WM_CLOSE: EndDialog(dialog, IDOK); return TRUE;
        case WM_DESTROY: {
            // A toolbar does not destroy its image list, so the panel has to.
            if (images_) ImageList_Destroy(images_);
            images_ = nullptr;
            KillTimer(dialog, kTimer);
            if (HHOOK hook = g_messageHook.exchange(nullptr)) UnhookWindowsHookEx(hook);
            HWND self = dialog;
            // Clears the global only if it still names this window. The copy is needed because a
            // failed exchange overwrites its first argument.
            PerformancePanelDialog.compare_exchange_strong(self, nullptr);
            {
                std::lock_guard<std::recursive_mutex> guard(lock_);
                dialog_ = nullptr;
            }
            // The close button destroys the window without passing WM_CLOSE; this ends the modal
            // loop in that case too, so run() can return.
            EndDialog(dialog, IDOK);
            return FALSE;
        }
        default: return FALSE;
    }
}

void ShowPerformancePanel() {
    std::u16string version;
    if (kvlc::platform::GetAvailableBrowserVersion(&version) < 0 || version.empty()) {
        ShowUnavailable();
        return;
    }
    std::lock_guard<std::mutex> guard(g_panelLock);
    if (g_panel) {
        HWND open = g_panel->dialog();
        if (open && IsWindowVisible(open)) {
            SetForegroundWindow(open);
            return;
        }
        // The panel is not visible here. If its dialog exists, the window mode is 0 and the main
        // window is minimised, restoring the main window is the whole answer; otherwise the panel
        // is replaced.
        HWND main = static_cast<HWND>(GetMainWindow());
        if (WindowMode.load() == 0 && main && IsIconic(main) && open) {
            ShowWindow(main, SW_RESTORE);
            SetForegroundWindow(main);
            return;
        }
        // Also reached after the user has closed the dialog, because the object outlives it. The
        // destructor waits for the old thread before the new one starts.
        delete g_panel;
        g_panel = nullptr;
    }
    g_panel = new CPerformancePanelDlg;
    g_panel->start();
}

void PostPanelSettings() {
    // The panel's dialog once its page is ready (the panel's thread calls this too).
    HWND open = PerformancePanelDialog.load();
    if (!open) return;
    char language[8];
    GetLaunchLanguage(language);
    const std::string settings = PanelSettingsJson(language);
    if (settings.empty()) return;
    // The text crosses to the panel's thread in a posted message, so it needs a heap copy that
    // outlives this call; the receiver frees it, or this function when the post fails.
    char* text = strdup(settings.c_str());
    if (text && !PostMessageW(open, kSettingsMessage, 0, reinterpret_cast<LPARAM>(text))) free(text);
}

// Returns only after the panel's thread has ended; without a panel, deleting null does nothing.
void ClosePerformancePanel() {
    std::lock_guard<std::mutex> guard(g_panelLock);
    delete g_panel;
    g_panel = nullptr;
}
