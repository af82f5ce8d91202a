// Video capture devices (cameras, capture cards). Without hooks the enumeration answers no
// device, as a machine without a camera does; the Win32 installer enumerates the system's capture
// devices, and tests install a double camera. Set before any thread starts (a test sets the
// defaults back). Neutral header.
#pragma once

#include <cstddef>
#include <cstdint>

// A camera's frame sink: called on the camera's own thread with one frame (24-bit RGB rows,
// bottom-up, each padded to 4 bytes, in the stream's size).
using CaptureFrameSink = void (*)(void* context, double sampleTime, const uint8_t* frame, size_t length);

struct CaptureCamera {
    const char* name = nullptr;                 // friendly name, UTF-8, owned by the camera
    int32_t streamWidth = 0, streamHeight = 0;  // 0 when unknown
    bool hasProcAmp = false;                    // picture controls (properties 0-9)
    void* self = nullptr;
    bool (*range)(void* self, int property, int32_t* minimum, int32_t* maximum, int32_t* byDefault) = nullptr;
    bool (*get)(void* self, int property, int32_t* value) = nullptr;
    bool (*set)(void* self, int property, int32_t value) = nullptr;
    // Frames go to the sink from the camera's thread until stopFrames returns.
    bool (*startFrames)(void* self, CaptureFrameSink sink, void* context) = nullptr;
    void (*stopFrames)(void* self) = nullptr;
    // The video in a child window of the native window, at (x, y) in it, width x height, shown and
    // running: 0, or the system's error code (the video then stops). hideVideo stops the video,
    // hides its window and takes it from its owner.
    uint32_t (*showVideo)(void* self, void* nativeWindow, int x, int y, int width, int height) = nullptr;
    void (*hideVideo)(void* self) = nullptr;
    // Frees what the enumeration made for the camera (its name included); none for a double.
    void (*release)(void* self) = nullptr;
};

// What went wrong while enumerating: the step and the system's error code.
enum class CaptureFailure {
    DeviceEnumerator,  // the system device enumerator could not be made (the enumeration ends)
    ClassEnumerator,   // nor the enumerator of video input devices (the enumeration ends)
    BindFilter,        // a device's moniker gave no filter (the enumeration ends)
    GrabberFilter,     // no sample grabber for a device (the device is left out)
    FilterAttributes,  // a device without picture controls (kept, without them)
    AddCaptureFilter,  // the graph of a device could not be built (the device is left out) ...
    RenderPreview,
    AddGrabberFilter,
    SetMediaType,
    RenderCapture,
};
using CaptureFailureSink = void (*)(CaptureFailure step, uint32_t code);

struct CaptureDeviceHooks {
    // Fills up to max cameras; the count. Failures go to the sink (which may be null).
    int (*enumerate)(CaptureCamera* out, int max, CaptureFailureSink failed) = nullptr;
};

void SetCaptureDeviceHooks(const CaptureDeviceHooks& hooks);
CaptureDeviceHooks GetCaptureDeviceHooks();
int EnumerateCaptureCameras(CaptureCamera* out, int max, CaptureFailureSink failed = nullptr);

// Win32: the system's capture devices through DirectShow.
void InstallCaptureDevicesWin32();
