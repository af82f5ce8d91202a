// Least form of what the trace switch needs of the session dialogs until they are built.
#include "shell/DesktopServices.h"

std::atomic<bool> ShowTraceManagerPending{false};
