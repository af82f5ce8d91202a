#include "XserverDoubles.h"

namespace kvlc::xserver {

int32_t ServerChangeFlag = 0;
int32_t OwnConfigureFlag = 0;
int32_t GlxUsedFlag = 0;
int32_t GlxReadyFlag = 0;
XserverDoubleAnswers XserverDoubles;

bool DisplayScreenInit(int index, ScreenRecord* screen) {
    return XserverDoubles.screenInit && XserverDoubles.screenInit(index, screen);
}
WindowRecord* ChildHeadHook(WindowRecord* parent) {
    return XserverDoubles.childHead ? XserverDoubles.childHead(parent) : nullptr;
}
CompositeWindowPrivate* CompositePrivateOf(WindowRecord*) { return nullptr; }
void sendExpose(uint32_t, int, const XRectangle*) {}

void AddDrawableDamage(WindowRecord*, Region*, int, int) {}
void FlushPendingDamage(WindowRecord*) {}
void RefreshPointerCursor() {}
void UpdateWindowShapeRgn(WindowRecord*) {}
void FocusTopLevelHwnd(WindowRecord*) {}
int ApplySizeHints(WindowRecord*, int, int, int*, int*) { return 0; }
void RepaintColormapWindows(uint32_t) {}

}  // namespace kvlc::xserver
