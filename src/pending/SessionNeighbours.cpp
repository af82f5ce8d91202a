// Least forms of what the session road needs of subsystems not built yet: the display layer, the
// desktop object's join id, the input state of the application shell. Test programs link this file
// too.
#include "protocol/session/SessionServices.h"

#include "foundation/util/SettingsStore.h"

int32_t WindowsDesktopFlag = 0;
std::string DesktopJoinId;
