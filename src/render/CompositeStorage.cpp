/*
 * Gives redirected windows a pixmap of their own, keeps those pixmaps in step with the window
 * tree, and copies what was drawn in them into the parent's pixmap. The screen's procedures are
 * wrapped, so moves, resizes and reparenting pass through here on their way to the layer below.
 * Damage on a redirected window sets flags up the tree; PaintDamagedChildren later follows them
 * down and copies. A resize has a fixed order: CompositeBeforeConfigure sets the old pixmap aside,
 * CompositeMoveWindowBits copies from it, and the outer configure wrapper releases it.
 */
#include "render/Composite.h"
#include "render/Damage.h"
#include "render/PictFormats.h"
#include "render/PictureLayer.h"

#include "foundation/util/AppliedSettings.h"
#include "xserver/GC.h"
#include "xserver/ParallelComposite.h"
#include "xserver/Pixmap.h"

#include <pixman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace kvlc::render {

using namespace xserver;

namespace {

// Ids of windows whose border must be painted into a new pixmap once their clips are valid.
std::vector<ResourceId> PendingBorders;

// Queues the id rather than the pointer, so a window destroyed before the repaint is simply not
// found by RunPendingBorderRepaints.
void QueueBorderRepaint(WindowRecord* window) {
    try {
        PendingBorders.push_back(window->drawable.id);
    } catch (const std::bad_alloc&) {
        // The border stays as the copy from the parent left it.
    }
}

// A scratch GC of the depth including inferiors, validated for the drawable; null without one.
GCRecord* InferiorsGC(int depth, ScreenRecord* screen, DrawableHeader* target) {
    GCRecord* gc = BorrowScratchGC(depth, screen);
    if (!gc) return nullptr;
    GCValue mode;
    mode.value = 1;
    // The mode must be set before validation, which works out the GC's clip from it.
    ChangeGCValues(gc, GCSubwindowMode, &mode);
    ValidateGCForDrawable(target, gc);
    return gc;
}

void CopyArea(GCRecord* gc, DrawableHeader* src, DrawableHeader* dst, int srcX, int srcY, int width, int height,
              int dstX, int dstY) {
    if (gc->ops && gc->ops->copyArea)
        if (Region* exposed = gc->ops->copyArea(src, dst, gc, srcX, srcY, width, height, dstX, dstY))
            RegionFree(exposed);
}

// Stops at the first ancestor already marked. This relies on a rule: a window with the flag has
// marked ancestors up to the root. Code that changes parents must restore it, as
// CompositeWindowReparented does.
void MarkAncestorsDamaged(WindowRecord* from) {
    for (WindowRecord* w = from; w && !(w->state & CompositeState::DescendantsDamaged); w = w->parent)
        w->state |= CompositeState::DescendantsDamaged;
}

pixman_format_code_t ImageFormat(const PixmapRecord* pixmap) {
    switch (pixmap->drawable.bitsPerPixel) {
        case 8: return PIXMAN_c8;
        case 16: return PIXMAN_r5g6b5;
        case 32: return PIXMAN_a8r8g8b8;
        default: return pixman_format_code_t(0);
    }
}

// The image wraps the pixmap's own memory, so the pixmap must outlive it. The caller drops it with
// pixman_image_unref, which leaves the pixels alone.
pixman_image_t* ImageOf(PixmapRecord* pixmap) {
    const pixman_format_code_t format = ImageFormat(pixmap);
    if (!format || !pixmap->pixels) return nullptr;
    return pixman_image_create_bits(format, pixmap->drawable.width, pixmap->drawable.height,
                                    static_cast<uint32_t*>(pixmap->pixels), pixmap->stride);
}

// 8-bit window into 8-bit parent: plain row copies; another depth into an 8-bit parent clears it.
void CopyIntoIndexedParent(PixmapRecord* source, PixmapRecord* destination, Region* region) {
    const Box* boxes = RegionBoxesOrExtents(region);
    const long count = RegionNotEmpty(region) ? RegionBoxCount(region) : 0;
    // Offset from a destination column to the source column. With the parent's pixmap at screen x
    // 0 and the window's at 100, dx is -100: column 130 reads source column 30, and -dx = 100 is
    // the first column the source covers.
    const int dx = destination->screenX - source->screenX, dy = destination->screenY - source->screenY;
    const bool copy = source->drawable.bitsPerPixel == 8;
    auto* dst = static_cast<uint8_t*>(destination->pixels);
    const auto* src = static_cast<const uint8_t*>(source->pixels);
    for (long i = 0; i < count; ++i) {
        // Inside both pixmaps: the region comes from clips that lag a resize by a moment.
        int x1 = std::max<int>({boxes[i].x1, 0, -dx}), y1 = std::max<int>({boxes[i].y1, 0, -dy});
        int x2 = std::min<int>(boxes[i].x2, destination->drawable.width);
        int y2 = std::min<int>(boxes[i].y2, destination->drawable.height);
        // The source's far edge in destination coordinates: 50 wide with dx -100 ends at column
        // 150. Clearing reads no source, so it skips this limit.
        if (copy) {
            x2 = std::min<int>(x2, source->drawable.width - dx);
            y2 = std::min<int>(y2, source->drawable.height - dy);
        }
        if (x2 <= x1 || y2 <= y1) continue;
        for (int y = y1; y < y2; ++y) {
            uint8_t* row = dst + ptrdiff_t(y) * destination->stride + x1;
            if (copy)
                std::memcpy(row, src + ptrdiff_t(y + dy) * source->stride + x1 + dx, size_t(x2 - x1));
            else
                std::memset(row, 0, size_t(x2 - x1));
        }
    }
}

// Grey ramp: the palette of an 8-bit window whose colormap the layer cannot read.
bool AttachPalette(pixman_image_t* image) {
    // Pixman keeps the pointer to the palette, not a copy, so the table is static and outlives the
    // images.
    static pixman_indexed_t palette = [] {
        pixman_indexed_t p{};
        for (int i = 0; i < 256; ++i) p.rgba[i] = 0xff000000u | uint32_t(i) << 16 | uint32_t(i) << 8 | uint32_t(i);
        return p;
    }();
    pixman_image_set_indexed(image, &palette);
    return true;
}

// Calls the procedure the layer saved in the private, with the slot set back to it, then puts the
// layer's wrapper in the slot again.
template <typename Fn, typename R = void, typename... Args>
R CallWrapped(ScreenRecord* screen, Fn ScreenProcedures::*slot, Fn CompositeScreenPrivate::*saved, Fn self, R none,
              Args... args) {
    // The slot holds the lower procedure during the call, so a lower layer that wraps the same
    // slot finds its own procedure there. The private is used again afterwards and must survive
    // the call. An empty slot yields none.
    CompositeScreenPrivate* cs = GetCompositeScreen(screen);
    screen->procs.*slot = cs->*saved;
    R result = none;
    if constexpr (std::is_void_v<R>) {
        if (screen->procs.*slot) (screen->procs.*slot)(args...);
    } else {
        if (screen->procs.*slot) result = (screen->procs.*slot)(args...);
    }
    // Read back from the slot, because the called procedure may have put a different one there
    // while it ran.
    cs->*saved = screen->procs.*slot;
    screen->procs.*slot = self;
    if constexpr (!std::is_void_v<R>) return result;
}

template <typename Fn, typename... Args>
void CallWrappedVoid(ScreenRecord* screen, Fn ScreenProcedures::*slot, Fn CompositeScreenPrivate::*saved, Fn self,
                     Args... args) {
    CompositeScreenPrivate* cs = GetCompositeScreen(screen);
    screen->procs.*slot = cs->*saved;
    if (screen->procs.*slot) (screen->procs.*slot)(args...);
    cs->*saved = screen->procs.*slot;
    screen->procs.*slot = self;
}

}  // namespace

// Fills the new pixmap with what the parent shows at that place, so the window does not start from
// undefined pixels. Width and height include the border. Null means the pixmap could not be made;
// without a GC or formats it is returned unfilled.
PixmapRecord* NewRedirectPixmap(WindowRecord* window, int x, int y, int width, int height) {
    ScreenRecord* screen = window->drawable.screen;
    WindowRecord* parent = window->parent;
    PixmapRecord* pixmap = screen->procs.newPixmap(screen, width, height, window->drawable.depth, 2);
    if (!pixmap) return nullptr;
    pixmap->screenX = int16_t(x);
    pixmap->screenY = int16_t(y);
    const int srcX = x - parent->drawable.x, srcY = y - parent->drawable.y;
    // A core copy needs equal depths; other windows go through CompositePicture below, which
    // converts between the two formats.
    if (parent->drawable.depth == window->drawable.depth) {
        if (GCRecord* gc = InferiorsGC(window->drawable.depth, screen, &pixmap->drawable)) {
            CopyArea(gc, &parent->drawable, &pixmap->drawable, srcX, srcY, width, height, 0, 0);
            ReturnScratchGC(gc);
        }
        return pixmap;
    }
    PictureScreen* ps = GetPictureScreen(screen);
    PictFormatRecord* parentFormat = ps ? FindPictFormatForVisual(ps, parent->drawable.depth, WindowVisual(parent))
                                        : nullptr;
    PictFormatRecord* windowFormat = ps ? FindPictFormatForVisual(ps, window->drawable.depth, WindowVisual(window))
                                        : nullptr;
    if (!parentFormat || !windowFormat) return pixmap;
    const uint32_t inferiors = 1;
    int error = 0;
    PictureRecord* source = CreatePicture(0, &parent->drawable, parentFormat, CPSubwindowMode, &inferiors, &error);
    PictureRecord* destination = CreatePicture(0, &pixmap->drawable, windowFormat, 0, nullptr, &error);
    if (source && destination)
        CompositePicture(1, source, nullptr, destination, int16_t(srcX), int16_t(srcY), 0, 0, 0, 0, uint16_t(width),
                         uint16_t(height));
    if (source) FreePicture(source, 0);
    if (destination) FreePicture(destination, 0);
    return pixmap;
}

// Moves the window and the descendants that share its storage to the pixmap. The clips are not
// ready at this point, so borders are queued here and painted later by RunPendingBorderRepaints.
void SetSubtreePixmap(WindowRecord* window, PixmapRecord* pixmap) {
    ScreenProcedures& p = window->drawable.screen->procs;
    for (WindowRecord* w = window; w;) {
        // A redirected descendant keeps its own pixmap, so its whole subtree is passed over. The
        // starting window is exempt, because its storage is what changes.
        if (w != window && IsRedirected(w)) {
            w = NextPreOrder(w, window, false);
            continue;
        }
        p.assignWindowPixmap(w, pixmap);
        UpdateWindowSizeRegion(w);
        UpdateBorderSizeRegion(w);
        if (HasBorder(w)) QueueBorderRepaint(w);
        w = NextPreOrder(w, window, true);
    }
}

// Ends the redirection and puts the subtree back on the parent's pixmap; the window must have a
// parent. Its own pixmap is not released here: a caller fetches it beforehand and releases it
// afterwards, as CompositeWindowDestroyed does.
void SetParentPixmap(WindowRecord* window) {
    CompositeWindowPrivate* cw = CompositePrivateOf(window);
    if (cw && cw->damageRegistered) {
        DetachDamage(cw->damage);
        cw->damageRegistered = 0;
        ClearDamageRegion(cw->damage);
    }
    // Back in the parent the window occupies what the parent gave it, not its whole size.
    if (cw && !RegionCopy(&window->borderClip, &cw->borderClip)) RegionMakeEmpty(&window->borderClip);
    SetRedirectMode(window, 0);
    SetSubtreePixmap(window, window->drawable.screen->procs.windowPixmap(window->parent));
}

void RestoreWindowContents(WindowRecord* window, PixmapRecord* pixmap) {
    if (!window->parent || window->drawable.depth != window->parent->drawable.depth) return;
    const int bw = window->borderWidth;
    if (GCRecord* gc = InferiorsGC(window->drawable.depth, window->drawable.screen, &window->drawable)) {
        // The pixmap starts at the border's outer corner, the window's drawable inside it: with a
        // border of 2, pixmap pixel (2, 2) lands at window pixel (0, 0).
        CopyArea(gc, &pixmap->drawable, &window->drawable, bw, bw, window->drawable.width, window->drawable.height, 0,
                 0);
        ReturnScratchGC(gc);
    }
}

// Records that a copy is due; the copying waits for PaintDamagedChildren, so repeated drawing does
// not copy each time.
void ReportRedirectDamage(DamageRecord* damage, Region*, void* closure) {
    auto* window = static_cast<WindowRecord*>(closure);
    CompositeWindowPrivate* cw = CompositePrivateOf(window);
    // Many rectangles become their bounding box: one copy per frame.
    if (damage->damage.data && damage->damage.data->numRects > 64) {
        RegionFreeData(&damage->damage);
        // A region without a data block is the single box in its extents, so the pointer must not
        // keep the freed list.
        damage->damage.data = nullptr;
    }
    display::ScheduleRefresh();
    if (cw) cw->damaged = 1;
    MarkAncestorsDamaged(window->parent);
}

// Drops the pointer to a damage record that is going away; UpdateRedirectedWindow takes a null
// damage as nothing to do.
void RedirectDamageDestroyed(DamageRecord*, void* closure) {
    if (CompositeWindowPrivate* cw = CompositePrivateOf(static_cast<WindowRecord*>(closure))) {
        cw->damage = nullptr;
        cw->damageRegistered = 0;
        cw->damaged = 0;
    }
}

void PaintDamagedChildren(WindowRecord* window) {
    if (!(window->state & CompositeState::DescendantsDamaged)) return;
    for (WindowRecord* child = window->lastChild; child; child = child->prevSib) {
        // Deepest windows first: a grandchild must be in the child's pixmap before that pixmap is
        // copied to the parent, or its change would come a pass late.
        PaintDamagedChildren(child);
        CompositeWindowPrivate* cw = CompositePrivateOf(child);
        if (IsRedirected(child) && cw && cw->damaged) {
            UpdateRedirectedWindow(child);
            cw->damaged = 0;
        }
    }
    // Cleared after the loop, because copying a grandchild can report damage on a redirected
    // child; had the flag been cleared earlier, that report would mark this window again.
    window->state &= ~CompositeState::DescendantsDamaged;
}

// Copies the damaged, visible part of the window from its pixmap to the parent's. In numbers:
// window and pixmap at screen x 110, parent's pixmap at 100, damage from 5 to 15. The damage
// becomes 115 to 125 on screen and 15 to 25 in the parent's pixmap; the source is placed at 110 -
// 100 = 10, so column 15 reads source column 5.
void UpdateRedirectedWindow(WindowRecord* window) {
    WindowRecord* parent = window->parent;
    CompositeWindowPrivate* cw = CompositePrivateOf(window);
    if (!parent || !cw || !cw->damage) return;
    if (AppliedSettings.overlaySupport && OverlayLevel(window) != OverlayLevel(parent)) return;
    ScreenRecord* screen = window->drawable.screen;
    PixmapRecord* source = screen->procs.windowPixmap(window);
    PixmapRecord* destination = screen->procs.windowPixmap(parent);
    if (!source || !destination || !destination->pixels || !source->pixels) return;
    Region region;
    RegionInitEmpty(&region);
    // Works on a copy, because the translations below would otherwise shift the damage record's
    // own region.
    if (!RegionCopy(&region, &cw->damage->damage)) {
        RegionUninit(&region);
        return;
    }
    RegionTranslate(&region, window->drawable.x, window->drawable.y);
    if (!RegionIntersect(&region, &region, &cw->borderClip)) RegionMakeEmpty(&region);
    RegionTranslate(&region, -destination->screenX, -destination->screenY);
    if (destination->drawable.depth == 8) {
        CopyIntoIndexedParent(source, destination, &region);
    } else {
        pixman_image_t* src = ImageOf(source);
        pixman_image_t* dst = ImageOf(destination);
        // An 8-bit source holds palette indices, which pixman cannot turn into colours without a
        // table. The clip region restricts the write to the damaged boxes, although the whole
        // source is given.
        if (src && dst && (source->drawable.bitsPerPixel != 8 || AttachPalette(src)) &&
            pixman_image_set_clip_region(dst, &region))
            CompositeImagesParallel(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0,
                                    source->screenX - destination->screenX, source->screenY - destination->screenY,
                                    source->drawable.width, source->drawable.height);
        if (src) pixman_image_unref(src);
        if (dst) pixman_image_unref(dst);
    }
    // Back to screen coordinates for the parent's damage. When the parent is redirected too, this
    // is how the change travels further up the tree.
    RegionTranslate(&region, destination->screenX, destination->screenY);
    AddDrawableDamage(&parent->drawable, &region, false, -1);
    FlushPendingDamage(&parent->drawable);
    display::ScheduleRefresh();
    ClearDamageRegion(cw->damage);
    RegionUninit(&region);
}

void RunPendingBorderRepaints() {
    std::vector<ResourceId> ids;
    // Taking the list over first means that a window queued during the painting does not change
    // the list being walked.
    ids.swap(PendingBorders);
    for (ResourceId id : ids) {
        void* found = nullptr;
        if (FindResourceByType(&found, id, ResourceTypeWindow, nullptr) != Success || !found) continue;
        auto* window = static_cast<WindowRecord*>(found);
        ScreenProcedures& p = window->drawable.screen->procs;
        if (!p.paintWindowArea) continue;
        Region border;
        RegionInitEmpty(&border);
        // The visible border is the clip with border minus the interior: for a 100 by 100 window
        // with a border of 2, the ring inside 104 by 104.
        if (RegionSubtract(&border, &window->borderClip, &window->winSize) && RegionNotEmpty(&border))
            p.paintWindowArea(window, &border, 1);
        RegionUninit(&border);
    }
}

namespace {

// Keeps the pixmap's origin at the border's outer corner: a redirected window at x 50 with a
// border of 3 has its pixmap at 47.
bool CompositeWindowMoved(WindowRecord* window, int x, int y) {
    ScreenRecord* screen = window->drawable.screen;
    if (IsRedirected(window)) {
        PixmapRecord* pixmap = screen->procs.windowPixmap(window);
        const int bw = window->borderWidth;
        const int nx = window->drawable.x - bw, ny = window->drawable.y - bw;
        if (pixmap && (pixmap->screenX != nx || pixmap->screenY != ny)) {
            pixmap->screenX = int16_t(nx);
            pixmap->screenY = int16_t(ny);
            // A new serial number makes GCs validated for the old origin validate again before
            // they draw.
            pixmap->drawable.serialNumber = NextSerialNumber();
        }
    }
    return CallWrapped(screen, &ScreenProcedures::windowMoved, &CompositeScreenPrivate::windowMoved,
                       CompositeWindowMoved, true, window, x, y);
}

bool CompositeWindowRealized(WindowRecord* window) {
    CheckRedirect(window);
    return CallWrapped(window->drawable.screen, &ScreenProcedures::windowRealized,
                       &CompositeScreenPrivate::windowRealized, CompositeWindowRealized, true, window);
}

bool CompositeWindowUnrealized(WindowRecord* window) {
    CheckRedirect(window);
    return CallWrapped(window->drawable.screen, &ScreenProcedures::windowUnrealized,
                       &CompositeScreenPrivate::windowUnrealized, CompositeWindowUnrealized, true, window);
}

// The saved border clip is valid for the position in borderClipX and borderClipY. If the window
// went from x 10 to 25, the region moves by 15; a second call for the same place shifts nothing.
void CompositeClipChanged(WindowRecord* window, int dx, int dy) {
    if (CompositeWindowPrivate* cw = CompositePrivateOf(window)) {
        if (window->drawable.x != cw->borderClipX || window->drawable.y != cw->borderClipY) {
            RegionTranslate(&cw->borderClip, window->drawable.x - cw->borderClipX,
                            window->drawable.y - cw->borderClipY);
            cw->borderClipX = window->drawable.x;
            cw->borderClipY = window->drawable.y;
        }
    }
    CallWrappedVoid(window->drawable.screen, &ScreenProcedures::clipChanged, &CompositeScreenPrivate::clipChanged,
                    CompositeClipChanged, window, dx, dy);
}

int CompositeBeforeConfigure(WindowRecord* window, int x, int y, int width, int height, int bw, WindowRecord* sibling) {
    ScreenRecord* screen = window->drawable.screen;
    const int wrapped = CallWrapped(screen, &ScreenProcedures::beforeConfigure,
                                    &CompositeScreenPrivate::beforeConfigure, CompositeBeforeConfigure, 0, window, x, y,
                                    width, height, bw, sibling);
    if (wrapped) return wrapped;
    CompositeWindowPrivate* cw = CompositePrivateOf(window);
    if (!IsRedirected(window) || !cw) return Success;
    PixmapRecord* pixmap = screen->procs.windowPixmap(window);
    if (!pixmap) return Success;
    WindowRecord* parent = window->parent;
    // The old origin is saved before it is overwritten below, because CompositeMoveWindowBits
    // works out from it how far the contents shift.
    cw->oldX = pixmap->screenX;
    cw->oldY = pixmap->screenY;
    const int outerW = width + 2 * bw, outerH = height + 2 * bw;
    // A pure move keeps the pixmap: 200 by 100 with a border of 2 needs 204 by 104 before and
    // after. CompositeMoveWindowBits then finds no old pixmap.
    if (outerW == pixmap->drawable.width && outerH == pixmap->drawable.height) {
        cw->oldPixmap = nullptr;
    } else {
        PixmapRecord* fresh = NewRedirectPixmap(window, parent->drawable.x + x, parent->drawable.y + y, outerW, outerH);
        if (!fresh) return BadAlloc;
        // The old pixmap still holds the window's contents, so it stays with the private until
        // they have been copied.
        cw->oldPixmap = pixmap;
        SetSubtreePixmap(window, fresh);
        pixmap = fresh;
    }
    pixmap->screenX = int16_t(parent->drawable.x + x);
    pixmap->screenY = int16_t(parent->drawable.y + y);
    return Success;
}

void ReleaseOldPixmap(WindowRecord* window) {
    CompositeWindowPrivate* cw = CompositePrivateOf(window);
    if (IsRedirected(window) && cw && cw->oldPixmap) {
        ReleasePixmapOf(window->drawable.screen, cw->oldPixmap);
        cw->oldPixmap = nullptr;
    }
}

// The release waits for the wrapped call, in which CompositeMoveWindowBits may still read the old
// pixmap.
void CompositeSlideWindow(WindowRecord* window, int x, int y, WindowRecord* next, int kind) {
    CallWrappedVoid(window->drawable.screen, &ScreenProcedures::slideWindow, &CompositeScreenPrivate::slideWindow,
                    CompositeSlideWindow, window, x, y, next, kind);
    ReleaseOldPixmap(window);
}

void CompositeMoveResizeWindow(WindowRecord* window, int x, int y, int width, int height, WindowRecord* next) {
    CallWrappedVoid(window->drawable.screen, &ScreenProcedures::moveResizeWindow,
                    &CompositeScreenPrivate::moveResizeWindow, CompositeMoveResizeWindow, window, x, y, width, height,
                    next);
    ReleaseOldPixmap(window);
}

void CompositeBorderWidthChanged(WindowRecord* window, int width) {
    CallWrappedVoid(window->drawable.screen, &ScreenProcedures::borderWidthChanged,
                    &CompositeScreenPrivate::borderWidthChanged, CompositeBorderWidthChanged, window, width);
    ReleaseOldPixmap(window);
}

// Has three ways: copy from the replaced pixmap, report damage alone when the bits already lie
// right, or pass the move down.
void CompositeMoveWindowBits(WindowRecord* window, int oldX, int oldY, Region* oldRegion) {
    ScreenRecord* screen = window->drawable.screen;
    CompositeWindowPrivate* cw = CompositePrivateOf(window);
    const bool redirected = IsRedirected(window) && cw;
    PixmapRecord* pixmap = redirected ? screen->procs.windowPixmap(window) : nullptr;
    if (redirected && pixmap && cw->oldPixmap) {
        // The contents move from the replaced pixmap; nothing below is called.
        int dx = oldX - window->drawable.x, dy = oldY - window->drawable.y;
        // From the old to the new position: with oldX 100 and the window now at 130, dx is -30 and
        // the region moves by +30.
        RegionTranslate(oldRegion, -dx, -dy);
        Region dest;
        RegionInitEmpty(&dest);
        if (RegionIntersect(&dest, &window->borderClip, oldRegion)) {
            RegionTranslate(&dest, -pixmap->screenX, -pixmap->screenY);
            // dx becomes the offset from the new pixmap to the old one. In the example the origin
            // also went from 100 to 130, so dx is -30 + 30 = 0 and the contents keep their place
            // inside the pixmap.
            dx += pixmap->screenX - cw->oldX;
            dy += pixmap->screenY - cw->oldY;
            if (GCRecord* gc = BorrowScratchGC(pixmap->drawable.depth, screen)) {
                ValidateGCForDrawable(&pixmap->drawable, gc);
                const Box* boxes = RegionBoxesOrExtents(&dest);
                const long count = RegionNotEmpty(&dest) ? RegionBoxCount(&dest) : 0;
                for (long i = 0; i < count; ++i)
                    CopyArea(gc, &cw->oldPixmap->drawable, &pixmap->drawable, boxes[i].x1 + dx, boxes[i].y1 + dy,
                             boxes[i].x2 - boxes[i].x1, boxes[i].y2 - boxes[i].y1, boxes[i].x1, boxes[i].y1);
                ReturnScratchGC(gc);
            }
        }
        RegionUninit(&dest);
        return;
    }
    int dx = 0, dy = 0;
    // The pixmap was kept but its origin has already moved, so the old position is shifted along.
    // A window that went from 100 to 130 gives dx 30 and oldX 130, equal to its present x.
    if (redirected && pixmap && cw->oldX != InvalidPixmapOrigin) {
        dx = pixmap->screenX - cw->oldX;
        dy = pixmap->screenY - cw->oldY;
        oldX += dx;
        oldY += dy;
    }
    // No pixel has to move inside the pixmap. The place on screen may have changed, so the region
    // is brought from the true old position to the new one and reported as damage.
    if (oldX == window->drawable.x && oldY == window->drawable.y) {
        oldX -= dx;
        oldY -= dy;
        RegionTranslate(oldRegion, window->drawable.x - oldX, window->drawable.y - oldY);
        AddDrawableDamage(&window->drawable, oldRegion, false, -1);
        FlushPendingDamage(&window->drawable);
        return;
    }
    // The region has to match the shifted oldX and oldY passed down; the shift is taken out again
    // after the call.
    if (dx || dy) RegionTranslate(oldRegion, dx, dy);
    CallWrappedVoid(screen, &ScreenProcedures::moveWindowBits, &CompositeScreenPrivate::moveWindowBits,
                    CompositeMoveWindowBits, window, oldX, oldY, oldRegion);
    if (dx || dy) RegionTranslate(oldRegion, -dx, -dy);
}

void CompositeWindowReparented(WindowRecord* window, WindowRecord* oldParent) {
    ScreenRecord* screen = window->drawable.screen;
    // The implicit redirection due to the old parent is dropped before the new parent's is added,
    // so the two do not pile up.
    if (ImplicitRedirect(window, oldParent)) UnredirectWindow(ServerClient, window, 0);
    if (ImplicitRedirect(window, window->parent)) RedirectWindow(ServerClient, window, 0);
    CheckRedirect(window);
    if (window->parent && !IsRedirected(window)) SetSubtreePixmap(window, screen->procs.windowPixmap(window->parent));
    CallWrappedVoid(screen, &ScreenProcedures::windowReparented, &CompositeScreenPrivate::windowReparented,
                    CompositeWindowReparented, window, oldParent);
    CompositeWindowPrivate* cw = CompositePrivateOf(window);
    // Damage not yet copied came along with the window; PaintDamagedChildren would not reach it
    // through unmarked new ancestors.
    if ((window->state & CompositeState::DescendantsDamaged) || (cw && cw->damaged))
        MarkAncestorsDamaged(window->parent);
}

bool CompositeWindowCreated(WindowRecord* window) {
    ScreenRecord* screen = window->drawable.screen;
    const bool ok = CallWrapped(screen, &ScreenProcedures::windowCreated, &CompositeScreenPrivate::windowCreated,
                                CompositeWindowCreated, true, window);
    if (ok && window->parent) {
        screen->procs.assignWindowPixmap(window, screen->procs.windowPixmap(window->parent));
        if (ImplicitRedirect(window, window->parent)) RedirectWindow(ServerClient, window, 0);
    }
    return ok;
}

bool CompositeWindowDestroyed(WindowRecord* window) {
    ScreenRecord* screen = window->drawable.screen;
    // The private is looked up anew in each round, since removing a record may take it away. The
    // loop ends because removal is expected to unlink the record.
    while (CompositeWindowPrivate* cw = CompositePrivateOf(window)) {
        if (!cw->records) break;
        RemoveResource(cw->records->id, ResourceTypeNone);
    }
    if (IsRedirected(window)) {
        // Fetched before SetParentPixmap, after which windowPixmap gives the parent's pixmap and
        // the window's own could not be released.
        PixmapRecord* pixmap = screen->procs.windowPixmap(window);
        SetParentPixmap(window);
        if (pixmap) ReleasePixmapOf(screen, pixmap);
    }
    return CallWrapped(screen, &ScreenProcedures::windowDestroyed, &CompositeScreenPrivate::windowDestroyed,
                       CompositeWindowDestroyed, true, window);
}

bool CompositeWindowAttributesChanged(WindowRecord* window, uint32_t mask) {
    ScreenRecord* screen = window->drawable.screen;
    const bool ok = CallWrapped(screen, &ScreenProcedures::windowAttributesChanged,
                                &CompositeScreenPrivate::windowAttributesChanged, CompositeWindowAttributesChanged,
                                true, window, mask);
    // Bit 0x40 marks a change of the backing-store attribute; other attribute changes leave the
    // redirection as it is.
    if (ok && (mask & 0x40) && screen->backingStoreSupport) {
        const uint32_t backing = (window->state >> WindowState::BackingStoreShift) & 3;
        // One record for backing store however often it is asked for, removed when it is turned off
        // (an implicit redirection keeps its own record).
        if (backing != 0) {
            // The flag is set after a successful redirect, so a failed one is tried again at the
            // next change and leaves nothing to undo.
            if (!(window->state & CompositeState::BackingRedirect) &&
                RedirectWindow(ServerClient, window, 0) == Success)
                window->state |= CompositeState::BackingRedirect;
        } else if (window->state & CompositeState::BackingRedirect) {
            UnredirectWindow(ServerClient, window, 0);
            window->state &= ~CompositeState::BackingRedirect;
        }
    }
    return ok;
}

// Pending work is done before the window is read. Borders come first, because they are painted
// into the pixmaps that the copies then carry up to the parent.
void CompositeReadImage(DrawableHeader* drawable, int x, int y, int width, int height, int format, uint32_t planeMask,
                        uint8_t* out) {
    if (drawable->type == DrawableWindow) {
        RunPendingBorderRepaints();
        PaintDamagedChildren(reinterpret_cast<WindowRecord*>(drawable));
    }
    CallWrappedVoid(drawable->screen, &ScreenProcedures::readImage, &CompositeScreenPrivate::readImage,
                    CompositeReadImage, drawable, x, y, width, height, format, planeMask, out);
}

// Child windows matter when inferiors are included; in other modes they are clipped out, so the
// update can wait.
void CompositePrepareSource(DrawableHeader* drawable, int x, int y, int width, int height, int includeInferiors) {
    if (drawable->type == DrawableWindow && includeInferiors == 1) {
        RunPendingBorderRepaints();
        PaintDamagedChildren(reinterpret_cast<WindowRecord*>(drawable));
    }
    CallWrappedVoid(drawable->screen, &ScreenProcedures::prepareSource, &CompositeScreenPrivate::prepareSource,
                    CompositePrepareSource, drawable, x, y, width, height, includeInferiors);
}

// Calls the lower procedure directly: CallWrapped would touch the freed private after the call and
// put the wrapper back in the slot.
bool CompositeShutdownScreen(ScreenRecord* screen) {
    CompositeScreenPrivate* cs = GetCompositeScreen(screen);
    ScreenProcedures& p = screen->procs;
    p.windowMoved = cs->windowMoved;
    p.moveWindowBits = cs->moveWindowBits;
    p.windowCreated = cs->windowCreated;
    p.windowDestroyed = cs->windowDestroyed;
    p.windowRealized = cs->windowRealized;
    p.windowUnrealized = cs->windowUnrealized;
    p.clipChanged = cs->clipChanged;
    p.beforeConfigure = cs->beforeConfigure;
    p.slideWindow = cs->slideWindow;
    p.moveResizeWindow = cs->moveResizeWindow;
    p.borderWidthChanged = cs->borderWidthChanged;
    p.windowReparented = cs->windowReparented;
    p.windowAttributesChanged = cs->windowAttributesChanged;
    p.shutdownScreen = cs->shutdownScreen;
    p.readImage = cs->readImage;
    p.prepareSource = cs->prepareSource;
    std::free(cs);
    // The private's slot is cleared through GetCompositeScreen's key.
    *static_cast<CompositeScreenPrivate**>(PrivateSlice(screen->privateArea, &CompositeScreenKey)) = nullptr;
    std::vector<ResourceId>().swap(PendingBorders);
    return p.shutdownScreen ? p.shutdownScreen(screen) : true;
}

}  // namespace

// Run this once per screen: a second run would save the wrappers as their own lower procedures,
// and calls would recurse without end. Each slot saved here needs its restoring line in
// CompositeShutdownScreen.
void WrapCompositeProcedures(ScreenRecord* screen, CompositeScreenPrivate* cs) {
    ScreenProcedures& p = screen->procs;
    cs->windowMoved = p.windowMoved;
    p.windowMoved = CompositeWindowMoved;
    cs->moveWindowBits = p.moveWindowBits;
    p.moveWindowBits = CompositeMoveWindowBits;
    cs->windowCreated = p.windowCreated;
    p.windowCreated = CompositeWindowCreated;
    cs->windowDestroyed = p.windowDestroyed;
    p.windowDestroyed = CompositeWindowDestroyed;
    cs->windowRealized = p.windowRealized;
    p.windowRealized = CompositeWindowRealized;
    cs->windowUnrealized = p.windowUnrealized;
    p.windowUnrealized = CompositeWindowUnrealized;
    cs->clipChanged = p.clipChanged;
    p.clipChanged = CompositeClipChanged;
    cs->beforeConfigure = p.beforeConfigure;
    p.beforeConfigure = CompositeBeforeConfigure;
    cs->slideWindow = p.slideWindow;
    p.slideWindow = CompositeSlideWindow;
    cs->moveResizeWindow = p.moveResizeWindow;
    p.moveResizeWindow = CompositeMoveResizeWindow;
    cs->borderWidthChanged = p.borderWidthChanged;
    p.borderWidthChanged = CompositeBorderWidthChanged;
    cs->windowReparented = p.windowReparented;
    p.windowReparented = CompositeWindowReparented;
    cs->windowAttributesChanged = p.windowAttributesChanged;
    p.windowAttributesChanged = CompositeWindowAttributesChanged;
    cs->shutdownScreen = p.shutdownScreen;
    p.shutdownScreen = CompositeShutdownScreen;
    cs->readImage = p.readImage;
    p.readImage = CompositeReadImage;
    cs->prepareSource = p.prepareSource;
    p.prepareSource = CompositePrepareSource;
}

}  // namespace kvlc::render
