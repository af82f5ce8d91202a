// Program entry. The launcher and the session road are not built yet: the program reports
// that and exits.
#include <windows.h>

#include <cstdio>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    fputs("kvlc: the session client cannot connect yet.\n", stderr);
    return 1;
}
