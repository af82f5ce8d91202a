// Every Win32 test program starts with the foundation connected to Win32.
#include "foundation/util/Win32Foundation.h"

namespace {
struct Setup {
    Setup() { InstallWin32Foundation(); }
} g_setup;
}  // namespace
