// Window redirection: a redirected window and its non-redirected descendants draw into an
// off-screen pixmap of its own. Automatic redirections are copied into the parent whenever an
// ancestor is read with its inferiors (prepareSource, readImage); manual ones are left to the
// server, which names the pixmap (message 121). The layer wraps sixteen screen procedures.
// Notifier thread only. Status results are X error codes; a pixmap or record that cannot be
// allocated gives BadAlloc and leaves the window unredirected, never a half-made state.
#pragma once

#include "xserver/NeighbourServices.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <cstddef>
#include <cstdint>

namespace kvlc::render {

using xserver::ClientRecord;
using xserver::CompositeWindowPrivate;
using xserver::PixmapRecord;
using xserver::Region;
using xserver::ScreenRecord;
using xserver::WindowRecord;

struct DamageRecord;

// The sixteen procedures the layer wraps, as they were before it.
struct CompositeScreenPrivate {
    bool (*windowMoved)(WindowRecord* window, int x, int y);
    void (*moveWindowBits)(WindowRecord* window, int oldX, int oldY, Region* oldRegion);
    bool (*windowCreated)(WindowRecord* window);
    bool (*windowDestroyed)(WindowRecord* window);
    bool (*windowRealized)(WindowRecord* window);
    bool (*windowUnrealized)(WindowRecord* window);
    void (*clipChanged)(WindowRecord* window, int dx, int dy);
    int (*beforeConfigure)(WindowRecord* window, int x, int y, int width, int height, int borderWidth,
                           WindowRecord* nextSibling);
    void (*slideWindow)(WindowRecord* window, int x, int y, WindowRecord* nextSibling, int kind);
    void (*moveResizeWindow)(WindowRecord* window, int x, int y, int width, int height, WindowRecord* nextSibling);
    void (*borderWidthChanged)(WindowRecord* window, int width);
    void (*windowReparented)(WindowRecord* window, WindowRecord* oldParent);
    bool (*windowAttributesChanged)(WindowRecord* window, uint32_t changedBits);
    bool (*shutdownScreen)(ScreenRecord* screen);
    void (*readImage)(xserver::DrawableHeader* drawable, int x, int y, int width, int height, int format,
                      uint32_t planeMask, uint8_t* out);
    void (*prepareSource)(xserver::DrawableHeader* drawable, int x, int y, int width, int height, int includeInferiors);
};

// Window state bits the layer keeps besides the redirection mode (bits 25-26).
namespace CompositeState {
constexpr int RedirectShift = 25;
constexpr uint32_t DescendantsDamaged = 1u << 27;  // a redirected descendant has uncopied damage
constexpr uint32_t BackingRedirect = 1u << 28;     // backing store given by an automatic redirection
}  // namespace CompositeState

inline int RedirectModeOf(const WindowRecord* w) {
    return int((w->state & xserver::WindowState::RedirectMask) >> CompositeState::RedirectShift);
}
inline void SetRedirectMode(WindowRecord* w, int mode) {
    w->state = (w->state & ~xserver::WindowState::RedirectMask) | (uint32_t(mode) << CompositeState::RedirectShift);
}

extern xserver::ResourceType CompositeRedirectType;
extern xserver::PrivateStorageKey CompositeScreenKey;
extern xserver::PrivateStorageKey CompositeWindowKey;

// Installs the layer (and the damage layer under it) on the screen; a second call returns true.
bool InitCompositeScreen(ScreenRecord* screen);
CompositeScreenPrivate* GetCompositeScreen(ScreenRecord* screen);
// The window's private slot (null without the window key).
CompositeWindowPrivate** WindowSlot(WindowRecord* window);

// Session message 121: 0 or an X error code, never a reply.
uint8_t HandleComposite(const uint8_t* payload, uint32_t length);

int RedirectWindow(ClientRecord* client, WindowRecord* window, int mode);
int UnredirectWindow(ClientRecord* client, WindowRecord* window, int mode);
// Delete function of the redirect resource type.
int FreeRedirectResource(void* window, xserver::ResourceId id);
void FreeRedirectRecord(WindowRecord* window, xserver::ResourceId id);
// Gives the window its own pixmap or hands the parent's back as its state asks; false when a
// needed pixmap could not be made.
bool CheckRedirect(WindowRecord* window);
bool ImplicitRedirect(WindowRecord* window, WindowRecord* parent);
bool MarkRedirectWindows(WindowRecord* window, WindowRecord** layer);
void RevalidateMarkedWindows(WindowRecord* window, WindowRecord* layer);

// Storage: pixmaps of redirected windows and the copies into parents.
PixmapRecord* NewRedirectPixmap(WindowRecord* window, int x, int y, int width, int height);
void SetSubtreePixmap(WindowRecord* window, PixmapRecord* pixmap);
void SetParentPixmap(WindowRecord* window);
void RestoreWindowContents(WindowRecord* window, PixmapRecord* pixmap);
void ReportRedirectDamage(DamageRecord* damage, Region* region, void* window);
void RedirectDamageDestroyed(DamageRecord* damage, void* window);
void PaintDamagedChildren(WindowRecord* window);
void UpdateRedirectedWindow(WindowRecord* window);
// Paints the borders of windows that got a new pixmap (work deferred until their clips are
// valid again): run before reads and after each message 121.
void RunPendingBorderRepaints();
// Saves the sixteen procedures into the private and puts the layer's wrappers in their place;
// the shutdown wrapper undoes it.
void WrapCompositeProcedures(ScreenRecord* screen, CompositeScreenPrivate* cs);

}  // namespace kvlc::render

namespace kvlc::display {
// The display layer's next presenter frame (its owner defines it; tests link a double).
void ScheduleRefresh();
}  // namespace kvlc::display
