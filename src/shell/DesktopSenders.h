// Senders of the desktop that the window layer and the main window's menus call: each builds a
// request and queues it through the process-wide current request writer, and returns without
// effect while there is none (some also while the connection is lost). Neutral header; portable.
// GUI thread.
#pragma once

#include <cstdint>
#include <string>

struct cJSON;

// XMorvoReq sub-code 14, while the connection is not lost.
void sendRequestCode14();
// XMorvoWmNotify (minor 50) with the window and the code, while the connection is not lost.
void sendWmNotify(uint16_t code, uint32_t window);
// XMorvoReq sub-code 24.
void sendInactivityCancelled();
// XMorvoReq sub-code 31 with "ActionOnShutdown", then a 250 ms wait so the request can leave.
void sendWindowsSessionEnding();
// XMorvoUpdateDevice (minor 85) with the object printed unformatted, in the sending modes.
void sendUpdateDevice(const cJSON* object);
// The keyboard's update device: "kbd file" and "kbd code" (the layout id), sent only when both are
// known.
void sendKeyboardFileUpdate(const std::string& file, const std::string& code);
// Win32: after a layout change (or when forced) with a desktop, the keyboard file of the current
// layout.
void sendKeyboardFile(bool force);
// XMorvoProxyJoinConfirm (minor 82).
void sendProxyJoinConfirm(const std::string& text, bool value);
// Ctrl, Alt, Delete pressed, a 10 ms pause, then released in the reverse order.
void sendCtrlAltDel();
// Asks the server for its print-spool list ("/spool/"), emptying the print files dialog's entries;
// nothing while a transfer or a fetch of spool files runs. GUI thread.
void sendGetPrintFilesList();

// The clipboard's file transfers (XMorvoProxyFileTransfer, direction 2, kind 5): a request for
// `byteCount` bytes of the remote clipboard file `fileIndex` (its number as decimal text), a block
// of this clipboard's file list (value 1 on the last block), and a block of one of this
// clipboard's files (value the file's index; no data for an empty reply).
void requestClipboardFileContents(uint32_t fileIndex, uint32_t byteCount);
void sendClipboardFileList(const void* data, uint32_t length, bool lastBlock);
void sendClipboardFileContents(const void* data, uint32_t length, uint32_t fileIndex);

// Input of the window layer, through the desktop's input state (nothing without one).
// A button press: the window layer's window, message and root coordinates.
void forwardMouseMessage(void* window, uint32_t message, int32_t x, int32_t y);
// A wheel click: the press of the message's button, then its release unless
// "MouseWheelHandling1" is 2.
void forwardWheelClick(int32_t x, int32_t y, uint32_t message);
// A key press; in desktop mode 4 with no session name the lock-key state goes first (Win32: it
// reads the desktop's session name).
void forwardKeyPress(int32_t virtualKey, uint64_t keyData);
// Releases held keys Windows no longer holds, then brings Num, Caps and Scroll Lock in step.
void syncLockKeys();
// Win32: XMorvoCloseWindowNotify (minor 45) in the sending modes; with "CloseWarnOnXClientExit"
// only after the user confirmed (nothing while another confirmation is open).
void sendCloseWindowNotify(uint32_t windowId, void* window);
// Win32: after the user confirmed the kill of the X application of a window (its user data holds
// the X window's id), XMorvoWmNotify code 10 for that X window in window mode 1.
void sendKillClientNotify(const char* name, void* window);
// XMorvoConfigureNotify (minor 40) of an X window's new geometry, with the native window's four
// values, the sibling and the flags as the window layer passes them; only in sharing modes 0, 1, 3
// and 4.
void sendConfigureNotify(uint32_t windowId, int16_t x, int16_t y, uint16_t width, uint16_t height,
                         const uint16_t native[4], uint32_t sibling, uint32_t flags);
// The drag-area notice of drag and drop: a ConfigureNotify of window 0 with the rectangle and the
// flags 0x8000000.
void sendDragArea(int32_t x, int32_t y, int32_t width, int32_t height);
// XMorvoTouchEvent (minor 83) in the sending modes, while input is not closed.
void sendTouchEvent(uint32_t touchId, uint8_t kind, int32_t x, int32_t y);
