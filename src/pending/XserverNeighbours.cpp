// Least forms of what the X server core needs of the display layer, the composite and damage
// layers and the GLX server, until they are built.
#include "xserver/NeighbourServices.h"

namespace kvlc::xserver {

int32_t ServerChangeFlag = 0;
int32_t OwnConfigureFlag = 0;
int32_t GlxUsedFlag = 0;

CompositeWindowPrivate* CompositePrivateOf(WindowRecord*) { return nullptr; }
WindowRecord* ChildHeadHook(WindowRecord*) { return nullptr; }
void AddDrawableDamage(WindowRecord*, Region*, int, int) {}
void FlushPendingDamage(WindowRecord*) {}
int32_t GlxReadyFlag = 0;

bool DisplayScreenInit(int, ScreenRecord*) { return false; }
void sendExpose(uint32_t, int, const XRectangle*) {}
void RefreshPointerCursor() {}
void UpdateWindowShapeRgn(WindowRecord*) {}
void FocusTopLevelHwnd(WindowRecord*) {}
int ApplySizeHints(WindowRecord*, int, int, int*, int*) { return 0; }
void RepaintColormapWindows(uint32_t) {}

}  // namespace kvlc::xserver
