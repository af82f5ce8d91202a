// Render command sizes and decoders.
#include "glx/GlxRender.h"

namespace kvlc::glx {

const GlxRenderSize kGlxRenderSizes[kGlxRenderRows] = {};
const GlxVariableSize kGlxVariableSizes[] = {nullptr};

void InstallGlxRenderDecoders(GlxRenderPair*) {}

}  // namespace kvlc::glx
