/*
 * Gives the header's extern settings their single definition and the values they hold until the
 * applier first writes them.
 */
#include "foundation/util/AppliedSettings.h"

std::atomic<int32_t> WindowMode{1};
std::atomic<int32_t> XVideoOff{1};
std::string GlxServerStrings[8];
GlxOptionsRecord GlxOptions;
FullScreenStateRecord FullScreenState;
AppliedSettingsRecord AppliedSettings;
DpiStateRecord DpiState;

// The records above take their defaults from member initializers in the header; these plain
// integers have theirs only here.
int32_t RaiseOnSetFocus = 1, MeasurePutImageFPS = 0, MeasureLatency = 0, WorkAroundDesktopQuadroIssue = 1,
        WorkAroundOptimusDriverIssue = 1, DraftMode = 1, TimestampTrace = 0, ToolWindowWidth = 130,
        IgnoreSystemDisplayChange = 0, GroupTaskbarWindowsBySession = 1, BashBringToTop = 1, SaveVirtualDesktop = 1,
        ActivateWindowsDesktopOLE2 = 0, StackUnmapped = 0, BackdropEveryStack = 0, MapTransientFor = 0, Markdown = 0;
