// GL single and vendor-private requests: their handler pairs. Notifier thread; portable.
#pragma once

#include "glx/GlxServer.h"

namespace kvlc::glx {

// Fills the rows of the GL single requests (minors 101-166) and of the GL vendor codes; a handler
// serves both byte orders (it reads the client's flag).
void InstallGlxSingleHandlers(GlxHandlerPair* single, GlxHandlerPair* vendor);
// The pixel-data queries' rows (ReadPixels, texture, stipple, filter, histogram, minmax, colour
// table and compressed-texture images).
void InstallGlxPixelHandlers(GlxHandlerPair* single, GlxHandlerPair* vendor);
// The largest answer a query builds (a request's counts and sizes are capped with BadAlloc).
constexpr int64_t kGlxMaxAnswerBytes = int64_t(64) << 20;
// The most display lists one request makes or names (GenLists' and DeleteLists' range,
// UseXFont's count): GL makes or walks each one, so more is refused with BadValue.
constexpr int32_t kGlxMaxListRange = 65536;
// GL_LIST_INDEX: the list being compiled, 0 when none.
constexpr uint32_t kGlListIndex = 0x0B33;
// Set by the driver context's error callback; pixel queries clear it before their GL query.
extern int32_t GlxGlErrorFlag;

}  // namespace kvlc::glx
