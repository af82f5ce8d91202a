// The browser runtime's objects behind the browser-control interfaces: a double of the loader's
// two entries hands out objects of the runtime's declared interfaces, which record what they are
// asked and fire the handlers they are given; every reference taken is given back.
#define NOMINMAX
#include <windows.h>
#include <objbase.h>

#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "foundation/util/Utf8.h"
#include "platform/WebView.h"
#include "platform/WebViewRuntimeWin32.h"

using namespace kvlc::platform;
using namespace kvlc::webview2;

namespace {

// The doubles must override every pure virtual method to be instantiable. The variadic part takes
// a whole parameter list, or none as for Reload, and E_NOTIMPL makes a call that the test does not
// expect fail visibly.
#define UNUSED_METHOD(name, ...) \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

// The receiver owns the string and frees it with CoTaskMemFree, hence this allocator. The size
// includes the terminator: a text of 13 characters takes 14 * 2 = 28 bytes.
LPWSTR Allocated(const char16_t* text) {
    const size_t bytes = (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    memcpy(copy, text, bytes);
    return copy;
}

// Reference counting without deletion: the doubles live in a global or on the test's stack, so
// Release only lowers the count. The count stays readable after the last outside reference is
// gone, which lets the test check that each one was given back.
template <class Interface>
struct Counted : Interface {
    // The initial 1 stands for the double's owner, so balanced use by the adapter brings it back
    // to 1.
    LONG refs = 1;
    // Empty unless the test fills it, and then each query is refused, even one for IUnknown.
    std::vector<IID> accepted;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        for (const IID& known : accepted)
            if (IsEqualIID(iid, known)) {
                *out = this;
                // A successful query hands out a reference of its own, which the caller must
                // release.
                AddRef();
                return S_OK;
            }
        *out = nullptr;
        // COM requires the out pointer to be null when the query fails.
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
};

struct Settings : Counted<ICoreWebView2Settings> {
    // All start FALSE, so a TRUE seen later proves that the setter was reached. The setters use
    // the comma operator to store the value and then return S_OK.
    BOOL script = FALSE, dialogs = FALSE, messages = FALSE;
    UNUSED_METHOD(get_IsScriptEnabled, BOOL*)
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return script = v, S_OK; }
    UNUSED_METHOD(get_IsWebMessageEnabled, BOOL*)
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return messages = v, S_OK; }
    UNUSED_METHOD(get_AreDefaultScriptDialogsEnabled, BOOL*)
    HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override { return dialogs = v, S_OK; }
};

struct MessageArgs : Counted<ICoreWebView2WebMessageReceivedEventArgs> {
    const char16_t* text = nullptr;  // null: a message that is no string
    UNUSED_METHOD(get_Source, LPWSTR*)
    UNUSED_METHOD(get_WebMessageAsJson, LPWSTR*)
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
        *out = text ? Allocated(text) : nullptr;
        // The failure code has to travel back through the adapter and the window's handler, to
        // come out of the Invoke that delivered the message.
        return text ? S_OK : E_INVALIDARG;
    }
};

struct View : Counted<ICoreWebView2> {
    Settings settings;
    std::u16string page, script, posted;
    // One handler of each kind at a time, held with a counted reference from its add call until
    // its remove call. The test fires them by calling Invoke itself.
    ICoreWebView2WebMessageReceivedEventHandler* messageHandler = nullptr;
    ICoreWebView2NavigationCompletedEventHandler* navigationHandler = nullptr;
    // Tokens in the order of the remove calls, for both kinds of handler together.
    std::vector<int64_t> removed;
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        // A COM getter returns a counted reference; if the adapter kept it, the settings' count
        // would not be back at 1 at the end.
        settings.AddRef();
        *out = &settings;
        return S_OK;
    }
    UNUSED_METHOD(get_Source, LPWSTR*)
    UNUSED_METHOD(Navigate, LPCWSTR)
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        // Copied, because the pointer is only sure to be valid during the call.
        page = reinterpret_cast<const char16_t*>(html);
        return S_OK;
    }
    UNUSED_METHOD(add_NavigationStarting, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_NavigationStarting, EventRegistrationToken)
    UNUSED_METHOD(add_ContentLoading, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_ContentLoading, EventRegistrationToken)
    UNUSED_METHOD(add_SourceChanged, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_SourceChanged, EventRegistrationToken)
    UNUSED_METHOD(add_HistoryChanged, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_HistoryChanged, EventRegistrationToken)
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                      EventRegistrationToken* token) override {
        // The handler outlives this call, so the view takes its own reference, which
        // remove_NavigationCompleted gives back.
        h->AddRef();
        navigationHandler = h;
        // Differs from the message handler's 11, so that mixed-up tokens would show in the test.
        token->value = 22;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override {
        removed.push_back(token.value);
        if (navigationHandler) navigationHandler->Release();
        // Cleared so that a second removal does not release the handler again.
        navigationHandler = nullptr;
        return S_OK;
    }
    UNUSED_METHOD(add_FrameNavigationStarting, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_FrameNavigationStarting, EventRegistrationToken)
    UNUSED_METHOD(add_FrameNavigationCompleted, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_FrameNavigationCompleted, EventRegistrationToken)
    UNUSED_METHOD(add_ScriptDialogOpening, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_ScriptDialogOpening, EventRegistrationToken)
    UNUSED_METHOD(add_PermissionRequested, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_PermissionRequested, EventRegistrationToken)
    UNUSED_METHOD(add_ProcessFailed, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_ProcessFailed, EventRegistrationToken)
    UNUSED_METHOD(AddScriptToExecuteOnDocumentCreated, LPCWSTR, IUnknown*)
    UNUSED_METHOD(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR text, ICoreWebView2ExecuteScriptCompletedHandler* h) override {
        // Stored before the completion handler runs, so the text is already there when
        // scriptExecuted is called.
        script = reinterpret_cast<const char16_t*>(text);
        return h->Invoke(S_OK, L"null");  // at once, the handler is the caller's until it returns
    }
    UNUSED_METHOD(CapturePreview, int, IStream*, IUnknown*)
    UNUSED_METHOD(Reload)
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        posted = reinterpret_cast<const char16_t*>(json);
        return S_OK;
    }
    UNUSED_METHOD(PostWebMessageAsString, LPCWSTR)
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken* token) override {
        h->AddRef();
        messageHandler = h;
        token->value = 11;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
        removed.push_back(token.value);
        if (messageHandler) messageHandler->Release();
        messageHandler = nullptr;
        return S_OK;
    }
};

struct Controller : Counted<ICoreWebView2Controller3> {
    // Part of the controller, so it lives as long as the controller does, whatever its own count
    // says.
    View view;
    RECT bounds = {};
    double zoom = 0;
    BOOL detect = FALSE;
    // -1 is neither of the runtime's bounds modes; raw pixels is 0, so a start at 0 would hide a
    // missing call.
    int boundsMode = -1;
    UNUSED_METHOD(get_IsVisible, BOOL*)
    UNUSED_METHOD(put_IsVisible, BOOL)
    UNUSED_METHOD(get_Bounds, RECT*)
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override { return bounds = r, S_OK; }
    UNUSED_METHOD(get_ZoomFactor, double*)
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double f) override { return zoom = f, S_OK; }
    UNUSED_METHOD(add_ZoomFactorChanged, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_ZoomFactorChanged, EventRegistrationToken)
    UNUSED_METHOD(SetBoundsAndZoomFactor, RECT, double)
    UNUSED_METHOD(MoveFocus, int)
    UNUSED_METHOD(add_MoveFocusRequested, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_MoveFocusRequested, EventRegistrationToken)
    UNUSED_METHOD(add_GotFocus, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_GotFocus, EventRegistrationToken)
    UNUSED_METHOD(add_LostFocus, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_LostFocus, EventRegistrationToken)
    UNUSED_METHOD(add_AcceleratorKeyPressed, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_AcceleratorKeyPressed, EventRegistrationToken)
    UNUSED_METHOD(get_ParentWindow, HWND*)
    UNUSED_METHOD(put_ParentWindow, HWND)
    UNUSED_METHOD(NotifyParentWindowPositionChanged)
    UNUSED_METHOD(Close)
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        // This reference belongs to the caller and is counted on the view, not on the controller.
        view.AddRef();
        *out = &view;
        return S_OK;
    }
    UNUSED_METHOD(get_DefaultBackgroundColor, DWORD*)
    UNUSED_METHOD(put_DefaultBackgroundColor, DWORD)
    UNUSED_METHOD(get_RasterizationScale, double*)
    UNUSED_METHOD(put_RasterizationScale, double)
    UNUSED_METHOD(get_ShouldDetectMonitorScaleChanges, BOOL*)
    HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL v) override { return detect = v, S_OK; }
    UNUSED_METHOD(add_RasterizationScaleChanged, IUnknown*, EventRegistrationToken*)
    UNUSED_METHOD(remove_RasterizationScaleChanged, EventRegistrationToken)
    UNUSED_METHOD(get_BoundsMode, int*)
    HRESULT STDMETHODCALLTYPE put_BoundsMode(int mode) override { return boundsMode = mode, S_OK; }
};

struct Environment : Counted<ICoreWebView2Environment> {
    Controller controller;
    // Only recorded and compared; the double does not use it as a window, so a made-up handle will
    // do.
    HWND parent = nullptr;
    HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2Controller(HWND window, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
        parent = window;
        // The controller is passed without an AddRef, so a handler that keeps it must take its own
        // reference. Invoke runs before this method returns, so createController comes back with
        // the controller already delivered.
        return h->Invoke(S_OK, &controller);
    }
};

// Global because the two loader entries are plain functions with no context argument to carry the
// doubles.
struct Loader {
    Environment environment;
    bool nullArguments = false;
} g_loader;

HRESULT STDAPICALLTYPE CreateEnvironment(PCWSTR browser, PCWSTR userData, IUnknown* options,
                                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // True only if all three optional arguments were null, meaning that the adapter asks for the
    // default browser, user data folder and options.
    g_loader.nullArguments = !browser && !userData && !options;
    handler->AddRef();  // kept until called, as the runtime does
    // The rest of the chain runs inside this call: environmentCreated asks for the controller, and
    // controllerCreated stores it. The handler's result becomes the result of the creation.
    const HRESULT hr = handler->Invoke(S_OK, &g_loader.environment);
    handler->Release();
    return hr;
}

HRESULT STDAPICALLTYPE Version(PCWSTR browser, LPWSTR* version) {
    // Fails for a named browser folder, so the version check passes only if the adapter sends
    // null.
    if (browser) return E_INVALIDARG;
    *version = Allocated(u"131.0.2903.70");
    return S_OK;
}

// What the runtime reported; it drives the chain as the HTML window does.
struct Events final : WebViewEvents {
    // Holds the reference received in controllerCreated; the test releases it at its end.
    WebViewController* controller = nullptr;
    WebView* view = nullptr;
    int navigations = 0, scripts = 0;
    std::vector<std::u16string> messages;
    void environmentCreated(int32_t result, WebViewEnvironment* environment) override {
        REQUIRE(result == kWebViewOk);
        REQUIRE(environment);
        CHECK(environment->createController(reinterpret_cast<void*>(HWND(0x1234)), this) == kWebViewOk);
        // The callback owns the environment it is given. The controller has already been delivered
        // by now, so nothing here needs the environment any longer.
        environment->release();
    }
    void controllerCreated(int32_t result, WebViewController* created) override {
        REQUIRE(result == kWebViewOk);
        controller = created;
    }
    void navigationCompleted() override { ++navigations; }
    void scriptExecuted() override { ++scripts; }
    int32_t webMessageReceived(WebMessage& message) override {
        std::u16string text;
        // A failing result is returned unchanged and leaves the list alone, so a message that is
        // no string adds no empty entry.
        const int32_t result = message.tryGetString(&text);
        if (result >= 0) messages.push_back(text);
        return result;
    }
};

}  // namespace

TEST_CASE("the runtime's objects through the loader's entries") {
    // Catch2 runs the test case anew for each section, so this is paired with the CoUninitialize
    // at the end on each run.
    REQUIRE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    Controller& native = g_loader.environment.controller;
    // The bounds mode is part of the third controller interface, while the runtime hands out the
    // first one, so the adapter needs this query to succeed. Other interface ids are refused.
    native.accepted = {IID_IUnknown, kIidController3};

    SECTION("without the loader library the runtime is absent") {
        InstallWebViewRuntime();  // Wine has none
        // The hook is set even without the library; its absence shows only in the result of a
        // call.
        CHECK(GetWebViewHooks().createEnvironment);
        std::u16string version;
        CHECK(GetAvailableBrowserVersion(&version) == kWebViewNotInstalled);
        Events events;
        // The failure comes back as the return value, not through the callback: environmentCreated
        // would fail the test on any result but kWebViewOk.
        CHECK(CreateWebViewEnvironment(&events) == kWebViewNotInstalled);
        CHECK_FALSE(events.controller);
    }

    SECTION("version, environment, controller, view, messages both ways, all released") {
        // Puts the doubles in place of the library's two entries, so all that follows runs without
        // a browser.
        InstallWebViewLoaderEntries({CreateEnvironment, Version});
        std::u16string version;
        CHECK(GetAvailableBrowserVersion(&version) == kWebViewOk);
        CHECK(WideToUtf8(version) == "131.0.2903.70");

        Events events;
        // The doubles call back at once, so the controller is already there when this returns; no
        // message loop is needed.
        REQUIRE(CreateWebViewEnvironment(&events) == kWebViewOk);
        CHECK(g_loader.nullArguments);
        CHECK(g_loader.environment.parent == HWND(0x1234));
        REQUIRE(events.controller);
        CHECK(native.refs == 2);  // ours and the adapter's

        // Counts as a reference to give back, which the release near the end does.
        WebView* view = events.controller->view();
        REQUIRE(view);
        // One call has to set two properties: monitor scale detection on, and bounds read as raw
        // pixels.
        CHECK(events.controller->useRawPixelBounds());
        CHECK(native.detect == TRUE);
        CHECK(native.boundsMode == kBoundsModeUseRawPixels);
        events.controller->setZoomFactor(0.5);
        CHECK(native.zoom == 0.5);
        // With the origin at 0, 0 the right and bottom edges equal the width and height, 382 and
        // 236.
        events.controller->setBounds({0, 0, 382, 236});
        CHECK(native.bounds.right == 382);
        CHECK(native.bounds.bottom == 236);

        view->setScriptEnabled(true);
        view->setDefaultScriptDialogsEnabled(true);
        view->setWebMessageEnabled(true);
        CHECK(native.view.settings.script);
        CHECK(native.view.settings.dialogs);
        CHECK(native.view.settings.messages);
        // The adapter passes on the runtime's own tokens, so the values given by the double come
        // back unchanged and can later be used for removal.
        const int64_t messageToken = view->addWebMessageReceived(&events);
        const int64_t navigationToken = view->addNavigationCompleted(&events);
        CHECK(messageToken == 11);
        CHECK(navigationToken == 22);
        CHECK(view->navigateToString(u"<html>page</html>") == kWebViewOk);
        CHECK(native.view.page == u"<html>page</html>");
        REQUIRE(native.view.navigationHandler);
        // The arguments are null, so the adapter's handler must not read them to report the
        // navigation.
        native.view.navigationHandler->Invoke(&native.view, nullptr);
        CHECK(events.navigations == 1);
        CHECK(view->executeScript(u"window.x = 1;", &events) == kWebViewOk);
        CHECK(native.view.script == u"window.x = 1;");
        CHECK(events.scripts == 1);

        // Page messages: a string reaches the window, one that is no string gives E_INVALIDARG.
        REQUIRE(native.view.messageHandler);
        // Both live on the stack, so the handler must not keep them after Invoke returns; the
        // second has no text and stands for a message that is no string.
        MessageArgs text, other;
        text.text = u"setBandwidth,2.55";
        CHECK(native.view.messageHandler->Invoke(&native.view, &text) == S_OK);
        CHECK(native.view.messageHandler->Invoke(&native.view, &other) == E_INVALIDARG);
        // Two messages were delivered, but only the string is listed.
        REQUIRE(events.messages.size() == 1);
        CHECK(events.messages[0] == u"setBandwidth,2.55");
        CHECK(view->postWebMessageAsJson(u"{ \"type\":\"updateMode\",\"payload\":{}}") == kWebViewOk);
        CHECK(native.view.posted == u"{ \"type\":\"updateMode\",\"payload\":{}}");

        // Handlers go before the view: each removal also drops the reference that the double held
        // on the adapter's handler.
        view->removeWebMessageReceived(messageToken);
        view->removeNavigationCompleted(navigationToken);
        CHECK(native.view.removed == std::vector<int64_t>{11, 22});
        view->release();
        events.controller->release();
        // A count above 1 here would be a reference the adapter failed to give back, one below 1 a
        // release too many. The controller, view, settings and environment are checked apart
        // because each keeps its own count.
        CHECK(native.refs == 1);
        CHECK(native.view.refs == 1);
        CHECK(native.view.settings.refs == 1);
        CHECK(g_loader.environment.refs == 1);
    }
    // The hooks are shared by the whole process; clearing them keeps the doubles from being
    // reached by whatever runs next.
    SetWebViewHooks(WebViewHooks{});
    CoUninitialize();
}
