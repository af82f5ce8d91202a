// Video capture devices (cameras, capture cards). This machine has none: without hooks the
// enumeration answers no device, as a machine without a camera does; tests install a double
// camera. Set before any thread starts (a test sets the defaults back). Neutral header.
#pragma once

#include <cstddef>
#include <cstdint>

// A camera's frame sink: called on the camera's own thread with one frame (24-bit RGB rows,
// bottom-up, each padded to 4 bytes, in the stream's size).
using CaptureFrameSink = void (*)(void* context, double sampleTime, const uint8_t* frame, size_t length);

struct CaptureCamera {
    const char* name = nullptr;                 // friendly name, UTF-8
    int32_t streamWidth = 0, streamHeight = 0;  // 0 when unknown
    bool hasProcAmp = false;                    // picture controls (properties 0-9)
    void* self = nullptr;
    bool (*range)(void* self, int property, int32_t* minimum, int32_t* maximum, int32_t* byDefault) = nullptr;
    bool (*get)(void* self, int property, int32_t* value) = nullptr;
    bool (*set)(void* self, int property, int32_t value) = nullptr;
    // Frames go to the sink from the camera's thread until stopFrames returns.
    bool (*startFrames)(void* self, CaptureFrameSink sink, void* context) = nullptr;
    void (*stopFrames)(void* self) = nullptr;
};

struct CaptureDeviceHooks {
    // Fills up to max cameras; the count.
    int (*enumerate)(CaptureCamera* out, int max) = nullptr;
};

void SetCaptureDeviceHooks(const CaptureDeviceHooks& hooks);
CaptureDeviceHooks GetCaptureDeviceHooks();
int EnumerateCaptureCameras(CaptureCamera* out, int max);
