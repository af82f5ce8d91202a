// Message 120: the RENDER sub-ops decoded, their resources looked up, and the picture and glyph
// layers called. Notifier thread; returns 0 or an X error code (there is no reply).
#pragma once

#include <cstdint>

namespace kvlc::render {

uint8_t HandleRender(const uint8_t* payload, uint32_t length);

}  // namespace kvlc::render
