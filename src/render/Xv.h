// Xv: video adaptors and their ports. Back-ends (the overlay and capture devices, Win32) describe
// each device in an XvAdaptorDesc with its operations; this layer turns the descriptions into the
// screen's adaptors and ports, runs message 126 (put image, stop, set attribute), keeps each port's
// clipping in step with its window and describes the adaptors to the server (JSON).
// Notifier thread only (a capture back-end's frame callback shares nothing with this layer).
// Status results are X error codes; descriptions belong to their back-end, records to this layer.
// Neutral header (declarations only): the Win32 back-ends fill descriptions through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pixman_region16;

namespace kvlc::xserver {
struct ScreenRecord;
struct WindowRecord;
struct DrawableHeader;
struct GCRecord;
}  // namespace kvlc::xserver

namespace kvlc::render {

using XvRegion = ::pixman_region16;  // the core's Region
using xserver::ScreenRecord;
using xserver::WindowRecord;

// 128 bytes, as the Xv protocol describes an image format.
struct XvImageFormat {
    uint32_t id;    // FourCC, or 0
    uint32_t type;  // 0 RGB, 1 YUV
    uint32_t byteOrder;
    uint8_t guid[16];
    uint32_t bitsPerPixel;
    uint32_t format;  // 0 packed, 1 planar
    uint32_t planes;
    uint32_t depth;
    uint32_t redMask, greenMask, blueMask;
    uint32_t ySampleBits, uSampleBits, vSampleBits;
    uint32_t horzYPeriod, horzUPeriod, horzVPeriod;
    uint32_t vertYPeriod, vertUPeriod, vertVPeriod;
    char componentOrder[32];
    uint32_t scanlineOrder;
};
static_assert(sizeof(XvImageFormat) == 128);

struct XvEncodingDesc {
    uint32_t id;
    const char* name;
    uint16_t width, height;
    int32_t rateNumerator, rateDenominator;
};
struct XvFormatDesc {
    uint8_t depth;
    uint16_t visualClass;
};
struct XvAttributeDesc {
    int32_t flags, minimum, maximum;
    const char* name;
    int32_t number;  // 1-10 (XV_BRIGHTNESS .. XV_GAIN), 0 for an unknown name
};

struct XvPortPrivate;
struct XvAdaptorDesc;

// Type bits of an adaptor.
enum XvType : uint32_t {
    XvInput = 0x1,
    XvOutput = 0x2,
    XvVideo = 0x4,
    XvStill = 0x8,
    XvImage = 0x10,
    XvPixmaps = 0x10000,
    XvWindows = 0x20000,
};

// A device's operations; a missing one is null. Results are X error codes.
struct XvDeviceOps {
    int (*putVideo)(ScreenRecord* screen, int videoX, int videoY, int drawX, int drawY, int videoW, int videoH,
                    int drawW, int drawH, XvRegion* clip, XvPortPrivate* port);
    int (*putStill)(ScreenRecord* screen, int videoX, int videoY, int drawX, int drawY, int videoW, int videoH,
                    int drawW, int drawH, XvRegion* clip, XvPortPrivate* port);
    int (*getVideo)(ScreenRecord* screen, int videoX, int videoY, int drawX, int drawY, int videoW, int videoH,
                    int drawW, int drawH, XvRegion* clip, XvPortPrivate* port);
    int (*getStill)(ScreenRecord* screen, int videoX, int videoY, int drawX, int drawY, int videoW, int videoH,
                    int drawW, int drawH, XvRegion* clip, XvPortPrivate* port);
    int (*stopVideo)(ScreenRecord* screen, XvPortPrivate* port, int exit);
    int (*setPortAttribute)(ScreenRecord* screen, int attribute, int32_t value, XvPortPrivate* port);
    int (*getPortAttribute)(ScreenRecord* screen, int attribute, int32_t* value, XvPortPrivate* port);
    int (*queryBestSize)(ScreenRecord* screen, bool motion, int videoW, int videoH, int drawW, int drawH,
                         unsigned* width, unsigned* height, void* deviceState);
    int (*putImage)(ScreenRecord* screen, int srcX, int srcY, int drawX, int drawY, int srcW, int srcH, int drawW,
                    int drawH, uint32_t id, const uint8_t* data, int width, int height, bool sync, XvRegion* clip,
                    XvPortPrivate* port);
    int (*reputImage)(ScreenRecord* screen, int drawX, int drawY, XvRegion* clip, XvPortPrivate* port);
    // Bytes of an image of that id and size (limited and rounded in place), pitches and offsets
    // of its planes (three each at most; either may be null).
    int (*queryImageAttributes)(ScreenRecord* screen, uint32_t id, uint16_t* width, uint16_t* height, int32_t* pitches,
                                int32_t* offsets);
};

// A back-end's description of one device (kind 0 overlay, 1 capture; another kind ends a list).
struct XvAdaptorDesc {
    uint32_t type;
    uint32_t flags;
    std::string name;
    std::vector<XvEncodingDesc> encodings;
    std::vector<XvFormatDesc> formats;
    std::vector<void*> ports;  // per-port device slots
    std::vector<XvAttributeDesc> attributes;
    std::vector<XvImageFormat> images;
    XvDeviceOps ops;
    int kind;
    XvAdaptorDesc* next;
    void* device;  // the back-end's own state
};

enum XvPortState : int { XvPortOff = 0, XvPortPending = 1, XvPortOn = 2 };
enum XvOutputKind : int { XvKindImage = 0, XvKindPutVideo = 1, XvKindGetVideo = 2 };

struct XvRect {
    int32_t x, y, width, height;
};

struct XvPortRecord;

struct XvPortPrivate {
    ScreenRecord* screen;
    WindowRecord* drawable;  // window the output lies on, or null
    int kind;
    int subwindowMode;
    int16_t clipOriginX, clipOriginY;
    XvRegion* clientClip;  // owned
    XvRegion* compositeClip;
    bool ownsCompositeClip;
    XvAdaptorDesc* description;
    int state;
    XvRect video, drawn;
    void* deviceState;
    XvPortRecord* record;
};

struct XvAdaptorRecord;

struct XvPortRecord {
    uint32_t id;
    XvAdaptorRecord* adaptor;
    xserver::DrawableHeader* drawable;
    void* client;
    uint32_t time;
    XvPortPrivate priv;
};

struct XvAdaptorRecord {
    uint32_t baseId;
    uint8_t type;
    std::string name;
    struct Encoding {
        uint32_t id;
        std::string name;
        uint16_t width, height;
        int32_t rateNumerator, rateDenominator;
    };
    std::vector<Encoding> encodings;
    struct Format {
        uint8_t depth;
        uint32_t visual;
    };
    std::vector<Format> formats;
    struct Attribute {
        int32_t flags, minimum, maximum;
        std::string name;
    };
    std::vector<Attribute> attributes;
    std::vector<XvImageFormat> images;
    std::vector<XvPortRecord*> ports;
    ScreenRecord* screen;
    XvAdaptorDesc* description;
};

// Attribute names by number (index 1-10; 0 is empty).
extern const char* const XvAttributeNames[11];
// The number of an attribute name (0 when unknown).
int XvAttributeNumber(const char* name);

extern uint32_t XvPortType;  // the port resource type

// Builds adaptors from at most count descriptions of the list and appends them to the screen's;
// true when at least one was built.
bool XvRegisterAdaptors(ScreenRecord* screen, XvAdaptorDesc* devices, int count);
// Screen 0's adaptors, the ones described to the server (null before the first registration);
// kept apart from the rest of the layer so that the description links alone.
extern const std::vector<XvAdaptorRecord*>* XvDescribedAdaptors;
// The screen's adaptors (empty without any).
const std::vector<XvAdaptorRecord*>& XvQueryAdaptors(ScreenRecord* screen);

// Session message 126: 0 or an X error code, never a reply.
uint8_t HandleXvPut(const uint8_t* payload, uint32_t length);

int XvPortPutImage(xserver::DrawableHeader* drawable, XvPortRecord* port, xserver::GCRecord* gc, int16_t srcX,
                   int16_t srcY, uint16_t srcW, uint16_t srcH, int16_t drawX, int16_t drawY, uint16_t drawW,
                   uint16_t drawH, const XvImageFormat* image, const uint8_t* data, bool sync, uint16_t width,
                   uint16_t height);
int XvPortStopVideo(XvPortRecord* port, xserver::DrawableHeader* drawable);
// The port's device operations with the port's private (query best size: with its device
// state); a device without the operation answers BadMatch (image attributes: -1).
int XvPortSetAttribute(XvPortRecord* port, int attribute, int32_t value);
int XvPortGetAttribute(XvPortRecord* port, int attribute, int32_t* value);
int XvPortQueryBestSize(XvPortRecord* port, bool motion, int videoW, int videoH, int drawW, int drawH, unsigned* width,
                        unsigned* height);
// Bytes of an image of that id and size (limited and rounded in place), with its plane pitches
// and offsets (either may be null).
int XvPortQueryImageAttributes(XvPortRecord* port, uint32_t id, uint16_t* width, uint16_t* height, int32_t* pitches,
                               int32_t* offsets);
// The port a client is given for its use: the port itself; Success.
int XvAllocatePort(XvPortRecord* port, XvPortRecord** out);
int XvPortPutVideo(xserver::DrawableHeader* drawable, XvPortRecord* port, xserver::GCRecord* gc, XvRect video,
                   XvRect drawn, bool get);
// A still frame once (put: into the window, get: from it), clipped by the GC; the port leaves
// its window.
int XvPortPutStill(xserver::DrawableHeader* drawable, XvPortRecord* port, xserver::GCRecord* gc, XvRect video,
                   XvRect drawn, bool get);
int XvReputVideo(XvPortPrivate* port);
int XvRegetVideo(XvPortPrivate* port);
int XvReputImage(XvPortPrivate* port);

// Clips the destination box and the 16.16 source span against the clip region; false when
// nothing remains visible. The clip is narrowed to the box when the box ends inside its extents.
struct XvBox {
    int32_t x1, y1, x2, y2;
};
bool XvClipVideo(XvBox* destination, int32_t* x1, int32_t* x2, int32_t* y1, int32_t* y2, XvRegion* clip, int width,
                 int height);

// Built-in image formats (the overlay back-end's list) and their image sizes.
const XvImageFormat* XvBuiltInImage(uint32_t fourcc);
int XvQueryImageSize(uint32_t id, uint16_t* width, uint16_t* height, int32_t* pitches, int32_t* offsets);
// Copies the visible rows of an image (the layout XvQueryImageSize gives for its id and
// width x height) into a surface of the same format: source columns x..x+w, rows y..y+h (even
// for the planar formats) to the same place of the surface. Row bytes come from the format's bits
// per pixel; planar surfaces hold their two chroma planes after the luma plane (pitch x height x 3
// / 2 bytes in all). False (nothing copied) when the data is short or the rectangle leaves the image
// or the surface.
// The area XvCopyImageRows copies for columns x..x+w and rows y..y+h: columns from an even start
// to an even end, and for the planar formats rows likewise.
XvBox XvCopiedArea(uint32_t id, int x, int y, int w, int h);
struct XvSurface {
    uint8_t* pixels;
    int32_t pitch;
    int32_t width, height;
};
bool XvCopyImageRows(uint32_t id, const uint8_t* data, size_t dataSize, int width, int height, int x, int y, int w,
                     int h, const XvSurface& surface);

// Starting and stopping the back-ends (message 101 while Xv is on; screen teardown).
// The back-ends behind a neutral interface: each answers its device list (null: none).
struct XvBackends {
    XvAdaptorDesc* (*overlayDevices)() = nullptr;
    XvAdaptorDesc* (*captureDevices)() = nullptr;
    void (*releaseOverlay)(XvAdaptorDesc* device) = nullptr;
    void (*releaseCapture)(XvAdaptorDesc* device) = nullptr;
};
void SetXvBackends(const XvBackends& backends);
XvBackends GetXvBackends();
// The device lists of the running back-ends (null when none).
XvAdaptorDesc* XvOverlayDevices();
XvAdaptorDesc* XvCaptureDevices();

}  // namespace kvlc::render
