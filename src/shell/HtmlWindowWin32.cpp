// Win32: the HTML window of the performance panel.
#define NOMINMAX
#include <windows.h>

#include "shell/HtmlWindowWin32.h"

#include <cstdio>
#include <cstring>

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "platform/MonitorDpiWin32.h"
#include "platform/WebView.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "shell/DeveloperAids.h"
#include "shell/HtmlWindow.h"
#include "shell/MessageBoxes.h"

using namespace kvlc::platform;

// Null while there is no dialog to resize; SizePanel loads it once, so its test and its use see
// the same handle.
std::atomic<HWND> PerformancePanelDialog{nullptr};

// The runtime may answer after the window is gone: a record whose window was destroyed lives on
// until the last answer it waits for (environment, controller, script) has come.
struct HtmlWindowRecord final : WebViewEvents {
    HWND window = nullptr;
    WebViewController* controller = nullptr;
    // An owned reference, like the controller; both stay null until controllerCreated, and users
    // must test for that.
    WebView* view = nullptr;
    // Zero means not registered; Destroy removes only handlers with a nonzero token.
    int64_t messageToken = 0;
    int64_t navigationToken = 0;
    int pending = 0;      // answers still to come
    bool closed = false;  // the window is destroyed

    // Starts a call the runtime answers later; false (nothing to wait for) when it failed.
    template <typename Call>
    bool await(Call call) {
        // Counted before the call, so an answer that arrives while the call is still running finds
        // its own count to take back.
        ++pending;
        if (call() >= 0) return true;
        --pending;
        return false;
    }
    // An answer came; true when the record is still in use.
    bool answered() {
        // Each answer must pass here exactly once, failed ones included. After a false return the
        // record may already be deleted, so the caller may touch only its arguments and locals.
        --pending;
        if (!closed) return true;
        if (pending == 0) delete this;
        return false;
    }
    void environmentCreated(int32_t result, WebViewEnvironment* environment) override {
        // The result is kept in a local because the record may be gone afterwards; the environment
        // is still released in that case. An open record goes on to ask for the controller, which
        // raises the pending count again.
        const bool open = answered();
        if (!environment) return;
        if (open && result >= 0) await([&] { return environment->createController(window, this); });
        environment->release();
    }
    void controllerCreated(int32_t result, WebViewController* created) override;
    void navigationCompleted() override {
        if (view)
            await([&] {
                return view->executeScript(Utf8ToWide(kPanelInjectedScript, strlen(kPanelInjectedScript)), this);
            });
    }
    void scriptExecuted() override {
        // Posted, not sent, so the parent handles it after this callback has returned. It arrives
        // once for each completed injection, hence again after another navigation.
        if (answered()) PostMessageW(GetParent(window), WM_APP + 2, 0, 0);
    }
    int32_t webMessageReceived(WebMessage& message) override;
};

namespace {

const wchar_t kClassName[] = L"TavmerHTMLWindow";

// Without a current writer the request is dropped. A value of 70000 goes out as 4464, and -1 as
// 65535.
void SendRequest(uint16_t subCode, int32_t value) {
    // Only the value's low 16 bits travel.
    if (WQPRequestWriter* writer = WQPRequestWriter::current())
        writer->push(new XMorvoReq(writer->majorOpcode(), subCode, uint16_t(value)));
}

// Takes the size the page wants and resizes the dialog around it, not the HTML window. With
// borders of 8 pixels, 400 x 300 becomes 416 x 348: 16 for the borders each way, and 32 more in
// height. If the borders can't be read, only the 32 is added.
void SizePanel(int32_t width, int32_t height) {
    HWND dialog = PerformancePanelDialog.load();
    if (!dialog) return;
    WINDOWINFO info = {sizeof info};
    if (GetWindowInfo(dialog, &info)) {
        width += 2 * int32_t(info.cxWindowBorders);
        height += 2 * int32_t(info.cyWindowBorders);
    }
    height += 32;
    SetWindowPos(dialog, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

using DpiForWindowProc = UINT(WINAPI*)(HWND);

// The per-window DPI where the system has it, else the effective DPI of the nearest monitor,
// else (or when it reads 0) 96.
uint32_t WindowDpi(HWND window) {
    UINT dpi = 0, y = 0;
    if (const auto forWindow = reinterpret_cast<DpiForWindowProc>(DpiState.getDpiForWindow)) {
        dpi = forWindow(window);
    } else {
        RECT rect = {};
        GetWindowRect(window, &rect);
        if (!MonitorEffectiveDpiWin32(MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST), &dpi, &y)) dpi = 0;
    }
    return dpi ? dpi : 96;
}

WebViewRect ClientBounds(HWND window) {
    RECT client = {};
    GetClientRect(window, &client);
    return {client.left, client.top, client.right, client.bottom};
}

void WebView2Init(HtmlWindowRecord* record) {
    // False means only that the call could not be started. A failure reported later reaches
    // environmentCreated and shows no message box.
    if (!record->await([record] { return CreateWebViewEnvironment(record); }))
        ShowMessageBox(record->window, "WebView Runtime failed to execute", "WebView Runtime Failed ", MB_OK);
}

// The handlers are removed before the view is released, so no page event reaches a record that is
// going away. With answers outstanding the record survives as closed, and answered() deletes it on
// the last one; the caller must not use it after this call.
void Destroy(HtmlWindowRecord* record) {
    if (record->view) {
        if (record->messageToken) record->view->removeWebMessageReceived(record->messageToken);
        if (record->navigationToken) record->view->removeNavigationCompleted(record->navigationToken);
        record->view->release();
        record->view = nullptr;
    }
    if (record->controller) record->controller->release();
    record->controller = nullptr;
    record->closed = true;
    if (record->pending == 0) delete record;
}

LRESULT Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: {
            auto* record = new HtmlWindowRecord;
            record->window = window;
            WebView2Init(record);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(record));
            return 0;
        }
        case WM_SIZE:
            // Sizes that arrive before the controller exists are skipped; controllerCreated takes
            // the client area itself.
            if (HtmlWindowRecord* record = HtmlWindowOf(window))
                if (record->controller) record->controller->setBounds({0, 0, LOWORD(lParam), HIWORD(lParam)});
            return 0;
        case WM_DESTROY:
            if (HtmlWindowRecord* record = HtmlWindowOf(window)) {
                // Cleared first, so HtmlWindowOf no longer finds a record that Destroy may delete.
                SetWindowLongPtrW(window, GWLP_USERDATA, 0);
                Destroy(record);
            }
            return 1;
        default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

void HtmlWindowRecord::controllerCreated(int32_t result, WebViewController* created) {
    // answered() must come first, as a failed result also counts as an answer. If the window is
    // gone, the record may be deleted here, and only the new controller is touched, to release it.
    if (!answered() || result < 0 || !created) {
        if (created) created->release();
        return;
    }
    if (controller) controller->release();
    controller = created;
    if (WebView* fresh = controller->view()) {
        if (view) view->release();
        view = fresh;
    }
    controller->useRawPixelBounds();
    // Offsets the monitor's scaling: the factor is 1 at 96 DPI and about 0.667 at 144.
    controller->setZoomFactor(double(96.0f / float(WindowDpi(window))));
    if (!view) return;
    view->setScriptEnabled(true);
    view->setDefaultScriptDialogsEnabled(true);
    view->setWebMessageEnabled(true);
    // Both handlers are registered before the page is loaded; otherwise its first completed
    // navigation could be missed and the script would not be injected.
    messageToken = view->addWebMessageReceived(this);
    controller->setBounds(ClientBounds(window));
    navigationToken = view->addNavigationCompleted(this);
    const std::string page = loadPerformancePanelHtml();
    view->navigateToString(Utf8ToWide(page));
}

int32_t HtmlWindowRecord::webMessageReceived(WebMessage& message) {
    std::u16string wide;
    const int32_t result = message.tryGetString(&wide);
    // The page posted something other than a string; it is ignored without a log entry.
    if (result == kWebViewInvalidArgument) return kWebViewOk;
    if (result < 0) {
        LogPrint(LOG_WARN, "Performance Panel failed TryGetWebMessageAsString: 0x%x\n", unsigned(result));
        return result;
    }
    const PanelRequest request = ParsePanelRequest(WideToUtf8(wide));
    switch (request.kind) {
        // The only request answered to the page directly; the next two go to the server and the
        // last acts on the dialog.
        case PanelRequest::RequestStatus: postUpdate(this, "updateStatus", PanelStatusJson().c_str()); break;
        case PanelRequest::SetExperience: SendRequest(33, request.value); break;
        case PanelRequest::SetBandwidth: SendRequest(34, request.value); break;
        case PanelRequest::SetWindowSize: SizePanel(request.width, request.height); break;
        case PanelRequest::Ignored: break;
    }
    return kWebViewOk;
}

// Exceptions must not leave a window procedure, since its caller is the system; they are logged
// and the message counts as handled.
LRESULT CALLBACK htmlWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        return Handle(window, message, wParam, lParam);
    } catch (...) {
        LogPrint(LOG_ERROR, "HTML window failed\n");
        return 0;
    }
}

bool RegisterHtmlWindowClass(HINSTANCE instance) {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = htmlWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kClassName;
    // A repeated registration also counts as success, so this may be called before each window is
    // created.
    return RegisterClassW(&windowClass) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The class name is checked because another window's user data would be taken for a record
// pointer. Also null before WM_CREATE has stored the record and once WM_DESTROY has begun. The
// comparison ignores case, as window class names do.
HtmlWindowRecord* HtmlWindowOf(HWND window) {
    wchar_t name[32];
    if (!window || !GetClassNameW(window, name, 32) || lstrcmpiW(name, kClassName) != 0) return nullptr;
    return reinterpret_cast<HtmlWindowRecord*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Updates that come before the view exists are dropped, not queued; the caller must send them
// again.
void postUpdate(HtmlWindowRecord* record, const char* type, const char* payload) {
    if (!record || !record->view) {
        LogPrint(LOG_WARN, "Got WebView update with no WebView object.\n");
        return;
    }
    record->view->postWebMessageAsJson(Utf8ToWide(PanelUpdateJson(type ? type : "", payload ? payload : "")));
}

std::string loadPanelResource(int id) {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), L"PERFCLIENT");
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return kPanelUnsupportedPage;
    // Resource data has no terminating zero, so the length comes from the resource itself.
    return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

// Without a developer setting the page is resource 100, and "debug" selects 101. Any other value
// is tried as a file path; if it can't be opened or read through, the value itself becomes the
// page, so it may also hold HTML directly. A partly read file is discarded.
std::string loadPerformancePanelHtml() {
    std::string variable;
    if (!DeveloperPanelPage(&variable)) return loadPanelResource(100);
    if (variable == "debug") return loadPanelResource(101);
    FILE* file = Utf8Fopen(variable.c_str(), "rb");
    if (!file) return variable;
    std::string page;
    char block[4096];
    size_t n = 0;
    while ((n = fread(block, 1, sizeof block, file)) > 0) page.append(block, n);
    const bool failed = ferror(file) != 0;
    fclose(file);
    return failed ? variable : page;
}
