// Win32: the desktop's services to the window layer that ask the user first: closing an X
// client's window, killing an X client that does not close, deleting a remote file.
#define NOMINMAX
#include <windows.h>

#include <string>

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Utf8.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/AppResources.h"
#include "shell/DesktopSenders.h"
#include "shell/ZelDesktop.h"
#include "foundation/util/XErrors.h"
#include "xserver/Resource.h"

namespace {

// The text with its first "%s" replaced (the name is never read as a format).
std::u16string Fill(const char16_t* text, const std::u16string& with) {
    // A null text counts as empty, and a text without "%s" comes back unchanged. A "%s" inside the
    // inserted name stays as it is, since one replacement is made.
    std::u16string filled = text ? text : u"";
    const size_t at = filled.find(u"%s");
    if (at != std::u16string::npos) filled.replace(at, 2, with);
    return filled;
}

// Takes the window out of the topmost band so that it cannot cover the question that follows; its
// place, size and activation stay the same.
void NotTopmost(void* window) {
    if (window)
        SetWindowPos(static_cast<HWND>(window), HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

}  // namespace

void sendCloseWindowNotify(uint32_t windowId, void* window) {
    ZelDesktop* desktop = getDesktop();
    if (!desktop) return;
    if (desktop->closeSettings.warnOnXClientClose) {
        // The message box runs a message loop on this thread, which can bring a second notice in
        // here. The recursive mutex lets that one through, and busyOrClosing is what turns it
        // away.
        std::unique_lock<std::recursive_mutex> guard(desktop->desktopLock);
        // A second notice while the first one's question is open, or a closing desktop: nothing.
        if (desktop->busyOrClosing) return;
        desktop->busyOrClosing = true;
        NotTopmost(window);
        const int32_t answer = messageBoxUtf8(loadStringUtf8(TEXT_END_X_CLIENT_SESSION),
                                              MB_OKCANCEL | MB_ICONINFORMATION | MB_TOPMOST);
        desktop->busyOrClosing = false;
        // Released by hand, so that the notice below is written without the desktop's lock.
        guard.unlock();
        if (answer != IDOK) return;
    }
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer || !DesktopModeSends()) return;
    writer->push(new XMorvoCloseWindowNotify(writer->majorOpcode(), windowId));
}

bool ZelDesktop::confirmKillClient(const char16_t* name, void* window) {
    std::u16string shown = name ? std::u16string(name) : std::u16string();
    // A window without a name is shown by its handle as a decimal number: handle 0x1A2 appears as
    // 418.
    if (shown.empty()) shown = Utf8ToWide(std::to_string(static_cast<long long>(reinterpret_cast<intptr_t>(window))));
    if (shown.size() > 1024) shown.resize(1024);
    std::lock_guard<std::recursive_mutex> guard(desktopLock);
    if (busyOrClosing) return false;
    // The same flag as in sendCloseWindowNotify, so the two questions exclude each other; a
    // refused one counts as No.
    busyOrClosing = true;
    NotTopmost(window);
    const std::u16string text = Fill(loadStringWide(TEXT_CONFIRM_KILL_CLIENT), shown);
    // The second button is the default, so pressing Enter at once answers No.
    const int32_t answer = messageBoxOwnedW(window, text.c_str(),
                                            MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2 | MB_TOPMOST);
    busyOrClosing = false;
    return answer == IDYES;
}

bool ZelDesktop::confirmKillClientUtf8(const char* name, void* window) {
    // The converted string is a temporary that lives until the call returns, so its pointer holds
    // for as long as the question is open.
    return confirmKillClient(Utf8ToWide(name ? std::string(name) : std::string()).c_str(), window);
}

void sendKillClientNotify(const char* name, void* window) {
    ZelDesktop* desktop = getDesktop();
    if (!desktop || !window || !desktop->confirmKillClientUtf8(name, window)) return;
    // The window's user data holds its X window's id.
    const uint32_t id = uint32_t(GetWindowLongPtrW(static_cast<HWND>(window), GWLP_USERDATA));
    void* record = nullptr;
    // The X window may have gone while the question was open. The id is therefore looked up after
    // the answer, and nothing is sent when no window resource has it.
    if (kvlc::xserver::FindResourceByType(&record, id, kvlc::xserver::ResourceTypeWindow, nullptr) != kvlc::Success ||
        !record)
        return;
    if (WindowMode.load() == 1 && !ConnectionLost.load()) sendWmNotify(10, id);
}

void ZelDesktop::confirmDeleteRemoteFile(void* owner, const std::string& remotePath, int32_t kind) {
    // Kind 6 asks with the directory text and other kinds with the file text; the kind itself goes
    // to the server request unchanged.
    const uint32_t textId = kind == 6 ? TEXT_DELETE_DIRECTORY : TEXT_DELETE_FILE;
    const std::u16string text = Fill(loadStringWide(textId), Utf8ToWide(remotePath));
    // Cancel is the default button, and any answer but OK leaves the remote file alone.
    if (messageBoxOwnedW(owner, text.c_str(), MB_OKCANCEL | MB_ICONEXCLAMATION | MB_DEFBUTTON2) != IDOK) return;
    if (dispatcher) dispatcher->requestProxyFileDelete(remotePath, uint32_t(kind));
}
