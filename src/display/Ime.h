// The input method of session windows: whether X windows get an input context, where the
// composition window goes (the server's text spot), the finished composition sent to the server in
// the keyboard's ANSI code page, and the IME's open state.
//
// The decisions are portable; the IME itself is reached through `ImeHooks`, a run-time seam for
// what only a running IME gives (set replaces the whole set; the Win32 installer sets its members
// over the current set; a null member reads as no result). Notifier thread only, no locks. Neutral
// header.
#pragma once

#include <cstdint>

namespace kvlc::display {

// 2 undecided, 1 X windows have input contexts, 0 they have none (IME messages pass untouched).
extern int32_t ImeMode;
// Decides the mode from "CJKProtocol" while undecided; returns it.
int32_t DecideImeMode();
// Half the line height of the system font, measured on the first placement (0: not yet).
extern int32_t ImeHalfLineHeight;

struct ImeHooks {
    // The composition's result string (ImmGetCompositionStringW with GCS_RESULTSTR) of an input
    // context: the bytes written, or the length in bytes with a null buffer; 0 or less for none.
    int32_t (*resultString)(void* context, void* buffer, int32_t bytes) = nullptr;
};
void SetImeHooks(const ImeHooks& hooks);
ImeHooks GetImeHooks();

// Where the composition window goes for the spot (x, y): in the native mode (x - 1, y - 13), in
// the other modes (x + 7, y + half a line of the system font).
void ImeCompositionPoint(int32_t spotX, int32_t spotY, int32_t halfLine, int32_t* x, int32_t* y);

// Win32: the system's IME for the seam.
void InstallIme();
// Win32: the operations on a window's input context (HWND; null for the active window where
// said). Nothing happens without a context.
void SendImeComposition(void* hwnd);
void PlaceImeWindow(void* hwnd);
void OpenImeIfClosed(void* hwnd);
void CloseIme(void* hwnd);
int32_t IsImeOpen(void* hwnd);
void PostImeToggleKeys(void* hwnd);
// Win32: what a session window does with the IME messages (composition start and result,
// open-state notices) before passing them on; nothing while X windows have no input context.
void HandleImeMessage(void* hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Forgets the mode and the measured line (tests).
void ImeResetForTest();

}  // namespace kvlc::display
