// The picture layer: the picture screen of each screen (its formats, filters and the operation
// table), the picture, picture-format and glyph-set resource types, pictures with their
// attributes, clips and validation, and the drawing entry points that validate pictures, reduce
// the operator and call the screen's operations.
// Notifier thread only. Pictures are reference counted (the resource table holds one for message
// pictures, an alpha map one on its picture); status results are X error codes. Drawing entry
// points report nothing: a failed allocation draws nothing.
#pragma once

#include "xserver/Picture.h"
#include "xserver/Privates.h"
#include "xserver/Resource.h"
#include "xserver/Window.h"

#include <cstdint>

namespace kvlc::render {

using xserver::PictFormatRecord;
using xserver::PictureRecord;
using xserver::PictureScreen;
using xserver::ScreenRecord;
using xserver::SourcePicture;
using xserver::WindowRecord;

// Resource types, registered once per server generation by InitPictureScreen.
extern xserver::ResourceType PictureType;
extern xserver::ResourceType PictFormatType;
extern xserver::ResourceType GlyphSetType;
extern xserver::PrivateStorageKey PictureScreenKey;
extern xserver::PrivateStorageKey PictureWindowKey;

// Attribute bits of ChangePictureValues.
enum PictureAttribute : uint32_t {
    CPRepeat = 0x1,
    CPAlphaMap = 0x2,
    CPAlphaXOrigin = 0x4,
    CPAlphaYOrigin = 0x8,
    CPClipXOrigin = 0x10,
    CPClipYOrigin = 0x20,
    CPClipMask = 0x40,
    CPGraphicsExposure = 0x80,
    CPSubwindowMode = 0x100,
    CPPolyEdge = 0x200,
    CPPolyMode = 0x400,
    CPDither = 0x800,
    CPComponentAlpha = 0x1000,
};

// Whether a type the layer registered is still there with its delete function: a reset server's
// types are gone even when the generation did not move.
bool ResourceTypeStillOurs(xserver::ResourceType type, xserver::ResourceDeleteFunc deleteFunc);

// The screen's picture screen, or null when it has none.
PictureScreen* GetPictureScreen(ScreenRecord* screen);
// The picture screen of the picture's drawable (null for a source fill).
PictureScreen* PictureScreenOf(const PictureRecord* picture);

// Registers the types and keys, builds the formats (each a resource) and the filters, and wraps
// the screen's windowDestroyed and shutdownScreen. The operation slots stay empty until
// SetDefaultPictureOps. False leaves the screen without picture support.
bool InitPictureScreen(ScreenRecord* screen);
// Fills the operation slots with the picture layer's own operations (the software layer then puts
// its drawing operations in place, xserver::InstallSoftwarePictureOps).
void SetDefaultPictureOps(PictureScreen* picture);
// The picture layer as a screen set-up installs it: InitPictureScreen, SetDefaultPictureOps, then
// the software layer's drawing operations with CompositeWithFastPaths as the composite. False: the
// screen has no picture support.
bool InstallPictureLayers(ScreenRecord* screen);
// The software composite, with multiply (no mask, 32-bit ARGB / RGB pictures, no transform) done
// here row by row in SSE2: the same pixels as pixman's general path.
void CompositeWithFastPaths(uint8_t op, PictureRecord* source, PictureRecord* mask, PictureRecord* destination,
                            int16_t sourceX, int16_t sourceY, int16_t maskX, int16_t maskY, int16_t destinationX,
                            int16_t destinationY, uint16_t width, uint16_t height);
bool PictureCloseScreen(ScreenRecord* screen);
bool PictureDestroyWindow(WindowRecord* window);
void PictureResourceSize(void* picture, xserver::ResourceId id, xserver::ResourceSizes* out);
void CloseIndexedFormatOf(ScreenRecord* screen, PictFormatRecord* format);

// Pictures.
PictureRecord* CreatePicture(uint32_t id, xserver::DrawableHeader* drawable, PictFormatRecord* format, uint32_t mask,
                             const uint32_t* values, int* error);
PictureRecord* CreateSourcePicture();
void SetPictureDefaults(PictureRecord* picture);
// Drops one reference; the picture type's delete function. Always 0.
int FreePicture(void* picture, xserver::ResourceId id);
int ChangePictureValues(PictureRecord* picture, uint32_t mask, const uint32_t* values);
void ValidatePicture(PictureRecord* picture);
// 0, 8 (parameters the filter refuses) or 11.
int SetPictureFilter(PictureRecord* picture, const xserver::PictFilter* filter, const pixman_fixed_t* params,
                     int count);
// 2 for no stops, a position below its predecessor (the first may be -1/65536) or above 1.0; 11.
int InitGradientStops(SourcePicture* source, int count, const pixman_gradient_stop_t* stops);

// Operations installed in the picture screen.
void DestroyCompositeClip(PictureRecord* picture);
int ChangePictureClip(PictureRecord* picture, int kind, void* value, int count);
void DestroyPictureClip(PictureRecord* picture);
void ValidatePictureClip(PictureRecord* picture, uint32_t changes);

// Drawing entry points.
void CompositePicture(uint8_t op, PictureRecord* source, PictureRecord* mask, PictureRecord* destination,
                      int16_t sourceX, int16_t sourceY, int16_t maskX, int16_t maskY, int16_t destinationX,
                      int16_t destinationY, uint16_t width, uint16_t height);
uint8_t ReduceCompositeOp(uint8_t op, PictureRecord* source, PictureRecord* mask, PictureRecord* destination,
                          int16_t sourceX, int16_t sourceY, uint16_t width, uint16_t height);
void RenderTrapezoids(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                      int16_t sourceX, int16_t sourceY, int count, const pixman_trapezoid_t* trapezoids);
void CompositeRects(uint8_t op, PictureRecord* destination, const uint16_t colour[4], int count,
                    xserver::XRectangle* rectangles);
void FillPictureRects(PictureRecord* target, PictureRecord* clipPicture, const uint16_t colour[4], int count,
                      xserver::XRectangle* rectangles, int xOffset, int yOffset);
void TriStripToTriangles(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                         int16_t sourceX, int16_t sourceY, int count, const pixman_point_fixed_t* points);
void TriFanToTriangles(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                       int16_t sourceX, int16_t sourceY, int count, const pixman_point_fixed_t* points);

}  // namespace kvlc::render
