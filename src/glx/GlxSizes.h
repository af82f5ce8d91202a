// Guarded size arithmetic of GLX commands and replies, the GL image-size rules and the parameter
// counts of the GL parameter names. Pure functions (the Get* counts ask the current GL through
// CurrentGlDispatch). Every size is signed 32-bit; -1 stands for a command that cannot be valid.
// Portable; notifier thread for the counts that read GL state.
#pragma once

#include <cstdint>

namespace kvlc::glx {

int32_t GlxGuardedMul(int32_t a, int32_t b);
int32_t GlxGuardedAdd(int32_t a, int32_t b);
int32_t GlxPad(int32_t x);
// n values of k bytes, padded to 4.
int32_t GlxValues(int32_t n, int32_t k);
// Bytes of one GL data type: 1, 2, 4 or 8; -1 for others.
int32_t GlxTypeSize(uint32_t type);

// The pixel-store layout an image is read with.
struct GlxPixelStore {
    int32_t rowLength = 0, imageHeight = 0, skipImages = 0, skipRows = 0, skipPixels = 0, alignment = 4;
};
// Bytes of an image laid out by the pixel store, or -1. Beyond the counting rule, -1 also when GL
// would read past the counted bytes: skip pixels that do not fit the row, or an image height
// below the height.
int32_t GlxImageSize(uint32_t format, uint32_t type, uint32_t target, int32_t w, int32_t h, int32_t d,
                     const GlxPixelStore& store);
// Bytes of image data the server returns, rows padded to 4.
int32_t GlxReplyImageSize(uint32_t format, uint32_t type, int32_t w, int32_t h);

// Parameter counts (0 for a name a rule does not know).
uint32_t GlFogParamCount(uint32_t name);
uint32_t GlLightParamCount(uint32_t name);
uint32_t GlLightModelParamCount(uint32_t name);
uint32_t GlMaterialParamCount(uint32_t name);
uint32_t GlTexParameterCount(uint32_t name);
uint32_t GlGetTexParameterCount(uint32_t name);
uint32_t GlTexEnvParamCount(uint32_t name);
uint32_t GlTexGenParamCount(uint32_t name);
uint32_t GlColorTableParameterCount(uint32_t name);   // the set commands: scale and bias
uint32_t GlConvolutionParameterCount(uint32_t name);  // the set commands
uint32_t GlPointParameterCount(uint32_t name);
uint32_t GlMap1Components(uint32_t target);
uint32_t GlMap2Components(uint32_t target);
uint32_t GlGetTexLevelParameterCount(uint32_t name);
uint32_t GlColorTableParamCount(uint32_t name);   // the get queries
uint32_t GlConvolutionParamCount(uint32_t name);  // the get queries
uint32_t GlProgramParamCount(uint32_t name);
// Counts read from the current GL.
uint32_t GlGetParamCount(uint32_t name);
uint32_t GlGetMapCount(uint32_t target, uint32_t query);
uint32_t GlGetPixelMapCount(uint32_t map);

}  // namespace kvlc::glx
