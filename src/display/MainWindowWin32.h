// Win32: what the main window's files share among themselves: the window procedure, the scroll
// bars and size limits, the menus, the notification-area icons and the auto-scroll timers. Every
// function runs on the notifier thread, which owns the main window and its companions.
#pragma once

#define NOMINMAX
#include <windows.h>

#include <cstdint>
#include <string>

namespace kvlc::display {

// The module whose resources the layer loads (set by InitDisplay).
HINSTANCE DisplayInstance();
LRESULT CALLBACK MainWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The procedures of the companions' classes, registered by InitDisplay: the full-screen toolbar,
// the middle-button auto-scroll marker and the panning icon's window.
LRESULT CALLBACK ToolbarWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK AutoScrollWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK PanningIconWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
HWND MainHwnd();

// Frame border width and caption height of a window style on the monitor nearest a rectangle.
void StyleFrameMetrics(DWORD style, const RECT& nearest, int32_t* border, int32_t* caption);

// Scroll bars, scrolling and size limits.
bool UpdateScrollBars(HWND window, bool resized);
void SetScrollBarsShown(HWND window, bool shown);
LRESULT ScrollRoot(HWND window, int bar, int code, LPARAM lParam);
void HandleGetMinMaxInfo(HWND window, MINMAXINFO* info);
bool FramedRootFitsDisplay(HWND window);
bool RestoreWindowedPlacement();
void CheckRootFitsMonitor(HWND window);
void ComputeAspectSize(HWND window);
// The root follows the client area (scaling mode 2); the minimum-size timer 22.
void ResizeRootToWindow(int32_t width, int32_t height);
void CALLBACK RestoreScrollBarsTimer(HWND window, UINT, UINT_PTR, DWORD);

// Auto-scroll and the panning icon.
void StopAutoScroll(HWND window, bool withMarker);
bool StartMiddleButtonAutoScroll(HWND window);  // true: the press is swallowed
void EdgeScrollOnMouseMove(HWND window);
bool AutoScrollMarkerShown();
void CreatePanningIcon(HWND window);
void DestroyPanningIcon();
void MovePanningButton(HWND window);
void DestroyAutoScrollMarker();
void ClearAutoScrollDismissed();
// The edge scroll's reference point: (0, 0) at a button press, (INT_MAX, INT_MAX) at its release.
void SetAutoScrollReference(int32_t x, int32_t y);
// Timer 14: the scroll bars hide after the delay.
void StartHideScrollBarsTimer(HWND window, UINT delay);

// Menus.
void BuildClientMenus(HWND window);
// The full-screen toolbar's pop-up over the system menu's pop-ups (BuildClientMenus and the
// toolbar's creation build it; it replaces the File pop-up's Exit by the client's own).
void BuildFullScreenMenu(HWND window);
void UpdateClientMenuState(HWND window);
// Enables or greys the Tools pop-up's View Log command (no change when "ViewSessionLog" is 0).
void EnableViewLogMenuItem(bool enable);
void DestroyClientMenus();
// A framed X window's system menu: Close retitled, and the Edit pop-up (its items greyed and
// removed as the clipboard settings say) appended when any copy or paste setting is on. The
// pop-up belongs to the system menu from then on.
void BuildFramedSystemMenu(HWND window);
bool KeyboardFollowsWindows();
// Whether an Alt key down now is one "AltKeyMapping" gives to Windows (the right one counting the
// Kana key unless "Korean101Compatible"): its system keys open menus.
bool AltGoesToWindows();
// The USB pop-up: the device items of the current list (the count), after a refresh of the list
// (BuildUsbDeviceMenu); RefreshUsbMenu fills the pop-up again when a menu opens.
int AddUsbMenuItems(HMENU menu);
int BuildUsbDeviceMenu(HMENU menu);
void RefreshUsbMenu(HWND window);
HMENU UsbDevicesMenu();
void UpdateKeyboardSwitchItem(HMENU menu, bool toggle);

// Set when the window was restored or minimised while full screen was wanted (scaling mode 0): the
// next maximise goes back to full screen only when the root fits the monitor.
extern bool MaximizeToFullScreen;
// A command to the full-screen toolbar (657 Restore, 659 Minimize); nothing without the toolbar.
void ToolbarCommand(UINT command);

// Commands, private messages and icon clicks; true when the message was answered (*result).
bool HandleMainWindowCommand(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
bool HandleMainWindowPrivateMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

// Title, always on top, notification-area icons.
void UpdateMainWindowTitle(HWND window);
// The desktop's session title (rebuilt when marked stale); the application title without a desktop.
std::string MainWindowSessionTitle();
// The process's AppUserModelID becomes the session title, once ("GroupTaskbarWindowsBySession").
void SetAppIdOnce();
void SetAlwaysOnTop(HWND window, bool on);
void ShowMainIcon(HWND window, bool show);
void RemoveTrayIcons(HWND window);
// The desktop's load value of the status icon (the last one shown without a desktop).
double DesktopLoad();
extern UINT TrayNotifyMessage, StatusNotifyMessage;

// Timers of the main window.
enum : UINT_PTR {
    kTimerClosePending = 4,
    kTimerSpaceball = 5,
    kTimerApplyRoot = 8,
    kTimerEmulatedPress = 9,
    kTimerScrollRight = 10,
    kTimerScrollLeft = 11,
    kTimerScrollUp = 12,
    kTimerScrollDown = 13,
    kTimerHideScrollBars = 14,
    kTimerDisplaySettle = 19,
    kTimerMouseMotion = 20,
    kTimerRootMinimum = 22,
    kTimerDragHover = 101
};

}  // namespace kvlc::display
