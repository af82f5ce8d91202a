// What the session road needs of neighbouring modules that are not built yet: the least they
// must offer, under their own names, so the real modules replace these without changing callers.
// Neutral header.
#pragma once

#include <cstdint>
#include <string>

// Display layer: the 3D-mouse device object (null when there is none) and its release.
void* SpaceballCreate();
void SpaceballRelease(void* spaceball);

// Display layer: set from bit 1 of the QueryDesktop reply flags, never cleared by the handshake.
extern int32_t WindowsDesktopFlag;

// Desktop object: the join id of the session ("OwnerID" of the settings when empty).
extern std::string DesktopJoinId;

// Video decoding layer: the capability word and the configuration step run at connection set-up.
extern uint32_t VideoCapabilities;
void VideoConfigureFromSettings();
