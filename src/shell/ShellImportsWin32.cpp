// Win32: the system functions that the dialog helpers of the shell's Win32 library (and the
// developer aids) call, named in one object that every program linking the library links in.
// wineg++ builds a program's import list from the objects and archive members it meets in one pass
// over the link line; a member pulled only on a later pass of the library group would otherwise
// call an import the list lacks.
#define NOMINMAX
#include <windows.h>

namespace {

__attribute__((used)) const void* const ShellImports[] = {
    reinterpret_cast<const void*>(&CallNextHookEx),       reinterpret_cast<const void*>(&GetDlgItem),
    reinterpret_cast<const void*>(&GetDlgItemTextW),      reinterpret_cast<const void*>(&GetKeyState),
    reinterpret_cast<const void*>(&GetWindowTextLengthW), reinterpret_cast<const void*>(&IsDebuggerPresent),
    reinterpret_cast<const void*>(&PeekMessageW),         reinterpret_cast<const void*>(&PostMessageW),
    reinterpret_cast<const void*>(&SetWindowsHookExW),    reinterpret_cast<const void*>(&UnhookWindowsHookEx),
};

}  // namespace
