// Least forms of what the application shell needs of the display layer, until it is built: no
// client windows. Test programs
// link doubles that answer as a test sets instead.
#include "shell/KeyboardHook.h"

bool KeyboardHookIsClientWindow(void*) { return false; }
