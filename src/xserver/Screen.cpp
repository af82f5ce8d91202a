#include "xserver/Screen.h"

namespace kvlc::xserver {

ScreenRecord* Screens[MaxScreens] = {};
int ScreenCount = 0;
OutputDescription Output = {};
PixmapFormat PixmapFormats[33] = {};
int32_t ServerGeneration = 0;
bool (*DisplayScreenInit)(int index, ScreenRecord* screen) = nullptr;

void SetPixmapFormat(const OutputFormat& f) {
    if (f.depth > 32 || f.bitsPerPixel == 0) return;
    PixmapFormat& p = PixmapFormats[f.depth];
    int bpp = f.bitsPerPixel, pad = f.scanlinePad;
    p.padRoundUp = pad / bpp - 1;
    if (pad < bpp) {
        p.log2PixelsPerPadUnit = -1;
    } else {
        int l = 0;
        for (int v = pad / bpp; v > 1; v >>= 1) ++l;
        p.log2PixelsPerPadUnit = l;
    }
    p.log2BytesPerPadUnit = pad == 8 ? 0 : pad == 16 ? 1 : 2;
    p.notPowerOfTwo = (bpp == 24 || bpp == 12) ? 1 : 0;
    p.bytesPerPixel = bpp == 24 ? 3 : bpp == 12 ? -1 : 0;
    p.bitsPerPixel = bpp;
}

void LoadPixmapFormats() {
    int n = Output.pixmapFormatCount;
    if (n < 0) n = 0;
    if (n > 8) n = 8;
    for (int i = 0; i < n; ++i) SetPixmapFormat(Output.formats[i]);
}

int PixmapBytePad(int width, int depth) {
    if (depth < 0 || depth > 32) return 0;
    const PixmapFormat& p = PixmapFormats[depth];
    if (p.bitsPerPixel == 0) return 0;
    if (p.notPowerOfTwo) return (((width + 1) * p.bytesPerPixel) >> p.log2BytesPerPadUnit) << p.log2BytesPerPadUnit;
    if (p.log2PixelsPerPadUnit < 0) return 0;
    return ((width + p.padRoundUp) >> p.log2PixelsPerPadUnit) << p.log2BytesPerPadUnit;
}

int BitsPerPixelOfDepth(int depth) {
    int n = Output.pixmapFormatCount;
    for (int i = 0; i < n && i < 8; ++i)
        if (Output.formats[i].depth == depth) return Output.formats[i].bitsPerPixel;
    return 0;
}

}  // namespace kvlc::xserver
