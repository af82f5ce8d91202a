// Memory layout of one pixel, shared by the image coder, the pixel routines and JPEG coding.
#pragma once

#include <cstdint>

enum PixelOrder : int32_t {
    PixelOrderRGB = 0,   // R, G, B
    PixelOrderBGR = 1,   // B, G, R
    PixelOrderRGBX = 2,  // R, G, B, X
    PixelOrderBGRX = 3,  // B, G, R, X
    PixelOrderXRGB = 4,  // X, R, G, B
    PixelOrderXBGR = 5,  // X, B, G, R
};

// Byte positions of the channels of an order; x is -1 for the 3-byte orders.
struct PixelLayout {
    int r, g, b, x, bytes;
};

inline constexpr PixelLayout kPixelLayouts[6] = {
    {0, 1, 2, -1, 3}, {2, 1, 0, -1, 3}, {0, 1, 2, 3, 4}, {2, 1, 0, 3, 4}, {1, 2, 3, 0, 4}, {3, 2, 1, 0, 4},
};

inline constexpr bool PixelOrderValid(int32_t order) { return order >= 0 && order <= 5; }

// Bytes per pixel of an order, 0 for an invalid order.
inline constexpr int PixelOrderBytes(int32_t order) { return PixelOrderValid(order) ? kPixelLayouts[order].bytes : 0; }
