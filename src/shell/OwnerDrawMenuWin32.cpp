// Win32: the owner-drawn pop-up menus.
#define NOMINMAX
#include <windows.h>

#include "shell/OwnerDrawMenuWin32.h"

#include <vector>

#include "foundation/util/Utf8.h"

namespace {

// Width of the coloured strip at the menu's left edge. Items paint their background to the right
// of it.
constexpr int kSidebarWidth = 17;

// The menu being shown (owner window's thread).
std::vector<std::u16string> g_texts;  // one per item, empty for a separator
// Index into g_texts of the text with the most characters; MeasureItem sizes the items by it.
size_t g_longest = 0;
int g_itemWidth = 60, g_itemHeight = 13;
HBITMAP g_check = nullptr;
int g_checkWidth = 0, g_checkHeight = 0;
std::u16string g_title;
// Bits 1, 2 and 4 switch on red, green and blue in the sidebar; bit 8 turns the gradient round.
uint32_t g_colours = 0;
int32_t g_glyph = 0;

// Draws the mark for checked items once, for DrawItem to copy. g_glyph is read only here, so a
// glyph chosen after the owner's WM_CREATE shows only when the bitmap is made again.
void MakeCheckBitmap() {
    if (g_check) DeleteObject(g_check);
    g_checkWidth = GetSystemMetrics(SM_CXMENUCHECK);
    g_checkHeight = GetSystemMetrics(SM_CYMENUCHECK);
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // One bit per pixel: the mark is black on white, so that SRCAND in DrawItem leaves the
    // background around it.
    g_check = CreateBitmap(g_checkWidth, g_checkHeight, 1, 1, nullptr);
    HGDIOBJ old = SelectObject(dc, g_check);
    RECT r = {0, 0, g_checkWidth, g_checkHeight};
    const UINT kind = g_glyph == 1   ? DFCS_MENUBULLET
                      : g_glyph == 2 ? DFCS_MENUARROW
                      : g_glyph == 3 ? DFCS_MENUARROWRIGHT
                                     : DFCS_MENUCHECK;
    DrawFrameControl(dc, &r, DFC_MENU, kind);
    // The bitmap has to leave this device context, as it can be selected into only one at a time
    // and DrawItem selects it again.
    SelectObject(dc, old);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
}

// Makes a new font from the user's menu settings; the caller deletes it.
HFONT MenuFont() {
    NONCLIENTMETRICSW metrics = {sizeof metrics};
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    return CreateFontIndirectW(&metrics.lfMenuFont);
}

void PaintSidebar(HWND menuWindow) {
    RECT client;
    GetClientRect(menuWindow, &client);
    const int h = client.bottom - client.top;
    HDC dc = GetDC(menuWindow);
    for (int i = 0; i < 256; ++i) {
        // Runs from full colour at the top to black at the bottom, or the other way with bit 8.
        const int value = (g_colours & 8) ? i : 255 - i;
        const COLORREF colour = RGB((g_colours & 1) ? value : 0, (g_colours & 2) ? value : 0,
                                    (g_colours & 4) ? value : 0);
        // Each band ends where the next begins, so rounding leaves no gaps: at 512 pixels every
        // band is 2 high, at 100 many are empty.
        RECT band = {0, i * h / 256, kSidebarWidth, (i + 1) * h / 256};
        HBRUSH brush = CreateSolidBrush(colour);
        FillRect(dc, &band, brush);
        DeleteObject(brush);
    }
    // The title, written upwards from the bottom, at the first height from 15 to 10 that fits.
    for (int height = 15; height >= 10 && !g_title.empty(); --height) {
        // The angle is in tenths of a degree: 900 turns the text to read upwards.
        HFONT font = CreateFontW(height, 0, 900, 900, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0,
                                 L"Arial");
        HGDIOBJ old = SelectObject(dc, font);
        SIZE size{};
        GetTextExtentPoint32W(dc, reinterpret_cast<const wchar_t*>(g_title.c_str()), int(g_title.size()), &size);
        // The extent is the text's length along the strip, hence the comparison with the height.
        // Height 10 is accepted even when too long, so a title is always drawn.
        const bool fits = size.cx <= h || height == 10;
        if (fits) {
            SetTextColor(dc, RGB(255, 255, 255));
            SetBkMode(dc, TRANSPARENT);
            TextOutW(dc, (kSidebarWidth - height) / 2, h - 2, reinterpret_cast<const wchar_t*>(g_title.c_str()),
                     int(g_title.size()));
        }
        SelectObject(dc, old);
        DeleteObject(font);
        if (fits) break;
    }
    ReleaseDC(menuWindow, dc);
}

// Paints one item from back to front: sidebar, background, text, check mark. A change of selection
// repaints the item without the sidebar.
void DrawItem(const DRAWITEMSTRUCT& item) {
    if (item.CtlType != ODT_MENU) return;
    if (item.itemAction & ODA_DRAWENTIRE) {
        HWND menuWindow = nullptr;
        // The message does not name the menu's window, so the visible windows of the system's menu
        // class are searched; the last one found is taken.
        for (HWND w = FindWindowW(L"#32768", nullptr); w; w = FindWindowExW(nullptr, w, L"#32768", nullptr))
            if (IsWindowVisible(w)) menuWindow = w;
        if (menuWindow) PaintSidebar(menuWindow);
    }
    const bool selected = item.itemState & ODS_SELECTED;
    RECT area = item.rcItem;
    area.left += kSidebarWidth;
    if (item.itemAction & (ODA_DRAWENTIRE | ODA_SELECT))
        FillRect(item.hDC, &area, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_MENU));
    // Points into g_texts, as CreatePopupNow set it; the vector must not be resized or cleared
    // while the menu is shown.
    const auto* text = reinterpret_cast<const std::u16string*>(item.itemData);
    if (text && !text->empty()) {
        RECT r = item.rcItem;
        r.left += 40;
        r.top += 1;
        UINT format = DT_SINGLELINE | DT_VCENTER | DT_EXPANDTABS;
        BOOL cues = TRUE;
        SystemParametersInfoW(SPI_GETKEYBOARDCUES, 0, &cues, 0);
        // Hides the underlined access keys when the user's settings show them only during keyboard
        // use.
        if (!cues) format |= DT_HIDEPREFIX;
        SetBkMode(item.hDC, TRANSPARENT);
        const bool disabled = item.itemState & (ODS_GRAYED | ODS_DISABLED);
        // On the classic grey menu a white copy one pixel lower and to the right gives disabled
        // text its engraved look.
        if (disabled && !selected && GetSysColor(COLOR_MENU) == 0xC0C0C0) {
            RECT shadow = r;
            OffsetRect(&shadow, 1, 1);
            SetTextColor(item.hDC, RGB(255, 255, 255));
            DrawTextW(item.hDC, reinterpret_cast<const wchar_t*>(text->c_str()), int(text->size()), &shadow, format);
        }
        SetTextColor(item.hDC, GetSysColor(disabled   ? COLOR_GRAYTEXT
                                           : selected ? COLOR_HIGHLIGHTTEXT
                                                      : COLOR_MENUTEXT));
        DrawTextW(item.hDC, reinterpret_cast<const wchar_t*>(text->c_str()), int(text->size()), &r, format);
    }
    if ((item.itemState & ODS_CHECKED) && g_check) {
        HDC dc = CreateCompatibleDC(item.hDC);
        HGDIOBJ old = SelectObject(dc, g_check);
        // Centred, then 2 pixels lower: an item 27 high with a mark of 15 puts it 6 + 2 = 8 below
        // the item's top.
        const int y = item.rcItem.top + ((item.rcItem.bottom - item.rcItem.top) - g_checkHeight) / 2 + 2;
        BitBlt(item.hDC, item.rcItem.left + 20, y, g_checkWidth, g_checkHeight, dc, 0, 0, selected ? 0xB8074A : SRCAND);
        SelectObject(dc, old);
        DeleteDC(dc);
    }
}

void MeasureItem(MEASUREITEMSTRUCT& item) {
    if (item.CtlType != ODT_MENU) return;
    item.itemHeight = UINT(GetSystemMetrics(SM_CYMENU) + 8);
    int width = g_itemWidth;
    // With no texts stored the index is out of range and the default width stays.
    if (g_longest < g_texts.size()) {
        HDC dc = GetDC(nullptr);
        HFONT font = MenuFont();
        HGDIOBJ old = SelectObject(dc, font);
        SIZE size{};
        const std::u16string& text = g_texts[g_longest];
        GetTextExtentPoint32W(dc, reinterpret_cast<const wchar_t*>(text.c_str()), int(text.size()), &size);
        SelectObject(dc, old);
        DeleteObject(font);
        ReleaseDC(nullptr, dc);
        // Every item gets the width of the longest text plus 64 pixels for the sidebar, the mark
        // and margins: a text of 200 gives 264.
        width = size.cx + 4 + 60;
    }
    item.itemWidth = UINT(width);
}

}  // namespace

// Title and colours apply from the next painting of the sidebar, the glyph from the next
// MakeCheckBitmap.
void SetPopupMenuSidebar(const std::string& title, uint32_t colourFlags, int32_t checkGlyph) {
    const std::string cut = title.substr(0, 255);
    g_title = Utf8ToWide(cut.c_str(), cut.size());
    g_colours = colourFlags;
    g_glyph = checkGlyph;
}

// Builds an owner-drawn copy of `menu` and shows it at `point`, or at the cursor when that is
// null. The caller gets the copy and has to destroy it; null means a bad or empty menu.
HMENU CreatePopupNow(HWND owner, HINSTANCE instance, HMENU menu, const POINT* point) {
    if (!instance) {
        OutputDebugStringA("CreatePopuNow:: Resource Instance is NULL - using Parent Window instance\n");
        instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(owner, GWLP_HINSTANCE));
    }
    if (!menu || !IsMenu(menu)) {
        OutputDebugStringA("CreatePopupNow:: MENU is BAD\n");
        return nullptr;
    }
    const int count = GetMenuItemCount(menu);
    if (count <= 0) {
        OutputDebugStringA("CreatePopupMenu:: Could convert menu to Ownerdraw - No Items in menu?\n");
        return nullptr;
    }
    g_longest = 0;
    g_itemHeight = 13;
    g_itemWidth = 60;
    HMENU popup = CreatePopupMenu();
    // Sized before the loop, because the items keep addresses of its elements and growing it would
    // move them.
    g_texts.assign(size_t(count), std::u16string());
    size_t longest = 0;
    for (int i = 0; i < count; ++i) {
        char16_t text[512] = {};
        MENUITEMINFOW info = {sizeof info};
        info.fMask = MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_CHECKMARKS | MIIM_FTYPE | MIIM_DATA | MIIM_STRING;
        info.dwTypeData = reinterpret_cast<wchar_t*>(text);
        info.cch = 512;
        if (!GetMenuItemInfoW(menu, UINT(i), TRUE, &info)) continue;
        if (!(info.fType & MFT_SEPARATOR)) {
            g_texts[size_t(i)].assign(text, size_t(lstrlenW(reinterpret_cast<wchar_t*>(text))));
            // Of equally long texts the last wins: lengths 4, 9, 9 give index 2.
            if (g_texts[size_t(i)].size() >= longest) {
                longest = g_texts[size_t(i)].size();
                g_longest = size_t(i);
            }
            info.fType |= MFT_OWNERDRAW;
            info.dwItemData = reinterpret_cast<ULONG_PTR>(&g_texts[size_t(i)]);
            // The copied item carries no string of its own; DrawItem takes the text through
            // dwItemData.
            info.fMask &= ~UINT(MIIM_STRING);
        }
        InsertMenuItemW(popup, UINT(i), TRUE, &info);
    }
    POINT at{};
    if (point)
        at = *point;
    else
        GetCursorPos(&at);
    // Returns when the menu has closed. Meanwhile the owner gets WM_MEASUREITEM and WM_DRAWITEM
    // and must pass them to handleOwnerDrawMenu; the choice reaches it as WM_COMMAND.
    TrackPopupMenu(popup, TPM_LEFTBUTTON, at.x, at.y, 0, owner, nullptr);
    return popup;
}

// To be called from the owner's window procedure: 1 means handled, 0 that the message is not one
// of these four.
LRESULT handleOwnerDrawMenu(HWND, UINT message, WPARAM, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: MakeCheckBitmap(); return 1;
        case WM_DESTROY:
            if (g_check) DeleteObject(g_check);
            g_check = nullptr;
            g_texts.clear();
            return 1;
        case WM_DRAWITEM: DrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)); return 1;
        case WM_MEASUREITEM: MeasureItem(*reinterpret_cast<MEASUREITEMSTRUCT*>(lParam)); return 1;
        default: return 0;
    }
}

// Separators have empty texts and are not counted.
size_t PopupMenuTextCount() {
    size_t n = 0;
    for (const std::u16string& text : g_texts) n += text.empty() ? 0 : 1;
    return n;
}

size_t PopupMenuLongestItem() { return g_longest; }

namespace {
HMENU g_shownCopy = nullptr;  // the last copy shown by ShowTitledPopupMenu
}  // namespace

void ShowTitledPopupMenu(HWND owner, HMENU menu, const std::string& title) {
    const std::string cut = title.substr(0, 255);
    g_title = Utf8ToWide(cut.c_str(), cut.size());
    // The owner must be in the foreground, or the menu would stay open when the user clicks
    // elsewhere.
    SetForegroundWindow(owner);
    if (g_shownCopy) {
        // The copy shares its submenus with the source menu: its items go first, so that
        // destroying it destroys none of them.
        while (GetMenuItemCount(g_shownCopy) > 0) RemoveMenu(g_shownCopy, 0, MF_BYPOSITION);
        DestroyMenu(g_shownCopy);
    }
    // Kept until the next call, which destroys it; null after a failure, so that there is nothing
    // to destroy.
    g_shownCopy = CreatePopupNow(owner, nullptr, menu, nullptr);
}
