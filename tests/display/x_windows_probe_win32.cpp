// Reads the native side of the client's X windows from another Wine process: one line per window of
// the two X window classes, top first in the z-order (EnumWindows):
//   <id> <visible> <iconic> <topmost> <framed> <window left top right bottom> <client left top right bottom>
// the id (hex) from the window's user data (0 for the main window), flags as 0/1 ("framed": a
// caption), rectangles on the screen. A final line "end" tells a complete listing. Output to
// standard output (a file).
// x_windows_probe post <id> <message> <wParam> <lParam> instead posts the message to the visible
// native window holding the X id, or to the client's main window for id 0 (numbers as C literals);
// exit 1 when there is none.
// x_windows_probe moving <id>: exit 0 while that window's thread runs a move or size loop for it,
// 2 otherwise, 1 when there is no such window.
// x_windows_probe cursor <x> <y>: sets the cursor position (Wine learns the pointer's place only
// from events on its own windows).
// x_windows_probe serve: takes commands from standard input, a line each (the arguments above, an
// empty line for the listing), and ends each answer with "done <exit code>": one Wine process start
// for a whole test instead of one a look. Ends at the end of its input.
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

BOOL CALLBACK Report(HWND hwnd, LPARAM) {
    WCHAR name[32];
    const int n = GetClassNameW(hwnd, name, 32);
    if (n <= 0 || (lstrcmpW(name, L"Orvane X Window") != 0 && lstrcmpW(name, L"Orvane Native X Window") != 0))
        return TRUE;
    RECT window{}, client{};
    GetWindowRect(hwnd, &window);
    GetClientRect(hwnd, &client);
    POINT corner{0, 0};
    ClientToScreen(hwnd, &corner);
    const LONG style = GetWindowLongW(hwnd, GWL_STYLE), ex = GetWindowLongW(hwnd, GWL_EXSTYLE);
    std::printf("%llx %d %d %d %d %d %d %d %d %d %d %d %d\n",
                static_cast<unsigned long long>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)), IsWindowVisible(hwnd) ? 1 : 0,
                IsIconic(hwnd) ? 1 : 0, (ex & WS_EX_TOPMOST) ? 1 : 0, (style & WS_CAPTION) == WS_CAPTION ? 1 : 0,
                int(window.left), int(window.top), int(window.right), int(window.bottom), int(corner.x), int(corner.y),
                int(corner.x + client.right), int(corner.y + client.bottom));
    return TRUE;
}

struct Target {
    unsigned long long id;
    HWND hwnd;
};

BOOL CALLBACK FindId(HWND hwnd, LPARAM lParam) {
    auto* target = reinterpret_cast<Target*>(lParam);
    WCHAR name[32];
    const int n = GetClassNameW(hwnd, name, 32);
    if (target->id == 0) {
        if (n <= 0 || lstrcmpW(name, L"ZelMainWindow") != 0) return TRUE;
        target->hwnd = hwnd;
        return FALSE;
    }
    if (n <= 0 || (lstrcmpW(name, L"Orvane X Window") != 0 && lstrcmpW(name, L"Orvane Native X Window") != 0) ||
        !IsWindowVisible(hwnd) || static_cast<unsigned long long>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)) != target->id)
        return TRUE;
    target->hwnd = hwnd;
    return FALSE;
}

int Run(int argc, char** argv) {
    if (argc == 4 && lstrcmpA(argv[1], "cursor") == 0)
        return SetCursorPos(std::atoi(argv[2]), std::atoi(argv[3])) ? 0 : 1;
    const bool post = argc == 6 && lstrcmpA(argv[1], "post") == 0;
    if (post || (argc == 3 && lstrcmpA(argv[1], "moving") == 0)) {
        Target target{std::strtoull(argv[2], nullptr, 0), nullptr};
        EnumWindows(FindId, reinterpret_cast<LPARAM>(&target));
        if (!target.hwnd) return 1;
        if (!post) {
            GUITHREADINFO info{};
            info.cbSize = sizeof(info);
            if (!GetGUIThreadInfo(GetWindowThreadProcessId(target.hwnd, nullptr), &info)) return 1;
            return (info.flags & GUI_INMOVESIZE) && info.hwndMoveSize == target.hwnd ? 0 : 2;
        }
        return PostMessageW(target.hwnd, UINT(std::strtoul(argv[3], nullptr, 0)),
                            WPARAM(std::strtoull(argv[4], nullptr, 0)), LPARAM(std::strtoll(argv[5], nullptr, 0)))
                   ? 0
                   : 1;
    }
    EnumWindows(Report, 0);
    std::printf("end\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || lstrcmpA(argv[1], "serve") != 0) return Run(argc, argv);
    char line[512];
    while (std::fgets(line, sizeof line, stdin)) {
        char* args[8] = {argv[0]};
        int count = 1;
        for (char* word = std::strtok(line, " \t\r\n"); word && count < 8; word = std::strtok(nullptr, " \t\r\n"))
            args[count++] = word;
        const int code = Run(count, args);
        std::printf("done %d\n", code);
        std::fflush(stdout);
    }
    return 0;
}
