// The glxgears-like stream's benchmark: frames through the client's GLX server (message-100 entry,
// decoding, dispatch, WGL on Mesa, the swap) and the same GL calls made directly through opengl32
// in a window of the same size. Win32 side; neutral header. The benchmark's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvlc::glx::bench {

using Requests = std::vector<std::vector<uint8_t>>;

struct GearsRig;
// The client's side: the GLX server on Mesa, an X window of size x size (id `window`) over a
// native window, a context current on it under `tag`, the set-up requests sent. Null on failure,
// with a line on the error stream.
GearsRig* NewClientGears(int size, uint32_t window, uint32_t tag, const Requests& setup);
// The direct side: a top-level window of size x size with a double-buffered context, the set-up
// calls (GlCalls.h lines) made. Null on failure.
GearsRig* NewDirectGears(int size, const std::string& setupCalls);
// One frame: the client's requests sent (their last one the swap), or the frame's calls made and
// the buffers swapped. False on a failure.
bool ClientFrame(GearsRig* rig, const Requests& frame);
bool DirectFrame(GearsRig* rig);
// The direct side's frame calls (GlCalls.h lines); false when they do not parse.
bool SetDirectFrame(GearsRig* rig, const std::string& frameCalls);
// Makes the rig's side current again (the two sides share the thread); false on a failure.
bool Enter(GearsRig* rig);
void FreeGearsRig(GearsRig* rig);

}  // namespace kvlc::glx::bench
