/*
 * Builds a screen's table of picture formats from its visuals and depths, finds formats by depth
 * and code or by visual, converts 16-bit colours to pixels, and registers filters by name.
 * InitPictureFormats comes first: it has BuildPictFormats make the records, rewrites their codes
 * into the form the lookups compare, then adds the built-in filters. ClosePictureFormats undoes
 * this and leaves the PictureScreen zeroed. Formats, filters and aliases belong to one
 * PictureScreen, while filter names and their ids are shared by the whole process. Pointers to
 * format records stay valid until the close, because the array is allocated with spare room and is
 * not resized.
 */
#include "render/PictFormats.h"

#include "xserver/Resource.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace kvlc::render {

using xserver::ScreenRecord;
using xserver::Visual;

namespace {

// The same code can be listed at several depths, such as 0x20020888 at 24 and at 32, so a format
// is identified by both fields together.
struct FormatPair {
    uint32_t code;
    int depth;
};

// Bits 22-23 of a code are a scale that shifts the bits per pixel and the channel widths left, for
// formats too large for their fields. 0x20028888 has scale 0 and gives 32; a top byte of 16 with
// scale 3 gives 128.
uint32_t FormatBpp(uint32_t code) { return (code >> 24) << ((code >> 22) & 3); }
uint32_t FormatType(uint32_t code) { return (code >> 16) & 0x3F; }
// `at` is the channel's lowest bit in the code: 12 for alpha, 8 red, 4 green, 0 blue.
uint32_t FormatWidth(uint32_t code, int at) { return ((code >> at) & 0xF) << ((code >> 22) & 3); }

int SetBits(uint32_t mask) { return __builtin_popcount(mask); }

void AddPair(std::vector<FormatPair>& pairs, uint32_t code, int depth) {
    for (const FormatPair& pair : pairs)
        if (pair.code == code && pair.depth == depth) return;
    pairs.push_back({code, depth});
}

// Null when no depth lists the visual; BuildPictFormats then leaves that visual out.
const xserver::Depth* DepthHoldingVisual(const ScreenRecord* screen, uint32_t visualId) {
    for (int d = 0; d < screen->depthCount; d++) {
        const xserver::Depth& depth = screen->depths[d];
        for (int v = 0; v < depth.visualCount; v++)
            if (depth.visualIds[v] == visualId) return &depth;
    }
    return nullptr;
}

const Visual* VisualById(const ScreenRecord* screen, uint32_t id) {
    for (int v = 0; v < screen->visualCount; v++)
        if (screen->visuals[v].id == id) return &screen->visuals[v];
    return nullptr;
}

// A width of 8 gives 0xFF and a width of 0 gives 0, the mask that marks an absent channel.
uint16_t WidthMask(uint32_t width) { return static_cast<uint16_t>((1u << width) - 1); }

// Derives shifts and masks from the channel widths in the code. For 0x20020888 blue lands at 0,
// green at 8 and red at 16, with no alpha; for 0x20028888 alpha follows at 24.
void FillRecord(PictFormatRecord* record, const ScreenRecord* screen, uint32_t code, int depth) {
    *record = PictFormatRecord{};
    record->id = xserver::NewServerResourceId(0);
    record->depth = static_cast<uint8_t>(depth);
    record->format = code;
    uint32_t a = FormatWidth(code, 12), r = FormatWidth(code, 8), g = FormatWidth(code, 4), b = FormatWidth(code, 0);
    record->type = PictTypeDirect;
    switch (FormatType(code)) {
        case PictTypeA: record->alphaShift = 0; break;
        case PictTypeARGB:
            record->blueShift = 0;
            record->greenShift = b;
            record->redShift = b + g;
            if (a) record->alphaShift = r + g + b;
            break;
        case PictTypeABGR:
            record->redShift = 0;
            record->greenShift = r;
            record->blueShift = r + g;
            if (a) record->alphaShift = r + g + b;
            break;
        // Channels are packed down from the top of the pixel, so the shifts start from the bits
        // per pixel: 0x20088888 puts blue at 24, green at 16 and red at 8, with alpha at 0.
        case PictTypeBGRA:
            record->alphaShift = 0;
            record->blueShift = FormatBpp(code) - b;
            record->greenShift = record->blueShift - g;
            record->redShift = record->greenShift - r;
            break;
        case PictTypeRGBA:
            record->alphaShift = 0;
            record->blueShift = a;
            record->greenShift = a + b;
            record->redShift = a + b + g;
            break;
        case PictTypeColor:
        case PictTypeGray: {
            record->type = PictTypeIndexed;
            // During the build the low 16 bits are an index into the screen's visuals, not a
            // visual id as in the codes LookupPictFormat takes. The record keeps the id, which the
            // later lookups compare.
            const Visual* visual = (code & 0xFFFF) < static_cast<uint32_t>(screen->visualCount)
                                       ? &screen->visuals[code & 0xFFFF]
                                       : nullptr;
            record->visualId = visual ? visual->id : 0;
            // Indexed formats leave here with all channel masks zero.
            return;
        }
    }
    record->alphaMask = WidthMask(a);
    record->redMask = WidthMask(r);
    record->greenMask = WidthMask(g);
    record->blueMask = WidthMask(b);
}

}  // namespace

// Collects distinct code and depth pairs, then turns them into records in the same order. Returns
// null when memory runs out and sets `count` only on success. The caller owns the array and must
// release it with free.
PictFormatRecord* BuildPictFormats(ScreenRecord* screen, int* count) {
    // Sized as it goes: the pairs grow with the visuals and depths the server sent.
    std::vector<FormatPair> pairs;
    try {
        // Order matters: the first entry, 1-bit alpha, becomes the screen's fallback format, and
        // lookups return the first match. 0x20028888 precedes 0x20020888, so a depth-32 visual
        // with 8-bit channels in that layout resolves to the format with alpha.
        pairs = {{0x01011000, 1},
                 {static_cast<uint32_t>(xserver::BitsPerPixelOfDepth(8)) << 24 | 0x18000, 8},
                 {static_cast<uint32_t>(xserver::BitsPerPixelOfDepth(4)) << 24 | 0x14000, 4},
                 {0x20028888, 32},
                 {0x20020888, 32},
                 {0x20088888, 32},
                 {0x20080888, 32},
                 {0x18020888, 24},
                 {0x20038888, 32},
                 {0x20030888, 32},
                 {0x18030888, 24}};
        for (int i = 0; i < screen->visualCount; i++) {
            const Visual& visual = screen->visuals[i];
            const xserver::Depth* depth = DepthHoldingVisual(screen, visual.id);
            // Visual classes end at 5 (DirectColor); 0 and 1 are grey, 2 and 3 are colour-mapped,
            // 4 and 5 carry channel masks.
            if (!depth || depth->depth == 0 || visual.klass > 5) continue;
            uint32_t bpp = static_cast<uint32_t>(xserver::BitsPerPixelOfDepth(depth->depth));
            uint32_t index = static_cast<uint32_t>(i) & 0xFFFF;
            if (visual.klass <= 1) {
                AddPair(pairs, bpp << 24 | 0x50000 | index, depth->depth);
            } else if (visual.klass <= 3) {
                AddPair(pairs, bpp << 24 | 0x40000 | index, depth->depth);
            } else {
                uint32_t r = SetBits(visual.redMask), g = SetBits(visual.greenMask), b = SetBits(visual.blueMask);
                uint32_t type;
                // Only layouts whose channels touch each other can be written as a code; a visual
                // with another layout gets no format of its own. A 5-6-5 visual with red at 11,
                // green at 5 and blue at 0 is ARGB and yields 0x10020565 at 16 bits per pixel, the
                // same pair the depth loop offers, so AddPair keeps one.
                if (visual.blueOffset == 0 && visual.greenOffset == b && visual.redOffset == b + g)
                    type = PictTypeARGB;
                else if (visual.redOffset == 0 && visual.greenOffset == r && visual.blueOffset == r + g)
                    type = PictTypeABGR;
                else if (visual.redOffset == visual.greenOffset - r && visual.greenOffset == visual.blueOffset - g &&
                         visual.blueOffset == bpp - b)
                    type = PictTypeBGRA;
                else
                    continue;
                AddPair(pairs, bpp << 24 | type << 16 | r << 8 | g << 4 | b, depth->depth);
            }
        }
        // Adds the usual layouts a depth can hold, whether or not a visual uses them. The
        // threshold is the number of colour bits: 12 for 444, 15 for 555 and 30 for the ten-bit
        // formats.
        for (int i = 0; i < screen->depthCount; i++) {
            int d = screen->depths[i].depth;
            int bpp = xserver::BitsPerPixelOfDepth(d);
            if (bpp == 16) {
                if (d >= 12) {
                    AddPair(pairs, 0x10020444, d);
                    AddPair(pairs, 0x10030444, d);
                }
                if (d >= 15) {
                    AddPair(pairs, 0x10020555, d);
                    AddPair(pairs, 0x10030555, d);
                }
                if (d >= 16) {
                    for (uint32_t code : {0x10021555u, 0x10031555u, 0x10020565u, 0x10030565u, 0x10024444u, 0x10034444u})
                        AddPair(pairs, code, d);
                }
            } else if (bpp == 24 && d >= 24) {
                AddPair(pairs, 0x18020888, d);
                AddPair(pairs, 0x18030888, d);
            } else if (bpp == 32) {
                if (d >= 24) {
                    AddPair(pairs, 0x20020888, d);
                    AddPair(pairs, 0x20030888, d);
                }
                if (d >= 30) {
                    for (uint32_t code : {0x20022AAAu, 0x20020AAAu, 0x20032AAAu, 0x20030AAAu}) AddPair(pairs, code, d);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // No resource ids have been taken yet, as FillRecord runs only after the list is complete.
        return nullptr;
    }
    // The extra zeroed records are the slots MakeIndexedFormatTables fills later.
    // InitPictureFormats must state the same surplus as the capacity.
    auto* formats = static_cast<PictFormatRecord*>(
        calloc(pairs.size() + MaxAddedIndexedFormats, sizeof(PictFormatRecord)));
    if (!formats) return nullptr;
    for (size_t i = 0; i < pairs.size(); i++) FillRecord(&formats[i], screen, pairs[i].code, pairs[i].depth);
    *count = static_cast<int>(pairs.size());
    return formats;
}

// Returns false with `picture` zeroed if the formats or the filters can't be set up, so the caller
// has nothing to release.
bool InitPictureFormats(ScreenRecord* screen, PictureScreen* picture) {
    *picture = PictureScreen{};
    int count = 0;
    PictFormatRecord* formats = BuildPictFormats(screen, &count);
    if (!formats) return false;
    // Replaces each build code by one without bits per pixel, as FindPictFormat compares only the
    // low 24 bits: 0x20020888 becomes 0x020888. The type is worked out again from the shifts.
    for (int i = 0; i < count; i++) {
        PictFormatRecord& f = formats[i];
        uint32_t type;
        if (f.type == PictTypeDirect) {
            if (!f.redMask && !f.greenMask && !f.blueMask)
                type = PictTypeA;
            else if (f.redShift > f.blueShift)
                type = PictTypeARGB;
            else if (f.redShift == 0)
                type = PictTypeABGR;
            else
                type = PictTypeBGRA;
            f.format = type << 16 | SetBits(f.alphaMask) << 12 | SetBits(f.redMask) << 8 | SetBits(f.greenMask) << 4 |
                       SetBits(f.blueMask);
        } else {
            const Visual* visual = VisualById(screen, f.visualId);
            type = visual && (visual->klass == 2 || visual->klass == 3) ? PictTypeColor : PictTypeGray;
            // The visual index is dropped from the code; from here on an indexed format is told
            // apart by its visualId.
            f.format = type << 16;
        }
    }
    // Stored before the filters are added, so that ClosePictureFormats can free the array if a
    // filter fails.
    picture->formats = formats;
    picture->fallback = formats;
    picture->formatCount = count;
    picture->formatCapacity = count + MaxAddedIndexedFormats;

    static const char* const names[] = {"nearest", "bilinear", "fast", "good", "best", "convolution"};
    bool ok = true;
    // The names are registered only when the shared table lacks them, for instance not again for a
    // second screen. Each must receive its position as its id, from 0 for nearest to 5 for
    // convolution, or initialization fails.
    if (GetFilterId("nearest", -1, false) < 0)
        for (int i = 0; i < 6 && ok; i++) ok = GetFilterId(names[i], -1, true) == i;
    // Fast shares the nearest filter, good and best share bilinear. Convolution has size 0 by 0
    // because its validator reads the size from the parameters.
    ok = ok && AddPictFilter(picture, "nearest", nullptr, 1, 1) >= 0 &&
         AddPictFilter(picture, "bilinear", nullptr, 2, 2) >= 0 && SetPictFilterAlias(picture, "nearest", "fast") &&
         SetPictFilterAlias(picture, "bilinear", "good") && SetPictFilterAlias(picture, "bilinear", "best") &&
         AddPictFilter(picture, "convolution", ValidateConvolutionParams, 0, 0) >= 0;
    if (!ok) {
        ClosePictureFormats(screen, picture);
        return false;
    }
    return true;
}

void ClosePictureFormats(ScreenRecord* screen, PictureScreen* picture) {
    ResetPictFilters(screen, picture);
    // The tables hang off the records, so they have to go before the array does.
    for (int i = 0; i < picture->formatCount; i++)
        if (picture->formats[i].type == PictTypeIndexed) CloseIndexedFormat(&picture->formats[i]);
    free(picture->formats);
    *picture = PictureScreen{};
}

// `depth` must match exactly, and the top byte of `code` is ignored. Formats added by
// MakeIndexedFormatTables keep a nonzero top byte and so are not found here.
PictFormatRecord* FindPictFormat(PictureScreen* picture, int depth, uint32_t code) {
    if (!picture || !picture->formats) return nullptr;
    for (int i = 0; i < picture->formatCount; i++) {
        PictFormatRecord& f = picture->formats[i];
        if (f.depth == depth && f.format == (code & 0xFFFFFF)) return &f;
    }
    return nullptr;
}

// Direct visuals match by channel masks moved into place, for example 0xFF shifted by 16 against a
// red mask of 0xFF0000. Alpha isn't compared. Indexed formats match by visual id.
PictFormatRecord* FindPictFormatForVisual(PictureScreen* picture, int depth, const Visual* visual) {
    if (!picture || !picture->formats || !visual || visual->klass > 5) return nullptr;
    bool direct = visual->klass >= 4;
    for (int i = 0; i < picture->formatCount; i++) {
        PictFormatRecord& f = picture->formats[i];
        if (f.depth != depth || (f.type == PictTypeDirect) != direct) continue;
        if (direct) {
            if (static_cast<uint32_t>(f.redMask) << f.redShift == visual->redMask &&
                static_cast<uint32_t>(f.greenMask) << f.greenShift == visual->greenMask &&
                static_cast<uint32_t>(f.blueMask) << f.blueShift == visual->blueMask)
                return &f;
        } else if (f.visualId == visual->id) {
            return &f;
        }
    }
    return nullptr;
}

PictFormatRecord* LookupPictFormat(ScreenRecord* screen, PictureScreen* picture, int depth, uint32_t code) {
    if (!picture || !picture->formats) return nullptr;
    // Depth 0 means the depth equals the code's bits per pixel, so 0x20020888 is looked up at
    // depth 32.
    if (depth == 0) depth = static_cast<int>(FormatBpp(code));
    uint32_t type = code & 0x3F0000;
    // For colour and grey codes the low 16 bits are a visual id, and the search goes by that
    // visual.
    if (type == 0x40000 || type == 0x50000) {
        const Visual* visual = VisualById(screen, code & 0xFFFF);
        return visual ? FindPictFormatForVisual(picture, depth, visual) : nullptr;
    }
    return FindPictFormat(picture, depth, code);
}

// Appends an indexed format and returns its zeroed tables, with colorFlag set, for the caller to
// fill. The format record owns them and CloseIndexedFormat frees them. Null means no free slot or
// no memory, and the format count is then unchanged.
IndexedFormatTables* MakeIndexedFormatTables(PictureScreen* picture, uint32_t code, uint32_t colormap) {
    // The array was allocated with room for the added formats, so records already handed out stay put.
    if (!picture || !picture->formats || picture->formatCount >= picture->formatCapacity) return nullptr;
    auto* tables = static_cast<IndexedFormatTables*>(calloc(1, sizeof(IndexedFormatTables)));
    if (!tables) return nullptr;
    tables->colorFlag = 1;
    PictFormatRecord& f = picture->formats[picture->formatCount++];
    f = PictFormatRecord{};
    f.id = xserver::NewServerResourceId(0);
    f.format = 0x08040000;
    f.type = PictTypeIndexed;
    f.depth = static_cast<uint8_t>(FormatBpp(code));
    f.visualId = code & 0xFFFF;
    f.colormap = colormap;
    f.valueCount = 256;
    f.tables = tables;
    return tables;
}

// Clearing the pointers makes a second call harmless; the record itself stays in the array.
void CloseIndexedFormat(PictFormatRecord* format) {
    free(format->tables);
    format->tables = nullptr;
    free(format->values);
    format->values = nullptr;
}

// `colour` holds red, green, blue and alpha at 16 bits each. `pixel` is left untouched for an
// indexed format without tables, so the caller should give it a value first.
void RenderColorToPixel(const PictFormatRecord* format, const uint16_t colour[4], uint32_t* pixel) {
    uint32_t red = colour[0], green = colour[1], blue = colour[2], alpha = colour[3];
    if (format->type == PictTypeDirect) {
        // Keeps the top bits of the channel, as many as the mask has: green 0x8000 in a 6-bit
        // channel at shift 5 becomes 32, then 0x400. Absent channels add nothing.
        auto channel = [](uint32_t c, uint16_t mask, uint16_t shift) -> uint32_t {
            int width = SetBits(mask);
            return width ? (c >> (16 - width)) << shift : 0;
        };
        *pixel = channel(alpha, format->alphaMask, format->alphaShift) |
                 channel(blue, format->blueMask, format->blueShift) |
                 channel(green, format->greenMask, format->greenShift) |
                 channel(red, format->redMask, format->redShift);
    } else if (format->type == PictTypeIndexed && format->tables) {
        const IndexedFormatTables* t = format->tables;
        // Both branches form an index below 32768. The colour one joins the top five bits of each
        // channel, so white is 32767. The grey one uses weights that sum to 512, so white is 255 *
        // 512 / 4 = 32640.
        if (t->colorFlag == 1)
            *pixel = t->inverseMap[(red >> 11) << 10 | (green >> 11) << 5 | (blue >> 11)];
        else
            *pixel = t->inverseMap[((red >> 8) * 153 + (green >> 8) * 301 + (blue >> 8) * 58) >> 2];
    }
}

namespace {

// A name's position is its filter id, so entries must not be removed or reordered while a screen
// still holds ids.
std::vector<std::string>& FilterNames() {
    static std::vector<std::string> names;
    return names;
}

// Lower-cases Latin-1 letters independently of the locale. 0xD7 is left out because it is the
// multiplication sign, not a letter.
unsigned char FoldCase(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE)) return c + 32;
    return c;
}

}  // namespace

// Names compare without regard to case, and a negative `length` means `name` is null-terminated.
// With `create`, an unknown name is appended and gets the next id. Returns -1 for an unknown name
// otherwise, or when memory runs out.
int GetFilterId(const char* name, int length, bool create) {
    size_t len = length < 0 ? strlen(name) : static_cast<size_t>(length);
    std::vector<std::string>& names = FilterNames();
    for (size_t i = 0; i < names.size(); i++) {
        const std::string& known = names[i];
        if (known.size() != len) continue;
        size_t k = 0;
        while (k < len &&
               FoldCase(static_cast<unsigned char>(known[k])) == FoldCase(static_cast<unsigned char>(name[k])))
            k++;
        if (k == len) return static_cast<int>(i);
    }
    if (!create) return -1;
    try {
        names.emplace_back(name, len);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return static_cast<int>(names.size() - 1);
}

// Returns the filter's id, or -1 if this screen already has the filter or memory runs out. The
// name can remain registered even then.
int AddPictFilter(PictureScreen* picture, const char* name, PictFilterValidator validator, int width, int height) {
    int id = GetFilterId(name, -1, true);
    if (id < 0) return -1;
    for (int i = 0; i < picture->filterCount; i++)
        if (picture->filters[i].id == id) return -1;
    // The array may move, so a PictFilter pointer obtained earlier must not be used after another
    // filter is added. On failure the old array is kept.
    auto* grown = static_cast<PictFilter*>(realloc(picture->filters, (picture->filterCount + 1) * sizeof(PictFilter)));
    if (!grown) return -1;
    picture->filters = grown;
    grown[picture->filterCount++] = PictFilter{FilterNames()[id].c_str(), id, validator, width, height};
    return id;
}

// The target name must already be registered, though not necessarily as a filter of this screen.
// Setting an existing alias again redirects it instead of adding a second entry.
bool SetPictFilterAlias(PictureScreen* picture, const char* filterName, const char* aliasName) {
    int filterId = GetFilterId(filterName, -1, false);
    int aliasId = GetFilterId(aliasName, -1, true);
    if (filterId < 0 || aliasId < 0) return false;
    for (int i = 0; i < picture->aliasCount; i++) {
        if (picture->aliases[i].aliasId == aliasId) {
            picture->aliases[i].filterId = filterId;
            return true;
        }
    }
    auto* grown = static_cast<PictFilterAlias*>(
        realloc(picture->aliases, (picture->aliasCount + 1) * sizeof(PictFilterAlias)));
    if (!grown) return false;
    picture->aliases = grown;
    grown[picture->aliasCount++] = PictFilterAlias{FilterNames()[aliasId].c_str(), aliasId, filterId};
    return true;
}

// Resolves the name to an id, the id through the aliases, then the id to this screen's filter.
// "good" has id 3, its alias leads to 1, and the bilinear entry is returned. Null if the name is
// unknown or no filter has the resulting id.
PictFilter* FindPictFilter(PictureScreen* picture, const char* name, int length) {
    int id = GetFilterId(name, length, false);
    if (id < 0 || !picture) return nullptr;
    // Follows alias chains; an entry that maps a number to itself is taken once.
    for (int i = 0, hops = 0; i < picture->aliasCount && hops <= picture->aliasCount; i++) {
        // Each replacement counts as a hop, and the loop's limit on hops ends the search when
        // aliases form a cycle.
        if (picture->aliases[i].aliasId == id && picture->aliases[i].filterId != id) {
            id = picture->aliases[i].filterId;
            i = 0;
            hops++;
        }
    }
    for (int i = 0; i < picture->filterCount; i++)
        if (picture->filters[i].id == id) return &picture->filters[i];
    return nullptr;
}

void ResetPictFilters(ScreenRecord* screen, PictureScreen* picture) {
    free(picture->filters);
    picture->filters = nullptr;
    picture->filterCount = 0;
    free(picture->aliases);
    picture->aliases = nullptr;
    picture->aliasCount = 0;
    // The names serve all screens, so closing another screen keeps them. Swapping with an empty
    // vector also returns the storage, and ids start from 0 again at the next registration.
    if (screen->index == 0) std::vector<std::string>().swap(FilterNames());
}

// The parameters are the width and height in 16.16 fixed point, followed by one weight per cell. A
// 3 by 3 kernel starts with 0x30000 twice and needs at least 11 values; surplus values are
// accepted. `width` and `height` are written only on success.
bool ValidateConvolutionParams(ScreenRecord*, int, const int32_t* params, int count, int* width, int* height) {
    if (count < 3) return false;
    // A fractional kernel size is refused.
    if ((params[0] & 0xFFFF) || (params[1] & 0xFFFF)) return false;
    int w = params[0] >> 16, h = params[1] >> 16;
    if (w < 0 || h < 0 || static_cast<int64_t>(count) - 2 < static_cast<int64_t>(w) * h) return false;
    *width = w;
    *height = h;
    return true;
}

}  // namespace kvlc::render
