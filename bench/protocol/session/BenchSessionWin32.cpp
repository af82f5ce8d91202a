// Win32 side of the receive bench under Wine: the program's worker threads and batch-queue waits
// (the consumer's pop also waits on its thread's window messages), installed before main.
#include <windows.h>

#include "foundation/util/Win32Foundation.h"
#include "protocol/WQPRequestWriter.h"

namespace {

struct Setup {
    Setup() {
        InstallWin32Foundation();
        InstallWQPWin32Platform();
    }
} g_setup;

}  // namespace
