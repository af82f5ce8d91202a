// Installs opengl32's GL entry lookup as the GLX server's (LookupGlEntry). Called once at start,
// before any session thread runs. Win32 side; neutral header.
#pragma once

namespace kvlc::glx {

void InstallGlEntryLookupWin32();

}  // namespace kvlc::glx
