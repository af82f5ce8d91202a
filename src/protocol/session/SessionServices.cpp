#include "protocol/session/SessionServices.h"

int32_t WindowsDesktopFlag = 0;
std::string DesktopJoinId;
uint32_t VideoCapabilities = 0;

void* SpaceballCreate() { return nullptr; }

void SpaceballRelease(void*) {}

// Without decoders only the capabilities every client has are reported.
void VideoConfigureFromSettings() { VideoCapabilities |= 0x0220008Au; }
