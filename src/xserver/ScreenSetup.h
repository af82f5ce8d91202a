// Screen set-up helpers: visual registrations, visual and depth lists, pixmap headers and the
// screen pixmap.
#pragma once

#include "xserver/Screen.h"

#include <cstdint>

namespace kvlc::xserver {

struct DepthVisualTypes {
    DepthVisualTypes* next;
    int32_t depth;
    int32_t bitsPerRgb;
    int32_t classMask;
    int32_t visualCount;
    int32_t preferredClass;
    uint32_t redMask, greenMask, blueMask;
};

int AddDepthVisualTypes(int depth, int classMask, int bitsPerRgb, int preferredClass, uint32_t redMask,
                        uint32_t greenMask, uint32_t blueMask);
// Registrations not yet consumed (for tests).
const DepthVisualTypes* PendingDepthVisualTypes();
void ClearDepthVisualTypes();
// Pixmap formats of the screen set-up, used for the default registrations.
int BuildVisualsAndDepths(Visual** visuals, Depth** depths, int* visualCount, int* depthCount, int* rootDepth,
                          uint32_t* defaultVisual);
bool SetPixmapHeader(PixmapRecord* pixmap, int width, int height, int depth, int bitsPerPixel, int stride,
                     void* pixels);
bool FinishScreenSetup(ScreenRecord* screen);
PixmapRecord* GetScreenPixmap(ScreenRecord* screen);
void SetScreenPixmap(PixmapRecord* pixmap);

}  // namespace kvlc::xserver
