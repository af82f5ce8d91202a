#include "display/DisplayNative.h"

namespace kvlc::display {

DisplayScaleRecord DisplayScale;

void UpdateDisplayScale(int scalingMode, bool rootScaled, int clientWidth, int clientHeight, int rootWidth,
                        int rootHeight) {
    DisplayScale = DisplayScaleRecord();
    if (scalingMode != 1 || !rootScaled || clientWidth <= 0 || clientHeight <= 0 || rootWidth <= 0 || rootHeight <= 0)
        return;
    DisplayScale.rootScaled = true;
    DisplayScale.scaleX = double(clientWidth) / rootWidth;
    DisplayScale.scaleY = double(clientHeight) / rootHeight;
    DisplayScale.inverseX = double(rootWidth) / clientWidth;
    DisplayScale.inverseY = double(rootHeight) / clientHeight;
}

}  // namespace kvlc::display
