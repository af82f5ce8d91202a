// Prints on a named printer as the client does, for test_printing_session.py: one command per run.
//   raw PRINTER FILE LETTER          the file as a spooler job (PrintFileRaw, PostScript for 'p')
//   textfile PRINTER FILE            the file's text through GDI (PrintTextFile)
//   dib PRINTER MODE W H SX SY       a black W x H bitmap on one page (PrintDib)
//   metrics PRINTER                  prints "HORZRES VERTRES LOGPIXELSX LOGPIXELSY OFFSETX OFFSETY"
// Exit code 0 on success, else the error number (or 100 for a bad command).
#define NOMINMAX
#include <windows.h>
#include <commdlg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/session/FileTransfer.h"
#include "transfer/PrintBitmapWin32.h"
#include "transfer/PrintSpoolFilesWin32.h"

namespace {

// A printer record naming the printer (no device mode): what a printer dialog returns.
void NamePrinter(PRINTDLGA* record, const char* device) {
    const char* driver = "winspool";
    const size_t size = sizeof(DEVNAMES) + strlen(driver) + strlen(device) + 3;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    auto* names = static_cast<DEVNAMES*>(GlobalLock(block));
    char* base = reinterpret_cast<char*>(names);
    names->wDriverOffset = sizeof(DEVNAMES);
    strcpy(base + names->wDriverOffset, driver);
    names->wDeviceOffset = WORD(names->wDriverOffset + strlen(driver) + 1);
    strcpy(base + names->wDeviceOffset, device);
    names->wOutputOffset = WORD(names->wDeviceOffset + strlen(device) + 1);
    GlobalUnlock(block);
    *record = {};
    record->lStructSize = sizeof *record;
    record->Flags = PD_RETURNDC;
    record->hDevNames = block;
}

HBITMAP BlackBitmap(int width, int height) {
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(dc, bitmap);
    RECT all{0, 0, width, height};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    SelectObject(dc, old);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return bitmap;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    const std::string command = argv[1];
    PRINTDLGA printer;
    NamePrinter(&printer, argv[2]);
    int result = 100;
    if (command == "raw" && argc == 5) {
        result = PrintFileRaw(TransferFileSystem(), argv[3], &printer, argv[4][0], argv[4][0] == 'p', true, nullptr)
                     ? 0
                     : 1;
    } else if (command == "textfile" && argc == 4) {
        result = PrintTextFile(TransferFileSystem(), argv[3], &printer) ? 0 : 1;
    } else if (command == "dib" && argc == 8) {
        HBITMAP bitmap = BlackBitmap(atoi(argv[4]), atoi(argv[5]));
        HGLOBAL dib = BitmapToDib(bitmap);
        result = PrintDib(dib, atoi(argv[3]), atoi(argv[6]), atoi(argv[7]), "probe", &printer);
        if (dib) GlobalFree(dib);
        DeleteObject(bitmap);
    } else if (command == "metrics") {
        HDC dc = GetPrinterDC(&printer);
        if (dc) {
            printf("%d %d %d %d %d %d\n", GetDeviceCaps(dc, HORZRES), GetDeviceCaps(dc, VERTRES),
                   GetDeviceCaps(dc, LOGPIXELSX), GetDeviceCaps(dc, LOGPIXELSY), GetDeviceCaps(dc, PHYSICALOFFSETX),
                   GetDeviceCaps(dc, PHYSICALOFFSETY));
            fflush(stdout);
            result = 0;
        } else {
            result = 6;
        }
    }
    FreePrinterRecord(&printer);
    return result;
}
