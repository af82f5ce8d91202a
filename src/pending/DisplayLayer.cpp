// Least forms of what the application shell and the X server core need of the display layer,
// until it is built: no client windows, no size hints. Test programs
// link doubles that answer as a test sets instead.
#include "shell/KeyboardHook.h"
#include "xserver/NeighbourServices.h"

bool KeyboardHookIsClientWindow(void*) { return false; }

namespace kvlc::xserver {

int ApplySizeHints(WindowRecord*, int, int, int*, int*) { return 0; }

}  // namespace kvlc::xserver
