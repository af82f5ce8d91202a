// Drawing operations with arbitrary GC state and coordinates, as the session's messages may
// carry them: nothing may write outside the pixmap or loop without end.
#include "CoreFixture.h"
#include "FuzzInput.h"

#include "xserver/Arcs.h"
#include "xserver/Software.h"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

// Turns one input into one drawing request. Bytes are taken in a fixed order: depth, GC values,
// dash list, operation, coordinates, so moving a read changes the meaning of the bytes after it.
// The GC is filled first, then validated against a 33 by 21 pixmap, and then one entry of its ops
// table is called. GC and pixmap are made for this input and given back at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    CoreScreen* core = &FuzzScreen();
    FuzzInput in{data, size};
    const int depth = (in.U8() & 1) ? 8 : 24;
    PixmapRecord* pixmap = core->screen()->procs.newPixmap(core->screen(), 33, 21, depth, 0);
    GCRecord* gc = AllocGC(core->screen(), depth);
    if (!pixmap || !gc) return 0;
    gc->changes = GCAllComponents;
    SoftwareInitGC(gc);
    // Values are packed in ascending order of the mask's bits, not in the order the mask is
    // written, so a new component must go in at its bit's place.
    GCValue v[10];
    v[0].value = in.U8() & 15;         // function
    // The byte is repeated in three places: 0xAB becomes 0xABABAB, which gives depth 8 and depth
    // 24 the same pattern.
    v[1].value = in.U8() * 0x010101u;  // foreground
    v[2].value = in.U8() & 31;         // line width
    v[3].value = in.U8() % 3;          // line style
    v[4].value = in.U8() & 3;          // cap
    v[5].value = in.U8() % 3;          // join
    v[6].value = in.U8() & 1;          // fill rule
    v[7].value = in.U16();             // dash offset
    v[8].value = in.U8() & 1;          // arc mode
    ChangeGCValues(gc,
                   GCFunction | GCForeground | GCLineWidth | GCLineStyle | GCCapStyle | GCJoinStyle | GCFillRule |
                       GCDashOffset | GCArcMode,
                   v);
    const int ndash = int(in.U8() % 5);
    if (ndash) {
        auto* list = static_cast<uint8_t*>(std::malloc(size_t(ndash)));
        // Dash lengths are stored raw, so zeros and even a list made only of zeros can reach the
        // line and arc code.
        for (int i = 0; i < ndash; ++i) list[i] = uint8_t(in.U8());
        gc->dashList = list;
        gc->dashCount = uint16_t(ndash);
        // The list was set on the GC directly, not through ChangeGCValues, so its change bit has
        // to be added by hand before validation.
        gc->changes |= GCDashList;
    }
    ValidateGCForDrawable(&pixmap->drawable, gc);
    const int op = int(in.U8() % 7);
    const int mode = int(in.U8() & 1);
    const int count = int(in.U8() % 9);
    // Six words per item fit the largest type, Arc16. Points need two and rectangles four, so up
    // to 8 items stay within the 48 words whichever case reads them.
    std::vector<int16_t> words(size_t(count) * 6);
    for (auto& w : words) w = int16_t(in.U16());
    auto* pts = reinterpret_cast<Point16*>(words.data());
    switch (op) {
        case 0: gc->ops->polyPoint(&pixmap->drawable, gc, mode, count, pts); break;
        case 1: gc->ops->polyLine(&pixmap->drawable, gc, mode, count, pts); break;
        case 2: gc->ops->polySegment(&pixmap->drawable, gc, count, reinterpret_cast<Segment16*>(words.data())); break;
        case 3:
            gc->ops->polyRectangle(&pixmap->drawable, gc, count, reinterpret_cast<XRectangle*>(words.data()));
            break;
        // The shape is 0 or 2, X's Complex or Convex, so points that form no convex polygon may
        // still be announced as one.
        case 4: gc->ops->fillPoly(&pixmap->drawable, gc, mode * 2, 0, count, pts); break;
        case 5: {
            // Arcs of moderate size keep one run short.
            auto* arcs = reinterpret_cast<Arc16*>(words.data());
            for (int i = 0; i < count; ++i) {
                arcs[i].width %= 300;
                arcs[i].height %= 300;
            }
            gc->ops->polyArc(&pixmap->drawable, gc, count, arcs);
            break;
        }
        default: {
            auto* arcs = reinterpret_cast<Arc16*>(words.data());
            for (int i = 0; i < count; ++i) {
                // Sizes end up in 0 to 1999, for example 65535 becomes 1535. Positions stay
                // arbitrary, so most of an arc may lie off the pixmap.
                arcs[i].width %= 2000;
                arcs[i].height %= 2000;
            }
            gc->ops->polyFillArc(&pixmap->drawable, gc, count, arcs);
            break;
        }
    }
    DeleteGC(gc, 0);
    core->screen()->procs.releasePixmap(pixmap);
    return 0;
}
