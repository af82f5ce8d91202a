// Least form of what the X server core needs of the composite layer's window list until it is
// built: no redirected children ahead of a window's own. Test programs link a double instead.
#include "xserver/NeighbourServices.h"

namespace kvlc::xserver {

WindowRecord* ChildHeadHook(WindowRecord*) { return nullptr; }

}  // namespace kvlc::xserver
