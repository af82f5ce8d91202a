// The window layer's process-wide flags and texts that the layers below it set and read under
// their own names (the desktop object, the session title, the X window code).
#include "shell/DesktopServices.h"
#include "xserver/NeighbourServices.h"

char MainWindowToolbarText[2][256];
std::atomic<bool> CloseRequestedFlag{false}, CloseInProgressFlag{false}, SuspendInProgressFlag{false},
    SuspendingFlag{false};
std::atomic<bool> ShowTraceManagerPending{false};

namespace kvlc::xserver {

int32_t ServerChangeFlag = 0;
int32_t OwnConfigureFlag = 0;

}  // namespace kvlc::xserver
