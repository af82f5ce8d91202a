// The full-screen toolbar: a semi-transparent trapezoid bar (class "Orvane Toggle Window") at the
// top edge of one monitor with the session title and the pin, menu, Ctrl+Alt+Delete, minimise,
// restore and close buttons; unless pinned it slides out of view after a delay and back in when
// the pointer touches the top edge; it can be dragged sideways, resized at its sloped edges,
// dragged down to leave full screen and moved to another monitor's top edge.
// Neutral header; the bar is Win32, its geometry decisions portable. Notifier thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "display/MonitorLayout.h"

namespace kvlc::display {

// The bar's window, null when none exists.
void* FullScreenToolbarWindow();
// Creates the bar for the main window (nothing when it cannot be made; logged).
void CreateToolbar(void* owner);
// Creates the bar if needed, slides it in and starts the auto-hide timer 7 on `window`.
void ShowToolbar(void* window);
// Destroys the bar; with `forgetRest` its rest position is forgotten too.
void DestroyToolbar(bool forgetRest);
// Starts the auto-hide timer 7 of `window` (in full screen without a bar it shows the bar).
void StartToolbarAutoHide(void* window, uint32_t milliseconds);
// One slide step (timer 9 of the bar repeats it).
void SlideToolbar();
// Whether the pointer is near the shown bar or touches the top edge where it would appear; on a
// side-by-side monitor's top edge a move of the bar there is started instead (timer 8).
bool PointerNearToolbar();
// 0 outside the bar's region, 1 its left sloped edge, 2 its right one, 3 its body (client
// coordinates).
int32_t ToolbarHitTest(void* window, int32_t x, int32_t y);
// The bar is slid in; forgetting clears that.
bool ToolbarShown();
void ToolbarForgetShown();
// Timer 7 runs for the bar.
bool ToolbarHideTimerRunning();
// The next slide starts from offset 0.
void ResetToolbarSlide();
// Repaints the bar's title (its text is the caption's, `MainWindowToolbarText[0]`).
void RepaintToolbarTitle();
// The pin button pressed or released.
void SetToolbarPinButton(bool pinned);

// The main window's full-screen menu (HMENU) that the Menu button shows; the menus set it when they
// build it (null: none).
extern void* FullScreenToolbarMenu;

// ---- decisions without a window (portable) ----

// The monitor of layout 0 whose top edge the bar hangs from, and how the monitors are arranged:
// 0 single, 1 monitors at different heights, 2 only the top edge of the bar's monitor matters.
struct ToolbarMonitorChoice {
    int32_t monitor = 0;
    int32_t arrangement = 0;
};
ToolbarMonitorChoice ChooseToolbarMonitor(const std::vector<MonitorInfoEntry>& entries, int32_t scalingMode);
// The part of a point inside the bar's region: 1 the left sloped edge, 2 the right one, 3 the body.
int32_t ToolbarPart(int32_t left, int32_t right, int32_t x, int32_t y);
// The region polygon of a bar of width w and height h slid by `offset` pixels (4 points).
struct ToolbarPoint {
    int32_t x, y;
    bool operator==(const ToolbarPoint&) const = default;
};
std::vector<ToolbarPoint> ToolbarPolygon(int32_t w, int32_t h, int32_t offset);
// The narrowest bar for k buttons of width bw.
inline int32_t ToolbarMinimumWidth(int32_t buttonCount, int32_t buttonWidth) {
    return (buttonCount - 1) * buttonWidth + 164;
}

}  // namespace kvlc::display
