// Win32: the session main function of the dispatcher and its window-side hooks.
#define NOMINMAX
#include <windows.h>

#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Log.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/WQPWriteThread.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/SessionGuiCalls.h"
#include "protocol/session/SessionConnect.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/WQPProxyRequestNotifier.h"
#include "protocol/session/WQPTransport.h"
#include "protocol/session/ZelDispatcher.h"
#include "foundation/util/ZelException.h"

namespace {

void PostQuit(uint32_t threadId) {
    if (threadId) PostThreadMessageW(threadId, WM_QUIT, 0, 0);
}

// The application's message box without owner.
void ShowMessage(const char* text, bool information) {
    messageBoxUtf8(text, MB_OK | (information ? MB_ICONINFORMATION : MB_ICONWARNING));
}

const char* DisconnectLine(int32_t reason) {
    switch (reason) {
        case 1:
            return "[desktop]        Last KVL connection failure (Reason: Lost connection to Wi-Fi access point).\n";
        case 2: return "[desktop]        Last KVL connection failure (Reason: Network cable was unplugged).\n";
        default: return "[desktop]        Last KVL connection failure (Reason: Connection timed out).\n";
    }
}

void StopThreads(ZelDispatcher* d) {
    // Capture sends through the current writer: it stops before the writer goes, and once more
    // after the real-time thread, which starts it, has stopped.
    StopAudioCapture();
    if (d->requestWriter) {
        if (WQPRequestWriter::current() == d->requestWriter) WQPRequestWriter::setCurrent(nullptr);
        if (WQPWriteThread* thread = d->requestWriter->writeThread()) thread->stop();
    }
    if (d->notifier) {
        d->notifier->stop();
        delete d->notifier;
        d->notifier = nullptr;
    }
    StopAudioCapture();
    delete d->requestWriter;
    d->requestWriter = nullptr;
}

}  // namespace

static uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

// The client is the active application: the foreground window is one of this process's.
static bool ApplicationActive() {
    DWORD process = 0;
    HWND front = GetForegroundWindow();
    return front && GetWindowThreadProcessId(front, &process) && process == GetCurrentProcessId();
}

// Gives the input back to the desktop "Default" (a secure desktop may hold it after a lock or a
// consent prompt): opens it and tries to switch while it opens, once a second; after a switch
// that needed retries, the desktop gets 5 s to settle. Gives up after limitSeconds of retries.
static void SwitchToDefaultDesktop(int32_t limitSeconds) {
    bool failed = false;
    for (int32_t tries = 0;; ++tries) {
        HDESK desk = OpenDesktopW(L"Default", 0, FALSE, DESKTOP_SWITCHDESKTOP);
        if (!desk) return;
        const BOOL switched = SwitchDesktop(desk);
        CloseDesktop(desk);
        if (switched) {
            if (failed) Sleep(5000);
            return;
        }
        if (tries >= limitSeconds) return;
        failed = true;
        Sleep(1000);
    }
}

void InstallSessionWin32Hooks() {
    InstallDesktopUiWin32Hooks();
    SetSoundServerHooks({LaunchStartDirectory, [](const char* line) { clientLogf("%s", line); }});
    SessionPlatformHooks hooks = GetSessionPlatformHooks();
    hooks.postQuit = PostQuit;
    hooks.messageBox = ShowMessage;
    hooks.currentThreadId = CurrentThreadId;
    hooks.applicationActive = ApplicationActive;
    hooks.stopThreads = StopThreads;
    hooks.switchToDefaultDesktop = SwitchToDefaultDesktop;
    SetSessionPlatformHooks(hooks);
}

bool ZelDispatcher::runSession(WQPSessionParams& params) {
    if (!sessionSocket) return false;
    guiThreadId = GetCurrentThreadId();
    majorOpcode = params.majorOpcode;
    spaceball = params.spaceball;
    const uint8_t major = uint8_t(majorOpcode);
    try {
        // The opening request goes ahead of everything the writer sends.
        ZelDataOutputStream opening(sessionSocket->output(), false);
        opening.writeByte(major);
        opening.writeByte(12);
        opening.writeShort(1);

        notifier = new WQPProxyRequestNotifier(sessionSocket, this);
        requestWriter = new WQPRequestWriter(sessionSocket->output(), notifier, majorOpcode,
                                             int32_t(params.rootWindow));
        // Made before the threads start: the notifier thread may run a device message at once.
        deviceRedirect = NewDeviceRedirectManager(requestWriter);
        requestWriter->writeThread()->start();
        notifier->start();
        requestWriter->push(new XMorvoReq(major, 4, 0));
        if (!WQPRequestWriter::current()) WQPRequestWriter::setCurrent(requestWriter);
        requestWriter->push(new WQPClientRequest(major, 81, 1));
        if (LaunchDisconnectReason != 0)
            requestWriter->push(new XMorvoClientLog(major, DisconnectLine(LaunchDisconnectReason)));
    } catch (const ZelException& e) {
        ioError(e.message());
        return false;
    }

    startAudio();
    if (desktop)
        if (void (*clientLog)(const char*) = GetDesktopUiHooks().clientLog) clientLog("");

    MSG msg;
    for (;;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        if (ConnectionLost.load()) break;
        if (RunSessionThreadMessage(this, msg)) continue;
        HWND foreground = GetForegroundWindow();
        if (foreground && GetParent(foreground) && IsDialogMessageW(foreground, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (endTimer) KillTimer(nullptr, endTimer);
    endTimer = 0;
    DropSessionThreadMessages();
    DestroyMainWindow();
    StopThreads(this);
    // A server's disconnect marks the connection lost before its end posts the quit, so the loop
    // may leave on another message: the quit must not end the thread's next loop (a box, a
    // further session). No thread posts one once the notifier has stopped.
    while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    stopSoundServer();
    return true;
}
