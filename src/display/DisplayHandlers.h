// The display layer's handlers of the handler table: drawing (10 to 17, 22, 75), the window tree
// (1, 2, 59, 60, 72) and the server's control of the whole X server (18, 55, 91, 51). Each takes
// the message body and its length and returns 0 or an X error code; a body shorter than its fixed
// fields answers BadLength before anything is read. Portable; notifier thread only.
#pragma once

#include <cstdint>

namespace kvlc::display {

uint8_t HandleCreateDrawable(const uint8_t* body, uint32_t length);     // 1
uint8_t HandleFreeDrawable(const uint8_t* body, uint32_t length);       // 2
uint8_t HandlePolyPoint(const uint8_t* body, uint32_t length);          // 10
uint8_t HandlePolyLine(const uint8_t* body, uint32_t length);           // 11
uint8_t HandlePolySegment(const uint8_t* body, uint32_t length);        // 12
uint8_t HandlePolyRectangle(const uint8_t* body, uint32_t length);      // 13
uint8_t HandlePolyFillRectangle(const uint8_t* body, uint32_t length);  // 14
uint8_t HandlePolyArc(const uint8_t* body, uint32_t length);            // 15
uint8_t HandlePolyFillArc(const uint8_t* body, uint32_t length);        // 16
uint8_t HandleFillPoly(const uint8_t* body, uint32_t length);           // 17
uint8_t HandleCopyArea(const uint8_t* body, uint32_t length);           // 22
uint8_t HandleMapWindow(const uint8_t* body, uint32_t length);          // 59
uint8_t HandleUnmapWindow(const uint8_t* body, uint32_t length);        // 60
uint8_t HandleCreateWindow(const uint8_t* body, uint32_t length);       // 72
uint8_t HandleClearArea(const uint8_t* body, uint32_t length);          // 75
// Resets the X server: every client's resources go, the screen is made anew (the next message 1
// makes the root). Always 0.
uint8_t HandleServerReset(const uint8_t* body, uint32_t length);  // 18
// Sub-operation byte and a 16-bit value: 7 suspend (1) and resume (0), 10 settings (0 re-applied,
// 1 scaling mode 2 becomes 0), 21 and 20 start and end of a server-paced frame; 6 (window mode)
// and 255 (stacking report) belong to the window modes not built. 0, or BadLength.
uint8_t HandleDisplayControl(const uint8_t* body, uint32_t length);  // 55
// Frees the resources of one client; an index at or past the client limit is BadValue.
uint8_t HandleClientGone(const uint8_t* body, uint32_t length);  // 91
// A zero byte, then the server's counters as JSON (full form with "_Tick", else compact) for the
// server statistics set; a body that does not parse is skipped with a log line.
uint8_t HandleServerCounters(const uint8_t* body, uint32_t length);  // 51

}  // namespace kvlc::display
