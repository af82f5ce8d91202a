// What the display layer's portable code asks of its Win32 side (the pump, the presenter's GDI
// output and the main window), and what the Win32 side asks back. Neutral header: plain types and
// opaque handles only. Everything here runs on the notifier thread unless a line says otherwise.
// Programs link the Win32 definitions; portable tests link doubles (tests/display).
#pragma once

#include <cstdint>

namespace kvlc::xserver {
struct PixmapRecord;
struct WindowRecord;
}  // namespace kvlc::xserver

namespace kvlc::display {

// --- defined by the Win32 side --------------------------------------------------------------

// Arms the next frame (one timer at a time).
void ScheduleRefresh();
// Creates the pump window once and reads the pump's settings.
void StartRefreshPump();

// The native side of a new root: the main window and its device context (null when they could
// not be made). The window is placed from the root geometry and shown.
struct NativeWindowPair {
    void* hwnd = nullptr;
    void* hdc = nullptr;
};
NativeWindowPair CreateMainWindows(int screenIndex, uint32_t rootId, int width, int height);
// Scaling mode 2 of the single-window mode: the new root, once mapped, takes the size of the placed
// main window's client area at once, before the server draws into it (a later resize would expose
// the whole root and lose that drawing). Nothing when the sizes already agree.
void RootFollowsMainWindow(void* hwnd);
// Whether a native window is visible.
bool NativeWindowVisible(void* hwnd);
// Resume: maximises the main window, or posts it the end of a move so that the root follows it.
void ResumeMainWindow(void* hwnd, bool maximise);
// The display control's main-window placement in single-window mode: remembered when the server
// suspends a session's clients (10/1), put back on resume (7/0) in a shared session for the user
// who shares it (not a viewer, not in full screen), once; true when it was put back.
void RememberMainWindowPlacement(void* hwnd);
bool RestoreMainWindowPlacement(void* hwnd);
// A settings update's steps on the main window: the full-screen bar's hide timer 7 stopped (when
// it runs); whether full screen may be forced (a main window without a sizing frame, no bar and
// no rest position of one).
void StopToolbarHideTimer();
bool MainWindowMayForceFullScreen();
// Hides the virtual root popup of the multiple-window modes (a server reset).
void HideVirtualRootWindow();
// Moves the virtual root popup topmost to RootRect (nothing without one).
void MoveVirtualRootToRootRect();
// Sends WM_DISPLAYCHANGE to the main window and returns once it was handled (nothing without one).
void SendDisplayChangeToMainWindow();
// Single-window full screen after the root geometry was applied: posts WM_USER + 26 to the main
// window (placed again from the root geometry) and starts its 1000 ms timer 8. Nothing without a
// main window.
void PlaceFullScreenWindowAgain();
// A maximised main window whose size less its frame no longer matches its monitor's work area is
// restored and maximised again (the work area changed). Nothing otherwise.
void RefitMaximisedMainWindow();
// The desktop-mouse state: posted to the helper window (WM_USER + 3), or kept as "RootMouseToX"
// until that window exists. Returns the value.
int32_t SetSendDesktopMouseToX(int32_t value);
// The root's device context drawn with its window origin at (x, y): the origin set, the clip
// region moved by (dx, dy), the null brush selected.
void SetRootDCOrigin(void* hdc, int x, int y, int dx, int dy);

// Pixels of a pixmap as the presenter reads them: rows of `stride` bytes (a multiple of 4), top
// row first. `colormap` holds 256 0x00RRGGBB entries for depths up to 8, or null.
struct PresentSource {
    const void* pixels = nullptr;
    int32_t stride = 0;
    int32_t width = 0, height = 0;
    uint8_t depth = 0, bitsPerPixel = 0;
    const uint32_t* colormap = nullptr;
};
struct PresentBox {
    int32_t x1, y1, x2, y2;
};
// Copies each box of the source (pixmap coordinates) to the DC at (box - (dx, dy)). False when a
// transfer failed (the caller keeps the damage).
using BoxBlitter = bool (*)(void* hdc, const PresentSource& source, const PresentBox* boxes, int count, int dx, int dy);
bool BlitBoxesToDC(void* hdc, const PresentSource& source, const PresentBox* boxes, int count, int dx, int dy);

// Deletes a pixmap's memory DC and DIB section (either may be null).
void ReleasePixmapDC(void* dc, void* bitmap);
// A layered window (per-pixel alpha) is transferred whole: the pixmap, through its DIB section,
// by UpdateLayeredWindow. False when the transfer failed.
bool PresentLayeredWindow(void* hwnd, xserver::PixmapRecord* pixmap);

// --- the Direct2D road (Direct2DWin32.cpp) -------------------------------------------------
// A window's Direct2D surface: a swap chain for the native window it shows in, a target bitmap
// over its back buffer and a source bitmap that mirrors the window's pixmap. Opaque here; a
// window keeps its own in `d2dSurface`. The device objects behind them are made on first use and
// shared by the process. Any failure is reported to the caller, which falls back to GDI.

// What a window's surface is prepared for. The client size is the target window's, read back.
struct D2DSurfaceRequest {
    void* hwnd = nullptr;           // the native window drawn into
    int32_t width = 0, height = 0;  // the window's pixmap
    bool premultiplied = false;     // a 32-bit-deep window keeps its alpha
    bool stretch = false;           // single-window mode: a blt-model swap chain that stretches
    bool flipDiscard = false;       // Windows 10 or later: the flip-discard swap effect
    bool whiteSource = false;       // a shaped window: a new source bitmap starts opaque white
    bool refuseTopmost = false;     // no surface for a topmost window without frame bits
    int32_t clientWidth = 0, clientHeight = 0;
};
enum D2DPrepareResult : int {
    D2DFailed = -2,          // no device, swap chain or bitmap
    D2DTopmostRefused = -1,  // refuseTopmost and the window is topmost without frame bits
    D2DNewSurface = 0,       // the source bitmap is new: every pixel must be uploaded
    D2DReady = 1
};
// Makes or re-makes the surface (*surface is created when null) and binds its target.
int PrepareD2DSurface(void** surface, D2DSurfaceRequest* request);
// Copies boxes of the source (pixmap coordinates) into the source bitmap at box - (dx, dy).
// Depths up to 8 are looked up in the colormap (black without one); others are read as 4 bytes a
// pixel (the presenter sends only 8 and 32 bits per pixel).
void UploadRegionD2D(void* surface, const PresentSource& source, const PresentBox* boxes, int count, int dx, int dy);
// How the source bitmap is drawn into the target: the whole bitmap at (0, 0) unless rectangles
// are given; `interpolation` is a scaler kind (1 nearest neighbour, 2 high-quality cubic, 3
// linear, 4 anisotropic, 5 cubic, others linear); the target is first cleared white when asked;
// the pointer marker is drawn at (markerX, markerY) of the target when both are 0 or more.
struct D2DDrawing {
    bool rectangles = false;
    float source[4] = {0, 0, 0, 0}, destination[4] = {0, 0, 0, 0};  // left, top, right, bottom
    int32_t interpolation = 1;
    bool clearWhite = false;
    int32_t markerX = -1, markerY = -1;
};
enum D2DPresentResult : int {
    D2DPresentFailed = -1,  // any other failure
    D2DTargetLost = 0,      // the target must be re-made (the next prepare rebuilds the bitmaps)
    D2DPresented = 1
};
int PresentD2DSurface(void* surface, const D2DDrawing& drawing);
// Fills boxes of the target (client coordinates) white in the back buffer without presenting;
// the next present draws the source bitmap over them, so the white stays only beside it. False
// without a target or when drawing failed (a lost target is made again by the next prepare).
bool FillWhiteD2D(void* surface, const PresentBox* boxes, int count);
// Drops the bitmaps and brushes; the swap chain stays (size or mode changes).
void ReleaseD2DSurface(void* surface);
// Releases everything and frees the surface (null does nothing).
void DestroyD2DSurface(void* surface);

// The display scale of the single-window scaling mode 1: client size over root size and back;
// all 1.0 unless the main window scales the root (AppliedSettings.rootScaled) into a client area
// that is not empty.
struct DisplayScaleRecord {
    double scaleX = 1.0, scaleY = 1.0, inverseX = 1.0, inverseY = 1.0;
};
extern DisplayScaleRecord DisplayScale;
// Recomputes the factors for a client area and root size (scaling mode 1 with the root scaled)
// and presents every window whole again.
void UpdateDisplayScale(int scalingMode, bool rootScaled, int clientWidth, int clientHeight, int rootWidth,
                        int rootHeight);

// --- defined by the portable side -----------------------------------------------------------

// Presents the pending damage of every screen's root: through Direct2D while the scaler kind
// (AppliedSettings.scalerKind) is not 0, else (and for pixmaps of neither 8 nor 32 bits per pixel)
// through `blit`. A Direct2D failure sets the scaler kind to 0 with a log line and presents the
// window whole through `blit`. True when anything was presented.
bool PresentPendingDamage(bool forcePresent, BoxBlitter blit);
// Fills boxes of a window's native window (client coordinates) white through the window's
// Direct2D surface, clipped to its client area, when the presenter draws the window with
// Direct2D; false when GDI is the road (or the surface could not be prepared) and the caller
// fills through the window's DC.
bool FillWhiteThroughSurface(xserver::WindowRecord* window, const PresentBox* boxes, int count);
// Draws what the presenter shows in a native window (the root in single-window mode, a top-level
// otherwise) whole into `hdc` as into the window's own DC, whatever covers the window on the
// screen; false when no X window is shown there or a transfer failed.
bool PresentNativeWindowInto(void* hwnd, void* hdc, BoxBlitter blit);
// Adds a rectangle of the root (root coordinates) to its present damage, e.g. what the system
// asks to repaint; the report schedules a refresh.
void AddRootDamageRect(int x, int y, int width, int height);
// Recomputes the scaler kind from "Scaler" when the scaling mode changed.
void UpdateScalerKind();
// The pointer marker of a shared session's viewer (root coordinates, -1 for none), drawn by the
// Direct2D road.
struct PointerMarkerPosition {
    int32_t x = -1, y = -1;
};
extern PointerMarkerPosition D2DPointerMarker;
// Moves the Direct2D road's pointer marker (-1, -1 hides it); a change presents the next frame
// even without damage. Notifier thread.
void SetD2DPointerMarker(int32_t x, int32_t y);
// The next frame presents every shown window, damaged or not.
void ForceNextPresent();
// The root of screen 0 went away with its main window: forget the native handles.
void ForgetMainWindow(void* hwnd);

}  // namespace kvlc::display
