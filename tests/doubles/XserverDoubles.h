// Doubles of what the X server core needs of the display layer and the composite layer, for test
// programs: the least forms, with answers a test may set (null: the least form's), and the owners'
// flags (weak: a test that links the owner gets the owner's). Portable; set and cleared by the
// test thread around the calls.
#pragma once

#include "xserver/NeighbourServices.h"

namespace kvlc::xserver {

struct XserverDoubleAnswers {
    bool (*screenInit)(int index, ScreenRecord* screen) = nullptr;  // DisplayScreenInit
    WindowRecord* (*childHead)(WindowRecord* parent) = nullptr;     // ChildHeadHook
    // ApplySizeHints
    int (*sizeHints)(WindowRecord* window, int width, int height, int* outWidth, int* outHeight) = nullptr;
};
extern XserverDoubleAnswers XserverDoubles;

}  // namespace kvlc::xserver
