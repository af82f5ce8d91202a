/*
 * Draws an image whose pixels are already decoded onto the drawable its packet header names,
 * through the putImage operation of the graphics context. After the drawing, two optional
 * measurements look at the same image: a search for a latency marker and a frame-rate trace, which
 * follows one combination of size and drawable at a time. The trace takes its clock and output
 * from replaceable hooks, and replacing them restarts its counts. Neither measurement changes the
 * status returned.
 */
#include "display/DisplayHandlers.h"
#include "display/DrawTarget.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Seam.h"
#include "foundation/util/WireReader.h"
#include "protocol/session/SessionServices.h"
#include "xserver/Screen.h"

#include <chrono>
#include <cstdio>

namespace kvlc::display {

LatencyProbeRecord LatencyProbe;

namespace {

constexpr int ZPixmap = 2, XYBitmap = 0;

uint32_t SteadyMs() {
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

Seam<ImageTraceHooks> TraceHooks(ImageTraceHooks{SteadyMs, nullptr});

// The frame-rate trace: the stream last traced and its counts.
struct FrameTrace {
    int width = -1, height = -1;
    uint32_t drawable = 0;
    uint32_t periodStart = 0;
    int periodFrames = 0, totalFrames = 0;
    uint32_t firstReport = 0;
} Trace;

// A red marker (blue-green-red-x pixels) at row 10, columns 10 to 14 of a 4-byte-a-pixel image.
void ProbeLatency(int width, int height, int bitsPerPixel, const uint8_t* pixels) {
    if (width >= 15 && height >= 11 && bitsPerPixel == 32) {
        // Ten rows of width * 4 bytes plus ten pixels of 4 bytes: at the least width, 15, that is
        // byte 640. The size test above keeps all five pixels inside the image.
        const uint8_t* p = pixels + 40 * (width + 1);
        int matched = 0;
        while (matched < 5 && p[0] <= 10 && p[1] <= 10 && p[2] >= 200) {
            ++matched;
            p += 4;
        }
        if (matched == 5) {
            // The count of images before it stays for the report (the arming resets it).
            LatencyProbe.found = true;
            LatencyProbe.armed = false;
            return;
        }
    }
    // Images too small or not of 32 bits a pixel count here too.
    ++LatencyProbe.missed;
}

void TraceFrame(int width, int height, uint32_t drawable) {
    const ImageTraceHooks h = TraceHooks.get();
    const uint32_t now = h.tickMs ? h.tickMs() : SteadyMs();
    if (Trace.periodFrames == 0) Trace.periodStart = now;
    if (width != Trace.width || height != Trace.height || drawable != Trace.drawable) {
        Trace.width = width;
        Trace.height = height;
        Trace.drawable = drawable;
        // The first image of a new stream is not counted; with periodFrames at 0, the next one
        // starts the period.
        Trace.periodFrames = Trace.totalFrames = 0;
        Trace.firstReport = 0;
        return;
    }
    // The unsigned difference stays right when the millisecond counter wraps. With images every 20
    // ms from 20 on, those up to 1020 make 51 frames; the one at 1040 reports 51 / 1.02 s = 50 FPS
    // and counts as the first of the next period.
    if (now - Trace.periodStart <= 1000) {
        ++Trace.periodFrames;
        ++Trace.totalFrames;
        return;
    }
    const double seconds = (now - Trace.periodStart) / 1000.0;
    const uint32_t whole = (now - Trace.firstReport) / 1000;
    char line[160];
    std::snprintf(line, sizeof line, "%d frames in %.3f seconds = %.3f FPS; total frames: %d (%.3f FPS)\n",
                  Trace.periodFrames, seconds, Trace.periodFrames / seconds, Trace.totalFrames,
                  whole ? Trace.totalFrames / double(whole) : 0.0);
    if (h.debugOutput) h.debugOutput(line);
    Trace.periodStart = now;
    Trace.periodFrames = 1;
    ++Trace.totalFrames;
    if (Trace.firstReport == 0) Trace.firstReport = now;
}

}  // namespace

void SetImageTraceHooks(const ImageTraceHooks& hooks) {
    TraceHooks.set(hooks);
    // Times taken from the previous clock must not be subtracted from the new one's.
    Trace = FrameTrace();
}
ImageTraceHooks GetImageTraceHooks() { return TraceHooks.get(); }

}  // namespace kvlc::display

// The image path of the batch handler: the packet's header and its decoded pixels.
uint8_t PutDecodedImage(const uint8_t* payload, uint32_t length, const uint8_t* pixels) {
    using namespace kvlc::display;
    WireReader in(payload, length);
    const uint32_t drawableId = in.u32(), gcId = in.u32();
    const int x = in.i16(), y = in.i16(), width = in.u16(), height = in.u16();
    const int depth = in.u8() & 0x3f;
    if (!in.ok()) return kvlc::BadLength;
    DrawTarget t;
    if (uint8_t e = t.Prepare(drawableId, gcId)) return e;
    // Without pixels only an image of no area succeeds, and nothing is drawn.
    if (!pixels) return width && height ? kvlc::BadImplementation : kvlc::Success;
    // One-bit data on a deeper drawable goes as a bitmap, which X paints in the context's
    // foreground and background colours.
    const int format = depth == 1 && t.drawable()->depth != 1 ? XYBitmap : ZPixmap;
    t.gc()->ops->putImage(t.drawable(), t.gc(), depth, x, y, width, height, 0, format, pixels);
    if (MeasureLatency && LatencyProbe.armed)
        ProbeLatency(width, height, kvlc::xserver::BitsPerPixelOfDepth(depth), pixels);
    if (MeasurePutImageFPS) TraceFrame(width, height, drawableId);
    return kvlc::Success;
}
