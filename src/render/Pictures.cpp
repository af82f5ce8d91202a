/*
 * Creates, changes, validates and frees pictures, with their clips, filter parameters and gradient
 * stops. A picture on a pixmap holds a reference to it, while one on a window is linked into that
 * window's list. Changes leave marks in stateChanges and serialNumber, and ValidatePicture later
 * uses them to have the composite clip rebuilt, so it must run before that clip is relied on. The
 * client clip belongs to the picture; the composite clip is either owned or borrowed from the
 * window, as freeCompClip tells. New client clips, filter parameters and stops are built before
 * the old ones are released.
 */
#include "render/PictFormats.h"
#include "render/PictureLayer.h"
#include "render/RenderMessage.h"

#include "xserver/Pixmap.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kvlc::render {

using namespace xserver;

namespace {

constexpr uint32_t KnownAttributes = 0x1FFF;

// Head of the window's picture list, linked through PictureRecord::next. Null when the key is not
// registered or the window has no private area; such a window's pictures are simply not linked.
PictureRecord** WindowPictures(WindowRecord* window) {
    if (!PictureWindowKey.initialized || !window->privateArea) return nullptr;
    return static_cast<PictureRecord**>(PrivateSlice(window->privateArea, &PictureWindowKey));
}

// An owned composite clip that can be written (the shared broken region of a failed allocation
// cannot).
bool Writable(const PictureRecord* picture) {
    return picture->freeCompClip && picture->compositeClip && picture->compositeClip != &BrokenRegion;
}

// For window pictures only, since the drawable is cast to a window. Walking the links rather than
// the records lets the head and the middle of the list be handled alike. A picture that
// PictureDestroyWindow has already taken off is not found, and nothing changes.
void Unlink(PictureRecord* picture) {
    PictureRecord** link = WindowPictures(reinterpret_cast<WindowRecord*>(picture->drawable));
    for (; link && *link; link = &(*link)->next) {
        if (*link == picture) {
            *link = picture->next;
            break;
        }
    }
    picture->next = nullptr;
}

// The picture private area of the drawable's screen, or the global one for a source picture.
PictureRecord* AllocPicture(ScreenRecord* screen) {
    return static_cast<PictureRecord*>(AllocObjectWithPrivates(
        sizeof(PictureRecord), sizeof(PictureRecord), offsetof(PictureRecord, privateArea), PrivatePicture, screen));
}

// The screen must be the one given to AllocPicture, null for a source picture, so that the count
// of objects is lowered where it was raised.
void ReleasePictureRecord(PictureRecord* picture, ScreenRecord* screen) {
    CountObjectFreed(PrivatePicture, screen);
    std::free(picture);
}

}  // namespace

// For a fresh record only: pointers are overwritten without being freed. The id, drawable, format,
// list link and composite clip are not touched, so CreatePicture can set its fields beforehand.
void SetPictureDefaults(PictureRecord* picture) {
    picture->refCount = 1;
    picture->repeat = 0;
    picture->graphicsExposures = 0;
    picture->subWindowMode = 0;
    picture->polyEdge = 0;
    picture->polyMode = 0;
    picture->freeCompClip = 0;
    picture->clientClipType = ClipNone;
    picture->componentAlpha = 0;
    picture->repeatType = 0;
    picture->alphaMap = nullptr;
    picture->alphaOriginX = picture->alphaOriginY = 0;
    picture->clipOriginX = picture->clipOriginY = 0;
    picture->clientClip = nullptr;
    picture->transform = nullptr;
    const int nearest = GetFilterId("nearest", -1, true);
    // A failed filter lookup falls back to id 0, and the id is kept in three bits.
    picture->filter = uint32_t(nearest < 0 ? 0 : nearest) & 7;
    // All twelve tracked bits start as changed, and the serial number starts with its change bit
    // set, so the first validation builds the composite clip.
    picture->stateChanges = 0xFFF;
    picture->filterParams = nullptr;
    picture->filterParamCount = 0;
    picture->serialNumber = SerialChangeBit;
    picture->source = nullptr;
}

PictureRecord* CreatePicture(uint32_t id, DrawableHeader* drawable, PictFormatRecord* format, uint32_t mask,
                             const uint32_t* values, int* error) {
    PictureRecord* picture = AllocPicture(drawable->screen);
    if (!picture) {
        *error = RenderBadAlloc;
        return nullptr;
    }
    picture->id = id;
    picture->drawable = drawable;
    picture->format = format;
    // The top byte of the code is the drawable's bits per pixel and the rest comes from the
    // format: 32 bits per pixel contribute 0x20000000. This gives the layout of pixman's own
    // codes, as used for source pictures below.
    picture->formatCode = uint32_t(drawable->bitsPerPixel) << 24 | format->format;
    if (drawable->type == DrawablePixmap) {
        // The pixmap must outlive the picture, hence a reference. A window is not referenced; its
        // destruction frees the pictures on its list instead.
        ++reinterpret_cast<PixmapRecord*>(drawable)->refCount;
    } else if (PictureRecord** head = WindowPictures(reinterpret_cast<WindowRecord*>(drawable))) {
        picture->next = *head;
        *head = picture;
    }
    SetPictureDefaults(picture);
    *error = 0;
    // The defaults have to be in place by now, because changing an attribute reads the old alpha
    // map and clip. With an empty mask the values are not read and may be null.
    if (mask) *error = ChangePictureValues(picture, mask, values);
    if (*error == 0) {
        PictureScreen* ps = GetPictureScreen(drawable->screen);
        if (ps && ps->createPicture) *error = ps->createPicture(picture);
    }
    if (*error) {
        // The reference count is still 1, so this one call undoes everything done so far: the
        // pixmap reference or list link, an alpha map and a clip.
        FreePicture(picture, 0);
        return nullptr;
    }
    return picture;
}

// The drawable stays null, which marks the picture as a source fill throughout this code. The
// caller still has to attach the source, which FreePicture then frees together with its stops.
PictureRecord* CreateSourcePicture() {
    PictureRecord* picture = AllocPicture(nullptr);
    if (!picture) return nullptr;
    picture->formatCode = PIXMAN_a8r8g8b8;
    SetPictureDefaults(picture);
    return picture;
}

int FreePicture(void* value, ResourceId) {
    auto* picture = static_cast<PictureRecord*>(value);
    // A count of 2 drops to 1 and the picture stays; a count of 1 drops to 0 and it is torn down.
    // Null is accepted.
    if (!picture || --picture->refCount > 0) return 0;
    // Read now, because releasing the pixmap below may free the drawable, and the screen is needed
    // once more at the end.
    ScreenRecord* screen = picture->drawable ? picture->drawable->screen : nullptr;
    std::free(picture->transform);
    if (SourcePicture* source = picture->source) {
        std::free(source->stops);
        std::free(source);
    }
    std::free(picture->filterParams);
    // A source fill may hold an alpha map too: its reference is dropped like any other.
    if (picture->alphaMap) FreePicture(picture->alphaMap, 0);
    // The clips go while the drawable is still held, as the operations may look at it. Without a
    // picture screen, as after PictureCloseScreen, the same two steps are called directly.
    if (DrawableHeader* drawable = picture->drawable) {
        if (PictureScreen* ps = GetPictureScreen(drawable->screen)) {
            if (ps->destroyPicture) ps->destroyPicture(picture);
            if (ps->destroyPictureClip) ps->destroyPictureClip(picture);
        } else {
            DestroyCompositeClip(picture);
            DestroyPictureClip(picture);
        }
        if (drawable->type == DrawablePixmap)
            ReleasePixmapOf(drawable->screen, reinterpret_cast<PixmapRecord*>(drawable));
        else
            Unlink(picture);
    }
    ReleasePictureRecord(picture, screen);
    return 0;
}

// Reads one word from values for each bit of mask, lowest bit first: for mask 0x41 the first word
// is the repeat and the second the clip mask. The first error ends the loop, but attributes
// already handled keep their new values.
int ChangePictureValues(PictureRecord* picture, uint32_t mask, const uint32_t* values) {
    // The change bit makes the serial number differ from the drawable's, so the next
    // ValidatePicture does not return early. The lower bits stay, and ValidatePictureClip still
    // compares them.
    picture->serialNumber |= SerialChangeBit;
    ScreenRecord* screen = picture->drawable ? picture->drawable->screen : nullptr;
    PictureScreen* ps = GetPictureScreen(screen);
    ClientRecord* client = ServerClient;
    int error = 0;
    uint32_t remaining = mask;
    while (remaining && !error) {
        // Isolates the lowest set bit: 0x44 gives 0x04 first and 0x40 on the next round.
        const uint32_t bit = remaining & (~remaining + 1);
        remaining &= ~bit;
        // Only the twelve bits up to CPDither are recorded; CPComponentAlpha (0x1000) is stored in
        // the picture without a mark here.
        if (bit & KnownAttributes & 0xFFF) picture->stateChanges |= bit;
        switch (bit) {
            case CPRepeat: {
                const uint32_t v = *values++;
                // Repeat types run from 0 (none) to 3. The separate repeat flag only says whether
                // the type is non-zero.
                if (v > 3) {
                    if (client) client->errorValue = v;
                    error = RenderBadValue;
                } else {
                    picture->repeatType = v;
                    picture->repeat = v != 0;
                }
                break;
            }
            case CPAlphaMap: {
                const uint32_t id = *values++;
                PictureRecord* alpha = nullptr;
                if (id) {
                    void* found = nullptr;
                    error = FindResourceByType(&found, id, PictureType, client);
                    if (error) {
                        if (client) client->errorValue = id;
                        break;
                    }
                    alpha = static_cast<PictureRecord*>(found);
                    // An alpha map must be a picture on a pixmap; source fills and window pictures
                    // are refused with a match error.
                    if (!alpha->drawable || alpha->drawable->type != DrawablePixmap) {
                        error = RenderBadMatch;
                        break;
                    }
                    // A chain of alpha maps leading back to the picture would hold it for ever.
                    bool cycle = false;
                    // The walk begins at the new map itself, so a picture is also refused as its
                    // own alpha map. If A already uses B, giving B the map A visits A, then B, and
                    // stops there. Because each link is checked this way, existing chains end and
                    // so does the walk.
                    for (const PictureRecord* p = alpha; p && !cycle; p = p->alphaMap) cycle = p == picture;
                    if (cycle) {
                        error = RenderBadMatch;
                        break;
                    }
                    // Taken before the old map is released: when the same map is set again, its
                    // count goes from 1 to 2 and back to 1 rather than through 0.
                    ++alpha->refCount;
                }
                if (picture->alphaMap) FreePicture(picture->alphaMap, 0);
                picture->alphaMap = alpha;
                break;
            }
            // Origins are signed 16-bit values carried in 32-bit words, so 0xFFFF becomes -1.
            case CPAlphaXOrigin: picture->alphaOriginX = int16_t(*values++); break;
            case CPAlphaYOrigin: picture->alphaOriginY = int16_t(*values++); break;
            case CPClipXOrigin: picture->clipOriginX = int16_t(*values++); break;
            case CPClipYOrigin: picture->clipOriginY = int16_t(*values++); break;
            case CPClipMask: {
                const uint32_t id = *values++;
                // A source fill has no drawable to clip. This returns at once, without the
                // changePicture call that other errors still reach.
                if (!picture->drawable) return RenderBadPicture;
                if (!ps || !ps->changePictureClip) {
                    error = RenderBadAlloc;
                    break;
                }
                // Id 0 means no client clip and removes the present one.
                if (!id) {
                    error = ps->changePictureClip(picture, ClipNone, nullptr, 0);
                    break;
                }
                void* found = nullptr;
                error = FindResourceByType(&found, id, ResourceTypePixmap, client);
                if (error) {
                    if (client) client->errorValue = id;
                    break;
                }
                auto* pixmap = static_cast<PixmapRecord*>(found);
                // A clip bitmap has one bit per pixel and must be on the picture's own screen.
                if (pixmap->drawable.depth != 1 || pixmap->drawable.screen != screen) {
                    error = RenderBadMatch;
                    break;
                }
                // This reference is handed over with the call; ChangePictureClip releases it
                // whether or not it succeeds.
                ++pixmap->refCount;
                error = ps->changePictureClip(picture, ClipPixmap, pixmap, 0);
                break;
            }
            case CPGraphicsExposure:
            case CPSubwindowMode:
            case CPPolyEdge:
            case CPPolyMode:
            case CPComponentAlpha: {
                const uint32_t v = *values++;
                if (v > 1) {
                    if (client) client->errorValue = v;
                    error = RenderBadValue;
                    break;
                }
                if (bit == CPGraphicsExposure) picture->graphicsExposures = v;
                if (bit == CPSubwindowMode) picture->subWindowMode = v;
                if (bit == CPPolyEdge) picture->polyEdge = v;
                if (bit == CPPolyMode) picture->polyMode = v;
                if (bit == CPComponentAlpha) picture->componentAlpha = v;
                break;
            }
            // The word is skipped although it has no effect, so that a following CPComponentAlpha
            // reads its own value.
            case CPDither: ++values; break;
            // A bit outside the known attributes. How many words it would take is unknown, so the
            // error has to end the loop; the whole mask is reported as the bad value.
            default:
                if (client) client->errorValue = mask;
                error = RenderBadValue;
                break;
        }
    }
    // Called after an error as well, and with the full mask, since some attributes may already
    // have changed.
    if (ps && ps->changePicture) ps->changePicture(picture, mask);
    return error;
}

void ValidatePicture(PictureRecord* picture) {
    DrawableHeader* drawable = picture->drawable;
    // Equal serial numbers mean that neither the picture nor its drawable has changed since the
    // last validation. A picture with SerialChangeBit set does not match and goes on.
    if (!drawable || picture->serialNumber == drawable->serialNumber) return;
    if (PictureScreen* ps = GetPictureScreen(drawable->screen); ps && ps->validatePicture)
        ps->validatePicture(picture, picture->stateChanges);
    picture->stateChanges = 0;
    picture->serialNumber = drawable->serialNumber;
}

// Rebuilds the composite clip: the drawable's area cut down by the client clip, if there is one.
void ValidatePictureClip(PictureRecord* picture, uint32_t changes) {
    DrawableHeader* drawable = picture->drawable;
    if (!drawable) return;
    // The old clip is kept only if no clip attribute changed and the drawable's serial number is
    // the same. After a repeat change on a picture validated at serial 42, the number is 42 plus
    // the change bit; masked it equals 42, so nothing is rebuilt.
    if (!(changes & (CPClipXOrigin | CPClipYOrigin | CPClipMask | CPSubwindowMode)) &&
        (picture->serialNumber & ~SerialChangeBit) == drawable->serialNumber)
        return;
    auto* clientClip = picture->clientClipType == ClipRegion ? static_cast<Region*>(picture->clientClip) : nullptr;
    if (drawable->type == DrawablePixmap) {
        const Box box{drawable->x, drawable->y, int16_t(drawable->x + drawable->width),
                      int16_t(drawable->y + drawable->height)};
        // An owned region is reused. Otherwise a new one is allocated, and if that fails the test
        // below leaves the client clip out, since the shared broken region must not be written.
        if (Writable(picture)) {
            RegionReset(picture->compositeClip, box);
        } else {
            picture->compositeClip = RegionAlloc(&box, 1);
            picture->freeCompClip = 1;
        }
        if (clientClip && Writable(picture)) {
            // The client clip is stored relative to the clip origin, so one of the regions has to
            // move before they are intersected. Here the client clip moves and is moved back.
            if (drawable->x || drawable->y) {
                RegionTranslate(clientClip, drawable->x + picture->clipOriginX, drawable->y + picture->clipOriginY);
                RegionIntersect(picture->compositeClip, picture->compositeClip, clientClip);
                RegionTranslate(clientClip, -(drawable->x + picture->clipOriginX),
                                -(drawable->y + picture->clipOriginY));
            } else {
                // With the drawable at 0,0 the composite clip moves instead. For a 100 by 50
                // pixmap and clip origin 10,5 it becomes -10,-5 to 90,45, is intersected, and is
                // shifted back by 10,5. The client clip is only read.
                RegionTranslate(picture->compositeClip, -picture->clipOriginX, -picture->clipOriginY);
                RegionIntersect(picture->compositeClip, picture->compositeClip, clientClip);
                RegionTranslate(picture->compositeClip, picture->clipOriginX, picture->clipOriginY);
            }
        }
        return;
    }
    auto* window = reinterpret_cast<WindowRecord*>(drawable);
    const bool baseIsNew = picture->subWindowMode;
    // With subWindowMode set the base is a new region to be freed or kept here; otherwise it is
    // the window's own clipList, which must be neither written nor freed.
    Region* base = baseIsNew ? WindowUnclippedRegion(window) : &window->clipList;
    const bool ownsBase = baseIsNew && base != &BrokenRegion;
    // Without a client clip the base itself becomes the composite clip. A borrowed clipList leaves
    // freeCompClip at 0, which keeps Writable and DestroyCompositeClip away from it.
    if (!clientClip) {
        if (picture->freeCompClip) RegionFree(picture->compositeClip);
        picture->compositeClip = base;
        picture->freeCompClip = ownsBase;
        return;
    }
    const int dx = drawable->x + picture->clipOriginX, dy = drawable->y + picture->clipOriginY;
    // Moves the client clip to the window's position for the intersection; each branch below falls
    // through to the opposite shift at the end.
    RegionTranslate(clientClip, dx, dy);
    // Three ways to get an owned result: write into the region the picture already owns, narrow
    // and adopt the new base, or allocate a region because the base is not ours to change.
    if (Writable(picture)) {
        RegionIntersect(picture->compositeClip, base, clientClip);
        if (ownsBase) RegionFree(base);
    } else if (ownsBase) {
        RegionIntersect(base, base, clientClip);
        picture->compositeClip = base;
    } else {
        if (picture->freeCompClip) RegionFree(picture->compositeClip);
        picture->compositeClip = RegionAlloc(nullptr, 0);
        if (picture->compositeClip != &BrokenRegion) RegionIntersect(picture->compositeClip, base, clientClip);
    }
    picture->freeCompClip = 1;
    RegionTranslate(clientClip, -dx, -dy);
}

// Takes over value in each case: a region is kept, a pixmap reference is released, and a rectangle
// array is freed with std::free, so it must come from malloc. The picture must have a drawable. A
// ClipRegion value must not be the picture's current clip, which is destroyed before the new one
// is stored.
int ChangePictureClip(PictureRecord* picture, int kind, void* value, int count) {
    Region* clip = nullptr;
    ScreenRecord* screen = picture->drawable->screen;
    switch (kind) {
        case ClipNone: break;
        case ClipPixmap: {
            auto* pixmap = static_cast<PixmapRecord*>(value);
            clip = screen->procs.regionFromBitmap ? screen->procs.regionFromBitmap(pixmap) : nullptr;
            // The reference taken for the call goes whether or not the region could be made.
            ReleasePixmapOf(screen, pixmap);
            if (!clip) return RenderBadAlloc;
            break;
        }
        case ClipRegion: clip = static_cast<Region*>(value); break;
        default:
            // Any other kind is passed on as the ordering of count rectangles in value.
            clip = RegionFromRectangles(uint32_t(count), static_cast<const XRectangle*>(value), kind);
            std::free(value);
            if (!clip) return RenderBadAlloc;
            break;
    }
    // The old clip goes only now that the new one exists, so a failed conversion leaves the
    // picture's clip unchanged.
    PictureScreen* ps = GetPictureScreen(screen);
    if (ps && ps->destroyPictureClip)
        ps->destroyPictureClip(picture);
    else
        DestroyPictureClip(picture);
    // A bitmap or rectangle list has become a region by now, so the stored type is ClipRegion or,
    // for a null clip, ClipNone. The CPClipMask mark makes the next validation rebuild the
    // composite clip.
    picture->clientClip = clip;
    picture->clientClipType = clip ? ClipRegion : ClipNone;
    picture->stateChanges |= CPClipMask;
    return 0;
}

void DestroyPictureClip(PictureRecord* picture) {
    if (picture->clientClipType == ClipPixmap) {
        auto* pixmap = static_cast<PixmapRecord*>(picture->clientClip);
        ReleasePixmapOf(pixmap->drawable.screen, pixmap);
    } else if (picture->clientClipType == ClipRegion) {
        RegionFree(static_cast<Region*>(picture->clientClip));
    }
    // Clearing both fields makes a second call do nothing.
    picture->clientClip = nullptr;
    picture->clientClipType = ClipNone;
}

// Frees the region only if the picture owns it; a borrowed one belongs to the window and is merely
// forgotten.
void DestroyCompositeClip(PictureRecord* picture) {
    if (picture->freeCompClip && picture->compositeClip) RegionFree(picture->compositeClip);
    picture->compositeClip = nullptr;
    picture->freeCompClip = 0;
}

int SetPictureFilter(PictureRecord* picture, const PictFilter* filter, const pixman_fixed_t* params, int count) {
    // A source fill has no screen of its own, so the validator gets the first screen, or null if
    // there are none.
    ScreenRecord* screen = picture->drawable ? picture->drawable->screen : (ScreenCount ? Screens[0] : nullptr);
    if (filter->validateParams) {
        int width = 0, height = 0;
        if (!filter->validateParams(screen, filter->id, params, count, &width, &height)) return RenderBadMatch;
    } else if (count) {
        return RenderBadMatch;
    }
    // The buffer is replaced only when the count differs, and the new one is allocated before the
    // old is freed, so a failure leaves the former filter and parameters in place. A count of 0
    // ends with a null buffer.
    if (count != picture->filterParamCount) {
        pixman_fixed_t* fresh = nullptr;
        if (count > 0) {
            fresh = static_cast<pixman_fixed_t*>(std::malloc(size_t(count) * sizeof(pixman_fixed_t)));
            if (!fresh) return RenderBadAlloc;
        }
        std::free(picture->filterParams);
        picture->filterParams = fresh;
        picture->filterParamCount = count;
    }
    if (count) std::memcpy(picture->filterParams, params, size_t(count) * sizeof(pixman_fixed_t));
    picture->filter = uint32_t(filter->id) & 7;
    // The picture already holds the new filter here, so an error from the operation does not bring
    // the old one back.
    if (PictureScreen* ps = PictureScreenOf(picture); ps && ps->changePictureFilter)
        return ps->changePictureFilter(picture, filter->id, params, count);
    return 0;
}

int InitGradientStops(SourcePicture* source, int count, const pixman_gradient_stop_t* stops) {
    if (count <= 0) return RenderBadValue;
    pixman_fixed_t previous = -1;
    for (int i = 0; i < count; ++i) {
        // Equal neighbours are allowed, which gives a hard colour edge: 0, 32768, 32768, 65536
        // passes, while 32768 followed by 0 is refused. All stops are checked before the source is
        // touched.
        if (stops[i].x < previous || stops[i].x > pixman_fixed_1) return RenderBadValue;
        previous = stops[i].x;
    }
    auto* copy = static_cast<pixman_gradient_stop_t*>(std::malloc(size_t(count) * sizeof(pixman_gradient_stop_t)));
    if (!copy) return RenderBadAlloc;
    std::memcpy(copy, stops, size_t(count) * sizeof(pixman_gradient_stop_t));
    // The old stops are freed only after the copy is complete, so on an error the source keeps its
    // previous stops and count.
    std::free(source->stops);
    source->stops = copy;
    source->stopCount = count;
    return 0;
}

}  // namespace kvlc::render
