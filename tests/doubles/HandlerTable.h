// A test program's handler table: entry n forwards to TestHandlers[n], which a test sets and
// TestHandlersReset() puts back to the shared stub. Portable; the test thread only.
#pragma once

#include "protocol/session/ZelDispatcher.h"

extern MorvoMessageHandler TestHandlers[kMorvoHandlerCount];
void TestHandlersReset();
