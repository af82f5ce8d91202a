// Printing a bitmap ("Copy To Printer") or plain text on a GDI printer, and the packed DIBs of the
// clipboard, .bmp files and printing. Win32. A print run is synchronous on the calling thread:
// its abort procedure dispatches that thread's messages (a modeless "Printing" dialog with Cancel)
// until the job ends. Runs answer an error number (0 success, 1 to 23, kvlc::print::PrintErrorText);
// every document they start is ended, or aborted when it fails or is cancelled.
#pragma once

#include <windows.h>
#include <commdlg.h>

#include <cstdint>
#include <string>

#include "foundation/util/Seam.h"

// The printer choice of one copy: the default printer's record (no dialog shown), which "Print
// Setup..." may change. Owns the record's device mode, device names and device context.
struct PrintSetup {
    PrintSetup(HWND owner, const std::string& documentName);
    ~PrintSetup();
    PrintSetup(const PrintSetup&) = delete;
    PrintSetup& operator=(const PrintSetup&) = delete;

    HWND owner;
    PRINTDLGA printdlg;
    std::string title;  // the product's name, ": " and the document name
};

// Dialog 342's choice: the radio button (474 best fit, 475 stretch, 477 scale) and the scale
// factors typed for Scale.
struct CopyToPrinterOptions {
    int16_t mode = 474;
    int16_t scaleX = 0, scaleY = 0;
    PRINTDLGA* printdlg = nullptr;
};
// Runs dialog 342 (IDOK or IDCANCEL).
INT_PTR CopyToPrinterDialog(HWND owner, CopyToPrinterOptions* options);

// "Copy To Printer": asks dialog 342 and prints the bitmap on the default printer (or the one
// "Print Setup..." chose); an error is shown in a box. The bitmap stays the caller's.
void CopyBitmapToPrinter(HWND owner, HBITMAP bitmap);

// What a bitmap's print run asks of the printer driver: its escapes (QUERYESCSUPPORT, NEXTBAND,
// BANDINFO, as `Escape` takes them) and the StretchDIBits of each band. The defaults are the
// system's; tests install a banding driver double that forwards to them.
struct PrintBandCalls {
    int (*escape)(HDC dc, int escape, int inSize, LPCSTR in, LPVOID out) = nullptr;
    int (*stretchDIBits)(HDC dc, int x, int y, int width, int height, int sourceX, int sourceY, int sourceWidth,
                         int sourceHeight, const void* bits, const BITMAPINFO* info) = nullptr;
};
extern Seam<PrintBandCalls> PrintBandSeam;

// Prints a packed DIB (global memory) on one page; mode kvlc::print::PrintMode.
int PrintDib(HGLOBAL dib, int mode, int scaleX, int scaleY, const std::string& documentName, PRINTDLGA* printer);
// Prints plain text whose lines end in CR (optionally followed by LF); a form feed starts a page.
int PrintTextDocument(const char* text, size_t length, const std::string& documentName, PRINTDLGA* printer);

// The record's device context, made when missing (from the default printer when the record names
// none); null when there is no printer.
HDC GetPrinterDC(PRINTDLGA* printer);
// Frees what a printer dialog put in the record (device context, device mode and names).
void FreePrinterRecord(PRINTDLGA* printer);

uint32_t DibColorTableSize(const BITMAPINFOHEADER* header);
// A packed DIB in movable global memory (1, 4, 8 or 24 bits with its colour table), or null; the
// caller frees it.
HGLOBAL BitmapToDib(HBITMAP bitmap);
// The same as a 24-bit DIB without colour table.
HGLOBAL BitmapToDib24(HBITMAP bitmap);
