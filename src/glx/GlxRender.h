// Render commands: the size table of the render rows, the variable-size rules, and the decoders
// of both byte orders. Decoders call GL through CurrentGlDispatch; they rely on the walker's
// length check and read and write only inside the command body. Notifier thread; portable.
#pragma once

#include "glx/GlxServer.h"

namespace kvlc::glx {

extern const GlxRenderSize kGlxRenderSizes[kGlxRenderRows];
extern const GlxVariableSize kGlxVariableSizes[];
// Fills the decoder pairs of the render rows.
void InstallGlxRenderDecoders(GlxRenderPair* table);

}  // namespace kvlc::glx
