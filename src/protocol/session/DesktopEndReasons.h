// What the receive threads need of the desktop object when the session connection breaks: the
// desktop's end reasons (set by the server's notices), the open-dialog flags, the application's
// message boxes and the session log. The least of them: the desktop object and the shell's
// message boxes take these names over.
// Neutral header.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class LibraryException;
class ZelDispatcher;

// The desktop's end reasons, all false at start; server message 47 sets them and a broken
// connection reads them.
struct DesktopEndReasons {
    std::atomic<bool> serverEndNotice{false};
    std::atomic<bool> terminatedByAdministrator{false};
    std::atomic<bool> suspendedByServer{false};
    std::atomic<bool> launchPromptEnd{false};
    std::atomic<bool> terminatedByServer{false};
    std::atomic<bool> closingNotice{false};
    std::atomic<bool> idleTimeout{false};
    std::atomic<bool> sharingStopped{false};

    // A reason under which a broken connection is expected and not reported as an error.
    bool breakExpected() const;
    void clear();
};

// The desktop's end reasons (process-wide while there is one desktop).
DesktopEndReasons& TheDesktopEndReasons();

// Set while the close dialog (suspend or terminate) is open.
extern std::atomic<bool> CloseDesktopDialogOpen;
// The owner's join-request dialog window while it is open, else null.
extern std::atomic<void*> JoinRequestDialogWindow;

// Message box flags used here (the system's values).
enum : uint32_t { MESSAGE_BOX_ICON_WARNING = 0x30 };

// Texts of the string table that end a session.
enum : uint32_t {
    TEXT_TERMINATED_BY_ADMINISTRATOR = 142,
    TEXT_TERMINATED_BY_SERVER = 147,
    TEXT_IDLE_TIMEOUT = 653,
    TEXT_SHARING_STOPPED = 661,
};
// The text of one of the ids above in the launch language, as UTF-8 and as UTF-16 (the English
// text when the string table lacks it).
std::string DesktopEndText(uint32_t id);
std::u16string DesktopEndTextW(uint32_t id);

// The application's message boxes: a UTF-8 text without owner, and a UTF-16 text owned by a
// window. They return the button pressed (0 when no box could be shown).
int32_t messageBoxUtf8(const char* text, uint32_t flags);
int32_t messageBoxOwnedW(void* owner, const char16_t* text, uint32_t flags);
// Formats with the printf rules and hands the text to the desktop's session log.
void clientLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How the functions above reach the windows and the desktop: a run-time seam
// (foundation/util/Seam.h). The Win32 side installs the message boxes and the string loader;
// without a hook a text goes to the log and the English texts serve.
struct DesktopUiHooks {
    int32_t (*messageBoxUtf8)(const char* text, uint32_t flags) = nullptr;
    int32_t (*messageBoxOwnedW)(void* owner, const char16_t* text, uint32_t flags) = nullptr;
    std::string (*loadString)(uint32_t id) = nullptr;      // string-table text as UTF-8
    std::u16string (*loadStringW)(uint32_t id) = nullptr;  // and as UTF-16
    void (*clientLog)(const char* text) = nullptr;         // the desktop's session log
};
// Replaces the whole set.
void SetDesktopUiHooks(const DesktopUiHooks& hooks);
DesktopUiHooks GetDesktopUiHooks();
// Win32: sets the message boxes and the string loader over the current set.
void InstallDesktopUiWin32Hooks();

// A receive thread's connection failure, called under the thread's lock. Discarded when the thread
// is stopping or the connection is already marked lost; otherwise the session dialogs are closed,
// the connection is marked lost and, after a pause, the failure is reported unless one of the
// desktop's end reasons (or the open close dialog) made it expected, and the session ends.
// Deletes `e`.
void HandleReceiveConnectionFailure(LibraryException* e, bool stopping, ZelDispatcher* dispatcher);
// The Write thread's connection failure (its queue closed, the thread not being stopped).
// Discarded when the connection is already marked lost; otherwise the session dialogs are closed,
// the connection is marked lost, the failure is reported whatever the end reasons say, and the
// session ends. Deletes `e`.
void HandleWriteConnectionFailure(LibraryException* e, ZelDispatcher* dispatcher);

// What a receive thread shows after a connection failure, in every case: the texts of the
// desktop's end reasons. After the end of sharing the read thread waits while the join-request
// dialog is open (checking it every second, ending the wait when `stopping` says so) and then
// shows nothing; the datagram thread does not wait.
void ShowSessionEndMessages(bool readThread, const std::function<bool()>& stopping);
