// Start-up of the OpenMP workers that run the composite's strips. Neutral header (both worlds).
#pragma once

namespace kvlc::xserver {

// Sets "OMP_WAIT_POLICY" to passive in the process environment and starts the OpenMP runtime, which
// reads it then: idle workers sleep instead of spinning. Main thread, before any OpenMP use.
void PrepareCompositeThreads();

}  // namespace kvlc::xserver
