#include "display/DisplayHandlers.h"
#include "display/DrawTarget.h"

#include "foundation/util/WireReader.h"
#include "foundation/util/XErrors.h"
#include "protocol/session/SessionServices.h"
#include "xserver/GC.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <cstring>
#include <vector>

namespace kvlc::display {

namespace {

namespace xs = kvlc::xserver;
using xs::DrawableHeader;

// Elements of a primitive, copied out of the (unaligned) message.
template <typename T>
std::vector<T> Elements(const uint8_t* p, uint32_t bytes) {
    std::vector<T> out(bytes / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), p, out.size() * sizeof(T));
    return out;
}

// The common drawing header, then the primitive from `dataOffset`; `draw` gets the target, the
// element bytes and their length.
template <typename Draw>
uint8_t Primitive(const uint8_t* body, uint32_t length, uint32_t dataOffset, Draw&& draw) {
    if (length < dataOffset) return BadLength;
    WireReader in(body, length);
    const xs::ResourceId drawableId = in.u32();
    const xs::ResourceId gcId = in.u32();
    DrawTarget t;
    if (uint8_t e = t.Prepare(drawableId, gcId)) return e;
    draw(t, body + dataOffset, length - dataOffset);
    return Success;
}

}  // namespace

uint8_t HandlePolyPoint(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        auto pts = Elements<xs::Point16>(p, n);
        t.gc()->ops->polyPoint(t.drawable(), t.gc(), 0, int(pts.size()), pts.data());
    });
}

uint8_t HandlePolyLine(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        auto pts = Elements<xs::Point16>(p, n);
        t.gc()->ops->polyLine(t.drawable(), t.gc(), 0, int(pts.size()), pts.data());
    });
}

uint8_t HandlePolySegment(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        auto segs = Elements<xs::Segment16>(p, n);
        t.gc()->ops->polySegment(t.drawable(), t.gc(), int(segs.size()), segs.data());
    });
}

uint8_t HandlePolyRectangle(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        auto rects = Elements<xs::XRectangle>(p, n);
        t.gc()->ops->polyRectangle(t.drawable(), t.gc(), int(rects.size()), rects.data());
    });
}

uint8_t HandlePolyFillRectangle(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        auto rects = Elements<xs::XRectangle>(p, n);
        t.gc()->ops->polyFillRectangle(t.drawable(), t.gc(), int(rects.size()), rects.data());
    });
}

uint8_t HandlePolyArc(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        auto arcs = Elements<xs::Arc16>(p, n);
        t.gc()->ops->polyArc(t.drawable(), t.gc(), int(arcs.size()), arcs.data());
    });
}

uint8_t HandlePolyFillArc(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        auto arcs = Elements<xs::Arc16>(p, n);
        t.gc()->ops->polyFillArc(t.drawable(), t.gc(), int(arcs.size()), arcs.data());
    });
}

uint8_t HandleFillPoly(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 9, [body](DrawTarget& t, const uint8_t* p, uint32_t n) {
        const int shape = body[8];
        auto pts = Elements<xs::Point16>(p, n);
        t.gc()->ops->fillPoly(t.drawable(), t.gc(), shape, 0, int(pts.size()), pts.data());
    });
}

uint8_t HandleCopyArea(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const xs::ResourceId srcId = in.u32(), dstId = in.u32(), gcId = in.u32();
    const int srcX = in.i16(), srcY = in.i16(), dstX = in.i16(), dstY = in.i16();
    const int width = in.u16(), height = in.u16();
    if (!in.ok()) return BadLength;
    DrawTarget t;
    if (uint8_t e = t.Prepare(dstId, gcId)) return e;
    DrawableHeader* src = t.drawable();
    if (srcId != dstId)
        if (uint8_t e = DrawTarget::LookupDrawable(srcId, &src)) return e;
    if (src->depth != t.drawable()->depth) return BadMatch;
    if (xs::Region* exposed = t.gc()->ops->copyArea(src, t.drawable(), t.gc(), srcX, srcY, width, height, dstX, dstY))
        xs::RegionFree(exposed);
    return Success;
}

uint8_t HandleClearArea(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const xs::ResourceId id = in.u32();
    const int x = in.i16(), y = in.i16(), width = in.u16(), height = in.u16();
    if (!in.ok()) return BadLength;
    xs::WindowRecord* window = nullptr;
    if (uint8_t e = LookupWindow(id, &window)) return e;
    xs::ScreenRecord* screen = window->drawable.screen;
    if (xs::IsRealized(window) && screen->procs.clearWindowArea)
        screen->procs.clearWindowArea(window, x, y, width, height, false);
    return Success;
}

}  // namespace kvlc::display
