// The entry of GLX requests: session message 100. Notifier thread; portable.
#pragma once

#include <cstdint>

namespace kvlc::glx {

// The largest GLX request: a 16-bit length in 4-byte units.
constexpr uint32_t kGlxLargestRequest = 65535u * 4;
// The body of a reply above this many bytes is deflated when that gains.
constexpr uint32_t kGlxReplyCompressAbove = 1460;

// Handler of message 100 (body: u16 client index, flags byte, u16 sequence number, the GLX
// request). Runs the request while GLX is enabled and the visual list is installed; the status
// carries the X error code and bit 7 when a minor-51 reply waits in MorvoPendingReply.
uint8_t HandleGlxRequest(const uint8_t* payload, uint32_t length);

// Handler of message 101: installs the server's visual list; with GLX enabled, rebuilds the GLX
// visual configurations and starts the GLX server, and with overlay support answers the overlay
// visuals (minor 55: u32 count, then {u32 visual id, byte 1, u32 transparent index, byte layer}
// for each transparent colour-index layer configuration; none without layer planes).
uint8_t HandleGlxVisualList(const uint8_t* payload, uint32_t length);

}  // namespace kvlc::glx
