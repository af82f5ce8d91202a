/*
 * Defines the single shared DisplayScale record that other display code uses.
 */
#include "display/DisplayNative.h"

namespace kvlc::display {

DisplayScaleRecord DisplayScale;

}  // namespace kvlc::display
