// GL single and vendor-private requests.
#include "glx/GlxSingle.h"

namespace kvlc::glx {

void InstallGlxSingleHandlers(GlxHandlerPair*, GlxHandlerPair*) {}

}  // namespace kvlc::glx
