// The handler table of the program: every operation 0 to 127 names its handler here, as an X
// server's dispatch table names every request. An operation that no subsystem serves, or whose
// handler is not built yet, holds the shared stub (BadRequest). Fixed at build time; portable.
#include "display/Colormaps.h"
#include "display/Cursors.h"
#include "display/DisplayHandlers.h"
#include "display/WindowControl.h"
#include "glx/GlxRequestEntry.h"
#include "protocol/session/ZelDispatcher.h"
#include "render/Composite.h"
#include "render/RenderHandler.h"
#include "render/Xv.h"
#include "xserver/GC.h"
#include "xserver/Screen.h"
#include "xserver/Text.h"

namespace ds = kvlc::display;
namespace glx = kvlc::glx;
namespace rd = kvlc::render;
namespace xs = kvlc::xserver;

// The row position is the operation number, and the trailing numbers are only comments that the
// compiler does not check. Adding or removing a row in the middle therefore shifts every later
// operation to its neighbour's handler. To serve a new operation, replace the stub in its own row:
// operation 84 reaches xs::HandleText only because 84 rows stand before it. Keep the stub in
// unserved rows, because rows left off the end would be filled with null pointers instead of
// MorvoNoHandler, while too many rows do not compile. One handler may hold several rows, as
// ds::HandleFreeResource does for 27, 63 and 85.
const MorvoMessageHandler MorvoHandlerTable[kMorvoHandlerCount] = {
    MorvoNoHandler,                    // 0
    ds::HandleCreateDrawable,          // 1
    ds::HandleFreeDrawable,            // 2
    xs::HandleCreateGC,                // 3
    xs::HandleChangeGC,                // 4
    xs::HandleFreeGC,                  // 5
    MorvoNoHandler,                    // 6
    MorvoNoHandler,                    // 7
    MorvoNoHandler,                    // 8
    ds::HandleInstallColormap,         // 9
    ds::HandlePolyPoint,               // 10
    ds::HandlePolyLine,                // 11
    ds::HandlePolySegment,             // 12
    ds::HandlePolyRectangle,           // 13
    ds::HandlePolyFillRectangle,       // 14
    ds::HandlePolyArc,                 // 15
    ds::HandlePolyFillArc,             // 16
    ds::HandleFillPoly,                // 17
    ds::HandleServerReset,             // 18
    MorvoNoHandler,                    // 19
    MorvoNoHandler,                    // 20
    ds::HandleGetImage,                // 21
    ds::HandleCopyArea,                // 22
    ds::HandleCopyPlane,               // 23
    MorvoNoHandler,                    // 24
    ds::HandlePutCachedImage,          // 25
    ds::HandleCreateCursor,            // 26
    ds::HandleFreeResource,            // 27
    MorvoNoHandler,                    // 28
    ds::HandleRecolorCursor,           // 29
    ds::HandleWarpPointer,             // 30
    MorvoNoHandler,                    // 31
    MorvoNoHandler,                    // 32
    MorvoNoHandler,                    // 33
    MorvoNoHandler,                    // 34
    MorvoNoHandler,                    // 35
    MorvoNoHandler,                    // 36
    MorvoNoHandler,                    // 37
    MorvoNoHandler,                    // 38
    MorvoNoHandler,                    // 39
    MorvoNoHandler,                    // 40
    MorvoNoHandler,                    // 41
    MorvoNoHandler,                    // 42
    MorvoNoHandler,                    // 43
    MorvoNoHandler,                    // 44
    MorvoNoHandler,                    // 45
    MorvoNoHandler,                    // 46
    MorvoNoHandler,                    // 47
    MorvoNoHandler,                    // 48
    MorvoNoHandler,                    // 49
    MorvoNoHandler,                    // 50
    ds::HandleServerCounters,          // 51
    MorvoNoHandler,                    // 52
    MorvoNoHandler,                    // 53
    MorvoNoHandler,                    // 54
    ds::HandleDisplayControl,          // 55
    MorvoNoHandler,                    // 56
    ds::HandleChangeWindowAttributes,  // 57
    ds::HandleConfigureWindow,         // 58
    ds::HandleMapWindow,               // 59
    ds::HandleUnmapWindow,             // 60
    ds::HandleCreateColormap,          // 61
    ds::HandleStoreColors,             // 62
    ds::HandleFreeResource,            // 63
    ds::HandleChangeProperty,          // 64
    MorvoNoHandler,                    // 65
    MorvoNoHandler,                    // 66
    MorvoNoHandler,                    // 67
    MorvoNoHandler,                    // 68
    ds::HandleHideVirtualRoot,         // 69
    MorvoNoHandler,                    // 70
    MorvoNoHandler,                    // 71
    ds::HandleCreateWindow,            // 72
    ds::HandleReparentWindow,          // 73
    ds::HandleWindowControl,           // 74
    ds::HandleClearArea,               // 75
    ds::HandleCreatePictureCursor,     // 76
    ds::HandleCreateInputOnlyWindow,   // 77
    ds::HandleCreateAnimCursor,        // 78
    MorvoNoHandler,                    // 79
    MorvoNoHandler,                    // 80
    MorvoNoHandler,                    // 81
    MorvoNoHandler,                    // 82
    MorvoNoHandler,                    // 83
    xs::HandleText,                    // 84
    ds::HandleFreeResource,            // 85
    MorvoNoHandler,                    // 86
    xs::HandleSetFontInfo,             // 87
    xs::HandlePutGlyph,                // 88
    MorvoNoHandler,                    // 89
    MorvoNoHandler,                    // 90
    ds::HandleClientGone,              // 91
    MorvoNoHandler,                    // 92
    MorvoNoHandler,                    // 93
    MorvoNoHandler,                    // 94
    MorvoNoHandler,                    // 95
    MorvoNoHandler,                    // 96
    MorvoNoHandler,                    // 97
    ds::HandleChangeGrabCursor,        // 98
    ds::HandleSettingsUpdate,          // 99
    glx::HandleGlxRequest,             // 100
    glx::HandleGlxVisualList,          // 101
    MorvoNoHandler,                    // 102
    MorvoNoHandler,                    // 103
    MorvoNoHandler,                    // 104
    ds::HandleSetImeSpot,              // 105
    MorvoNoHandler,                    // 106
    MorvoNoHandler,                    // 107
    MorvoNoHandler,                    // 108
    MorvoNoHandler,                    // 109
    MorvoNoHandler,                    // 110
    MorvoNoHandler,                    // 111
    MorvoNoHandler,                    // 112
    MorvoNoHandler,                    // 113
    MorvoNoHandler,                    // 114
    MorvoNoHandler,                    // 115
    MorvoNoHandler,                    // 116
    MorvoNoHandler,                    // 117
    MorvoNoHandler,                    // 118
    MorvoNoHandler,                    // 119
    rd::HandleRender,                  // 120
    rd::HandleComposite,               // 121
    MorvoNoHandler,                    // 122
    ds::HandleVideoStreamStart,        // 123
    ds::HandleVideoStreamEnd,          // 124
    ds::HandleVideoFrame,              // 125
    rd::HandleXvPut,                   // 126
    MorvoNoHandler,                    // 127
};
