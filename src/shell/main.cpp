// Program entry. The launcher and the session road are not built yet: the program reports
// that and exits.
#include <windows.h>

#include <cstdio>

#include "foundation/util/Win32Foundation.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    InstallWin32Foundation();
    fputs("kvlc: the session client cannot connect yet.\n", stderr);
    return 1;
}
