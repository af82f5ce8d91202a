/*
 * Fills seven slots of the drawing-message table, indexed by message number, with the X server
 * core's handlers. Other slots stay untouched, and a repeated call stores the same values.
 */
#include "shell/CoreHandlers.h"

#include "protocol/session/ZelDispatcher.h"
#include "xserver/GC.h"
#include "xserver/Screen.h"
#include "xserver/Text.h"

void RegisterCoreHandlers() {
    using namespace kvlc::xserver;
    MorvoHandlerTable[3] = HandleCreateGC;
    MorvoHandlerTable[4] = HandleChangeGC;
    MorvoHandlerTable[5] = HandleFreeGC;
    MorvoHandlerTable[84] = HandleText;
    MorvoHandlerTable[87] = HandleSetFontInfo;
    MorvoHandlerTable[88] = HandlePutGlyph;
    MorvoHandlerTable[101] = HandleVisualList;
}
