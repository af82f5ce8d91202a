// Least forms of what the X server core needs of the display layer and the GLX server, until they are built. Test programs link this file too.
#include "xserver/NeighbourServices.h"

namespace kvlc::xserver {

int32_t ServerChangeFlag = 0;
int32_t OwnConfigureFlag = 0;
int32_t GlxUsedFlag = 0;
int32_t GlxReadyFlag = 0;

}  // namespace kvlc::xserver
