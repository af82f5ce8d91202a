// Pixel-data queries: images read back from GL into the answer area and sent as GL packed them.
// GL packs with the row length, skips and alignment the answer's size assumes (the client's
// pack state is put back after the query), so GL never writes past the area.
#include <cstdlib>
#include <cstring>

#include "glx/GlxSingle.h"
#include "glx/GlxSizes.h"

namespace kvlc::glx {

namespace {

// The order matters: PixelQuery uses these values as indexes into kUnits, so a new request needs
// its length at the same place there.
enum PixelRequest {
    ReadPixels,
    GetTexImage,
    GetPolygonStipple,
    GetSeparableFilter,
    GetConvolutionFilter,
    GetHistogram,
    GetMinmax,
    GetColorTable,
    GetCompressedTexImage
};

constexpr uint32_t kPackSwapBytes = 0x0D00, kPackLsbFirst = 0x0D01, kPackRowLength = 0x0D02, kPackSkipRows = 0x0D03,
                   kPackSkipPixels = 0x0D04, kPackAlignment = 0x0D05, kPackSkipImages = 0x806B,
                   kPackImageHeight = 0x806C;

// The pack layout the answer sizes count: no row length, no skips, rows padded to 4. The
// client's values are kept and put back.
struct PackLayout {
    static constexpr uint32_t kNames[6] = {kPackRowLength, kPackSkipRows,   kPackSkipPixels,
                                           kPackAlignment, kPackSkipImages, kPackImageHeight};
    int32_t saved[6] = {};
    PackLayout() {
        GlDispatchTable* gl = CurrentGlDispatch;
        // All six values are read before the first is changed. The destructor writes them back
        // when the block in PixelQuery ends, also when that block is left early.
        for (int k = 0; k < 6; ++k) gl->glGetIntegerv(kNames[k], &saved[k]);
        for (int k = 0; k < 6; ++k) gl->glPixelStorei(kNames[k], kNames[k] == kPackAlignment ? 4 : 0);
    }
    ~PackLayout() {
        for (int k = 0; k < 6; ++k) CurrentGlDispatch->glPixelStorei(kNames[k], saved[k]);
    }
};

int32_t Dimension(void (GLAPIENTRY* GlDispatchTable::*query)(GLenum, GLenum, GLint*), uint32_t target, uint32_t name) {
    // Starts at 0 because GL leaves the variable alone when a query fails; a bad target then
    // yields an empty size, not a random one.
    int32_t v = 0;
    (CurrentGlDispatch->*query)(target, name, &v);
    return v;
}

int32_t TexLevel(uint32_t target, int32_t level, uint32_t name) {
    int32_t v = 0;
    CurrentGlDispatch->glGetTexLevelParameteriv(target, level, name, &v);
    return v;
}

int32_t Image(uint32_t format, uint32_t type, uint32_t target, int32_t w, int32_t h, int32_t d) {
    // Uses the default store, which has to describe the same layout that PackLayout sets in GL.
    return GlxImageSize(format, type, target, w, h, d, GlxPixelStore{});
}

template <PixelRequest R, bool Vendor>
int PixelQuery(GlxClientState* s, uint8_t* req) {
    const bool sw = s->client->flags & kGlxSwappedClient;
    // Offset of the first field; the context tag is the word just before it, at 4 or at 8.
    const int at = Vendor ? 12 : 8;
    constexpr uint32_t kUnits[] = {9, 7, 3, 6, 6, 6, 6, 6, 4};
    // Request length in words, one more in the vendor form. A separable filter query takes 6
    // words, or 7 as a vendor request.
    const uint32_t units = kUnits[R] + (Vendor ? 1 : 0);
    auto u = [&](int off) { return GlxRead32(req + at + off, sw); };
    auto i = [&](int off) { return int32_t(u(off)); };
    // The compressed query has its length tested only after the context is made current, so a bad
    // tag is reported before a bad length there. The next test still guarantees that the tag can
    // be read.
    if (R != GetCompressedTexImage && s->client->requestLength != units) return BadLength;
    if (int64_t(s->client->requestLength) * 4 < at) return BadLength;  // the tag is there
    int error = Success;
    if (!ForceCurrentContext(s, GlxRead32(req + at - 4, sw), &error)) return error;
    if (R == GetCompressedTexImage && s->client->requestLength != units) return BadLength;
    GlDispatchTable* gl = CurrentGlDispatch;

    int32_t size = 0, rowPart = 0, w = 0, h = 0, d = 1;
    // Fields are read only by the requests that have them (the length is checked).
    uint32_t target = 0, format = 0, type = 0;
    if (R != GetPolygonStipple) target = u(0);
    if (R != GetPolygonStipple && R != GetCompressedTexImage) format = u(4), type = u(8);
    switch (R) {
        case ReadPixels:
            w = i(8), h = i(12), format = u(16), type = u(20);
            size = GlxReplyImageSize(format, type, w, h);
            break;
        case GetTexImage:
            format = u(8), type = u(12);
            // Sizes come from GL's own record of the level. Depth stays 1 except for the one
            // target that has it, and a level with a zero side gives an empty answer.
            w = TexLevel(target, i(4), 0x1000);
            h = TexLevel(target, i(4), 0x1001);
            if (target == 0x806F) d = TexLevel(target, i(4), 0x8071);
            size = w == 0 || h == 0 || d == 0 ? 0 : Image(format, type, target, w, h, d);
            break;
        case GetPolygonStipple: size = 128; break;
        case GetSeparableFilter: {
            w = Dimension(&GlDispatchTable::glGetConvolutionParameteriv, target, 0x8018);
            h = Dimension(&GlDispatchTable::glGetConvolutionParameteriv, target, 0x8019);
            int32_t row = Image(format, type, target, w, 1, 1), column = Image(format, type, target, h, 1, 1);
            // The row filter is padded so the column filter starts on a multiple of 4: a row of 10
            // bytes puts the column at 12.
            rowPart = GlxPad(row);
            size = rowPart < 0 || GlxPad(column) < 0 ? -1 : GlxGuardedAdd(rowPart, GlxPad(column));
            break;
        }
        case GetConvolutionFilter:
            w = Dimension(&GlDispatchTable::glGetConvolutionParameteriv, target, 0x8018);
            h = target == 0x8010 ? 1 : Dimension(&GlDispatchTable::glGetConvolutionParameteriv, target, 0x8019);
            size = Image(format, type, target, w, h, 1);
            break;
        case GetHistogram:
            w = Dimension(&GlDispatchTable::glGetHistogramParameteriv, target, 0x8026);
            size = Image(format, type, target, w, 1, 1);
            break;
        // The answer is an image 2 pixels wide, one for the minimum and one for the maximum.
        case GetMinmax: size = Image(format, type, target, 2, 1, 1); break;
        case GetColorTable:
            w = Dimension(&GlDispatchTable::glGetColorTableParameteriv, target, 0x80D9);
            size = Image(format, type, target, w, 1, 1);
            break;
        case GetCompressedTexImage: size = w = TexLevel(target, i(4), 0x86A0); break;
    }
    if (size < 0) return BadLength;
    if (size > kGlxMaxAnswerBytes) return BadAlloc;

    // Small answers use the stack. As 200 is a multiple of 4, padding cannot push one past the
    // end: 199 becomes 200.
    alignas(8) uint8_t local[200];
    uint8_t* area = local;
    if (size > 200) {
        // The reply sends the answer rounded up to 4, so the buffer holds that much.
        int32_t need = GlxPad(size) > size + 1 ? GlxPad(size) : size + 1;
        if (s->answerBufferSize < need) {
            // The buffer belongs to the client state and is reused by later requests. The result
            // is tested before it is stored, so a failed realloc leaves the old buffer and its
            // size valid.
            auto* grown = static_cast<uint8_t*>(std::realloc(s->answerBuffer, size_t(need)));
            if (!grown) return BadAlloc;
            s->answerBuffer = grown;
            s->answerBufferSize = need;
        }
        area = s->answerBuffer;
    }
    // Bytes GL does not write, such as row padding, go out as 0 instead of leftovers from the
    // stack or an earlier answer.
    std::memset(area, 0, size_t(GlxPad(size)));

    // Cleared right before the GL calls, so that the test below speaks of this request and not of
    // an earlier one.
    GlxGlErrorFlag = 0;
    if (R != GetCompressedTexImage) {
        PackLayout layout;
        const uint8_t* flags = req + at;
        // Offset of the client's swap flag among the request's fields. Histogram and minmax
        // queries keep their reset flag in the byte after it, at 13.
        int swapAt = R == ReadPixels ? 24 : R == GetTexImage ? 16 : 12;
        if (R == GetPolygonStipple) {
            gl->glPixelStorei(kPackLsbFirst, flags[0]);
        } else {
            uint8_t swap = flags[swapAt];
            // GL packs in the server's order, so for a client of the other order the flag is
            // inverted: 0 becomes 1, and GL itself delivers the bytes as the client wants them.
            gl->glPixelStorei(kPackSwapBytes, sw ? !swap : swap);
            if (R == ReadPixels) gl->glPixelStorei(kPackLsbFirst, flags[25]);
        }
        switch (R) {
            case ReadPixels: gl->glReadPixels(i(0), i(4), w, h, format, type, area); break;
            case GetTexImage: gl->glGetTexImage(target, i(4), format, type, area); break;
            case GetPolygonStipple: gl->glGetPolygonStipple(area); break;
            case GetSeparableFilter:
                gl->glGetSeparableFilter(target, format, type, area, area + rowPart, nullptr);
                break;
            case GetConvolutionFilter: gl->glGetConvolutionFilter(target, format, type, area); break;
            case GetHistogram: gl->glGetHistogram(target, flags[13], format, type, area); break;
            case GetMinmax: gl->glGetMinmax(target, flags[13], format, type, area); break;
            case GetColorTable: gl->glGetColorTable(target, format, type, area); break;
            default: break;
        }
    } else if (size != 0) {
        gl->glGetCompressedTexImageARB(target, i(4), area);
    }

    uint8_t header[32] = {1};
    GlxWrite16(header + 2, uint16_t(s->client->sequence), sw);
    // After a GL error the client still gets a reply, but only the 32-byte header with a length of
    // 0.
    if (GlxGlErrorFlag) return AppendGlxReply(32, header) == 32 ? Success : BadAlloc;
    uint32_t words = uint32_t(GlxPad(size) / 4);
    GlxWrite32(header + 4, words, sw);
    // Words 16, 20 and 24 carry width, height and depth for the queries that have them; in the
    // others they stay 0.
    if (R == GetTexImage || R == GetSeparableFilter || R == GetConvolutionFilter || R == GetHistogram ||
        R == GetColorTable || R == GetCompressedTexImage)
        GlxWrite32(header + 16, uint32_t(w), sw);
    if (R == GetTexImage || R == GetSeparableFilter || R == GetConvolutionFilter)
        GlxWrite32(header + 20, uint32_t(h), sw);
    if (R == GetTexImage) GlxWrite32(header + 24, uint32_t(d), sw);
    if (AppendGlxReply(32, header) != 32) return BadAlloc;
    if (words && AppendGlxReply(int32_t(words * 4), area) != int32_t(words * 4)) return BadAlloc;
    return Success;
}

}  // namespace

void InstallGlxPixelHandlers(GlxHandlerPair* single, GlxHandlerPair* vendor) {
    // One handler serves both byte orders, since PixelQuery takes the order from the client's
    // flags.
    auto both = [](GlxRequestHandler h) { return GlxHandlerPair{h, h}; };
    single[111] = both(PixelQuery<ReadPixels, false>);
    single[135] = both(PixelQuery<GetTexImage, false>);
    single[128] = both(PixelQuery<GetPolygonStipple, false>);
    single[153] = both(PixelQuery<GetSeparableFilter, false>);
    single[150] = both(PixelQuery<GetConvolutionFilter, false>);
    single[154] = both(PixelQuery<GetHistogram, false>);
    single[157] = both(PixelQuery<GetMinmax, false>);
    single[147] = both(PixelQuery<GetColorTable, false>);
    single[160] = both(PixelQuery<GetCompressedTexImage, false>);
    const struct {
        uint32_t code;
        GlxRequestHandler h;
    } codes[] = {{1, PixelQuery<GetConvolutionFilter, true>},
                 {4, PixelQuery<GetSeparableFilter, true>},
                 {5, PixelQuery<GetHistogram, true>},
                 {8, PixelQuery<GetMinmax, true>},
                 {4098, PixelQuery<GetColorTable, true>}};
    for (const auto& c : codes) vendor[LookupGlxOpcode(GlxVendorInfo, c.code)] = both(c.h);
}

}  // namespace kvlc::glx
