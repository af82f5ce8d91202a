// GL entry points by name: the current WGL context's lookup first, then opengl32's own exports.
// opengl32 is loaded by name on first use (it stays loaded for the process).
#include <windows.h>

#include "glx/GlEntryLookupWin32.h"

#include "glx/GlDispatch.h"

namespace kvlc::glx {

namespace {

typedef PROC(WINAPI* WglGetProcAddressFn)(LPCSTR name);

HMODULE OpenGlModule() {
    static HMODULE module = LoadLibraryA("opengl32.dll");
    return module;
}

void* Win32Lookup(const char* name) {
    HMODULE opengl = OpenGlModule();
    if (!opengl) return nullptr;
    static auto wglLookup = reinterpret_cast<WglGetProcAddressFn>(GetProcAddress(opengl, "wglGetProcAddress"));
    if (wglLookup) {
        if (PROC entry = wglLookup(name)) return reinterpret_cast<void*>(entry);
    }
    return reinterpret_cast<void*>(GetProcAddress(opengl, name));
}

}  // namespace

void InstallGlEntryLookupWin32() { SetGlEntryLookup(Win32Lookup); }

}  // namespace kvlc::glx
