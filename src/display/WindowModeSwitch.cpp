// The window-mode switch, the desktop backdrop and the virtual desktops of top-levels.
#include "display/WindowModeSwitch.h"

namespace kvlc::display {

bool modeSwitchGuard = false;

}  // namespace kvlc::display
