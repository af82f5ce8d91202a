// Win32: owner-drawn pop-up menus with a coloured sidebar that carries a vertical title (the main
// window's notification-area menu). One menu at a time; the owner window's thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// The sidebar's title (at most 255 bytes, UTF-8), its colour flags (bit 0 red, bit 1 green,
// bit 2 blue, bit 3 the gradient's direction) and the check glyph (1 bullet, 2 arrow, 3 right
// arrow, otherwise a check mark).
void SetPopupMenuSidebar(const std::string& title, uint32_t colourFlags, int32_t checkGlyph);

// Shows an owner-drawn copy of `menu` at `point` (null: the cursor) owned by `owner` and returns
// it (the caller destroys it); null for a menu without items.
HMENU CreatePopupNow(HWND owner, HINSTANCE instance, HMENU menu, const POINT* point);

// Shows an owner-drawn copy of `menu` with the sidebar title `title` at the cursor, in place of the
// copy this showed before (which is emptied and destroyed; the source menu keeps its submenus).
void ShowTitledPopupMenu(HWND owner, HMENU menu, const std::string& title);

// The owner window's part: WM_CREATE (1) makes the check-mark bitmap, WM_DESTROY (2) frees it and
// the item texts, WM_DRAWITEM (43) and WM_MEASUREITEM (44) draw and measure the items. Returns 1
// when it handled the message.
LRESULT handleOwnerDrawMenu(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// What the menu keeps of its items (for tests): the count of item texts and the longest's index.
size_t PopupMenuTextCount();
size_t PopupMenuLongestItem();
