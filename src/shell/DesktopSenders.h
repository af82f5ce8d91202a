// Senders of the desktop that the window layer and the main window's menus call: each builds a
// request and queues it through the process-wide current request writer, and returns without
// effect while there is none (some also while the connection is lost). Neutral header; portable.
// GUI thread.
#pragma once

#include <cstdint>
#include <string>

struct cJSON;

// The desktop modes in which device updates, window-close notices and touch events are sent: the
// sharing mode the server sets (operation 68) is 0, 1, 3 or 4.
bool DesktopModeSends();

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
// XMorvoProxyJoinConfirm (minor 82).
void sendProxyJoinConfirm(const std::string& text, bool value);
// Ctrl, Alt, Delete pressed, a 10 ms pause, then released in the reverse order.
void sendCtrlAltDel();
