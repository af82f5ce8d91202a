/*
 * Handles the break of a session connection and chooses the words the user sees for it. The
 * receive and write failure handlers compete for the shared ConnectionLost flag: the first closes
 * the session dialogs, reports or drops its exception and ends the session, while a later one just
 * deletes its exception. The end reasons are process-wide atomic flags, which the receive handler
 * reads to tell an expected break from an error and ShowSessionEndMessages reads to pick its
 * texts. Message boxes, string texts and the session log are reached through a replaceable hook
 * set, with the log and English texts as fallback.
 */
#include "protocol/session/DesktopEndReasons.h"

#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/Seam.h"
#include "protocol/session/ZelDispatcher.h"

std::atomic<bool> CloseDesktopDialogOpen{false};
std::atomic<void*> JoinRequestDialogWindow{nullptr};

namespace {

Seam<DesktopUiHooks> g_hooks;

const char* EnglishEndText(uint32_t id) {
    switch (id) {
        case TEXT_TERMINATED_BY_ADMINISTRATOR: return "Session has been terminated by Administrator.";
        case TEXT_TERMINATED_BY_SERVER: return "Session has been terminated by the server.";
        case TEXT_IDLE_TIMEOUT: return "Session has been terminated by idle timeout.";
        case TEXT_SHARING_STOPPED: return "Sharing has been stopped.";
        default: return "";
    }
}

// A UTF-16 text for the log: characters beyond ASCII become '?'.
std::string LogText(const char16_t* text) {
    std::string out;
    for (const char16_t* p = text; p && *p; ++p) out += *p < 0x80 ? char(*p) : '?';
    return out;
}

}  // namespace

// Closing notice and stopped sharing do not count here, so with just those set a broken receive
// connection is still reported as an error.
bool DesktopEndReasons::breakExpected() const {
    return serverEndNotice.load() || terminatedByAdministrator.load() || suspendedByServer.load() ||
           launchPromptEnd.load() || terminatedByServer.load() || idleTimeout.load();
}

// A flag added to the struct must be added to this list too, or its old value lasts into the next
// session.
void DesktopEndReasons::clear() {
    for (std::atomic<bool>* flag : {&serverEndNotice, &terminatedByAdministrator, &suspendedByServer, &launchPromptEnd,
                                    &terminatedByServer, &closingNotice, &idleTimeout, &sharingStopped})
        flag->store(false);
}

DesktopEndReasons& TheDesktopEndReasons() {
    static DesktopEndReasons reasons;
    return reasons;
}

void SetDesktopUiHooks(const DesktopUiHooks& hooks) { g_hooks.set(hooks); }

DesktopUiHooks GetDesktopUiHooks() { return g_hooks.get(); }

// A missing hook and an empty string-table text both lead to the English text; an id unknown to
// EnglishEndText then gives an empty string.
std::string DesktopEndText(uint32_t id) {
    const DesktopUiHooks hooks = GetDesktopUiHooks();
    std::string text = hooks.loadString ? hooks.loadString(id) : std::string();
    return text.empty() ? std::string(EnglishEndText(id)) : text;
}

std::u16string DesktopEndTextW(uint32_t id) {
    const DesktopUiHooks hooks = GetDesktopUiHooks();
    std::u16string text = hooks.loadStringW ? hooks.loadStringW(id) : std::u16string();
    if (text.empty())
        for (const char* p = EnglishEndText(id); *p; ++p) text += char16_t(*p);  // the English texts are ASCII
    return text;
}

int32_t messageBoxUtf8(const char* text, uint32_t flags) {
    const DesktopUiHooks hooks = GetDesktopUiHooks();
    if (hooks.messageBoxUtf8) return hooks.messageBoxUtf8(text ? text : "", flags);
    LogPrint(LOG_WARN, "%s\n", text ? text : "");
    return 0;
}

int32_t messageBoxOwnedW(void* owner, const char16_t* text, uint32_t flags) {
    const DesktopUiHooks hooks = GetDesktopUiHooks();
    if (hooks.messageBoxOwnedW) return hooks.messageBoxOwnedW(owner, text ? text : u"", flags);
    LogPrint(LOG_WARN, "%s\n", LogText(text).c_str());
    return 0;
}

void clientLogf(const char* format, ...) {
    const DesktopUiHooks hooks = GetDesktopUiHooks();
    // Starts small and grows once to the length vsnprintf asks for: a text of 40 characters
    // returns 40, the buffer becomes 41 with the terminator, and the second pass fits.
    std::vector<char> text(16);
    for (;;) {
        va_list args;
        // The argument list is used up by a formatting pass, so it is started afresh in each
        // round.
        va_start(args, format);
        const int n = vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        if (n < 0) return;
        if (size_t(n) < text.size()) break;
        text.resize(size_t(n) + 1);
    }
    if (hooks.clientLog)
        hooks.clientLog(text.data());
    else
        LogPrint(LOG_INFO, "%s\n", text.data());
}

namespace {

constexpr int kLostConnectionPauseMs = 300;
constexpr int kJoinDialogPollMs = 1000;
constexpr int kStopCheckMs = 50;

// Waits while the join-request dialog is open, looking at it every second; false when stopped.
bool WaitForJoinRequestDialog(const std::function<bool()>& stopping) {
    while (JoinRequestDialogWindow.load()) {
        // Twenty naps of 50 ms make up the second between two looks at the dialog, so a stop is
        // noticed within about 50 ms.
        for (int waited = 0; waited < kJoinDialogPollMs; waited += kStopCheckMs) {
            if (stopping && stopping()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(kStopCheckMs));
        }
    }
    return true;
}

// The first failure of the connection closes the session dialogs and marks the connection lost;
// a failure while stopping, or after the connection was lost (the other threads'), is discarded.
bool FirstConnectionFailure(LibraryException* e, bool stopping, ZelDispatcher* dispatcher) {
    // The exchange lets exactly one thread see false. A stopping thread is turned away before it,
    // so an ordinary stop does not mark the connection lost.
    if (stopping || ConnectionLost.exchange(true)) {
        delete e;
        return false;
    }
    if (dispatcher) dispatcher->closeSessionDialogs();
    return true;
}

}  // namespace

void HandleReceiveConnectionFailure(LibraryException* e, bool stopping, ZelDispatcher* dispatcher) {
    if (!FirstConnectionFailure(e, stopping, dispatcher)) return;
    // The end reasons are read after this pause, so a server notice that another thread stores in
    // the meantime still makes the break an expected one.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLostConnectionPauseMs));
    if (ServerEndedSession.load() || TheDesktopEndReasons().breakExpected() || CloseDesktopDialogOpen.load())
        delete e;
    else
        ReportLibraryException(e, nullptr);
    if (dispatcher) dispatcher->endSession(false, false, true);
}

void HandleWriteConnectionFailure(LibraryException* e, ZelDispatcher* dispatcher) {
    if (!FirstConnectionFailure(e, false, dispatcher)) return;
    if (ServerEndedSession.load())
        delete e;
    else
        ReportLibraryException(e, nullptr);
    if (dispatcher) dispatcher->endSession(false, false, true);
}

void ShowSessionEndMessages(bool readThread, const std::function<bool()>& stopping) {
    const DesktopEndReasons& reasons = TheDesktopEndReasons();
    if (reasons.terminatedByAdministrator.load() || reasons.sharingStopped.load() ||
        reasons.terminatedByServer.load()) {
        // Stopped sharing takes precedence over the two termination reasons, and the
        // administrator's over the server's, so one box at most comes from this block. The idle
        // timeout is checked separately below and can add a second one.
        if (reasons.sharingStopped.load()) {
            if (!readThread || !JoinRequestDialogWindow.load()) {
                const LibraryExceptionReportServices services = GetLibraryExceptionReportServices();
                void* owner = services.mainWindow ? services.mainWindow() : nullptr;
                messageBoxOwnedW(owner, DesktopEndTextW(TEXT_SHARING_STOPPED).c_str(), MESSAGE_BOX_ICON_WARNING);
            } else {
                WaitForJoinRequestDialog(stopping);
            }
        } else {
            const uint32_t id = reasons.terminatedByAdministrator.load() ? TEXT_TERMINATED_BY_ADMINISTRATOR
                                                                         : TEXT_TERMINATED_BY_SERVER;
            messageBoxUtf8(DesktopEndText(id).c_str(), MESSAGE_BOX_ICON_WARNING);
        }
    }
    if (reasons.idleTimeout.load()) messageBoxUtf8(DesktopEndText(TEXT_IDLE_TIMEOUT).c_str(), MESSAGE_BOX_ICON_WARNING);
}
