// Reads the native side of the client's X windows from another Wine process: one line per window of
// the two X window classes, top first in the z-order (EnumWindows):
//   <id> <visible> <iconic> <topmost> <framed> <window left top right bottom> <client left top right bottom>
// the id (hex) from the window's user data (0 for the main window), flags as 0/1 ("framed": a
// caption), rectangles on the screen. A final line "end" tells a complete listing. Output to
// standard output (a file).
#define NOMINMAX
#include <windows.h>

#include <cstdio>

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

}  // namespace

int main() {
    EnumWindows(Report, 0);
    std::printf("end\n");
    std::fflush(stdout);
    return 0;
}
