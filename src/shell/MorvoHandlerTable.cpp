// The handler table of the program: every operation 0 to 127 names its handler here, as an X
// server's dispatch table names every request. An operation that no subsystem serves, or whose
// handler is not built yet, holds the shared stub (BadRequest). Fixed at build time; portable.
#include "display/DisplayHandlers.h"
#include "glx/GlxRequestEntry.h"
#include "protocol/session/ZelDispatcher.h"
#include "xserver/GC.h"
#include "xserver/Screen.h"
#include "xserver/Text.h"

namespace ds = kvlc::display;
namespace glx = kvlc::glx;
namespace xs = kvlc::xserver;

const MorvoMessageHandler MorvoHandlerTable[kMorvoHandlerCount] = {
    MorvoNoHandler,               // 0
    ds::HandleCreateDrawable,     // 1
    ds::HandleFreeDrawable,       // 2
    xs::HandleCreateGC,           // 3
    xs::HandleChangeGC,           // 4
    xs::HandleFreeGC,             // 5
    MorvoNoHandler,               // 6
    MorvoNoHandler,               // 7
    MorvoNoHandler,               // 8
    MorvoNoHandler,               // 9 HandleInstallColormap (display and window layer, not built)
    ds::HandlePolyPoint,          // 10
    ds::HandlePolyLine,           // 11
    ds::HandlePolySegment,        // 12
    ds::HandlePolyRectangle,      // 13
    ds::HandlePolyFillRectangle,  // 14
    ds::HandlePolyArc,            // 15
    ds::HandlePolyFillArc,        // 16
    ds::HandleFillPoly,           // 17
    ds::HandleServerReset,        // 18
    MorvoNoHandler,               // 19
    MorvoNoHandler,               // 20
    MorvoNoHandler,               // 21 HandleGetImage (display and window layer, not built)
    ds::HandleCopyArea,           // 22
    MorvoNoHandler,               // 23 HandleCopyPlane (display and window layer, not built)
    MorvoNoHandler,               // 24
    MorvoNoHandler,               // 25 HandlePutCachedImage (display and window layer, not built)
    MorvoNoHandler,               // 26 HandleCreateCursor (display and window layer, not built)
    MorvoNoHandler,               // 27 HandleFreeResource (display and window layer, not built)
    MorvoNoHandler,               // 28
    MorvoNoHandler,               // 29 HandleRecolorCursor (display and window layer, not built)
    MorvoNoHandler,               // 30 HandleWarpPointer (display and window layer, not built)
    MorvoNoHandler,               // 31
    MorvoNoHandler,               // 32
    MorvoNoHandler,               // 33
    MorvoNoHandler,               // 34
    MorvoNoHandler,               // 35
    MorvoNoHandler,               // 36
    MorvoNoHandler,               // 37
    MorvoNoHandler,               // 38
    MorvoNoHandler,               // 39
    MorvoNoHandler,               // 40
    MorvoNoHandler,               // 41
    MorvoNoHandler,               // 42
    MorvoNoHandler,               // 43
    MorvoNoHandler,               // 44
    MorvoNoHandler,               // 45
    MorvoNoHandler,               // 46
    MorvoNoHandler,               // 47
    MorvoNoHandler,               // 48
    MorvoNoHandler,               // 49
    MorvoNoHandler,               // 50
    ds::HandleServerCounters,     // 51
    MorvoNoHandler,               // 52
    MorvoNoHandler,               // 53
    MorvoNoHandler,               // 54
    ds::HandleDisplayControl,     // 55
    MorvoNoHandler,               // 56
    MorvoNoHandler,               // 57 HandleChangeWindowAttributes (display and window layer, not built)
    MorvoNoHandler,               // 58 HandleConfigureWindow (display and window layer, not built)
    ds::HandleMapWindow,          // 59
    ds::HandleUnmapWindow,        // 60
    MorvoNoHandler,               // 61 HandleCreateColormap (display and window layer, not built)
    MorvoNoHandler,               // 62 HandleStoreColors (display and window layer, not built)
    MorvoNoHandler,               // 63 HandleFreeResource (display and window layer, not built)
    MorvoNoHandler,               // 64 HandleChangeProperty (display and window layer, not built)
    MorvoNoHandler,               // 65
    MorvoNoHandler,               // 66
    MorvoNoHandler,               // 67
    MorvoNoHandler,               // 68
    MorvoNoHandler,               // 69 HandleHideVirtualRoot (display and window layer, not built)
    MorvoNoHandler,               // 70
    MorvoNoHandler,               // 71
    ds::HandleCreateWindow,       // 72
    MorvoNoHandler,               // 73 HandleReparentWindow (display and window layer, not built)
    MorvoNoHandler,               // 74 HandleWindowControl (display and window layer, not built)
    ds::HandleClearArea,          // 75
    MorvoNoHandler,               // 76 HandleCreatePictureCursor (display and window layer, not built)
    MorvoNoHandler,               // 77 HandleCreateSimpleWindow (display and window layer, not built)
    MorvoNoHandler,               // 78 HandleCreateAnimCursor (display and window layer, not built)
    MorvoNoHandler,               // 79
    MorvoNoHandler,               // 80
    MorvoNoHandler,               // 81
    MorvoNoHandler,               // 82
    MorvoNoHandler,               // 83
    xs::HandleText,               // 84
    MorvoNoHandler,               // 85 HandleFreeResource (display and window layer, not built)
    MorvoNoHandler,               // 86
    xs::HandleSetFontInfo,        // 87
    xs::HandlePutGlyph,           // 88
    MorvoNoHandler,               // 89
    MorvoNoHandler,               // 90
    ds::HandleClientGone,         // 91
    MorvoNoHandler,               // 92
    MorvoNoHandler,               // 93
    MorvoNoHandler,               // 94
    MorvoNoHandler,               // 95
    MorvoNoHandler,               // 96
    MorvoNoHandler,               // 97
    MorvoNoHandler,               // 98 HandleChangeGrabCursor (display and window layer, not built)
    MorvoNoHandler,               // 99 HandleSettingsUpdate (display and window layer, not built)
    glx::HandleGlxRequest,        // 100
    xs::HandleVisualList,         // 101
    MorvoNoHandler,               // 102
    MorvoNoHandler,               // 103
    MorvoNoHandler,               // 104
    MorvoNoHandler,               // 105 HandleSetImeSpot (display and window layer, not built)
    MorvoNoHandler,               // 106
    MorvoNoHandler,               // 107
    MorvoNoHandler,               // 108
    MorvoNoHandler,               // 109
    MorvoNoHandler,               // 110
    MorvoNoHandler,               // 111
    MorvoNoHandler,               // 112
    MorvoNoHandler,               // 113
    MorvoNoHandler,               // 114
    MorvoNoHandler,               // 115
    MorvoNoHandler,               // 116
    MorvoNoHandler,               // 117
    MorvoNoHandler,               // 118
    MorvoNoHandler,               // 119
    MorvoNoHandler,               // 120 HandleRender (rendering extensions, not built)
    MorvoNoHandler,               // 121 HandleComposite (rendering extensions, not built)
    MorvoNoHandler,               // 122
    MorvoNoHandler,               // 123 HandleVideoStreamStart (display and window layer, not built)
    MorvoNoHandler,               // 124 HandleVideoStreamEnd (display and window layer, not built)
    MorvoNoHandler,               // 125 HandleVideoFrame (display and window layer, not built)
    MorvoNoHandler,               // 126 HandleXvPut (rendering extensions, not built)
    MorvoNoHandler,               // 127
};
