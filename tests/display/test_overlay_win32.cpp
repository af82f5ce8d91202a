// Wine's DirectDraw as the display driver of the Xv overlay back-end: what the real device reports,
// and its surfaces, lock and clipped blit through the driver's calls.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "display/InitDisplay.h"
#include "render/OverlayDriver.h"
#include "render/XvOverlay.h"

using namespace kvlc::render;

TEST_CASE("Wine's display device offers neither overlays nor FourCC blits: its adaptor has no port") {
    kvlc::display::InstallOverlayDriver();
    const OverlayDriverHooks h = GetOverlayDriverHooks();
    REQUIRE(h.load() == 0);
    std::vector<OverlayDeviceInfo> devices;
    h.enumerate(&devices);
    REQUIRE_FALSE(devices.empty());
    CHECK(devices[0].primaryDriver);

    OverlayStep step = OverlayStep::Create;
    uint32_t code = 0;
    void* ddraw = h.open(nullptr, &step, &code);
    REQUIRE(ddraw);
    OverlayCaps caps;
    REQUIRE(h.caps(ddraw, &caps) == 0);
    INFO("caps 0x" << std::hex << caps.caps);
    CHECK((caps.caps & (kCapsOverlay | kCapsOverlayFourCC | kCapsBltFourCC)) == 0);

    // The driver's surfaces work: a primary of the screen's size, an off-screen surface in its
    // format that locks, and a blit clipped to a window.
    void* primary = nullptr;
    int32_t width = 0, height = 0;
    REQUIRE(h.createPrimary(ddraw, &primary, &width, &height) == 0);
    CHECK(width == GetSystemMetrics(SM_CXSCREEN));
    CHECK(height == GetSystemMetrics(SM_CYSCREEN));
    void* surface = nullptr;
    REQUIRE(h.createOffscreen(ddraw, 0, 100, 100, &surface) == 0);
    OverlayLock lock;
    REQUIRE(h.lock(surface, &lock) == 0);
    CHECK(lock.pixels);
    CHECK(lock.pitch >= 100 * 4);
    CHECK(h.unlock(surface) == 0);
    HWND window = CreateWindowExW(0, L"STATIC", L"overlay", WS_POPUP | WS_VISIBLE, 0, 0, 200, 200, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    REQUIRE(window);
    void* clipper = nullptr;
    REQUIRE(h.createClipper(ddraw, &clipper) == 0);
    CHECK(h.attachClipper(clipper, window, primary) == 0);
    CHECK(h.blit(primary, OverlayRect{10, 10, 60, 60}, surface, OverlayRect{0, 0, 50, 50}) == 0);
    h.detachClipper(primary);
    h.release(clipper);
    h.release(surface);
    h.release(primary);
    h.release(ddraw);
    DestroyWindow(window);

    // So the back-end describes the device without a port, and no adaptor is built from it.
    // Wine lists a named display device beside the primary display driver; every device found is
    // described without a port.
    std::string named = "Primary Display Driver";
    for (const OverlayDeviceInfo& device : devices)
        if (!device.primaryDriver) named = device.name;
    XvAdaptorDesc* d = EnumOverlayDevices();
    REQUIRE(d);
    CHECK(d->name == named);
    while (d) {
        CHECK(d->ports.empty());
        CHECK(d->images.empty());
        XvAdaptorDesc* next = d->next;
        FreeOverlayDevice(d);
        d = next;
    }
}
