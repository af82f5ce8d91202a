// Win32: the browser runtime's objects as far as the HTML window uses them, declared by the
// documented method order with the interface ids, and the two entries of its loader library
// ("WebView2Loader.dll"). Interfaces end at the last method used here. Objects live on the thread
// that made the environment (a single-threaded apartment) and call back on its message loop;
// every pointer given out holds a reference; texts given out are freed with CoTaskMemFree.
#pragma once

#include <windows.h>
#include <objbase.h>

namespace kvlc::webview2 {

// Identifies one handler registration: an add_ method fills it in, and the matching remove_ method
// takes it by value. It must keep the size of a single 64-bit integer to fit the runtime's binary
// interface.
struct EventRegistrationToken {
    INT64 value;
};

// Bounds modes of the third controller version.
constexpr int kBoundsModeUseRawPixels = 0;

// Declared ahead because the handler interfaces below name these types in their parameters before
// the full definitions appear.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;

// Handlers the caller implements.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    // The environment is lent for the duration of the call; a handler that keeps it must call
    // AddRef. Check the result first, as a failed creation brings no usable environment.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    // As with the environment, the controller must be AddRef'd to outlive this call; otherwise the
    // runtime may destroy it once the handler returns.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
    // The arguments are typed as plain IUnknown: an interface pointer has the same form whatever
    // its type, so the call still matches, but the navigation's details can't be read through it.
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
    // The script's value arrives as JSON text, so a string result comes with its quotes. The text
    // belongs to the caller: copy it if needed later, don't free it.
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR resultAsJson) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
    // The message is read from args, which are lent for the call like the other handlers'
    // parameters.
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2Environment : IUnknown {
    // The call returns before the controller exists; the handler delivers it later. A failure
    // returned here is separate from the result given to the handler.
    virtual HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

// Calls go by position in the virtual table, not by name. IUnknown takes slots 0 to 2, so
// get_IsVisible is slot 3 and get_CoreWebView2 slot 25. Removing or moving an unused method would
// shift those after it and make calls land on the wrong function.
struct ICoreWebView2Controller : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
    // The rectangle is passed by value, as the binary interface has it; a pointer here would break
    // the call.
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
    // Events without a handler type in this header take IUnknown, which holds the slot without
    // declaring more interfaces.
    virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
    // Closing shuts the browser view down, which is distinct from Release: that only gives up one
    // reference.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    // Gives out a new reference to the view, which the caller must release separately from the
    // controller.
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

// Adds slots 26 and 27. Both methods are needed even if never called, because the third version's
// table continues after them.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
    virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(DWORD* color) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(DWORD color) = 0;
};

// Slots 28 to 35. A controller from an older runtime lacks them, so get this interface through
// QueryInterface with kIidController3; casting a base pointer would call past the end of its
// table.
struct ICoreWebView2Controller3 : ICoreWebView2Controller2 {
    virtual HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* scale) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_RasterizationScale(double scale) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL* value) = 0;
    // When on, the runtime follows the monitor's scale by itself; when off, the host has to set
    // the rasterization scale.
    virtual HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(IUnknown* handler,
                                                                    EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_RasterizationScaleChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_BoundsMode(int* mode) = 0;
    // The mode is an enumeration in the runtime, passed here as an int of the same size;
    // kBoundsModeUseRawPixels is the value for bounds in physical pixels.
    virtual HRESULT STDMETHODCALLTYPE put_BoundsMode(int mode) = 0;
};

// Obtained through ICoreWebView2::get_Settings as a new reference. Changes to script and dialog
// settings apply from the next navigation, so set them before loading the page.
struct ICoreWebView2Settings : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) = 0;
    // Governs messages in both directions between host and page, so it has to be on for the
    // message methods of ICoreWebView2 to be of use.
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;
};

// Here too position is what counts: after IUnknown, get_Settings is slot 3, NavigateToString slot
// 6, ExecuteScript slot 29 and remove_WebMessageReceived slot 35. The unused event pairs in
// between keep those numbers right.
struct ICoreWebView2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
    // Takes the page itself as text rather than an address. Success means the navigation was
    // started; its end is reported to the NavigationCompleted handlers.
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) = 0;
    // Typed with its own handler interface, unlike the neighbouring events, because this one is
    // implemented by the caller. Keep the token: it is the only way to remove the handler.
    virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                              EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown* handler,
                                                                   EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
    // Runs asynchronously and reports through the handler, so the script's outcome isn't known
    // when this returns.
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                                    ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* stream, IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
    // The text must be valid JSON, which the page receives as a parsed value. A plain word such as
    // hello fails here unless it is quoted.
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
    // Register before navigating, so that a message the page posts while loading isn't missed.
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) = 0;
};

// Valid for the message being handled. The texts it gives out are separate allocations that the
// handler must free.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
    // Works for every kind of message, including those TryGetWebMessageAsString refuses; a string
    // arrives in JSON form with its quotes.
    virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
    // E_INVALIDARG when the message is not a string.
    virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

// The runtime may ask a handler for its own interface through QueryInterface, so an implementation
// answers to its id here as well as to IUnknown's. Ids are compared byte for byte, so one changed
// digit makes the request fail.
constexpr IID kIidEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
constexpr IID kIidControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
constexpr IID kIidNavigationCompletedEventHandler = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
constexpr IID kIidExecuteScriptCompletedHandler = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
constexpr IID kIidWebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
// The only object id here; the others belong to handlers. It is used to ask a controller for its
// third version, and E_NOINTERFACE is the answer of a runtime that lacks it.
constexpr IID kIidController3 = {0xf9614724, 0x5d2b, 0x41dc, {0xae, 0xf7, 0x73, 0xd6, 0x2b, 0x51, 0x54, 0x3b}};

// The loader's entries.
typedef HRESULT(STDAPICALLTYPE* CreateEnvironmentWithOptionsProc)(
    PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// The version text is allocated by the loader and passes to the caller, who frees it with
// CoTaskMemFree.
typedef HRESULT(STDAPICALLTYPE* BrowserVersionProc)(PCWSTR browserFolder, LPWSTR* version);

// Lets the two functions come from somewhere other than a loaded library. The null defaults make
// each entry optional by itself.
struct LoaderEntries {
    CreateEnvironmentWithOptionsProc createEnvironment = nullptr;
    BrowserVersionProc browserVersion = nullptr;
};

// Sets the browser-control hooks (src/platform/WebView.h) over these entries; a null entry answers
// "not installed". InstallWebViewRuntime's hooks use those of the loader library instead.
void InstallWebViewLoaderEntries(const LoaderEntries& entries);

}  // namespace kvlc::webview2
