// Drives the client's file and print manager and its other transfer windows from another Wine
// process, as a user would, through window messages: file_manager_probe <script> <out>. Each line
// of the UTF-8 script is a step on the current window (the manager unless a step found another):
//   wait <seconds> [caption]  waits for a visible window whose caption starts so (default "File and
//                             Print Manager") and makes it the current window
//   find <seconds> <class>    the same for a window of that class (a message-only one too: a
//                             thread's hidden receiver, which is never visible)
//   dialog <seconds> <id>     the same for a visible dialog holding a control of that id, other
//                             than the current window (the next of a row of questions)
//   gone <seconds> [caption]  waits until no visible window's caption starts so (default: as the
//                             last wait)
//   filename <text>           types the file name of a save dialog
//   documents / desktop       writes the Unix path of the documents / desktop folder
//   rect                      writes the current window's client area on the screen (left top
//                             right bottom)
//   rows <list>               writes "name<TAB>date<TAB>size<TAB>selected" per row of list view <list>
//   select <list> <a>|<b>...  selects exactly the rows with those names
//   command <id>              posts WM_COMMAND <id> to the manager
//   press <id>                sends WM_COMMAND <id> to the current window and waits until it is
//                             handled
//   key <list> <vk>           posts the key's WM_KEYDOWN to list view <list> (or any control)
//   focus <id>                posts the dialog's move of the focus to control <id> (WM_NEXTDLGCTL)
//   settext <id> <text>       sets the text of control <id>
//   pick <id> <index>         chooses item <index> of combo box <id> as the user would
//   text <id> / enabled <id>  writes the control's text / 1 or 0
//   title                     writes the current window's caption
//   position <id>             writes the position of progress bar <id>
//   label <list> <text>       types <text> into the label being edited in list view <list> (after
//                             a key that starts the edit) and ends the edit with Enter
//   close                     posts WM_CLOSE to the manager
//   click <x> <y>             posts a left-button press and release at (x, y) of the current
//                             window's client area
//   drag <x0> <y0> <x1> <y1>  posts a left-button press at (x0, y0), then a move to and the
//                             release at (x1, y1) of the current window's client area
//   layered                   writes "layered <width> <height>" per visible layered child of
//                             the current window (its client size)
// List view items live in the client's memory: their texts are read through a buffer allocated in
// that process. Exit 0 on success; otherwise the number of the script line that failed.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "HelperFilesWin32.h"

namespace {

HWND g_manager = nullptr, g_previous = nullptr;
std::string g_caption = "File and Print Manager", g_class;
int g_control = 0;    // looked for by a dialog's control instead, when not 0
DWORD g_process = 0;  // the client's process, from the first window found: other tests' windows are passed over

BOOL CALLBACK FindManager(HWND window, LPARAM) {
    WCHAR text[256] = {};
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (g_process && process != g_process) return TRUE;
    if (g_control) {
        GetClassNameW(window, text, 256);
        if (Utf8(reinterpret_cast<char16_t*>(text)) != "#32770" || !GetDlgItem(window, g_control) ||
            !IsWindowVisible(window) || window == g_previous)
            return TRUE;
        g_manager = window;
        g_process = process;
        return FALSE;
    }
    if (g_class.empty())
        GetWindowTextW(window, text, 256);
    else
        GetClassNameW(window, text, 256);
    const std::string found = Utf8(reinterpret_cast<char16_t*>(text));
    if ((g_class.empty() ? found.rfind(g_caption, 0) == 0 : found == g_class) && IsWindowVisible(window)) {
        g_manager = window;
        g_process = process;
        return FALSE;
    }
    return TRUE;
}

// A message-only window of class g_class (in the client's process once that is known).
void FindMessageWindow() {
    const std::u16string name = Wide(g_class);
    for (HWND window = nullptr;
         (window = FindWindowExW(HWND_MESSAGE, window, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr));) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (g_process && process != g_process) continue;
        g_manager = window;
        g_process = process;
        return;
    }
}

// The Unix path of a Windows path (Wine's own export), empty when it has none.
std::string UnixPath(const char16_t* path) {
    typedef char*(CDECL * ToUnix)(LPCWSTR);
    const auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    char* unix = toUnix ? toUnix(reinterpret_cast<LPCWSTR>(path)) : nullptr;
    const std::string out = unix ? unix : "";
    if (unix) HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

// A buffer in the manager's process.
struct Remote {
    HANDLE process = nullptr;
    char* base = nullptr;
    explicit Remote(HWND window) {
        DWORD id = 0;
        GetWindowThreadProcessId(window, &id);
        process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, id);
        if (process) base = static_cast<char*>(VirtualAllocEx(process, nullptr, 8192, MEM_COMMIT, PAGE_READWRITE));
    }
    ~Remote() {
        if (base) VirtualFreeEx(process, base, 0, MEM_RELEASE);
        if (process) CloseHandle(process);
    }
    bool put(size_t at, const void* data, size_t n) {
        return WriteProcessMemory(process, base + at, data, n, nullptr) != 0;
    }
    bool get(size_t at, void* data, size_t n) { return ReadProcessMemory(process, base + at, data, n, nullptr) != 0; }
};

std::string CellText(Remote& remote, HWND list, int row, int column) {
    LVITEMW item = {};
    item.iSubItem = column;
    item.pszText = reinterpret_cast<LPWSTR>(remote.base + 1024);
    item.cchTextMax = 1000;
    const char16_t empty = 0;
    remote.put(1024, &empty, sizeof empty);
    remote.put(0, &item, sizeof item);
    SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), LPARAM(remote.base));
    char16_t text[1001] = {};
    remote.get(1024, text, 2000);
    return Utf8(text);
}

std::vector<std::string> Split(const std::string& text, char at) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(at, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

bool Step(const std::string& line, std::string* out) {
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "wait" || verb == "find" || verb == "dialog") {
        const size_t named = rest.find(' ');
        g_control = verb == "dialog" && named != std::string::npos ? atoi(rest.c_str() + named + 1) : 0;
        if (named != std::string::npos && !g_control) (verb == "wait" ? g_caption : g_class) = rest.substr(named + 1);
        if (verb == "wait") g_class.clear();
        g_previous = g_manager;
        const DWORD until = GetTickCount() + DWORD(atoi(rest.c_str())) * 1000;
        do {
            g_manager = nullptr;
            EnumWindows(FindManager, 0);
            if (!g_manager && verb == "find") FindMessageWindow();
            if (g_manager) return true;
            Sleep(100);
        } while (GetTickCount() < until);
        return false;
    }
    if (verb == "documents" || verb == "desktop") {
        WCHAR folder[MAX_PATH] = {};
        if (!SHGetSpecialFolderPathW(nullptr, folder, verb == "desktop" ? CSIDL_DESKTOPDIRECTORY : CSIDL_PERSONAL,
                                     FALSE))
            return false;
        *out += UnixPath(reinterpret_cast<char16_t*>(folder)) + "\n";
        return true;
    }
    if (verb == "gone") {
        const size_t named = rest.find(' ');
        if (named != std::string::npos) g_caption = rest.substr(named + 1), g_class.clear(), g_control = 0;
        const DWORD until = GetTickCount() + DWORD(atoi(rest.c_str())) * 1000;
        for (;;) {
            g_manager = nullptr;
            EnumWindows(FindManager, 0);
            if (!g_manager) return true;
            if (GetTickCount() > until) return false;
            Sleep(100);
        }
    }
    if (!g_manager) {
        EnumWindows(FindManager, 0);
        if (!g_manager) return false;
    }
    if (verb == "rect") {
        RECT r;
        if (!GetClientRect(g_manager, &r)) return false;
        POINT corner{0, 0};
        ClientToScreen(g_manager, &corner);
        *out += std::to_string(corner.x) + " " + std::to_string(corner.y) + " " + std::to_string(corner.x + r.right) +
                " " + std::to_string(corner.y + r.bottom) + "\n";
        return true;
    }
    if (verb == "filename") {
        // The explorer-style dialog's name field, or the older dialog's edit.
        HWND field = GetDlgItem(g_manager, 1148);
        if (!field) field = GetDlgItem(g_manager, 1152);
        const std::u16string text = Wide(rest);
        return field && SendMessageW(field, WM_SETTEXT, 0, LPARAM(text.c_str()));
    }
    const int id = atoi(rest.c_str());
    const std::string argument = rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
    HWND control = GetDlgItem(g_manager, id);
    if (verb == "rows") {
        if (!control) return false;
        Remote remote(control);
        if (!remote.base) return false;
        const int count = int(SendMessageW(control, LVM_GETITEMCOUNT, 0, 0));
        *out += "rows " + std::to_string(id) + " " + std::to_string(count) + "\n";
        for (int row = 0; row < count; ++row) {
            const bool selected = SendMessageW(control, LVM_GETITEMSTATE, WPARAM(row), LVIS_SELECTED) != 0;
            *out += CellText(remote, control, row, 0) + "\t" + CellText(remote, control, row, 1) + "\t" +
                    CellText(remote, control, row, 2) + "\t" + (selected ? "1" : "0") + "\n";
        }
        return true;
    }
    if (verb == "select") {
        if (!control) return false;
        Remote remote(control);
        if (!remote.base) return false;
        const std::vector<std::string> names = Split(argument, '|');
        const int count = int(SendMessageW(control, LVM_GETITEMCOUNT, 0, 0));
        int chosen = 0;
        for (int row = 0; row < count; ++row) {
            bool wanted = false;
            for (const std::string& name : names) wanted |= name == CellText(remote, control, row, 0);
            LVITEMW item = {};
            item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            item.state = wanted ? LVIS_SELECTED | (chosen == 0 ? LVIS_FOCUSED : 0) : 0;
            remote.put(0, &item, sizeof item);
            SendMessageW(control, LVM_SETITEMSTATE, WPARAM(row), LPARAM(remote.base));
            chosen += wanted;
        }
        return chosen == int(names.size());
    }
    if (verb == "command") return PostMessageW(g_manager, WM_COMMAND, WPARAM(id), 0) != 0;
    if (verb == "press") {
        DWORD_PTR result = 0;
        return SendMessageTimeoutW(g_manager, WM_COMMAND, WPARAM(id), 0, SMTO_NORMAL, 30000, &result) != 0;
    }
    if (verb == "key") {
        if (!control) return false;
        SetForegroundWindow(g_manager);
        const int vk = atoi(argument.c_str());
        return PostMessageW(control, WM_KEYDOWN, WPARAM(vk), 1) != 0;
    }
    if (verb == "focus") return control && PostMessageW(g_manager, WM_NEXTDLGCTL, WPARAM(control), TRUE) != 0;
    if (verb == "settext") {
        const std::u16string text = Wide(argument);
        return control && SendMessageW(control, WM_SETTEXT, 0, LPARAM(text.c_str()));
    }
    if (verb == "pick") {
        if (!control || SendMessageW(control, CB_SETCURSEL, WPARAM(atoi(argument.c_str())), 0) == CB_ERR) return false;
        // A choice in the drop-down list: the selection changes, then ends well.
        SendMessageW(g_manager, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), LPARAM(control));
        SendMessageW(g_manager, WM_COMMAND, MAKEWPARAM(id, CBN_SELENDOK), LPARAM(control));
        return true;
    }
    if (verb == "text") {
        WCHAR text[1024] = {};
        if (!control) return false;
        SendMessageW(control, WM_GETTEXT, 1024, LPARAM(text));
        *out += "text " + std::to_string(id) + " " + Utf8(reinterpret_cast<char16_t*>(text)) + "\n";
        return true;
    }
    if (verb == "enabled") {
        if (!control) return false;
        *out += "enabled " + std::to_string(id) + " " + (IsWindowEnabled(control) ? "1" : "0") + "\n";
        return true;
    }
    if (verb == "position") {
        if (!control) return false;
        *out += "position " + std::to_string(id) + " " + std::to_string(SendMessageW(control, PBM_GETPOS, 0, 0)) + "\n";
        return true;
    }
    if (verb == "title") {
        WCHAR text[1024] = {};
        GetWindowTextW(g_manager, text, 1024);
        *out += "title " + Utf8(reinterpret_cast<char16_t*>(text)) + "\n";
        return true;
    }
    if (verb == "label") {
        if (!control) return false;
        // The edit ends as soon as the client loses the foreground (a window that another program
        // shows meanwhile): the text and the Enter go in as soon as it is there, and a failure
        // says where the foreground went.
        HWND edit = nullptr;
        const DWORD until = GetTickCount() + 10000;
        while (!(edit = HWND(SendMessageW(control, LVM_GETEDITCONTROL, 0, 0))) && GetTickCount() < until) Sleep(1);
        const std::u16string text = Wide(argument);
        if (edit && SendMessageW(edit, WM_SETTEXT, 0, LPARAM(text.c_str()))) {
            SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 1);
            return true;
        }
        WCHAR caption[256] = {};
        DWORD process = 0;
        HWND front = GetForegroundWindow();
        GetWindowThreadProcessId(front, &process);
        GetWindowTextW(front, caption, 256);
        *out += std::string("label: ") + (edit ? "the edit went before the text" : "no edit within 10 s") +
                "; the foreground is " + (process == g_process ? "the client's" : "another program's") + " \"" +
                Utf8(reinterpret_cast<char16_t*>(caption)) + "\"\n";
        return false;
    }
    if (verb == "close") return PostMessageW(g_manager, WM_CLOSE, 0, 0) != 0;
    if (verb == "click") {
        const std::vector<std::string> at = Split(rest, ' ');
        if (at.size() != 2) return false;
        const LPARAM point = MAKELPARAM(atoi(at[0].c_str()), atoi(at[1].c_str()));
        return PostMessageW(g_manager, WM_LBUTTONDOWN, MK_LBUTTON, point) &&
               PostMessageW(g_manager, WM_LBUTTONUP, 0, point);
    }
    if (verb == "layered") {
        for (HWND child = GetWindow(g_manager, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            RECT r{};
            if (!(GetWindowLongW(child, GWL_EXSTYLE) & WS_EX_LAYERED) || !IsWindowVisible(child) ||
                !GetClientRect(child, &r))
                continue;
            *out += "layered " + std::to_string(r.right) + " " + std::to_string(r.bottom) + "\n";
        }
        return true;
    }
    if (verb == "drag") {
        const std::vector<std::string> at = Split(rest, ' ');
        if (at.size() != 4) return false;
        const LPARAM from = MAKELPARAM(atoi(at[0].c_str()), atoi(at[1].c_str()));
        const LPARAM to = MAKELPARAM(atoi(at[2].c_str()), atoi(at[3].c_str()));
        return PostMessageW(g_manager, WM_LBUTTONDOWN, MK_LBUTTON, from) &&
               PostMessageW(g_manager, WM_MOUSEMOVE, MK_LBUTTON, to) && PostMessageW(g_manager, WM_LBUTTONUP, 0, to);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    const std::vector<std::string> lines = Split(ReadAll(argv[1]), '\n');
    std::string out;
    int failed = 0;
    for (size_t i = 0; i < lines.size() && !failed; ++i) {
        if (lines[i].empty()) continue;
        if (!Step(lines[i], &out)) failed = int(i) + 1;
    }
    if (!WriteAll(Wide(argv[2]), out)) return 101;
    return failed;
}
