// GLX contexts: create, make current (tags and the binding's makeCurrent), query, copy, destroy,
// WaitGL, WaitX and SwapBuffers. Request fields are read in the client's byte order; every
// handler first checks that the request holds the fields it reads.
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/util/Log.h"
#include "glx/GlxServer.h"
#include "glx/GlxVisualConfigs.h"
#include "xserver/Drawable.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

namespace kvlc::glx {

using namespace kvlc;
namespace xs = kvlc::xserver;

// Creates GLX contexts, links them into one global list, binds them to drawables and frees them.
// Request handlers decode fields and call CreateGlxContext or __MakeContextCurrent, which validate
// before they ask the screen's driver hooks to act. A client names a bound context by a tag, its
// place in the client's contexts array plus one. CurrentGlxContext and CurrentGlDispatch are
// shared state: GL calls go through the latter, so a handler binds the tag's context before it
// issues one. A context record lives until its id is gone and no tag holds it, whichever comes
// last.
GlxContext* GlxContexts = nullptr;

namespace {

// The unsigned compare also rejects huge client values: with one screen, 0 is found while 1 and
// 0xFFFFFFFF give null.
xs::ScreenRecord* ScreenOf(uint32_t screen) {
    return screen < uint32_t(xs::ScreenCount) ? xs::Screens[screen] : nullptr;
}

// The tag's context of the client, or null for tag 0, a tag past the array or a free tag.
GlxContext* TagContext(const GlxClientState* s, uint32_t tag) {
    // Tags are one-based so that 0 can mean no context: tag 1 is contexts[0], and with
    // contextCount 4 a tag of 5 gives null.
    return tag >= 1 && tag <= uint32_t(s->contextCount) ? s->contexts[tag - 1] : nullptr;
}

// Scans the tag arrays of all client slots, since a context can stay bound through another tag
// after one lets go of it. Empty client slots are skipped by the test of s in the inner loop.
bool IsCurrentAnywhere(const GlxContext* c) {
    for (int i = 0; i < kGlxClientSlots && i < xs::ClientLimit; ++i) {
        const GlxClientState* s = GlxClientStates[i];
        for (int32_t t = 0; s && t < s->contextCount; ++t)
            if (s->contexts[t] == c) return true;
    }
    return false;
}

// Walks the links rather than the records, so removing the head needs no special case. A context
// that is not on the list leaves it unchanged.
void Unlink(GlxContext* c) {
    for (GlxContext** p = &GlxContexts; *p; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            return;
        }
    }
}

// A 32-byte reply whose words from byte 8 are given; then the data words (already in order).
int PairsReply(GlxClientState* s, const uint32_t* pairs, uint32_t pairCount) {
    // The header takes its length in 4-byte words, and each pair is two of them: 3 pairs give a
    // length of 6 and 24 bytes of data, with the pair count itself in the first reply word.
    uint32_t words[1] = {pairCount};
    if (AppendGlxReplyHeader(s, pairCount * 2, words, 1) != Success) return BadAlloc;
    // Room for 8 pairs; both callers send 3.
    uint32_t out[16];
    for (uint32_t i = 0; i < pairCount * 2 && i < 16; ++i)
        GlxWrite32(reinterpret_cast<uint8_t*>(out + i), pairs[i], GlxSwapped(s));
    return AppendGlxReply(int32_t(pairCount * 8), out) == int32_t(pairCount * 8) ? Success : BadAlloc;
}

// The visual of an X window: its own or its nearest ancestor's.
uint32_t VisualOfWindow(const xs::WindowRecord* w) {
    for (; w; w = w->parent)
        if (w->optional && w->optional->visual) return w->optional->visual;
    return 0;
}

// One drawable of a make-current: the GLX drawable found or made, its X drawable and kind.
struct Found {
    GlxDrawable* glx = nullptr;
    void* x = nullptr;
    GlxScreen* glxScreen = nullptr;
    uint32_t type = 0;  // the GLX resource type of glx
};

// Resolves an id in two stages: first as an X drawable, where a window is accepted and gets a GLX
// drawable if it has none, then as a GLX window, pbuffer or pixmap. The draw side must match the
// context's visual or config, while the read side needs the same colour mode and buffering. Fills
// out on success; on failure out is untouched and the error has gone through GlxFail or comes from
// CreateGlxDrawable.
int FindMakeCurrentDrawable(GlxClientState* s, GlxContext* c, uint32_t id, bool read, Found* out) {
    void* v = nullptr;
    int rc = xs::FindResourceByClass(&v, id, xs::ResourceClassDrawable, nullptr);
    if (rc == Success && v) {
        auto* d = static_cast<xs::DrawableHeader*>(v);
        // A plain X pixmap is refused here; a pixmap has to be named by its GLX pixmap id, which
        // the loop further down finds.
        if (d->type != xs::DrawableWindow) return GlxFail(s, id, GLXBadDrawable);
        auto* w = reinterpret_cast<xs::WindowRecord*>(d);
        uint32_t visual = VisualOfWindow(w);
        int screen = d->screen ? d->screen->index : 0;
        GlxDrawable* g = nullptr;
        void* registered = nullptr;
        const GlxVisualConfig* want = c->visualConfig;
        // A window already registered as a GLX window is used again for drawing, provided it was
        // made for the context's visual.
        if (!read && xs::FindResourceByType(&registered, id, GlxWindowType, nullptr) == Success && registered) {
            g = static_cast<GlxDrawable*>(registered);
            if (!g->config || !want || g->config->visualId != want->visualId) return GlxFail(s, id, BadMatch);
        } else if (!read) {
            // The visual is compared before anything is created, so a mismatch leaves no new
            // drawable behind. A context of visual 0x21 cannot draw to a window of visual 0x22,
            // though it may read from it if both agree on rgba and doubleBuffer.
            if (!want || visual != want->visualId) return GlxFail(s, id, BadMatch);
            int error = CreateGlxDrawable(s, visual, uint32_t(screen), id, 0, GlxWindowType, &g);
            if (error != Success) return error;
        } else if (GlxDrawable* prior = c->readWindow; prior && prior->id == 0 && prior->xDrawable == d &&
                                                       prior->config && prior->config->visualId == visual) {
            // The implicit read window this context already has for the window serves again: one
            // made per make-current would pile up (one per frame) until the window goes.
            g = prior;
            if (!want || g->config->rgba != want->rgba || g->config->doubleBuffer != want->doubleBuffer)
                return GlxFail(s, id, BadMatch);
        } else {
            // A read window gets an implicit GLX window of its own visual.
            int error = CreateGlxDrawable(s, visual, uint32_t(screen), id, 0, GlxWindowType, &g);
            if (error != Success) return error;
            if (!want || g->config->rgba != want->rgba || g->config->doubleBuffer != want->doubleBuffer)
                return GlxFail(s, id, BadMatch);
        }
        out->glx = g;
        out->x = d;
        out->type = GlxWindowType;
        // Stays null when the screen has no GLX record, so the index never goes past GlxScreens.
        out->glxScreen = GlxScreens && screen < GlxScreenCount ? &GlxScreens[screen] : nullptr;
        return Success;
    }
    // The order matters to the index test below: entry 2 is the pixmap type, which a direct
    // context may not use.
    const uint32_t types[3] = {GlxWindowType, GlxPbufferType, GlxPixmapType};
    for (int k = 0; k < 3; ++k) {
        if (xs::FindResourceByType(&v, id, types[k], nullptr) != Success || !v) continue;
        if (k == 2 && c->isDirect) return GlxFail(s, id, BadMatch);
        auto* g = static_cast<GlxDrawable*>(v);
        if (read) {
            const GlxVisualConfig* a = g->config;
            const GlxVisualConfig* b = c->visualConfig;
            // Reading may cross configs on the same screen as long as rgba and doubleBuffer agree;
            // either config missing counts as a mismatch.
            if (g->glxScreen != c->glxScreen || !a || !b || a->rgba != b->rgba || a->doubleBuffer != b->doubleBuffer)
                return GlxFail(s, id, BadMatch);
        } else if (g->glxScreen != c->glxScreen || g->config != c->visualConfig) {
            // Drawing compares config pointers, not contents, so the drawable must hold the very
            // record the context was created with.
            return GlxFail(s, id, BadMatch);
        }
        out->glx = g;
        out->x = g->xDrawable;
        out->glxScreen = g->glxScreen;
        out->type = types[k];
        return Success;
    }
    return GlxFail(s, id, GLXBadDrawable);
}

// Files the drawable under the field for its type and side, leaving the fields of the other types
// as they were. An empty Found, as when no read drawable was given, changes nothing, so an earlier
// readWindow stays available to FindMakeCurrentDrawable.
void StoreDrawable(GlxContext* c, const Found& f, bool read) {
    if (!f.glx) return;
    if (f.type == GlxWindowType) (read ? c->readWindow : c->drawWindow) = f.glx;
    if (f.type == GlxPixmapType) (read ? c->readPixmap : c->drawPixmap) = f.glx;
    if (f.type == GlxPbufferType) (read ? c->readPbuffer : c->drawPbuffer) = f.glx;
}

}  // namespace

// Gives the index of the first config with this visual, or -1 if there is none or the screen or
// its configs are null. QueryContext relies on that: a result of 0 or more means screen and
// fbConfigs can be dereferenced.
int32_t FbConfigOfVisual(const GlxScreen* screen, uint32_t visualId) {
    for (int32_t i = 0; screen && screen->fbConfigs && i < screen->fbConfigCount; ++i)
        if (screen->fbConfigs[i].value[kFbVisualId] == visualId) return i;
    return -1;
}

// Maps a config id to its visual id. The result 0 covers an unknown screen, an unknown config and
// a config without a visual alike, and CreateNewContext refuses all three.
uint32_t FbConfigVisual(uint32_t screen, uint32_t fbConfigId) {
    if (!GlxScreens || screen >= uint32_t(GlxScreenCount)) return 0;
    const GlxScreen& g = GlxScreens[screen];
    for (int32_t i = 0; g.fbConfigs && i < g.fbConfigCount; ++i)
        if (g.fbConfigs[i].value[kFbId] == fbConfigId) return g.fbConfigs[i].value[kFbVisualId];
    return 0;
}

// Checks screen, visual and share context first, then creates the driver context, registers the id
// and finally fills and links the record. Each failure after the allocation undoes what was made
// so far, so nothing half-built reaches GlxContexts.
int CreateGlxContext(GlxClientState* s, uint32_t id, uint32_t shareId, uint32_t visualId, uint32_t screen,
                     bool direct) {
    // A direct request from a client without direct rendering is quietly turned into an indirect
    // one. This comes before the share test, which therefore compares the directness the context
    // will really have.
    direct = direct && s->directRendering;
    xs::ScreenRecord* x = ScreenOf(screen);
    if (!x || !GlxScreens || screen >= uint32_t(GlxScreenCount)) return GlxFail(s, screen, BadValue);
    GlxScreen* g = &GlxScreens[screen];
    auto* visual = static_cast<xs::Visual*>(FindGlxVisual(x, visualId));
    GlxVisualConfig* config = FindGlxVisualConfig(g, visualId);
    if (!visual || !config) return GlxFail(s, visualId, BadValue);
    GlDriverContext* share = nullptr;
    if (shareId) {
        GlxContext* sc = nullptr;
        int rc = LookupGlxContext(s, shareId, &sc);
        if (rc != Success) return rc;
        // Both contexts must be direct or both indirect to share.
        if (bool(sc->isDirect) != direct) return GlxFail(s, shareId, BadMatch);
        share = sc->driver;
    }
    auto* c = new (std::nothrow) GlxContext();
    if (!c) return BadAlloc;
    GlDriverContext* driver = nullptr;
    if (g->createContext) {
        // A client may carry its own pixel format for a visual; the first entry with this visual
        // id counts, and a pixelFormat below 1 is treated as no override.
        GlxVisualOverride* o = s->visualOverrides;
        while (o && o->visualId != visualId) o = o->next;
        if (o && o->pixelFormat >= 1) {
            // The config belongs to the screen and serves other contexts too, so the override is
            // written into it just for the driver call and both values are put back straight
            // after, whether or not the call succeeded.
            int32_t format = config->pixelFormat, layer = config->layerPlane;
            config->pixelFormat = o->pixelFormat;
            config->layerPlane = o->layerPlane;
            driver = g->createContext(config, share, visual);
            config->pixelFormat = format;
            config->layerPlane = layer;
        } else {
            driver = g->createContext(config, share, visual);
        }
    }
    if (!driver) {
        delete c;
        return GlxFail(s, id, BadAlloc);
    }
    // If the id cannot be registered, the driver context is destroyed before the record that would
    // have led to it.
    if (!GlxContextType || !xs::AddResource(id, GlxContextType, c)) {
        if (g->destroyContext) g->destroyContext(driver);
        delete c;
        return GlxFail(s, id, BadAlloc);
    }
    c->driver = driver;
    c->screen = x;
    c->glxScreen = g;
    c->visual = visual;
    c->visualConfig = config;
    c->id = id;
    // The share context is kept as an id, not a pointer, so it may be destroyed first;
    // QueryContextInfoEXT reports this number.
    c->shareId = shareId;
    c->idExists = 1;
    c->isCurrent = 0;
    c->isDirect = direct;
    c->renderMode = 0x1C00;
    // Entry points can be looked up only while the context is current, so the table waits for the
    // first make-current.
    driver->tableFilled = false;
    c->next = GlxContexts;
    GlxContexts = c;
    return Success;
}

// Drops the id and frees the record unless it is still current. In that case __MakeContextCurrent
// frees it once the last tag holding it is gone.
int DeleteGlxContextResource(void* value, uint32_t) {
    auto* c = static_cast<GlxContext*>(value);
    c->idExists = 0;
    if (!c->isCurrent) FreeGlxContext(c);
    return Success;
}

// Does nothing while the id exists or a tag holds the context, so callers may try it as soon as
// either one ends.
void FreeGlxContext(GlxContext* c) {
    if (!c || c->idExists || c->isCurrent) return;
    // Both globals are cleared before the driver context goes, because CurrentGlDispatch may point
    // at the table inside it.
    if (c == CurrentGlxContext) {
        CurrentGlxContext = nullptr;
        CurrentGlDispatch = nullptr;
    }
    if (c->glxScreen && c->glxScreen->destroyContext && c->driver) c->glxScreen->destroyContext(c->driver);
    // The record owns both buffers; they come from the malloc family, hence free rather than
    // delete.
    std::free(c->feedbackBuffer);
    std::free(c->selectBuffer);
    Unlink(c);
    delete c;
}

// Works in a fixed order: validate everything, flush the old context, switch the driver, then
// update tags and globals. A refused id or drawable thus leaves the client's tags and the current
// context's record as they were. Draw, read and context ids may be 0; both drawing and context at
// 0 release the old tag. The reply carries the new tag, or 0 after a release.
int __MakeContextCurrent(GlxClientState* s, uint32_t draw, uint32_t read, uint32_t contextId, uint32_t oldTag) {
    if (read && !WglMakeCurrentReadSupport) {
        ReportGlxError("GLX 1.3 command glXMakeContextCurrent not supported by the video card", BadRequest, 0,
                       "glxcmds", "__MakeContextCurrent", __LINE__);
        return BadRequest;
    }
    // Drawable and context come together or not at all: a context without a drawable fails, and so
    // does a drawable without a context.
    if ((draw == 0) != (contextId == 0)) return BadMatch;
    GlxContext* old = TagContext(s, oldTag);
    GlxContext* c = nullptr;
    if (contextId) {
        int rc = LookupGlxContext(s, contextId, &c);
        if (rc != Success) return rc;
        // A context held by some other tag is refused, but binding the one already under oldTag
        // again is allowed, for instance to change its drawable.
        if (c != old && c->isCurrent) return GlxFail(s, contextId, BadAccess);
    }
    Found drawFound, readFound;
    if (c && draw) {
        int rc = FindMakeCurrentDrawable(s, c, draw, false, &drawFound);
        if (rc != Success) return rc;
    }
    if (c && read) {
        if (read == draw) {
            // The same id on both sides reuses the draw result, which has already passed the
            // stricter test, and avoids a second drawable for one window.
            readFound = drawFound;
        } else {
            int rc = FindMakeCurrentDrawable(s, c, read, true, &readFound);
            if (rc != Success) return rc;
        }
    }
    // Pending commands must be flushed while the old context can still be bound. The flush goes
    // through CurrentGlDispatch, so ForceCurrentContext has to come first.
    if (old && old->hasPendingRendering) {
        int error = Success;
        if (!ForceCurrentContext(s, oldTag, &error)) return error;
        CurrentGlDispatch->glFlush();
        old->hasPendingRendering = 0;
        MarkContextWindowDirty(old);
    }
    if (c) {
        // Preset for the case where the screen or its makeCurrent hook is absent and nobody else
        // sets an error.
        int error = BadImplementation;
        GlxScreen* g = c->glxScreen;
        GlDriverContext* current = CurrentGlxContext ? CurrentGlxContext->driver : nullptr;
        if (!g || !g->makeCurrent ||
            !g->makeCurrent(c->driver, current, drawFound.x, read ? readFound.x : nullptr, draw, read, c->visualConfig,
                            c->isDirect, &error)) {
            // The driver may have left another WGL context current on the way: the next request
            // binds its context again.
            CurrentGlxContext = nullptr;
            return error;
        }
    }
    uint32_t tag = 0;
    if (old) {
        // The new context takes over the old one's slot and so its tag: with oldTag 3, contexts[2]
        // changes and the reply is 3 again. On a release the slot becomes null and the tag is
        // free.
        s->contexts[oldTag - 1] = c;
        if (old != c) {
            // The slot was overwritten above, so this scan finds the old context only if a
            // different tag still holds it.
            old->isCurrent = IsCurrentAnywhere(old) ? 1 : 0;
            if (!old->isCurrent && CurrentGlxContext == old) {
                CurrentGlxContext = nullptr;
                CurrentGlDispatch = nullptr;
            }
            // Completes a destroy that was put off because the context was current.
            if (!old->isCurrent && !old->idExists) FreeGlxContext(old);
        }
        tag = c ? oldTag : 0;
    } else if (c) {
        // A client without a valid old tag gets a new one; 0 means none could be added.
        tag = AddContextTag(s, c);
        if (!tag) return BadAlloc;
    }
    if (c) {
        StoreDrawable(c, drawFound, false);
        StoreDrawable(c, readFound, true);
        c->isCurrent = 1;
        CurrentGlxContext = c;
        // The lookup asks for the entry points of the WGL context current on this thread, so the
        // fill must follow makeCurrent. tableFilled is set only after a full success, so a failed
        // fill is tried again at the next make-current.
        if (!c->driver->tableFilled) {
            if (!FillGlDispatchTable(&c->driver->table)) return BadAlloc;
            c->driver->tableFilled = true;
        }
        // Needed when the table was filled earlier, since then FillGlDispatchTable does not run to
        // set the pointer.
        CurrentGlDispatch = &c->driver->table;
    }
    uint32_t words[1] = {tag};
    return AppendGlxReplyHeader(s, 0, words, 1);
}

namespace {

// ---- requests ------------------------------------------------------------------------------

int CreateContext(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 24)) return BadLength;
    return CreateGlxContext(s, GlxField(s, r, 4), GlxField(s, r, 16), GlxField(s, r, 8), GlxField(s, r, 12),
                            r[20] != 0);
}

// CreateNewContext (fields from 4) and CreateContextWithConfigSGIX (from 12).
template <int At>
int CreateNewContext(GlxClientState* s, uint8_t* r) {
    // With At 4 the id is at 4, the config at 8, the screen at 12, the share id at 20 and the
    // direct flag at 24, for 28 bytes in all. With At 12 each moves up by 8 and the request needs
    // 36. The field at At + 12 is not read.
    if (!GlxHolds(s, At + 24)) return BadLength;
    uint32_t screen = GlxField(s, r, At + 8);
    uint32_t visual = FbConfigVisual(screen, GlxField(s, r, At + 4));
    if (!visual) return GlxFail(s, screen, BadValue);
    return CreateGlxContext(s, GlxField(s, r, At), GlxField(s, r, At + 16), visual, screen, r[At + 20] != 0);
}

int DestroyContext(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 8)) return BadLength;
    uint32_t id = GlxField(s, r, 4);
    GlxContext* c = nullptr;
    int rc = LookupGlxContext(s, id, &c);
    if (rc != Success) return rc;
    // The globals are dropped early only if no tag of this client holds another context and c is
    // current nowhere. A context that is still current keeps its binding and outlives its id.
    bool otherTag = false;
    for (int32_t t = 0; t < s->contextCount; ++t) otherTag = otherTag || (s->contexts[t] && s->contexts[t] != c);
    if (!c->isCurrent && !otherTag && !IsContextCurrentElsewhere(c, s) && CurrentGlxContext == c) {
        CurrentGlxContext = nullptr;
        CurrentGlDispatch = nullptr;
    }
    xs::RemoveResourceOfType(id, GlxContextType, false);
    return Success;
}

int MakeCurrent(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 16)) return BadLength;
    // The older request has one drawable, so read is passed as 0, which also skips the test for
    // separate read support.
    return __MakeContextCurrent(s, GlxField(s, r, 4), 0, GlxField(s, r, 8), GlxField(s, r, 12));
}

int MakeContextCurrent(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 20)) return BadLength;
    // Here the old tag comes first, at offset 4, while MakeCurrent has it last.
    return __MakeContextCurrent(s, GlxField(s, r, 8), GlxField(s, r, 12), GlxField(s, r, 16), GlxField(s, r, 4));
}

int IsDirect(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 8)) return BadLength;
    GlxContext* c = nullptr;
    int rc = LookupGlxContext(s, GlxField(s, r, 4), &c);
    if (rc != Success) return rc;
    // The remaining bytes are zero, so the length field at 4 says no data follows. Byte 0 marks a
    // reply, and the flag in byte 8 needs no swapping.
    uint8_t h[32] = {1};
    GlxWrite16(h + 2, uint16_t(s->client->sequence), GlxSwapped(s));
    h[8] = c->isDirect;
    return AppendGlxReply(32, h) == 32 ? Success : BadAlloc;
}

int QueryContext(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 8)) return BadLength;
    uint32_t id = GlxField(s, r, 4);
    GlxContext* c = nullptr;
    int rc = LookupGlxContext(s, id, &c);
    if (rc != Success) return rc;
    // The config is found again through the visual, as the context does not store its config id.
    int32_t fb = c->visualConfig ? FbConfigOfVisual(c->glxScreen, c->visualConfig->visualId) : -1;
    if (fb < 0) return GlxFail(s, id, GLXBadContext);
    const GlxFbConfig& f = c->glxScreen->fbConfigs[fb];
    int32_t screen = c->screen ? static_cast<xs::ScreenRecord*>(c->screen)->index : 0;
    const uint32_t pairs[6] = {0x8013, f.value[kFbId], 0x8011, f.value[kFbRenderType], 0x800C, uint32_t(screen)};
    return PairsReply(s, pairs, 3);
}

int QueryContextInfoEXT(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 16)) return BadLength;
    GlxContext* c = nullptr;
    // The context id is at 12, because vendor requests have their code and a further word ahead of
    // the fields.
    int rc = LookupGlxContext(s, GlxField(s, r, 12), &c);
    if (rc != Success) return rc;
    int32_t screen = c->screen ? static_cast<xs::ScreenRecord*>(c->screen)->index : 0;
    uint32_t visual = c->visual ? static_cast<xs::Visual*>(c->visual)->id : 0;
    const uint32_t pairs[6] = {0x800A, c->shareId, 0x800B, visual, 0x800C, uint32_t(screen)};
    return PairsReply(s, pairs, 3);
}

int CopyContext(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 20)) return BadLength;
    uint32_t srcId = GlxField(s, r, 4), dstId = GlxField(s, r, 8), mask = GlxField(s, r, 12), tag = GlxField(s, r, 16);
    GlxContext *src = nullptr, *dst = nullptr;
    int rc = LookupGlxContext(s, srcId, &src);
    if (rc != Success) return rc;
    rc = LookupGlxContext(s, dstId, &dst);
    if (rc != Success) return rc;
    if (src->isDirect || dst->isDirect || src->glxScreen != dst->glxScreen) return GlxFail(s, srcId, BadMatch);
    // The target may not be current for anyone, whereas the source may be.
    if (dst->isCurrent) return GlxFail(s, dstId, BadAccess);
    // A nonzero tag says the source is in use by this client, so it must name that very context.
    // Its commands are finished before the copy so that the state copied includes them.
    if (tag) {
        GlxContext* t = TagContext(s, tag);
        if (!t) return GlxFail(s, tag, GLXBadContextTag);
        if (t != src) return GlxFail(s, tag, BadMatch);
        int error = Success;
        if (!ForceCurrentContext(s, tag, &error)) return error;
        CurrentGlDispatch->glFinish();
        src->hasPendingRendering = 0;
        MarkContextWindowDirty(src);
    }
    GlxScreen* g = dst->glxScreen;
    if (!g || !g->copyContext || !g->copyContext(src->driver, dst->driver, mask)) return GlxFail(s, mask, BadValue);
    return Success;
}

int WaitGL(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 8)) return BadLength;
    int error = Success;
    GlxContext* c = ForceCurrentContext(s, GlxField(s, r, 4), &error);
    if (!c) return error;
    CurrentGlDispatch->glFinish();
    c->hasPendingRendering = 0;
    MarkContextWindowDirty(c);
    return Success;
}

int WaitX(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 8)) return BadLength;
    int error = Success;
    // Just the binding is attempted; the outcome is not reported to the client.
    ForceCurrentContext(s, GlxField(s, r, 4), &error);
    return Success;
}

int SwapBuffers(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 12)) return BadLength;
    uint32_t tag = GlxField(s, r, 4), drawable = GlxField(s, r, 8);
    void* v = nullptr;
    // The drawable is checked even when the tag is 0. An X drawable must be a window; otherwise
    // the id must be one of the three GLX drawable types.
    if (xs::FindResourceByClass(&v, drawable, xs::ResourceClassDrawable, nullptr) == Success && v) {
        if (static_cast<xs::DrawableHeader*>(v)->type != xs::DrawableWindow)
            return GlxFail(s, drawable, GLXBadDrawable);
    } else if (!(xs::FindResourceByType(&v, drawable, GlxWindowType, nullptr) == Success && v) &&
               !(xs::FindResourceByType(&v, drawable, GlxPbufferType, nullptr) == Success && v) &&
               !(xs::FindResourceByType(&v, drawable, GlxPixmapType, nullptr) == Success && v)) {
        return GlxFail(s, drawable, GLXBadDrawable);
    }
    // Without a tag there is no context to finish or swap, and the request succeeds without doing
    // anything.
    if (tag == 0) return Success;
    if (!TagContext(s, tag)) return GlxFail(s, tag, GLXBadContextTag);
    int error = Success;
    GlxContext* c = ForceCurrentContext(s, tag, &error);
    if (!c) return error;
    CurrentGlDispatch->glFinish();
    c->hasPendingRendering = 0;
    MarkContextWindowDirty(c);
    GlxBindingHooks hooks = GetGlxBindingHooks();
    // The swap acts on the drawable bound in the driver context, not on the id in the request, and
    // is skipped if none is bound or no hook is installed.
    if (c->driver && c->driver->drawDrawable && hooks.swapBuffers) hooks.swapBuffers(c->driver, c->glxScreen);
    return Success;
}

}  // namespace

// Both halves of each pair get the same handler, since GlxField and the reply writers take the
// byte order from the client state. The single table is indexed by request number; vendor codes
// are too sparse for that and go through LookupGlxOpcode, where a negative row means no entry is
// written.
void InstallGlxContextHandlers(GlxHandlerPair* single, GlxHandlerPair* vendor) {
    single[3] = {CreateContext, CreateContext};
    single[4] = {DestroyContext, DestroyContext};
    single[5] = {MakeCurrent, MakeCurrent};
    single[6] = {IsDirect, IsDirect};
    single[8] = {WaitGL, WaitGL};
    single[9] = {WaitX, WaitX};
    single[10] = {CopyContext, CopyContext};
    single[11] = {SwapBuffers, SwapBuffers};
    single[24] = {CreateNewContext<4>, CreateNewContext<4>};
    single[25] = {QueryContext, QueryContext};
    single[26] = {MakeContextCurrent, MakeContextCurrent};
    int row = LookupGlxOpcode(GlxVendorInfo, 1024);
    if (row >= 0) vendor[row] = {QueryContextInfoEXT, QueryContextInfoEXT};
    row = LookupGlxOpcode(GlxVendorInfo, 65541);
    if (row >= 0) vendor[row] = {CreateNewContext<12>, CreateNewContext<12>};
}

}  // namespace kvlc::glx
