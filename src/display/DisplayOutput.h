// The output description of the display (pixmap formats), for the start-up step. Neutral header.
#pragma once

namespace kvlc::display {

// Fills the output description's six pixmap formats (the core's pixmap formats follow them).
void LoadOutputDescription();

}  // namespace kvlc::display
