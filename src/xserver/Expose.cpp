/*
 * Paints the areas that changes in the window tree uncover. ProcessPendingExposures walks a tree
 * that carries validation data, painting borders and passing each window's exposed region to the
 * screen's exposeWindow. The installed ExposeWindowRegion goes on to paintWindowArea, which is
 * PaintWindowRegion, filling rectangles with a scratch GC. The steps call one another through the
 * screen's procedure table, which InstallWindowTreeProcedures fills, and their regions are in
 * absolute coordinates.
 */
#include "xserver/GC.h"
#include "xserver/Pixmap.h"
#include "xserver/Screen.h"
#include "xserver/Software.h"
#include "xserver/Window.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace kvlc::xserver {

void ProcessPendingExposures(WindowRecord* window) {
    ScreenRecord* screen = window->drawable.screen;
    auto expose = screen ? screen->procs.exposeWindow : nullptr;
    for (WindowRecord* w = window; w;) {
        bool descend = false;
        // The marker owns no regions and is not freed, so it is told apart first.
        if (w->valdata == UnmapValidationMarker) {
            w->valdata = nullptr;
        } else if (PendingValidation* v = w->valdata) {
            descend = true;
            if (RegionNotEmpty(&v->borderExposed) && screen && screen->procs.paintWindowArea)
                screen->procs.paintWindowArea(w, &v->borderExposed, PaintBorder);
            RegionUninit(&v->borderExposed);
            if (expose) expose(w, &v->exposed);
            RegionUninit(&v->exposed);
            if (v->borderVisible) RegionFree(v->borderVisible);
            std::free(v);
            w->valdata = nullptr;
        }
        // Children are visited only below a window that had validation data; other subtrees are
        // passed over.
        if (descend && w->firstChild) {
            w = w->firstChild;
            continue;
        }
        while (w != window && !w->nextSib) w = w->parent;
        w = w == window ? nullptr : w->nextSib;
    }
}

void ExposeWindowRegion(WindowRecord* window, Region* region) {
    if (!region || !RegionNotEmpty(region)) return;
    ScreenRecord* screen = window->drawable.screen;
    if (screen && screen->procs.paintWindowArea) screen->procs.paintWindowArea(window, region, PaintBackground);
    // The caller's region is left empty, with nothing more to expose.
    RegionMakeEmpty(region);
}

void PaintWindowRegion(WindowRecord* window, Region* region, int what) {
    ScreenRecord* screen = window->drawable.screen;
    if (!screen || !RegionNotEmpty(region)) return;
    // A parent-relative background is taken from the nearest ancestor with one of its own, whose
    // origin also places the tile.
    WindowRecord* bgWindow = window;
    while (BackgroundStateOf(bgWindow) == BackgroundParentRelative && bgWindow->parent) bgWindow = bgWindow->parent;
    DrawableHeader* target;
    int offX, offY;
    bool solid;
    PixelOrPixmap fill;
    if (what == PaintBackground) {
        target = &window->drawable;
        offX = window->drawable.x;
        offY = window->drawable.y;
        if ((bgWindow->state & WindowState::InhibitBackgroundPaint) || BackgroundStateOf(bgWindow) == BackgroundNone ||
            BackgroundStateOf(bgWindow) == BackgroundParentRelative)
            return;
        solid = BackgroundStateOf(bgWindow) == BackgroundPixel;
        fill = bgWindow->background;
    } else {
        solid = window->state & WindowState::BorderIsPixel;
        fill = window->border;
        // The border lies outside the window's own area, so it is drawn on the pixmap behind the
        // window.
        if (!screen->procs.windowPixmap) return;
        PixmapRecord* pixmap = screen->procs.windowPixmap(window);
        if (!pixmap) return;
        target = &pixmap->drawable;
        offX = pixmap->screenX;
        offY = pixmap->screenY;
    }
    // The tile lines up with the window that owns it: an owner at x 100 and a target at 130 give
    // tileX -30.
    int tileX = bgWindow->drawable.x - offX, tileY = bgWindow->drawable.y - offY;
    if (!solid && !fill.pixmap) return;

    GCValue values[5];
    uint32_t mask;
    if (solid) {
        uint32_t pixel = fill.pixel;
        if (target->depth == 32) {
            // A 24-bit window, or one of depth 32 below a 24-bit ancestor other than the root, is
            // made opaque: 0x00336699 becomes 0xff336699.
            bool alpha = window->drawable.depth == 24;
            if (!alpha && window->drawable.depth == 32)
                for (WindowRecord* a = window->parent; a && a->parent && !alpha; a = a->parent)
                    alpha = a->drawable.depth == 24;
            if (alpha) pixel |= 0xff000000u;
        }
        values[0].value = 3;
        values[1].value = pixel;
        values[2].value = FillSolid;
        mask = GCFunction | GCForeground | GCFillStyle;
    } else {
        // Values must follow the mask bits from lowest to highest. The origins pass as 16 bits, so
        // -30 is stored as 65506.
        values[0].value = 3;
        values[1].value = FillTiled;
        values[2].pointer = fill.pixmap;
        values[3].value = uint64_t(uint16_t(tileX));
        values[4].value = uint64_t(uint16_t(tileY));
        mask = GCFunction | GCFillStyle | GCTile | GCTileStipXOrigin | GCTileStipYOrigin;
    }
    long count = RegionBoxCount(region);
    std::vector<XRectangle> rects;
    try {
        rects.resize(size_t(count));
    } catch (const std::bad_alloc&) {
        return;
    }
    // Borrowed last, so the early returns above have nothing to give back.
    GCRecord* gc = BorrowScratchGC(target->depth, screen);
    if (!gc) return;
    ChangeGCValues(gc, mask, values);
    ValidateGCForDrawable(target, gc);
    const Box* boxes = RegionBoxesOrExtents(region);
    for (long i = 0; i < count; ++i)
        rects[i] = XRectangle{int16_t(boxes[i].x1 - offX), int16_t(boxes[i].y1 - offY),
                              uint16_t(boxes[i].x2 - boxes[i].x1), uint16_t(boxes[i].y2 - boxes[i].y1)};
    if (gc->ops && gc->ops->polyFillRectangle) gc->ops->polyFillRectangle(target, gc, int(count), rects.data());
    ReturnScratchGC(gc);
}

void ClearWindowToBackground(WindowRecord* w, int x, int y, int width, int height, bool generateExposures) {
    int x1 = w->drawable.x + x, y1 = w->drawable.y + y;
    // A width or height of 0 reaches to the window's edge: a window at x 100, 50 wide, cleared
    // from x 20 covers 120 to 150.
    int x2 = width ? x1 + width : w->drawable.x + w->drawable.width;
    int y2 = height ? y1 + height : w->drawable.y + w->drawable.height;
    const Box& e = w->clipList.extents;
    // Clipping to the extents first also keeps the values within Box's 16 bits.
    x1 = std::max<int>(x1, e.x1);
    y1 = std::max<int>(y1, e.y1);
    x2 = std::min<int>(x2, e.x2);
    y2 = std::min<int>(y2, e.y2);
    Region region;
    if (x1 < x2 && y1 < y2) {
        region.extents = Box{int16_t(x1), int16_t(y1), int16_t(x2), int16_t(y2)};
        region.data = nullptr;
    } else {
        region.extents = EmptyBox;
        region.data = &EmptyRegionData;
    }
    if (!RegionIntersect(&region, &region, &w->clipList)) RegionMarkBroken(&region);
    ScreenRecord* screen = w->drawable.screen;
    if (screen) {
        // The installed exposeWindow paints the background too, so only one branch runs; without
        // exposures a window that has no background is left alone.
        if (generateExposures) {
            if (screen->procs.exposeWindow) screen->procs.exposeWindow(w, &region);
        } else if (BackgroundStateOf(w) != BackgroundNone && screen->procs.paintWindowArea) {
            screen->procs.paintWindowArea(w, &region, PaintBackground);
        }
    }
    RegionUninit(&region);
}

void InstallWindowTreeProcedures(ScreenRecord* screen) {
    ScreenProcedures& p = screen->procs;
    p.recomputeClips = RecomputeClipTree;
    p.exposeWindow = ExposeWindowRegion;
    p.clearWindowArea = ClearWindowToBackground;
    p.paintWindowArea = PaintWindowRegion;
    p.markWindowForRecompute = MarkWindowForRecompute;
    p.markOverlappedSiblings = MarkOverlappedSiblings;
    p.layerWindow = GetFirstChild;
    p.processExposures = ProcessPendingExposures;
    p.markUnrealized = MarkUnrealizedWindow;
    InstallWindowMoveProcedures(screen);
}

}  // namespace kvlc::xserver
