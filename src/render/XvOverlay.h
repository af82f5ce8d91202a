// The overlay back-end over the display driver (render/OverlayDriver.h): one adaptor per display
// device, with one port when the device overlays or blits FourCC surfaces. Put image copies the
// visible rows into an off-screen surface of the image's FourCC and blits it, clipped to the X
// window's native window, onto the primary surface; the surface's colour controls are attributes
// 1-7. Portable; notifier thread only.
#pragma once

#include "render/Xv.h"

namespace kvlc::render {

// The display devices as descriptions (kind 0), null without a driver or any device; each freed
// by FreeOverlayDevice (its surfaces, COM objects and device).
XvAdaptorDesc* EnumOverlayDevices();
void FreeOverlayDevice(XvAdaptorDesc* device);

// The best size of a video shown in a drawable: the drawable's, but at least a sixteenth of the
// video on each axis.
int XvBestSize(ScreenRecord* screen, bool motion, int videoW, int videoH, int drawW, int drawH, unsigned* width,
               unsigned* height, void* deviceState);

}  // namespace kvlc::render
