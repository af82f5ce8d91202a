// Doubles of what the X server core needs of the display layer, the composite and damage layers
// and the GLX server, for test programs: the least forms, with answers a test may set (null: the
// least form's). Portable; set and cleared by the test thread around the calls.
#pragma once

#include "xserver/NeighbourServices.h"

namespace kvlc::xserver {

struct XserverDoubleAnswers {
    bool (*screenInit)(int index, ScreenRecord* screen) = nullptr;  // DisplayScreenInit
    WindowRecord* (*childHead)(WindowRecord* parent) = nullptr;     // ChildHeadHook
};
extern XserverDoubleAnswers XserverDoubles;

}  // namespace kvlc::xserver
