// Least forms of what the desktop object needs of the display layer and of the file and print
// manager, until they are built: no virtual desktops to publish; the toolbar texts are kept for
// none.
#include "shell/DesktopServices.h"

#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "foundation/util/Log.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/ZelDesktop.h"

char MainWindowToolbarText[2][256];

std::atomic<bool> CloseRequestedFlag{false}, CloseInProgressFlag{false}, SuspendInProgressFlag{false},
    SuspendingFlag{false};

void PublishVirtualDesktopWindowList() {}

void ZelDispatcher::requestProxyFileDelete(const std::string& remotePath, uint32_t number) {
    if (WQPRequestWriter* writer = requestWriter)
        writer->push(new XMorvoProxyFileDelete(writer->majorOpcode(), remotePath, number));
}
