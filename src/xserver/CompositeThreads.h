// Start-up of the OpenMP workers that run the composite's strips. Neutral header (both worlds).
#pragma once

namespace kvlc::xserver {

// Sets "OMP_WAIT_POLICY" to passive and, unless set, "OMP_DYNAMIC" to true in the process
// environment and starts the OpenMP runtime, which reads them then: idle workers sleep instead of
// spinning, and a team has at most as many threads as there are idle processors. Main thread,
// before any OpenMP use.
void PrepareCompositeThreads();

}  // namespace kvlc::xserver
