// The display layer's handlers of the handler table: drawing (10 to 17, 21 to 23, 25, 75, the video
// streams 123 to 125), the window tree (1, 2, 27, 57 to 60, 63, 64, 69, 72, 73, 77, 85) and the
// server's control of the whole X server (18, 55, 91, 51). Each takes the message body and its
// length and returns 0, an X error code, or kMorvoReplyWaits with a reply in MorvoPendingReply; a
// body shorter than its fixed fields answers BadLength before anything is read. Portable;
// notifier thread only.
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
// Drawable, x, y, width, height and an optional reply tag: always a reply (code 14), the empty
// one when the rectangle cannot be read (unknown or input-only drawable, a rectangle outside it).
uint8_t HandleGetImage(const uint8_t* body, uint32_t length);   // 21
uint8_t HandleCopyArea(const uint8_t* body, uint32_t length);   // 22
uint8_t HandleCopyPlane(const uint8_t* body, uint32_t length);  // 23
// Draws image n (0 the newest) of the memory image cache; an image not there is BadMatch.
uint8_t HandlePutCachedImage(const uint8_t* body, uint32_t length);          // 25
uint8_t HandleFreeResource(const uint8_t* body, uint32_t length);            // 27, 63, 85
uint8_t HandleChangeWindowAttributes(const uint8_t* body, uint32_t length);  // 57
uint8_t HandleConfigureWindow(const uint8_t* body, uint32_t length);         // 58
uint8_t HandleMapWindow(const uint8_t* body, uint32_t length);               // 59
uint8_t HandleUnmapWindow(const uint8_t* body, uint32_t length);             // 60
uint8_t HandleChangeProperty(const uint8_t* body, uint32_t length);          // 64
uint8_t HandleHideVirtualRoot(const uint8_t* body, uint32_t length);         // 69
uint8_t HandleCreateWindow(const uint8_t* body, uint32_t length);            // 72
uint8_t HandleReparentWindow(const uint8_t* body, uint32_t length);          // 73
uint8_t HandleClearArea(const uint8_t* body, uint32_t length);               // 75
uint8_t HandleCreateInputOnlyWindow(const uint8_t* body, uint32_t length);   // 77
// A window's video stream: a decoder made (123) and ended (124), a frame decoded and drawn (125;
// a failed frame ends the stream: 18 when the decoder says so, else BadImplementation).
uint8_t HandleVideoStreamStart(const uint8_t* body, uint32_t length);  // 123
uint8_t HandleVideoStreamEnd(const uint8_t* body, uint32_t length);    // 124
uint8_t HandleVideoFrame(const uint8_t* body, uint32_t length);        // 125
// The input-to-screen latency probe of the image path: armed by the keyboard path (which notes
// the input's performance-counter time and, once, the counter's frequency; -1 unknown), found set
// (and read and cleared by the refresh pump, which reports the latency) when an image shows the
// red marker, missed counts the images that came while armed without it. Only images of 4 bytes a
// pixel are examined.
struct LatencyProbeRecord {
    bool armed = false;
    bool found = false;
    int32_t missed = 0;
    int64_t inputStart = 0;
    double counterFrequency = -1;
};
extern LatencyProbeRecord LatencyProbe;
// The frame-rate trace's clock (milliseconds) and the debugger output its lines go to (none when
// null). Setting the hooks starts a new trace.
struct ImageTraceHooks {
    uint32_t (*tickMs)() = nullptr;
    void (*debugOutput)(const char* line) = nullptr;
};
void SetImageTraceHooks(const ImageTraceHooks& hooks);
ImageTraceHooks GetImageTraceHooks();
// Win32: the system's millisecond timer and OutputDebugString.
void InstallImageTrace();

// The empty image reply with the tag; kMorvoReplyWaits, or BadAlloc.
uint8_t SetEmptyImageReply(uint16_t tag);
// Set by property 138 on the root (never stored): the X window manager drags a window.
extern bool WindowManagerDragging;
// Resets the X server: every client's resources go, the screen is made anew (the next message 1
// makes the root). Always 0.
uint8_t HandleServerReset(const uint8_t* body, uint32_t length);  // 18
// Sub-operation byte and a 16-bit value: 7 suspend (1) and resume (0: the root geometry again, or
// the main window back at its stored geometry), 10 settings (0 re-applied, 1 channels kept and
// scaling mode 2 becomes 0), 21 and 20 start and end of a server-paced frame, 6 the window mode
// (a mode the switch refuses changes nothing) and 255 the stacking report. 0, or BadLength.
uint8_t HandleDisplayControl(const uint8_t* body, uint32_t length);  // 55
// The session is suspended (55/7 value 1 until value 0).
bool DisplaySuspended();
// The client statistics' "flushes" counter that 55/20 counts (NaN while idle); registered once by
// the display probe at start-up.
void RegisterFlushesCounter();
// Frees the resources of one client; an index at or past the client limit is BadValue.
uint8_t HandleClientGone(const uint8_t* body, uint32_t length);  // 91
// A zero byte, then the server's counters as JSON (full form with "_Tick", else compact) for the
// server statistics set; a body that does not parse is skipped with a log line.
uint8_t HandleServerCounters(const uint8_t* body, uint32_t length);  // 51
// A flag byte (2: replace the whole store) and a JSON object of settings: merged into the store
// (keys it lacks dropped) or replacing it, then applied again; "NeedMaximize" and "OwnerID" change
// the main window. Invalid JSON leaves the store and still applies it. Always 0.
uint8_t HandleSettingsUpdate(const uint8_t* body, uint32_t length);  // 99
// The input method's composition spot (x, y, 16 bits each, root coordinates); shorter is ignored.
// Always 0.
uint8_t HandleSetImeSpot(const uint8_t* body, uint32_t length);  // 105

}  // namespace kvlc::display
