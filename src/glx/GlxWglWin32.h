// Installs the WGL binding of the GLX server (the screens' operation slots, the driver probe, GL
// drawables and their child window class "DQR-GLX-Wnd") and the pixel-format enumeration on the
// screen's device context. Called once at start, before any session thread runs, after the GL
// entry lookup. Win32 side; neutral header.
#pragma once

namespace kvlc::glx {

void InstallGlxWglWin32();

}  // namespace kvlc::glx
