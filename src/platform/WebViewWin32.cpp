// Win32: the browser runtime through its loader library, loaded at its first use; its objects behind
// the browser-control interfaces of WebView.h.
#include <windows.h>
#include <objbase.h>

#include "platform/ComApartmentWin32.h"
#include "platform/WebView.h"
#include "platform/WebViewRuntimeWin32.h"

using namespace kvlc::platform;
using namespace kvlc::webview2;

namespace {

// Filled by InstallWebViewLoaderEntries and read by the BrowserVersion and CreateEnvironment
// hooks. The Runtime hooks go through LoaderLibraryEntries and leave this alone.
LoaderEntries g_entries;

// Copies a string the runtime handed out, then frees it, so `text` must be a CoTaskMemAlloc block
// (or null, which gives an empty string) and is dead after the call.
std::u16string TakeText(LPWSTR text) {
    std::u16string out = text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
    if (text) CoTaskMemFree(text);
    return out;
}

// The result points into `text`, so it holds only while that string lives unchanged. The cast
// works because wchar_t is 16 bits wide on Windows, like char16_t.
LPCWSTR Wide(const std::u16string& text) { return reinterpret_cast<LPCWSTR>(text.c_str()); }

// A handler object: counted, answers IUnknown and its own interface.
template <class Interface, const IID& kIid>
struct Handler : Interface {
    explicit Handler(WebViewEvents* events) : events(events) {}
    virtual ~Handler() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid)) {
            *out = static_cast<Interface*>(this);
            // The pointer handed out carries a reference of its own, which the caller must
            // release.
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&refs)); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The decision rests on the value the decrement returned, not on a second read of `refs`:
        // once the count has dropped, another thread's Release may already have deleted the
        // object.
        const LONG left = InterlockedDecrement(&refs);
        if (left == 0) delete this;
        return ULONG(left);
    }
    // Starts at 1 for the code that called new, which must Release once after offering the handler
    // to the runtime. In a successful call the count goes 1, 2 when the runtime takes its
    // reference, 1 after the creator's Release, and 0 when the runtime lets go.
    LONG refs = 1;
    // Borrowed, not counted: the receiver must outlive the handler, which lives as long as the
    // runtime holds a reference to it.
    WebViewEvents* events;
};

// Wraps the event arguments for the length of one Invoke. It takes no reference and sits on the
// handler's stack, so the receiver must not keep it after webMessageReceived returns.
struct Message final : WebMessage {
    explicit Message(ICoreWebView2WebMessageReceivedEventArgs* args) : args(args) {}
    int32_t tryGetString(std::u16string* text) override {
        LPWSTR got = nullptr;
        const HRESULT hr = args->TryGetWebMessageAsString(&got);
        // Runs before the result is checked, so that a returned block is freed on either path. The
        // caller's string changes only on success.
        const std::u16string value = TakeText(got);
        if (SUCCEEDED(hr) && text) *text = value;
        return int32_t(hr);
    }
    ICoreWebView2WebMessageReceivedEventArgs* args;
};

struct MessageHandler final : Handler<ICoreWebView2WebMessageReceivedEventHandler, kIidWebMessageReceivedEventHandler> {
    using Handler::Handler;
    HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) override {
        if (!args) return S_OK;
        Message message(args);
        // The receiver's return value becomes the handler's HRESULT, unlike in the other handlers,
        // which answer S_OK.
        return HRESULT(events->webMessageReceived(message));
    }
};

struct NavigationHandler final
    : Handler<ICoreWebView2NavigationCompletedEventHandler, kIidNavigationCompletedEventHandler> {
    using Handler::Handler;
    // The arguments are not looked at, so the event says that a navigation ended, not that it
    // succeeded.
    HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, IUnknown*) override {
        events->navigationCompleted();
        return S_OK;
    }
};

struct ScriptHandler final : Handler<ICoreWebView2ExecuteScriptCompletedHandler, kIidExecuteScriptCompletedHandler> {
    using Handler::Handler;
    // Both the script's outcome and its JSON result are dropped; the receiver learns only that the
    // run is over.
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT, LPCWSTR) override {
        events->scriptExecuted();
        return S_OK;
    }
};

// Registers a fresh handler through `add`; the runtime keeps its own reference.
template <class H, class Add>
int64_t Register(WebViewEvents* events, Add add) {
    // `add` gets the handler while the creator's reference still holds it. The Release below then
    // leaves the runtime as sole owner, or deletes the handler at once if the registration failed
    // and no reference was kept.
    H* handler = new H(events);
    EventRegistrationToken token = {0};
    const HRESULT hr = add(handler, &token);
    handler->Release();
    // Zero tells the caller that nothing was registered; otherwise the value is what the matching
    // remove method needs.
    return SUCCEEDED(hr) ? token.value : 0;
}

class View final : public WebView {
public:
    // Takes over the reference the caller already holds, hence no AddRef here, unlike in
    // Controller and Environment. When the settings can't be had, the three setters below do
    // nothing.
    explicit View(ICoreWebView2* view) : view_(view) {
        if (FAILED(view_->get_Settings(&settings_))) settings_ = nullptr;
    }
    void release() override {
        if (settings_) settings_->Release();
        view_->Release();
        delete this;
    }
    void setScriptEnabled(bool on) override {
        if (settings_) settings_->put_IsScriptEnabled(on);
    }
    void setDefaultScriptDialogsEnabled(bool on) override {
        if (settings_) settings_->put_AreDefaultScriptDialogsEnabled(on);
    }
    void setWebMessageEnabled(bool on) override {
        if (settings_) settings_->put_IsWebMessageEnabled(on);
    }
    int64_t addWebMessageReceived(WebViewEvents* events) override {
        // Capturing `this` is enough because Register calls the lambda before it returns and
        // doesn't store it.
        return Register<MessageHandler>(events, [this](MessageHandler* h, EventRegistrationToken* t) {
            return view_->add_WebMessageReceived(h, t);
        });
    }
    void removeWebMessageReceived(int64_t token) override { view_->remove_WebMessageReceived({token}); }
    int64_t addNavigationCompleted(WebViewEvents* events) override {
        return Register<NavigationHandler>(events, [this](NavigationHandler* h, EventRegistrationToken* t) {
            return view_->add_NavigationCompleted(h, t);
        });
    }
    void removeNavigationCompleted(int64_t token) override { view_->remove_NavigationCompleted({token}); }
    int32_t navigateToString(const std::u16string& html) override { return view_->NavigateToString(Wide(html)); }
    // The return value covers only the start of the script; its end arrives later through
    // events->scriptExecuted(). `script` is needed just for the call, while `events` must last
    // until the handler is gone.
    int32_t executeScript(const std::u16string& script, WebViewEvents* events) override {
        ScriptHandler* handler = new ScriptHandler(events);
        const HRESULT hr = view_->ExecuteScript(Wide(script), handler);
        handler->Release();
        return hr;
    }
    int32_t postWebMessageAsJson(const std::u16string& json) override {
        return view_->PostWebMessageAsJson(Wide(json));
    }

private:
    // Private, so that a view can only end through release(), which gives back the COM references
    // first.
    ~View() = default;
    ICoreWebView2* view_;
    ICoreWebView2Settings* settings_ = nullptr;
};

class Controller final : public WebViewController {
public:
    // The pointer comes as a callback argument, which the runtime owns, so a reference is added to
    // keep the controller beyond that callback.
    explicit Controller(ICoreWebView2Controller* controller) : controller_(controller) { controller_->AddRef(); }
    void release() override {
        controller_->Release();
        delete this;
    }
    // Builds a new View at each call, owning the reference get_CoreWebView2 returned; the caller
    // must release() it. Null when the runtime gives no view.
    WebView* view() override {
        ICoreWebView2* view = nullptr;
        if (FAILED(controller_->get_CoreWebView2(&view)) || !view) return nullptr;
        return new View(view);
    }
    bool useRawPixelBounds() override {
        ICoreWebView2Controller3* third = nullptr;
        // The newer interface is asked for at run time: where the runtime lacks it, the answer is
        // false and bounds and scaling stay as they were.
        if (FAILED(controller_->QueryInterface(kIidController3, reinterpret_cast<void**>(&third))) || !third)
            return false;
        third->put_ShouldDetectMonitorScaleChanges(TRUE);
        third->put_BoundsMode(kBoundsModeUseRawPixels);
        third->Release();
        return true;
    }
    void setZoomFactor(double factor) override { controller_->put_ZoomFactor(factor); }
    void setBounds(const WebViewRect& bounds) override {
        controller_->put_Bounds(RECT{bounds.left, bounds.top, bounds.right, bounds.bottom});
    }

private:
    ~Controller() = default;
    ICoreWebView2Controller* controller_;
};

struct ControllerHandler final
    : Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, kIidControllerCompletedHandler> {
    using Handler::Handler;
    // Reached through createController. The receiver gets the result together with a Controller it
    // must release(), or null when creation failed.
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) override {
        events->controllerCreated(int32_t(result), controller ? new Controller(controller) : nullptr);
        return S_OK;
    }
};

class Environment final : public WebViewEnvironment {
public:
    explicit Environment(ICoreWebView2Environment* environment) : environment_(environment) { environment_->AddRef(); }
    void release() override {
        environment_->Release();
        delete this;
    }
    // Only starts the creation: a success code means that controllerCreated will bring the real
    // outcome. `window` must be an HWND.
    int32_t createController(void* window, WebViewEvents* events) override {
        ControllerHandler* handler = new ControllerHandler(events);
        const HRESULT hr = environment_->CreateCoreWebView2Controller(static_cast<HWND>(window), handler);
        handler->Release();
        return hr;
    }

private:
    ~Environment() = default;
    ICoreWebView2Environment* environment_;
};

struct EnvironmentHandler final
    : Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, kIidEnvironmentCompletedHandler> {
    using Handler::Handler;
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) override {
        events->environmentCreated(int32_t(result), environment ? new Environment(environment) : nullptr);
        return S_OK;
    }
};

// kWebViewNotInstalled means that the loader entry is absent; other failures are the loader's own
// HRESULT. `version` may be null and is written only on success.
int32_t BrowserVersionThrough(const LoaderEntries& entries, std::u16string* version) {
    if (!entries.browserVersion) return kWebViewNotInstalled;
    LPWSTR text = nullptr;
    const HRESULT hr = entries.browserVersion(nullptr, &text);
    const std::u16string value = TakeText(text);
    if (SUCCEEDED(hr) && version) *version = value;
    return hr;
}

int32_t CreateEnvironmentThrough(const LoaderEntries& entries, WebViewEvents* events) {
    if (!entries.createEnvironment) return kWebViewNotInstalled;
    // The runtime's objects live in the calling thread's single-threaded apartment.
    if (!EnterComApartment()) return int32_t(CO_E_NOTINITIALIZED);
    EnvironmentHandler* handler = new EnvironmentHandler(events);
    // The three nulls leave the browser folder, the user data folder and the options at their
    // defaults. The outcome arrives in EnvironmentHandler::Invoke.
    const HRESULT hr = entries.createEnvironment(nullptr, nullptr, nullptr, handler);
    handler->Release();
    return hr;
}

int32_t BrowserVersion(std::u16string* version) { return BrowserVersionThrough(g_entries, version); }
int32_t CreateEnvironment(WebViewEvents* events) { return CreateEnvironmentThrough(g_entries, events); }

// The loader library's entries, looked for at the first call (from any thread); the library stays
// loaded for the process. Without it (Wine) both are null.
const LoaderEntries& LoaderLibraryEntries() {
    // Initialization of a local static runs once even when several threads arrive together; the
    // others wait for it. A failed load is remembered too, so it isn't tried again in this
    // process.
    static const LoaderEntries entries = [] {
        LoaderEntries found;
        HMODULE library = LoadLibraryW(L"WebView2Loader.dll");
        if (!library) return found;
        found.createEnvironment = reinterpret_cast<CreateEnvironmentWithOptionsProc>(
            reinterpret_cast<void*>(GetProcAddress(library, "CreateCoreWebView2EnvironmentWithOptions")));
        found.browserVersion = reinterpret_cast<BrowserVersionProc>(
            reinterpret_cast<void*>(GetProcAddress(library, "GetAvailableCoreWebView2BrowserVersionString")));
        return found;
    }();
    return entries;
}

int32_t RuntimeBrowserVersion(std::u16string* version) {
    return BrowserVersionThrough(LoaderLibraryEntries(), version);
}
int32_t RuntimeCreateEnvironment(WebViewEvents* events) {
    return CreateEnvironmentThrough(LoaderLibraryEntries(), events);
}

}  // namespace

namespace kvlc::webview2 {

// The entries are stored before the hooks that read them are set. The copy takes no lock, so call
// this before another thread can use those hooks.
void InstallWebViewLoaderEntries(const LoaderEntries& entries) {
    g_entries = entries;
    SetWebViewHooks({BrowserVersion, CreateEnvironment});
}

}  // namespace kvlc::webview2

namespace kvlc::platform {

void InstallWebViewRuntime() {
    // Only the HTML window and the performance panel use the runtime: its loader library is loaded
    // at their first call, not at start-up.
    SetWebViewHooks({RuntimeBrowserVersion, RuntimeCreateEnvironment});
}

}  // namespace kvlc::platform
