// GLX request dispatch: client states, the opcode spaces, Render and RenderLarge, vendor-private
// requests, context tags, the reply buffer and the error line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/util/Log.h"
#include "glx/GlxServer.h"
#include "glx/GlxVisualConfigs.h"
#include "xserver/Drawable.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"

namespace kvlc::glx {

using namespace kvlc;

// Slots are filled by DispatchRequest on a client's first request and indexed by client index.
// GlxClientGone only resets the record in place, so a pointer to a state stays valid until
// ResetGlxServer deletes it.
GlxClientState* GlxClientStates[kGlxClientSlots] = {};
GlxContext* CurrentGlxContext = nullptr;
// GlBeginCounted says whether the glBegin flagged by GlBeginOpen has already been added to
// GlOpenBlockDepth. Render compares the two after its commands, so a block that spans several
// requests is counted once.
int32_t GlBeginOpen = 0, GlBeginCounted = 0, GlOpenBlockDepth = 0;
// Compared by address with a client's state to decide whose open blocks GlxClientGone has to
// close.
const GlxClientState* GlOpenBlockOwner = nullptr;
int32_t WglPbufferSupport = 0;
GlxScreen* GlxScreens = nullptr;
int32_t GlxScreenCount = 0;
uint32_t GlxClientStateType = 0;
uint32_t GlxContextType = 0, GlxPixmapType = 0, GlxWindowType = 0, GlxPbufferType = 0;
GlxReplyBufferRecord GlxReplyBuffer;

// ---- byte order ----------------------------------------------------------------------------

void* SwapArray32(void* values, uint32_t count) {
    auto* p = static_cast<uint8_t*>(values);
    // Reads each value in the opposite byte order and writes it back in native order, in place. A
    // count of 0 leaves the data alone.
    for (uint32_t i = 0; i < count; ++i, p += 4) GlxWrite32(p, GlxRead32(p, true), false);
    return values;
}

void* SwapArray64(void* values, uint32_t count) {
    auto* p = static_cast<uint8_t*>(values);
    for (uint32_t i = 0; i < count; ++i, p += 8) {
        uint64_t v;
        // Going through memcpy means that the values need no 8-byte alignment.
        std::memcpy(&v, p, 8);
        v = __builtin_bswap64(v);
        std::memcpy(p, &v, 8);
    }
    return values;
}

bool GlxMinorHasReply(uint32_t minor) {
    switch (minor) {
        case 5:
        case 6:
        case 7:
        case 14:
        case 17:
        case 18:
        case 19:
        case 21:
        case 25:
        case 26:
        case 29:
        case 104:
        case 107:
        case 108:
        case 143: return true;
        default:
            // The ranges leave gaps on purpose of the table: 142, 144 and 161 answer false, while
            // 143 is caught by the case above.
            return (minor >= 111 && minor <= 141) || (minor >= 145 && minor <= 160) || (minor >= 162 && minor <= 166);
    }
}

// ---- opcode lookup -------------------------------------------------------------------------

namespace {

// Turns a sparse opcode into a table row, or -1. Opcodes up to directLimit are their own row; the
// others walk a tree whose nodes hold a bit count followed by one entry for each value of those
// bits, taken from the top of the opcode down. A positive entry is the index of the next node.
// With bits 8, a first node that consumes 4 and opcode 0x35, entry 3 is read; if it holds -40, the
// row is 40 + 5 = 45.
inline int Lookup(const GlxDispatchInfo& info, uint32_t opcode) {
    if (int64_t(opcode) <= info.directLimit) return int(opcode);
    // An opcode with bits above the tree's width must be refused here, because the walk masks
    // those bits away and would find the row of another opcode.
    if (opcode >= (1u << info.bits)) return -1;
    int remaining = info.bits;
    int32_t node = 0;
    while (remaining > 0) {
        int consumed = info.tree[node];
        int low = remaining - consumed;
        uint32_t child = (opcode >> low) & ((1u << consumed) - 1);
        int32_t entry = info.tree[node + 1 + int32_t(child)];
        // This marker for an empty branch is negative as a signed number, so it has to be tested
        // before the leaf case below.
        if (uint32_t(entry) == 0x80000000u) return -1;
        // A leaf stores the negated first row of a run, and the opcode bits not yet consumed are
        // the offset into that run.
        if (entry <= 0) return int((opcode & ((1u << low) - 1)) - uint32_t(entry));
        node = entry;
        remaining = low;
    }
    return -1;
}

}  // namespace

int LookupGlxOpcode(const GlxDispatchInfo& info, uint32_t opcode) { return Lookup(info, opcode); }

// ---- reply buffer --------------------------------------------------------------------------

int32_t AppendGlxReply(int32_t n, const void* data) {
    // Adds bytes to the pending reply and returns n, or 0 when nothing was added. Callers compare
    // the result with the size they passed to detect failure.
    GlxReplyBufferRecord& b = GlxReplyBuffer;
    // The flag is raised before the size check, so an empty or failed append also counts as a
    // produced reply.
    if (b.enableCount >= 1 && b.produced) *b.produced = true;
    if (n <= 0) return 0;
    if (int64_t(b.used) + n > b.capacity) {
        int64_t want = int64_t(b.used) + n;
        auto* grown = want > INT32_MAX ? nullptr : static_cast<uint8_t*>(std::realloc(b.bytes, size_t(want)));
        if (!grown) {
            // A failed realloc leaves the old block allocated, so it is freed here. The whole
            // pending reply is dropped rather than left cut short, and lost records that.
            std::free(b.bytes);
            b.bytes = nullptr;
            b.capacity = 0;
            b.used = 0;
            b.lost = true;
            return 0;
        }
        b.bytes = grown;
        b.capacity = int32_t(want);
    }
    std::memcpy(b.bytes + b.used, data, size_t(n));
    b.used += n;
    return n;
}

int AppendGlxReplyHeader(const GlxClientState* state, uint32_t length, const uint32_t* words, int count) {
    // Needs state->client, which GlxDispatch clears after each request, so this works only while a
    // request is being handled.
    bool swapped = state->client->flags & kGlxSwappedClient;
    uint8_t h[32] = {1};
    GlxWrite16(h + 2, uint16_t(state->client->sequence), swapped);
    GlxWrite32(h + 4, length, swapped);
    // At most six words fit, since 8 + 6 * 4 is the full 32 bytes. Words that are not given stay
    // zero.
    for (int i = 0; i < count && i < 6; ++i) GlxWrite32(h + 8 + 4 * i, words[i], swapped);
    return AppendGlxReply(32, h) == 32 ? Success : BadAlloc;
}

void FreeGlxReplyBuffer() {
    std::free(GlxReplyBuffer.bytes);
    // Puts the whole record back to its defaults, so enableCount, produced and lost are reset
    // along with the bytes.
    GlxReplyBuffer = GlxReplyBufferRecord();
}

// Builds a reply for a client of the opposite byte order. Only the header fields are swapped here;
// the elements are copied as they are, so the caller must have swapped them already. Returns the
// bytes appended, or 0 on failure.
int32_t SendSwappedGlxReply(const void* data, int32_t elementCount, int32_t elementSize, bool alwaysArray,
                            uint32_t returnValue) {
    uint8_t header[32] = {};
    // A single element travels inside the header and adds no payload unless alwaysArray is set.
    // Three elements of 2 bytes give (6 + 3) / 4 = 2 words, so 8 bytes are read from data and the
    // caller's buffer must cover that padding.
    int64_t words = (elementCount > 1 || alwaysArray) ? (int64_t(elementCount) * elementSize + 3) / 4 : 0;
    header[0] = 1;
    GlxWrite16(header + 2, uint16_t(GlxCurrentRequest ? GlxCurrentRequest->sequence : 0), true);
    GlxWrite32(header + 4, uint32_t(words), true);
    GlxWrite32(header + 8, returnValue, true);
    GlxWrite32(header + 12, uint32_t(elementCount), true);
    // Eight bytes are copied whatever the element size, so a non-null data must have at least 8
    // readable bytes.
    if (data) std::memcpy(header + 16, data, 8);
    if (AppendGlxReply(32, header) != 32) return 0;
    if (words > 0 && AppendGlxReply(int32_t(words * 4), data) != words * 4) return 0;
    return 32 + int32_t(words * 4);
}

// ---- errors --------------------------------------------------------------------------------

static const char* GlxErrorName(int code) {
    switch (code) {
        case BadImplementation: return " [BadImplementation]";
        case BadMatch: return " [BadMatch]";
        case BadRequest: return " [BadRequest]";
        case GLXBadDrawable: return " [GLXBadDrawable]";
        case GLXBadLargeRequest: return " [GLXBadLargeRequest]";
        case GLXUnsupportedPrivateRequest: return " [GLXUnsupportedPrivateRequest]";
        default: return "";
    }
}

void ReportGlxError(const char* message, int code, uint32_t systemCode, const char* source, const char* function,
                    int line) {
    char text[512] = "";
    // A system code of 0 leaves the text empty. For other codes a missing or failing hook yields a
    // fixed text, so the log line is printed in each case.
    if (systemCode != 0) {
        GlxBindingHooks hooks = GetGlxBindingHooks();
        if (!hooks.systemMessage || !hooks.systemMessage(systemCode, text, sizeof text))
            std::snprintf(text, sizeof text, "%s", "<FormatMessage failed>");
    }
    LogPrint(LOG_ERROR, "GLX Error %d%s: %s (0x%x %s) in %s at ZypGLXSrv\\%s.c:%d\n", code, GlxErrorName(code), message,
             systemCode, text, function, source, line);
}

int LookupGlxContext(GlxClientState* state, uint32_t id, GlxContext** out) {
    void* v = nullptr;
    int rc = xserver::FindResourceByType(&v, id, GlxContextType, nullptr);
    // Set before the result is known, so the error value already names the id whichever error is
    // returned.
    state->client->errorValue = id;
    *out = static_cast<GlxContext*>(v);
    // A lookup that succeeds but yields a null value is turned into GLXBadContext, so Success
    // means that *out is usable.
    return rc == Success && !v ? GLXBadContext : rc;
}

// Returns a pointer into the screen's own visual array, which the caller must not free. A null
// screen finds nothing.
void* FindGlxVisual(void* screen, uint32_t visualId) {
    auto* x = static_cast<xserver::ScreenRecord*>(screen);
    for (int32_t i = 0; x && i < x->visualCount; ++i)
        if (x->visuals[i].id == visualId) return &x->visuals[i];
    return nullptr;
}

GlxVisualConfig* FindGlxVisualConfig(const GlxScreen* screen, uint32_t visualId) {
    // Visual id 0 is treated as no visual and never matches, even if a config holds 0.
    for (int32_t i = 0; screen && visualId && i < screen->visualConfigCount; ++i)
        if (screen->visualConfigs[i].visualId == visualId) return &screen->visualConfigs[i];
    return nullptr;
}

void MarkContextWindowDirty(const GlxContext* context) {
    const GlDrawable* draw = context && context->driver ? context->driver->drawDrawable : nullptr;
    auto* x = draw ? static_cast<const xserver::DrawableHeader*>(draw->xDrawable) : nullptr;
    // Only a window may pass, because the header is cast to a WindowRecord below. Pixmaps and
    // other drawables are ignored.
    if (!x || x->type != xserver::DrawableWindow) return;
    GlxDisplayHooks hooks = GetGlxDisplayHooks();
    if (hooks.markWindowDirty)
        hooks.markWindowDirty(reinterpret_cast<xserver::WindowRecord*>(const_cast<xserver::DrawableHeader*>(x)));
}

// ---- client states -------------------------------------------------------------------------

GlxClientState* GlxStateOf(int clientIndex) {
    // Null covers both an index out of range and a slot that has had no request yet.
    return clientIndex >= 0 && clientIndex < kGlxClientSlots ? GlxClientStates[clientIndex] : nullptr;
}

// Frees what the state owns and returns it to a new client's defaults. The contexts array is freed
// but not the contexts in it, so a departing client must have let go of those first, as
// GlxClientGone does.
void ResetGlxClientState(int clientIndex) {
    GlxClientState* s = GlxStateOf(clientIndex);
    if (!s) return;
    std::free(s->answerBuffer);
    std::free(s->largeBuffer);
    std::free(s->contexts);
    std::free(s->clientExtensions);
    for (GlxVisualOverride* o = s->visualOverrides; o;) {
        GlxVisualOverride* next = o->next;
        std::free(o);
        o = next;
    }
    *s = GlxClientState();
    // A client counts as version 1.0 after a reset.
    s->clientMajor = 1;
    s->clientMinor = 0;
}

bool IsContextCurrentElsewhere(const GlxContext* context, const GlxClientState* state) {
    // The search starts at 1 because slot 0 belongs to the X server itself.
    for (int i = 1; i < kGlxClientSlots && i <= xserver::ClientLimit; ++i) {
        const GlxClientState* s = GlxClientStates[i];
        if (!s || s == state) continue;
        for (int32_t t = 0; t < s->contextCount; ++t)
            if (s->contexts[t] == context) return true;
    }
    return false;
}

// Releases all that a departing client holds: it closes its open GL blocks, gives up its tagged
// contexts and then resets the state. It runs as the delete callback of the client's state
// resource.
void GlxClientGone(int clientIndex) {
    GlxClientState* s = GlxStateOf(clientIndex);
    if (!s) return;
    // Sampled before the loop, which changes GlOpenBlockDepth while it closes blocks.
    bool owner = GlOpenBlockOwner == s;
    int32_t depth = GlOpenBlockDepth;
    for (int32_t t = 0; t < s->contextCount; ++t) {
        GlxContext* c = s->contexts[t];
        if (!c) continue;
        if (c == CurrentGlxContext && owner && depth != 0 && CurrentGlDispatch) {
            if (depth == 1) {
                LogPrint(LOG_WARN, "GLX Warning: %s\n", "Forced glEnd()");
                CurrentGlDispatch->glEnd();
            } else if (depth == 2) {
                CurrentGlDispatch->glEnd();
                CurrentGlDispatch->glEndList();
                LogPrint(LOG_WARN, "GLX Warning: %s\n", "Forced glEnd() and glEndList()");
                // One level is taken off here and the other after the loop, so depth 2 goes to 1
                // and then to 0, which also clears the owner.
                --GlOpenBlockDepth;
            } else {
                LogPrint(LOG_WARN, "GLX Warning: %s\n",
                         "glNewList/glBegin may have been called multiple times before glEndList/glEnd");
                // With more than two levels it is unknown which calls would close them, so no GL
                // call is made. Setting 1 lets the decrement after the loop bring the count to 0.
                GlOpenBlockDepth = 1;
            }
        }
        s->contexts[t] = nullptr;
        // Another client may have the same context current, so the flag is cleared only when no
        // other state holds it. This must come before FreeGlxContext, after which c is not used
        // again.
        if (!IsContextCurrentElsewhere(c, s)) c->isCurrent = 0;
        FreeGlxContext(c);
    }
    if (owner) {
        if (--GlOpenBlockDepth <= 0) {
            GlOpenBlockDepth = 0;
            GlOpenBlockOwner = nullptr;
        }
    }
    // Must come last, since it frees the contexts array that the loop walks.
    ResetGlxClientState(clientIndex);
}

static int DeleteClientState(void* value, xserver::ResourceId) {
    // The resource value is the client index itself stored as a pointer, as DispatchRequest
    // registered it, so there is nothing to dereference or free.
    GlxClientGone(int(reinterpret_cast<intptr_t>(value)));
    return Success;
}

static int DeleteContextResource(void* value, xserver::ResourceId id) { return DeleteGlxContextResource(value, id); }
static int DeletePixmapResource(void* value, xserver::ResourceId id) { return DeleteGlxPixmapResource(value, id); }
static int DeleteWindowResource(void* value, xserver::ResourceId id) { return DeleteGlxWindowResource(value, id); }
static int DeletePbufferResource(void* value, xserver::ResourceId id) { return DeleteGlxPbufferResource(value, id); }

// Registers one type and sets the error its lookups answer.
static void RegisterType(uint32_t& type, xserver::ResourceDeleteFunc deleteFunc, int notFound) {
    type = xserver::AddResourceType(deleteFunc);
    // A type of 0 means that registration failed. The record lookup is then skipped and the caller
    // sees the failure from the zero.
    if (xserver::ResourceTypeRecord* record = type ? xserver::GetResourceTypeRecord(type) : nullptr)
        record->errorCode = notFound;
}

// The server generation the types were registered in (-1: none yet).
static int32_t GlxTypesGeneration = -1;

bool InitGlxResourceTypes() {
    // A server reset drops every extension's types and starts a new generation: register again
    // in each generation (and after a type was forgotten).
    if (GlxTypesGeneration == xserver::ServerGeneration && GlxContextType && GlxClientStateType && GlxPixmapType &&
        GlxWindowType && GlxPbufferType)
        return true;
    RegisterType(GlxContextType, DeleteContextResource, GLXBadContext);
    RegisterType(GlxClientStateType, DeleteClientState, BadValue);
    RegisterType(GlxPixmapType, DeletePixmapResource, GLXBadPixmap);
    RegisterType(GlxWindowType, DeleteWindowResource, GLXBadWindow);
    RegisterType(GlxPbufferType, DeletePbufferResource, GLXBadPbuffer);
    const bool all = GlxContextType && GlxClientStateType && GlxPixmapType && GlxWindowType && GlxPbufferType;
    // The generation is stored only when all five types exist, so after a partial failure the next
    // call registers them again.
    if (all) GlxTypesGeneration = xserver::ServerGeneration;
    return all;
}

// Stores the context in the first free place and returns its tag, which is the index plus one,
// leaving 0 to mean failure. With {A, null, C} the new tag is 2; with three places taken it is 4.
// The same context may hold several tags, as duplicates are not checked.
uint32_t AddContextTag(GlxClientState* state, GlxContext* context) {
    for (int32_t t = 0; t < state->contextCount; ++t) {
        if (!state->contexts[t]) {
            state->contexts[t] = context;
            return uint32_t(t + 1);
        }
    }
    auto* grown = static_cast<GlxContext**>(
        std::realloc(state->contexts, size_t(state->contextCount + 1) * sizeof(GlxContext*)));
    // The old array is still owned by the state when realloc fails, so existing tags keep working.
    if (!grown) return 0;
    state->contexts = grown;
    state->contexts[state->contextCount++] = context;
    return uint32_t(state->contextCount);
}

// ---- current context -----------------------------------------------------------------------

GlxContext* ForceCurrentContext(GlxClientState* state, uint32_t tag, int* error) {
    // Makes the context behind a tag current before GL calls are decoded. Returns null and sets
    // *error on failure; on success *error is left untouched. The range check also turns tag 0
    // away before it is used as an index.
    GlxContext* c = tag != 0 && tag <= uint32_t(state->contextCount) ? state->contexts[tag - 1] : nullptr;
    if (!c) {
        state->client->errorValue = tag;
        *error = GLXBadContextTag;
        return nullptr;
    }
    GlxScreen* screen = c->glxScreen;
    // Direct contexts skip both this drawable check and the bind below, which is why screen may be
    // null for them.
    if (!c->isDirect && (!screen || !screen->hasDrawable || !screen->hasDrawable(c->driver))) {
        *error = GLXBadCurrentWindow;
        return nullptr;
    }
    // Consecutive requests on the same context skip the rebind, but only while its drawable is not
    // stale.
    if (c == CurrentGlxContext && c->driver && c->driver->drawDrawable && !IsGlDrawableStale(c->driver->drawDrawable))
        return c;
    if (!c->isDirect) {
        int bindError = BadImplementation;
        if (!screen->bindContext || !screen->bindContext(c->driver, 0, &bindError)) {
            state->client->errorValue = c->id;
            *error = bindError;
            return nullptr;
        }
    }
    CurrentGlxContext = c;
    // The dispatch table lives inside the context's driver, so this pointer is good only as long
    // as that driver is.
    CurrentGlDispatch = c->driver ? &c->driver->table : nullptr;
    if (!CurrentGlDispatch) {
        // A context without a driver table has nothing to call.
        CurrentGlxContext = nullptr;
        *error = BadImplementation;
        return nullptr;
    }
    return c;
}

// ---- requests ------------------------------------------------------------------------------

static bool Swapped(const GlxClientState* s) { return s->client->flags & kGlxSwappedClient; }

// Rounds up to a multiple of 4: 5 gives 8 and 8 stays 8. The limit is the largest multiple of 4 in
// an int32_t, so 2147483645 gives -1 instead of overflowing.
static int32_t Pad4(int64_t x) { return x < 0 || x > 2147483644 ? -1 : int32_t((x + 3) & ~int64_t(3)); }

// The expected length of a command: (fixed + extra) rounded up to 4, or -1.
static int32_t ExpectedLength(int64_t fixed, int64_t extra) {
    // A negative size is refused by itself, so it cannot cancel out against the other term.
    if (fixed < 0 || extra < 0) return -1;
    return Pad4(fixed + extra);
}

// Decodes a run of small commands, each with a 2-byte length and a 2-byte opcode in front. Each
// command runs as soon as it is checked, so those ahead of a bad one have already taken effect
// when the error is returned.
static int Render(GlxClientState* s, uint8_t* req) {
    bool swapped = Swapped(s);
    GlxRequestRecord* client = s->client;
    if (client->requestLength < 2) return BadLength;
    int error = Success;
    GlxContext* c = ForceCurrentContext(s, GlxRead32(req + 4, swapped), &error);
    if (!c) return error;
    // The request header and context tag take 8 bytes, so a length of 5 words leaves 12 bytes of
    // commands.
    int64_t left = int64_t(client->requestLength) * 4 - 8;
    uint8_t* p = req + 8;
    while (left > 0) {
        // The remainder starts as a multiple of 4 and accepted lengths are multiples of 4, so at
        // least 4 bytes are left here and the command header can be read.
        uint32_t length = GlxRead16(p, swapped);
        uint32_t opcode = GlxRead16(p + 2, swapped);
        if (length > left) return BadLength;
        int row = Lookup(GlxRenderInfo, opcode);
        GlxRenderDecoder decoder = nullptr;
        if (row >= 0) {
            const GlxRenderPair& pair = GlxRenderTable[row];
            decoder = swapped ? pair.swapped : pair.native;
        }
        if (row < 0 || GlxRenderInfo.sizes[row].fixed == 0 || !decoder) {
            ReportGlxError("Invalid Render command", GLXBadRenderRequest, opcode, "glxcmds", "__glXRender", __LINE__);
            client->errorValue = opcode;
            return GLXBadRenderRequest;
        }
        const GlxRenderSize& size = GlxRenderInfo.sizes[row];
        // The fixed fields must be present before the size function below reads counts out of
        // them.
        if (int64_t(length) < size.fixed) return BadLength;
        int32_t extra = 0;
        if (size.variable >= 0) {
            extra = GlxRenderInfo.variableSizes[size.variable](p + 4, swapped, int32_t(left - 4));
            if (extra < 0) return BadLength;
        }
        // The length must match exactly: 8 fixed bytes and 5 variable ones make 13, so only 16 is
        // accepted.
        if (int64_t(length) != ExpectedLength(size.fixed, extra)) return BadLength;
        decoder(p + 4);
        p += length;
        left -= length;
    }
    // Brings the block count in line with the glBegin state after the commands. A glBegin closed
    // within the same request changes nothing; one left open adds a level and makes this client
    // the owner, and a later request that closes it takes the level off.
    if (GlBeginCounted && !GlBeginOpen) {
        if (--GlOpenBlockDepth <= 0) {
            GlOpenBlockDepth = 0;
            GlOpenBlockOwner = nullptr;
        }
        GlBeginCounted = 0;
    } else if (!GlBeginCounted && GlBeginOpen) {
        ++GlOpenBlockDepth;
        GlOpenBlockOwner = s;
        GlBeginCounted = 1;
    }
    c->hasPendingRendering = 1;
    return Success;
}

static void ClearLarge(GlxClientState* s) {
    // Only the counters go; the buffer is kept for the next series. A zero largeRequestsSoFar also
    // lets DispatchRequest accept other requests again.
    s->largeBytesSoFar = s->largeBytesTotal = s->largeRequestsSoFar = s->largeRequestsTotal = 0;
}

// Collects one large command from numbered parts and runs it when the last part arrives. The first
// part fixes the command's size and the number of parts; each later one must continue that series
// exactly, or the series is dropped.
static int RenderLarge(GlxClientState* s, uint8_t* req) {
    bool swapped = Swapped(s);
    GlxRequestRecord* client = s->client;
    if (client->requestLength < 4) return BadLength;
    uint32_t length = client->requestLength;
    uint32_t tag = GlxRead32(req + 4, swapped);
    uint32_t number = GlxRead16(req + 8, swapped);
    uint32_t total = GlxRead16(req + 10, swapped);
    int32_t dataBytes = int32_t(GlxRead32(req + 12, swapped));
    int error = Success;
    GlxContext* c = ForceCurrentContext(s, tag, &error);
    if (!c) {
        ClearLarge(s);
        return error;
    }
    int32_t paddedData = Pad4(dataBytes);
    if (paddedData < 0) return BadLength;
    // The request must hold the 16-byte header and the padded data and no more: 10 data bytes pad
    // to 12, which makes 28 bytes or 7 words.
    if (int64_t(length) * 4 != int64_t(paddedData) + 16) {
        client->errorValue = length;
        ClearLarge(s);
        return BadLength;
    }
    uint8_t* data = req + 16;
    if (s->largeRequestsSoFar == 0) {
        if (number != 1) {
            client->errorValue = number;
            return GLXBadLargeRequest;
        }
        if (dataBytes < 8) return BadLength;
        int32_t commandLength = int32_t(GlxRead32(data, swapped));
        uint32_t opcode = GlxRead32(data + 4, swapped);
        // The length and opcode are stored in native order, so the last part can read them from
        // the buffer without regard to the client's byte order.
        GlxWrite32(data, uint32_t(commandLength), false);
        GlxWrite32(data + 4, opcode, false);
        int32_t rounded = Pad4(commandLength);
        if (rounded < 0) return BadLength;
        int row = LookupGlxOpcode(GlxRenderInfo, opcode & 0xFFFF);
        if (row < 0 || GlxRenderInfo.sizes[row].fixed == 0) {
            client->errorValue = opcode;
            return GLXBadRenderRequest;
        }
        const GlxRenderSize& size = GlxRenderInfo.sizes[row];
        // The first part holds the large header and the command's fixed fields.
        if (int64_t(dataBytes) < int64_t(size.fixed) + 4) return BadLength;
        int32_t extra = 0;
        if (size.variable >= 0) {
            // The bytes available are the request less its 16-byte header and the 8-byte large
            // command header, hence 24.
            extra = GlxRenderInfo.variableSizes[size.variable](data + 8, swapped, int32_t(length * 4 - 24));
            if (extra < 0) return BadLength;
        }
        // The fixed size counts a 4-byte command header while a large command has 8 bytes, hence
        // the 4. A fixed size of 20 with 100000 variable bytes must declare 100024.
        if (rounded != ExpectedLength(int64_t(size.fixed) + 4, extra)) return BadLength;
        if (dataBytes > rounded) return BadLength;
        // The buffer only grows and is reused between series. It holds the whole command from the
        // start, so later parts need no allocation.
        if (s->largeBufferSize < rounded) {
            auto* grown = static_cast<uint8_t*>(std::realloc(s->largeBuffer, size_t(rounded)));
            if (!grown) return BadAlloc;
            s->largeBuffer = grown;
            s->largeBufferSize = rounded;
        }
        std::memcpy(s->largeBuffer, data, size_t(dataBytes));
        s->largeBytesSoFar = dataBytes;
        s->largeBytesTotal = rounded;
        s->largeRequestsSoFar = 1;
        s->largeRequestsTotal = int32_t(total);
        return Success;
    }
    if (int64_t(number) != int64_t(s->largeRequestsSoFar) + 1) {
        client->errorValue = number;
        ClearLarge(s);
        return GLXBadLargeRequest;
    }
    if (int32_t(total) != s->largeRequestsTotal) {
        client->errorValue = total;
        ClearLarge(s);
        return GLXBadLargeRequest;
    }
    // Keeps the copy below inside the buffer, which is at least largeBytesTotal long.
    if (int64_t(s->largeBytesSoFar) + dataBytes > s->largeBytesTotal) {
        client->errorValue = uint32_t(dataBytes);
        ClearLarge(s);
        return GLXBadLargeRequest;
    }
    std::memcpy(s->largeBuffer + s->largeBytesSoFar, data, size_t(dataBytes));
    ++s->largeRequestsSoFar;
    s->largeBytesSoFar += dataBytes;
    if (int32_t(number) != s->largeRequestsTotal) return Success;
    // The total is already rounded, so the collected bytes are rounded too: 100021 bytes complete
    // a command of 100024.
    if (Pad4(s->largeBytesSoFar) != s->largeBytesTotal) {
        client->errorValue = uint32_t(dataBytes);
        ClearLarge(s);
        return GLXBadLargeRequest;
    }
    uint32_t opcode = GlxRead32(s->largeBuffer + 4, false) & 0xFFFF;
    int row = LookupGlxOpcode(GlxRenderInfo, opcode);
    // The row needs no check here, because the first part was accepted only with a valid row for
    // this same opcode.
    const GlxRenderPair& pair = GlxRenderTable[row];
    GlxRenderDecoder decoder = swapped ? pair.swapped : pair.native;
    // Cleared before the decoder runs, so the series has ended whether or not a decoder exists.
    // The buffer contents are untouched and still used below.
    ClearLarge(s);
    if (!decoder) {
        ReportGlxError("Invalid Render command", GLXBadLargeRequest, opcode, "glxcmds", "__glXRenderLarge", __LINE__);
        client->errorValue = opcode;
        return GLXBadLargeRequest;
    }
    // Skips the 8-byte large header, so the decoder gets the first byte after the header, just as
    // it does in Render.
    decoder(s->largeBuffer + 8);
    c->hasPendingRendering = 1;
    return Success;
}

static int VendorPrivate(GlxClientState* s, uint8_t* req, bool withReply) {
    bool swapped = Swapped(s);
    GlxRequestRecord* client = s->client;
    if (client->requestLength < 3) return BadLength;
    uint32_t code = GlxRead32(req + 4, swapped);
    int row = LookupGlxOpcode(GlxVendorInfo, code);
    GlxRequestHandler handler = nullptr;
    if (row >= 0) handler = swapped ? GlxVendorTable[row].swapped : GlxVendorTable[row].native;
    if (handler) {
        int result = handler(s, req);
        // Without a reply the handler's own error is dropped and the request counts as successful.
        return withReply ? result : Success;
    }
    client->errorValue = code;
    if (withReply) {
        ReportGlxError("Vendor private command not found", GLXUnsupportedPrivateRequest, code, "glxcmds",
                       "__glXVendorPrivateWithReply", __LINE__);
    } else {
        LogPrint(LOG_WARN, "GLXUnsupportedPrivateRequest: Vendor private opcode %d not found.\n", int(code));
    }
    return GLXUnsupportedPrivateRequest;
}

int __glXRender(GlxClientState* s, uint8_t* r) { return Render(s, r); }
int __glXRenderLarge(GlxClientState* s, uint8_t* r) { return RenderLarge(s, r); }
int __glXVendorPrivate(GlxClientState* s, uint8_t* r) { return VendorPrivate(s, r, false); }
int __glXVendorPrivateWithReply(GlxClientState* s, uint8_t* r) { return VendorPrivate(s, r, true); }

GlxRequestRecord* GlxCurrentRequest = nullptr;

static int DispatchRequest(GlxRequestRecord* client);

// Wraps DispatchRequest so that the state's client pointer is cleared on its early error returns
// as well.
int GlxDispatch(GlxRequestRecord* client) {
    int status = DispatchRequest(client);
    // The record lives for this request only: the state never keeps it.
    if (client->index >= 0 && client->index < kGlxClientSlots && GlxClientStates[client->index])
        GlxClientStates[client->index]->client = nullptr;
    return status;
}

// Prepares the client's state, checks the request and calls the handler for its minor opcode. The
// state and resource types come first because handlers rely on both.
static int DispatchRequest(GlxRequestRecord* client) {
    // Only clients the X server core keeps a resource table for have a state.
    if (client->index < 0 || client->index >= kGlxClientSlots || client->index >= xserver::ClientLimit) {
        client->errorValue = uint32_t(client->index);
        return BadValue;
    }
    // A reference to the table entry, so a new state is stored in the table at once.
    GlxClientState*& slot = GlxClientStates[client->index];
    if (!slot) {
        slot = new (std::nothrow) GlxClientState();
        if (!slot) return BadAlloc;
    }
    GlxClientState* s = slot;
    // The types of this server generation before any lookup (a reset dropped the earlier ones).
    if (!InitGlxResourceTypes()) return BadAlloc;
    if (!s->inUse) {
        xserver::ResourceId id = xserver::NewServerResourceId(client->index);
        // Ties the state to the client's resources: deleting this one runs GlxClientGone for the
        // index.
        if (!id || !xserver::AddResource(id, GlxClientStateType, reinterpret_cast<void*>(intptr_t(client->index))))
            return BadAlloc;
        ResetGlxClientState(client->index);
        // Set after the reset, which would clear it, and only once the resource exists, so a
        // failed attempt is repeated on the next request.
        s->inUse = 1;
    }
    s->client = client;
    GlxCurrentRequest = client;
    uint8_t* req = client->request;
    bool swapped = client->flags & kGlxSwappedClient;
    // The request's own length must be there: handlers read up to it.
    uint32_t ownLength = client->requestBytes >= 4 ? GlxRead16(req + 2, swapped) : 0;
    // A length of 6 needs 24 bytes to be present. Requests under 4 bytes were given length 0 above
    // and fail here, before the minor opcode is read.
    if (ownLength == 0 || uint64_t(ownLength) * 4 > client->requestBytes) {
        client->errorValue = ownLength;
        return BadLength;
    }
    client->requestLength = ownLength;
    uint32_t minor = req[1];
    if ((minor >= 27 && minor <= 32 && !WglPbufferSupport) || (minor >= 33 && minor <= 100)) {
        LogPrint(LOG_WARN, "BadRequest: Illegal GLX opcode called: %d.\n", int(minor));
        return BadRequest;
    }
    // While a large command is being collected, only its further parts (minor 2) are accepted. The
    // refused request leaves the series as it was.
    if (s->largeRequestsSoFar != 0 && minor != 2) {
        client->errorValue = minor;
        return GLXBadLargeRequest;
    }
    if (minor < uint32_t(kGlxSingleRows)) {
        GlxRequestHandler h = swapped ? GlxSingleTable[minor].swapped : GlxSingleTable[minor].native;
        // A row without a handler falls through to the same error as an opcode beyond the table.
        if (h) return h(s, req);
    }
    ReportGlxError("GLX single command not found", BadRequest, minor, "glxext", "__glXDispatch", __LINE__);
    return BadRequest;
}

void ResetGlxServer() {
    for (int i = 0; i < kGlxClientSlots; ++i) {
        if (!GlxClientStates[i]) continue;
        ResetGlxClientState(i);
        delete GlxClientStates[i];
        GlxClientStates[i] = nullptr;
    }
    CurrentGlxContext = nullptr;
    // Cleared together with the context, since it points into that context's driver.
    CurrentGlDispatch = nullptr;
    GlBeginOpen = GlBeginCounted = GlOpenBlockDepth = 0;
    // The owner may be one of the states just deleted, so it must not outlive them.
    GlOpenBlockOwner = nullptr;
    FreeGlxReplyBuffer();
}

}  // namespace kvlc::glx
