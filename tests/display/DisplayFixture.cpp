/*
 * Sets up the X server's resources and, if asked, a depth-24 root made through the message
 * handler, and takes them down again in the destructor. A failed step throws. The helpers that
 * look at pixels or damage first have the redirected windows copied into the root's pixmap, so
 * they see what a present would.
 */
#include "DisplayFixture.h"

#include "xserver/ScreenSetup.h"

#include <stdexcept>

namespace kvlc::display::test {

DisplaySession::DisplaySession(int width, int height, bool withRoot) {
    // Cleared before the root is made, so that what its creation records is left for the test to
    // check.
    Native = NativeRecord();
    xs::SetClientLimitFromIdMask(0x001FFFFF);
    xs::ResetPrivates();
    if (!xs::InitServerResources()) throw std::runtime_error("server resources");
    if (!withRoot) return;
    Bytes m;
    m.u32(RootId).u8(0).u16(0).u16(0).u16(width).u16(height).u8(24);
    if (HandleCreateDrawable(m.bytes.data(), uint32_t(m.bytes.size())) != 0) throw std::runtime_error("root");
}

DisplaySession::~DisplaySession() {
    // Counts down so that index 0, the server's own client in X, is released last, before the
    // screens close.
    for (int i = xs::ClientLimit - 1; i >= 0; --i) xs::RemoveClientIndexResources(i);
    xs::CloseScreens();
    xs::ResetPrivates();
    xs::ClearDepthVisualTypes();
    xs::DestroyServerClient();
}

xs::PixmapRecord* DisplaySession::rootPixmap() const {
    xs::ScreenRecord* s = xs::Screens[0];
    return s->procs.windowPixmap(root());
}

void DisplaySession::ReadThroughRoot() const {
    // What the presenter reads: redirected windows are copied into the root's pixmap first.
    xs::ScreenRecord* s = xs::Screens[0];
    if (s->procs.prepareSource)
        s->procs.prepareSource(&root()->drawable, 0, 0, root()->drawable.width, root()->drawable.height, 1);
}

uint32_t DisplaySession::RootPixel(int x, int y) const {
    ReadThroughRoot();
    xs::PixmapRecord* p = rootPixmap();
    // The stride counts bytes, so the row is found on a byte pointer before the cast to 32-bit
    // pixels.
    const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(p->pixels) + y * p->stride);
    return row[x] & 0xffffff;
}

void DisplaySession::CreateGC(uint32_t id, uint32_t foreground) {
    Bytes m;
    m.u32(id).u8(24).u32(4).u32(foreground);
    if (xs::HandleCreateGC(m.bytes.data(), uint32_t(m.bytes.size())) != 0) throw std::runtime_error("gc");
}

std::vector<xs::Box> DisplaySession::PendingDamage() const {
    std::vector<xs::Box> out;
    ReadThroughRoot();
    render::DamageRecord* r = PresentDamageOf(root());
    if (!r || !xs::RegionNotEmpty(&r->damage)) return out;
    const xs::Box* b = xs::RegionBoxesOrExtents(&r->damage);
    out.assign(b, b + xs::RegionBoxCount(&r->damage));
    return out;
}

void DisplaySession::ClearDamage() const {
    // Copying comes first so that damage it adds is cleared too, not left for the next
    // PendingDamage.
    ReadThroughRoot();
    if (render::DamageRecord* r = PresentDamageOf(root())) render::ClearDamageRegion(r);
}

}  // namespace kvlc::display::test
