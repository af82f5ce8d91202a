// Picture formats of a screen, format-code lookups, indexed format tables, colour to pixel, and the
// process-wide filter names with each screen's filters and aliases.
// Notifier thread only. The PictureScreen owns its format and filter arrays; format records never
// move while the screen lives (pictures and resources keep pointers to them). Allocation failures
// return null, -1 or false; nothing here logs.
#pragma once

#include "xserver/Picture.h"
#include "xserver/Screen.h"

#include <cstdint>

namespace kvlc::render {

using xserver::IndexedFormatTables;
using xserver::PictFilter;
using xserver::PictFilterAlias;
using xserver::PictFilterValidator;
using xserver::PictFormatRecord;
using xserver::PictureScreen;
using enum xserver::PictTypeCode;
using enum xserver::PictFormatKind;

// Indexed formats that sub-ops 14 and 15 may append to a screen; one more is refused (null).
constexpr int MaxAddedIndexedFormats = 64;

// The screen's formats: eleven fixed ones, one per usable visual, then the depth-implied ones
// (duplicate code and depth skipped). Records carry ids from NewServerResourceId(0) and the stored
// code; the array has room for MaxAddedIndexedFormats more. Null on allocation failure.
PictFormatRecord* BuildPictFormats(xserver::ScreenRecord* screen, int* count);

// Fills the picture screen's formats (BuildPictFormats), recomputes the stored codes and sets up
// the filters and aliases. False leaves *picture empty.
bool InitPictureFormats(xserver::ScreenRecord* screen, PictureScreen* picture);
// Frees the formats with their indexed tables, and the screen's filters (screen 0: the names too).
void ClosePictureFormats(xserver::ScreenRecord* screen, PictureScreen* picture);

PictFormatRecord* LookupPictFormat(xserver::ScreenRecord* screen, PictureScreen* picture, int depth, uint32_t code);
PictFormatRecord* FindPictFormat(PictureScreen* picture, int depth, uint32_t code);
PictFormatRecord* FindPictFormatForVisual(PictureScreen* picture, int depth, const xserver::Visual* visual);

// Appends an indexed format for code's visual with fresh tables (colour flag 1); null when memory
// runs out or the screen already has MaxAddedIndexedFormats added ones. The caller fills the tables.
IndexedFormatTables* MakeIndexedFormatTables(PictureScreen* picture, uint32_t code, uint32_t colormap);
void CloseIndexedFormat(PictFormatRecord* format);

// Colour channels are 16-bit red, green, blue, alpha.
void RenderColorToPixel(const PictFormatRecord* format, const uint16_t colour[4], uint32_t* pixel);

int GetFilterId(const char* name, int length, bool create);
int AddPictFilter(PictureScreen* picture, const char* name, PictFilterValidator validator, int width, int height);
bool SetPictFilterAlias(PictureScreen* picture, const char* filterName, const char* aliasName);
PictFilter* FindPictFilter(PictureScreen* picture, const char* name, int length);
void ResetPictFilters(xserver::ScreenRecord* screen, PictureScreen* picture);
bool ValidateConvolutionParams(xserver::ScreenRecord* screen, int filter, const int32_t* params, int count, int* width,
                               int* height);

}  // namespace kvlc::render
