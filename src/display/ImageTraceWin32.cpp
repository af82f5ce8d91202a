// Win32: the frame-rate trace of the image path reads the system's millisecond timer and writes
// to the debugger.
#include <windows.h>

#include "display/DisplayHandlers.h"

namespace kvlc::display {

namespace {

uint32_t TickMs() { return GetTickCount(); }

void DebugOutput(const char* line) { OutputDebugStringA(line); }

}  // namespace

void InstallImageTrace() {
    ImageTraceHooks h = GetImageTraceHooks();
    h.tickMs = TickMs;
    h.debugOutput = DebugOutput;
    SetImageTraceHooks(h);
}

}  // namespace kvlc::display
