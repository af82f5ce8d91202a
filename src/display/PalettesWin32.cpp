// Win32: GDI palettes of the colormaps, the system palette and the colormap repaint's thread timer.
// Notifier thread.
#define NOMINMAX
#include <windows.h>

#include "display/Colormaps.h"
#include "display/PaletteNative.h"
#include "glx/GlxServer.h"
#include "xserver/Window.h"

namespace kvlc::display {

namespace {

// Laid out like LOGPALETTE but with room for 256 entries, as the Windows struct declares an array
// of one; the cast in NativeCreatePalette relies on this order of fields.
struct PaletteTemplate {
    WORD version = 0x300;
    WORD count = 256;
    PALETTEENTRY entries[256];
    PaletteTemplate() {
        // PC_RESERVED keeps GDI from matching other windows' colours to these entries, since their
        // colours may change at any time.
        for (int i = 0; i < 256; ++i) entries[i] = {0, 0, 0, PC_RESERVED};
        entries[0] = {0, 0, 0, 0};
        entries[255] = {255, 255, 255, 0};
    }
};

void CALLBACK RepaintTimerTick(HWND, UINT, UINT_PTR id, DWORD) { ColormapRepaintTimer(uint32_t(id)); }

}  // namespace

void CreateIdentityPalette() {
    // Stays null when creation fails, so a later call tries again.
    static HPALETTE identity = nullptr;
    if (identity) return;
    struct {
        WORD version = 0x300;
        WORD count = 256;
        PALETTEENTRY entries[256];
    } palette;
    // With PC_EXPLICIT the low word of an entry is a system palette index, not a colour: entry 200
    // is {200, 0, 0} and names index 200, not a red.
    for (int i = 0; i < 256; ++i) palette.entries[i] = {BYTE(i), 0, 0, PC_EXPLICIT};
    identity = CreatePalette(reinterpret_cast<const LOGPALETTE*>(&palette));
}

void* NativeCreatePalette() {
    static const PaletteTemplate Template;
    return CreatePalette(reinterpret_cast<const LOGPALETTE*>(&Template));
}

void NativeLoadPalette(void* palette, const uint32_t* entries) {
    PALETTEENTRY loaded[256];
    // 0x00123456 becomes red 0x12, green 0x34, blue 0x56; the BYTE casts drop the higher bits.
    // Entries 0 and 255 are replaced too and become reserved like the rest.
    for (int i = 0; i < 256; ++i)
        loaded[i] = {BYTE(entries[i] >> 16), BYTE(entries[i] >> 8), BYTE(entries[i]), PC_RESERVED};
    SetPaletteEntries(static_cast<HPALETTE>(palette), 0, 256, loaded);
}

void NativeDeletePalette(void* palette) {
    if (palette) DeleteObject(static_cast<HPALETTE>(palette));
}

void NativeInstallPalette(void* palette) {
    HDC screen = GetDC(nullptr);
    if (!screen) return;
    const UINT previous = SetSystemPaletteUse(screen, SYSPAL_NOSTATIC256);
    // SYSPAL_ERROR also enters this branch, but without the broadcast, as nothing changed.
    // Unrealizing makes the RealizePalette below map the entries afresh instead of keeping the
    // mapping made while the static colours were held.
    if (previous != SYSPAL_NOSTATIC256) {
        if (previous != SYSPAL_ERROR) PostMessageW(HWND_BROADCAST, WM_SYSCOLORCHANGE, 0, 0);
        UnrealizeObject(static_cast<HPALETTE>(palette));
    }
    if (SelectPalette(screen, static_cast<HPALETTE>(palette), FALSE)) RealizePalette(screen);
    ReleaseDC(nullptr, screen);
}

void NativeSelectCurrentGlPalette() {
    const glx::GlxContext* context = glx::CurrentGlxContext;
    const glx::GlDriverContext* driver = context ? context->driver : nullptr;
    const glx::GlDrawable* draw = driver ? driver->drawDrawable : nullptr;
    if (!draw || !draw->dc || !draw->xDrawable) return;
    auto* drawable = static_cast<xserver::DrawableHeader*>(draw->xDrawable);
    // The type is read through the common header first; only for a window is the cast to
    // WindowRecord valid.
    if (drawable->type != xserver::DrawableWindow) return;
    auto* window = reinterpret_cast<xserver::WindowRecord*>(drawable);
    HPALETTE palette = static_cast<HPALETTE>(GetWindowPalette(window));
    if (!palette) return;
    HDC dc = static_cast<HDC>(draw->dc);
    SelectPalette(dc, palette, FALSE);
    RealizePalette(dc);
}

uint32_t NativeSetRepaintTimer(uint32_t milliseconds) {
    // Without a window, SetTimer ignores the id passed and returns a new one, which is the one to
    // kill. Ticks arrive as WM_TIMER messages, so this thread must keep dispatching messages.
    return uint32_t(SetTimer(nullptr, 0, milliseconds, RepaintTimerTick));
}

void NativeKillRepaintTimer(uint32_t id) {
    if (id) KillTimer(nullptr, id);
}

}  // namespace kvlc::display
