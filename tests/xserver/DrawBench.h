// Test bench for the drawing operations: the same GC state and call on one of our pixmaps and on a
// pixmap of the reference X server, then the pixels compared.
#pragma once

#include "CoreFixture.h"
#include "XReference.h"

#include <catch2/catch.hpp>

#include "foundation/util/AppliedSettings.h"

#include "xserver/GC.h"
#include "xserver/Pixmap.h"
#include "xserver/Privates.h"
#include "xserver/Polygons.h"
#include "xserver/Region.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/Software.h"
#include "xserver/WideLines.h"
#include "xserver/ZeroLines.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace drawbench {

using namespace kvlc::xserver;
using kvlc::xserver::test::GCSetup;
using kvlc::xserver::test::Rect;

// A one-line summary to label a failing case. Dashes and clip appear only as counts, and text
// beyond the buffer is cut off.
inline std::string Describe(const GCSetup& s) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "fn %d fg %06x bg %06x lw %d style %d cap %d join %d fill %d rule %d arc %d dashoff %d ndash %zu "
                  "clip %zu",
                  s.function, s.foreground, s.background, s.lineWidth, s.lineStyle, s.capStyle, s.joinStyle,
                  s.fillStyle, s.fillRule, s.arcMode, s.dashOffset, s.dashes.size(), s.clip.size());
    return buf;
}

// Call Begin first: it clears both pixmaps and gives both sides the same state, and until then
// Gc() is null. The test then draws once through Gc() on Drawable() and once through Ref(), and
// ExpectSame or Compare checks the pixels. Another Begin starts the next case on the same pixmaps.
class Bench {
public:
    // A pixmap of depth 24, or of 8 (the patterns then take its depth too).
    Bench(int width, int height, int depth = 24)
        : width_(width), height_(height), depth_(depth), ref_(width, height, false, depth) {
        screen_ = core_.screen();
        // The reference server draws width-1 lines as wide lines, and breaks Bresenham ties the
        // same way in every octant.
        DraftMode = 0;
        *static_cast<uint32_t*>(PrivateSlice(screen_->privateArea, &ZeroLineBiasKey)) = 0;
        pixmap_ = core_.NewPixmap(width, height, depth);
        REQUIRE(pixmap_);
        tile_ = MakePattern(depth);
        stipple_ = MakePattern(1);
    }
    // Runs before the members are destroyed, so the screen's procedures still work here. The main
    // pixmap is not released because it is a registered resource, which the core's own teardown
    // removes.
    ~Bench() {
        if (gc_) DeleteGC(gc_, 0);
        if (tile_) screen_->procs.releasePixmap(tile_);
        if (stipple_) screen_->procs.releasePixmap(stipple_);
    }
    DrawableHeader* Drawable() { return &pixmap_->drawable; }
    kvlc::xserver::test::CoreScreen& Core() { return core_; }
    GCRecord* Gc() { return gc_; }
    xref::Reference& Ref() { return ref_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

    void Begin(const GCSetup& s, uint32_t clearPixel = 0x202020) {
        // Cuts the colour to what the pixmap can store, so that later comparisons with clear_
        // hold: 0x202020 becomes 0x20 at depth 8.
        clearPixel &= DepthMask();
        clear_ = clearPixel;
        // A new GC for every case keeps dashes, clip or fill state of the previous one from
        // leaking in.
        if (gc_) DeleteGC(gc_, 0);
        gc_ = AllocGC(screen_, depth_);
        gc_->changes = GCAllComponents;  // as a created GC: everything validated once
        SoftwareInitGC(gc_);
        GCValue fg;
        fg.value = clearPixel;
        ChangeGCValues(gc_, GCForeground, &fg);
        // This first validation serves the clearing fill, which must run before the case's
        // function, plane mask and clip are set, or they would alter or limit it.
        ValidateGCForDrawable(&pixmap_->drawable, gc_);
        XRectangle all{0, 0, uint16_t(width_), uint16_t(height_)};
        gc_->ops->polyFillRectangle(&pixmap_->drawable, gc_, 1, &all);
        std::vector<GCValue> v;
        auto add = [&](uint64_t value) {
            GCValue g;
            g.value = value;
            v.push_back(g);
        };
        auto addp = [&](void* p) {
            GCValue g;
            g.pointer = p;
            v.push_back(g);
        };
        // Values in component bit order.
        add(uint64_t(s.function));
        add(s.planeMask);
        add(s.foreground);
        add(s.background);
        add(uint64_t(s.lineWidth));
        add(uint64_t(s.lineStyle));
        add(uint64_t(s.capStyle));
        add(uint64_t(s.joinStyle));
        add(uint64_t(s.fillStyle));
        add(uint64_t(s.fillRule));
        // The patterns are set in every case; the fill style decides whether they are used.
        addp(tile_);
        addp(stipple_);
        add(xref::PatternOriginX);
        add(xref::PatternOriginY);
        add(uint64_t(s.dashOffset));
        add(uint64_t(s.arcMode));
        // One value is taken for each mask bit, from the lowest up: sixteen bits here, sixteen
        // values above. A component added to one must be added to the other at the matching
        // position.
        ChangeGCValues(gc_,
                       GCFunction | GCPlaneMask | GCForeground | GCBackground | GCLineWidth | GCLineStyle | GCCapStyle |
                           GCJoinStyle | GCFillStyle | GCFillRule | GCTile | GCStipple | GCTileStipXOrigin |
                           GCTileStipYOrigin | GCDashOffset | GCArcMode,
                       v.data());
        if (!s.dashes.empty()) {
            // An X server keeps an odd list given twice; the session's GC carries it that way.
            std::vector<uint8_t> d = s.dashes;
            // A list of {5} becomes {5, 5}, and three entries become six.
            if (d.size() & 1) d.insert(d.end(), s.dashes.begin(), s.dashes.end());
            // Allocated with malloc because a GC's dash list is released with free. The shared
            // default list is not on the heap and must not be freed.
            auto* list = static_cast<uint8_t*>(std::malloc(d.size()));
            std::memcpy(list, d.data(), d.size());
            if (gc_->dashList != DefaultDashList) std::free(gc_->dashList);
            gc_->dashList = list;
            gc_->dashCount = uint16_t(d.size());
            // The list was replaced without going through ChangeGCValues, so the change has to be
            // flagged by hand for validation to see it.
            gc_->changes |= GCDashList;
        }
        if (!s.clip.empty()) {
            std::vector<XRectangle> rects;
            for (const auto& c : s.clip) rects.push_back(XRectangle{c.x, c.y, c.width, c.height});
            Region* r = RegionFromRectangles(uint32_t(rects.size()), rects.data(), 0);
            GCValue org[2];
            // Clip rectangles are relative to this origin: with an origin of -16, a rectangle at x
            // 132 starts at pixmap column 116.
            org[0].value = uint64_t(s.clipOriginX);
            org[1].value = uint64_t(s.clipOriginY);
            ChangeGCValues(gc_, GCClipXOrigin | GCClipYOrigin, org);
            gc_->funcs->setClip(gc_, 2, r, 0);
        }
        // The second validation picks up the case's values, dashes and clip, so the GC is ready
        // when the test draws.
        ValidateGCForDrawable(&pixmap_->drawable, gc_);
        ref_.Begin(s, clearPixel);
    }

    // Here the stride counts bytes. At depth 24 the top byte of each word is not part of the pixel
    // and is masked off.
    uint32_t OurPixel(int x, int y) const {
        const char* row = static_cast<const char*>(pixmap_->pixels) + ptrdiff_t(y) * pixmap_->stride;
        if (depth_ <= 8) return uint8_t(row[x]);
        return reinterpret_cast<const uint32_t*>(row)[x] & 0xffffff;
    }

    // Number of pixels that differ from the reference; the first few and a picture go to *report.
    int Compare(std::string* report) {
        // Reads the reference back once, then walks both images row by row while tracking the
        // bounding box of the differences.
        const std::vector<uint32_t> theirs = ref_.Pixels();
        int diffs = 0, minx = width_, miny = height_, maxx = -1, maxy = -1;
        std::string out;
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                if (theirs[size_t(y) * width_ + x] != OurPixel(x, y)) {
                    // Only the first eight differences are spelled out, but all are counted.
                    if (diffs < 8) {
                        char buf[80];
                        std::snprintf(buf, sizeof buf, " (%d,%d) ours %06x ref %06x", x, y, OurPixel(x, y),
                                      theirs[size_t(y) * width_ + x]);
                        out += buf;
                    }
                    ++diffs;
                    minx = std::min(minx, x);
                    miny = std::min(miny, y);
                    maxx = std::max(maxx, x);
                    maxy = std::max(maxy, y);
                }
            }
        }
        // The picture is drawn only when the differences fit in 60 columns by 40 rows. The check
        // on diffs is needed because the untouched bounds give a negative size, which would pass
        // the limits.
        if (diffs && maxx - minx < 60 && maxy - miny < 40) {
            out += "\nours / reference around the differences:\n";
            // Two pixels of margin are added on each side and clamped to the pixmap: differences
            // in columns 0 to 3 show columns 0 to 5.
            for (int y = std::max(0, miny - 2); y <= std::min(height_ - 1, maxy + 2); ++y) {
                for (int x = std::max(0, minx - 2); x <= std::min(width_ - 1, maxx + 2); ++x)
                    out += OurPixel(x, y) == clear_ ? '.' : '#';
                out += "   ";
                for (int x = std::max(0, minx - 2); x <= std::min(width_ - 1, maxx + 2); ++x)
                    out += theirs[size_t(y) * width_ + x] == clear_ ? '.' : '#';
                out += '\n';
            }
        }
        // Without differences the report is overwritten with an empty string.
        if (report) *report = out;
        return diffs;
    }

private:
    uint32_t DepthMask() const { return depth_ >= 24 ? 0xffffff : (1u << depth_) - 1; }

    // Fills a pixmap with the pattern that xref::PatternPixel defines. The caller owns the result,
    // which is null if allocation fails.
    PixmapRecord* MakePattern(int depth) {
        PixmapRecord* p = screen_->procs.newPixmap(screen_, xref::PatternWidth, xref::PatternHeight, depth, 0);
        if (!p) return nullptr;
        for (int y = 0; y < xref::PatternHeight; ++y) {
            char* bytes = static_cast<char*>(p->pixels) + y * p->stride;
            auto* row = reinterpret_cast<uint32_t*>(bytes);
            for (int x = 0; x < xref::PatternWidth; ++x) {
                const uint32_t v = xref::PatternPixel(depth, x, y);
                // At depth 1 a whole row lives in the first 32-bit word, so the pattern may be at
                // most 32 pixels wide. Pixel x is bit x: a set pixel at x 3 turns on 0x8 and
                // leaves the other bits alone.
                if (depth == 1)
                    row[0] = (row[0] & ~(1u << x)) | (v << x);
                else if (depth == 8)
                    bytes[x] = char(v);
                else
                    row[x] = v;
            }
        }
        return p;
    }

    int width_, height_, depth_;
    // Must be declared before anything that needs a live screen during construction; the
    // constructor body takes its screen pointer from here.
    kvlc::xserver::test::CoreScreen core_;
    xref::Reference ref_;
    ScreenRecord* screen_ = nullptr;
    PixmapRecord* pixmap_ = nullptr;
    PixmapRecord* tile_ = nullptr;
    PixmapRecord* stipple_ = nullptr;
    GCRecord* gc_ = nullptr;
    uint32_t clear_ = 0;
};

// Checks that the drawing gave the reference's pixels; returns the number of differences.
inline int ExpectSame(Bench& b, const std::string& what) {
    std::string report;
    const int diffs = b.Compare(&report);
    // The message is attached to the check that follows in this scope. CHECK lets the test go on
    // after a mismatch, so the caller can use the returned count.
    INFO(what << report);
    CHECK(diffs == 0);
    return diffs;
}

}  // namespace drawbench
