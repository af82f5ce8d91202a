// The display layer's start-up step (main thread, before the desktop is initialised): the server
// client and resource types of the X core, the display environment and the window classes.
// Neutral header.
#pragma once

#include <cstdint>

// 0, or -1 when the server client record could not be made.
int32_t InitDisplay(void* instance);

namespace kvlc::display {
// Win32: registers the layer's seven window classes, each with its own procedure. A class that
// cannot be registered, or that exists with another procedure, is logged as an error and left
// out; one registered before with the same procedure counts as registered. The count left out.
int RegisterDisplayClasses(void* instance);
// Win32: animated cursors step on thread timers (SetTimer without a window) of the thread that
// shows them, whose message loop runs the ticks. Called by InitDisplay.
void InstallAnimCursorTimers();
// Win32: the layer's services for the GLX server (GlxDisplayHooks). Called by InitDisplay.
void InstallGlxDisplay();
// Win32: DirectDraw 7 as the display driver of the Xv overlay back-end. Called by InitDisplay.
void InstallOverlayDriver();
}  // namespace kvlc::display
