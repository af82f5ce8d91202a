// What the session road needs of neighbouring subsystems, declared under their own names and
// defined once by the subsystem that owns each; tests link doubles from tests/doubles. Neutral
// header.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct cJSON;

#include "media/Video.h"  // the capability word and the configuration step of connection set-up

// The 3D-mouse device object: SpaceballCreate, SpaceballRelease, SpaceballSetEnabled.
#include "platform/Spaceball.h"

// Set by the handshake from bit 1 of the QueryDesktop reply flags, never cleared (the handshake
// defines it).
extern int32_t WindowsDesktopFlag;

// Desktop object: the join id of the session (the launch's join text when joining; the handshake
// fills it from "OwnerID" of the settings when empty).
extern std::string DesktopJoinId;

// Display layer: executes an image packet whose pixels the decompress thread decoded; status byte.
uint8_t PutDecodedImage(const uint8_t* payload, uint32_t length, const uint8_t* pixels);

// Application shell: the request-trace stamp file, opened by the notifier thread when its reader
// threads run and closed when its loop ends; whether it is open, and a stamp (nothing while closed).
void openTraceStampFile();
void closeTraceStampFile();
bool TraceStampsOn();
void writeTraceStamp(uint32_t id);

// Rendering extensions: appends the description of every Xv adaptor to `array` (flags 0); the
// request writer's input capabilities carry the array unless XVideoOff is set.
void XvAdaptorsToJson(cJSON* array, int flags);

// Presenter: presents one frame of pending window damage now.
void RefreshFrame();

// Audio playback, the bell and microphone capture; the local sound server shared by the clients of
// one machine per port.
#include "media/AudioServices.h"
#include "media/SoundServer.h"

// Application shell: a progress line of the session's sockets (without its line end) for the
// server's session log: handed to the desktop's client log when a desktop exists, else logged.
// Any thread.
void desktopClientLogCallback(const std::string& text);

// Launcher: the launch option "-NetworkDisconnectedReason" (0 when absent).
extern int32_t LaunchDisconnectReason;

// Input state: the middle-button emulation interval in ms (0 when "MidBtnEmul" is off, else
// "MidBtnInt", default 100).
int32_t getMiddleButtonEmulationInterval();

// Settings applier (application shell).
// Applies the whole store. Does nothing while there is no store.
void ApplySessionSettings();

// Display layer: the handshake hands over the session screen size of the set-up reply; it becomes
// the handshake's root size of the full-screen state, and the full-screen root size is read anew.
void SetSessionScreenSize(int32_t width, int32_t height);

// Device redirection (defined there): the session's device manager, made before the session's
// threads start and deleted at its end with every device it holds; it executes operation 131 on the
// notifier thread (0 or the X error code to report).
class DeviceRedirectManager;
class WQPRequestWriter;
DeviceRedirectManager* NewDeviceRedirectManager(WQPRequestWriter* writer);
void DeleteDeviceRedirectManager(DeviceRedirectManager* manager);
uint8_t DispatchDeviceRedirect(DeviceRedirectManager* manager, const uint8_t* payload, uint32_t length);
// The tunnelled channel road, operations 117 and 118: 0, or the X error to report (16 BadLength,
// 2 BadValue for a drive or printer slot outside 0-39). Answers go through `writer` (none: nothing
// is sent).
uint8_t TunnelChannelSetup(const uint8_t* payload, uint32_t length, WQPRequestWriter* writer);
uint8_t TunnelDeviceRequest(const uint8_t* payload, uint32_t length, WQPRequestWriter* writer);

// --- what the session-control operations ask of the window side ------------------------------
// Called on the batch handler's thread (batchLock held) unless a line says otherwise. The
// session's own Win32 file defines the first group; the display layer, the dialogs and the
// clipboard define the rest.

class ZelDispatcher;
class MorvConnector;
class WQPRequestWriter;

// Posts a message to the main window; false when there is none. The texts variant posts heap
// copies (UTF-16, zero-terminated, malloc'd) in wParam and lParam, which the window procedure frees;
// they are freed here when the post fails.
bool PostMainWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
bool PostMainWindowTexts(uint32_t message, const std::string& first, const std::string& second);
// Destroys the main window's child windows, first child first.
void DestroyMainWindowChildren();
// Closes the main window as the server asked (WM_CLOSE with lParam 1), posted: the GUI thread
// may be waiting for the batch lock.
void CloseMainWindowForServer();
// Destroys the main window (the end of a session).
void DestroyMainWindow();
// The main window's notification-area icons go and the active-window tracking is put back, on the
// window's own thread; once the window is gone, or from another thread, its destruction does it.
void RemoveSessionTrayIcons();
// Whether a lock key (0x90 Num Lock, 0x14 Caps Lock) is toggled on locally; injects a press and a
// release of one scan code as scan-code input (0x100 and above: extended).
bool LocalLockKeyOn(uint8_t virtualKey);
void InjectScanCode(uint16_t scanCode);
// The desktop's input state: the lock key's (0x90 Num Lock, 0x14 Caps Lock) state as last told to
// the server becomes `on`, so the toggle the server asked for is not sent back as the user's; the
// Ctrl press it holds for the server is released (scan code 29, through `writer`) when Ctrl (and
// Hanja, unless "Korean101Compatible") is up. Any thread (the input state's lock).
void DesktopRememberLockKey(uint8_t virtualKey, bool on);
void DesktopReleaseHeldCtrl(WQPRequestWriter* writer);
// Window geometry: the main window's virtual desktop becomes the client's own (its windows publish
// no desktop index).
void DesktopRecordVirtualDesktop();
// Set while a client dialog is up (the save question of a file the server offers): the main
// window takes no menu commands meanwhile. Any thread.
extern std::atomic<bool> ModalDialogActive;
// Window layer: the close policy's second close-in-progress flag; the server's disconnect clears
// it. Any thread.
extern std::atomic<bool> CloseInProgressFlag;
// The desktop's share of the session-control operations (the desktop lives on the GUI thread;
// without a desktop reads answer "" and changes do nothing). Its session title: the default
// description of a suspended session and the host the user connected to, read; the server's host
// name and the session's target host, changed on the GUI thread later, where the main window's
// caption takes the new name (the target host's setter also calls ApplyTargetHostSignOut with the
// server's host name, and in a joined session updates the main window's title). Its
// shared-session name, the server's close request and the answer to the timer ping, which takes
// the answer time now and then, on the GUI thread, calls dispatcher->pingAnswered with the delay
// when a ping was outstanding.
std::string DesktopSuspendDescription();
// The connector's description of a suspended session ("" without a connector).
std::string ConnectorSuspendDescription(const MorvConnector* connector);
std::string DesktopHostText();
void SetDesktopServerHostName(const std::string& name);
void SetDesktopTargetHost(const std::string& host, const std::string& address);
void SetDesktopSessionName(const std::string& name);
// A shared session's participant count (unchanged when negative: a viewer's is not its to know)
// and its collaborative flag, which the close policy reads. On the GUI thread later.
void SetDesktopSharing(int32_t participants, bool collaborative);
// Whether the desktop's "LogDesktopSyncTime" asks for each desktop sync's time in the session log.
bool DesktopLogsSyncTime();
void DesktopServerCloseRequest();
void DesktopPingAnswered(ZelDispatcher* dispatcher);
// The desktop forgets its last active window (a server reset).
void DesktopForgetActiveWindow();
// The desktop's held-key state is cleared (a confirmed server reset): the Ctrl, Alt and AltGr
// presses its input state remembers. Caller's thread (the GUI thread).
void DesktopClearHeldKeys();
// The launcher restarts the client in resume mode after the server's disconnect (the session
// lock's values in its environment); false when it did not.
bool DesktopRelaunchForResume();
// Runs dispatcher->endSession(false, false, false) on the GUI thread after delayMs (a timer there;
// the batch handler's thread never waits for it).
void EndSessionAfter(ZelDispatcher* dispatcher, uint32_t delayMs);

// Display layer: the main window (null before the server's root window made it); the monitor
// layout read anew; the X top-levels' virtual-desktop indexes written into the session-state file.
void* GetMainWindow();
void UpdateMonitorLayout();
void PublishVirtualDesktopWindowList();
// Display layer: message windows (0: the plain message window, 418: the one with its "Do not show
// this warning again" choice, 419: the administrator's message with the launch URL), the session's
// names and titles, menus, watermarks, the status tray tip and the full-screen parts a closing
// notice hides.
void showMessageWindow(const char* text, uint32_t icon, uint32_t dialogId);
void ApplySessionName();
void UpdateMainWindowTitle();
void BuildClientMenus();
void SetFileManagerServerDisabled();
void SetClientFeaturesServerDisabled();
void RefreshWatermarks();
void SetStatusTrayTip(const char* text);
void HideMainWindowForClose();
void ResizeMainWindowClient(int32_t width, int32_t height);
// Sub-kind 7 of message 55 with value 0: the main window leaves full screen (nothing outside it).
void SetLeaveFullScreen();
void ApplySharingState(int32_t value, bool viewer);
// The display layer's root geometry after a server request (reason 3).
namespace kvlc::display {
void UpdateRootGeometry(int32_t reason);
// Shows a viewer of a shared session where the session's pointer is.
void ShowPointerMarker();
// The full-screen state kept for the next session with this server (store 0 forgets it).
void SaveFullScreenState(int32_t store);
}  // namespace kvlc::display
// Sub-kind 6 of message 55: window mode v (0 to 2; the X top-levels keep their virtual desktops)
// and, for every v, focus follows the mouse unless the mode is 1.
void ApplyWindowModeMessage(uint16_t v);
void ShowSessionStateDialog(const char* title, const char* text, const char* description);
// Dialogs: the XDMCP chooser's host list and query dialog, the launch prompt, the session status
// dialog, the save-file question (false: the user cancelled).
void XdmcpChooserHostList(ZelDispatcher* dispatcher, const uint8_t* payload, uint32_t length);
void OpenXdmcpQueryDialog(ZelDispatcher* dispatcher);
void CloseXdmcpDialogs(ZelDispatcher* dispatcher);
// The server's host prompt (message 54): reads the payload and opens the matching prompt (kind 7
// the reply prompt, another kind the startup prompt, ignored while one is open); false, with
// nothing opened, when the payload is not read within its bounds. Notifier thread.
bool OnHostPrompt(ZelDispatcher* dispatcher, const uint8_t* payload, uint32_t length);
// Set while a server warning's message window (418) is shown or the user chose "Do not show this
// warning again" in it: no further warning window opens. The session layer sets it when it opens
// one; the window keeps or clears it when it ends. Any thread.
extern std::atomic<bool> NoticeWarningShown;
// Stops the startup prompt's thread and closes the reply prompt (another thread's close is posted
// to the prompt's thread). Any thread.
void CloseHostPrompts();
void OpenLaunchPrompt();
void CloseLaunchPrompt();
void ShowSessionStatus(const char* text, int32_t percent);
void CloseSessionStatus();
// Clipboard: the clipboard's file transfer ends.
void EndClipboardFileTransfer();
// Application shell: the trace capture switch; the desktop's input state reports the lock keys
// (its own lock makes it safe from any thread).
void ToggleTraceCapture();
// Application shell: the Trace Manager follows the server trace switch: off, it closes; on, it
// shows (once the main window exists).
void TraceManagerForTrace(bool on);
void SendLockKeyState();
// The input state: a pending mouse move and key press are sent, and input is held back (or goes
// on again).
void HoldSessionInput(bool held);
// Keyboard layer: the keyboard file chosen for the Windows layout ("unknown" when none suits).
std::string ChosenKeyboardFile();
