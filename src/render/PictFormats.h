// Picture formats of a screen, format-code lookups, indexed format tables, colour to pixel, and the
// process-wide filter names with each screen's filters and aliases.
// Notifier thread only. The PictureScreen owns its format and filter arrays; format records never
// move while the screen lives (pictures and resources keep pointers to them). Allocation failures
// return null, -1 or false; nothing here logs.
#pragma once

#include "xserver/Screen.h"

#include <cstdint>

namespace kvlc::render {

enum PictTypeCode : uint32_t {
    PictTypeA = 1,
    PictTypeARGB = 2,
    PictTypeABGR = 3,
    PictTypeColor = 4,
    PictTypeGray = 5,
    PictTypeBGRA = 8,
    PictTypeRGBA = 9
};

enum PictFormatKind : uint8_t { PictTypeIndexed = 0, PictTypeDirect = 1 };

struct IndexedFormatTables {
    uint32_t colorFlag;  // 1: the inverse map is indexed by red5 << 10 | green5 << 5 | blue5
    uint32_t argbValues[256];
    uint8_t inverseMap[32768];
    uint32_t builtInPalette;
};

struct PictFormatRecord {
    uint32_t id;
    uint32_t format;  // type << 16 | a << 12 | r << 8 | g << 4 | b (indexed: type << 16 only)
    uint8_t type;     // PictFormatKind
    uint8_t depth;
    uint16_t redShift, redMask, greenShift, greenMask, blueShift, blueMask, alphaShift, alphaMask;
    uint32_t visualId;
    uint32_t colormap;
    int32_t valueCount;
    uint32_t* values;
    IndexedFormatTables* tables;
};

using PictFilterValidator = bool (*)(xserver::ScreenRecord* screen, int filter, const int32_t* params, int count,
                                     int* width, int* height);

struct PictFilter {
    const char* name;
    int32_t id;
    PictFilterValidator validateParams;
    int32_t width, height;
};

struct PictFilterAlias {
    const char* aliasName;
    int32_t aliasId;
    int32_t filterId;
};

// Indexed formats that sub-ops 14 and 15 may append to a screen; one more is refused (null).
constexpr int MaxAddedIndexedFormats = 64;

struct PictureScreen {
    PictFormatRecord* formats;  // room for formatCount + MaxAddedIndexedFormats records
    PictFormatRecord* fallback;
    int32_t formatCount;
    int32_t formatCapacity;
    PictFilter* filters;
    int32_t filterCount;
    PictFilterAlias* aliases;
    int32_t aliasCount;
};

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
bool ValidateConvolutionParams(xserver::ScreenRecord* screen, int filter, const int32_t* params, int count,
                               int* width, int* height);

}  // namespace kvlc::render
