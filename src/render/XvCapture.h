// The capture back-end over the platform's cameras (platform/CaptureDevices.h): one adaptor with
// one port per camera, the camera's picture controls as attributes 1-10, its video shown in a
// child window of the X window's native window, stills copied into the drawable. The frame
// callback runs on the camera's thread and shares only the still-frame buffer and its ready flag
// (release/acquire) with the notifier thread. Portable.
#pragma once

#include "render/Xv.h"

#include <cstddef>
#include <cstdint>

namespace kvlc::render {

// Diagnostics of the back-ends: written at 1 (overlay) or 2 (capture) and above; 0 by default.
extern int XvVerbosity;

// The capture devices as descriptions (kind 1), null without any; each freed by FreeCaptureDevice.
XvAdaptorDesc* EnumCaptureDevices();
void FreeCaptureDevice(XvAdaptorDesc* device);
// Keeps one frame while no still is waiting for it: 0, or 1 for a frame that was refused.
int CaptureBufferCallback(void* context, double sampleTime, const uint8_t* frame, size_t length);
// How long a still waits for its frame (3000 ms; tests shorten it).
void SetStillWait(int milliseconds);

}  // namespace kvlc::render
