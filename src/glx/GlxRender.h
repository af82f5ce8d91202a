// Render commands: the size table of the render rows, the variable-size rules, and the decoders
// of both byte orders. Decoders call GL through CurrentGlDispatch; they rely on the walker's
// length check and read and write only inside the command body. Notifier thread; portable.
#pragma once

#include "glx/GlxServer.h"

namespace kvlc::glx {

// Filled by InstallGlxRenderDecoders: the size entry of every render row and the rules.
extern GlxRenderSize GlxRenderSizes[kGlxRenderRows];
constexpr int kGlxMaxVariableSizes = 128;
extern GlxVariableSize GlxVariableSizes[kGlxMaxVariableSizes];
// Fills the decoder pairs and size entries of the render rows.
void InstallGlxRenderDecoders(GlxRenderPair* table);

}  // namespace kvlc::glx
