// Win32: the client's menus: its items and pop-ups appended to the main window's system menu, the
// pop-up of the full-screen toolbar built from the same pop-ups, and the checks, greying and texts
// of their items kept current. Plain pop-up menus. Notifier thread.
#include "display/MainWindowWin32.h"

#include <cmath>
#include <string>
#include <vector>

#include "display/CursorNative.h"
#include "display/DisplayNative.h"
#include "display/DisplayServices.h"
#include "display/FullScreen.h"
#include "display/FullScreenToolbar.h"
#include "display/MainWindow.h"
#include "display/MonitorLayout.h"
#include "devices/UsbDeviceList.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/ServerTrace.h"
#include "shell/AppResources.h"
#include "shell/SettingsApplier.h"

namespace kvlc::display {

namespace {

// Appends the client's items and pop-ups to the main window's system menu and hangs the same
// pop-up handles under a second menu for the full-screen toolbar. A build tears down the last one,
// reverts the system menu, loads the pop-ups into M, trims and greys them, assembles the toolbar's
// menu, then sets checks and greying from the current state. Because the pop-ups are shared, a
// change made through one menu shows in the other, and they must be detached from both before
// either is destroyed. Several steps address items by position, so the order of appending, greying
// and trimming matters.
MainWindowStateRecord& S = MainWindowState;

enum : UINT {
    kMenuFile = 348,
    kMenuEdit = 167,
    kMenuView = 1260,
    kMenuViewerView = 1266,
    kMenuSession = 718,
    kMenuInput = 1244,
    kMenuTools = 1243,
    kMenuHelp = 1257
};
// The File pop-up's Exit: the resource's SC_CLOSE item gives way to the client's own exit command.
constexpr UINT kResourceExit = 61536, kFileExit = 455, kFileExitPosition = 4;

// A pop-up loaded from a menu resource: the resource's bar (owner of the pop-up) and the pop-up.
struct Popup {
    // The pop-up stays a child of its bar, so destroying the bar frees both. Code that keeps the
    // pop-up beyond the bar must first remove it from there.
    HMENU bar = nullptr, menu = nullptr;
};
// The one set of handles behind both menus. The USB pop-up is created directly and has no bar, so
// it is destroyed by itself; usbPosition is its index in the system menu, or -1 when that is not
// tracked.
struct MenuSet {
    Popup edit, view, file, session, input, tools, help;
    HMENU usb = nullptr;
    HMENU fullScreen = nullptr;
    int usbPosition = -1;
} M;

bool ShareSession = false;
// -1 until the setting is first read. After that it is the value the next toggle sends, and it is
// 0 exactly while KeyboardFixed is true.
int32_t KeyboardSwitchState = -1;
bool KeyboardFixed = false;
// Both only go from false to true, so a later build cannot bring back what the server switched
// off.
bool FileTransferServerOff = false, FeaturesServerOff = false;

int Setting(const char* key, int def) { return SettingsGetInt(key, def); }

// Leaves both handles null when the resource cannot be loaded; the helpers below skip null menus,
// so that pop-up is just left out.
Popup Load(UINT id) {
    Popup p;
    p.bar = LoadMenuW(DisplayInstance(), MAKEINTRESOURCEW(id));
    if (p.bar) p.menu = GetSubMenu(p.bar, 0);
    return p;
}

std::u16string Text(UINT id) { return Utf8ToWide(StringText(id)); }

// The item carries the pop-up's handle instead of a command id, which is how GetSubMenu can later
// find a pop-up by its handle.
void AppendPopup(HMENU to, HMENU popup, UINT titleId) {
    if (!to || !popup) return;
    AppendMenuW(to, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(popup),
                reinterpret_cast<LPCWSTR>(Text(titleId).c_str()));
}

void AppendItem(HMENU to, UINT id, UINT textId, UINT flags = 0) {
    AppendMenuW(to, MF_STRING | flags, id, reinterpret_cast<LPCWSTR>(Text(textId).c_str()));
}

// Win32 looks a command id up in the pop-ups beneath the menu too, so passing the system menu
// reaches items inside the attached pop-ups. An id that is not there changes nothing.
void Grey(HMENU menu, UINT id, bool grey) {
    if (menu) EnableMenuItem(menu, id, MF_BYCOMMAND | (grey ? MF_GRAYED : MF_ENABLED));
}
void GreyAt(HMENU menu, UINT position, bool grey) {
    if (menu) EnableMenuItem(menu, position, MF_BYPOSITION | (grey ? MF_GRAYED : MF_ENABLED));
}
void Check(HMENU menu, UINT id, bool on) {
    if (menu) CheckMenuItem(menu, id, MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED));
}

// Takes the pop-ups out of a menu without destroying them (they are shared), then destroys it.
void DestroyShell(HMENU menu) {
    // DestroyMenu also destroys attached pop-ups, hence the removal of all items first: the
    // pop-ups still belong to their bars or to M.
    if (!menu) return;
    while (GetMenuItemCount(menu) > 0) RemoveMenu(menu, 0, MF_BYPOSITION);
    DestroyMenu(menu);
}

void DestroyPopup(Popup& p) {
    if (p.bar) DestroyMenu(p.bar);
    p = Popup{};
}

// One permission is enough to show the pop-up. Each defaults to 1, so a session without these
// settings gets it.
bool EditWanted() {
    return Setting("AllowLocalCapture", 1) || Setting("AllowCopyXSelection", 1) ||
           Setting("AllowPasteToXSelection", 1) || Setting("AllowClearXSelection", 1);
}

bool ServerCopyPaste() { return !FeaturesServerOff && Setting("ServerCopyPaste", 1) != 0; }
bool LocalCapture() { return !FeaturesServerOff && Setting("AllowLocalCapture", 1) != 0; }
bool CopyFromX() { return !FeaturesServerOff && Setting("AllowCopyFromX", 1) != 0; }

// Greys the Edit pop-up's positions by the clipboard permissions.
void GreyEdit(HMENU edit) {
    // Positions are those of the untrimmed resource, so this must run before TrimEdit. The three
    // tests only grey and therefore add up: with just AllowCopyFromX off, 0, 1, 3 and 5 are greyed
    // and 4 stays usable; with the features switched off by the server, all five are greyed.
    if (!ServerCopyPaste())
        for (UINT p : {3u, 4u, 5u}) GreyAt(edit, p, true);
    if (!LocalCapture())
        for (UINT p : {0u, 1u}) GreyAt(edit, p, true);
    if (!CopyFromX())
        for (UINT p : {0u, 1u, 3u, 5u}) GreyAt(edit, p, true);
}

// Removes the Edit items the settings leave out.
void TrimEdit(HMENU edit, bool dropTrailingSeparator) {
    // LocalCapture also covers the server's switch, so the capture items are removed, not merely
    // greyed, when the server turns the features off.
    const bool capture = LocalCapture(), copy = Setting("AllowCopyXSelection", 1) != 0;
    // The last item goes first, while position 5 still means what it does in the resource.
    if (!Setting("AllowClearXSelection", 1)) RemoveMenu(edit, 5, MF_BYPOSITION);
    if (!capture)
        for (int i = 0; i < 3; ++i) RemoveMenu(edit, 0, MF_BYPOSITION);
    // Dropping the three capture entries moves this item from position 3 to 0.
    if (!copy) RemoveMenu(edit, capture ? 3 : 0, MF_BYPOSITION);
    if (!Setting("AllowPasteToXSelection", 1)) {
        // The item starts at position 4 and moves up by 3 when the capture entries went and by 1
        // when the copy item went: capture off and copy kept gives 1, capture kept and copy off
        // gives 3, both off gives 0.
        const UINT at = capture ? (copy ? 4 : 3) : (copy ? 1 : 0);
        RemoveMenu(edit, at, MF_BYPOSITION);
    }
    // With the last three items removed, the separator after the capture items would otherwise end
    // the pop-up.
    const int count = GetMenuItemCount(edit);
    if (dropTrailingSeparator && count > 0 && (GetMenuState(edit, UINT(count - 1), MF_BYPOSITION) & MF_SEPARATOR))
        RemoveMenu(edit, UINT(count - 1), MF_BYPOSITION);
}

// Appends to the pop-up itself, so it must run once per freshly loaded pop-up; a second call would
// add the pair again.
void AddCtrlAltDel(HMENU input) {
    if (WindowMode.load() != 0 || !input || !IsWindowsStartMethod()) return;
    AppendMenuW(input, MF_SEPARATOR, 0, nullptr);
    AppendItem(input, 1273, 1272);
}

// Works on either top menu, since the ids are found inside the shared pop-ups. In window mode 0,
// 34058 and 34151 are greyed and 34061 is usable; in other modes it is the reverse.
void GreyViewAndInput(HMENU in) {
    const bool single = WindowMode.load() == 0;
    Grey(in, 34058, single);
    Grey(in, 34061, !single);
    Grey(in, 34151, single);
    Grey(in, 550, Setting("XInput", 1) == 0);
    Grey(in, 664, KeyboardFollowsWindows());
}

// Runs for the system menu and then for the toolbar's menu. With USB redirection applied, both get
// the same pop-up; without it, three settings must all be present and allow it, and only the first
// menu to ask gets the pop-up.
void BuildUsbDevicesMenu(HMENU menu, bool settingsDriven) {
    if (!AppliedSettings.usbRedirection) {
        // Each must be present (two defaults tell an absent key from a value).
        auto value = [](const char* key, int32_t* out) {
            *out = SettingsGetInt(key, 0);
            return *out == SettingsGetInt(key, 1);
        };
        int32_t redirect, select, access;
        if (!value("DevicesUsbDevRedirect", &redirect) || !value("DevicesUsbDevRedirectUserSelect", &select) ||
            !value("DirectWindowsAccess", &access) || !redirect || !select || access != 1)
            return;
        // The pop-up already exists, so an earlier menu has it and this one goes without.
        if (M.usb) return;
    }
    if (!M.usb) {
        M.usb = CreatePopupMenu();
        BuildUsbDeviceMenu(M.usb);
    }
    // The count before appending is the index the pop-up is about to take: with 12 items present
    // it becomes item 12.
    if (settingsDriven && !AppliedSettings.usbRedirection) M.usbPosition = GetMenuItemCount(menu);
    AppendPopup(menu, M.usb, 34440);
}

// Sets each device item of the menu and its pop-ups from the list: grayed when disabled, else
// ticked when redirected.
void ShowUsbItemStates(HMENU system) {
    const std::vector<UsbDeviceEntry> list = GetUsbDeviceList();
    for (size_t i = 0; i < list.size() && i <= kUsbMenuLastDevice - kUsbMenuFirstDevice; ++i) {
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_STATE;
        // The whole state is replaced, so a disabled device loses its tick even when it is
        // redirected.
        info.fState = list[i].disabled ? MFS_GRAYED : list[i].redirected ? MFS_CHECKED : MFS_ENABLED;
        // The device's index in the list is its offset from the first id, so the items must have
        // been built from the list in the same order.
        SetMenuItemInfoW(system, UINT(kUsbMenuFirstDevice + i), FALSE, &info);
    }
}

// Removes the performance panel item and the separator before it (after it when it comes first).
void DropPanelItem(HMENU view) {
    if (!view) return;
    const int count = GetMenuItemCount(view);
    for (int i = 0; i < count; ++i) {
        if (GetMenuItemID(view, i) != 34402) continue;
        RemoveMenu(view, UINT(i), MF_BYPOSITION);
        // After the removal at i, the separator before it is still at i - 1. When the item was
        // first, whatever followed it has moved up to 0.
        const int next = i > 0 ? i - 1 : 0;
        if (next < GetMenuItemCount(view) && (GetMenuState(view, UINT(next), MF_BYPOSITION) & MF_SEPARATOR))
            RemoveMenu(view, UINT(next), MF_BYPOSITION);
        return;
    }
}

}  // namespace

// Detaches the shared pop-ups from both menus before destroying them through their bars. The
// handles are cleared as it goes, so calling it again, or before any build, finds nothing to
// destroy.
void DestroyClientMenus() {
    DestroyShell(M.fullScreen);
    M.fullScreen = nullptr;
    FullScreenToolbarMenu = nullptr;
    if (HWND window = MainHwnd()) {
        // The pop-ups leave the system menu before it is reverted (reverting destroys its items).
        HMENU system = GetSystemMenu(window, FALSE);
        // Runs from the end so that a removal does not shift the items still to be looked at.
        for (int i = GetMenuItemCount(system) - 1; i >= 0; --i)
            if (GetSubMenu(system, i)) RemoveMenu(system, UINT(i), MF_BYPOSITION);
    }
    for (Popup* p : {&M.edit, &M.view, &M.file, &M.session, &M.input, &M.tools, &M.help}) DestroyPopup(*p);
    if (M.usb) DestroyMenu(M.usb);
    M.usb = nullptr;
    M.usbPosition = -1;
}

// Returns the number of devices, not of items: an empty list gives a greyed placeholder, the
// separator and the driver item, but returns 0.
int AddUsbMenuItems(HMENU menu) {
    const std::vector<UsbDeviceEntry> list = GetUsbDeviceList();
    if (list.empty()) AppendItem(menu, kUsbMenuFirstDevice, 34430, MF_GRAYED);
    for (size_t i = 0; i < list.size(); ++i) {
        const std::u16string text = Utf8ToWide(UsbMenuItemText(list[i])).substr(0, 511);
        AppendMenuW(menu, MF_STRING | (list[i].redirected ? MF_CHECKED : 0), UINT_PTR(kUsbMenuFirstDevice + i),
                    reinterpret_cast<LPCWSTR>(text.c_str()));
    }
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendItem(menu, kUsbMenuManageDriver, 34435);
    return int(list.size());
}

// Refreshes the list first, so that the ids handed out match the indexes of the current list.
int BuildUsbDeviceMenu(HMENU menu) {
    RefreshUsbDeviceList();
    return AddUsbMenuItems(menu);
}

// Empties and refills the pop-up in place; its handle stays the same, so the menus it hangs from
// need no change.
void RefreshUsbMenu(HWND window) {
    if (!M.usb || !window) return;
    while (GetMenuItemCount(M.usb) > 0) DeleteMenu(M.usb, 0, MF_BYPOSITION);
    BuildUsbDeviceMenu(M.usb);
    HMENU system = GetSystemMenu(window, FALSE);
    ShowUsbItemStates(system);
    // Done on the pop-up itself as well, because in a viewer it hangs only from the toolbar's menu
    // and the system menu does not lead to it.
    ShowUsbItemStates(M.usb);
    // Channel mode: the pop-up's item is usable while the channel manager exists.
    if (M.usbPosition >= 0) {
        const UsbChannelHooks channel = GetUsbChannelHooks();
        // Greyed when the hook is absent as well as when it reports no manager.
        GreyAt(system, UINT(M.usbPosition), !(channel.managerExists && channel.managerExists()));
    }
}

HMENU UsbDevicesMenu() { return M.usb; }

// A keyboard file overrides everything; after that a fixed keyboard wins over the KbdSyncIME
// setting.
bool KeyboardFollowsWindows() {
    if (!SettingsGetString("KeyboardFile", "").empty()) return false;
    return !KeyboardFixed && Setting("KbdSyncIME", 0) != 0;
}

// With toggle set it sends the switch and flips the state but leaves the menu alone; a call
// without toggle is what brings the item's text and greying up to date.
void UpdateKeyboardSwitchItem(HMENU menu, bool toggle) {
    if (KeyboardSwitchState == -1) {
        const bool fixed = Setting("Current Keyboard", 0) != 0;
        KeyboardFixed = fixed;
        KeyboardSwitchState = fixed ? 0 : 1;
    }
    if (toggle) {
        // Starting from a fixed keyboard the state is 0: the toggle clears KeyboardFixed, sends 0
        // and leaves 1. The next one sets KeyboardFixed, sends 1 and returns to 0.
        KeyboardFixed = KeyboardSwitchState != 0;
        WQPRequestWriter::sendSwitchKeyboard(uint16_t(KeyboardSwitchState));
        KeyboardSwitchState = !KeyboardSwitchState;
        return;
    }
    ModifyMenuW(menu, 664, MF_BYCOMMAND | MF_STRING, 664,
                reinterpret_cast<LPCWSTR>(Text(KeyboardSwitchState == 0 ? 666 : 667).c_str()));
    // ModifyMenuW replaces the item's flags and so enables it; the greying has to follow it.
    Grey(menu, 664, KeyboardFollowsWindows());
    if (!SettingsGetString("KeyboardFile", "").empty())
        Grey(menu, 552, true);
    else
        Grey(menu, 552, KeyboardSwitchState == 0);
}

// Needs the pop-ups already loaded into M, and may run again on its own to rebuild the toolbar's
// menu. It also edits the shared View and File pop-ups, in ways that a repeat must tolerate.
void BuildFullScreenMenu(HWND window) {
    const bool single = WindowMode.load() == 0;
    DestroyShell(M.fullScreen);
    HMENU full = CreatePopupMenu();
    AppendItem(full, 1268, 727, MF_CHECKED);
    AppendMenuW(full, MF_SEPARATOR, 0, nullptr);
    if (S.viewer) {
        AppendPopup(full, M.view.menu, 1261);
    } else {
        AppendPopup(full, M.file.menu, 122);
        // Greying only: the toolbar's rebuild must not enable what a transfer or the server greyed.
        if (!Setting("EnableClientNodeFileTransfer", 1) || !Setting("EnableFileAndPrintManager", 1))
            Grey(full, 557, true);
        // The Edit pop-up is shared with the system menu, which greyed and trimmed it already.
        if (EditWanted()) AppendPopup(full, M.edit.menu, 244);
        AppendPopup(full, M.view.menu, 1261);
        AppendPopup(full, M.session.menu, 123);
        AppendPopup(full, M.input.menu, 1270);
        // Only greys, never enables, as the item is shared with the system menu.
        if (!single || !ShareSession) Grey(full, 632, true);
        AppendPopup(full, M.tools.menu, 247);
        if (Setting("ViewSessionLog", 1) == 0) Grey(full, 653, true);
        GreyViewAndInput(full);
    }
    // An unshared session's View pop-up offers no scaling (a viewer's holds nothing else).
    if (S.sharingState == 0 && !S.viewer && M.view.menu) {
        RemoveMenu(M.view.menu, 34061, MF_BYCOMMAND);
        // The separator that followed it (a second build, the toolbar's, finds an item there).
        if (GetMenuItemCount(M.view.menu) > 0 && (GetMenuState(M.view.menu, 0, MF_BYPOSITION) & MF_SEPARATOR))
            RemoveMenu(M.view.menu, 0, MF_BYPOSITION);
    }
    // Both pop-ups exist only if the viewer branch of BuildClientMenus loaded them, hence the null
    // checks.
    if (S.viewer && S.hasControl) {
        if (M.edit.menu) AppendPopup(full, M.edit.menu, 244);
        if (M.input.menu) AppendPopup(full, M.input.menu, 1270);
    }
    BuildUsbDevicesMenu(full, false);
    if (Setting("ShowClientHelpMenu", 1) && M.help.menu) AppendPopup(full, M.help.menu, 245);
    if (S.viewer) {
        AppendMenuW(full, MF_SEPARATOR, 0, nullptr);
        AppendItem(full, kFileExit, 652);
    }
    // The id test makes the swap happen once: after it, position 4 no longer holds the resource's
    // item, so a rebuild adds no second Exit.
    if (M.file.menu && GetMenuItemID(M.file.menu, kFileExitPosition) == kResourceExit) {
        RemoveMenu(M.file.menu, kFileExitPosition, MF_BYPOSITION);
        AppendItem(M.file.menu, kFileExit, 652);
    }
    DrawMenuBar(window);
    M.fullScreen = full;
    // The toolbar's handle is replaced along with M's, since the menu it named was destroyed at
    // the start.
    FullScreenToolbarMenu = full;
}

void BuildClientMenus(HWND window) {
    if (!window) return;
    DestroyClientMenus();
    // TRUE discards the window's changed system menu and the next call fetches a fresh copy. The
    // pop-ups must already be detached, or the reset would destroy them.
    GetSystemMenu(window, TRUE);
    HMENU system = GetSystemMenu(window, FALSE);
    const bool single = WindowMode.load() == 0;
    if (!single) {
        for (UINT c : {UINT(SC_SIZE), UINT(SC_MOVE), UINT(SC_RESTORE), UINT(SC_MAXIMIZE), UINT(SC_MINIMIZE)})
            RemoveMenu(system, c, MF_BYCOMMAND);
        // With the five sizing commands gone, the standard menu is down to a separator and Close;
        // this takes the separator that now comes first.
        RemoveMenu(system, 0, MF_BYPOSITION);
    }
    if (S.fullScreenOn) EnableMenuItem(system, SC_MOVE, MF_BYCOMMAND | MF_ENABLED);
    AppendMenuW(system, MF_SEPARATOR, 0, nullptr);
    if (S.viewer || single) {
        AppendItem(system, 1268, 727);
        // Position 8 follows from the standard menu: seven items at 0 to 6, the separator added
        // above at 7, then this one.
        if (!S.viewer && RootGeometry.fullScreen) CheckMenuItem(system, 8, MF_BYPOSITION | MF_CHECKED);
        AppendMenuW(system, MF_SEPARATOR, 0, nullptr);
    }
    if (!S.viewer) {
        M.edit = Load(kMenuEdit);
        M.view = Load(kMenuView);
        M.file = Load(kMenuFile);
        M.session = Load(kMenuSession);
        M.input = Load(kMenuInput);
        M.tools = Load(kMenuTools);
        M.help = Load(kMenuHelp);
        AppendPopup(system, M.file.menu, 122);
        Grey(M.file.menu, 557,
             FileTransferServerOff || !Setting("EnableClientNodeFileTransfer", 1) ||
                 !Setting("EnableFileAndPrintManager", 1));
        if (EditWanted()) {
            // Greying goes by the resource's positions, so it comes before the trimming that
            // shifts them.
            GreyEdit(M.edit.menu);
            AddCtrlAltDel(M.input.menu);
            TrimEdit(M.edit.menu, true);
            AppendPopup(system, M.edit.menu, 244);
        } else {
            AddCtrlAltDel(M.input.menu);
        }
        AppendPopup(system, M.view.menu, 1261);
        AppendPopup(system, M.session.menu, 123);
        AppendPopup(system, M.input.menu, 1270);
        AppendPopup(system, M.tools.menu, 247);
        BuildUsbDevicesMenu(system, true);
        if (Setting("ShowClientHelpMenu", 1)) AppendPopup(system, M.help.menu, 245);
        // Must be read before BuildFullScreenMenu and UpdateClientMenuState, which both use the
        // stored value.
        ShareSession = Setting("ShareSession", 0) != 0;
        Grey(system, 632, !single || !ShareSession);
        Grey(system, 653, Setting("ViewSessionLog", 1) == 0);
        UpdateKeyboardSwitchItem(system, false);
        GreyViewAndInput(system);
    } else {
        // A viewer without control gets neither an Edit nor an Input pop-up.
        if (S.hasControl) {
            if (Setting("ShowPresenterEditMenu", 0) && EditWanted()) {
                M.edit = Load(kMenuEdit);
                GreyEdit(M.edit.menu);
                TrimEdit(M.edit.menu, false);
                AppendPopup(system, M.edit.menu, 244);
                GreyAt(system, 8, true);
            }
        }
        M.view = Load(kMenuViewerView);
        AppendPopup(system, M.view.menu, 1261);
        const int32_t role = S.sharingRole;
        if (S.hasControl && (role == 0 || role == 1 || role == 4)) {
            M.input = Load(kMenuInput);
            AddCtrlAltDel(M.input.menu);
            AppendPopup(system, M.input.menu, 1270);
            UpdateKeyboardSwitchItem(system, false);
            Check(system, 552, KeyboardFollowsWindows());
        }
        if (Setting("ShowClientHelpMenu", 1)) {
            M.help = Load(kMenuHelp);
            AppendPopup(system, M.help.menu, 245);
        }
    }
    // Comes after the last pop-up is loaded, because it hangs the same handles under the toolbar's
    // menu.
    BuildFullScreenMenu(window);

    // Sends the scaling command only when the setting and the current scaling disagree: wanted but
    // not scaled, or not wanted but scaled in mode 1. SendMessageW returns after the command is
    // handled, so the final state update sees its result.
    if (S.sharingState == 1 &&
        ((Setting("ScaleRootSharing", 0) && !AppliedSettings.rootScaled) ||
         (!Setting("ScaleRootSharing", 0) && AppliedSettings.rootScaled && AppliedSettings.scalingMode == 1)))
        SendMessageW(window, WM_SYSCOMMAND, 34061, 0);
    if (Setting("DisablePrintOptions", 0))
        for (UINT id : {156u, 153u, 148u}) Grey(system, id, true);
    if (Setting("DisableMainWindowExit", 0)) {
        // The client's exit id enters the File pop-up in BuildFullScreenMenu, so greying it any
        // earlier would find nothing.
        Grey(M.file.menu, kFileExit, true);
        Grey(system, SC_CLOSE, true);
    }
    if (Setting("PerformancePanelShowInMenu", 1) == 0 || S.viewer) DropPanelItem(M.view.menu);
    if (Setting("ClientMenuShowLaunchDashboard", 1) == 0) Grey(M.file.menu, 650, true);
    UpdateClientMenuState(window);
}

// Loads an Edit pop-up of its own instead of sharing M's. Once appended it belongs to this
// window's system menu and is destroyed with it.
void BuildFramedSystemMenu(HWND window) {
    HMENU system = GetSystemMenu(window, FALSE);
    if (!system) return;
    ModifyMenuW(system, SC_CLOSE, MF_BYCOMMAND | MF_STRING, SC_CLOSE, reinterpret_cast<LPCWSTR>(Text(243).c_str()));
    if (!EditWanted()) return;
    Popup edit = Load(kMenuEdit);
    if (!edit.menu) {
        DestroyPopup(edit);
        return;
    }
    // Out of the resource's bar, so that destroying the bar leaves it to the system menu.
    RemoveMenu(edit.bar, 0, MF_BYPOSITION);
    DestroyMenu(edit.bar);
    GreyEdit(edit.menu);
    TrimEdit(edit.menu, true);
    if (Setting("DisablePrintOptions", 0))
        for (UINT id : {156u, 153u, 148u}) Grey(edit.menu, id, true);
    AppendMenuW(system, MF_SEPARATOR, 0, nullptr);
    AppendPopup(system, edit.menu, 244);
    // The last item is the Edit pop-up just appended.
    if (Setting("DisableClientMenues", 0)) GreyAt(system, UINT(GetMenuItemCount(system) - 1), true);
}

namespace {

void UpdateFullScreenMenuItem(HWND window) {
    HMENU system = GetSystemMenu(window, FALSE);
    // Without a single root window there is nothing to compare, so the match is recorded as 2 (no)
    // and the item is left as it is.
    if (WindowMode.load() != 0) {
        FullScreenFields.rootMatchesDesktop = 2;
        return;
    }
    // A root width of 0 leaves both the item and the recorded match unchanged.
    if (!RootWidth()) return;
    RECT box{0, 0, 0, 0};
    bool first = true;
    for (const MonitorInfoEntry& m : MonitorLayouts[0].monitors) {
        const RECT r{m.monitor.left, m.monitor.top, m.monitor.right, m.monitor.bottom};
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        // Takes the rectangle Windows reports now for the nearest monitor, so a layout entry whose
        // monitor has changed still yields a real one.
        GetMonitorInfoA(MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST), &mi);
        if (first)
            box = mi.rcMonitor, first = false;
        else
            UnionRect(&box, &box, &mi.rcMonitor);
    }
    // The box around all monitors: two of 1920 x 1080 side by side give 3840 x 1080, which the
    // root must equal to match.
    const int bw = box.right - box.left, bh = box.bottom - box.top;
    const bool matches = RootWidth() == bw && RootHeight() == bh;
    FullScreenFields.rootMatchesDesktop = matches ? 1 : 2;
    const int32_t scaling = AppliedSettings.scalingMode;
    bool enable = scaling == 2 || matches;
    if (!enable && scaling == 1) {
        // Scaling mode 1 also needs a similar shape when the aspect ratio is kept. On 1920 x 1080
        // (0.5625), a 1280 x 720 root differs by 0 and is allowed, while 1024 x 768 (0.75) differs
        // by 0.1875 and is greyed. The zero checks keep the divisions defined.
        enable = !AppliedSettings.aspectRatio ||
                 (bw && RootWidth() && std::fabs(double(bh) / bw - double(RootHeight()) / RootWidth()) < 0.01);
    }
    Grey(system, 1268, !enable);
}

}  // namespace

void UpdateClientMenuState(HWND window) {
    if (!window) return;
    HMENU system = GetSystemMenu(window, FALSE);
    const bool single = WindowMode.load() == 0;
    // A viewer's menu has only the scaling and full-screen items to keep current, so the rest is
    // skipped.
    if (S.viewer) {
        Grey(system, 34061, false);
        Check(system, 34061, AppliedSettings.scalingMode == 1);
        UpdateFullScreenMenuItem(window);
        return;
    }
    Grey(system, 632, !single || !ShareSession);
    Grey(system, 630, !S.suspendAllowed);
    Check(system, 34158, S.alwaysOnTop);
    Check(system, 34058, S.showBackdrop);
    if (!single) {
        Grey(system, 34061, true);
        Grey(system, 34158, true);
        Grey(system, 34162, false);
    } else {
        Grey(system, 34061, false);
        Check(system, 34061, AppliedSettings.scalingMode == 1);
        Grey(system, 34162, true);
    }
    Check(system, 34151, AppliedSettings.rootMouseToX != 0);
    Check(system, 550, AppliedSettings.sendTouchEventsToX != 0);
    Check(system, 552, KeyboardFollowsWindows());
    Grey(system, 664, KeyboardFollowsWindows());
    Check(system, 34162, S.trayIconShown);
    if (Setting("DisableClientMenues", 0))
        for (UINT p = single ? 8 : 2; p <= (single ? 12u : 6u); ++p) GreyAt(system, p, true);
    // Greyed when tracing is not allowed, and also while a trace, its manager or the progress
    // dialog is already active.
    Grey(system, 634, Setting("Trace", 1) == 0 || ServerTraceOn || TraceManagerOpen || ProgressDialogShown);
    if (single)
        CheckMenuItem(system, 8,
                      MF_BYPOSITION | (RootGeometry.fullScreen && S.fullScreenOn ? MF_CHECKED : MF_UNCHECKED));
    if (Setting("DisableMainWindowExit", 0)) Grey(M.file.menu, kFileExit, true);
    UpdateFullScreenMenuItem(window);
    DrawMenuBar(window);
}

void EnableViewLogMenuItem(bool enable) {
    // The Tools pop-up serves the system menu and the full-screen menu alike.
    if (Setting("ViewSessionLog", 1) == 0) return;
    // Reached only when the setting allows the log, so enabling here cannot undo the greying made
    // at build time.
    Grey(M.tools.menu, 653, !enable);
}

void UpdatePresenterEditMenu() {
    HWND window = MainHwnd();
    if (!window || !M.edit.menu || (S.viewer && !Setting("ShowPresenterEditMenu", 0))) return;
    // The Edit pop-up by its handle: its position moves with the items before it.
    HMENU system = GetSystemMenu(window, FALSE);
    const int count = GetMenuItemCount(system);
    for (int i = 0; i < count; ++i)
        if (GetSubMenu(system, i) == M.edit.menu) {
            // The whole pop-up is greyed or enabled by who has control; the items inside keep
            // their own states.
            EnableMenuItem(system, UINT(i), MF_BYPOSITION | (S.hasControl ? MF_ENABLED : MF_GRAYED));
            return;
        }
}

// Only records the switches, and a false argument never clears one. The menus take them into
// account at the next build.
void SetMenuServerSwitches(bool fileTransferOff, bool featuresOff) {
    FileTransferServerOff = FileTransferServerOff || fileTransferOff;
    FeaturesServerOff = FeaturesServerOff || featuresOff;
}

}  // namespace kvlc::display

// These global entry points act on the main window; while there is none, the functions behind them
// return at once.
void BuildClientMenus() { kvlc::display::BuildClientMenus(kvlc::display::MainHwnd()); }
void UpdateClientMenuState() { kvlc::display::UpdateClientMenuState(kvlc::display::MainHwnd()); }
void EnableViewLogMenuItem(bool enable) { kvlc::display::EnableViewLogMenuItem(enable); }
void SetFileManagerServerDisabled() { kvlc::display::SetMenuServerSwitches(true, false); }
void SetClientFeaturesServerDisabled() { kvlc::display::SetMenuServerSwitches(false, true); }
