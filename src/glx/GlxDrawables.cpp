// GLX drawables (GLX windows, GLX pixmaps, pbuffers): their requests, resource types' delete
// functions, the detaching of a dying drawable from contexts and GL drawables, and the GL drawable
// list.
#include <cstdlib>
#include <new>
#include <vector>

#include "foundation/util/Log.h"
#include "glx/GlxServer.h"
#include "glx/GlxVisualConfigs.h"
#include "xserver/Drawable.h"
#include "xserver/Pixmap.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

namespace kvlc::glx {

using namespace kvlc;
namespace xs = kvlc::xserver;

// Singly linked through next, oldest entry first. AddGlDrawable enters a drawable at most once,
// and DropGlDrawable unlinks one before freeing it, so a walk from here does not meet a drawable
// freed that way.
GlDrawable* GlDrawables = nullptr;

namespace {

// Removes the registration of value under (id, type) without running its delete function; other
// records registered under the same id and type stay registered.
void RemoveRegistration(uint32_t id, uint32_t type, void* value) {
    // The lookup hands back one record per call and cannot be asked for a given value. So records
    // are taken off one by one until value turns up, and those met on the way are registered again
    // at the end. If value is not registered, the loop ends when the lookup finds nothing, and the
    // records all go back.
    std::vector<void*> others;
    for (;;) {
        void* v = nullptr;
        if (xs::FindResourceByType(&v, id, type, nullptr) != Success || !v) break;
        xs::RemoveResourceOfType(id, type, true);
        // Value is dropped from the registry here but not freed; the caller still owns it and
        // deletes it itself.
        if (v == value) break;
        others.push_back(v);
    }
    for (void* v : others) xs::AddResource(id, type, v);
}

// The GL drawable that stands for X.
bool StandsFor(const GlDrawable* g, const void* x) { return g && x && g->xDrawable == x; }

// Frees g without looking at its reference count or the list; DropGlDrawable settles both first.
// The binding's hook runs before the delete because it still needs the fields of g.
void DestroyGlDrawable(GlDrawable* g) {
    GlxBindingHooks hooks = GetGlxBindingHooks();
    if (hooks.destroyGlDrawable) hooks.destroyGlDrawable(g);
    delete g;
}

}  // namespace

// With no hook installed the answer is true, so a missing binding makes a drawable count as moved
// rather than as up to date.
bool IsGlDrawableStale(GlDrawable* drawable) {
    GlxBindingHooks hooks = GetGlxBindingHooks();
    return !hooks.isGlDrawableStale || hooks.isGlDrawableStale(drawable);
}

// Does nothing for a null drawable or when the binding has installed no hook for it.
void SyncGlxWindowRegion(GlDrawable* drawable) {
    GlxBindingHooks hooks = GetGlxBindingHooks();
    if (drawable && hooks.syncWindowRegion) hooks.syncWindowRegion(drawable);
}

// ---- the GL drawable list ------------------------------------------------------------------

void AddGlDrawable(GlDrawable* d) {
    // p points at the link to be written, not at an entry, so an empty list and the tail are
    // handled alike. A drawable already in the list returns early; going on would set its next to
    // null and cut off the entries behind it.
    GlDrawable** p = &GlDrawables;
    for (; *p; p = &(*p)->next)
        if (*p == d) return;
    d->next = nullptr;
    *p = d;
}

bool UnlinkGlDrawable(GlDrawable* d) {
    // Walks the links themselves, so removing the first entry updates GlDrawables with no special
    // case. Reference counts are not touched here.
    for (GlDrawable** p = &GlDrawables; *p; p = &(*p)->next) {
        if (*p == d) {
            *p = d->next;
            // A cleared next leaves the drawable ready to be added again and keeps it from leading
            // into the list it left.
            d->next = nullptr;
            return true;
        }
    }
    return false;
}

// Compares the X drawable's address, not its id, and returns the first match in list order.
GlDrawable* FindGlDrawable(const void* x) {
    for (GlDrawable* g = GlDrawables; g; g = g->next)
        if (g->xDrawable == x) return g;
    return nullptr;
}

// Points slot at g and moves the reference with it; g may be null to clear the slot. The new
// drawable is counted and stored before the old one is dropped, since the drop may free the old
// one and slot must not point at it then. Attaching what is already there changes no count.
void AttachGlDrawable(GlDrawable*& slot, GlDrawable* g) {
    if (slot == g) return;
    GlDrawable* old = slot;
    slot = g;
    if (g) ++g->refCount;
    if (old) DropGlDrawable(old);
}

// Gives up one reference and returns true only if that freed g, which tells the caller that other
// pointers to g are now dead. From a count of 2 the first call returns false and the second
// unlinks, destroys and returns true.
bool DropGlDrawable(GlDrawable* g) {
    if (!g || --g->refCount > 0) return false;
    UnlinkGlDrawable(g);
    DestroyGlDrawable(g);
    return true;
}

// ---- records -------------------------------------------------------------------------------

int CreateGlxDrawable(GlxClientState* s, uint32_t visualId, uint32_t screen, uint32_t xId, uint32_t glxId,
                      uint32_t type, GlxDrawable** out) {
    // Checks run from the X drawable to its kind, the screen, the visual and the depth, and
    // nothing is allocated until they have passed, so the early returns have nothing to undo.
    void* v = nullptr;
    int rc = xs::FindResourceByClass(&v, xId, xs::ResourceClassDrawable, nullptr);
    // The class lookup answers BadValue for an id it does not hold.
    if (rc != Success || !v) return GlxFail(s, xId, rc == Success || rc == BadValue ? BadDrawable : rc);
    auto* d = static_cast<xs::DrawableHeader*>(v);
    if (d->type != xs::DrawableWindow && d->type != xs::DrawablePixmap) return BadMatch;
    if (type == GlxPixmapType && d->type != xs::DrawablePixmap) return GlxFail(s, xId, BadPixmap);
    if (type == GlxWindowType && d->type != xs::DrawableWindow) return GlxFail(s, xId, BadWindow);
    if (!d->screen || uint32_t(d->screen->index) != screen) return BadMatch;
    // The screen number comes from the request and indexes GlxScreens below, so it has to lie
    // within both the X screens and the GLX screens.
    if (screen >= uint32_t(xs::ScreenCount) || !GlxScreens || screen >= uint32_t(GlxScreenCount))
        return GlxFail(s, screen, BadValue);
    GlxScreen* g = &GlxScreens[screen];
    auto* visual = static_cast<xs::Visual*>(FindGlxVisual(d->screen, visualId));
    GlxVisualConfig* config = FindGlxVisualConfig(g, visualId);
    if (!visual || !config) return GlxFail(s, visualId, BadValue);
    if (visual->depth != d->depth) return BadMatch;
    auto* r = new (std::nothrow) GlxDrawable();
    if (!r) return BadAlloc;
    // A glxId of 0 makes a record that is not registered and reaches the caller only through out.
    // With an id, a type of 0 counts as a failure, as no delete function could belong to it.
    if (glxId && (!type || !xs::AddResource(glxId, type, r))) {
        delete r;
        return GlxFail(s, glxId, BadAlloc);
    }
    r->xDrawable = d;
    r->glxScreen = g;
    r->config = config;
    r->screen = d->screen;
    r->id = glxId;
    // The GLX pixmap holds a reference of its own, so the X pixmap outlives the client's freeing
    // of it. DeleteGlxPixmapResource gives the reference back through releasePixmap.
    if (type == GlxPixmapType) ++reinterpret_cast<xs::PixmapRecord*>(d)->refCount;
    // A GLX window is also registered under the X window's id, so that destroying either one
    // reaches DeleteGlxWindowResource. With equal ids the one registration above is enough.
    if (type == GlxWindowType && xId != glxId) xs::AddResource(xId, GlxWindowType, r);
    if (out) *out = r;
    return Success;
}

void ReleaseGlDrawablesOf(GlxDrawable* d) {
    // Must run while d->xDrawable is still set, since GL drawables are matched by that address.
    // The delete functions below therefore call it before they free anything.
    void* x = d->xDrawable;
    for (GlxContext* c = GlxContexts; c; c = c->next) {
        GlDriverContext* driver = c->driver;
        bool uses = driver && (StandsFor(driver->drawDrawable, x) || StandsFor(driver->readDrawable, x));
        // A context that draws to or reads from the dying drawable stops being current, unless it
        // is current elsewhere. The global context and dispatch table are cleared along with it,
        // so no later GL call goes through them to this drawable.
        if (c->isCurrent && uses && !IsContextCurrentElsewhere(c, nullptr)) {
            c->isCurrent = 0;
            if (CurrentGlxContext == c) {
                CurrentGlxContext = nullptr;
                CurrentGlDispatch = nullptr;
            }
        }
        // The context may name the record in several of these six slots, for instance as both draw
        // and read window, so the loop does not stop at the first match.
        for (GlxDrawable** p :
             {&c->drawWindow, &c->readWindow, &c->drawPixmap, &c->readPixmap, &c->drawPbuffer, &c->readPbuffer})
            if (*p == d) *p = nullptr;
        if (!driver) continue;
        // Each attachment holds a reference; both are detached before either is dropped.
        GlDrawable* draw = StandsFor(driver->drawDrawable, x) ? driver->drawDrawable : nullptr;
        GlDrawable* read = StandsFor(driver->readDrawable, x) ? driver->readDrawable : nullptr;
        if (draw) driver->drawDrawable = nullptr;
        if (read) driver->readDrawable = nullptr;
        bool gone = draw && DropGlDrawable(draw);
        // With draw and read on the same GL drawable and a count of 2, the first drop leaves 1 and
        // this one frees it. If the first drop already freed it, gone is true and read is a dead
        // pointer that must not be dropped again.
        if (read && !(gone && read == draw)) DropGlDrawable(read);
    }
    // Whatever is still listed for the X drawable after the contexts let go loses one more
    // reference.
    if (GlDrawable* g = FindGlDrawable(x)) DropGlDrawable(g);
}

int DeleteGlxPixmapResource(void* value, uint32_t) {
    auto* d = static_cast<GlxDrawable*>(value);
    ReleaseGlDrawablesOf(d);
    auto* pixmap = static_cast<xs::PixmapRecord*>(d->xDrawable);
    auto* screen = static_cast<xs::ScreenRecord*>(d->screen);
    // Returns the reference CreateGlxDrawable took on the X pixmap. It comes after the GL
    // drawables are released, as this may be the pixmap's last reference.
    if (pixmap && screen && screen->procs.releasePixmap) screen->procs.releasePixmap(pixmap);
    delete d;
    return Success;
}

int DeleteGlxWindowResource(void* value, uint32_t id) {
    auto* d = static_cast<GlxDrawable*>(value);
    auto* x = static_cast<xs::DrawableHeader*>(d->xDrawable);
    uint32_t xId = x ? x->id : 0;
    // The record may be registered under two ids, and id tells which one is being deleted. With
    // GLX id 5 and window id 9, a deletion through 5 takes off the entry under 9, and one through
    // 9 the entry under 5. Left in place, the other entry would later delete d a second time.
    if (d->id && d->id != xId) RemoveRegistration(id == d->id ? xId : d->id, GlxWindowType, d);
    ReleaseGlDrawablesOf(d);
    delete d;
    return Success;
}

int DeleteGlxPbufferResource(void* value, uint32_t) {
    auto* d = static_cast<GlxDrawable*>(value);
    ReleaseGlDrawablesOf(d);
    // A pbuffer has no X resource behind it; its header was allocated by CreatePbuffer and belongs
    // to this record.
    delete static_cast<xs::DrawableHeader*>(d->xDrawable);
    delete d;
    return Success;
}

namespace {

// ---- requests ------------------------------------------------------------------------------

int CreateGLXPixmap(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 20)) return BadLength;
    return CreateGlxDrawable(s, GlxField(s, r, 8), GlxField(s, r, 4), GlxField(s, r, 12), GlxField(s, r, 16),
                             GlxPixmapType, nullptr);
}

// CreatePixmap (fields from 4) and CreateGLXPixmapWithConfigSGIX (from 12); CreateWindow.
template <int At, bool Window>
int CreateWithConfig(GlxClientState* s, uint8_t* r) {
    // At is the offset of the first of four words: screen, config, X drawable and new GLX id. So
    // 20 bytes are needed for At 4 and 28 for At 12.
    if (!GlxHolds(s, At + 16)) return BadLength;
    uint32_t screen = GlxField(s, r, At);
    uint32_t visual = FbConfigVisual(screen, GlxField(s, r, At + 4));
    if (!visual) return GlxFail(s, screen, BadValue);
    return CreateGlxDrawable(s, visual, screen, GlxField(s, r, At + 8), GlxField(s, r, At + 12),
                             Window ? GlxWindowType : GlxPixmapType, nullptr);
}

// Type is passed by address because the resource types are variables whose values are read when
// the request arrives, not when the table is built.
template <uint32_t* Type, int NotFound>
int DestroyDrawable(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 8)) return BadLength;
    uint32_t id = GlxField(s, r, 4);
    void* v = nullptr;
    if (xs::FindResourceByType(&v, id, *Type, nullptr) != Success || !v) return GlxFail(s, id, NotFound);
    // Detaching and freeing are left to the type's delete function; nothing here may use v
    // afterwards.
    xs::RemoveResource(id, xs::ResourceTypeNone);
    return Success;
}

int CreatePbuffer(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 20)) return BadLength;
    uint32_t screen = GlxField(s, r, 4), pbufferId = GlxField(s, r, 12), count = GlxField(s, r, 16);
    uint32_t visualId = FbConfigVisual(screen, GlxField(s, r, 8));
    if (!visualId) return GlxFail(s, screen, BadValue);
    // The header is allocated before the screen and visual are checked, so each failing path from
    // here on has to free it.
    auto* header = new (std::nothrow) xs::DrawableHeader();
    if (!header) return BadAlloc;
    header->type = kGlxPbufferKind;
    xs::ScreenRecord* x = screen < uint32_t(xs::ScreenCount) ? xs::Screens[screen] : nullptr;
    if (!x || !GlxScreens || screen >= uint32_t(GlxScreenCount)) {
        delete header;
        return GlxFail(s, screen, BadValue);
    }
    GlxScreen* g = &GlxScreens[screen];
    auto* visual = static_cast<xs::Visual*>(FindGlxVisual(x, visualId));
    GlxVisualConfig* config = FindGlxVisualConfig(g, visualId);
    if (!visual || !config) {
        delete header;
        return GlxFail(s, visualId, BadValue);
    }
    header->screen = x;
    header->depth = uint8_t(visual->depth);
    header->bitsPerPixel = uint8_t(visual->bitsPerRgb);
    auto* d = new (std::nothrow) GlxDrawable();
    if (!d || !GlxPbufferType || !xs::AddResource(pbufferId, GlxPbufferType, d)) {
        delete d;
        delete header;
        return GlxFail(s, pbufferId, BadAlloc);
    }
    d->xDrawable = header;
    d->glxScreen = g;
    d->config = config;
    d->screen = x;
    d->id = pbufferId;
    // The pairs the request holds, at most count of them.
    int64_t room = (int64_t(s->client->requestLength) * 4 - 20) / 8;
    // The client's count is not trusted beyond the request's length. A length of 9 words is 36
    // bytes, which leaves 16 behind the fixed 20 and so room for 2 pairs; a count of 5 then reads
    // 2. Names not tested below are skipped, and a repeated name keeps its last value.
    int64_t n = int64_t(count) < room ? int64_t(count) : room;
    for (int64_t i = 0; i < n; ++i) {
        uint32_t name = GlxField(s, r, int(20 + 8 * i)), value = GlxField(s, r, int(24 + 8 * i));
        if (name == 0x801B) d->preservedContents = int32_t(value);
        if (name == 0x801C) d->largestPbuffer = int32_t(value);
        if (name == 0x8040) header->height = uint16_t(value);
        if (name == 0x8041) header->width = uint16_t(value);
    }
    return Success;
}

int GetDrawableAttributes(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 8)) return BadLength;
    uint32_t id = GlxField(s, r, 4);
    void* v = nullptr;
    const xs::DrawableHeader* x = nullptr;
    const GlxDrawable* d = nullptr;
    uint32_t visualId = 0;
    const GlxScreen* g = nullptr;
    if (xs::FindResourceByClass(&v, id, xs::ResourceClassDrawable, nullptr) == Success && v) {
        x = static_cast<const xs::DrawableHeader*>(v);
        // An id that names an X drawable directly is accepted only for windows; a pixmap has to be
        // asked about through its GLX pixmap id.
        if (x->type != xs::DrawableWindow) return GlxFail(s, id, GLXBadDrawable);
        // A window without optional data takes its visual from the nearest ancestor that has some.
        for (auto* w = reinterpret_cast<const xs::WindowRecord*>(x); w && !visualId; w = w->parent)
            if (w->optional) visualId = w->optional->visual;
        int screen = x->screen ? x->screen->index : 0;
        g = GlxScreens && screen < GlxScreenCount ? &GlxScreens[screen] : nullptr;
    } else {
        for (uint32_t type : {GlxWindowType, GlxPbufferType, GlxPixmapType}) {
            if (xs::FindResourceByType(&v, id, type, nullptr) == Success && v) {
                d = static_cast<const GlxDrawable*>(v);
                break;
            }
        }
        if (!d) return GlxFail(s, id, GLXBadDrawable);
        x = static_cast<const xs::DrawableHeader*>(d->xDrawable);
        visualId = d->config ? d->config->visualId : 0;
        g = d->glxScreen;
    }
    int32_t fb = FbConfigOfVisual(g, visualId);
    if (fb < 0 || !x) return GlxFail(s, id, GLXBadDrawable);
    bool pbuffer = d && x->type == kGlxPbufferKind;
    // Five name and value pairs, in ten words. The two pbuffer values are sent as 0 for other
    // kinds of drawable, so the reply keeps one length.
    const uint32_t pairs[10] = {0x801D, x->width,
                                0x801E, x->height,
                                0x801B, pbuffer ? uint32_t(d->preservedContents) : 0u,
                                0x801C, pbuffer ? uint32_t(d->largestPbuffer) : 0u,
                                0x8013, g->fbConfigs[fb].value[kFbId]};
    const uint32_t count[1] = {5};
    if (AppendGlxReplyHeader(s, 10, count, 1) != Success) return BadAlloc;
    uint8_t out[40];
    // Each word is written in the client's byte order, giving 40 bytes for the 10 words.
    for (int i = 0; i < 10; ++i) GlxWrite32(out + 4 * i, pairs[i], GlxSwapped(s));
    return AppendGlxReply(40, out) == 40 ? Success : BadAlloc;
}

int ChangeDrawableAttributes(GlxClientState*, uint8_t*) {
    ReportGlxError("glXChangeDrawableAttributes function not implemented", BadImplementation, 0, "glxcmds",
                   "__glXChangeDrawableAttributes", __LINE__);
    return BadImplementation;
}

}  // namespace

void InstallGlxDrawableHandlers(GlxHandlerPair* single, GlxHandlerPair* vendor) {
    // Both halves of a pair hold the same handler, since byte order is dealt with through the
    // client state when fields are read and the reply is written.
    single[13] = {CreateGLXPixmap, CreateGLXPixmap};
    single[15] = {DestroyDrawable<&GlxPixmapType, GLXBadPixmap>, DestroyDrawable<&GlxPixmapType, GLXBadPixmap>};
    single[22] = {CreateWithConfig<4, false>, CreateWithConfig<4, false>};
    // Copies entry 15, so it has to come after that entry is set.
    single[23] = single[15];
    single[27] = {CreatePbuffer, CreatePbuffer};
    single[28] = {DestroyDrawable<&GlxPbufferType, GLXBadPbuffer>, DestroyDrawable<&GlxPbufferType, GLXBadPbuffer>};
    single[29] = {GetDrawableAttributes, GetDrawableAttributes};
    single[30] = {ChangeDrawableAttributes, ChangeDrawableAttributes};
    single[31] = {CreateWithConfig<4, true>, CreateWithConfig<4, true>};
    single[32] = {DestroyDrawable<&GlxWindowType, GLXBadWindow>, DestroyDrawable<&GlxWindowType, GLXBadWindow>};
    int row = LookupGlxOpcode(GlxVendorInfo, 65542);
    // A negative row means the lookup does not know the vendor code, and the request then stays
    // without this handler.
    if (row >= 0) vendor[row] = {CreateWithConfig<12, false>, CreateWithConfig<12, false>};
}

}  // namespace kvlc::glx
