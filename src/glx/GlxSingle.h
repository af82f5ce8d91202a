// GL single and vendor-private requests: their handler pairs. Notifier thread; portable.
#pragma once

#include "glx/GlxServer.h"

namespace kvlc::glx {

// Fills the rows of the GL single requests (minors 101-166) and of the GL vendor codes.
void InstallGlxSingleHandlers(GlxHandlerPair* single, GlxHandlerPair* vendor);

}  // namespace kvlc::glx
