// Message 126 from arbitrary bytes against a screen with one adaptor of a fake device, whose put
// image clips the video and copies the visible rows into a surface of its own (as a device does).
// Messages are a length byte and that many payload bytes (copied, so a read past one is seen);
// the port, drawable and GC ids mostly name the run's objects.
#include "render/Xv.h"

#include "CoreFixture.h"

#include "xserver/GC.h"
#include "xserver/Region.h"

#include <cstdlib>
#include <vector>

using namespace kvlc::render;
using namespace kvlc::xserver;

namespace {

// Feeds put messages to HandleXvPut and ends in a fake device that copies image rows into one 64
// by 48 surface of four bytes a pixel. The screen, adaptor, port and GC are made once for the
// process, while the two windows are made and removed in every run. Before a message is sent its
// id fields are mostly overwritten with live ids, so that it gets past the lookups.
constexpr int SurfaceWidth = 64, SurfaceHeight = 48;
std::vector<uint8_t> SurfacePixels(size_t(SurfaceWidth) * 4 * SurfaceHeight);

int Ok(ScreenRecord*, XvPortPrivate*, int) { return 0; }
int Set(ScreenRecord*, int a, int32_t, XvPortPrivate*) { return a >= 1 && a <= 7 ? 0 : BadMatch; }
int Get(ScreenRecord*, int, int32_t* v, XvPortPrivate*) {
    *v = 0;
    return 0;
}
int Best(ScreenRecord*, bool, int, int, int dw, int dh, unsigned* w, unsigned* h, void*) {
    *w = unsigned(dw);
    *h = unsigned(dh);
    return 0;
}
int Query(ScreenRecord*, uint32_t id, uint16_t* w, uint16_t* h, int32_t* p, int32_t* o) {
    return XvQueryImageSize(id, w, h, p, o);
}
int Put(ScreenRecord*, int sx, int sy, int dx, int dy, int sw, int sh, int dw, int dh, uint32_t id, const uint8_t* data,
        int width, int height, bool, XvRegion* clip, XvPortPrivate*) {
    XvBox box{dx, dy, dx + dw, dy + dh};
    int32_t x1 = sx, x2 = sx + sw, y1 = sy, y2 = sy + sh;
    // The source edges go in as whole pixels and come back as 16.16 fixed point, hence the shifts
    // below. Widths round up: an extent of 0x18000, one and a half columns, copies two. False
    // means nothing is visible, and the put still succeeds.
    if (!XvClipVideo(&box, &x1, &x2, &y1, &y2, clip, width, height)) return 0;
    // The size query takes these by pointer, so it gets copies and the row copy below keeps the
    // caller's width and height.
    uint16_t w = uint16_t(width), h = uint16_t(height);
    const int size = XvQueryImageSize(id, &w, &h, nullptr, nullptr);
    const XvSurface surface{SurfacePixels.data(), SurfaceWidth * 4, SurfaceWidth, SurfaceHeight};
    XvCopyImageRows(id, data, size_t(size), width, height, x1 >> 16, y1 >> 16, (x2 - x1 + 0xffff) >> 16,
                    (y2 - y1 + 0xffff) >> 16, surface);
    return 0;
}

XvAdaptorDesc* Device() {
    static XvAdaptorDesc d = [] {
        XvAdaptorDesc x{};
        x.type = XvWindows | XvImage | XvInput;
        x.name = "fuzz";
        x.encodings = {{0, "XV_IMAGE", 2048, 2048, 1, 1}};
        x.formats = {{24, 4}};
        x.ports = {nullptr};
        // Each id must be one XvBuiltInImage has an entry for, as the result is dereferenced at
        // once.
        for (uint32_t id : {0x32595559u, 0x30323449u, 0x32315659u, 0x34344149u, 0x41424752u})
            x.images.push_back(*XvBuiltInImage(id));
        x.ops.stopVideo = Ok;
        x.ops.setPortAttribute = Set;
        x.ops.getPortAttribute = Get;
        x.ops.queryBestSize = Best;
        x.ops.putImage = Put;
        x.ops.queryImageAttributes = Query;
        return x;
    }();
    return &d;
}

// Both ids stay zero until the first Screen() call fills them in, so that call has to come before
// a message is patched.
uint32_t PortId = 0;
ResourceId GcId = 0;

test::CoreScreen& Screen() {
    static test::CoreScreen* core = [] {
        auto* c = new test::CoreScreen(96, 64);
        if (!XvRegisterAdaptors(c->screen(), Device(), 1)) abort();
        PortId = XvQueryAdaptors(c->screen()).front()->baseId;
        c->NewGC(24, 0, {}, &GcId);
        return c;
    }();
    return *core;
}

void Put32(std::vector<uint8_t>& m, size_t at, uint32_t v) {
    // Stops at the end of the message instead of growing it, so short messages stay short: with 7
    // bytes and an offset of 5 only the two low bytes are written.
    for (int i = 0; i < 4 && at + size_t(i) < m.size(); ++i) m[at + size_t(i)] = uint8_t(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test::CoreScreen& core = Screen();
    const ResourceId windows[2] = {0x30, 0x31};
    for (int i = 0; i < 2; ++i) {
        int error = 0;
        WindowRecord* w = CreateXWindow(windows[i], core.root(), 10 * i, 5 * i, 50, 40, 0, 1, core.visual24(), &error);
        if (!w || !AddResource(windows[i], ResourceTypeWindow, w)) abort();
        MapWindow(w);
    }
    size_t at = 0;
    while (at < size) {
        const size_t length = data[at++];
        const size_t take = length < size - at ? length : size - at;
        std::vector<uint8_t> m(data + at, data + at + take);
        at += take;
        // A first byte with its top bit set sends the message unpatched, so unknown sub-ops and
        // ids are tried too. Otherwise the low two bits choose the sub-op: 0x05 becomes 1.
        if (m.size() > 1 && !(m[0] & 0x80)) {
            const uint8_t sub = m[0] & 3;
            m[0] = sub;
            // Read before Put32 overwrites bytes 1 to 4, so the input still decides which window
            // is used.
            const uint32_t window = windows[m.size() > 2 ? m[2] & 1 : 0];
            if (sub == 1) {
                Put32(m, 1, window);
                Put32(m, 5, PortId);
                Put32(m, 9, GcId);
            } else {
                Put32(m, 5, sub == 2 ? window : m.size() > 6 ? m[6] : 0);
                Put32(m, 9, PortId);
            }
        }
        HandleXvPut(m.data(), uint32_t(m.size()));
    }
    // The ids are fixed, so the windows must go before the next run creates them again.
    for (ResourceId id : windows) RemoveResource(id, ResourceTypeNone);
    return 0;
}
