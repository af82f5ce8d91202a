// The GLX server's request frame: per-client state, the three opcode spaces with their handler
// tables, the Render walker and RenderLarge reassembly, context tags and ForceCurrentContext, the
// reply buffer, and the core records (screens, contexts) that the WGL binding fills.
// Threads: the notifier thread only; every global here is unguarded and used by one request at a
// time. Ownership: the server owns client states (never freed, only reset), the reply buffer and
// the reassembly buffers; screens and contexts belong to whoever made them (the WGL binding).
// Failure: handlers return X error codes (0 Success) and set the request's error value.
// Portable; neutral header.
#pragma once

#include <cstdint>

#include "foundation/util/XErrors.h"
#include "glx/GlDispatch.h"

namespace kvlc::xserver {
struct PixmapRecord;
struct WindowRecord;
}  // namespace kvlc::xserver

namespace kvlc::glx {

// One FBConfig: 33 values in the order of GetFBConfigs' table (0 its id, 16 render type, 17
// drawable type, 32 visual id).
struct GlxFbConfig {
    uint32_t value[33];
};
enum GlxFbConfigField { kFbId = 0, kFbRenderType = 16, kFbDrawableType = 17, kFbVisualId = 32 };

// The WGL side of an X drawable a context draws into or reads from (the binding fills the rest).
struct GlDrawable {
    void* xDrawable = nullptr;  // xserver::DrawableHeader*, or a pbuffer header (kind 4)
    int32_t refCount = 0;
    int32_t screenIndex = 0;
    void* dc = nullptr;
    void* childWindow = nullptr;
    void* pbuffer = nullptr;
    void* binding = nullptr;  // the binding's own record
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t regionUpdatePending = 0;  // a window's region is applied again at the next staleness check
    GlDrawable* next = nullptr;
};

// GLX error codes (a fixed base of 20).
enum GlxError : int {
    GLXBadContext = 20,
    GLXBadContextState = 21,
    GLXBadDrawable = 22,
    GLXBadPixmap = 23,
    GLXBadContextTag = 24,
    GLXBadCurrentWindow = 25,
    GLXBadRenderRequest = 26,
    GLXBadLargeRequest = 27,
    GLXUnsupportedPrivateRequest = 28,
    GLXBadFBConfig = 29,
    GLXBadPbuffer = 30,
    GLXBadCurrentDrawable = 31,
    GLXBadWindow = 32,
};

// The client record of one GLX request, filled by HandleGlxRequest.
struct GlxRequestRecord {
    uint8_t* request = nullptr;  // the request bytes (writable: byte-swapped handlers swap in place)
    uint32_t requestBytes = 0;   // bytes at request, after inflation
    int16_t index = 0;           // X client index, below kGlxClientSlots
    uint32_t flags = 0;          // bit 0: byte-swapped client
    uint32_t errorValue = 0;     // the offending id, opcode, tag or length of a failure
    uint32_t sequence = 0;       // copied into every reply header
    uint32_t requestLength = 0;  // requestBytes / 4
};
constexpr uint32_t kGlxSwappedClient = 1;

struct GlxVisualConfig;
struct GlxScreen;
struct GlxDrawable;
struct GlDrawable;
struct GlxContext;

// The WGL side of a GLX context, made by the screen's createContext; holds the context's table
// and the GL drawables it draws into and reads from (the binding keeps its own state beside).
struct GlDriverContext {
    GlDispatchTable table{};
    bool tableFilled = false;
    GlDrawable* drawDrawable = nullptr;  // the GL draw drawable, null when none
    GlDrawable* readDrawable = nullptr;
    int32_t pixelFormat = 0;
    int32_t layerPlane = 0;   // 0 main plane, 1-15 overlay, -1 to -15 underlay
    void* binding = nullptr;  // the binding's own record
};

// A GLX drawable: a GLX window, GLX pixmap or pbuffer. A pbuffer's X drawable is a header of
// its own (kind kGlxPbufferKind) that the record owns.
struct GlxDrawable {
    void* xDrawable = nullptr;  // xserver::DrawableHeader*
    GlxVisualConfig* config = nullptr;
    GlxScreen* glxScreen = nullptr;
    void* screen = nullptr;  // xserver::ScreenRecord*
    uint32_t id = 0;         // the GLX id (0 for an implicit GLX window)
    int32_t largestPbuffer = 0;
    int32_t preservedContents = 0;
};
constexpr uint8_t kGlxPbufferKind = 4;

// One screen's GLX record; its operation slots are the WGL binding's, filled by the screen set-up
// (tests fill them with a fake binding).
struct GlxScreen {
    int (*spare[2])() = {nullptr, nullptr};
    GlDriverContext* (*createContext)(GlxVisualConfig* config, GlDriverContext* share, void* visual) = nullptr;
    void (*destroyContext)(GlDriverContext* context) = nullptr;
    int (*copyContext)(GlDriverContext* source, GlDriverContext* destination, uint32_t mask) = nullptr;
    // Makes the driver context current on its drawables again: non-zero on success, else the X
    // error code is stored in *error.
    int (*bindContext)(GlDriverContext* context, int direct, int* error) = nullptr;
    // Non-zero when the driver context is attached to a GL drawable that still has its X drawable.
    int (*hasDrawable)(GlDriverContext* context) = nullptr;
    GlxVisualConfig* visualConfigs = nullptr;
    int32_t visualConfigCount = 0;
    int32_t fbConfigCount = 0;
    const char* vendor = nullptr;
    const char* version = nullptr;
    const char* extensions = nullptr;
    int (*makeCurrent)(GlDriverContext* context, GlDriverContext* current, void* drawX, void* readX, uint32_t drawId,
                       uint32_t readId, GlxVisualConfig* config, int direct, int* error) = nullptr;
    struct GlxFbConfig* fbConfigs = nullptr;  // fbConfigCount of them (malloc'ed)
    int32_t hasLayerConfigs = 0;
};

struct GlxContext {
    GlDriverContext* driver = nullptr;
    GlxContext* next = nullptr;
    void* screen = nullptr;  // the X screen record
    GlxScreen* glxScreen = nullptr;
    void* visual = nullptr;
    GlxVisualConfig* visualConfig = nullptr;
    uint32_t id = 0;
    uint32_t shareId = 0;
    uint8_t idExists = 0;
    uint8_t isCurrent = 0;
    uint8_t isDirect = 0;
    uint8_t hasPendingRendering = 0;
    uint32_t renderMode = 0x1C00;
    float* feedbackBuffer = nullptr;
    int32_t feedbackSize = 0;
    uint32_t* selectBuffer = nullptr;
    int32_t selectSize = 0;
    GlxDrawable *drawWindow = nullptr, *readWindow = nullptr, *drawPixmap = nullptr, *readPixmap = nullptr,
                *drawPbuffer = nullptr, *readPbuffer = nullptr;
};

struct GlxVisualOverride {
    uint32_t visualId;
    int32_t pixelFormat;
    int32_t layerPlane;
    GlxVisualOverride* next;
};

struct GlxClientState {
    int32_t inUse = 0;
    uint8_t* answerBuffer = nullptr;
    int32_t answerBufferSize = 0;
    int32_t largeBytesSoFar = 0;
    int32_t largeBytesTotal = 0;
    int32_t largeRequestsSoFar = 0;
    int32_t largeRequestsTotal = 0;
    uint8_t* largeBuffer = nullptr;
    int32_t largeBufferSize = 0;
    GlxContext** contexts = nullptr;  // tag n names entry n - 1; null entries are free tags
    int32_t contextCount = 0;
    GlxRequestRecord* client = nullptr;  // the request being dispatched; null between requests
    int32_t clientMajor = 1, clientMinor = 0;
    char* clientExtensions = nullptr;
    GlxVisualOverride* visualOverrides = nullptr;
    int32_t directRendering = 0;
};

// Client indexes 0 to kGlxClientSlots - 1 have a state slot; a request from any other index is
// refused with BadValue before it indexes anything.
constexpr int kGlxClientSlots = 2048;
extern GlxClientState* GlxClientStates[kGlxClientSlots];

// Handlers. A single or vendor-private handler takes the client state and the request bytes and
// returns an X error code; a render decoder takes the command body (after its header).
typedef int (*GlxRequestHandler)(GlxClientState* state, uint8_t* request);
typedef void (*GlxRenderDecoder)(uint8_t* body);
struct GlxHandlerPair {
    GlxRequestHandler native, swapped;
};
struct GlxRenderPair {
    GlxRenderDecoder native, swapped;
};
// A variable-size rule: (command body, client byte-swapped, bytes left from the body) -> extra
// bytes beyond the fixed size, or negative when the command cannot be valid. Reads only bytes
// present and never writes.
typedef int32_t (*GlxVariableSize)(const uint8_t* body, bool swapped, int32_t left);
struct GlxRenderSize {
    int32_t fixed;     // bytes including the 4-byte header; 0: no command
    int32_t variable;  // index into the variable-size rules, or -1
};

struct GlxDispatchInfo {
    int32_t bits;
    const int32_t* tree;
    int32_t directLimit;
    const void* pairs;  // GlxRenderPair[] or GlxHandlerPair[]
    const GlxRenderSize* sizes;
    const GlxVariableSize* variableSizes;
};
extern const GlxDispatchInfo GlxRenderInfo;
extern const GlxDispatchInfo GlxVendorInfo;
constexpr int kGlxRenderRows = 400;
constexpr int kGlxVendorRows = 96;
constexpr int kGlxSingleRows = 168;
// Handler pairs by minor opcode (rows without a handler are null).
extern GlxHandlerPair GlxSingleTable[kGlxSingleRows];
extern GlxRenderPair GlxRenderTable[kGlxRenderRows];
extern GlxHandlerPair GlxVendorTable[kGlxVendorRows];

// The handler index of an opcode of the space, or -1 for an unknown one.
int LookupGlxOpcode(const GlxDispatchInfo& info, uint32_t opcode);

// Current state.
extern GlxContext* CurrentGlxContext;
extern int32_t GlBeginOpen, GlBeginCounted, GlOpenBlockDepth;
// The client that opened the counted blocks (its state: one per client index), or null.
extern const GlxClientState* GlOpenBlockOwner;
// WGL_ARB_pbuffer offered by the driver: minors 27 to 32 are served only then.
extern int32_t WglPbufferSupport;
extern GlxScreen* GlxScreens;
extern int32_t GlxScreenCount;
// The resource type of client states (0 until registered).
extern uint32_t GlxClientStateType;

// Runs one GLX request.
int GlxDispatch(GlxRequestRecord* client);
// The record of the request being dispatched (null between requests).
extern GlxRequestRecord* GlxCurrentRequest;
// The frame's own handlers (minors 1, 2, 16 and 17), in both byte orders.
int __glXRender(GlxClientState* state, uint8_t* request);
int __glXRenderLarge(GlxClientState* state, uint8_t* request);
int __glXVendorPrivate(GlxClientState* state, uint8_t* request);
int __glXVendorPrivateWithReply(GlxClientState* state, uint8_t* request);
// Whether a GL drawable's window moved or changed size since it was bound (a pending region
// update of one that did not is applied on the way).
bool IsGlDrawableStale(GlDrawable* drawable);
// Applies a window GL drawable's visible region to its child window (the display layer on
// expose).
void SyncGlxWindowRegion(GlDrawable* drawable);
// Makes the context of the client's tag current and its table CurrentGlDispatch; null with
// *error set (GLXBadContextTag, GLXBadCurrentWindow or the binding's error) otherwise.
GlxContext* ForceCurrentContext(GlxClientState* state, uint32_t tag, int* error);
// Gives the context a tag of the client (the first free one); the tag, or 0 when memory ran out.
uint32_t AddContextTag(GlxClientState* state, GlxContext* context);
// The GLX resource types (0 until registered, or when the type space was full).
extern uint32_t GlxContextType, GlxPixmapType, GlxWindowType, GlxPbufferType;
// Every context, newest first.
extern GlxContext* GlxContexts;
// Every GL drawable.
extern GlDrawable* GlDrawables;

// Contexts.
int CreateGlxContext(GlxClientState* state, uint32_t id, uint32_t shareId, uint32_t visualId, uint32_t screen,
                     bool direct);
int __MakeContextCurrent(GlxClientState* state, uint32_t draw, uint32_t read, uint32_t contextId, uint32_t oldTag);
int DeleteGlxContextResource(void* context, uint32_t id);
void FreeGlxContext(GlxContext* context);
// The FBConfig of a screen and its visual: visual id or 0, FBConfig index or -1.
uint32_t FbConfigVisual(uint32_t screen, uint32_t fbConfigId);
int32_t FbConfigOfVisual(const GlxScreen* screen, uint32_t visualId);

// Drawables.
int CreateGlxDrawable(GlxClientState* state, uint32_t visualId, uint32_t screen, uint32_t xId, uint32_t glxId,
                      uint32_t type, GlxDrawable** out);
int DeleteGlxPixmapResource(void* drawable, uint32_t id);
int DeleteGlxWindowResource(void* drawable, uint32_t id);
int DeleteGlxPbufferResource(void* drawable, uint32_t id);
void ReleaseGlDrawablesOf(GlxDrawable* drawable);
// The GL drawable list.
void AddGlDrawable(GlDrawable* drawable);
bool UnlinkGlDrawable(GlDrawable* drawable);
GlDrawable* FindGlDrawable(const void* xDrawable);
// Drops one reference; at 0 unlinks and destroys it (the binding releases its window, DC or
// pbuffer). True when it was destroyed.
bool DropGlDrawable(GlDrawable* drawable);
// Puts a GL drawable into a driver context's draw or read slot: the new one gains a reference,
// the one it replaces loses one.
void AttachGlDrawable(GlDrawable*& slot, GlDrawable* drawable);
// The context and drawable requests and their vendor codes.
void InstallGlxContextHandlers(GlxHandlerPair* single, GlxHandlerPair* vendor);
void InstallGlxDrawableHandlers(GlxHandlerPair* single, GlxHandlerPair* vendor);
// UseXFont (minor 12).
void InstallGlxUseXFontHandler(GlxHandlerPair* single);

// The state of a client index, or null.
GlxClientState* GlxStateOf(int clientIndex);
void ResetGlxClientState(int clientIndex);
void GlxClientGone(int clientIndex);
bool IsContextCurrentElsewhere(const GlxContext* context, const GlxClientState* state);

// The reply buffer of the request being dispatched.
struct GlxReplyBufferRecord {
    uint8_t* bytes = nullptr;
    int32_t capacity = 0;
    int32_t used = 0;
    bool* produced = nullptr;  // the request's reply-produced flag
    int32_t enableCount = 0;
    bool lost = false;  // an append could not grow the buffer: the request's reply is gone
};
extern GlxReplyBufferRecord GlxReplyBuffer;
// Appends n bytes; n, or 0 when the buffer could not grow (its storage is then dropped).
int32_t AppendGlxReply(int32_t n, const void* data);
// A reply header (type 1, the request's sequence number, length in words) with count words from
// byte 8, all in the client's byte order; Success or BadAlloc.
int AppendGlxReplyHeader(const GlxClientState* state, uint32_t length, const uint32_t* words, int count);
// Releases the reply buffer's storage.
void FreeGlxReplyBuffer();
// A GL single reply for a byte-swapped client: the caller has swapped the data already.
int32_t SendSwappedGlxReply(const void* data, int32_t elementCount, int32_t elementSize, bool alwaysArray,
                            uint32_t returnValue);

// The platform side of the GLX server, chosen at run time (the Win32 WGL binding, or a test's
// fake). Every member may be null (the piece is absent).
struct GlxBindingHooks {
    // Fills a screen's operation slots.
    void (*fillSlots)(GlxScreen* screen) = nullptr;
    // Probes the driver for the screen: builds its FBConfigs, sets WglPbufferSupport and
    // WglMakeCurrentReadSupport; non-zero when FBConfigs were built.
    int (*probe)(GlxScreen* screen) = nullptr;
    // A GLX restart: every driver context and GL drawable with its window, DC or pbuffer.
    void (*freeAllDriverContexts)() = nullptr;
    // Releases a GL drawable's child window, DC or pbuffer (the record is freed after).
    void (*destroyGlDrawable)(GlDrawable* drawable) = nullptr;
    // Swaps the buffers of the driver context's draw drawable (nothing when it has none).
    void (*swapBuffers)(GlDriverContext* context, GlxScreen* screen) = nullptr;
    // Whether a GL drawable must be placed again (its window moved or changed size); a pending
    // region update is applied on the way. Absent: always.
    bool (*isGlDrawableStale)(GlDrawable* drawable) = nullptr;
    // Applies a window GL drawable's visible region to its child window.
    void (*syncWindowRegion)(GlDrawable* drawable) = nullptr;
    // The driver's glAddSwapHintRectWIN on the current WGL context; false when it has none.
    bool (*addSwapHintRect)(int32_t x, int32_t y, int32_t width, int32_t height) = nullptr;
    // The system's message text for an error code in the user's default language (UTF-8, without
    // its line end) into text; false when the system has none.
    bool (*systemMessage)(uint32_t code, char* text, uint32_t size) = nullptr;
};
void SetGlxBindingHooks(const GlxBindingHooks& hooks);
GlxBindingHooks GetGlxBindingHooks();

// What the GLX server and its binding take from the display layer above them, set by the display
// layer's start-up step (or a test). Device contexts and regions are Win32 handles as opaque
// pointers. Notifier thread; every member may be null (the service is absent).
struct GlxDisplayHooks {
    // The root's drawing origin (screen 0).
    void (*rootOrigin)(int32_t* x, int32_t* y) = nullptr;
    // An X window's visible part in its native window's client coordinates, a region the caller
    // owns; null when it is empty or memory ran out.
    void* (*visibleRegion)(xserver::WindowRecord* window) = nullptr;
    // A pixmap's memory DC (its pixels, last row first when bottomUp), made on first use; null
    // when none could be made.
    void* (*pixmapDc)(xserver::PixmapRecord* pixmap, bool bottomUp) = nullptr;
    // Presents an X window's GL output again.
    void (*markWindowDirty)(xserver::WindowRecord* window) = nullptr;
    // Gives a top-level X window its native window and hands that down its subtree (the
    // multiple-window modes, where X windows get theirs lazily).
    void (*realizeNativeWindow)(xserver::WindowRecord* topLevel) = nullptr;
    // The GDI palette of the window's colormap (the nearest ancestor's), owned by the display
    // layer; null for none.
    void* (*windowPalette)(xserver::WindowRecord* window) = nullptr;
    // The GDI palette of the colormap the server installed last (message 9) while it exists, owned
    // by the display layer; null for none. A layer plane's palette takes it before the window's.
    void* (*installedPalette)() = nullptr;
    // The main window (an HWND), null before it exists: the pixel formats are listed on its DC.
    void* (*mainWindow)() = nullptr;
    // The display device chosen at start-up ("DISPLAY" or an adapter's device name).
    const char* (*displayDevice)() = nullptr;
};
void SetGlxDisplayHooks(const GlxDisplayHooks& hooks);
GlxDisplayHooks GetGlxDisplayHooks();

// Start-up (message 101 after the visual configurations are built): frees the screens and all
// driver state and builds them afresh; 1.
int InitGlxServer();
// Builds the screens (once; kept when they exist) and their strings; the screen count.
int32_t BuildGlxStrings(int32_t screenCount);
void FreeGlxScreens();
// The driver's make-current-read extension and the FBConfigs of the probe (only ever set).
extern int32_t WglMakeCurrentReadSupport;
extern int32_t FbConfigSupport;
// One FBConfig from a configuration and what the driver reports of its pixel format.
void FillGlxFbConfig(GlxFbConfig& f, const GlxVisualConfig& c, uint32_t id, bool window, bool bitmap, bool pbuffer,
                     int32_t maxWidth, int32_t maxHeight, int32_t maxPixels, int32_t sampleBuffers, int32_t samples);
// A new server resource id for an FBConfig.
uint32_t NewFbConfigId();
// "GLXRequiredVisualFBConfigAttribs" asks for pbuffer support in every TrueColor FBConfig.
bool RequiresPbufferConfigs();
// Every TrueColor FBConfig without GLX_PBUFFER_BIT takes the values (not the id) of the nearest
// earlier one with it, or of the first one with it.
void ReplaceConfigsWithoutPbuffers(GlxScreen* screen);
// GLX 1.3+ offered ("GLX13Support" and a probe that found FBConfigs and pbuffers).
bool Glx13Enabled();
// Clears the probe's switches and the GLX 1.3+ refusal (tests).
void ResetGlxSwitches();
// The GL version limit and the server's GL extension list of glGetString answers.
const char* GlxGlVersionLimit();
const char* GlxGlExtensions();
// The words of the shorter list that the other list holds, each followed by a space, in the
// shorter list's order (once per match); a new malloc'ed text, null when memory ran out. A null
// list counts as empty.
char* CombineExtensionStrings(const char* a, const char* b);
// The server's own requests: version, strings, client information, visual configurations,
// FBConfigs and the vendor codes for direct rendering, visual overrides and native targets.
void InstallGlxStartupHandlers(GlxHandlerPair* single, GlxHandlerPair* vendor);
// FeedbackBuffer, SelectBuffer, RenderMode, Finish, GetString, Flush and the program-text codes.
void InstallGlxRenderModeHandlers(GlxHandlerPair* single, GlxHandlerPair* vendor);
// Marks the X window the context's driver context draws into dirty (nothing for other kinds).
void MarkContextWindowDirty(const GlxContext* context);

// The error log line, with the system's message text of a non-zero system code (the binding's
// systemMessage); the binding writes its diagnostic dump after it.
void ReportGlxError(const char* message, int code, uint32_t systemCode, const char* source, const char* function,
                    int line);

// Registers the five GLX resource types once per server generation (a reset drops them); false
// when the type space is full.
bool InitGlxResourceTypes();

// Swaps count 32- or 64-bit values in place (unaligned); returns values.
void* SwapArray32(void* values, uint32_t count);
void* SwapArray64(void* values, uint32_t count);

// A pointer into a request, reply area or command body, handed to whatever pointer type the GL
// parameter has.
struct GlxAnyPtr {
    uint8_t* p;
    template <class U>
    operator U*() const {
        return reinterpret_cast<U*>(p);
    }
};

// Byte order helpers for request fields (unaligned; inline: the walkers call them per command).
inline uint16_t GlxRead16(const uint8_t* p, bool swapped) {
    uint16_t v;
    __builtin_memcpy(&v, p, 2);
    return swapped ? __builtin_bswap16(v) : v;
}
inline uint32_t GlxRead32(const uint8_t* p, bool swapped) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return swapped ? __builtin_bswap32(v) : v;
}
inline void GlxWrite16(uint8_t* p, uint16_t v, bool swapped) {
    if (swapped) v = __builtin_bswap16(v);
    __builtin_memcpy(p, &v, 2);
}
inline void GlxWrite32(uint8_t* p, uint32_t v, bool swapped) {
    if (swapped) v = __builtin_bswap32(v);
    __builtin_memcpy(p, &v, 4);
}

// Request helpers of the GLX core handlers: the client's byte order, a 32-bit field at a byte
// offset, whether the request's own length holds so many bytes, and a failure with its error value.
inline bool GlxSwapped(const GlxClientState* s) { return s->client->flags & kGlxSwappedClient; }
inline uint32_t GlxField(const GlxClientState* s, const uint8_t* request, int at) {
    return GlxRead32(request + at, GlxSwapped(s));
}
inline bool GlxHolds(const GlxClientState* s, int64_t bytes) { return int64_t(s->client->requestLength) * 4 >= bytes; }
inline int GlxFail(GlxClientState* s, uint32_t value, int error) {
    s->client->errorValue = value;
    return error;
}
// A context by its id (the error value set to the id): Success, GLXBadContext or the lookup's error.
int LookupGlxContext(GlxClientState* state, uint32_t id, GlxContext** out);
// The visual of an X screen (xserver::ScreenRecord*) by its id, as xserver::Visual*, or null.
void* FindGlxVisual(void* screen, uint32_t visualId);
// The configuration of a GLX screen bound to the visual, or null.
GlxVisualConfig* FindGlxVisualConfig(const GlxScreen* screen, uint32_t visualId);

// Whether a minor opcode's failure is answered with an error record.
bool GlxMinorHasReply(uint32_t minor);

// Empties the whole server state (client states, current context, reply buffer); for tests and
// the server's shutdown.
void ResetGlxServer();

}  // namespace kvlc::glx
