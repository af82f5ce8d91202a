// GL single requests (minors 101-166) and GL vendor-private requests: commands without reply,
// value replies, counted queries, fixed-size queries, name generators and residency queries, and
// the pixel-data queries. Each handler checks that the request holds the fields and lists it
// reads, makes the tag's context current, calls GL through CurrentGlDispatch into an answer area
// that holds what GL writes, and appends its reply only on success.
#include "glx/GlxSingle.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "glx/GlxSizes.h"

namespace kvlc::glx {

int32_t GlxGlErrorFlag = 0;

namespace {

using T = GlDispatchTable;

using AnyPtr = GlxAnyPtr;

// The request being served: fields from `at` (8 for single requests, 12 for vendor-private).
struct Q {
    GlxClientState* s;
    uint8_t* req;
    bool sw;
    int at;
    int64_t bytes;  // the request's own length

    Q(GlxClientState* state, uint8_t* request, int fieldsAt)
        : s(state), req(request), sw(state->client->flags & kGlxSwappedClient), at(fieldsAt),
          bytes(int64_t(state->client->requestLength) * 4) {}
    bool holds(int64_t fieldBytes) const { return at + fieldBytes <= bytes; }
    uint32_t u(int k) const { return GlxRead32(req + at + 4 * k, sw); }
    int32_t i(int k) const { return int32_t(u(k)); }
    float f(int k) const {
        uint32_t bits = u(k);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    uint8_t* field(int k) const { return req + at + 4 * k; }
    template <class A>
    A get(int k) const {
        if constexpr (std::is_same_v<A, float>)
            return f(k);
        else
            return A(u(k));
    }
    // Makes the tag's context (the field before the first) current; 0 or the error.
    int makeCurrent() const {
        int error = Success;
        return ForceCurrentContext(s, GlxRead32(req + at - 4, sw), &error) ? Success : error;
    }
};

// Local room for 200 values of the widest element.
constexpr int kLocalValues = 200;
struct Local {
    alignas(8) uint8_t bytes[kLocalValues * 8];
};

// The area GL writes count values of elem bytes into: the local area when they fit (it holds 200
// values of the element), else the client's answer buffer grown to count x elem + elem. Null
// for a negative or unallocatable count or when the buffer cannot grow (it stays as it was).
uint8_t* AnswerArea(GlxClientState* s, Local& local, int64_t count, int elem) {
    if (count < 0) return nullptr;
    int64_t bytes = count * elem;
    if (bytes <= int64_t(kLocalValues) * elem) return local.bytes;
    int64_t need = bytes + elem;
    if (need > kGlxMaxAnswerBytes) return nullptr;
    if (s->answerBufferSize < need) {
        auto* grown = static_cast<uint8_t*>(std::realloc(s->answerBuffer, size_t(need)));
        if (!grown) return nullptr;
        s->answerBuffer = grown;
        s->answerBufferSize = int32_t(need);
    }
    uintptr_t p = reinterpret_cast<uintptr_t>(s->answerBuffer);
    return reinterpret_cast<uint8_t*>((p + uintptr_t(elem) - 1) / uintptr_t(elem) * uintptr_t(elem));
}

void SwapValues(uint8_t* area, int64_t count, int elem) {
    if (elem == 2)
        for (int64_t k = 0; k < count; ++k) std::swap(area[2 * k], area[2 * k + 1]);
    if (elem == 4) SwapArray32(area, uint32_t(count));
    if (elem == 8) SwapArray64(area, uint32_t(count));
}

// A GL single reply of count values from the area (swapped for a byte-swapped client first).
int Reply(const Q& q, uint8_t* area, int64_t count, int elem, bool alwaysArray, uint32_t retval) {
    if (q.sw) {
        SwapValues(area, count, elem);
        return SendSwappedGlxReply(area, int32_t(count), elem, alwaysArray, retval) ? Success : BadAlloc;
    }
    int64_t words = (count > 1 || alwaysArray) ? (count * elem + 3) / 4 : 0;
    uint8_t header[32] = {1};
    GlxWrite16(header + 2, uint16_t(q.s->client->sequence), false);
    GlxWrite32(header + 4, uint32_t(words), false);
    GlxWrite32(header + 8, retval, false);
    GlxWrite32(header + 12, uint32_t(count), false);
    std::memcpy(header + 16, area, 8);
    if (AppendGlxReply(32, header) != 32) return BadAlloc;
    if (words > 0 && AppendGlxReply(int32_t(words * 4), area) != words * 4) return BadAlloc;
    return Success;
}

int ValueReply(const Q& q, uint32_t retval) {
    uint8_t zero[8] = {};
    return Reply(q, zero, 0, 0, false, retval);
}

template <class... A>
struct Args {};

// ---- families ------------------------------------------------------------------------------

// Commands without reply: the leading fields as A....
template <int At, auto Slot, class... A>
int NoReply(GlxClientState* s, uint8_t* r) {
    Q q(s, r, At);
    if (!q.holds(4 * int(sizeof...(A)))) return BadLength;
    if (int e = q.makeCurrent()) return e;
    [&]<size_t... I>(std::index_sequence<I...>) { (CurrentGlDispatch->*Slot)(q.get<A>(int(I))...); }
    (std::index_sequence_for<A...>{});
    return Success;
}

// Commands taking n and n names (byte-reversed in place for a byte-swapped client).
template <int At, auto Slot>
int DeleteNames(GlxClientState* s, uint8_t* r) {
    Q q(s, r, At);
    if (!q.holds(4)) return BadLength;
    if (int e = q.makeCurrent()) return e;
    int32_t n = q.i(0);
    if (n < 0 || !q.holds(4 + 4 * int64_t(n))) return BadLength;
    if (q.sw) SwapArray32(q.field(1), uint32_t(n));
    (CurrentGlDispatch->*Slot)(n, AnyPtr{q.field(1)});
    return Success;
}

// Value replies: GL's result widened to 32 bits.
template <int At, auto Slot, class... A>
int Value(GlxClientState* s, uint8_t* r) {
    Q q(s, r, At);
    if (!q.holds(4 * int(sizeof...(A)))) return BadLength;
    if (int e = q.makeCurrent()) return e;
    uint32_t result = [&]<size_t... I>(std::index_sequence<I...>) {
        return uint32_t((CurrentGlDispatch->*Slot)(q.get<A>(int(I))...));
    }
    (std::index_sequence_for<A...>{});
    return ValueReply(q, result);
}

// Counted queries: GL writes Count(field NameAt) values of Elem bytes after the fields A....
// A name the count does not know answers size 0 without calling GL when Strict (no write that
// could pass the area); the handlers' own tables keep GL inside the local area and call it.
template <int At, auto Slot, int NameAt, uint32_t (*Count)(uint32_t), int Elem, bool Strict, class... A>
int Query(GlxClientState* s, uint8_t* r) {
    Q q(s, r, At);
    if (!q.holds(4 * int(sizeof...(A)))) return BadLength;
    if (int e = q.makeCurrent()) return e;
    Local local;
    int64_t count = Count(q.u(NameAt));
    uint8_t* area = AnswerArea(s, local, count, Elem);
    if (!area) return BadAlloc;
    std::memset(area, 0, 8);
    if (count > 0 || !Strict) {
        [&]<size_t... I>(std::index_sequence<I...>) { (CurrentGlDispatch->*Slot)(q.get<A>(int(I))..., AnyPtr{area}); }
        (std::index_sequence_for<A...>{});
    }
    return Reply(q, area, count, Elem, false, 0);
}

// Map queries: the count asks the current GL for the map's orders.
template <int At, auto Slot, int Elem>
int MapQuery(GlxClientState* s, uint8_t* r) {
    Q q(s, r, At);
    if (!q.holds(8)) return BadLength;
    if (int e = q.makeCurrent()) return e;
    Local local;
    int64_t count = GlGetMapCount(q.u(0), q.u(1));
    uint8_t* area = AnswerArea(s, local, count, Elem);
    if (!area) return BadAlloc;
    std::memset(area, 0, 8);
    if (count > 0) (CurrentGlDispatch->*Slot)(q.u(0), q.u(1), AnyPtr{area});
    return Reply(q, area, count, Elem, false, 0);
}

// Fixed-size queries: GL writes exactly Count values.
template <int At, auto Slot, int Count, int Elem, class... A>
int Fixed(GlxClientState* s, uint8_t* r) {
    Q q(s, r, At);
    if (!q.holds(4 * int(sizeof...(A)))) return BadLength;
    if (int e = q.makeCurrent()) return e;
    alignas(8) uint8_t area[Count * Elem > 8 ? Count * Elem : 8] = {};
    [&]<size_t... I>(std::index_sequence<I...>) { (CurrentGlDispatch->*Slot)(q.get<A>(int(I))..., AnyPtr{area}); }
    (std::index_sequence_for<A...>{});
    return Reply(q, area, Count, Elem, Count > 1, 0);
}

// The named program parameters: id, len and the len bytes of the name.
template <int At, auto Slot, int Elem>
int NamedParameter(GlxClientState* s, uint8_t* r) {
    Q q(s, r, At);
    if (!q.holds(8)) return BadLength;
    int32_t len = q.i(1);
    if (len < 0 || !q.holds(8 + int64_t(len))) return BadLength;
    if (int e = q.makeCurrent()) return e;
    alignas(8) uint8_t area[4 * Elem] = {};
    (CurrentGlDispatch->*Slot)(q.u(0), len, AnyPtr{q.field(2)}, AnyPtr{area});
    return Reply(q, area, 4, Elem, true, 0);
}

// Name generators: n names, always an array.
template <int At, auto Slot>
int Generate(GlxClientState* s, uint8_t* r) {
    Q q(s, r, At);
    if (!q.holds(4)) return BadLength;
    if (int e = q.makeCurrent()) return e;
    Local local;
    int32_t n = q.i(0);
    uint8_t* area = AnswerArea(s, local, n, 4);
    if (!area) return BadAlloc;
    std::memset(area, 0, 8);
    if (n > 0) (CurrentGlDispatch->*Slot)(n, AnyPtr{area});
    return Reply(q, area, n, 4, true, 0);
}

// Residency of n names: n booleans and GL's answer; data words always, or only from 2 names.
template <int At, auto Slot, bool AlwaysData>
int Resident(GlxClientState* s, uint8_t* r) {
    Q q(s, r, At);
    if (!q.holds(4)) return BadLength;
    if (int e = q.makeCurrent()) return e;
    int32_t n = q.i(0);
    if (n < 0) return BadAlloc;
    if (!q.holds(4 + 4 * int64_t(n))) return BadLength;
    Local local;
    uint8_t* area = AnswerArea(s, local, n, 1);
    if (!area) return BadAlloc;
    std::memset(area, 0, n < 8 ? 8 : 0);
    if (q.sw) SwapArray32(q.field(1), uint32_t(n));
    uint32_t all = n > 0 ? uint32_t((CurrentGlDispatch->*Slot)(n, AnyPtr{q.field(1)}, AnyPtr{area})) : 0;
    return Reply(q, area, n, 1, AlwaysData, all);
}

// ---- display lists ---------------------------------------------------------------------------

// A range of lists GL would make or walk one by one: refused beyond kGlxMaxListRange.
bool ListRangeRefused(const Q& q, int32_t range) {
    if (range >= 0 && range <= kGlxMaxListRange) return false;
    q.s->client->errorValue = uint32_t(range);
    return true;
}

int GenLists(GlxClientState* s, uint8_t* r) {
    Q q(s, r, 8);
    if (!q.holds(4)) return BadLength;
    if (int e = q.makeCurrent()) return e;
    if (ListRangeRefused(q, q.i(0))) return BadValue;
    return ValueReply(q, CurrentGlDispatch->glGenLists(q.i(0)));
}

int DeleteLists(GlxClientState* s, uint8_t* r) {
    Q q(s, r, 8);
    if (!q.holds(8)) return BadLength;
    if (int e = q.makeCurrent()) return e;
    if (ListRangeRefused(q, q.i(1))) return BadValue;
    CurrentGlDispatch->glDeleteLists(q.u(0), q.i(1));
    return Success;
}

// One list at a time, never inside glBegin: NewList is refused unless GL says no list is being
// compiled (between glBegin and glEnd GL refuses the query and writes nothing), so blocks cannot
// nest deeper than a list and a glBegin.
int NewList(GlxClientState* s, uint8_t* r) {
    Q q(s, r, 8);
    if (!q.holds(8)) return BadLength;
    if (int e = q.makeCurrent()) return e;
    int32_t open = -1;
    CurrentGlDispatch->glGetIntegerv(kGlListIndex, &open);
    if (open != 0) {
        s->client->errorValue = CurrentGlxContext->id;
        return GLXBadContextState;
    }
    CurrentGlDispatch->glNewList(q.u(0), q.u(1));
    ++GlOpenBlockDepth;
    GlOpenBlockOwner = s;
    return Success;
}

int EndList(GlxClientState* s, uint8_t* r) {
    Q q(s, r, 8);
    int e = q.holds(0) ? q.makeCurrent() : int(BadLength);
    if (--GlOpenBlockDepth <= 0) {
        GlOpenBlockDepth = 0;
        GlOpenBlockOwner = nullptr;
    }
    if (e) return e;
    CurrentGlDispatch->glEndList();
    return Success;
}

// ---- count tables of the handlers ------------------------------------------------------------

uint32_t HistogramCount(uint32_t n) { return n >= 0x8026 && n <= 0x802D ? 1 : 0; }
uint32_t MinmaxCount(uint32_t n) { return n == 0x802F || n == 0x8030 ? 1 : 0; }
uint32_t QueryCount(uint32_t n) { return n == 0x8864 || n == 0x8865 ? 1 : 0; }
uint32_t QueryObjectCount(uint32_t n) { return n == 0x8866 || n == 0x8867 ? 1 : 0; }
uint32_t ProgramNVCount(uint32_t n) { return n == 0x8627 || n == 0x8646 || n == 0x8647 ? 1 : 0; }
uint32_t VertexAttribARBCount(uint32_t n) { return n == 0x8620 || (n >= 0x8622 && n <= 0x8626) ? 1 : 0; }
uint32_t VertexAttribNVCount(uint32_t n) { return n >= 0x8623 && n <= 0x8626 ? 1 : 0; }

using u = uint32_t;
using i = int32_t;
using f = float;
#define S(name) &T::name

struct Entry {
    uint32_t code;
    GlxRequestHandler handler;
};

// clang-format off
const Entry kSingle[] = {
    {101, NewList},
    {102, EndList},
    {103, DeleteLists},
    {104, GenLists},
    {109, NoReply<8, S(glPixelStoref), u, f>},
    {110, NoReply<8, S(glPixelStorei), u, i>},
    {112, Query<8, S(glGetBooleanv), 0, GlGetParamCount, 1, true, u>},
    {113, Fixed<8, S(glGetClipPlane), 4, 8, u>},
    {114, Query<8, S(glGetDoublev), 0, GlGetParamCount, 8, true, u>},
    {115, Value<8, S(glGetError)>},
    {116, Query<8, S(glGetFloatv), 0, GlGetParamCount, 4, true, u>},
    {117, Query<8, S(glGetIntegerv), 0, GlGetParamCount, 4, true, u>},
    {118, Query<8, S(glGetLightfv), 1, GlLightParamCount, 4, true, u, u>},
    {119, Query<8, S(glGetLightiv), 1, GlLightParamCount, 4, true, u, u>},
    {120, MapQuery<8, S(glGetMapdv), 8>},
    {121, MapQuery<8, S(glGetMapfv), 4>},
    {122, MapQuery<8, S(glGetMapiv), 4>},
    {123, Query<8, S(glGetMaterialfv), 1, GlMaterialParamCount, 4, false, u, u>},
    {124, Query<8, S(glGetMaterialiv), 1, GlMaterialParamCount, 4, false, u, u>},
    {125, Query<8, S(glGetPixelMapfv), 0, GlGetPixelMapCount, 4, true, u>},
    {126, Query<8, S(glGetPixelMapuiv), 0, GlGetPixelMapCount, 4, true, u>},
    {127, Query<8, S(glGetPixelMapusv), 0, GlGetPixelMapCount, 2, true, u>},
    {130, Query<8, S(glGetTexEnvfv), 1, GlTexEnvParamCount, 4, true, u, u>},
    {131, Query<8, S(glGetTexEnviv), 1, GlTexEnvParamCount, 4, true, u, u>},
    {132, Query<8, S(glGetTexGendv), 1, GlTexGenParamCount, 8, false, u, u>},
    {133, Query<8, S(glGetTexGenfv), 1, GlTexGenParamCount, 4, false, u, u>},
    {134, Query<8, S(glGetTexGeniv), 1, GlTexGenParamCount, 4, false, u, u>},
    {136, Query<8, S(glGetTexParameterfv), 1, GlGetTexParameterCount, 4, true, u, u>},
    {137, Query<8, S(glGetTexParameteriv), 1, GlGetTexParameterCount, 4, true, u, u>},
    {138, Query<8, S(glGetTexLevelParameterfv), 2, GlGetTexLevelParameterCount, 4, true, u, i, u>},
    {139, Query<8, S(glGetTexLevelParameteriv), 2, GlGetTexLevelParameterCount, 4, true, u, i, u>},
    {140, Value<8, S(glIsEnabled), u>},
    {141, Value<8, S(glIsList), u>},
    {143, Resident<8, S(glAreTexturesResident), true>},
    {144, DeleteNames<8, S(glDeleteTextures)>},
    {145, Generate<8, S(glGenTextures)>},
    {146, Value<8, S(glIsTexture), u>},
    {148, Query<8, S(glGetColorTableParameterfv), 1, GlColorTableParamCount, 4, true, u, u>},
    {149, Query<8, S(glGetColorTableParameteriv), 1, GlColorTableParamCount, 4, true, u, u>},
    {151, Query<8, S(glGetConvolutionParameterfv), 1, GlConvolutionParamCount, 4, true, u, u>},
    {152, Query<8, S(glGetConvolutionParameteriv), 1, GlConvolutionParamCount, 4, true, u, u>},
    {155, Query<8, S(glGetHistogramParameterfv), 1, HistogramCount, 4, false, u, u>},
    {156, Query<8, S(glGetHistogramParameteriv), 1, HistogramCount, 4, false, u, u>},
    {158, Query<8, S(glGetMinmaxParameterfv), 1, MinmaxCount, 4, false, u, u>},
    {159, Query<8, S(glGetMinmaxParameteriv), 1, MinmaxCount, 4, false, u, u>},
    {161, DeleteNames<8, S(glDeleteQueriesARB)>},
    {162, Generate<8, S(glGenQueriesARB)>},
    {163, Value<8, S(glIsQueryARB), u>},
    {164, Query<8, S(glGetQueryivARB), 1, QueryCount, 4, false, u, u>},
    {165, Query<8, S(glGetQueryObjectivARB), 1, QueryObjectCount, 4, false, u, u>},
    {166, Query<8, S(glGetQueryObjectuivARB), 1, QueryObjectCount, 4, false, u, u>},
};

const Entry kVendor[] = {
    {2, Query<12, S(glGetConvolutionParameterfv), 1, GlConvolutionParamCount, 4, true, u, u>},
    {3, Query<12, S(glGetConvolutionParameteriv), 1, GlConvolutionParamCount, 4, true, u, u>},
    {6, Query<12, S(glGetHistogramParameterfv), 1, HistogramCount, 4, false, u, u>},
    {7, Query<12, S(glGetHistogramParameteriv), 1, HistogramCount, 4, false, u, u>},
    {9, Query<12, S(glGetMinmaxParameterfv), 1, MinmaxCount, 4, false, u, u>},
    {10, Query<12, S(glGetMinmaxParameteriv), 1, MinmaxCount, 4, false, u, u>},
    {11, Resident<12, S(glAreTexturesResident), true>},
    {12, DeleteNames<12, S(glDeleteTextures)>},
    {13, Generate<12, S(glGenTextures)>},
    {14, Value<12, S(glIsTexture), u>},
    {1293, Resident<12, S(glAreProgramsResidentNV), false>},
    {1294, DeleteNames<12, S(glDeleteProgramsNV)>},
    {1295, Generate<12, S(glGenProgramsNV)>},
    {1296, Fixed<12, S(glGetProgramEnvParameterfvARB), 4, 4, u, u>},
    {1297, Fixed<12, S(glGetProgramEnvParameterdvARB), 4, 8, u, u>},
    {1298, Query<12, S(glGetProgramivNV), 1, ProgramNVCount, 4, false, u, u>},
    {1300, Fixed<12, S(glGetTrackMatrixivNV), 1, 4, u, u, u>},
    {1301, Query<12, S(glGetVertexAttribdvARB), 1, VertexAttribARBCount, 8, false, u, u>},
    {1302, Query<12, S(glGetVertexAttribfvNV), 1, VertexAttribNVCount, 4, false, u, u>},
    {1303, Query<12, S(glGetVertexAttribivNV), 1, VertexAttribNVCount, 4, false, u, u>},
    {1304, Value<12, S(glIsProgramNV), u>},
    {1305, Fixed<12, S(glGetProgramLocalParameterfvARB), 4, 4, u, u>},
    {1306, Fixed<12, S(glGetProgramLocalParameterdvARB), 4, 8, u, u>},
    {1307, Query<12, S(glGetProgramivARB), 1, GlProgramParamCount, 4, true, u, u>},
    {1310, NamedParameter<12, S(glGetProgramNamedParameterfvNV), 4>},
    {1311, NamedParameter<12, S(glGetProgramNamedParameterdvNV), 8>},
    {1422, Value<12, S(glIsRenderbufferEXT), u>},
    {1423, Generate<12, S(glGenRenderbuffersEXT)>},
    {1424, Fixed<12, S(glGetRenderbufferParameterivEXT), 1, 4, u, u>},
    {1425, Value<12, S(glIsFramebufferEXT), u>},
    {1426, Generate<12, S(glGenFramebuffersEXT)>},
    {1427, Value<12, S(glCheckFramebufferStatusEXT), u>},
    {1428, Fixed<12, S(glGetFramebufferAttachmentParameterivEXT), 1, 4, u, u, u>},
    {4099, Query<12, S(glGetColorTableParameterfv), 1, GlColorTableParamCount, 4, true, u, u>},
    {4100, Query<12, S(glGetColorTableParameteriv), 1, GlColorTableParamCount, 4, true, u, u>},
};
// clang-format on
#undef S

}  // namespace

void InstallGlxSingleHandlers(GlxHandlerPair* single, GlxHandlerPair* vendor) {
    for (const Entry& e : kSingle) single[e.code] = {e.handler, e.handler};
    for (const Entry& e : kVendor) {
        int row = LookupGlxOpcode(GlxVendorInfo, e.code);
        if (row >= 0) vendor[row] = {e.handler, e.handler};
    }
    InstallGlxPixelHandlers(single, vendor);
    InstallGlxRenderModeHandlers(single, vendor);
}

}  // namespace kvlc::glx
