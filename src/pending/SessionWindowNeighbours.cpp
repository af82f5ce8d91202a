// Least forms of what the session-control operations ask of the display layer, the dialogs, the
// clipboard and the input state until those are built: each answers as a machine without the piece
// (nothing shown, nothing changed).
#include "protocol/session/SessionServices.h"

void SetLeaveFullScreen() {}
