// The same drawing on two X servers: the reference Xvfb (through libX11) and our core.
// Tests describe drawing once with these calls and compare the pixels read back from both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvlc::xserver::test {

struct Rect {
    int16_t x, y;
    uint16_t width, height;
};

// The graphics-context values of one drawing, for both sides of a comparison: X's defaults
// except the colours (red on green, so that a drawing shows on a cleared pixmap).
// Pixmaps are scene indexes (-1: none); the drawing bench fills with its own patterns instead.
struct GCSetup {
    int function = 3;  // GXcopy
    uint32_t planeMask = 0xffffffffu;
    uint32_t foreground = 0xff0000, background = 0x00ff00;
    int lineWidth = 0, lineStyle = 0, capStyle = 1, joinStyle = 0, fillStyle = 0, fillRule = 0, arcMode = 1;
    std::vector<uint8_t> dashes;  // empty: the default [4, 4]
    int dashOffset = 0;
    int tile = -1, stipple = -1;
    int tileOriginX = 0, tileOriginY = 0;
    std::vector<Rect> clip;  // empty: no clip
    int clipOriginX = 0, clipOriginY = 0;
    bool graphicsExposures = true;
};

// The scene's calls use the fill, clip and copy values of a GCSetup.
class DrawingScene {
public:
    virtual ~DrawingScene() = default;
    virtual const char* Name() const = 0;
    // A pixmap cleared to 0; returns its scene index.
    virtual int NewPixmap(int width, int height, int depth) = 0;
    // Image data in the core's layout: rows padded to 32 bits, bits least significant first;
    // ZPixmap rows of the depth's bits per pixel; XYPixmap one bitmap per plane, highest first.
    virtual void PutImage(int pixmap, const GCSetup& gc, int format, int x, int y, int width, int height, int leftPad,
                          const std::vector<uint8_t>& data) = 0;
    virtual void FillRectangles(int pixmap, const GCSetup& gc, const std::vector<Rect>& rects) = 0;
    // Returns the graphics-exposure rectangles (destination coordinates).
    virtual std::vector<Rect> CopyArea(int src, int dst, const GCSetup& gc, int srcX, int srcY, int width, int height,
                                       int dstX, int dstY) = 0;
    virtual std::vector<Rect> CopyPlane(int src, int dst, const GCSetup& gc, int srcX, int srcY, int width, int height,
                                        int dstX, int dstY, uint32_t plane) = 0;
    // Pixel values, row by row, masked to the pixmap's depth.
    virtual std::vector<uint32_t> Read(int pixmap) = 0;
};

// The reference: an Xvfb reached through $DISPLAY, or one started for the process when
// DISPLAY is unset. Null (with a message) when no X server can be reached.
std::unique_ptr<DrawingScene> NewXvfbScene(std::string* error);
// Whether the reference can be reached; *error says why not.
bool ReferenceReachable(std::string* error);
// True under the test command (KVLC_TEST_COMMAND set): there a comparison without its reference
// fails; run by hand it is skipped.
bool ReferenceRequired();
// Our core on a fresh screen.
std::unique_ptr<DrawingScene> NewCoreScene();

// Runs draw with the reference's errors caught instead of ending the process; returns the error
// code of the first request that failed (0 when none did).
int ReferenceErrorOf(const std::function<void()>& draw);

// Bytes of image data for the scene calls.
size_t ImageBytes(int format, int depth, int width, int height, int leftPad);

// Compares two read-backs; on a mismatch describes the first differing pixel in *message and
// writes both images as PPM files under xserver-mismatch/<name>-{ours,xvfb}.ppm.
bool SameImages(const std::string& name, const std::vector<uint32_t>& ours, const std::vector<uint32_t>& theirs,
                int width, int height, int depth, std::string* message);

// Area comparison of two rectangle lists (as pixel sets).
bool SameArea(const std::vector<Rect>& a, const std::vector<Rect>& b);

}  // namespace kvlc::xserver::test

// First statement of a Catch2 test that compares with the reference: without a reference X server
// it fails under the test command and returns early, saying so, when run by hand.
#define REFERENCE_OR_SKIP()                                                                        \
    do {                                                                                           \
        std::string referenceError_;                                                               \
        if (!kvlc::xserver::test::ReferenceReachable(&referenceError_)) {                          \
            if (kvlc::xserver::test::ReferenceRequired())                                          \
                FAIL("no reference X server under the test command: " << referenceError_);         \
            WARN("SKIPPED, run by hand without a reference X server (" << referenceError_ << ")"); \
            return;                                                                                \
        }                                                                                          \
    } while (0)
