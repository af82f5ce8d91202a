// The performance panel under Wine: without a browser runtime its place is taken by dialog 34412;
// with a double of the runtime (which keeps the page it is given and delivers web messages as the
// page would send them) the panel builds its toolbar once the page is ready, sends its mode and
// settings, answers the page's requests and sizes itself as the page asks.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>

#include <catch2/catch.hpp>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../../resources/resource.h"
#include "../protocol/CaptureStream.h"
#include "TempFolder.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Statistics.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/ZelThread.h"
#include "platform/WebView.h"
#include "platform/WebViewRuntimeWin32.h"
#include "protocol/WQPRequestWriter.h"
#include "shell/HtmlWindow.h"
#include "shell/HtmlWindowWin32.h"
#include "shell/LaunchState.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/PerformancePanelWin32.h"
#include "OwnDialogs.h"

using namespace kvlc::platform;

namespace {

// ---- the browser runtime's double ------------------------------------------------------------

constexpr UINT kRun = WM_APP + 40;      // lParam: a heap std::function, run on the relay's thread
constexpr UINT kDeliver = WM_APP + 41;  // lParam: the message text (null: a message that is no string)

// The lock guards posted, which the panel's thread appends to while a test polls it. The other
// fields are filled without it; the tests look at page, script and zoom only after they have seen
// an updateSettings message, which comes later in the panel's start.
struct Recorded {
    std::mutex lock;
    std::u16string page, script;
    std::vector<std::string> posted;  // JSON posted to the page
    HWND relay = nullptr;             // the panel thread's relay window
    WebViewEvents* messages = nullptr;
    std::vector<int32_t> results;  // of delivered messages
    double zoom = 0;               // the controller's zoom factor
};
Recorded g_recorded;

// Gives back a copy, so callers can walk the messages without holding the lock while the panel's
// thread appends more.
std::vector<std::string> Posted() {
    std::lock_guard<std::mutex> guard(g_recorded.lock);
    return g_recorded.posted;
}

// Stands for one message from the page. With a null text it fails with kWebViewInvalidArgument and
// leaves the output untouched.
struct TextMessage : WebMessage {
    const char16_t* text;
    int32_t tryGetString(std::u16string* out) override {
        if (!text) return kWebViewInvalidArgument;
        *out = text;
        return kWebViewOk;
    }
};

LRESULT CALLBACK RelayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kRun) {
        // The message owns the function: it was allocated by Later and is deleted here after its
        // one run.
        auto* work = reinterpret_cast<std::function<void()>*>(lParam);
        (*work)();
        delete work;
        return 0;
    }
    if (message == kDeliver) {
        TextMessage text;
        text.text = reinterpret_cast<const char16_t*>(lParam);
        // This runs on the relay's thread, so the panel's handler is called on the thread that
        // registered it. With no handler registered the result is -1.
        const int32_t result = g_recorded.messages ? g_recorded.messages->webMessageReceived(text) : -1;
        g_recorded.results.push_back(result);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The runtime calls back later, from the window thread's message loop.
void Later(std::function<void()> work) {
    // The work moves to the heap because it runs after the caller has returned. Posting rather
    // than calling it keeps the completion from arriving inside the very call that asked for it.
    PostMessageW(g_recorded.relay, kRun, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(work))));
}

// One static view serves every controller, so release must not delete it. It keeps only the event
// receivers, each dropped again when the panel removes it.
struct DoubleView : WebView {
    void release() override {}
    void setScriptEnabled(bool) override {}
    void setDefaultScriptDialogsEnabled(bool) override {}
    void setWebMessageEnabled(bool) override {}
    int64_t addWebMessageReceived(WebViewEvents* events) override {
        g_recorded.messages = events;
        // The tokens 7 and 8 only need to be passable values: the remove methods ignore them, as
        // there is one receiver of each kind.
        return 7;
    }
    void removeWebMessageReceived(int64_t) override { g_recorded.messages = nullptr; }
    int64_t addNavigationCompleted(WebViewEvents* events) override {
        navigation = events;
        return 8;
    }
    void removeNavigationCompleted(int64_t) override { navigation = nullptr; }
    int32_t navigateToString(const std::u16string& html) override {
        g_recorded.page = html;
        Later([this] {
            // The receiver is looked up when the work runs, not when it is queued, so a navigation
            // whose receiver was removed meanwhile completes without a call.
            if (navigation) navigation->navigationCompleted();
        });
        return kWebViewOk;
    }
    int32_t executeScript(const std::u16string& script, WebViewEvents* events) override {
        // Only the last script is kept, and its completion is reported without a result value.
        g_recorded.script = script;
        Later([events] { events->scriptExecuted(); });
        return kWebViewOk;
    }
    int32_t postWebMessageAsJson(const std::u16string& json) override {
        // This runs on the panel's thread while Posted() may be copying the list on the test's
        // thread.
        std::lock_guard<std::mutex> guard(g_recorded.lock);
        g_recorded.posted.push_back(WideToUtf8(json));
        return kWebViewOk;
    }
    WebViewEvents* navigation = nullptr;
};
DoubleView g_view;

// Made on the heap for each createController call; the release by its holder is what frees it. The
// view it hands out outlives it.
struct DoubleController final : WebViewController {
    void release() override { delete this; }
    WebView* view() override { return &g_view; }
    bool useRawPixelBounds() override { return true; }
    void setZoomFactor(double factor) override { g_recorded.zoom = factor; }
    void setBounds(const WebViewRect&) override {}
};

struct DoubleEnvironment final : WebViewEnvironment {
    void release() override { delete this; }
    int32_t createController(void*, WebViewEvents* events) override {
        // The controller is created when the queued work runs, and the receiver takes it over
        // together with the success code.
        Later([events] { events->controllerCreated(kWebViewOk, new DoubleController); });
        return kWebViewOk;
    }
};

int32_t DoubleVersion(std::u16string* version) {
    *version = u"120.0.1";
    return kWebViewOk;
}

// Stands in for the creation of the environment. The relay window belongs to the thread that calls
// this hook, so the work posted to it runs in that thread's message loop. The whole chain of
// environment, controller, navigation and script callbacks goes through this window.
int32_t DoubleEnvironmentHook(WebViewEvents* events) {
    WNDCLASSW relayClass = {};
    relayClass.lpfnWndProc = RelayProc;
    relayClass.hInstance = GetModuleHandleW(nullptr);
    relayClass.lpszClassName = L"KvlcWebViewDoubleRelay";
    // From the second panel on this fails because the class exists already; the result is ignored
    // and the first registration serves.
    RegisterClassW(&relayClass);
    // A message-only window: it is never shown, but it has a queue through which work and messages
    // reach the thread.
    g_recorded.relay = CreateWindowExW(0, L"KvlcWebViewDoubleRelay", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       GetModuleHandleW(nullptr), nullptr);
    Later([events] { events->environmentCreated(kWebViewOk, new DoubleEnvironment); });
    return kWebViewOk;
}

// A message from the page (null: one that is no string), handled on the panel's thread.
int32_t Deliver(const char16_t* text) {
    // Comparing the sizes tells a handled message from one that reached no relay window: the
    // latter adds no result and gives -2, while -1 means the relay found no receiver.
    const size_t before = g_recorded.results.size();
    // Sending, not posting, keeps the caller's text alive until the handler is done, and the
    // result is in place when this returns.
    SendMessageW(g_recorded.relay, kDeliver, 0, reinterpret_cast<LPARAM>(text));
    return g_recorded.results.size() > before ? g_recorded.results.back() : -2;
}

// ---- helpers ----------------------------------------------------------------------------------

std::string Text(HWND window) {
    char16_t text[1024];
    // Takes at most 1023 characters and the terminator; a null window gives an empty text.
    const int n = window ? GetWindowTextW(window, reinterpret_cast<wchar_t*>(text), 1024) : 0;
    return n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
}

// Polls up to 3000 times with 10 ms between, so about 30 seconds at least before it gives up. It
// dispatches the calling thread's messages in between, so windows of this thread keep working
// while the panel's thread is waited for.
template <typename Condition>
bool WaitFor(Condition condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(10);
    }
    return false;
}

// Tells whether a message of this type was posted since the list was last cleared. The last match
// goes to last and the number of matches to count; without a match last keeps its old value.
bool PostedOf(const std::string& type, std::string* last = nullptr, size_t* count = nullptr) {
    size_t n = 0;
    for (const std::string& json : Posted()) {
        // Searching backwards from position 0 can match only at the start, so a type name that
        // appears inside some payload does not count.
        if (json.rfind("{ \"type\":\"" + type + "\",\"payload\":", 0) != 0) continue;
        ++n;
        if (last) *last = json;
    }
    if (count) *count = n;
    return n > 0;
}

// Gives each test its own working directory, known settings and an empty record, and takes them
// back afterwards. Tests that need the runtime's double install the hooks themselves.
struct Fixture {
    Fixture() {
        GetCurrentDirectoryA(MAX_PATH, previous);
        // Wine maps drive Z: to the root of the Unix file system, which makes the folder's Unix
        // path usable as a Windows path.
        SetCurrentDirectoryA(("Z:" + tmp.path).c_str());
        RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
        REQUIRE(RegisterHtmlWindowClass(GetModuleHandleW(nullptr)));
        // Toolbar windows need their common-control class registered before one can be created.
        INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES};
        InitCommonControlsEx(&controls);
        SettingsResetForTest();
        LaunchState().hostText = "127.0.0.1";
        WindowMode.store(1);
        // The stored lang is empty in the test that checks it, so the fra sent to the page can
        // come only from here.
        SetLaunchLanguage("fra");
        std::lock_guard<std::mutex> guard(g_recorded.lock);
        g_recorded.posted.clear();
        g_recorded.results.clear();
    }
    ~Fixture() {
        // The panel is closed first, while the hooks and settings it runs with are still in place.
        ClosePerformancePanel();
        SetWebViewHooks(WebViewHooks{});
        WQPRequestWriter::setCurrent(nullptr);
        SettingsResetForTest();
        SetLaunchLanguage("");
        LaunchState().hostText.clear();
        // The body runs before the members are destroyed, so the process has left the temporary
        // folder when tmp goes.
        SetCurrentDirectoryA(previous);
    }
    TempFolder tmp;  // the user's settings file goes here
    char previous[MAX_PATH] = "";
};

}  // namespace

// No hooks are installed here, and the panel's own dialog pointer must stay null while the
// substitute dialog is up.
TEST_CASE_METHOD(Fixture, "without a browser runtime the panel's place is taken by dialog 34412") {
    ShowPerformancePanel();
    HWND dialog = FindOwnDialog(L"Performance Panel");
    REQUIRE(dialog);
    CHECK(IsWindowVisible(dialog));
    CHECK(Text(GetDlgItem(dialog, IDC_PANEL_UNAVAILABLE_TEXT)).find("not installed") != std::string::npos);
    CHECK(PerformancePanelDialog.load() == nullptr);
    // The click is sent, so the dialog is already gone when the call returns and needs no waiting.
    SendMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    CHECK_FALSE(IsWindow(dialog));
}

TEST_CASE_METHOD(Fixture, "the panel opens in the stored view, sends mode and settings, and answers the page") {
    SetWebViewHooks({DoubleVersion, DoubleEnvironmentHook});
    CaptureStream socket;
    WQPRequestWriter writer(&socket, nullptr, 0x91, 0);
    WQPRequestWriter::setCurrent(&writer);
    StatCounter counter;
    RegisterClientCounter(counter, "panel test frames");

    // What each stored view must lead to. A null mode means that no updateMode message may be
    // posted: compact is announced to the page, the full view is not.
    struct View {
        int realtime;
        int width, height;
        bool transparencyEnabled;
        const char* mode;
    } views[] = {{1, 382, 236, true, "{\"mode\": \"compact\"}"}, {0, 950, 950, false, nullptr}};
    for (const View& view : views) {
        INFO("Realtimeview " << view.realtime);
        {
            std::lock_guard<std::mutex> guard(g_recorded.lock);
            // Without this the second round would find the first round's updateSettings and go on
            // before its own panel is ready.
            g_recorded.posted.clear();
        }
        const std::string settings = "{\"Realtimeview\": " + std::to_string(view.realtime) + ", \"lang\": \"\"}";
        REQUIRE(SettingsStoreReplaceJson(settings.c_str(), settings.size()));
        ShowPerformancePanel();
        // The panel runs on another thread. Its settings message shows that the page has loaded
        // and the script has run, so the records below are filled.
        REQUIRE(WaitFor([] { return PostedOf("updateSettings"); }));
        HWND dialog = PerformancePanelDialog.load();
        REQUIRE(dialog);
        // The message can arrive before the window has its size and is shown, so that is waited
        // for separately.
        REQUIRE(WaitFor([dialog] {
            RECT r;
            GetWindowRect(dialog, &r);
            return r.right - r.left != 0 && IsWindowVisible(dialog);
        }));

        // The page the window was given and the script run in it.
        CHECK(WideToUtf8(g_recorded.page) == loadPanelResource(100));
        CHECK(WideToUtf8(g_recorded.page).find("window.host2vue") != std::string::npos);
        CHECK(WideToUtf8(g_recorded.script) == kPanelInjectedScript);
        CHECK(Text(dialog) == " Performance Panel - 127.0.0.1:0");

        RECT rect;
        GetWindowRect(dialog, &rect);
        CHECK(rect.right - rect.left == view.width);
        CHECK(rect.bottom - rect.top == view.height);
        HWND toolbar = FindWindowExW(dialog, nullptr, TOOLBARCLASSNAMEW, nullptr);
        REQUIRE(toolbar);
        CHECK((SendMessageW(toolbar, TB_ISBUTTONENABLED, IDC_PANEL_TRANSPARENCY, 0) != 0) == view.transparencyEnabled);
        CHECK((SendMessageW(toolbar, TB_ISBUTTONCHECKED, IDC_PANEL_COMPACT, 0) != 0) == (view.realtime != 0));
        std::string mode;
        CHECK(PostedOf("updateMode", &mode) == (view.mode != nullptr));
        if (view.mode) CHECK(mode == PanelUpdateJson("updateMode", view.mode));
        std::string sent;
        REQUIRE(PostedOf("updateSettings", &sent));
        CHECK(sent.find("\"lang\":\"fra\"") != std::string::npos);

        // The page's requests.
        const size_t before = Posted().size();
        // The value is sent in tenths with the rest dropped: 2.55 becomes 25, the seventh byte of
        // the request expected below.
        CHECK(Deliver(u"setBandwidth,2.55") == kWebViewOk);
        // One value too many: the message is accepted but queues no request, which is why only two
        // requests are found below.
        CHECK(Deliver(u"setExperience,1,2") == kWebViewOk);
        CHECK(Deliver(u"setExperience,7") == kWebViewOk);
        // The names are case-sensitive. This spelling is passed over without an error, and only
        // the one with a capital R is answered.
        CHECK(Deliver(u"requestStatus") == kWebViewOk);
        CHECK(Deliver(nullptr) == kWebViewOk);
        // The count stays the same because none of the five messages above has an answer for the
        // page.
        CHECK(Posted().size() == before);
        CHECK(Deliver(u"RequestStatus") == kWebViewOk);
        std::string status;
        REQUIRE(PostedOf("updateStatus", &status));
        CHECK(status.find("\"panel test frames\"") != std::string::npos);
        const auto requests = DrainQueuedRequests(writer);
        REQUIRE(requests.size() == 2);
        // Both requests begin with the 0x91 the writer was built with and differ in the fifth
        // byte, 34 or 33. The value follows with its low byte first.
        const std::vector<uint8_t> bandwidth = {0x91, 38, 2, 0, 34, 0, 25, 0};
        const std::vector<uint8_t> experience = {0x91, 38, 2, 0, 33, 0, 7, 0};
        CHECK(requests[0] == bandwidth);
        CHECK(requests[1] == experience);

        // The page asks for its size: borders and the toolbar's 32 pixels come on top.
        CHECK(Deliver(u"setWindowSize,382,236") == kWebViewOk);
        // GetWindowInfo needs the structure's size filled in beforehand.
        WINDOWINFO info = {sizeof info};
        REQUIRE(GetWindowInfo(dialog, &info));
        GetWindowRect(dialog, &rect);
        // With borders of 1 pixel, for example, 382 by 236 makes a window of 384 by 270: 236 + 2 +
        // 32.
        CHECK(rect.right - rect.left == 382 + 2 * int(info.cxWindowBorders));
        CHECK(rect.bottom - rect.top == 236 + 2 * int(info.cyWindowBorders) + 32);

        // Close: the dialog and its thread end; the view stays stored.
        PostMessageW(dialog, WM_COMMAND, IDC_PANEL_CLOSE, 0);
        // The command was only posted, and the dialog ends on its own thread, so its end has to be
        // waited for.
        CHECK(WaitFor([dialog] { return !IsWindow(dialog); }));
        CHECK(PerformancePanelDialog.load() == nullptr);
        CHECK(SettingsGetInt("Realtimeview", -1) == view.realtime);
        ClosePerformancePanel();
    }
}

TEST_CASE_METHOD(Fixture, "pinned in single-window mode it stays pinned; transparent while the cursor is outside") {
    SetWebViewHooks({DoubleVersion, DoubleEnvironmentHook});
    // Mode 0 has to be set before the panel opens, as the pin is judged against it then.
    WindowMode.store(0);
    const char settings[] = R"({"Realtimeview": 1, "Transparency": 1, "Pin": 1})";
    REQUIRE(SettingsStoreReplaceJson(settings, strlen(settings)));
    ShowPerformancePanel();
    REQUIRE(WaitFor([] { return PostedOf("updateSettings"); }));
    HWND dialog = PerformancePanelDialog.load();
    REQUIRE(dialog);
    HWND toolbar = FindWindowExW(dialog, nullptr, TOOLBARCLASSNAMEW, nullptr);
    REQUIRE(toolbar);
    CHECK(SendMessageW(toolbar, TB_ISBUTTONCHECKED, IDC_PANEL_PIN, 0) != 0);
    CHECK((GetWindowLongW(dialog, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0);
    CHECK(SettingsGetInt("Pin", -1) == 1);
    CHECK(SendMessageW(toolbar, TB_ISBUTTONCHECKED, IDC_PANEL_TRANSPARENCY, 0) != 0);

    // Gives -1 when the window has no layered attributes, which no real alpha value from 0 to 255
    // can be mistaken for.
    const auto alpha = [dialog] {
        BYTE value = 0;
        DWORD flags = 0;
        return GetLayeredWindowAttributes(dialog, nullptr, &value, &flags) ? int(value) : -1;
    };
    RECT rect;
    GetWindowRect(dialog, &rect);
    CHECK(alpha() == 255);
    // A point 100 pixels beyond the lower right corner is outside the window whatever its size.
    SetCursorPos(rect.right + 100, rect.bottom + 100);
    // The panel notices the cursor in its own time, so the change from 255 to 127, about half, is
    // waited for.
    CHECK(WaitFor([&] { return alpha() == 127; }));
    PostMessageW(dialog, WM_COMMAND, IDC_PANEL_CLOSE, 0);
    CHECK(WaitFor([dialog] { return !IsWindow(dialog); }));
    WindowMode.store(1);
}

namespace {

// A runtime whose environment answers only when the test says so.
struct LateEnvironment final : kvlc::webview2::ICoreWebView2Environment {
    // Starts with one reference for the static object itself. Release only counts and deletes
    // nothing, so the test can read afterwards whether a reference was kept.
    LONG refs = 1;
    int controllersAsked = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, kvlc::webview2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
        // Only counted: the completion handler is never called, since the test expects no request
        // at all.
        ++controllersAsked;
        return S_OK;
    }
} g_lateEnvironment;
kvlc::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* g_lateHandler = nullptr;

HRESULT STDAPICALLTYPE LateCreate(PCWSTR, PCWSTR, IUnknown*,
                                  kvlc::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // The reference keeps the handler alive after the window that made it is gone; the test gives
    // it back after the late call.
    handler->AddRef();
    g_lateHandler = handler;
    return S_OK;
}

}  // namespace

TEST_CASE_METHOD(Fixture, "an HTML window destroyed before the runtime answers is not called into") {
    // The real COM interface is used here instead of the hooks, because the lifetime of its
    // handler is what is tested.
    kvlc::webview2::InstallWebViewLoaderEntries({LateCreate, nullptr});
    HWND window = CreateWindowExW(0, L"TavmerHTMLWindow", nullptr, WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    REQUIRE(window);
    REQUIRE(g_lateHandler);
    // The order is the point: the window goes first, and the handler is invoked only afterwards.
    DestroyWindow(window);
    // The environment arrives late: no controller is asked for the gone window; nothing is kept.
    CHECK(g_lateHandler->Invoke(S_OK, &g_lateEnvironment) == S_OK);
    g_lateHandler->Release();
    g_lateHandler = nullptr;
    CHECK(g_lateEnvironment.controllersAsked == 0);
    CHECK(g_lateEnvironment.refs == 1);
}

namespace {
// These have the signature of GetDpiForWindow and take its place in DpiState.
UINT WINAPI Dpi144(HWND) { return 144; }
UINT WINAPI Dpi0(HWND) { return 0; }
}  // namespace

// For 144 DPI the zoom is 96 / 144, about 0.6667. The division in float differs from the one in
// double after some seven digits, and the comparison is exact, so a change of precision fails the
// test.
TEST_CASE_METHOD(Fixture, "the view's zoom is 96 over the window's DPI, in single precision") {
    SetWebViewHooks({DoubleVersion, DoubleEnvironmentHook});
    const char settings[] = R"({"Realtimeview": 0})";
    REQUIRE(SettingsStoreReplaceJson(settings, strlen(settings)));
    struct Row {
        void* perWindow;
        double zoom;
    } rows[] = {
        {reinterpret_cast<void*>(Dpi144), double(96.0f / 144.0f)},  // the per-window DPI where the system has it
        {reinterpret_cast<void*>(Dpi0), 1.0},                       // it reads 0: 96
        {nullptr, 1.0},  // without it the nearest monitor's effective DPI (96 on this X server)
    };
    for (const Row& row : rows) {
        INFO("zoom " << row.zoom);
        DpiState.getDpiForWindow = row.perWindow;
        // Zero is no zoom the panel sets here, so a value left from the row before cannot pass for
        // this one's.
        g_recorded.zoom = 0;
        {
            std::lock_guard<std::mutex> guard(g_recorded.lock);
            g_recorded.posted.clear();
        }
        ShowPerformancePanel();
        REQUIRE(WaitFor([] { return PostedOf("updateSettings"); }));
        CHECK(g_recorded.zoom == row.zoom);
        HWND dialog = PerformancePanelDialog.load();
        PostMessageW(dialog, WM_COMMAND, IDC_PANEL_CLOSE, 0);
        CHECK(WaitFor([dialog] { return !IsWindow(dialog); }));
        ClosePerformancePanel();
    }
    DpiState.getDpiForWindow = nullptr;
}
