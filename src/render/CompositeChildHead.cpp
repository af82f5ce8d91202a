// The composite layer keeps no window of its own above the children of a parent: new and
// reparented children go on top.
#include "xserver/NeighbourServices.h"

namespace kvlc::xserver {

// Weak: test programs link a double that answers as a test sets.
__attribute__((weak)) WindowRecord* ChildHeadHook(WindowRecord*) { return nullptr; }

}  // namespace kvlc::xserver
