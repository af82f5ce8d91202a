// Win32: the system functions that the session's dialogs call (XDMCP chooser, message windows,
// performance panel), named in one object that every program linking their library compiles in.
// wineg++ builds a program's import list from the objects and archive members it meets in one pass
// over the link line; the session reaches these dialogs only on a later pass of the library group,
// whose calls would otherwise miss the list.
#define NOMINMAX
#include <windows.h>
#include <shellapi.h>

namespace {

__attribute__((used)) const void* const SessionDialogImports[] = {
    reinterpret_cast<const void*>(&AttachThreadInput),
    reinterpret_cast<const void*>(&CallNextHookEx),
    reinterpret_cast<const void*>(&CreateDialogIndirectParamW),
    reinterpret_cast<const void*>(&CreateWindowExW),
    reinterpret_cast<const void*>(&DestroyWindow),
    reinterpret_cast<const void*>(&DispatchMessageW),
    reinterpret_cast<const void*>(&DrawTextW),
    reinterpret_cast<const void*>(&EnableWindow),
    reinterpret_cast<const void*>(&FindResourceExW),
    reinterpret_cast<const void*>(&GetCurrentThreadId),
    reinterpret_cast<const void*>(&GetDC),
    reinterpret_cast<const void*>(&GetDlgItem),
    reinterpret_cast<const void*>(&GetFocus),
    reinterpret_cast<const void*>(&GetForegroundWindow),
    reinterpret_cast<const void*>(&GetKeyState),
    reinterpret_cast<const void*>(&GetMessageW),
    reinterpret_cast<const void*>(&GetModuleHandleW),
    reinterpret_cast<const void*>(&GetMonitorInfoW),
    reinterpret_cast<const void*>(&GetParent),
    reinterpret_cast<const void*>(&GetWindowLongPtrW),
    reinterpret_cast<const void*>(&GetWindowRect),
    reinterpret_cast<const void*>(&GetWindowTextW),
    reinterpret_cast<const void*>(&GetWindowThreadProcessId),
    reinterpret_cast<const void*>(&IsDialogMessageW),
    reinterpret_cast<const void*>(&IsWindow),
    reinterpret_cast<const void*>(&LoadIconW),
    reinterpret_cast<const void*>(&LoadLibraryExW),
    reinterpret_cast<const void*>(&LoadResource),
    reinterpret_cast<const void*>(&LockResource),
    reinterpret_cast<const void*>(&MapWindowPoints),
    reinterpret_cast<const void*>(&MonitorFromPoint),
    reinterpret_cast<const void*>(&PostMessageW),
    reinterpret_cast<const void*>(&PostQuitMessage),
    reinterpret_cast<const void*>(&PostThreadMessageW),
    reinterpret_cast<const void*>(&ReleaseDC),
    reinterpret_cast<const void*>(&SelectObject),
    reinterpret_cast<const void*>(&SendDlgItemMessageW),
    reinterpret_cast<const void*>(&SendMessageW),
    reinterpret_cast<const void*>(&SetClassLongPtrW),
    reinterpret_cast<const void*>(&SetFocus),
    reinterpret_cast<const void*>(&SetForegroundWindow),
    reinterpret_cast<const void*>(&SetWindowLongPtrW),
    reinterpret_cast<const void*>(&SetWindowPos),
    reinterpret_cast<const void*>(&SetWindowsHookExW),
    reinterpret_cast<const void*>(&SetWindowTextW),
    reinterpret_cast<const void*>(&ShellExecuteW),
    reinterpret_cast<const void*>(&ShowWindow),
    reinterpret_cast<const void*>(&SizeofResource),
    reinterpret_cast<const void*>(&Sleep),
    reinterpret_cast<const void*>(&SystemParametersInfoW),
    reinterpret_cast<const void*>(&TranslateMessage),
    reinterpret_cast<const void*>(&UnhookWindowsHookEx),
    reinterpret_cast<const void*>(&UpdateWindow),
};

}  // namespace
