// The GLX server over a core screen with a fake WGL binding.
#include "GlxServerFixture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "xserver/Window.h"

using namespace kvlc::glx;
namespace xs = kvlc::xserver;

namespace glxtest {

FakeWgl& Wgl() {
    static FakeWgl w;
    return w;
}

namespace {

GlDriverContext* FakeCreate(GlxVisualConfig*, GlDriverContext*, void*) {
    // Refused before counting, so creates holds successes only; copies and makeCurrents count
    // failed calls too.
    if (Wgl().failCreate) return nullptr;
    ++Wgl().creates;
    auto* d = new GlDriverContext();
    FillRecordingTable(&d->table);
    Wgl().live.push_back(d);
    return d;
}

// Empties the slot before dropping the reference, so the slot never holds a drawable that the drop
// has freed.
void Detach(GlDrawable*& g) {
    GlDrawable* old = g;
    g = nullptr;
    DropGlDrawable(old);
}

void FakeDestroy(GlDriverContext* d) {
    ++Wgl().destroys;
    auto& live = Wgl().live;
    // Leaves the list before the delete, so live holds no freed context. The draw and read
    // drawables are then given up one by one, even when they are the same, to match the two
    // attaches in FakeMakeCurrent.
    live.erase(std::remove(live.begin(), live.end(), d), live.end());
    if (d->drawDrawable) Detach(d->drawDrawable);
    if (d->readDrawable) Detach(d->readDrawable);
    delete d;
}

int FakeCopy(GlDriverContext*, GlDriverContext*, uint32_t) {
    ++Wgl().copies;
    return Wgl().failCopy ? 0 : 1;
}

// The GL drawable of an X drawable, made with the reference of its GLX drawable.
GlDrawable* GlDrawableFor(void* x) {
    if (!x) return nullptr;
    // Looks for an existing one first, so draw and read naming the same X drawable share one GL
    // drawable. One that is found comes back with its count unchanged.
    GlDrawable* g = FindGlDrawable(x);
    if (!g) {
        g = new GlDrawable();
        g->xDrawable = x;
        g->refCount = 1;
        AddGlDrawable(g);
    }
    return g;
}

int FakeMakeCurrent(GlDriverContext* d, GlDriverContext*, void* drawX, void* readX, uint32_t, uint32_t,
                    GlxVisualConfig*, int, int* error) {
    ++Wgl().makeCurrents;
    if (Wgl().failMakeCurrent) {
        *error = Wgl().makeCurrentError;
        return 0;
    }
    // A call without a context or a draw drawable succeeds and leaves the attachments as they
    // were.
    if (!d || !drawX) return 1;
    AttachGlDrawable(d->drawDrawable, GlDrawableFor(drawX));
    AttachGlDrawable(d->readDrawable, readX ? GlDrawableFor(readX) : nullptr);
    return 1;
}

int FakeBindContext(GlDriverContext*, int, int*) {
    ++Wgl().binds;
    return 1;
}
int FakeHasDrawable(GlDriverContext* d) { return d && d->drawDrawable ? 1 : 0; }

void FillSlots(GlxScreen* s) {
    s->createContext = FakeCreate;
    s->destroyContext = FakeDestroy;
    s->copyContext = FakeCopy;
    s->bindContext = FakeBindContext;
    s->hasDrawable = FakeHasDrawable;
    s->makeCurrent = FakeMakeCurrent;
}

// Probe receives nothing but the screen, so it reaches the fixture's configurations through this
// pointer. It must be set before InitGlxServer.
GlxServerFixture* Current = nullptr;

int Probe(GlxScreen* s) {
    WglPbufferSupport = 1;
    WglMakeCurrentReadSupport = 1;
    // The screen gets an allocation of its own instead of a pointer into the fixture. The sizeof
    // covers the whole array of two, which fbConfigCount has to match.
    s->fbConfigs = static_cast<GlxFbConfig*>(std::malloc(sizeof Current->fbConfigs));
    std::memcpy(s->fbConfigs, Current->fbConfigs, sizeof Current->fbConfigs);
    s->fbConfigCount = 2;
    return 1;
}

void CountSwap(GlDriverContext*, GlxScreen*) { ++Wgl().swaps; }
void CountDestroyed(GlDrawable*) { ++Wgl().glDrawablesDestroyed; }

}  // namespace

GlxServerFixture::GlxServerFixture() {
    core = std::make_unique<xs::test::CoreScreen>(320, 200);
    // The core screen reset the resource types: register the GLX ones afresh.
    GlxClientStateType = GlxContextType = GlxPixmapType = GlxWindowType = GlxPbufferType = 0;
    // GlxFixture's constructor set this limit already, but before the core screen was made, so it
    // is set again.
    xs::SetClientLimitFromIdMask(0x001fffff);
    Wgl() = FakeWgl();
    visualRgba = core->visual24();
    visualIndex = core->visual8();
    configs[0].visualId = visualRgba;
    configs[0].visualClass = 4;
    configs[0].rgba = 1;
    configs[0].doubleBuffer = 1;
    configs[0].bufferSize = 32;
    configs[0].pixelFormat = 5;
    configs[1].visualId = visualIndex;
    configs[1].visualClass = 3;
    configs[1].bufferSize = 8;
    configs[1].pixelFormat = 7;
    for (int i = 0; i < 2; ++i) {
        fbConfigs[i].value[kFbId] = i ? kFbIndex : kFbRgba;
        fbConfigs[i].value[kFbRenderType] = i ? 2 : 1;
        fbConfigs[i].value[kFbDrawableType] = 7;
        // Pairs each FBConfig with the visual of the same index, so the visual ids above must be
        // filled in first.
        fbConfigs[i].value[kFbVisualId] = configs[i].visualId;
    }
    // The server's globals now point into this object; the destructor sets them back before the
    // array goes away.
    GlxVisualConfigs = configs;
    GlxVisualConfigCount = 2;
    Current = this;
    GlxBindingHooks hooks;
    hooks.fillSlots = FillSlots;
    hooks.probe = Probe;
    hooks.swapBuffers = CountSwap;
    hooks.destroyGlDrawable = CountDestroyed;
    SetGlxBindingHooks(hooks);
    if (InitGlxServer() != 1 || !GlxScreens) throw std::runtime_error("GLX start");
}

GlxServerFixture::~GlxServerFixture() {
    // Client states first (their contexts), then every resource, then the screens.
    for (int i = 0; i < kGlxClientSlots; ++i)
        if (GlxClientStates[i]) GlxClientGone(i);
    // Counts down so that index 0, the server's own client in X, loses its resources last.
    for (int i = xs::MaxClients - 1; i >= 0; --i) xs::RemoveClientIndexResources(i);
    FreeGlxScreens();
    GlxVisualConfigs = nullptr;
    GlxVisualConfigCount = 0;
    SetGlxBindingHooks({});
    ResetGlxSwitches();
    Current = nullptr;
    // The core screen goes after the windows and pixmaps freed above, which were made on it.
    core.reset();
}

xs::WindowRecord* GlxServerFixture::window(uint32_t id, int w, int h) {
    int error = 0;
    xs::WindowRecord* win = xs::CreateXWindow(id, core->root(), 5, 5, w, h, 0, 1, 0, &error);
    if (!win || error != kvlc::Success || !xs::AddResource(id, xs::ResourceTypeWindow, win))
        throw std::runtime_error("window");
    xs::MapWindow(win);
    return win;
}

uint32_t GlxServerFixture::pixmap(int w, int h, int depth) {
    xs::ResourceId id = 0;
    if (!core->NewPixmap(w, h, depth, &id)) throw std::runtime_error("pixmap");
    return id;
}

int GlxServerFixture::run(uint8_t minor, std::initializer_list<uint32_t> fields, int clientIndex, bool swapped) {
    // The same flag orders the fields and marks the record's client. If the two differed, the
    // dispatcher would read the length and the fields reversed.
    glxtest::Bytes f(swapped);
    for (uint32_t v : fields) f.u32(v);
    return dispatch(Request(minor, f), swapped, clientIndex);
}

int GlxServerFixture::vendor(uint32_t code, std::initializer_list<uint32_t> fields, int clientIndex, bool swapped) {
    glxtest::Bytes f(swapped);
    // The code and a zero word precede the fields, so the first field lands at byte 12, after the
    // 4-byte header.
    f.u32(code).u32(0);
    for (uint32_t v : fields) f.u32(v);
    return dispatch(Request(17, f), swapped, clientIndex);
}

uint32_t GlxServerFixture::word(size_t at) const {
    // The last word of a 32-byte reply is at 28. The byte order comes from the latest record, so
    // this reads the reply of the last dispatch only.
    if (at + 4 > reply.size()) throw std::runtime_error("reply too short");
    return GlxRead32(reply.data() + at, record.flags & kGlxSwappedClient);
}

}  // namespace glxtest
