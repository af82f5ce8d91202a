// The desktop's edit menu, clipboard notice, keyboard file and trace switch on the first desktop's
// dispatcher.
#include <windows.h>

#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DesktopCommands.h"
#include "shell/DesktopSenders.h"
#include "shell/DesktopServices.h"
#include "shell/KeyboardLayout.h"
#include "shell/ZelDesktop.h"

namespace {

// Null both without a desktop and for a desktop that has no dispatcher, so callers have one
// pointer to test.
ZelDispatcher* DesktopDispatcher() {
    ZelDesktop* desktop = getDesktop();
    return desktop ? desktop->getDispatcher() : nullptr;
}

}  // namespace

bool onEditMenuCommand(uint32_t command, void* window) {
    ZelDispatcher* dispatcher = DesktopDispatcher();
    return dispatcher && RunEditMenuCommand(*dispatcher, command, window);
}

void onClipboardUpdate() {
    if (LaunchJoinedSession.load()) return;
    if (ZelDispatcher* dispatcher = DesktopDispatcher()) dispatcher->clipboardChanged();
}

void sendKeyboardFile(bool force) {
    // The check stands first so that it also runs for a forced send; with the operands swapped,
    // `force` would skip it.
    if (!checkKeyboardLayoutChange() && !force) return;
    if (getDesktop()) sendKeyboardFileUpdate(ChosenKeyboardFile(), RememberedKeyboardLayout());
}

void ZelDesktop::autoCopyXSelection() {
    if (dispatcher) AutoCopyXSelection(*dispatcher);
}

void ZelDesktop::toggleTraceCapture() {
    // ToggleServerTrace returns the new state, so the question about the trace file comes when the
    // trace has just been switched off, not when it starts.
    if (dispatcher && !ToggleServerTrace(*dispatcher)) ShowTraceFileQuestion();
}

void ToggleTraceCapture() {
    if (ZelDesktop* desktop = getDesktop()) desktop->toggleTraceCapture();
}

void TraceManagerForTrace(bool on) {
    if (ZelDesktop* desktop = getDesktop()) desktop->traceManagerShown = false;
    if (!on) {
        closeTraceManagerDialog();
    } else if (GetMainWindow()) {
        showTraceManagerDialog();
    } else {
        // With no main window to show the dialog on, the wish is kept in a flag instead.
        ShowTraceManagerPending.store(true);
    }
}
