// The full-screen toolbar: a semi-transparent trapezoid bar at the top edge of one monitor with the
// session title and the pin, menu, Ctrl+Alt+Delete, minimise, restore and close buttons; it slides
// out of view unless pinned and back in when the pointer touches the top edge.
// Neutral header; the definitions are Win32. Notifier thread only.
#pragma once

#include <cstdint>

namespace kvlc::display {

// The bar's window (class "Orvane Toggle Window"), null when none exists.
void* FullScreenToolbarWindow();
// Destroys the bar; with `forgetRest` its rest position is forgotten too.
void DestroyToolbar(bool forgetRest);

}  // namespace kvlc::display
