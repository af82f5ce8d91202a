/*
 * Implements the scene calls on our own core, so that a test can run the same drawing here and on
 * the reference. Pixmaps are kept in a list whose positions are the scene indexes. Each drawing
 * call builds a fresh GC from its GCSetup through the create-GC message, validates it for the
 * target, runs one operation and removes the GC again, so no graphics state carries over between
 * calls.
 */
#include "CoreFixture.h"
#include "DrawingScene.h"

#include "xserver/Software.h"

namespace kvlc::xserver::test {

namespace {

class CoreScene : public DrawingScene {
public:
    const char* Name() const override { return "core"; }

    // Entries are never removed from the list, so an index stays valid for the life of the scene.
    int NewPixmap(int width, int height, int depth) override {
        ResourceId id;
        PixmapRecord* p = core_.NewPixmap(width, height, depth, &id);
        pixmaps_.push_back({p, id});
        return int(pixmaps_.size() - 1);
    }

    void PutImage(int pixmap, const GCSetup& gcSetup, int format, int x, int y, int width, int height, int leftPad,
                  const std::vector<uint8_t>& data) override {
        DrawableHeader* d = &pixmaps_[pixmap].p->drawable;
        WithGC(d, gcSetup, [&](GCRecord* gc) {
            // Format 0 is a bitmap and so has depth 1 whatever the target; the other formats carry
            // the target's own depth.
            gc->ops->putImage(d, gc, format == 0 ? 1 : d->depth, x, y, width, height, leftPad, format, data.data());
        });
    }

    void FillRectangles(int pixmap, const GCSetup& gcSetup, const std::vector<Rect>& rects) override {
        DrawableHeader* d = &pixmaps_[pixmap].p->drawable;
        std::vector<XRectangle> xr(rects.size());
        for (size_t i = 0; i < rects.size(); ++i)
            xr[i] = XRectangle{rects[i].x, rects[i].y, rects[i].width, rects[i].height};
        WithGC(d, gcSetup, [&](GCRecord* gc) { gc->ops->polyFillRectangle(d, gc, int(xr.size()), xr.data()); });
    }

    std::vector<Rect> CopyArea(int src, int dst, const GCSetup& gcSetup, int sx, int sy, int w, int h, int dx,
                               int dy) override {
        DrawableHeader* s = &pixmaps_[src].p->drawable;
        DrawableHeader* d = &pixmaps_[dst].p->drawable;
        Region* exposed = nullptr;
        // The pointer stays null if no GC could be made, and Take turns null into an empty list.
        WithGC(d, gcSetup, [&](GCRecord* gc) { exposed = gc->ops->copyArea(s, d, gc, sx, sy, w, h, dx, dy); });
        return Take(exposed);
    }

    std::vector<Rect> CopyPlane(int src, int dst, const GCSetup& gcSetup, int sx, int sy, int w, int h, int dx, int dy,
                                uint32_t plane) override {
        DrawableHeader* s = &pixmaps_[src].p->drawable;
        DrawableHeader* d = &pixmaps_[dst].p->drawable;
        Region* exposed = nullptr;
        WithGC(d, gcSetup, [&](GCRecord* gc) { exposed = gc->ops->copyPlane(s, d, gc, sx, sy, w, h, dx, dy, plane); });
        return Take(exposed);
    }

    std::vector<uint32_t> Read(int pixmap) override {
        DrawableHeader* d = &pixmaps_[pixmap].p->drawable;
        std::vector<uint32_t> out(size_t(d->width) * d->height);
        for (int y = 0; y < d->height; ++y)
            for (int x = 0; x < d->width; ++x) out[size_t(y) * d->width + x] = core_.Pixel(d, x, y);
        return out;
    }

private:
    struct Pix {
        PixmapRecord* p;
        ResourceId id;
    };

    // The lambda may use the GC only during the call, as it is removed right afterwards.
    template <typename F>
    void WithGC(DrawableHeader* d, const GCSetup& s, F&& draw) {
        Bytes v;
        uint32_t mask = GCFunction | GCPlaneMask | GCForeground | GCBackground | GCFillStyle | GCTileStipXOrigin |
                        GCTileStipYOrigin | GCGraphicsExposures;
        // Values follow in ascending mask-bit order, which is why the optional tile and stipple
        // come between the fill style and the tile origin.
        v.u8(s.function).u32(s.planeMask).u32(s.foreground).u32(s.background).u8(s.fillStyle);
        if (s.tile >= 0) {
            mask |= GCTile;
            v.u8(0).u32(pixmaps_[s.tile].id);
        }
        if (s.stipple >= 0) {
            mask |= GCStipple;
            v.u32(pixmaps_[s.stipple].id);
        }
        v.u16(uint16_t(s.tileOriginX)).u16(uint16_t(s.tileOriginY)).u8(s.graphicsExposures);
        if (!s.clip.empty()) {
            mask |= GCClipXOrigin | GCClipYOrigin | GCClipBoxList;
            v.u16(uint16_t(s.clipOriginX)).u16(uint16_t(s.clipOriginY));
            // Clip boxes travel as two corners, not as a size: x 74 with width 26 is sent as 74
            // and 100. The casts keep the bits of negative coordinates, so -2 goes out as 65534.
            for (const Rect& r : s.clip)
                v.u16(uint16_t(r.x)).u16(uint16_t(r.y)).u16(uint16_t(r.x + r.width)).u16(uint16_t(r.y + r.height));
        }
        ResourceId id;
        GCRecord* gc = core_.NewGC(d->depth, mask, v.bytes, &id);
        if (!gc) return;
        // Validation fits the GC's operations to this drawable, so it has to precede the draw.
        ValidateGCIfNeeded(d, gc);
        draw(gc);
        RemoveResource(id, ResourceTypeNone);
    }

    // Takes over the region and frees it; corners become sizes again, so x1 74 and x2 100 give
    // width 26.
    static std::vector<Rect> Take(Region* r) {
        std::vector<Rect> out;
        if (!r) return out;
        for (const Box& b : BoxesOf(r)) out.push_back({b.x1, b.y1, uint16_t(b.x2 - b.x1), uint16_t(b.y2 - b.y1)});
        RegionFree(r);
        return out;
    }

    CoreScreen core_;
    std::vector<Pix> pixmaps_;
};

}  // namespace

std::unique_ptr<DrawingScene> NewCoreScene() { return std::make_unique<CoreScene>(); }

}  // namespace kvlc::xserver::test
