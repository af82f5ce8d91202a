// Win32: the system functions that printing calls, named in one object that every program linking
// the printing library compiles in (as the session's imports file says why).
#define NOMINMAX
#include <windows.h>
#include <commdlg.h>

namespace {

// Taking the address of a function makes this object refer to it by its exact name, so the linker
// has to resolve it and the program's import table carries it. The array is internal to the file
// and no code here reads it, so the compiler could drop it together with those references; the
// used attribute makes it keep the array. Nothing is called through the pointers and their order
// has no meaning. The A or W ending is part of the imported name: CreateDCA and CreateDialogParamW
// are separate exports from their counterparts, so swapping an ending changes what is imported.
// Each name must be declared by the two headers above.
__attribute__((used)) const void* const PrintImports[] = {
    reinterpret_cast<const void*>(&AbortDoc),
    reinterpret_cast<const void*>(&AbortPrinter),
    reinterpret_cast<const void*>(&CheckRadioButton),
    reinterpret_cast<const void*>(&ClosePrinter),
    reinterpret_cast<const void*>(&CreateDCA),
    reinterpret_cast<const void*>(&CreateDialogParamW),
    reinterpret_cast<const void*>(&DialogBoxParamW),
    reinterpret_cast<const void*>(&EndDoc),
    reinterpret_cast<const void*>(&EndDocPrinter),
    reinterpret_cast<const void*>(&EndPage),
    reinterpret_cast<const void*>(&EndPagePrinter),
    reinterpret_cast<const void*>(&EnumPrintProcessorDatatypesA),
    reinterpret_cast<const void*>(&Escape),
    reinterpret_cast<const void*>(&ExtEscape),
    reinterpret_cast<const void*>(&GetDIBits),
    reinterpret_cast<const void*>(&GetDeviceCaps),
    reinterpret_cast<const void*>(&GetDlgItemTextA),
    reinterpret_cast<const void*>(&GetPrinterA),
    reinterpret_cast<const void*>(&GetSaveFileNameW),
    reinterpret_cast<const void*>(&GetTextMetricsA),
    reinterpret_cast<const void*>(&GlobalReAlloc),
    reinterpret_cast<const void*>(&IsDialogMessageW),
    reinterpret_cast<const void*>(&IsDlgButtonChecked),
    reinterpret_cast<const void*>(&MoveFileExW),
    reinterpret_cast<const void*>(&OpenPrinterA),
    reinterpret_cast<const void*>(&PrintDlgA),
    reinterpret_cast<const void*>(&RealizePalette),
    reinterpret_cast<const void*>(&RegGetValueA),
    reinterpret_cast<const void*>(&SelectPalette),
    reinterpret_cast<const void*>(&SetAbortProc),
    reinterpret_cast<const void*>(&SetStretchBltMode),
    reinterpret_cast<const void*>(&StartDocPrinterA),
    reinterpret_cast<const void*>(&StartPage),
    reinterpret_cast<const void*>(&StartPagePrinter),
    reinterpret_cast<const void*>(&StretchDIBits),
    reinterpret_cast<const void*>(&TextOutA),
    reinterpret_cast<const void*>(&WritePrinter),
};

}  // namespace
