// Render command decoders of both byte orders and their size rules, from one table of command
// layouts. A layout lists the GL function's parameters in order; each field is read where the
// layout puts it (a scalar by value, an array as a pointer into the body). The byte-swapped
// decoder swaps every field wider than a byte in place, counts first, then runs the native one.
#include "glx/GlxRender.h"

#include <cstring>

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "glx/GlxSizes.h"

namespace kvlc::glx {

// Indexed by the row LookupGlxOpcode gives for a render opcode. An entry holds the fixed length
// and the index of a rule in GlxVariableSizes, or -1 when the length does not vary.
GlxRenderSize GlxRenderSizes[kGlxRenderRows] = {};
// The size rules, packed from index 0 by InstallGlxRenderDecoders. A rule computes how many bytes
// a command carries beyond its fixed part.
GlxVariableSize GlxVariableSizes[kGlxMaxVariableSizes] = {};

namespace {

using T = GlDispatchTable;
using u = uint32_t;
using i = int32_t;
using f = float;
using d = double;
using s = int16_t;
using us = uint16_t;
using b = int8_t;
using ub = uint8_t;

using AnyPtr = GlxAnyPtr;

// Reverses the bytes of n values of W bytes each, in place. For W of 1 no branch is compiled, so
// byte fields can be passed through the same code. Swapping a run twice restores it, so a field
// must be swapped exactly once per command.
template <size_t W>
void SwapRun(uint8_t* p, uint32_t n) {
    if constexpr (W == 2) {
        for (uint32_t k = 0; k < n; ++k, p += 2) std::swap(p[0], p[1]);
    } else if constexpr (W == 4) {
        SwapArray32(p, n);
    } else if constexpr (W == 8) {
        SwapArray64(p, n);
    }
}

// Reads in the server's order. In a swapped decoder the field has to be swapped before it is read
// here, or a count of 2 would come out as 33554432.
int32_t ReadI32(const uint8_t* p) { return int32_t(GlxRead32(p, false)); }
uint32_t ReadU32(const uint8_t* p) { return GlxRead32(p, false); }

// ---- field kinds ---------------------------------------------------------------------------
// Each kind has its size in the layout (0 for what ends a layout), whether it is wider than a
// byte, and get/swap/ok at an offset of the body.

template <class V>
struct Sc {
    // The size moves the next field along in an L layout.
    static constexpr int size = sizeof(V);
    static constexpr bool wide = sizeof(V) > 1;
    static V get(uint8_t* body, int off) {
        V v;
        // Copied byte by byte because body offsets are multiples of 4 at best, and a double may
        // sit where it could not be loaded directly.
        std::memcpy(&v, body + off, sizeof v);
        return v;
    }
    static void swap(uint8_t* body, int off) { SwapRun<sizeof(V)>(body + off, 1); }
    static bool ok(uint8_t*, int) { return true; }
};

template <class V, int N>
struct Ar {
    // Bytes the array takes in the layout, without padding: three shorts count 6. Padding up to a
    // multiple of 4 appears only in the row's fixed length.
    static constexpr int size = int(sizeof(V)) * N;
    static constexpr bool wide = sizeof(V) > 1;
    // GL gets a pointer into the request itself, with no copy made, so the body must stay in place
    // until the call returns.
    static AnyPtr get(uint8_t* body, int off) { return {body + off}; }
    static void swap(uint8_t* body, int off) { SwapRun<sizeof(V)>(body + off, N); }
    static bool ok(uint8_t*, int) { return true; }
};

// count x K values, the count a 32-bit field at CountAt (already in local order when swapping).
template <class V, int CountAt, int K>
struct Counted {
    // The length is known only at run time, so a field placed after this one in an L layout would
    // get the same offset. It therefore has to come last there.
    static constexpr int size = 0;
    static constexpr bool wide = sizeof(V) > 1;
    static AnyPtr get(uint8_t* body, int off) { return {body + off}; }
    static void swap(uint8_t* body, int off) {
        // The count is read from the body, so its own field must already be swapped. Decoders swap
        // their fields in the listed order, and the count is listed first. Counted<s, 4, 3> with a
        // count of 2 swaps 6 shorts; a count of 0 or less swaps nothing.
        int32_t n = ReadI32(body + CountAt);
        if (n > 0) SwapRun<sizeof(V)>(body + off, uint32_t(n) * K);
    }
    static bool ok(uint8_t*, int) { return true; }
};

// As many values as the parameter name at NameAt takes; a name the count does not know keeps the
// command from GL, which would read values the body does not carry.
template <class V, int NameAt, uint32_t (*Count)(uint32_t)>
struct ByName {
    static constexpr int size = 0;
    static constexpr bool wide = true;
    static AnyPtr get(uint8_t* body, int off) { return {body + off}; }
    // The parameter name decides how many values follow, so it has to be swapped before this
    // field. A name with a count of 0 leaves the body alone, and ok then stops the command.
    static void swap(uint8_t* body, int off) { SwapRun<sizeof(V)>(body + off, Count(ReadU32(body + NameAt))); }
    static bool ok(uint8_t* body, int) { return Count(ReadU32(body + NameAt)) != 0; }
};

// Bytes passed as they are (strings, compressed images).
struct Data {
    // Takes no space in the layout and ends it, like the other fields of varying length.
    static constexpr int size = 0;
    // Not being wide, it adds no need for a swapped decoder; the scalars before it decide that.
    static constexpr bool wide = false;
    static AnyPtr get(uint8_t* body, int off) { return {body + off}; }
    static void swap(uint8_t*, int) {}
    static bool ok(uint8_t*, int) { return true; }
};

template <int Off, class K>
struct At {
    // Ties a field kind to a fixed offset, so that Dec can handle fields without knowing where
    // they lie.
    static constexpr bool wide = K::wide;
    static auto get(uint8_t* body) { return K::get(body, Off); }
    static void swap(uint8_t* body) { K::swap(body, Off); }
    static bool ok(uint8_t* body) { return K::ok(body, Off); }
};

// Slot is a pointer to a member of the dispatch table, and F lists the fields in the order of the
// GL function's parameters. That order need not follow the offsets in the body.
template <auto Slot, class... F>
struct Dec {
    static void native(uint8_t* body) {
        // The table is looked up at each call, so the command goes to whichever context is current
        // then. If one field refuses, the command is dropped without an error. With no fields the
        // test is true and the function is called without arguments.
        if ((F::ok(body) && ...)) (CurrentGlDispatch->*Slot)(F::get(body)...);
    }
    // The fold runs from left to right, which is what puts a count or parameter name in local
    // order before the array that depends on it. Afterwards the body is in the server's order and
    // the native decoder can read it. The body is changed for good, so it must not be decoded a
    // second time.
    static void swapped(uint8_t* body) {
        (F::swap(body), ...);
        native(body);
    }
    // Rows without a field wider than a byte serve both byte orders with the native decoder.
    static constexpr GlxRenderPair pair = {native, (F::wide || ...) ? swapped : native};
};

// The layout rule: fields one after the other from offset 0.
template <class... D>
struct List {};
// Walks the kinds of an L layout and gives each its offset, collecting the results in Done. Off is
// the offset of the next field.
template <auto Slot, int Off, class Done, class... K>
struct Auto;
// No kinds are left: the collected fields become the decoder.
template <auto Slot, int Off, class... D>
struct Auto<Slot, Off, List<D...>> {
    using type = Dec<Slot, D...>;
};
// Places K at Off and goes on behind it. For glLightf the kinds Sc<u>, Sc<u>, Sc<f> land at 0, 4
// and 8. No alignment is added between fields, so a layout with gaps has to be written with X.
template <auto Slot, int Off, class... D, class K, class... Rest>
struct Auto<Slot, Off, List<D...>, K, Rest...> {
    using type = typename Auto<Slot, Off + K::size, List<D..., At<Off, K>>, Rest...>::type;
};
// For commands whose fields lie in the body in parameter order, without gaps.
template <auto Slot, class... K>
constexpr GlxRenderPair L = Auto<Slot, 0, List<>, K...>::type::pair;
// For commands whose fields lie in another order; each field states its own offset. glClipPlane
// takes the plane first, but its body starts with the four doubles, so the plane is read at 32 and
// the equation at 0.
template <auto Slot, class... F>
constexpr GlxRenderPair X
= Dec<Slot, F...>::pair;

// ---- decoders with state or their own form ---------------------------------------------------

template <bool Swapped>
void Begin(uint8_t* body) {
    if (Swapped) SwapRun<4>(body, 1);
    CurrentGlDispatch->glBegin(ReadU32(body));
    // Tells code outside the decoders that a glBegin is open; End sets it back to 0.
    GlBeginOpen = 1;
}

void End(uint8_t*) {
    CurrentGlDispatch->glEnd();
    // Cleared after glEnd, and before the error is asked for, as GL allows glGetError only outside
    // a begin and end pair. With logging on, the call also takes the error out of GL's record.
    GlBeginOpen = 0;
    if (GlxOptions.logGlxInfo && CurrentGlDispatch->glGetError() == 0x0502)
        LogPrint(LOG_WARN, "GLX Warning: %s\n",
                 "Invalid function called between glBegin and glEnd or glBegin and glEnd were not called in pair.");
}

void CallListsSwapped(uint8_t* body) {
    // Count and type come first, since both are needed to know how the list names behind them are
    // to be swapped.
    SwapRun<4>(body, 2);
    int32_t n = ReadI32(body);
    uint32_t type = ReadU32(body + 4);
    switch (type) {
        // Types that need no swap. 0x1407 to 0x1409 take 2, 3 and 4 bytes per list, as
        // CallListsRule counts them, but GL puts them together byte by byte in a fixed order, so
        // swapping would change the list numbers.
        case 0x1400:
        case 0x1401:
        case 0x1407:
        case 0x1408:
        case 0x1409: break;
        case 0x1402:
        case 0x1403:
            if (n > 0) SwapRun<2>(body + 8, uint32_t(n));
            break;
        case 0x1404:
        case 0x1405:
        case 0x1406:
            if (n > 0) SwapRun<4>(body + 8, uint32_t(n));
            break;
        // For an unknown type the width of the entries is not known, so the command ends without a
        // GL call.
        default: return;
    }
    CurrentGlDispatch->glCallLists(n, type, body + 8);
}

template <bool Swapped>
void PrioritizeTextures(uint8_t* body) {
    if (Swapped) SwapRun<4>(body, 1);
    int32_t n = ReadI32(body);
    // The body holds n texture names followed by n priorities, all of 4 bytes, so one run of 2n
    // words covers both arrays.
    if (Swapped && n > 0) SwapRun<4>(body + 4, 2 * uint32_t(n));
    // The priorities start right behind the names: with n of 3, the names are at 4 and the
    // priorities at 16. A negative n counts as 0 here, so the pointer stays inside the body, while
    // GL still sees the negative value.
    uint8_t* priorities = body + 4 + 4 * int64_t(n > 0 ? n : 0);
    CurrentGlDispatch->glPrioritizeTextures(n, reinterpret_cast<GLuint*>(body + 4),
                                            reinterpret_cast<GLclampf*>(priorities));
}

// Pixel commands: the client's unpack layout from the body's header, then the command.
enum PixelHeader { Bits, TwoD, ThreeD };

// Sets GL's unpack state from the header in front of a pixel command. The header is two flag
// bytes, padding up to 4, and then 4 words, or 8 in the ThreeD form, so the command's own fields
// start at 20 or at 36. The state is not put back; each pixel command in the table brings its own
// header.
template <PixelHeader H, bool Swapped>
void SetUnpack(uint8_t* body) {
    constexpr int words = H == ThreeD ? 8 : 4;
    // Only the words are swapped; the flags are single bytes. In the ThreeD form this includes the
    // words at 12 and 24, which are not used below.
    if (Swapped) SwapRun<4>(body + 4, words);
    GlDispatchTable* gl = CurrentGlDispatch;
    // The pixels themselves are never swapped by the decoder; GL does it while unpacking. For a
    // client of the other byte order the flag is therefore inverted: 0 becomes 1 and any other
    // value 0. The Bits form skips the call, as one-bit images have no wide values to swap.
    if (H != Bits) gl->glPixelStorei(0x0CF0, Swapped ? (body[0] == 0 ? 1 : 0) : body[0]);
    gl->glPixelStorei(0x0CF1, body[1]);
    if (H == ThreeD) {
        // These offsets have to match those ImageRule reads for the ThreeD header. The length is
        // checked with the one and GL reads memory with the other, so a difference would let GL
        // read a different amount than was checked.
        gl->glPixelStorei(0x0CF2, ReadI32(body + 4));
        gl->glPixelStorei(0x806E, ReadI32(body + 8));
        gl->glPixelStorei(0x0CF3, ReadI32(body + 16));
        gl->glPixelStorei(0x806D, ReadI32(body + 20));
        gl->glPixelStorei(0x0CF4, ReadI32(body + 28));
        gl->glPixelStorei(0x0CF5, ReadI32(body + 32));
    } else {
        // The four-word header: row length, skipped rows, skipped pixels and alignment, at the
        // offsets ImageRule uses for the same fields.
        gl->glPixelStorei(0x0CF2, ReadI32(body + 4));
        gl->glPixelStorei(0x0CF3, ReadI32(body + 8));
        gl->glPixelStorei(0x0CF4, ReadI32(body + 12));
        gl->glPixelStorei(0x0CF5, ReadI32(body + 16));
    }
}

// F: the command's fields behind the header (swapped as 32-bit scalars), the data pointer last.
template <auto Slot, PixelHeader H, class... F>
struct Pix {
    // The unpack state has to be in GL before the call, because GL reads the pixels through it.
    // The fields are swapped next, and the data pointer stays as it is, since its swap does
    // nothing. There is no ok test here: a pixel command always reaches GL.
    template <bool Swapped>
    static void run(uint8_t* body) {
        SetUnpack<H, Swapped>(body);
        if (Swapped) (F::swap(body), ...);
        (CurrentGlDispatch->*Slot)(F::get(body)...);
    }
    static constexpr GlxRenderPair pair = {run<false>, run<true>};
};

// The data pointer of glTexImage3D: null when the flag at 76 is not 0, whatever its byte order.
struct TexImage3DData {
    // A flag that is not 0 stays so in either byte order, so it needs no swap. ImageRule gets the
    // same offset 76 as its NullFlag and then counts no image bytes, so the pointer must be null
    // in exactly those cases.
    static AnyPtr get(uint8_t* body) { return {ReadU32(body + 76) != 0 ? nullptr : body + 80}; }
    static void swap(uint8_t*) {}
};

// Shorthands for fields at a stated offset, used by the pixel rows and the X layouts.
template <int Off>
using I32 = At<Off, Sc<i>>;
template <int Off>
using U32 = At<Off, Sc<u>>;
template <int Off>
using F32 = At<Off, Sc<f>>;
template <int Off>
using Ptr = At<Off, Data>;

// Evaluator maps.
template <bool Swapped, bool Two, class V>
void Map(uint8_t* body) {
    // One body serves the four map commands. With doubles the domain values come first and the
    // integers behind them, which keeps the doubles together; with floats the fields follow the
    // parameter order.
    constexpr bool dbl = sizeof(V) == 8;
    // Offsets of target, orders and the points; doubles lead in the d forms.
    constexpr int target = dbl ? (Two ? 32 : 16) : 0;
    // In the 2D float form the domain of u lies before this order at 4 and 8, and the domain of v
    // behind it at 16 and 20.
    constexpr int uOrder = dbl ? (Two ? 36 : 20) : 12;
    constexpr int vOrder = dbl ? 40 : 24;
    // First control point. It equals the row's fixed length less the 4-byte command header: 28,
    // 20, 48 and 32 in the table give 24, 16, 44 and 28 here.
    constexpr int points = dbl ? (Two ? 44 : 24) : (Two ? 28 : 16);
    if (Swapped) {
        // Doubles and integers differ in width and so need a run each: 4 doubles and 3 words in
        // 2D, 2 and 2 in 1D. In the float form all fields are 4 bytes wide, and one run of 7 or 4
        // words is enough.
        if (dbl) {
            SwapRun<8>(body, Two ? 4 : 2);
            SwapRun<4>(body + target, Two ? 3 : 2);
        } else {
            SwapRun<4>(body, Two ? 7 : 4);
        }
    }
    uint32_t t = ReadU32(body + target);
    // A 1D map counts as having a v order of 1, so that the product below fits both forms.
    int32_t uo = ReadI32(body + uOrder), vo = Two ? ReadI32(body + vOrder) : 1;
    // Number of values per control point, which depends on the target alone.
    uint32_t k = Two ? GlMap2Components(t) : GlMap1Components(t);
    // The points can be swapped only now, as their number comes from fields swapped above. Orders
    // of 4 and 4 with 3 values per point make 48 values. An order below 1 swaps nothing.
    if (Swapped && uo > 0 && vo > 0) SwapRun<sizeof(V)>(body + points, uint32_t(uo) * uint32_t(vo) * k);
    V* p = reinterpret_cast<V*>(body + points);
    GlDispatchTable* gl = CurrentGlDispatch;
    auto read = [&](int off) { return Sc<V>::get(body, off); };
    if constexpr (!Two) {
        if constexpr (dbl)
            gl->glMap1d(t, read(0), read(8), int32_t(k), uo, reinterpret_cast<double*>(p));
        else
            gl->glMap1f(t, read(4), read(8), int32_t(k), uo, reinterpret_cast<float*>(p));
    } else {
        // Points are stored with v running fastest, so neighbours in v are k values apart and
        // neighbours in u are vo * k. With k of 3 and a v order of 4, the strides are 3 and 12.
        if constexpr (dbl)
            gl->glMap2d(t, read(0), read(8), vo * int32_t(k), uo, read(16), read(24), int32_t(k), vo,
                        reinterpret_cast<double*>(p));
        else
            gl->glMap2f(t, read(4), read(8), vo * int32_t(k), uo, read(16), read(20), int32_t(k), vo,
                        reinterpret_cast<float*>(p));
    }
}

template <bool Swapped>
void DrawArrays(uint8_t* body) {
    // The body is three words (vertex count n, array count c, mode), then c headers of three words
    // each (type, values per vertex, kind), then the n vertices with their arrays interleaved.
    if (Swapped) SwapRun<4>(body, 3);
    int32_t n = ReadI32(body), c = ReadI32(body + 4);
    uint32_t mode = ReadU32(body + 8);
    // The headers are swapped before the loops below read them; c is already in local order here.
    if (Swapped) SwapRun<4>(body + 12, uint32_t(c) * 3);
    int32_t stride = 0;
    for (int32_t k = 0; k < c; ++k) {
        const uint8_t* h = body + 12 + 12 * k;
        // Each array's part of a vertex is padded to 4 bytes. Three values of 4 bytes and four of
        // 1 byte give 12 + 4, a stride of 16. DrawArraysRule adds up the same sum to check the
        // length.
        stride += GlxPad(ReadI32(h + 4) * GlxTypeSize(ReadU32(h)));
    }
    GlDispatchTable* gl = CurrentGlDispatch;
    // With two arrays the headers end, and the first vertex starts, at 36.
    uint8_t* vertex = body + 12 + 12 * c;
    int32_t offset = 0;
    for (int32_t k = 0; k < c; ++k) {
        const uint8_t* h = body + 12 + 12 * k;
        uint32_t type = ReadU32(h), kind = ReadU32(h + 8);
        int32_t values = ReadI32(h + 4), size = GlxTypeSize(type);
        uint8_t* p = vertex + offset;
        // Values of one byte need no swap. Wider ones are swapped vertex by vertex, since values
        // of other arrays, possibly of another width, lie between them.
        if (Swapped && size > 1) {
            for (int32_t v = 0; v < n; ++v) {
                uint8_t* q = p + int64_t(v) * stride;
                if (size == 2) SwapRun<2>(q, uint32_t(values));
                if (size == 4) SwapRun<4>(q, uint32_t(values));
                if (size == 8) SwapRun<8>(q, uint32_t(values));
            }
        }
        gl->glEnableClientState(kind);
        // Some of the pointer functions take no count of values. For those DrawArraysRule insists
        // on the count GL assumes, so that stride and data agree. It also turns away a kind that
        // is not listed here.
        switch (kind) {
            case 0x8074: gl->glVertexPointer(values, type, stride, p); break;
            case 0x8075: gl->glNormalPointer(type, stride, p); break;
            case 0x8076: gl->glColorPointer(values, type, stride, p); break;
            case 0x8077: gl->glIndexPointer(type, stride, p); break;
            case 0x8078: gl->glTexCoordPointer(values, type, stride, p); break;
            case 0x8079: gl->glEdgeFlagPointer(stride, p); break;
            case 0x8457: gl->glFogCoordPointerEXT(type, stride, p); break;
            case 0x845E: gl->glSecondaryColorPointerEXT(values, type, stride, p); break;
        }
        // The next array's part starts behind this one, padded in the same way as in the stride.
        offset += GlxPad(values * size);
    }
    gl->glDrawArrays(mode, 0, n);
    // The pointers lead into the request body, which is gone or reused after the command. The
    // arrays are therefore switched off again, so that a later draw cannot read through them. The
    // whole list is switched off, whether or not this command used each kind.
    for (uint32_t kind : {0x8074u, 0x8075u, 0x8076u, 0x8077u, 0x8078u, 0x8079u, 0x845Eu, 0x8457u})
        gl->glDisableClientState(kind);
}

template <bool Swapped>
void SeparableFilter2D(uint8_t* body) {
    SetUnpack<TwoD, Swapped>(body);
    // Six words from 20 to 43: target, internal format, width, height, format and type. The filter
    // data starts at 44.
    if (Swapped) SwapRun<4>(body + 20, 6);
    uint32_t target = ReadU32(body + 20), internal = ReadU32(body + 24), format = ReadU32(body + 36),
             type = ReadU32(body + 40);
    int32_t w = ReadI32(body + 28), h = ReadI32(body + 32);
    GlxPixelStore store;
    store.rowLength = ReadI32(body + 4);
    store.alignment = ReadI32(body + 16);
    // The body carries both filters, one after the other. GL wants a pointer to each, so the
    // length of the row filter has to be worked out to find the column filter. A row of 10 bytes
    // is padded to 12 and puts the column at 56. A size that cannot be computed counts as 0.
    int32_t row = GlxImageSize(format, type, 0, w, 1, 1, store);
    CurrentGlDispatch->glSeparableFilter2D(target, internal, w, h, format, type, body + 44,
                                           body + 44 + GlxPad(row < 0 ? 0 : row));
}

// ---- size rules ------------------------------------------------------------------------------

int32_t Field(const uint8_t* body, int off, bool swapped) { return int32_t(GlxRead32(body + off, swapped)); }

// Images: (target, width, height, depth, format, type) offsets; -1 for a constant below.
template <int Target, int W, int H, int Dp, int Fmt, int Type, bool ThreeDHeader, int ConstW = 0, int ConstH = 0,
          uint32_t ConstFmt = 0, uint32_t ConstType = 0, int NullFlag = -1>
int32_t ImageRule(const uint8_t* body, bool sw, int32_t) {
    // The template arguments say where a command keeps its dimensions, format and type; the result
    // is the number of image bytes behind the fixed part. The store is filled from the command's
    // own header, because row length, skips and alignment change how far GL reads.
    GlxPixelStore store;
    if (NullFlag >= 0 && Field(body, NullFlag, sw) != 0) return 0;  // glTexImage3D without data
    // The same two header forms as in SetUnpack; a row in the table has to name the same form here
    // as in its Pix decoder.
    if (ThreeDHeader) {
        store.rowLength = Field(body, 4, sw);
        store.imageHeight = Field(body, 8, sw);
        store.skipRows = Field(body, 16, sw);
        store.skipImages = Field(body, 20, sw);
        store.skipPixels = Field(body, 28, sw);
        store.alignment = Field(body, 32, sw);
    } else {
        store.rowLength = Field(body, 4, sw);
        store.skipRows = Field(body, 8, sw);
        store.skipPixels = Field(body, 12, sw);
        store.alignment = Field(body, 16, sw);
    }
    uint32_t target = Target < 0 ? 0 : uint32_t(Field(body, Target, sw));
    // A negative offset means the command has no such field, and the constant is used. The 1D
    // images pass a height of 1 this way, and the polygon stipple its fixed 32 by 32.
    int32_t w = W < 0 ? ConstW : Field(body, W, sw);
    int32_t h = H < 0 ? ConstH : Field(body, H, sw);
    int32_t depth = Dp < 0 ? 1 : Field(body, Dp, sw);
    // glBitmap and glPolygonStipple carry neither format nor type, so their rows give both as
    // constants.
    uint32_t format = Fmt < 0 ? ConstFmt : uint32_t(Field(body, Fmt, sw));
    uint32_t type = Type < 0 ? ConstType : uint32_t(Field(body, Type, sw));
    return GlxImageSize(format, type, target, w, h, depth, store);
}

// The two one-row filters; skip rows would move GL's reads past the row filter and off the
// command's end, so only 0 is accepted.
int32_t SeparableRule(const uint8_t* body, bool sw, int32_t) {
    // Both filters share one header and are each sized as an image one row high: the width field
    // at 28 gives the row, the height field at 32 the column.
    GlxPixelStore store;
    store.rowLength = Field(body, 4, sw);
    store.skipPixels = Field(body, 12, sw);
    store.alignment = Field(body, 16, sw);
    if (Field(body, 8, sw) != 0) return -1;
    uint32_t format = uint32_t(Field(body, 36, sw)), type = uint32_t(Field(body, 40, sw));
    int32_t row = GlxImageSize(format, type, 0, Field(body, 28, sw), 1, 1, store);
    int32_t column = GlxImageSize(format, type, 0, Field(body, 32, sw), 1, 1, store);
    // The row is padded because the column starts on a multiple of 4 behind it, as in
    // SeparableFilter2D.
    return GlxGuardedAdd(GlxPad(row), column);
}

template <int NameAt, uint32_t (*Count)(uint32_t), int Elem>
int32_t ByNameRule(const uint8_t* body, bool sw, int32_t) {
    // Number of values for the name times the bytes of one value: a name with 4 values of 4 bytes
    // adds 16. An unknown name adds 0, and the ByName field then keeps the command from GL.
    return int32_t(Count(uint32_t(Field(body, NameAt, sw)))) * Elem;
}

template <int CountAt, int K>
int32_t CountedRule(const uint8_t* body, bool sw, int32_t) {
    // K is in bytes per counted item, unlike the K of Counted, which is in values. The two have to
    // agree: glVertexAttribs3svNV has 6 here and 3 shorts there, so a count of 2 means 12 bytes.
    return GlxValues(Field(body, CountAt, sw), K);
}

template <int LengthAt>
int32_t StringRule(const uint8_t* body, bool sw, int32_t) {
    // The length field gives the bytes in use, while the command carries them padded to 4: a
    // string of 13 bytes takes 16.
    return GlxPad(Field(body, LengthAt, sw));
}

int32_t CallListsRule(const uint8_t* body, bool sw, int32_t) {
    int32_t k;
    // Bytes per list name for each type. An unknown type adds no bytes; the swapped decoder then
    // makes no GL call, and the native one hands the type on to GL.
    switch (uint32_t(Field(body, 4, sw))) {
        case 0x1400:
        case 0x1401: k = 1; break;
        case 0x1402:
        case 0x1403:
        case 0x1407: k = 2; break;
        case 0x1408: k = 3; break;
        case 0x1404:
        case 0x1405:
        case 0x1406:
        case 0x1409: k = 4; break;
        default: return 0;
    }
    return GlxValues(Field(body, 0, sw), k);
}

template <bool Two, int Elem, int Target, int UOrder, int VOrder>
int32_t MapRule(const uint8_t* body, bool sw, int32_t) {
    // Bytes of the control points: values per point times both orders times the size of a value.
    // For 3 values, orders of 4 and 4 and floats this is 3 * 16 * 4 = 192.
    uint32_t t = uint32_t(Field(body, Target, sw));
    int32_t uo = Field(body, UOrder, sw), vo = Two ? Field(body, VOrder, sw) : 1;
    // An order below 1 describes no map and is refused, so a negative order cannot turn the
    // product into a plausible length.
    if (uo < 1 || vo < 1) return -1;
    int32_t k = int32_t(Two ? GlMap2Components(t) : GlMap1Components(t));
    // The factors come from the client and are multiplied through the guarded function, since a
    // plain product could wrap to a small number and pass the length check.
    return GlxGuardedMul(GlxGuardedMul(k, GlxGuardedMul(uo, vo)), Elem);
}

int32_t DrawArraysRule(const uint8_t* body, bool sw, int32_t left) {
    int32_t n = Field(body, 0, sw), c = Field(body, 4, sw);
    // Each array header takes 12 bytes.
    int32_t headers = GlxGuardedMul(c, 12);
    // The headers are read in the loop below, so it must first be certain that they lie within the
    // command. The first 12 of the left bytes are the counts and the mode; with two arrays, left
    // has to be at least 36.
    if (headers < 0 || left < 12 || left - 12 < headers) return -1;
    int32_t vertex = 0;
    for (int32_t k = 0; k < c; ++k) {
        const uint8_t* h = body + 12 + 12 * k;
        uint32_t type = uint32_t(Field(h, 0, sw)), kind = uint32_t(Field(h, 8, sw));
        int32_t values = Field(h, 4, sw);
        // The kinds that DrawArrays knows. Three of them may have varying numbers of values;
        // others are held to the number GL takes for granted, since a different one would shift
        // the arrays behind them.
        switch (kind) {
            case 0x8074:
            case 0x8076:
            case 0x8078: break;
            case 0x8075:
            case 0x845E:
                if (values != 3) return -1;
                break;
            case 0x8077:
            case 0x8457:
                if (values != 1) return -1;
                break;
            case 0x8079:
                if (values != 1 && type != 0x1401) return -1;
                break;
            default: return -1;
        }
        int32_t size = GlxTypeSize(type);
        // A type without a known size would make the length meaningless.
        if (size < 0) return -1;
        // Bytes of one vertex, each array padded to 4, which is the stride DrawArrays uses. The
        // sum is tested after each step so that a failure is not hidden by a later addition.
        vertex = GlxGuardedAdd(vertex, GlxPad(GlxGuardedMul(values, size)));
        if (vertex < 0) return -1;
    }
    if (n < 0) return -1;
    // Bytes behind the three leading words. Two arrays with a 16-byte vertex and 10 vertices make
    // 24 + 160 = 184.
    return GlxGuardedAdd(headers, GlxGuardedMul(n, vertex));
}

// ---- the table ---------------------------------------------------------------------------------

struct Row {
    // Protocol number of the command. It is not an index; the installer asks LookupGlxOpcode for
    // the row it belongs to.
    uint16_t opcode;
    // Length in bytes with the 4-byte command header, which the offsets in the layouts leave out.
    // It is a multiple of 4: the three shorts of glColor3sv end at 10 and the entry says 12.
    int16_t fixed;
    // Null when the length is fixed. Otherwise it gives the bytes that follow the fixed part and
    // has to match what the decoder reads there.
    GlxVariableSize rule;
    // The native decoder first, then the one for clients of the other byte order. Both are the
    // same function when the command has no field wider than a byte.
    GlxRenderPair pair;
};

constexpr GlxRenderPair kNone = {nullptr, nullptr};

// Turns a GL name into the dispatch table member of that name, as the Slot of a decoder. When
// adding a row, check three things together: the layout's offsets, the fixed length (layout plus
// 4, rounded up to 4) and the rule. glTexGend shows the reordered case: its double is at 0, the
// two names are at 8 and 12, and the length is 20.
#define S(name) &T::name
// clang-format off
const Row kRows[] = {
    {1, 8, nullptr, L<S(glCallList), Sc<u>>},
    {2, 12, CallListsRule, {[](uint8_t* p) { CurrentGlDispatch->glCallLists(ReadI32(p), ReadU32(p + 4), p + 8); }, CallListsSwapped}},
    {3, 8, nullptr, L<S(glListBase), Sc<u>>},
    {4, 8, nullptr, {Begin<false>, Begin<true>}},
    {5, 48, ImageRule<-1, 20, 24, -1, -1, -1, false, 0, 0, 0x1900, 0x1A00>,
     Pix<S(glBitmap), Bits, I32<20>, I32<24>, F32<28>, F32<32>, F32<36>, F32<40>, Ptr<44>>::pair},
    {6, 8, nullptr, L<S(glColor3bv), Ar<b, 3>>},
    {7, 28, nullptr, L<S(glColor3dv), Ar<d, 3>>},
    {8, 16, nullptr, L<S(glColor3fv), Ar<f, 3>>},
    {9, 16, nullptr, L<S(glColor3iv), Ar<i, 3>>},
    {10, 12, nullptr, L<S(glColor3sv), Ar<s, 3>>},
    {11, 8, nullptr, L<S(glColor3ubv), Ar<ub, 3>>},
    {12, 16, nullptr, L<S(glColor3uiv), Ar<u, 3>>},
    {13, 12, nullptr, L<S(glColor3usv), Ar<us, 3>>},
    {14, 8, nullptr, L<S(glColor4bv), Ar<b, 4>>},
    {15, 36, nullptr, L<S(glColor4dv), Ar<d, 4>>},
    {16, 20, nullptr, L<S(glColor4fv), Ar<f, 4>>},
    {17, 20, nullptr, L<S(glColor4iv), Ar<i, 4>>},
    {18, 12, nullptr, L<S(glColor4sv), Ar<s, 4>>},
    {19, 8, nullptr, L<S(glColor4ubv), Ar<ub, 4>>},
    {20, 20, nullptr, L<S(glColor4uiv), Ar<u, 4>>},
    {21, 12, nullptr, L<S(glColor4usv), Ar<us, 4>>},
    {22, 8, nullptr, L<S(glEdgeFlagv), Ar<ub, 1>>},
    {23, 4, nullptr, {End, End}},
    {24, 12, nullptr, L<S(glIndexdv), Ar<d, 1>>},
    {25, 8, nullptr, L<S(glIndexfv), Ar<f, 1>>},
    {26, 8, nullptr, L<S(glIndexiv), Ar<i, 1>>},
    {27, 8, nullptr, L<S(glIndexsv), Ar<s, 1>>},
    {28, 8, nullptr, L<S(glNormal3bv), Ar<b, 3>>},
    {29, 28, nullptr, L<S(glNormal3dv), Ar<d, 3>>},
    {30, 16, nullptr, L<S(glNormal3fv), Ar<f, 3>>},
    {31, 16, nullptr, L<S(glNormal3iv), Ar<i, 3>>},
    {32, 12, nullptr, L<S(glNormal3sv), Ar<s, 3>>},
    {33, 20, nullptr, L<S(glRasterPos2dv), Ar<d, 2>>},
    {34, 12, nullptr, L<S(glRasterPos2fv), Ar<f, 2>>},
    {35, 12, nullptr, L<S(glRasterPos2iv), Ar<i, 2>>},
    {36, 8, nullptr, L<S(glRasterPos2sv), Ar<s, 2>>},
    {37, 28, nullptr, L<S(glRasterPos3dv), Ar<d, 3>>},
    {38, 16, nullptr, L<S(glRasterPos3fv), Ar<f, 3>>},
    {39, 16, nullptr, L<S(glRasterPos3iv), Ar<i, 3>>},
    {40, 12, nullptr, L<S(glRasterPos3sv), Ar<s, 3>>},
    {41, 36, nullptr, L<S(glRasterPos4dv), Ar<d, 4>>},
    {42, 20, nullptr, L<S(glRasterPos4fv), Ar<f, 4>>},
    {43, 20, nullptr, L<S(glRasterPos4iv), Ar<i, 4>>},
    {44, 12, nullptr, L<S(glRasterPos4sv), Ar<s, 4>>},
    {45, 36, nullptr, L<S(glRectdv), Ar<d, 2>, Ar<d, 2>>},
    {46, 20, nullptr, L<S(glRectfv), Ar<f, 2>, Ar<f, 2>>},
    {47, 20, nullptr, L<S(glRectiv), Ar<i, 2>, Ar<i, 2>>},
    {48, 12, nullptr, L<S(glRectsv), Ar<s, 2>, Ar<s, 2>>},
    {49, 12, nullptr, L<S(glTexCoord1dv), Ar<d, 1>>},
    {50, 8, nullptr, L<S(glTexCoord1fv), Ar<f, 1>>},
    {51, 8, nullptr, L<S(glTexCoord1iv), Ar<i, 1>>},
    {52, 8, nullptr, L<S(glTexCoord1sv), Ar<s, 1>>},
    {53, 20, nullptr, L<S(glTexCoord2dv), Ar<d, 2>>},
    {54, 12, nullptr, L<S(glTexCoord2fv), Ar<f, 2>>},
    {55, 12, nullptr, L<S(glTexCoord2iv), Ar<i, 2>>},
    {56, 8, nullptr, L<S(glTexCoord2sv), Ar<s, 2>>},
    {57, 28, nullptr, L<S(glTexCoord3dv), Ar<d, 3>>},
    {58, 16, nullptr, L<S(glTexCoord3fv), Ar<f, 3>>},
    {59, 16, nullptr, L<S(glTexCoord3iv), Ar<i, 3>>},
    {60, 12, nullptr, L<S(glTexCoord3sv), Ar<s, 3>>},
    {61, 36, nullptr, L<S(glTexCoord4dv), Ar<d, 4>>},
    {62, 20, nullptr, L<S(glTexCoord4fv), Ar<f, 4>>},
    {63, 20, nullptr, L<S(glTexCoord4iv), Ar<i, 4>>},
    {64, 12, nullptr, L<S(glTexCoord4sv), Ar<s, 4>>},
    {65, 20, nullptr, L<S(glVertex2dv), Ar<d, 2>>},
    {66, 12, nullptr, L<S(glVertex2fv), Ar<f, 2>>},
    {67, 12, nullptr, L<S(glVertex2iv), Ar<i, 2>>},
    {68, 8, nullptr, L<S(glVertex2sv), Ar<s, 2>>},
    {69, 28, nullptr, L<S(glVertex3dv), Ar<d, 3>>},
    {70, 16, nullptr, L<S(glVertex3fv), Ar<f, 3>>},
    {71, 16, nullptr, L<S(glVertex3iv), Ar<i, 3>>},
    {72, 12, nullptr, L<S(glVertex3sv), Ar<s, 3>>},
    {73, 36, nullptr, L<S(glVertex4dv), Ar<d, 4>>},
    {74, 20, nullptr, L<S(glVertex4fv), Ar<f, 4>>},
    {75, 20, nullptr, L<S(glVertex4iv), Ar<i, 4>>},
    {76, 12, nullptr, L<S(glVertex4sv), Ar<s, 4>>},
    {77, 40, nullptr, X<S(glClipPlane), U32<32>, At<0, Ar<d, 4>>>},
    {78, 12, nullptr, L<S(glColorMaterial), Sc<u>, Sc<u>>},
    {79, 8, nullptr, L<S(glCullFace), Sc<u>>},
    {80, 12, nullptr, L<S(glFogf), Sc<u>, Sc<f>>},
    {81, 8, ByNameRule<0, GlFogParamCount, 4>, L<S(glFogfv), Sc<u>, ByName<f, 0, GlFogParamCount>>},
    {82, 12, nullptr, L<S(glFogi), Sc<u>, Sc<i>>},
    {83, 8, ByNameRule<0, GlFogParamCount, 4>, L<S(glFogiv), Sc<u>, ByName<i, 0, GlFogParamCount>>},
    {84, 8, nullptr, L<S(glFrontFace), Sc<u>>},
    {85, 12, nullptr, L<S(glHint), Sc<u>, Sc<u>>},
    {86, 16, nullptr, L<S(glLightf), Sc<u>, Sc<u>, Sc<f>>},
    {87, 12, ByNameRule<4, GlLightParamCount, 4>, L<S(glLightfv), Sc<u>, Sc<u>, ByName<f, 4, GlLightParamCount>>},
    {88, 16, nullptr, L<S(glLighti), Sc<u>, Sc<u>, Sc<i>>},
    {89, 12, ByNameRule<4, GlLightParamCount, 4>, L<S(glLightiv), Sc<u>, Sc<u>, ByName<i, 4, GlLightParamCount>>},
    {90, 12, nullptr, L<S(glLightModelf), Sc<u>, Sc<f>>},
    {91, 8, ByNameRule<0, GlLightModelParamCount, 4>, L<S(glLightModelfv), Sc<u>, ByName<f, 0, GlLightModelParamCount>>},
    {92, 12, nullptr, L<S(glLightModeli), Sc<u>, Sc<i>>},
    {93, 8, ByNameRule<0, GlLightModelParamCount, 4>, L<S(glLightModeliv), Sc<u>, ByName<i, 0, GlLightModelParamCount>>},
    {94, 12, nullptr, L<S(glLineStipple), Sc<i>, Sc<us>>},
    {95, 8, nullptr, L<S(glLineWidth), Sc<f>>},
    {96, 16, nullptr, L<S(glMaterialf), Sc<u>, Sc<u>, Sc<f>>},
    {97, 12, ByNameRule<4, GlMaterialParamCount, 4>, L<S(glMaterialfv), Sc<u>, Sc<u>, ByName<f, 4, GlMaterialParamCount>>},
    {98, 16, nullptr, L<S(glMateriali), Sc<u>, Sc<u>, Sc<i>>},
    {99, 12, ByNameRule<4, GlMaterialParamCount, 4>, L<S(glMaterialiv), Sc<u>, Sc<u>, ByName<i, 4, GlMaterialParamCount>>},
    {100, 8, nullptr, L<S(glPointSize), Sc<f>>},
    {101, 12, nullptr, L<S(glPolygonMode), Sc<u>, Sc<u>>},
    {102, 24, ImageRule<-1, -1, -1, -1, -1, -1, false, 32, 32, 0x1900, 0x1A00>,
     Pix<S(glPolygonStipple), Bits, Ptr<20>>::pair},
    {103, 20, nullptr, L<S(glScissor), Sc<i>, Sc<i>, Sc<i>, Sc<i>>},
    {104, 8, nullptr, L<S(glShadeModel), Sc<u>>},
    {105, 16, nullptr, L<S(glTexParameterf), Sc<u>, Sc<u>, Sc<f>>},
    {106, 12, ByNameRule<4, GlTexParameterCount, 4>, L<S(glTexParameterfv), Sc<u>, Sc<u>, ByName<f, 4, GlTexParameterCount>>},
    {107, 16, nullptr, L<S(glTexParameteri), Sc<u>, Sc<u>, Sc<i>>},
    {108, 12, ByNameRule<4, GlTexParameterCount, 4>, L<S(glTexParameteriv), Sc<u>, Sc<u>, ByName<i, 4, GlTexParameterCount>>},
    {109, 56, ImageRule<20, 32, -1, -1, 44, 48, false, 0, 1>,
     Pix<S(glTexImage1D), TwoD, U32<20>, I32<24>, I32<28>, I32<32>, I32<40>, U32<44>, U32<48>, Ptr<52>>::pair},
    {110, 56, ImageRule<20, 32, 36, -1, 44, 48, false>,
     Pix<S(glTexImage2D), TwoD, U32<20>, I32<24>, I32<28>, I32<32>, I32<36>, I32<40>, U32<44>, U32<48>, Ptr<52>>::pair},
    {111, 16, nullptr, L<S(glTexEnvf), Sc<u>, Sc<u>, Sc<f>>},
    {112, 12, ByNameRule<4, GlTexEnvParamCount, 4>, L<S(glTexEnvfv), Sc<u>, Sc<u>, ByName<f, 4, GlTexEnvParamCount>>},
    {113, 16, nullptr, L<S(glTexEnvi), Sc<u>, Sc<u>, Sc<i>>},
    {114, 12, ByNameRule<4, GlTexEnvParamCount, 4>, L<S(glTexEnviv), Sc<u>, Sc<u>, ByName<i, 4, GlTexEnvParamCount>>},
    {115, 20, nullptr, X<S(glTexGend), U32<8>, U32<12>, At<0, Sc<d>>>},
    {116, 12, ByNameRule<4, GlTexGenParamCount, 8>, L<S(glTexGendv), Sc<u>, Sc<u>, ByName<d, 4, GlTexGenParamCount>>},
    {117, 16, nullptr, L<S(glTexGenf), Sc<u>, Sc<u>, Sc<f>>},
    {118, 12, ByNameRule<4, GlTexGenParamCount, 4>, L<S(glTexGenfv), Sc<u>, Sc<u>, ByName<f, 4, GlTexGenParamCount>>},
    {119, 16, nullptr, L<S(glTexGeni), Sc<u>, Sc<u>, Sc<i>>},
    {120, 12, ByNameRule<4, GlTexGenParamCount, 4>, L<S(glTexGeniv), Sc<u>, Sc<u>, ByName<i, 4, GlTexGenParamCount>>},
    {121, 4, nullptr, L<S(glInitNames)>},
    {122, 8, nullptr, L<S(glLoadName), Sc<u>>},
    {123, 8, nullptr, L<S(glPassThrough), Sc<f>>},
    {124, 4, nullptr, L<S(glPopName)>},
    {125, 8, nullptr, L<S(glPushName), Sc<u>>},
    {126, 8, nullptr, L<S(glDrawBuffer), Sc<u>>},
    {127, 8, nullptr, L<S(glClear), Sc<u>>},
    {128, 20, nullptr, L<S(glClearAccum), Sc<f>, Sc<f>, Sc<f>, Sc<f>>},
    {129, 8, nullptr, L<S(glClearIndex), Sc<f>>},
    {130, 20, nullptr, L<S(glClearColor), Sc<f>, Sc<f>, Sc<f>, Sc<f>>},
    {131, 8, nullptr, L<S(glClearStencil), Sc<i>>},
    {132, 12, nullptr, L<S(glClearDepth), Sc<d>>},
    {133, 8, nullptr, L<S(glStencilMask), Sc<u>>},
    {134, 8, nullptr, L<S(glColorMask), Sc<ub>, Sc<ub>, Sc<ub>, Sc<ub>>},
    {135, 8, nullptr, L<S(glDepthMask), Sc<ub>>},
    {136, 8, nullptr, L<S(glIndexMask), Sc<u>>},
    {137, 12, nullptr, L<S(glAccum), Sc<u>, Sc<f>>},
    {138, 8, nullptr, L<S(glDisable), Sc<u>>},
    {139, 8, nullptr, L<S(glEnable), Sc<u>>},
    {141, 4, nullptr, L<S(glPopAttrib)>},
    {142, 8, nullptr, L<S(glPushAttrib), Sc<u>>},
    {143, 28, MapRule<false, 8, 16, 20, 0>, {Map<false, false, d>, Map<true, false, d>}},
    {144, 20, MapRule<false, 4, 0, 12, 0>, {Map<false, false, f>, Map<true, false, f>}},
    {145, 48, MapRule<true, 8, 32, 36, 40>, {Map<false, true, d>, Map<true, true, d>}},
    {146, 32, MapRule<true, 4, 0, 12, 24>, {Map<false, true, f>, Map<true, true, f>}},
    {147, 24, nullptr, X<S(glMapGrid1d), I32<16>, At<0, Sc<d>>, At<8, Sc<d>>>},
    {148, 16, nullptr, L<S(glMapGrid1f), Sc<i>, Sc<f>, Sc<f>>},
    {149, 44, nullptr, X<S(glMapGrid2d), I32<32>, At<0, Sc<d>>, At<8, Sc<d>>, I32<36>, At<16, Sc<d>>, At<24, Sc<d>>>},
    {150, 28, nullptr, L<S(glMapGrid2f), Sc<i>, Sc<f>, Sc<f>, Sc<i>, Sc<f>, Sc<f>>},
    {151, 12, nullptr, L<S(glEvalCoord1dv), Ar<d, 1>>},
    {152, 8, nullptr, L<S(glEvalCoord1fv), Ar<f, 1>>},
    {153, 20, nullptr, L<S(glEvalCoord2dv), Ar<d, 2>>},
    {154, 12, nullptr, L<S(glEvalCoord2fv), Ar<f, 2>>},
    {155, 16, nullptr, L<S(glEvalMesh1), Sc<u>, Sc<i>, Sc<i>>},
    {156, 8, nullptr, L<S(glEvalPoint1), Sc<i>>},
    {157, 24, nullptr, L<S(glEvalMesh2), Sc<u>, Sc<i>, Sc<i>, Sc<i>, Sc<i>>},
    {158, 12, nullptr, L<S(glEvalPoint2), Sc<i>, Sc<i>>},
    {159, 12, nullptr, L<S(glAlphaFunc), Sc<u>, Sc<f>>},
    {160, 12, nullptr, L<S(glBlendFunc), Sc<u>, Sc<u>>},
    {161, 8, nullptr, L<S(glLogicOp), Sc<u>>},
    {162, 16, nullptr, L<S(glStencilFunc), Sc<u>, Sc<i>, Sc<u>>},
    {163, 16, nullptr, L<S(glStencilOp), Sc<u>, Sc<u>, Sc<u>>},
    {164, 8, nullptr, L<S(glDepthFunc), Sc<u>>},
    {165, 12, nullptr, L<S(glPixelZoom), Sc<f>, Sc<f>>},
    {166, 12, nullptr, L<S(glPixelTransferf), Sc<u>, Sc<f>>},
    {167, 12, nullptr, L<S(glPixelTransferi), Sc<u>, Sc<i>>},
    {168, 12, CountedRule<4, 4>, L<S(glPixelMapfv), Sc<u>, Sc<i>, Counted<f, 4, 1>>},
    {169, 12, CountedRule<4, 4>, L<S(glPixelMapuiv), Sc<u>, Sc<i>, Counted<u, 4, 1>>},
    {170, 12, CountedRule<4, 2>, L<S(glPixelMapusv), Sc<u>, Sc<i>, Counted<us, 4, 1>>},
    {171, 8, nullptr, L<S(glReadBuffer), Sc<u>>},
    {172, 24, nullptr, L<S(glCopyPixels), Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<u>>},
    {173, 40, ImageRule<-1, 20, 24, -1, 28, 32, false>,
     Pix<S(glDrawPixels), TwoD, I32<20>, I32<24>, U32<28>, U32<32>, Ptr<36>>::pair},
    {174, 20, nullptr, L<S(glDepthRange), Sc<d>, Sc<d>>},
    {175, 52, nullptr, L<S(glFrustum), Sc<d>, Sc<d>, Sc<d>, Sc<d>, Sc<d>, Sc<d>>},
    {176, 4, nullptr, L<S(glLoadIdentity)>},
    {177, 68, nullptr, L<S(glLoadMatrixf), Ar<f, 16>>},
    {178, 132, nullptr, L<S(glLoadMatrixd), Ar<d, 16>>},
    {179, 8, nullptr, L<S(glMatrixMode), Sc<u>>},
    {180, 68, nullptr, L<S(glMultMatrixf), Ar<f, 16>>},
    {181, 132, nullptr, L<S(glMultMatrixd), Ar<d, 16>>},
    {182, 52, nullptr, L<S(glOrtho), Sc<d>, Sc<d>, Sc<d>, Sc<d>, Sc<d>, Sc<d>>},
    {183, 4, nullptr, L<S(glPopMatrix)>},
    {184, 4, nullptr, L<S(glPushMatrix)>},
    {185, 36, nullptr, L<S(glRotated), Sc<d>, Sc<d>, Sc<d>, Sc<d>>},
    {186, 20, nullptr, L<S(glRotatef), Sc<f>, Sc<f>, Sc<f>, Sc<f>>},
    {187, 28, nullptr, L<S(glScaled), Sc<d>, Sc<d>, Sc<d>>},
    {188, 16, nullptr, L<S(glScalef), Sc<f>, Sc<f>, Sc<f>>},
    {189, 28, nullptr, L<S(glTranslated), Sc<d>, Sc<d>, Sc<d>>},
    {190, 16, nullptr, L<S(glTranslatef), Sc<f>, Sc<f>, Sc<f>>},
    {191, 20, nullptr, L<S(glViewport), Sc<i>, Sc<i>, Sc<i>, Sc<i>>},
    {192, 12, nullptr, L<S(glPolygonOffset), Sc<f>, Sc<f>>},
    {193, 16, DrawArraysRule, {DrawArrays<false>, DrawArrays<true>}},
    {194, 8, nullptr, L<S(glIndexubv), Ar<ub, 1>>},
    {195, 44, ImageRule<20, 28, -1, -1, 32, 36, false, 0, 1>,
     Pix<S(glColorSubTable), TwoD, U32<20>, I32<24>, I32<28>, U32<32>, U32<36>, Ptr<40>>::pair},
    {196, 24, nullptr, L<S(glCopyColorSubTable), Sc<u>, Sc<i>, Sc<i>, Sc<i>, Sc<i>>},
    {197, 8, nullptr, L<S(glActiveTextureARB), Sc<u>>},
    {198, 16, nullptr, X<S(glMultiTexCoord1dvARB), U32<8>, At<0, Ar<d, 1>>>},
    {199, 12, nullptr, L<S(glMultiTexCoord1fvARB), Sc<u>, Ar<f, 1>>},
    {200, 12, nullptr, L<S(glMultiTexCoord1ivARB), Sc<u>, Ar<i, 1>>},
    {201, 12, nullptr, L<S(glMultiTexCoord1svARB), Sc<u>, Ar<s, 1>>},
    {202, 24, nullptr, X<S(glMultiTexCoord2dvARB), U32<16>, At<0, Ar<d, 2>>>},
    {203, 16, nullptr, L<S(glMultiTexCoord2fvARB), Sc<u>, Ar<f, 2>>},
    {204, 16, nullptr, L<S(glMultiTexCoord2ivARB), Sc<u>, Ar<i, 2>>},
    {205, 12, nullptr, L<S(glMultiTexCoord2svARB), Sc<u>, Ar<s, 2>>},
    {206, 32, nullptr, X<S(glMultiTexCoord3dvARB), U32<24>, At<0, Ar<d, 3>>>},
    {207, 20, nullptr, L<S(glMultiTexCoord3fvARB), Sc<u>, Ar<f, 3>>},
    {208, 20, nullptr, L<S(glMultiTexCoord3ivARB), Sc<u>, Ar<i, 3>>},
    {209, 16, nullptr, L<S(glMultiTexCoord3svARB), Sc<u>, Ar<s, 3>>},
    {210, 40, nullptr, X<S(glMultiTexCoord4dvARB), U32<32>, At<0, Ar<d, 4>>>},
    {211, 24, nullptr, L<S(glMultiTexCoord4fvARB), Sc<u>, Ar<f, 4>>},
    {212, 24, nullptr, L<S(glMultiTexCoord4ivARB), Sc<u>, Ar<i, 4>>},
    {213, 16, nullptr, L<S(glMultiTexCoord4svARB), Sc<u>, Ar<s, 4>>},
    {214, 28, StringRule<20>, L<S(glCompressedTexImage1DARB), Sc<u>, Sc<i>, Sc<u>, Sc<i>, Sc<i>, Sc<i>, Data>},
    {215, 32, StringRule<24>, L<S(glCompressedTexImage2DARB), Sc<u>, Sc<i>, Sc<u>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Data>},
    {216, 36, StringRule<28>, L<S(glCompressedTexImage3DARB), Sc<u>, Sc<i>, Sc<u>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Data>},
    {217, 28, StringRule<20>, L<S(glCompressedTexSubImage1DARB), Sc<u>, Sc<i>, Sc<i>, Sc<i>, Sc<u>, Sc<i>, Data>},
    {218, 36, StringRule<28>, L<S(glCompressedTexSubImage2DARB), Sc<u>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<u>, Sc<i>, Data>},
    {219, 44, StringRule<36>, L<S(glCompressedTexSubImage3DARB), Sc<u>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<u>, Sc<i>, Data>},
    {229, 12, nullptr, L<S(glSampleCoverageARB), Sc<f>, Sc<ub>>},
    {230, 16, nullptr, L<S(glWindowPos3fv), Ar<f, 3>>},
    {231, 12, nullptr, L<S(glBeginQueryARB), Sc<u>, Sc<u>>},
    {232, 8, nullptr, L<S(glEndQueryARB), Sc<u>>},
    {233, 8, CountedRule<0, 4>, L<S(glDrawBuffersARB), Sc<i>, Counted<u, 0, 1>>},
    {2048, 12, nullptr, L<S(glSampleMaskSGIS), Sc<f>, Sc<ub>>},
    {2049, 8, nullptr, L<S(glSamplePatternSGIS), Sc<u>>},
    {2053, 44, ImageRule<20, 28, -1, -1, 32, 36, false, 0, 1>,
     Pix<S(glColorTable), TwoD, U32<20>, U32<24>, I32<28>, U32<32>, U32<36>, Ptr<40>>::pair},
    {2054, 12, ByNameRule<4, GlColorTableParameterCount, 4>,
     L<S(glColorTableParameterfv), Sc<u>, Sc<u>, ByName<f, 4, GlColorTableParameterCount>>},
    {2055, 12, ByNameRule<4, GlColorTableParameterCount, 4>,
     L<S(glColorTableParameteriv), Sc<u>, Sc<u>, ByName<i, 4, GlColorTableParameterCount>>},
    {2056, 24, nullptr, L<S(glCopyColorTable), Sc<u>, Sc<u>, Sc<i>, Sc<i>, Sc<i>>},
    {2065, 12, nullptr, L<S(glPointParameterfEXT), Sc<u>, Sc<f>>},
    {2066, 8, ByNameRule<0, GlPointParameterCount, 4>, L<S(glPointParameterfvEXT), Sc<u>, ByName<f, 0, GlPointParameterCount>>},
    {4096, 20, nullptr, L<S(glBlendColor), Sc<f>, Sc<f>, Sc<f>, Sc<f>>},
    {4097, 8, nullptr, L<S(glBlendEquation), Sc<u>>},
    {4098, 12, nullptr, L<S(glPolygonOffsetEXT), Sc<f>, Sc<f>>},
    {4099, 60, ImageRule<20, 36, -1, -1, 44, 48, false, 0, 1>,
     Pix<S(glTexSubImage1D), TwoD, U32<20>, I32<24>, I32<28>, I32<36>, U32<44>, U32<48>, Ptr<56>>::pair},
    {4100, 60, ImageRule<20, 36, 40, -1, 44, 48, false>,
     Pix<S(glTexSubImage2D), TwoD, U32<20>, I32<24>, I32<28>, I32<32>, I32<36>, I32<40>, U32<44>, U32<48>, Ptr<56>>::pair},
    {4101, 48, ImageRule<20, 28, -1, -1, 36, 40, false, 0, 1>,
     Pix<S(glConvolutionFilter1D), TwoD, U32<20>, U32<24>, I32<28>, U32<36>, U32<40>, Ptr<44>>::pair},
    {4102, 48, ImageRule<20, 28, 32, -1, 36, 40, false>,
     Pix<S(glConvolutionFilter2D), TwoD, U32<20>, U32<24>, I32<28>, I32<32>, U32<36>, U32<40>, Ptr<44>>::pair},
    {4103, 16, nullptr, L<S(glConvolutionParameterf), Sc<u>, Sc<u>, Sc<f>>},
    {4104, 12, ByNameRule<4, GlConvolutionParameterCount, 4>,
     L<S(glConvolutionParameterfv), Sc<u>, Sc<u>, ByName<f, 4, GlConvolutionParameterCount>>},
    {4105, 16, nullptr, L<S(glConvolutionParameteri), Sc<u>, Sc<u>, Sc<i>>},
    {4106, 12, ByNameRule<4, GlConvolutionParameterCount, 4>,
     L<S(glConvolutionParameteriv), Sc<u>, Sc<u>, ByName<i, 4, GlConvolutionParameterCount>>},
    {4107, 24, nullptr, L<S(glCopyConvolutionFilter1D), Sc<u>, Sc<u>, Sc<i>, Sc<i>, Sc<i>>},
    {4108, 28, nullptr, L<S(glCopyConvolutionFilter2D), Sc<u>, Sc<u>, Sc<i>, Sc<i>, Sc<i>, Sc<i>>},
    {4109, 48, SeparableRule, {SeparableFilter2D<false>, SeparableFilter2D<true>}},
    {4110, 20, nullptr, L<S(glHistogram), Sc<u>, Sc<i>, Sc<u>, Sc<ub>>},
    {4111, 16, nullptr, L<S(glMinmax), Sc<u>, Sc<u>, Sc<ub>>},
    {4112, 8, nullptr, L<S(glResetHistogram), Sc<u>>},
    {4113, 8, nullptr, L<S(glResetMinmax), Sc<u>>},
    {4114, 84, ImageRule<36, 48, 52, 56, 68, 72, true, 0, 0, 0, 0, 76>,
     Pix<S(glTexImage3D), ThreeD, U32<36>, I32<40>, I32<44>, I32<48>, I32<52>, I32<56>, I32<64>, U32<68>, U32<72>,
         TexImage3DData>::pair},
    {4115, 92, ImageRule<36, 60, 64, 68, 76, 80, true>,
     Pix<S(glTexSubImage3D), ThreeD, U32<36>, I32<40>, I32<44>, I32<48>, I32<52>, I32<60>, I32<64>, I32<68>, U32<76>,
         U32<80>, Ptr<88>>::pair},
    {4117, 12, nullptr, L<S(glBindTexture), Sc<u>, Sc<u>>},
    {4118, 8, CountedRule<0, 8>, {PrioritizeTextures<false>, PrioritizeTextures<true>}},
    {4119, 32, nullptr, L<S(glCopyTexImage1D), Sc<u>, Sc<i>, Sc<u>, Sc<i>, Sc<i>, Sc<i>, Sc<i>>},
    {4120, 36, nullptr, L<S(glCopyTexImage2D), Sc<u>, Sc<i>, Sc<u>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>>},
    {4121, 28, nullptr, L<S(glCopyTexSubImage1D), Sc<u>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>>},
    {4122, 36, nullptr, L<S(glCopyTexSubImage2D), Sc<u>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>>},
    {4123, 40, nullptr, L<S(glCopyTexSubImage3D), Sc<u>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>, Sc<i>>},
    {4124, 8, nullptr, L<S(glFogCoordfvEXT), Ar<f, 1>>},
    {4125, 12, nullptr, L<S(glFogCoorddvEXT), Ar<d, 1>>},
    {4126, 8, nullptr, L<S(glSecondaryColor3bvEXT), Ar<b, 3>>},
    {4127, 12, nullptr, L<S(glSecondaryColor3svEXT), Ar<s, 3>>},
    {4128, 16, nullptr, L<S(glSecondaryColor3ivEXT), Ar<i, 3>>},
    {4129, 16, nullptr, L<S(glSecondaryColor3fvEXT), Ar<f, 3>>},
    {4130, 28, nullptr, L<S(glSecondaryColor3dvEXT), Ar<d, 3>>},
    {4131, 8, nullptr, L<S(glSecondaryColor3ubvEXT), Ar<ub, 3>>},
    {4132, 12, nullptr, L<S(glSecondaryColor3usvEXT), Ar<us, 3>>},
    {4133, 16, nullptr, L<S(glSecondaryColor3uivEXT), Ar<u, 3>>},
    {4134, 20, nullptr, L<S(glBlendFuncSeparateEXT), Sc<u>, Sc<u>, Sc<u>, Sc<u>>},
    {4180, 12, nullptr, L<S(glBindProgramNV), Sc<u>, Sc<u>>},
    {4181, 28, nullptr, L<S(glExecuteProgramNV), Sc<u>, Sc<u>, Ar<f, 4>>},
    {4182, 8, CountedRule<0, 4>, L<S(glRequestResidentProgramsNV), Sc<i>, Counted<u, 0, 1>>},
    {4183, 16, StringRule<8>, L<S(glLoadProgramNV), Sc<u>, Sc<u>, Sc<i>, Data>},
    {4184, 28, nullptr, L<S(glProgramParameter4fvNV), Sc<u>, Sc<u>, Ar<f, 4>>},
    {4185, 44, nullptr, L<S(glProgramEnvParameter4dvARB), Sc<u>, Sc<u>, Ar<d, 4>>},
    {4186, 16, CountedRule<8, 16>, L<S(glProgramParameters4fvNV), Sc<u>, Sc<u>, Sc<i>, Counted<f, 8, 4>>},
    {4187, 16, CountedRule<8, 32>, L<S(glProgramParameters4dvNV), Sc<u>, Sc<u>, Sc<i>, Counted<d, 8, 4>>},
    {4188, 20, nullptr, L<S(glTrackMatrixNV), Sc<u>, Sc<u>, Sc<u>, Sc<u>>},
    {4189, 12, nullptr, L<S(glVertexAttrib1svARB), Sc<u>, Ar<s, 1>>},
    {4190, 12, nullptr, L<S(glVertexAttrib2svARB), Sc<u>, Ar<s, 2>>},
    {4191, 16, nullptr, L<S(glVertexAttrib3svARB), Sc<u>, Ar<s, 3>>},
    {4192, 16, nullptr, L<S(glVertexAttrib4svARB), Sc<u>, Ar<s, 4>>},
    {4193, 12, nullptr, L<S(glVertexAttrib1fvARB), Sc<u>, Ar<f, 1>>},
    {4194, 16, nullptr, L<S(glVertexAttrib2fvARB), Sc<u>, Ar<f, 2>>},
    {4195, 20, nullptr, L<S(glVertexAttrib3fvARB), Sc<u>, Ar<f, 3>>},
    {4196, 24, nullptr, L<S(glVertexAttrib4fvARB), Sc<u>, Ar<f, 4>>},
    {4197, 16, nullptr, L<S(glVertexAttrib1dvARB), Sc<u>, Ar<d, 1>>},
    {4198, 24, nullptr, L<S(glVertexAttrib2dvARB), Sc<u>, Ar<d, 2>>},
    {4199, 32, nullptr, L<S(glVertexAttrib3dvARB), Sc<u>, Ar<d, 3>>},
    {4200, 40, nullptr, L<S(glVertexAttrib4dvARB), Sc<u>, Ar<d, 4>>},
    {4201, 12, nullptr, L<S(glVertexAttrib4NubvARB), Sc<u>, Ar<ub, 4>>},
    {4202, 12, CountedRule<4, 2>, L<S(glVertexAttribs1svNV), Sc<u>, Sc<i>, Counted<s, 4, 1>>},
    {4203, 12, CountedRule<4, 4>, L<S(glVertexAttribs2svNV), Sc<u>, Sc<i>, Counted<s, 4, 2>>},
    {4204, 12, CountedRule<4, 6>, L<S(glVertexAttribs3svNV), Sc<u>, Sc<i>, Counted<s, 4, 3>>},
    {4205, 12, CountedRule<4, 8>, L<S(glVertexAttribs4svNV), Sc<u>, Sc<i>, Counted<s, 4, 4>>},
    {4206, 12, CountedRule<4, 4>, L<S(glVertexAttribs1fvNV), Sc<u>, Sc<i>, Counted<f, 4, 1>>},
    {4207, 12, CountedRule<4, 8>, L<S(glVertexAttribs2fvNV), Sc<u>, Sc<i>, Counted<f, 4, 2>>},
    {4208, 12, CountedRule<4, 12>, L<S(glVertexAttribs3fvNV), Sc<u>, Sc<i>, Counted<f, 4, 3>>},
    {4209, 12, CountedRule<4, 16>, L<S(glVertexAttribs4fvNV), Sc<u>, Sc<i>, Counted<f, 4, 4>>},
    {4210, 12, CountedRule<4, 8>, L<S(glVertexAttribs1dvNV), Sc<u>, Sc<i>, Counted<d, 4, 1>>},
    {4211, 12, CountedRule<4, 16>, L<S(glVertexAttribs2dvNV), Sc<u>, Sc<i>, Counted<d, 4, 2>>},
    {4212, 12, CountedRule<4, 24>, L<S(glVertexAttribs3dvNV), Sc<u>, Sc<i>, Counted<d, 4, 3>>},
    {4213, 12, CountedRule<4, 32>, L<S(glVertexAttribs4dvNV), Sc<u>, Sc<i>, Counted<d, 4, 4>>},
    {4214, 12, CountedRule<4, 4>, L<S(glVertexAttribs4ubvNV), Sc<u>, Sc<i>, Counted<ub, 4, 4>>},
    {4215, 28, nullptr, L<S(glProgramLocalParameter4fvARB), Sc<u>, Sc<u>, Ar<f, 4>>},
    {4216, 44, nullptr, L<S(glProgramLocalParameter4dvARB), Sc<u>, Sc<u>, Ar<d, 4>>},
    {4217, 16, StringRule<8>, L<S(glProgramStringARB), Sc<u>, Sc<u>, Sc<i>, Data>},
    {4218, 28, StringRule<4>, X<S(glProgramNamedParameter4fvNV), U32<0>, I32<4>, Ptr<24>, At<8, Ar<f, 4>>>},
    {4219, 44, StringRule<36>, X<S(glProgramNamedParameter4dvNV), U32<32>, I32<36>, Ptr<40>, At<0, Ar<d, 4>>>},
    {4220, 8, nullptr, L<S(glActiveStencilFaceEXT), Sc<u>>},
    {4221, 12, nullptr, L<S(glPointParameteriNV), Sc<u>, Sc<i>>},
    {4222, 8, ByNameRule<0, GlPointParameterCount, 4>, L<S(glPointParameterivNV), Sc<u>, ByName<i, 0, GlPointParameterCount>>},
    {4228, 12, nullptr, L<S(glBlendEquationSeparateEXT), Sc<u>, Sc<u>>},
    {4230, 12, nullptr, L<S(glVertexAttrib4bvARB), Sc<u>, Ar<b, 4>>},
    {4231, 24, nullptr, L<S(glVertexAttrib4ivARB), Sc<u>, Ar<i, 4>>},
    {4232, 12, nullptr, L<S(glVertexAttrib4ubvARB), Sc<u>, Ar<ub, 4>>},
    {4233, 16, nullptr, L<S(glVertexAttrib4usvARB), Sc<u>, Ar<us, 4>>},
    {4234, 24, nullptr, L<S(glVertexAttrib4uivARB), Sc<u>, Ar<u, 4>>},
    {4235, 12, nullptr, L<S(glVertexAttrib4NbvARB), Sc<u>, Ar<b, 4>>},
    {4236, 16, nullptr, L<S(glVertexAttrib4NsvARB), Sc<u>, Ar<s, 4>>},
    {4237, 24, nullptr, L<S(glVertexAttrib4NivARB), Sc<u>, Ar<i, 4>>},
    {4238, 16, nullptr, L<S(glVertexAttrib4NusvARB), Sc<u>, Ar<us, 4>>},
    {4239, 24, nullptr, L<S(glVertexAttrib4NuivARB), Sc<u>, Ar<u, 4>>},
    {4265, 12, nullptr, L<S(glVertexAttrib1svNV), Sc<u>, Ar<s, 1>>},
    {4266, 12, nullptr, L<S(glVertexAttrib2svNV), Sc<u>, Ar<s, 2>>},
    {4267, 16, nullptr, L<S(glVertexAttrib3svNV), Sc<u>, Ar<s, 3>>},
    {4268, 16, nullptr, L<S(glVertexAttrib4svNV), Sc<u>, Ar<s, 4>>},
    {4269, 12, nullptr, L<S(glVertexAttrib1fvNV), Sc<u>, Ar<f, 1>>},
    {4270, 16, nullptr, L<S(glVertexAttrib2fvNV), Sc<u>, Ar<f, 2>>},
    {4271, 20, nullptr, L<S(glVertexAttrib3fvNV), Sc<u>, Ar<f, 3>>},
    {4272, 24, nullptr, L<S(glVertexAttrib4fvNV), Sc<u>, Ar<f, 4>>},
    {4273, 16, nullptr, L<S(glVertexAttrib1dvNV), Sc<u>, Ar<d, 1>>},
    {4274, 24, nullptr, L<S(glVertexAttrib2dvNV), Sc<u>, Ar<d, 2>>},
    {4275, 32, nullptr, L<S(glVertexAttrib3dvNV), Sc<u>, Ar<d, 3>>},
    {4276, 40, nullptr, L<S(glVertexAttrib4dvNV), Sc<u>, Ar<d, 4>>},
    {4277, 12, nullptr, L<S(glVertexAttrib4ubvNV), Sc<u>, Ar<ub, 4>>},
    {4316, 12, nullptr, L<S(glBindRenderbufferEXT), Sc<u>, Sc<u>>},
    {4317, 8, CountedRule<0, 4>, L<S(glDeleteRenderbuffersEXT), Sc<i>, Counted<u, 0, 1>>},
    {4318, 20, nullptr, L<S(glRenderbufferStorageEXT), Sc<u>, Sc<u>, Sc<i>, Sc<i>>},
    {4319, 12, nullptr, L<S(glBindFramebufferEXT), Sc<u>, Sc<u>>},
    {4320, 8, CountedRule<0, 4>, L<S(glDeleteFramebuffersEXT), Sc<i>, Counted<u, 0, 1>>},
    {4321, 24, nullptr, L<S(glFramebufferTexture1DEXT), Sc<u>, Sc<u>, Sc<u>, Sc<u>, Sc<i>>},
    {4322, 24, nullptr, L<S(glFramebufferTexture2DEXT), Sc<u>, Sc<u>, Sc<u>, Sc<u>, Sc<i>>},
    {4323, 28, nullptr, L<S(glFramebufferTexture3DEXT), Sc<u>, Sc<u>, Sc<u>, Sc<u>, Sc<i>, Sc<i>>},
    {4324, 20, nullptr, L<S(glFramebufferRenderbufferEXT), Sc<u>, Sc<u>, Sc<u>, Sc<u>>},
    {4325, 8, nullptr, L<S(glGenerateMipmapEXT), Sc<u>>},
};
// clang-format on
#undef S

}  // namespace

// Spreads kRows over three tables: the decoders into the caller's table, and the lengths and rules
// into the two globals. Decoders and lengths share the same row numbers, so that a command's
// length can be checked before its decoder runs.
void InstallGlxRenderDecoders(GlxRenderPair* table) {
    // Next free place in GlxVariableSizes. It starts at 0 on each call, so a second call writes
    // the same entries again instead of adding more.
    int rules = 0;
    for (const Row& r : kRows) {
        int row = LookupGlxOpcode(GlxRenderInfo, r.opcode);
        // The lookup knows no row for this opcode, so there is no place to put the decoder or its
        // length.
        if (row < 0) continue;
        table[row] = r.pair;
        int32_t variable = -1;
        // Each installed row with a rule takes a place of its own, even where several rows share
        // one function. kGlxMaxVariableSizes therefore has to cover the number of such rows, which
        // matters when rows are added.
        if (r.rule && rules < kGlxMaxVariableSizes) {
            GlxVariableSizes[rules] = r.rule;
            variable = rules++;
        }
        // An index of -1 marks a command whose length is the fixed part alone.
        GlxRenderSizes[row] = {r.fixed, variable};
    }
    (void)kNone;
}

}  // namespace kvlc::glx
