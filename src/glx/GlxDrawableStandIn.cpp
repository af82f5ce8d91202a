// The least form of the GL drawables' staleness test until the WGL binding is built: every
// drawable counts as moved, so ForceCurrentContext always binds again.
#include "glx/GlxServer.h"

namespace kvlc::glx {

bool IsGlDrawableStale(const GlDrawable*) { return true; }

}  // namespace kvlc::glx
