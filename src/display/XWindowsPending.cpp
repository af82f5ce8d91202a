// Least forms of the top-level operations the X window code calls before they are built.
#include "display/XWindows.h"

namespace kvlc::display {

}  // namespace kvlc::display
