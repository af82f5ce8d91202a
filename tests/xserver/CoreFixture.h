// A screen of the core with a software framebuffer and a root window, for tests.
#pragma once

#include "xserver/GC.h"
#include "xserver/Pixmap.h"
#include "xserver/Region.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <cstdint>
#include <vector>

#include "Bytes.h"  // little-endian packing of GC values

namespace kvlc::xserver::test {

constexpr ResourceId RootId = 0x100;

class CoreScreen {
public:
    // layers: what a layer above the core installs in the screen set-up after the software layer
    // (the picture layer, say), or null. extraDepths: depths without visuals beside 24, 8, 32 and 1
    // (pixmap depths whose picture formats the screen then offers).
    explicit CoreScreen(int width = 320, int height = 200, bool (*layers)(ScreenRecord* screen) = nullptr,
                        std::vector<int> extraDepths = {});
    ~CoreScreen();
    CoreScreen(const CoreScreen&) = delete;
    CoreScreen& operator=(const CoreScreen&) = delete;

    ScreenRecord* screen() const { return Screens[0]; }
    WindowRecord* root() const { return root_; }
    // Visual ids registered for depths 24 (TrueColor), 8 (PseudoColor) and 32 (TrueColor).
    uint32_t visual24() const { return visual24_; }
    uint32_t visual8() const { return visual8_; }

    // A pixmap registered under a fresh id.
    PixmapRecord* NewPixmap(int width, int height, int depth, ResourceId* id = nullptr);
    // A GC created through the create-GC message; packed values as the message carries them.
    GCRecord* NewGC(int depth, uint32_t mask, const std::vector<uint8_t>& values, ResourceId* id = nullptr);
    ResourceId NextId() { return nextId_++; }

    // Pixel (x, y) of a drawable's storage, masked to its depth.
    uint32_t Pixel(DrawableHeader* d, int x, int y) const;

private:
    WindowRecord* root_ = nullptr;
    uint32_t visual24_ = 0, visual8_ = 0;
    ResourceId nextId_ = 0x200;
    std::vector<uint32_t> framebuffer_;
};

// The boxes of a region as a list, for comparisons.
std::vector<Box> BoxesOf(const Region* r);
Region* RegionOfRects(const std::vector<Box>& boxes);

}  // namespace kvlc::xserver::test
