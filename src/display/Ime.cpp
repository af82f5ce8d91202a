// The input method's decisions.
#include "display/Ime.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Seam.h"

namespace kvlc::display {

namespace {

Seam<ImeHooks> ImeSeam;

}  // namespace

int32_t ImeMode = 2;
int32_t ImeHalfLineHeight = 0;

int32_t DecideImeMode() {
    // The setting is read only while the mode is 2, so a later change of it has no effect until a
    // reset.
    if (ImeMode == 2) ImeMode = AppliedSettings.cjkProtocol ? 1 : 0;
    return ImeMode;
}

void SetImeHooks(const ImeHooks& hooks) { ImeSeam.set(hooks); }
ImeHooks GetImeHooks() { return ImeSeam.get(); }

// For a spot of (100, 200) and a half line of 8, mode 1 gives (99, 187) and the others (107, 208).
void ImeCompositionPoint(int32_t spotX, int32_t spotY, int32_t halfLine, int32_t* x, int32_t* y) {
    if (WindowMode.load() == 1) {
        *x = spotX - 1;
        *y = spotY - 13;
    } else {
        *x = spotX + 7;
        *y = spotY + halfLine;
    }
}

void ImeResetForTest() {
    ImeMode = 2;
    ImeHalfLineHeight = 0;
}

}  // namespace kvlc::display
