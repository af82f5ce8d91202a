/*
 * Carries out drawing messages: shapes, copies, cached images, video frames, area clears and image
 * reads. A handler takes the message body and length and returns Success, an error code, or
 * kMorvoReplyWaits once a reply stands in MorvoPendingReply. Shapes and copies share their parsing
 * in Primitive and CopyMessage; DrawTarget resolves the ids and validates the GC, whose operation
 * table then draws. Video state lives on the window between messages: a start stores a decoder
 * there, frames use it, and an end or a failed frame destroys it.
 */
#include "display/DisplayHandlers.h"
#include "display/DrawTarget.h"
#include "display/MorvoVarint.h"

#include "foundation/util/DynaBuf.h"
#include "foundation/util/WireReader.h"
#include "foundation/util/XErrors.h"
#include "media/ImageCoder.h"
#include "media/Video.h"
#include "protocol/session/MemImageCache.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "xserver/GC.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace kvlc::display {

namespace {

namespace xs = kvlc::xserver;
using xs::DrawableHeader;

// Elements of a primitive, copied out of the (unaligned) message: a few into the object itself,
// more into the heap.
template <typename T>
class Elements {
public:
    // The division rounds down, so leftover bytes that do not fill a whole element are ignored: 11
    // bytes of 4-byte elements give a count of 2.
    Elements(const uint8_t* p, uint32_t bytes) : count_(bytes / sizeof(T)) {
        if (count_ > Local) {
            heap_.resize(count_);
            data_ = heap_.data();
        }
        if (count_) std::memcpy(data_, p, count_ * sizeof(T));
    }
    T* data() { return data_; }
    int size() const { return int(count_); }

private:
    static constexpr size_t Local = 64;
    size_t count_;
    T local_[Local];
    // Points at local_ or at heap_'s storage, so the pointer is good only while this object lives
    // and stays in place.
    T* data_ = local_;
    std::vector<T> heap_;
};

// The common drawing header, then the primitive from `dataOffset`; `draw` gets the target, the
// element bytes and their length.
template <typename Draw>
uint8_t Primitive(const uint8_t* body, uint32_t length, uint32_t dataOffset, Draw&& draw) {
    // Checked before the subtraction below, which is unsigned and would wrap to a huge element
    // length for a short message.
    if (length < dataOffset) return BadLength;
    WireReader in(body, length);
    const xs::ResourceId drawableId = in.u32();
    const xs::ResourceId gcId = in.u32();
    DrawTarget t;
    // The lookup error goes back before anything is drawn. After this point the message counts as
    // successful, since `draw` returns nothing.
    if (uint8_t e = t.Prepare(drawableId, gcId)) return e;
    draw(t, body + dataOffset, length - dataOffset);
    return Success;
}

// Empties the pending reply (code 14) with room for n bytes; null when it cannot grow.
_DynaBuf* ImageReplyBuffer(uint64_t n) {
    MorvoPendingReply.minor = 14;
    _DynaBuf* b = MorvoPendingReply.body;
    if (b) b->length = 0;
    // Keeps n within 32 bits for the narrowing at the resize. Callers compute n in 64 bits so that
    // an oversized image is refused here instead of wrapping.
    if (n > UINT32_MAX - 1024) return nullptr;
    if (DynaBufCapacity(b) < n) {
        // Grows by at least 16384 bytes so that slightly larger replies do not resize each time:
        // with a capacity of 1000 and n of 1200, 17384 is asked for.
        const uint64_t grown = std::max<uint64_t>(n, uint64_t(DynaBufCapacity(b)) + 16384);
        b = DynaBufResize(b, uint32_t(std::min<uint64_t>(grown, UINT32_MAX - 1024)));
        // The resize may hand back another buffer, or null, so the pending reply must take the
        // result before it is returned.
        MorvoPendingReply.body = b;
    }
    return b;
}

// The copies' shared part: destination (with its GC), then the source; `copy` runs the operation.
template <typename Copy>
uint8_t CopyMessage(const uint8_t* body, uint32_t length, uint32_t fixed, bool sameDepth, Copy&& copy) {
    // `fixed` covers the fields read here plus those `copy` reads itself: three ids (12 bytes),
    // four coordinates (8) and the size (4) make 24, and a plane mask makes 28.
    if (length < fixed) return BadLength;
    WireReader in(body, length);
    const xs::ResourceId srcId = in.u32(), dstId = in.u32(), gcId = in.u32();
    DrawTarget t;
    // The destination is resolved first, so when both ids are bad the error is the destination's.
    if (uint8_t e = t.Prepare(dstId, gcId)) return e;
    DrawableHeader* src = t.drawable();
    // A copy within one drawable reuses the destination's record and needs no second lookup.
    if (srcId != dstId)
        if (uint8_t e = DrawTarget::LookupDrawable(srcId, &src)) return e;
    if (sameDepth && src->depth != t.drawable()->depth) return BadMatch;
    const int srcX = in.i16(), srcY = in.i16(), dstX = in.i16(), dstY = in.i16();
    const int width = in.u16(), height = in.u16();
    // The operation may return a region of exposed parts. It belongs to this function, which frees
    // it without reporting it.
    if (xs::Region* exposed = copy(src, t, srcX, srcY, width, height, dstX, dstY, in)) xs::RegionFree(exposed);
    return Success;
}

// The part of the rectangle that can be read: inside the drawable and, for a window, inside the
// screen's pixmap; false when nothing of it is.
bool ReadableRectangle(const DrawableHeader* d, int x, int y, int width, int height, int* cx, int* cy, int* cw,
                       int* ch) {
    int x1 = std::max(x, 0), y1 = std::max(y, 0);
    int x2 = std::min(x + width, int(d->width)), y2 = std::min(y + height, int(d->height));
    if (d->type == xs::DrawableWindow) {
        // The window's position turns the screen edges into window coordinates. A window at x =
        // -20 is readable from its column 20; one at x = 1900 on a 1920-wide screen only up to
        // column 20.
        x1 = std::max(x1, -d->x);
        y1 = std::max(y1, -d->y);
        x2 = std::min(x2, d->screen->width - d->x);
        y2 = std::min(y2, d->screen->height - d->y);
    }
    // When nothing is left the outputs stay unset, so the caller must not read them after false.
    if (x1 >= x2 || y1 >= y2) return false;
    *cx = x1;
    *cy = y1;
    *cw = x2 - x1;
    *ch = y2 - y1;
    return true;
}

// Copies `count` pixels of `bpp` bits from bit `from` of a row to bit `to` of another (pixels
// below 8 bits: lowest bits first).
void CopyPixels(const uint8_t* src, uint8_t* dst, uint64_t to, int count, int bpp) {
    // The source is read from its first bit. `to` is a pixel offset times bpp, so for whole-byte
    // pixels it falls on a byte boundary.
    if (bpp % 8 == 0) {
        std::memcpy(dst + to / 8, src, size_t(count) * size_t(bpp / 8));
        return;
    }
    for (uint64_t bit = 0; bit < uint64_t(count) * uint64_t(bpp); ++bit) {
        const uint64_t d = to + bit;
        // Bits are only set, not cleared, so the destination must be zeroed beforehand. With 1 bit
        // a pixel and `to` at 3, source bit 0 lands in bit 3 of the first byte.
        if (src[bit / 8] >> (bit % 8) & 1) dst[d / 8] |= uint8_t(1u << (d % 8));
    }
}

// Varint of the cached-image message.
bool ReadVarint(WireReader& in, uint32_t* value) { return ReadMorvoVarint(in, value); }

void ReleaseCoded(ImageRecord& r) {
    if (r.coded && r.codedRelease) r.codedRelease(r.coded, r.codedLength, r.codedReleaseContext);
    // Cleared even when there is no release function, so a second call does nothing.
    r.coded = nullptr;
}

}  // namespace

// Stands in for the picture when an image request cannot be met, so the requester still gets a
// reply carrying its tag. Only a reply buffer that cannot be had turns into an error.
uint8_t SetEmptyImageReply(uint16_t tag) {
    _DynaBuf* b = ImageReplyBuffer(18);
    if (!b) return BadAlloc;
    static const uint8_t tail[14] = {0, 0, 0, 0, 6, 0, 0, 0, 1, 1, 0, 0, 0, 0};
    b->data[0] = 0;
    b->data[1] = 1;
    b->data[2] = uint8_t(tag);
    b->data[3] = uint8_t(tag >> 8);
    std::memcpy(b->data + 4, tail, sizeof tail);
    b->length = 18;
    return kMorvoReplyWaits;
}

uint8_t HandleGetImage(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const xs::ResourceId id = in.u32();
    const int x = in.i16(), y = in.i16(), width = in.u16(), height = in.u16();
    if (!in.ok()) return BadLength;
    // The tag is optional: the fixed fields take 12 bytes, and only a length of exactly 14 has
    // one. Otherwise the reply carries 0.
    const uint16_t tag = length == 14 ? in.u16() : 0;
    DrawableHeader* d = nullptr;
    if (DrawTarget::LookupDrawable(id, &d) != Success) return SetEmptyImageReply(tag);
    // Only what lies inside the drawable is read; the rest of the rectangle reads as 0.
    int cx, cy, cw, ch;
    if (!ReadableRectangle(d, x, y, width, height, &cx, &cy, &cw, &ch)) return SetEmptyImageReply(tag);
    const xs::PixmapFormat& format = xs::PixmapFormats[d->depth];
    if (format.bitsPerPixel == 0) return SetEmptyImageReply(tag);
    // Bytes of a row of w pixels, rounded up to the pad unit. With 3 bytes a pixel and 4-byte
    // units, w = 5 gives 6 * 3 = 18, rounded down to 16, which holds the 15 bytes needed. The
    // other branch rounds up in pixels before shifting to bytes.
    auto paddedRow = [&format](int w) -> uint64_t {
        if (format.notPowerOfTwo)
            return ((uint64_t(w + 1) * format.bytesPerPixel) >> format.log2BytesPerPadUnit)
                   << format.log2BytesPerPadUnit;
        return ((uint64_t(w) + format.padRoundUp) >> format.log2PixelsPerPadUnit) << format.log2BytesPerPadUnit;
    };
    const uint64_t padded = paddedRow(width);
    _DynaBuf* b = ImageReplyBuffer(12 + padded * uint64_t(height));
    if (!b) return SetEmptyImageReply(tag);
    uint8_t* header = b->data;
    std::memset(header, 0, 12);
    header[2] = uint8_t(tag);
    header[3] = uint8_t(tag >> 8);
    uint8_t* data = header + 12;
    xs::ScreenRecord* screen = d->screen;
    if (screen->procs.prepareSource) screen->procs.prepareSource(d, x, y, width, height, 1);
    // A shift by 32 would be undefined for a 32-bit value, hence the separate case; depth 24 gives
    // 0xFFFFFF.
    const uint32_t planeMask = d->depth >= 32 ? 0xFFFFFFFFu : (1u << d->depth) - 1;
    // A rectangle that is readable in full goes straight into the reply buffer. A clipped one is
    // read into its own buffer, whose rows have their own padding, and then placed.
    if (cx == x && cy == y && cw == width && ch == height) {
        screen->procs.readImage(d, x, y, width, height, 2, planeMask, data);
    } else {
        const uint64_t clippedRow = paddedRow(cw);
        std::vector<uint8_t> part;
        try {
            part.resize(clippedRow * uint64_t(ch));
        } catch (const std::bad_alloc&) {
            return SetEmptyImageReply(tag);
        }
        screen->procs.readImage(d, cx, cy, cw, ch, 2, planeMask, part.data());
        // Must come before the copying: it supplies the zeros outside the readable part and the
        // clean bits CopyPixels needs. For x = -10 and cx = 0, each copied row starts 10 pixels
        // in.
        std::memset(data, 0, padded * uint64_t(height));
        const int bpp = format.bitsPerPixel;
        for (int row = 0; row < ch; ++row)
            CopyPixels(part.data() + uint64_t(row) * clippedRow, data + uint64_t(cy - y + row) * padded,
                       uint64_t(cx - x) * uint64_t(bpp), cw, bpp);
    }
    const uint64_t unpadded = (uint64_t(width) * format.bitsPerPixel + 7) / 8;
    uint64_t size = padded * uint64_t(height);
    if (unpadded != padded && height >= 2) {
        // Closes the gaps between rows in place. Going from the top down is required: each row
        // moves to a lower address and so does not overwrite one still to be moved. Ten 1-bit
        // pixels take 2 bytes, so row 1 moves from offset 4 to 2 under 4-byte padding.
        for (int row = 1; row < height; ++row) std::memmove(data + row * unpadded, data + row * padded, unpadded);
        size = unpadded * uint64_t(height);
    }
    ImageRecord r;
    r.width = d->width;
    r.height = d->height;
    r.depth = d->depth;
    r.pixelOrder = 2;
    // Palette and zlib coding are asked for only above 1460 bytes; smaller pictures start with no
    // flags.
    r.flags = size > 1460 ? (ImagePalette | ImageZlib) : 0;
    r.pixels = data;
    r.pixelsLength = uint32_t(size);
    r.pixelsMayBeOverwritten = 1;
    if (!ImageEncode(&r)) {
        // A failed encode may still have left a coded buffer in the record.
        ReleaseCoded(r);
        return SetEmptyImageReply(tag);
    }
    // The coded bytes may lie in the pixel buffer itself, which the encoder was allowed to
    // overwrite, so the move must cope with overlap.
    if (r.coded && r.coded != data) std::memmove(data, r.coded, r.codedLength);
    // Taken before the release, which clears r.coded; afterwards this would pick the raw size.
    const uint32_t coded = r.coded ? r.codedLength : uint32_t(size);
    ReleaseCoded(r);
    // The flags go out as the record holds them after encoding, not as they were requested.
    header[1] = uint8_t(r.flags);
    header[8] = uint8_t(coded);
    header[9] = uint8_t(coded >> 8);
    header[10] = uint8_t(coded >> 16);
    header[11] = uint8_t(coded >> 24);
    b->length = 12 + coded;
    return kMorvoReplyWaits;
}

uint8_t HandlePolyPoint(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        Elements<xs::Point16> pts(p, n);
        // Mode 0 is X's CoordModeOrigin: every point is relative to the drawable's origin, not to
        // the point before it.
        t.gc()->ops->polyPoint(t.drawable(), t.gc(), 0, pts.size(), pts.data());
    });
}

uint8_t HandlePolyLine(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        Elements<xs::Point16> pts(p, n);
        t.gc()->ops->polyLine(t.drawable(), t.gc(), 0, pts.size(), pts.data());
    });
}

uint8_t HandlePolySegment(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        Elements<xs::Segment16> segs(p, n);
        t.gc()->ops->polySegment(t.drawable(), t.gc(), segs.size(), segs.data());
    });
}

uint8_t HandlePolyRectangle(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        Elements<xs::XRectangle> rects(p, n);
        t.gc()->ops->polyRectangle(t.drawable(), t.gc(), rects.size(), rects.data());
    });
}

uint8_t HandlePolyFillRectangle(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        Elements<xs::XRectangle> rects(p, n);
        // The operation gets a writable copy, so whatever it does to the rectangles leaves the
        // message bytes alone.
        t.gc()->ops->polyFillRectangle(t.drawable(), t.gc(), rects.size(), rects.data());
    });
}

uint8_t HandlePolyArc(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        Elements<xs::Arc16> arcs(p, n);
        t.gc()->ops->polyArc(t.drawable(), t.gc(), arcs.size(), arcs.data());
    });
}

uint8_t HandlePolyFillArc(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 8, [](DrawTarget& t, const uint8_t* p, uint32_t n) {
        Elements<xs::Arc16> arcs(p, n);
        t.gc()->ops->polyFillArc(t.drawable(), t.gc(), arcs.size(), arcs.data());
    });
}

// The shape byte sits at offset 8, so the points start at the odd offset 9; Primitive has checked
// the length before body[8] is read.
uint8_t HandleFillPoly(const uint8_t* body, uint32_t length) {
    return Primitive(body, length, 9, [body](DrawTarget& t, const uint8_t* p, uint32_t n) {
        const int shape = body[8];
        Elements<xs::Point16> pts(p, n);
        t.gc()->ops->fillPoly(t.drawable(), t.gc(), shape, 0, pts.size(), pts.data());
    });
}

uint8_t HandleCopyArea(const uint8_t* body, uint32_t length) {
    return CopyMessage(
        body, length, 24, true,
        [](DrawableHeader* src, DrawTarget& t, int sx, int sy, int w, int h, int dx, int dy, WireReader&) {
            return t.gc()->ops->copyArea(src, t.drawable(), t.gc(), sx, sy, w, h, dx, dy);
        });
}

uint8_t HandleCopyPlane(const uint8_t* body, uint32_t length) {
    return CopyMessage(
        body, length, 28, false,
        [](DrawableHeader* src, DrawTarget& t, int sx, int sy, int w, int h, int dx, int dy, WireReader& in) {
            // The shared reader stands just behind the size fields, so this takes bytes 24 to 27.
            const uint32_t plane = in.u32();
            return t.gc()->ops->copyPlane(src, t.drawable(), t.gc(), sx, sy, w, h, dx, dy, plane);
        });
}

uint8_t HandlePutCachedImage(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    uint32_t drawableId = 0, gcId = 0, index = 0;
    if (!ReadVarint(in, &drawableId) || !ReadVarint(in, &gcId)) return BadLength;
    const int x = in.i16(), y = in.i16();
    if (!in.ok() || !ReadVarint(in, &index)) return BadLength;
    MemCacheEntry* image = nullptr;
    uint32_t slot = 0, pos = 0;
    if (MemCacheFind(index, &slot, &pos)) {
        // Touching changes the cache order, so the image is looked up afresh at index 0 and the
        // old slot and position are dropped. This happens before the target is checked, so a
        // message that then fails has still reordered the cache.
        MemCacheTouch(slot, pos);
        if (MemCacheFind(0, &slot, &pos)) image = &TheMemImageCache->blocks[slot]->entries[pos];
    }
    DrawTarget t;
    if (uint8_t e = t.Prepare(drawableId, gcId)) return e;
    if (!image || !image->pixels) return BadMatch;
    // These are X's image formats: 2 is ZPixmap, 0 is XYBitmap. A 1-bit image on a deeper drawable
    // is drawn as a bitmap in the GC's foreground and background; other depths must match the
    // drawable's.
    int format = 2;
    if (image->depth == 1)
        format = t.drawable()->depth == 1 ? 2 : 0;
    else if (image->depth != t.drawable()->depth)
        return BadColor;
    t.gc()->ops->putImage(t.drawable(), t.gc(), image->depth, x, y, image->width, image->height, 0, format,
                          image->pixels);
    return Success;
}

uint8_t HandleVideoStreamStart(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const xs::ResourceId id = in.u32();
    const uint8_t codec = in.u8(), flags = in.u8();
    const uint16_t width = in.u16(), height = in.u16();
    if (!in.ok()) return BadLength;
    xs::WindowRecord* window = nullptr;
    if (uint8_t e = LookupWindow(id, &window)) return e;
    // Created before the old decoder is destroyed, so a failure here leaves a running stream as it
    // was.
    VideoDecodeContext* decoder = VideoCreateDecodeContext(codec, width, height, flags);
    if (!decoder) return BadAlloc;
    // A stream started again replaces the old decoder, which goes.
    if (window->streamDecoder) VideoDestroyDecodeContext(static_cast<VideoDecodeContext*>(window->streamDecoder));
    window->streamDecoder = decoder;
    return Success;
}

uint8_t HandleVideoStreamEnd(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const xs::ResourceId id = in.u32();
    if (!in.ok()) return BadLength;
    xs::WindowRecord* window = nullptr;
    if (uint8_t e = LookupWindow(id, &window)) return e;
    if (!window->streamDecoder) return BadDrawable;
    VideoDestroyDecodeContext(static_cast<VideoDecodeContext*>(window->streamDecoder));
    // Without this, a later frame or a second end would use the destroyed decoder; with it, both
    // get BadDrawable.
    window->streamDecoder = nullptr;
    return Success;
}

uint8_t HandleVideoFrame(const uint8_t* body, uint32_t length) {
    if (length < 8) return BadLength;
    WireReader in(body, length);
    const xs::ResourceId drawableId = in.u32(), gcId = in.u32();
    DrawTarget t;
    if (uint8_t e = t.Prepare(drawableId, gcId)) return e;
    if (t.drawable()->type != xs::DrawableWindow) return BadWindow;
    // The cast relies on a window record beginning with its drawable header, which is why the type
    // is tested first.
    auto* window = reinterpret_cast<xs::WindowRecord*>(t.drawable());
    auto* decoder = static_cast<VideoDecodeContext*>(window->streamDecoder);
    if (!decoder) return BadDrawable;
    VideoFrame frame{};
    const int result = VideoDecodeFrame(decoder, body + 8, length - 8, &frame);
    if (result != 0) {
        // A decode error ends the stream: the decoder goes too, and frames are refused with
        // BadDrawable until a new start message.
        free(frame.pixels);
        VideoDestroyDecodeContext(decoder);
        window->streamDecoder = nullptr;
        return result == 2 ? 18 : BadImplementation;
    }
    // A decoder that holds the picture back gives none yet; a picture is drawn only when its rows
    // are what the image path reads (4 bytes a pixel, no padding beyond the row).
    if (frame.pixels && frame.stride == uint32_t(frame.width) * 4 &&
        frame.size >= uint64_t(frame.stride) * frame.height)
        t.gc()->ops->putImage(t.drawable(), t.gc(), t.drawable()->depth, 0, 0, frame.width, frame.height, 0, 2,
                              frame.pixels);
    // The decoder hands over the pixel buffer, so it is freed here whether it was drawn or not;
    // free accepts null when no picture came.
    free(frame.pixels);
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
    // A window that is not realized has nothing on screen to clear, and the message still
    // succeeds.
    if (xs::IsRealized(window) && screen->procs.clearWindowArea)
        screen->procs.clearWindowArea(window, x, y, width, height, false);
    return Success;
}

}  // namespace kvlc::display
