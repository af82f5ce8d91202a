// The web browser control that an HTML window hosts, as the platform's browser runtime gives it:
// the installed version, an environment, a controller per window with its view, web messages
// both ways. With the default (empty) hooks the runtime reports itself absent; the program
// installs the runtime's loader library (absent under Wine: absent runtime); a test double sets
// hooks that make the objects below.
// Objects are used on the thread of the window that made them and call back on it, from its
// message loop. Each object is released by release(). Neutral header.
#pragma once

#include <cstdint>
#include <string>

namespace kvlc::platform {

// Results as the runtime gives them (negative: failure).
constexpr int32_t kWebViewOk = 0;
constexpr int32_t kWebViewNotInstalled = int32_t(0x80070002);
constexpr int32_t kWebViewInvalidArgument = int32_t(0x80070057);

struct WebViewRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

class WebViewEnvironment;
class WebViewController;

// A message the page posted.
class WebMessage {
public:
    // The message as text; kWebViewInvalidArgument when it is not a string.
    virtual int32_t tryGetString(std::u16string* text) = 0;

protected:
    ~WebMessage() = default;
};

// What the runtime reports to a window.
class WebViewEvents {
public:
    virtual void environmentCreated(int32_t result, WebViewEnvironment* environment) = 0;
    virtual void controllerCreated(int32_t result, WebViewController* controller) = 0;
    virtual void navigationCompleted() = 0;
    virtual void scriptExecuted() = 0;
    virtual int32_t webMessageReceived(WebMessage& message) = 0;

protected:
    ~WebViewEvents() = default;
};

// The browser view with its settings.
class WebView {
public:
    virtual void release() = 0;
    virtual void setScriptEnabled(bool on) = 0;
    virtual void setDefaultScriptDialogsEnabled(bool on) = 0;
    virtual void setWebMessageEnabled(bool on) = 0;
    // Handlers registered with a token, removed by it.
    virtual int64_t addWebMessageReceived(WebViewEvents* events) = 0;
    virtual void removeWebMessageReceived(int64_t token) = 0;
    virtual int64_t addNavigationCompleted(WebViewEvents* events) = 0;
    virtual void removeNavigationCompleted(int64_t token) = 0;
    virtual int32_t navigateToString(const std::u16string& html) = 0;
    // Runs the script in the page; events->scriptExecuted follows.
    virtual int32_t executeScript(const std::u16string& script, WebViewEvents* events) = 0;
    virtual int32_t postWebMessageAsJson(const std::u16string& json) = 0;

protected:
    ~WebView() = default;
};

// The view's placement in its window.
class WebViewController {
public:
    virtual void release() = 0;
    // The view (a new reference), or null.
    virtual WebView* view() = 0;
    // Bounds in raw pixels with monitor scale changes detected; false when the controller lacks
    // these options.
    virtual bool useRawPixelBounds() = 0;
    virtual void setZoomFactor(double factor) = 0;
    virtual void setBounds(const WebViewRect& bounds) = 0;

protected:
    ~WebViewController() = default;
};

class WebViewEnvironment {
public:
    virtual void release() = 0;
    // A controller for the window; events->controllerCreated follows.
    virtual int32_t createController(void* window, WebViewEvents* events) = 0;

protected:
    ~WebViewEnvironment() = default;
};

struct WebViewHooks {
    // The installed runtime's version (no browser folder).
    int32_t (*browserVersion)(std::u16string* version) = nullptr;
    // An environment without browser or user-data folder or options; events->environmentCreated
    // follows.
    int32_t (*createEnvironment)(WebViewEvents* events) = nullptr;
};

// Set replaces the whole set (a null member: the runtime is absent); Get reads it back.
void SetWebViewHooks(const WebViewHooks& hooks);
WebViewHooks GetWebViewHooks();
// The calls through the hooks; without them kWebViewNotInstalled.
int32_t GetAvailableBrowserVersion(std::u16string* version);
int32_t CreateWebViewEnvironment(WebViewEvents* events);
// Win32: sets the hooks over the runtime's loader library, which is loaded at the hooks' first call
// (not here); without the library the runtime is absent.
void InstallWebViewRuntime();

}  // namespace kvlc::platform
