// A display-layer session for portable tests: the server's resources, a root made by message 1
// (its main window a double), and message builders. Torn down as a server reset would.
#pragma once

#include "CoreFixture.h"
#include "DisplayDoubles.h"
#include "display/DisplayHandlers.h"
#include "display/DisplayScreen.h"
#include "xserver/GC.h"
#include "xserver/Pixmap.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <cstdint>
#include <vector>

namespace kvlc::display::test {

// Ids of X client 1 (a 21-bit resource mask).
constexpr uint32_t RootId = 0x00200001, GcId = 0x00200010;

class DisplaySession {
public:
    explicit DisplaySession(int width = 320, int height = 200, bool withRoot = true);
    ~DisplaySession();
    DisplaySession(const DisplaySession&) = delete;
    DisplaySession& operator=(const DisplaySession&) = delete;

    xs::WindowRecord* root() const { return xs::CurrentRootWindow; }
    xs::PixmapRecord* rootPixmap() const;
    // Runs the root's prepareSource as the presenter does (copies redirected windows in).
    void ReadThroughRoot() const;
    // Pixel of the root's pixmap (24 bits), read through the root.
    uint32_t RootPixel(int x, int y) const;
    // A GC of depth 24 with the foreground given, registered under GcId (message 3).
    void CreateGC(uint32_t id, uint32_t foreground);
    // The root's pending present damage as boxes (root coordinates), read through the root.
    std::vector<xs::Box> PendingDamage() const;
    void ClearDamage() const;
};

}  // namespace kvlc::display::test
