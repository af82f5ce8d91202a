/*
 * Turns edit-menu ids into calls on the given dispatcher or on the window-image services, and
 * holds the automatic copy and the trace switch. Selection and image copies share their
 * destination numbers: 0 is the clipboard, 2 a file and 3 the printer. No state is kept here; the
 * trace flag lives in the dispatcher.
 */
#include "shell/DesktopCommands.h"

#include "foundation/util/SettingsStore.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DesktopServices.h"

bool RunEditMenuCommand(ZelDispatcher& dispatcher, uint32_t command, void* window) {
    switch (command) {
        case kEditCopyXSelToClipboard: dispatcher.requestCopyXSel(0, nullptr); return true;
        case kEditCopyXSelToPrinter: dispatcher.requestCopyXSel(3, window); return true;
        case kEditCopyXSelToFile: dispatcher.requestCopyXSel(2, window); return true;
        case kEditPasteClipboardToXSel: dispatcher.pasteClipboardToXSel(true); return true;
        case kEditPasteFileToXSel: dispatcher.pasteFileToXSel(window); return true;
        case kEditCopyAllToClipboard: CopyWindowImage(window, 0); return true;
        case kEditCopyAllToPrinter: CopyWindowImage(window, 3); return true;
        case kEditCopyAllToFile: CopyWindowImage(window, 2); return true;
        case kEditCopyRectToClipboard:
        case kEditCopyRectToPrinter:
        case kEditCopyRectToFile: {
            static constexpr int32_t kDestination[] = {0, 3, 2};
            CaptureRunning.store(true);
            // The three ids follow one another, so the offset picks the destination: 156 - 155 = 1
            // gives 3, the printer. The table has to change with the order of the enum.
            CopyRectangleImage(window, kDestination[command - kEditCopyRectToClipboard]);
            return true;
        }
        case kEditClearXSelection:
            // Without a writer nothing is sent, but the result is still true because the id is an
            // edit-menu command.
            if (WQPRequestWriter* writer = dispatcher.requestWriter)
                writer->push(new WQPClientRequest(writer->majorOpcode(), kMorvoPlainClearSelection));
            return true;
        default: return false;
    }
}

void AutoCopyXSelection(ZelDispatcher& dispatcher) {
    if (LaunchJoinedSession.load() && SessionControlValue.load() == 1 &&
        SettingsGetInt("ShowPresenterEditMenu", 0) == 0)
        return;
    dispatcher.requestCopyXSel(1, nullptr);
}

bool ToggleServerTrace(ZelDispatcher& dispatcher) {
    dispatcher.traceRequested = !dispatcher.traceRequested;
    dispatcher.setServerTrace(dispatcher.traceRequested);
    UpdateClientMenuState();
    return dispatcher.traceRequested;
}
