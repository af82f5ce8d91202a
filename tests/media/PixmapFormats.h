// The pixmap formats image decoding writes into in the media tests and fuzz targets: depths
// 1, 8, 16, 24 (32 bits per pixel) and 32, rows padded to 32 bits.
#pragma once

#include "xserver/Screen.h"

inline void SetTestPixmapFormats() {
    using kvlc::xserver::SetPixmapFormat;
    SetPixmapFormat({1, 1, 32});
    SetPixmapFormat({8, 8, 32});
    SetPixmapFormat({16, 16, 32});
    SetPixmapFormat({24, 32, 32});
    SetPixmapFormat({32, 32, 32});
}
