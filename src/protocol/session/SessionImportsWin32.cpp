// Win32: the system functions that the session's Win32 objects call, named in one object that
// every program linking the session's Win32 library links in. wineg++ builds a program's import
// list from the objects and archive members it meets in one pass over the link line; a member
// pulled only on a later pass of the library group would otherwise call an import the list lacks.
#define NOMINMAX
#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>

namespace {

__attribute__((used)) const void* const SessionImports[] = {
    reinterpret_cast<const void*>(&AttachThreadInput),
    reinterpret_cast<const void*>(&DestroyWindow),
    reinterpret_cast<const void*>(&DispatchMessageW),
    reinterpret_cast<const void*>(&GetForegroundWindow),
    reinterpret_cast<const void*>(&GetKeyState),
    reinterpret_cast<const void*>(&GetMessageW),
    reinterpret_cast<const void*>(&GetParent),
    reinterpret_cast<const void*>(&GetWindow),
    reinterpret_cast<const void*>(&GetWindowThreadProcessId),
    reinterpret_cast<const void*>(&IsDialogMessageW),
    reinterpret_cast<const void*>(&KillTimer),
    reinterpret_cast<const void*>(&MapVirtualKeyW),
    reinterpret_cast<const void*>(&PeekMessageW),
    reinterpret_cast<const void*>(&PostMessageW),
    reinterpret_cast<const void*>(&PostThreadMessageW),
    reinterpret_cast<const void*>(&SendInput),
    reinterpret_cast<const void*>(&SetTimer),
    reinterpret_cast<const void*>(&TranslateMessage),
    reinterpret_cast<const void*>(&QueryPerformanceCounter),
    reinterpret_cast<const void*>(&CloseHandle),
    reinterpret_cast<const void*>(&CreateDirectoryW),
    reinterpret_cast<const void*>(&CreateFileW),
    reinterpret_cast<const void*>(&DeleteFileW),
    reinterpret_cast<const void*>(&FileTimeToDosDateTime),
    reinterpret_cast<const void*>(&FileTimeToLocalFileTime),
    reinterpret_cast<const void*>(&FindClose),
    reinterpret_cast<const void*>(&FindFirstFileW),
    reinterpret_cast<const void*>(&FindNextFileW),
    reinterpret_cast<const void*>(&GetFileAttributesExW),
    reinterpret_cast<const void*>(&GetFileAttributesW),
    reinterpret_cast<const void*>(&GetFileInformationByHandle),
    reinterpret_cast<const void*>(&ReadFile),
    reinterpret_cast<const void*>(&WriteFile),
    reinterpret_cast<const void*>(&lstrlenW),
    reinterpret_cast<const void*>(&lstrcmpiW),
    reinterpret_cast<const void*>(&GetEnvironmentVariableW),
    reinterpret_cast<const void*>(&GetFinalPathNameByHandleW),
    reinterpret_cast<const void*>(&GetFullPathNameW),
    reinterpret_cast<const void*>(&GetLastError),
    reinterpret_cast<const void*>(&SetEndOfFile),
    reinterpret_cast<const void*>(&AssocIsDangerous),
    reinterpret_cast<const void*>(&PathFindExtensionW),
    reinterpret_cast<const void*>(&ShellExecuteW),
};

}  // namespace
