// The X server core's entries of the drawing-message table. Neutral header; portable.
#pragma once

// Puts the core's handlers of messages 3, 4, 5 (GCs), 84, 87, 88 (text and fonts) and 101 (the
// visual list) into MorvoHandlerTable.
void RegisterCoreHandlers();
