// GLX contexts and drawables through the dispatcher over a fake WGL binding: creation and its
// failures, make-current with tags and implicit GLX windows, access rules, destroy while current,
// copy, swap, GLX windows registered under two ids, pbuffers and drawable attributes.
#include <catch2/catch.hpp>

#include "GlxServerFixture.h"
#include "xserver/Resource.h"

using namespace glxtest;
using namespace kvlc::glx;
using kvlc::BadAccess;
using kvlc::BadAlloc;
using kvlc::BadImplementation;
using kvlc::BadLength;
using kvlc::BadMatch;
using kvlc::BadPixmap;
using kvlc::BadRequest;
using kvlc::BadValue;
using kvlc::BadWindow;
using kvlc::Success;
namespace xs = kvlc::xserver;

namespace {

// Ids just past these are used too: kWin + 1 is a second X window, 0x5002 a third context. 0x5999,
// 0x5fff and 0x6fff must stay unregistered, as the tests send them as unknown ids.
constexpr uint32_t kCtx = 0x5000, kCtx2 = 0x5001, kWin = 0x6000, kGlxWin = 0x6100;

// Null means that the id is no longer registered, not that the context is freed: one that is
// destroyed while current lives on under its tag, out of reach of this lookup.
GlxContext* Lookup(uint32_t id) {
    void* v = nullptr;
    return xs::FindResourceByType(&v, id, GlxContextType, nullptr) == Success ? static_cast<GlxContext*>(v) : nullptr;
}
// The type is part of the lookup because one id can carry several records: kWin names an X window
// and, once GLX has used it, a GlxWindowType record as well.
GlxDrawable* LookupDrawable(uint32_t id, uint32_t type) {
    void* v = nullptr;
    return xs::FindResourceByType(&v, id, type, nullptr) == Success ? static_cast<GlxDrawable*>(v) : nullptr;
}

struct Ctx : GlxServerFixture {
    // The request holds the screen before the share context, but the parameters here come in the
    // other order: create(kCtx, visualRgba, 0, 1) means no sharing on screen 1.
    int create(uint32_t id, uint32_t visual, uint32_t share = 0, uint32_t screen = 0, int client = 1) {
        return run(3, {id, visual, screen, share, 0}, client);
    }
    // MakeCurrent; the reply's tag (or the error as a negative number).
    int64_t makeCurrent(uint32_t drawable, uint32_t context, uint32_t oldTag = 0, int client = 1, bool sw = false) {
        int rc = run(5, {drawable, context, oldTag}, client, sw);
        // The wider signed type keeps a 32-bit tag apart from an error code. Zero is a success
        // too: it is the tag answered after a release, so a caller that expects a tag must compare
        // with 1, not merely test for a non-negative result.
        return rc == Success ? int64_t(word(8)) : -rc;
    }
};

}  // namespace

TEST_CASE_METHOD(Ctx, "creating contexts", "[glx][contexts]") {
    SECTION("a context is made, registered and indirect unless direct rendering was granted") {
        // The last field asks for direct rendering. The context still comes out indirect, and
        // IsDirect (minor 6) answers 0 at byte 8 of its reply.
        REQUIRE(run(3, {kCtx, visualRgba, 0, 0, 1}) == Success);
        GlxContext* c = Lookup(kCtx);
        REQUIRE(c);
        CHECK(c->idExists == 1);
        CHECK(c->isDirect == 0);
        CHECK(c->renderMode == 0x1C00);
        CHECK(c->visualConfig == &GlxScreens[0].visualConfigs[0]);
        REQUIRE(run(6, {kCtx}) == Success);
        CHECK(reply.at(8) == 0);
        CHECK(Wgl().creates == 1);
    }
    // Catch runs the test body anew for each section, so the checks here start without a context,
    // and those within the section build on one another.
    SECTION("errors leave neither a resource nor a driver context") {
        CHECK(create(kCtx, visualRgba, 0, 1) == BadValue);
        // For BadValue the record names the offending field: the screen number 1 here, the visual
        // id 0x7777 below.
        CHECK(record.errorValue == 1);
        CHECK(create(kCtx, 0x7777) == BadValue);
        CHECK(record.errorValue == 0x7777);
        CHECK(create(kCtx, visualRgba, 0x5999) == GLXBadContext);
        // The request itself is valid this time, so the failure comes from the driver. The id must
        // then be unregistered again, or it would lead to a context without a driver part.
        Wgl().failCreate = true;
        CHECK(create(kCtx, visualRgba) == BadAlloc);
        CHECK(record.errorValue == kCtx);
        CHECK(Lookup(kCtx) == nullptr);
        CHECK(Wgl().live.empty());
    }
    SECTION("CreateNewContext and the SGIX code go through the FBConfig") {
        // The second field is an FBConfig id instead of a visual id. Two different configs are
        // used, so that a lookup which returned the first entry for both would be noticed.
        CHECK(run(24, {kCtx, kFbIndex, 0, 0x8014, 0, 0}) == Success);
        CHECK(Lookup(kCtx)->visualConfig->visualId == visualIndex);
        CHECK(vendor(65541, {kCtx2, kFbRgba, 0, 0x8014, 0, 0}) == Success);
        CHECK(Lookup(kCtx2)->visualConfig->visualId == visualRgba);
        CHECK(run(24, {0x5002, 0x1234, 0, 0x8014, 0, 0}) == BadValue);
    }
    SECTION("short requests") {
        // Each of these requests stops one or two fields short. The length has to be checked
        // before the fields are read, and the lookup below shows that the short creation
        // registered nothing.
        CHECK(run(3, {kCtx, visualRgba, 0}) == BadLength);
        CHECK(run(5, {kWin, kCtx}) == BadLength);
        CHECK(run(11, {1}) == BadLength);
        CHECK(Lookup(kCtx) == nullptr);
    }
}

TEST_CASE_METHOD(Ctx, "make-current", "[glx][contexts]") {
    // The window and the context are made afresh for each section below, so a section may leave
    // tags or failure switches of the binding behind.
    window(kWin);
    REQUIRE(create(kCtx, visualRgba) == Success);
    SECTION("a plain X window gets an implicit GLX window under its own id; the tag is reused") {
        // Tags are slot numbers plus one: tag 1 stands for contexts[0], which leaves 0 free to
        // mean "no context".
        CHECK(makeCurrent(kWin, kCtx) == 1);
        GlxDrawable* implicit = LookupDrawable(kWin, GlxWindowType);
        REQUIRE(implicit);
        // An implicit GLX window has no GLX id of its own, so its id field is 0 although it is
        // registered under the X window's id.
        CHECK(implicit->id == 0);
        GlxContext* c = Lookup(kCtx);
        CHECK(c->isCurrent == 1);
        CHECK(c->drawWindow == implicit);
        CHECK(CurrentGlxContext == c);
        // The dispatch pointer aims into the context's driver part, so it must not outlive that
        // part.
        CHECK(CurrentGlDispatch == &c->driver->table);
        // Passing tag 1 as the old tag takes its slot over again. The count stays at 1 and the
        // implicit window is the same record, not a second one.
        CHECK(makeCurrent(kWin, kCtx, 1) == 1);
        CHECK(LookupDrawable(kWin, GlxWindowType) == implicit);
        CHECK(GlxStateOf(1)->contextCount == 1);
    }
    SECTION("the byte-swapped twin replies in the client's order") {
        CHECK(makeCurrent(kWin, kCtx, 0, 1, true) == 1);
        // In the swapped order the tag's bytes 8 to 11 are 00 00 00 01, so the last one holds the
        // 1. In the other order it would stand in byte 8.
        CHECK(reply.at(11) == 1);
    }
    SECTION("releasing: drawable 0 and context 0 free the tag, a context without a drawable is BadMatch") {
        REQUIRE(makeCurrent(kWin, kCtx) == 1);
        // The refused request must leave tag 1 in place, since the release on the next line still
        // names it as the old tag.
        CHECK(makeCurrent(0, kCtx, 1) == -BadMatch);
        CHECK(makeCurrent(0, 0, 1) == 0);
        CHECK(Lookup(kCtx)->isCurrent == 0);
        CHECK(GlxStateOf(1)->contexts[0] == nullptr);
        CHECK(makeCurrent(kWin, kCtx) == 1);  // the free tag is taken again
    }
    SECTION("a window of another visual, a plain pixmap and unknown ids") {
        // The window fits visualRgba, so a context of visualIndex cannot draw to it.
        REQUIRE(create(kCtx2, visualIndex) == Success);
        CHECK(makeCurrent(kWin, kCtx2) == -BadMatch);
        // An X pixmap gets no implicit GLX record the way a window does. It has to be made a GLX
        // pixmap first.
        CHECK(makeCurrent(pixmap(), kCtx) == -GLXBadDrawable);
        CHECK(makeCurrent(0x6fff, kCtx) == -GLXBadDrawable);
        CHECK(makeCurrent(kWin, 0x5fff) == -GLXBadContext);
        // The refusals above are decided before the driver is asked, so its count of make-currents
        // is still 0.
        CHECK(Wgl().makeCurrents == 0);
    }
    SECTION("a context current for another client is BadAccess") {
        REQUIRE(makeCurrent(kWin, kCtx, 0, 1) == 1);
        // Client 2 passes no old tag, and its request is otherwise the one that worked for client
        // 1. What refuses it is that the context is held under client 1's tag.
        CHECK(makeCurrent(kWin, kCtx, 0, 2) == -BadAccess);
    }
    SECTION("a failing binding changes no tag") {
        Wgl().failMakeCurrent = true;
        CHECK(makeCurrent(kWin, kCtx) == -BadMatch);
        CHECK(Lookup(kCtx)->isCurrent == 0);
        // A count of 0 shows that no slot was taken for the failed request, so the client has no
        // tag to give back.
        CHECK(GlxStateOf(1)->contextCount == 0);
    }
    SECTION("after a failing binding the context under the tag is bound again at its next request") {
        REQUIRE(makeCurrent(kWin, kCtx) == 1);
        window(kWin + 1);
        Wgl().failMakeCurrent = true;
        CHECK(makeCurrent(kWin + 1, kCtx, 1) == -BadMatch);
        // The failed switch leaves nothing bound in the server, yet the client still owns tag 1
        // with its old context. The two states differ until the next request under that tag.
        CHECK(CurrentGlxContext == nullptr);
        Wgl().failMakeCurrent = false;
        CHECK(GlxStateOf(1)->contexts[0] == Lookup(kCtx));
        // The count is taken after the failure, so the one bind that WaitGL adds is the rebinding
        // of the tag's context. Without it the GL call would run with no context bound.
        const int binds = Wgl().binds;
        CHECK(run(8, {1}) == Success);  // WaitGL
        CHECK(Wgl().binds == binds + 1);
        CHECK(CurrentGlxContext == Lookup(kCtx));
    }
    SECTION("MakeContextCurrent without the driver's make-current-read is BadRequest, also for read = draw") {
        // The switch is global, hence it is set back to 1 within the section. The fields of minor
        // 26 are old tag, draw window, read window and context.
        WglMakeCurrentReadSupport = 0;
        CHECK(run(26, {0, kWin, kWin, kCtx}) == BadRequest);
        WglMakeCurrentReadSupport = 1;
        CHECK(run(26, {0, kWin, kWin, kCtx}) == Success);
        // With read equal to draw both pointers share one record, so code that frees or detaches a
        // window has to handle both fields.
        CHECK(Lookup(kCtx)->readWindow == Lookup(kCtx)->drawWindow);
    }
    SECTION("pending rendering of the old context is flushed and presented") {
        REQUIRE(makeCurrent(kWin, kCtx) == 1);
        // The flag is set by hand, as no render request is sent here. Replacing the context under
        // tag 1 must clear it, or the old context would keep work marked as pending after it lost
        // its tag.
        Lookup(kCtx)->hasPendingRendering = 1;
        window(kWin + 1);
        REQUIRE(create(kCtx2, visualRgba) == Success);
        CHECK(makeCurrent(kWin + 1, kCtx2, 1) == 1);
        CHECK(Lookup(kCtx)->hasPendingRendering == 0);
        CHECK(Lookup(kCtx)->isCurrent == 0);
        // The tag stays 1 while its slot passes from kCtx to kCtx2, so the client sees one tag
        // with another context behind it.
        CHECK(GlxStateOf(1)->contexts[0] == Lookup(kCtx2));
    }
}

TEST_CASE_METHOD(Ctx, "destroying a context", "[glx][contexts]") {
    window(kWin);
    REQUIRE(create(kCtx, visualRgba) == Success);
    SECTION("not current: freed at once") {
        CHECK(run(4, {kCtx}) == Success);
        CHECK(Lookup(kCtx) == nullptr);
        CHECK(Wgl().destroys == 1);
        // GlxContexts is the server's list of contexts. Being null, it shows that the context was
        // unlinked as well as freed.
        CHECK(GlxContexts == nullptr);
    }
    SECTION("current: usable under its tag until a make-current replaces it") {
        REQUIRE(makeCurrent(kWin, kCtx) == 1);
        CHECK(run(4, {kCtx}) == Success);
        // Destroying a current context removes its id but keeps the driver context: the destroy
        // count is still 0, and WaitGL with tag 1 reaches glFinish.
        CHECK(Lookup(kCtx) == nullptr);
        CHECK(Wgl().destroys == 0);
        CHECK(run(8, {1}) == Success);  // WaitGL through the tag
        CHECK(TheRecorder().of("glFinish").size() == 1);
        // Giving up the tag drops the last hold on the context, and now the driver context is
        // destroyed.
        CHECK(makeCurrent(0, 0, 1) == 0);
        CHECK(Wgl().destroys == 1);
        CHECK(CurrentGlxContext == nullptr);
        CHECK(run(4, {kCtx}) == GLXBadContext);
    }
    SECTION("a client that goes away releases its contexts") {
        REQUIRE(makeCurrent(kWin, kCtx) == 1);
        CHECK(run(4, {kCtx}) == Success);
        // The id was destroyed first, so the client's tag is all that keeps the context. Cleaning
        // up the client has to free it, or it would stay in the list for good.
        GlxClientGone(1);
        CHECK(Wgl().destroys == 1);
        CHECK(GlxContexts == nullptr);
    }
}

TEST_CASE_METHOD(Ctx, "copy, swap, wait and queries", "[glx][contexts]") {
    window(kWin);
    REQUIRE(create(kCtx, visualRgba) == Success);
    REQUIRE(create(kCtx2, visualRgba) == Success);
    SECTION("CopyContext") {
        // The fields are source, destination, mask and the source's tag. Tag 0 says that the
        // source is not current.
        CHECK(run(10, {kCtx, kCtx2, 0xff, 0}) == Success);
        CHECK(Wgl().copies == 1);
        Wgl().failCopy = true;
        CHECK(run(10, {kCtx, kCtx2, 0xff, 0}) == BadValue);
        // When the driver refuses the copy, the mask is reported as the bad value.
        CHECK(record.errorValue == 0xff);
        Wgl().failCopy = false;
        REQUIRE(makeCurrent(kWin, kCtx2) == 1);
        // The roles decide the error: kCtx2 is current, so copying into it is BadAccess, while
        // copying out of it is allowed when its own tag is given.
        CHECK(run(10, {kCtx, kCtx2, 0xff, 0}) == BadAccess);
        CHECK(run(10, {kCtx2, kCtx, 0xff, 7}) == GLXBadContextTag);
        CHECK(run(10, {kCtx, kCtx2 + 99, 0xff, 0}) == GLXBadContext);
        CHECK(run(10, {kCtx2, kCtx, 0xff, 1}) == Success);
        // Naming the source's tag finishes its GL commands before the request is done. The earlier
        // copies gave tag 0 or failed, so one glFinish is expected in total.
        CHECK(TheRecorder().of("glFinish").size() == 1);
    }
    SECTION("SwapBuffers") {
        REQUIRE(makeCurrent(kWin, kCtx) == 1);
        CHECK(run(11, {0, kWin}) == Success);
        // Tag 0 is accepted with Success, but it leads to no driver swap here. The request with
        // tag 1 brings the first one, along with the one glFinish counted below.
        CHECK(Wgl().swaps == 0);
        CHECK(run(11, {1, kWin}) == Success);
        CHECK(Wgl().swaps == 1);
        CHECK(TheRecorder().of("glFinish").size() == 1);
        CHECK(run(11, {3, kWin}) == GLXBadContextTag);
        CHECK(run(11, {1, pixmap()}) == GLXBadDrawable);
        CHECK(run(11, {1, 0x6fff}) == GLXBadDrawable);
    }
    SECTION("QueryContext and QueryContextInfoEXT") {
        REQUIRE(run(25, {kCtx}) == Success);
        // Three name and value pairs of 8 bytes follow the 32-byte header: 24 bytes, given as 6
        // units at offset 4 and as 3 pairs at offset 8. Names stand at 32, 40 and 48, values 4
        // bytes after them.
        REQUIRE(reply.size() == 32 + 24);
        CHECK(word(4) == 6);
        CHECK(word(8) == 3);
        CHECK(word(32) == 0x8013);
        CHECK(word(36) == kFbRgba);
        CHECK(word(44) == 1);
        CHECK(word(48) == 0x800C);
        // This context shares with kCtx, so that the share id in the reply at 36 is not 0 and can
        // be told from an unset field.
        REQUIRE(run(3, {0x5002, visualRgba, 0, kCtx, 0}) == Success);
        REQUIRE(vendor(1024, {0x5002}) == Success);
        CHECK(word(36) == kCtx);
        CHECK(word(44) == visualRgba);
    }
}

TEST_CASE_METHOD(Ctx, "GLX windows and pixmaps", "[glx][drawables]") {
    window(kWin);
    SECTION("creation errors") {
        // Each creation request insists on its own kind of drawable: minor 13 refuses a window
        // with BadPixmap, and minor 31 refuses a pixmap with BadWindow.
        uint32_t p = pixmap();
        CHECK(run(13, {0, visualRgba, kWin, 0x6200}) == BadPixmap);
        CHECK(run(31, {0, kFbRgba, p, 0x6200, 0}) == BadWindow);
        CHECK(run(13, {0, visualRgba, pixmap(8, 8, 8), 0x6200}) == BadMatch);
        CHECK(run(13, {0, visualRgba, 0x6fff, 0x6200}) == kvlc::BadDrawable);
        // Screen 1 is BadMatch here, although CreateContext answers the same screen number with
        // BadValue.
        CHECK(run(13, {1, visualRgba, p, 0x6200}) == BadMatch);
        CHECK(LookupDrawable(0x6200, GlxPixmapType) == nullptr);
    }
    SECTION("a GLX pixmap holds its X pixmap until it is destroyed") {
        uint32_t p = pixmap();
        void* v = nullptr;
        REQUIRE(xs::FindResourceByType(&v, p, xs::ResourceTypePixmap, nullptr) == Success);
        auto* pixmap = static_cast<xs::PixmapRecord*>(v);
        // The count is compared with its earlier value, so the test doesn't depend on how many
        // references a new pixmap starts with.
        int before = pixmap->refCount;
        REQUIRE(run(13, {0, visualRgba, p, 0x6200}) == Success);
        CHECK(pixmap->refCount == before + 1);
        CHECK(run(15, {0x6200}) == Success);
        // The reference is given back with the GLX pixmap. The second destroy finds no id and so
        // cannot release it twice.
        CHECK(pixmap->refCount == before);
        CHECK(run(15, {0x6200}) == GLXBadPixmap);
    }
    SECTION("a GLX window with its own id is found by either id and freed once") {
        REQUIRE(run(31, {0, kFbRgba, kWin, kGlxWin, 0}) == Success);
        GlxDrawable* g = LookupDrawable(kGlxWin, GlxWindowType);
        REQUIRE(g);
        // One record is registered under two ids. Freeing it through either must remove the other
        // registration too, or a lookup by kWin would return freed memory.
        CHECK(LookupDrawable(kWin, GlxWindowType) == g);
        CHECK(run(32, {kGlxWin}) == Success);
        CHECK(LookupDrawable(kGlxWin, GlxWindowType) == nullptr);
        CHECK(LookupDrawable(kWin, GlxWindowType) == nullptr);
        CHECK(run(32, {kGlxWin}) == GLXBadWindow);
    }
    SECTION("an implicit read window beside a GLX window: each registration is removed with its own record") {
        REQUIRE(run(31, {0, kFbRgba, kWin, kGlxWin, 0}) == Success);
        GlxDrawable* named = LookupDrawable(kGlxWin, GlxWindowType);
        window(kWin + 1);
        REQUIRE(create(kCtx, visualRgba) == Success);
        // kWin + 1 is drawn to and kWin is read. kWin already has the named GLX window, but the
        // context gets an implicit record of its own, so two records are now registered under
        // kWin.
        REQUIRE(run(26, {0, kWin + 1, kWin, kCtx}) == Success);
        GlxContext* c = Lookup(kCtx);
        REQUIRE(c->readWindow);
        CHECK(c->readWindow != named);
        // Freeing the GLX id removes the named window's second registration, not the implicit one.
        CHECK(run(32, {kGlxWin}) == Success);
        CHECK(LookupDrawable(kWin, GlxWindowType) == c->readWindow);
        // Destroying the X window frees the implicit one (once) and detaches it from the context.
        xs::RemoveResource(kWin, xs::ResourceTypeNone);
        CHECK(LookupDrawable(kWin, GlxWindowType) == nullptr);
        CHECK(c->readWindow == nullptr);
        // The draw side belongs to kWin + 1, which still exists, so only the read pointer is
        // cleared.
        CHECK(c->drawWindow != nullptr);
    }
    SECTION("a context reading the same X window again keeps its one implicit read window") {
        window(kWin + 1);
        REQUIRE(create(kCtx, visualRgba) == Success);
        REQUIRE(run(26, {0, kWin + 1, kWin, kCtx}) == Success);
        GlxContext* c = Lookup(kCtx);
        GlxDrawable* first = c->readWindow;
        REQUIRE(first);
        // The loop passes tag 1 from the first call, as a client does that makes its context
        // current once per frame. A new implicit window for each call would pile up records under
        // kWin.
        for (int frame = 0; frame < 3; ++frame) REQUIRE(run(26, {1, kWin + 1, kWin, kCtx}) == Success);
        CHECK(c->readWindow == first);
        // One registration under the window: removing it leaves none behind.
        xs::RemoveResource(kWin, xs::ResourceTypeNone);
        CHECK(LookupDrawable(kWin, GlxWindowType) == nullptr);
        CHECK(c->readWindow == nullptr);
    }
    SECTION("destroying the X window of a current GLX window detaches it") {
        REQUIRE(create(kCtx, visualRgba) == Success);
        REQUIRE(makeCurrent(kWin, kCtx) == 1);
        GlxContext* c = Lookup(kCtx);
        REQUIRE(c->driver->drawDrawable);
        xs::RemoveResource(kWin, xs::ResourceTypeNone);
        CHECK(c->drawWindow == nullptr);
        // The driver part keeps a pointer of its own to the drawable. It has to be cleared
        // together with drawWindow, or the next bind would use a freed one.
        CHECK(c->driver->drawDrawable == nullptr);
        CHECK(GlDrawables == nullptr);
        CHECK(Wgl().glDrawablesDestroyed == 1);
        CHECK(c->isCurrent == 1);  // still held under the client's tag
    }
}

TEST_CASE_METHOD(Ctx, "pbuffers and drawable attributes", "[glx][drawables]") {
    SECTION("no attributes: a 0 x 0 pbuffer") {
        REQUIRE(run(27, {0, kFbRgba, 0x6300, 0}) == Success);
        GlxDrawable* p = LookupDrawable(0x6300, GlxPbufferType);
        REQUIRE(p);
        // A pbuffer has no X window or pixmap behind it. Its xDrawable leads to a drawable header
        // of a kind of its own, with the size from the attributes and the depth, 24 here, from the
        // config.
        auto* header = static_cast<xs::DrawableHeader*>(p->xDrawable);
        CHECK(header->type == kGlxPbufferKind);
        CHECK(header->width == 0);
        CHECK(header->height == 0);
        CHECK(header->depth == 24);
        CHECK(run(28, {0x6300}) == Success);
        CHECK(run(28, {0x6300}) == GLXBadPbuffer);
    }
    SECTION("attributes, counted no further than the request holds") {
        // The count says 9 pairs but three are there. Reading stops at the end of the request, and
        // the three are still used.
        REQUIRE(run(27, {0, kFbRgba, 0x6300, 9, 0x8041, 64, 0x8040, 32, 0x801C, 1}) == Success);
        REQUIRE(run(29, {0x6300}) == Success);
        // Five pairs of 8 bytes make 40 bytes, or 10 units. The values lie at 36, 44, 52, 60 and
        // 68: the width 64 sent above comes back at 36, the height 32 at 44.
        REQUIRE(reply.size() == 32 + 40);
        CHECK(word(4) == 10);
        CHECK(word(8) == 5);
        CHECK(word(36) == 64);
        CHECK(word(44) == 32);
        CHECK(word(52) == 0);
        CHECK(word(60) == 1);
        CHECK(word(68) == kFbRgba);
        CHECK(run(27, {0, 0x4444, 0x6301, 0}) == BadValue);
    }
    SECTION("a GLX window reports no pbuffer flags; a plain pixmap is GLXBadDrawable") {
        window(kWin, 50, 20);
        // kWin was not made a GLX window before, yet its size can be asked for by its X id.
        REQUIRE(run(29, {kWin}) == Success);
        CHECK(word(36) == 50);
        CHECK(word(44) == 20);
        CHECK(word(60) == 0);
        CHECK(run(29, {pixmap()}) == GLXBadDrawable);
    }
    // No pbuffer exists in this section, so the answer does not depend on whether the drawable is
    // valid.
    SECTION("ChangeDrawableAttributes is not implemented") { CHECK(run(30, {0x6300, 0}) == BadImplementation); }
}

TEST_CASE_METHOD(Ctx, "a restart leaves contexts that outlive it without driver state", "[glx][contexts]") {
    window(kWin);
    REQUIRE(create(kCtx, visualRgba) == Success);
    REQUIRE(makeCurrent(kWin, kCtx) == 1);
    // Running the initialisation a second time is the restart. It destroys the driver contexts,
    // while the context's resource and the client's tag remain.
    REQUIRE(InitGlxServer() == 1);
    CHECK(Wgl().destroys == 1);
    CHECK(Wgl().live.empty());
    GlxContext* c = Lookup(kCtx);
    REQUIRE(c);
    CHECK(c->driver == nullptr);
    CHECK(CurrentGlxContext == nullptr);
    // Tag 1 still leads to a context, so the error is not GLXBadContextTag. The context just
    // cannot be bound without its driver part.
    CHECK(run(8, {1}) == GLXBadCurrentWindow);
    CHECK(makeCurrent(kWin, kCtx, 1) < 0);
    CHECK(run(25, {kCtx}) == GLXBadContext);
    // Releasing and destroying must work without a driver part, otherwise the client could not get
    // rid of the leftover. The destroy count stays at 1, as there is nothing left to destroy in
    // the driver.
    CHECK(makeCurrent(0, 0, 1) == 0);
    CHECK(Lookup(kCtx)->isCurrent == 0);
    CHECK(run(4, {kCtx}) == Success);
    CHECK(Wgl().destroys == 1);
}
