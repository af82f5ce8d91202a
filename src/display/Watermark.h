// The watermark's style and tiling from the session's settings (the portable half of the
// watermark; the drawing is WatermarkWin32.cpp). Settings are read at every redraw. Portable;
// the thread that owns the X windows. Bad settings give the documented defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/CopyAudit.h"

namespace kvlc::display {

// A colour of the watermark's name table (compared exactly); black for another name.
OverlayColour WatermarkColour(const std::string& name);
// The alpha of "WatermarkOpacity" (percent x 256 / 100; outside 0..255 gives 100; absent, a text
// without content or another JSON type gives 76).
uint8_t WatermarkAlpha();
// The tile side: the monitor's width / 8, 6, 4 or 2 for "small", "medium", "large", "xlarge",
// else 180; 180 too when the monitor's width gives no tile.
int32_t WatermarkTileSize(const std::string& sizeName, int32_t monitorWidth);
// Points: "WatermarkFontSize" when non-zero, else tile / 40; never below 8.
int32_t WatermarkFontSize(int32_t setting, int32_t tile);

struct WatermarkStyle {
    std::string text;  // the server's text, cut to 256 bytes (drawn as is; "\n" is its only escape)
    OverlayColour colour{0, 0, 0};
    uint8_t alpha = 76;
    int32_t tile = 180;
    std::string fontName;  // empty: the default family
    int32_t fontSize = 8;
    bool operator==(const WatermarkStyle&) const = default;
};
// The style for a window on a monitor of that width, with the server's text.
WatermarkStyle ReadWatermarkStyle(const std::string& text, int32_t monitorWidth);
// "WatermarkMinW" and "WatermarkMinH": whether a client area of that size gets a watermark.
bool WatermarkFits(int32_t width, int32_t height);

// The origins of the copies across a client area: rows i and columns j from 0 while i <= (T / 2 +
// H) / T and j <= (T / 2 + W) / T, at ((T - box height) / 2 + j T, i T - (T - box height) / 2).
std::vector<TextOrigin> WatermarkOrigins(int32_t tile, int32_t width, int32_t height, float boxHeight);

}  // namespace kvlc::display
