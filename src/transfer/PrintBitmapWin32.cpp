// Win32: bitmaps and plain text on a GDI printer, with the "Printing" abort dialog.
#define NOMINMAX
#include <windows.h>
#include <commdlg.h>

#include "transfer/PrintBitmapWin32.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../resources/resource.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "shell/AppResources.h"
#include "shell/DialogControlsWin32.h"
#include "shell/MessageBoxes.h"
#include "transfer/BitmapsWin32.h"
#include "transfer/PrintLayout.h"

using namespace kvlc::print;

namespace {

constexpr int kCommandClose = 8, kCommandHelp = 9;

// The process's one print run (its thread's): the abort dialog, the user's cancel and the printer's
// names for the dialog's text.
HWND g_abortDialog = nullptr;
// Set by the dialog's command and read by the abort procedure and the print loops, all on the
// printing thread, which dispatches the dialog's messages itself. The next PrintRun clears it.
volatile bool g_cancelled = false;
char g_deviceName[50] = {}, g_portName[50] = {};

// The target must hold 50 bytes, as the two name buffers do: longer text is cut to 49 bytes and a
// terminator, and null becomes an empty text.
void CopyCut(char* target, const char* text) { snprintf(target, 50, "%s", text ? text : ""); }

INT_PTR CALLBACK AbortDialogProc(HWND dialog, UINT message, WPARAM, LPARAM) {
    switch (message) {
        case WM_INITDIALOG: {
            char line[100];
            // Two names of 49 bytes would make a line of 105, so snprintf may cut it to the 99
            // that fit.
            snprintf(line, sizeof line, "on %s on %s", g_deviceName, g_portName);
            Utf8SetDlgItemText(dialog, IDC_PRINTING_PRINTER, line);
            SetFocus(GetDlgItem(dialog, IDCANCEL));
            // FALSE tells the dialog manager that the focus has been set here; TRUE would let it
            // move the focus to its own default control.
            return FALSE;
        }
        case WM_COMMAND:
            // Whatever command the dialog sends counts as cancel. The handle is cleared with the
            // window, so that closeDialog does not destroy it a second time and the message loop
            // stops passing it to IsDialogMessageW.
            g_cancelled = true;
            DestroyWindow(dialog);
            g_abortDialog = nullptr;
            return TRUE;
        default: return FALSE;
    }
}

// Called by GDI while it prints and by keepGoing between pages and bands. It handles the thread's
// waiting messages, without which the Cancel button would not react during a print, and returns
// FALSE to stop the job.
BOOL CALLBACK PrintAbortProc(HDC, int) {
    if (g_cancelled) return FALSE;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // IsDialogMessageW deals with the dialog's keys, such as Tab and Escape; a message it has
        // taken must not be dispatched again.
        if (!g_abortDialog || !IsDialogMessageW(g_abortDialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // Tested after each message, since the one just dispatched may have been the click on
        // Cancel.
        if (g_cancelled) return FALSE;
    }
    return TRUE;
}

// The abort dialog of a run and the document's start; the error number of a failed start (the
// dialog then gone).
struct PrintRun {
    // Borrowed from the printer record, which must outlive the run; the run never deletes it.
    HDC dc;
    // True from a successful StartDoc until EndDoc is tried. While it is true the destructor
    // aborts the document.
    bool started = false;

    // The dialog reads the printer's names as it is created, so GetPrinterDC, which fills them,
    // has to be called first. If the dialog cannot be made the print goes on without one.
    PrintRun(HDC printerDc, const std::string& documentName) : dc(printerDc) {
        const std::string cut = documentName.substr(0, 34);
        g_cancelled = false;
        g_abortDialog = CreateDialogParamW(GetModuleHandleW(nullptr), L"Printing", GetFocus(), AbortDialogProc, 0);
        if (g_abortDialog) {
            const std::string text = "Printing '" + cut + "'";
            Utf8SetDlgItemText(g_abortDialog, IDC_PRINTING_DOCUMENT, text.c_str());
            ShowWindow(g_abortDialog, SW_SHOW);
        }
        name_ = cut;
    }
    ~PrintRun() {
        // This covers the early returns of the print functions: an error returned in the middle of
        // a page leaves the document open, and it is aborted here.
        if (started) AbortDoc(dc);
        closeDialog();
    }
    // 0, an error number, or -1 when the user cancelled (the system asks the abort procedure as
    // the document starts).
    int start() {
        // The procedure has to be set before the document starts, or GDI would have nothing to ask
        // and a cancel during StartDoc would go unnoticed.
        if (SetAbortProc(dc, PrintAbortProc) <= 0) return 13;
        DOCINFOA info = {};
        info.cbSize = sizeof info;
        info.lpszDocName = name_.c_str();
        if (Utf8StartDoc(dc, &info) <= 0) return g_cancelled ? -1 : 11;
        // Set before StartPage, so that a document whose first page fails is still aborted by the
        // destructor.
        started = true;
        if (StartPage(dc) <= 0) return g_cancelled ? -1 : 11;
        return 0;
    }
    // Takes the dialog's messages before the next page or band is sent: false once cancelled.
    bool keepGoing() {
        PrintAbortProc(dc, 0);
        return !g_cancelled;
    }
    void progress(const std::string& text) {
        if (g_abortDialog) Utf8SetDlgItemText(g_abortDialog, IDC_PRINTING_PROGRESS, text.c_str());
    }
    // Ends the document unless the user cancelled or `result` is a failure (then it is aborted).
    int end(int result) {
        // keepGoing comes last, so messages are taken once more only for an open document without
        // an error, and a late Cancel still counts. If the test fails, `started` stays true and
        // the destructor aborts the document.
        if (started && result == 0 && keepGoing()) {
            // Cleared before EndDoc, so the destructor does not abort a document that has been
            // ended or was aborted just below.
            started = false;
            if (EndDoc(dc) <= 0) {
                AbortDoc(dc);
                return 17;
            }
        }
        closeDialog();
        return result;
    }
    // Runs from end() and again from the destructor; the cleared handle makes the second call do
    // nothing.
    void closeDialog() {
        if (g_abortDialog) DestroyWindow(g_abortDialog);
        g_abortDialog = nullptr;
    }

private:
    std::string name_;
};

int SystemEscape(HDC dc, int escape, int inSize, LPCSTR in, LPVOID out) { return Escape(dc, escape, inSize, in, out); }

int SystemStretchDIBits(HDC dc, int x, int y, int width, int height, int sourceX, int sourceY, int sourceWidth,
                        int sourceHeight, const void* bits, const BITMAPINFO* info) {
    return StretchDIBits(dc, x, y, width, height, sourceX, sourceY, sourceWidth, sourceHeight, bits, info,
                         DIB_RGB_COLORS, SRCCOPY);
}

// QUERYESCSUPPORT takes the number of the escape as its input data and answers above zero if the
// driver implements it.
bool SupportsEscape(const PrintBandCalls& calls, HDC dc, int escape) {
    return calls.escape(dc, QUERYESCSUPPORT, sizeof escape, reinterpret_cast<LPCSTR>(&escape), nullptr) > 0;
}

// Draws the part of the bitmap that falls in one band. A band that takes no graphics, or for which
// DibBandBlit returns false, is skipped and counts as success. The height is made positive because
// a DIB stored top-down has a negative one.
int DrawDibBand(const PrintBandCalls& calls, HDC dc, const PageRect& destination, const PageRect& band, bool graphics,
                const BITMAPINFOHEADER* header, const void* pixels) {
    BandBlit blit;
    if (!graphics || !DibBandBlit(destination, band, header->biWidth, std::abs(header->biHeight), &blit)) return 0;
    const int lines = calls.stretchDIBits(dc, blit.clip.left, blit.clip.top, blit.clip.width(), blit.clip.height(),
                                          blit.sourceX, blit.sourceY, blit.sourceWidth, blit.sourceHeight, pixels,
                                          reinterpret_cast<const BITMAPINFO*>(header));
    // StretchDIBits returns the number of lines copied, so both 0 and GDI_ERROR mean that nothing
    // was printed.
    return lines == 0 || lines == int(GDI_ERROR) ? 9 : 0;
}

struct CopyDialogProc {
    static INT_PTR CALLBACK run(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
};

void EnableScale(HWND dialog, bool on) {
    for (int id : {IDC_COPY_PRINT_X, IDC_COPY_PRINT_Y, IDC_COPY_PRINT_X_LABEL, IDC_COPY_PRINT_Y_LABEL})
        EnableWindow(GetDlgItem(dialog, id), on);
}

// Reads the number at the start of a field: "12x" gives 12. `present` is false only for an empty
// field, which lets the caller tell "left blank" from a typed 0.
int16_t LeadingNumber(HWND dialog, int id, bool* present) {
    char text[16] = {};
    GetDlgItemTextA(dialog, id, text, sizeof text);
    *present = text[0] != 0;
    return int16_t(atoi(text));
}

INT_PTR CALLBACK CopyDialogProc::run(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* options = reinterpret_cast<CopyToPrinterOptions*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
    switch (message) {
        case WM_INITDIALOG:
            SetWindowLongPtrW(dialog, GWLP_USERDATA, lParam);
            SetApplicationIcon(dialog);
            // CheckRadioButton clears a whole range of ids, so the three mode buttons need
            // adjoining numbers, with best fit lowest and scale highest.
            CheckRadioButton(dialog, IDC_COPY_PRINT_BEST_FIT, IDC_COPY_PRINT_SCALE, IDC_COPY_PRINT_BEST_FIT);
            EnableScale(dialog, false);
            SendDlgItemMessageW(dialog, IDC_COPY_PRINT_X, EM_LIMITTEXT, 5, 0);
            SendDlgItemMessageW(dialog, IDC_COPY_PRINT_Y, EM_LIMITTEXT, 5, 0);
            AttachDialogKeys(dialog);
            AttachHelpKey(dialog, kCommandHelp);
            SetFocus(GetDlgItem(dialog, IDOK));
            return FALSE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_COPY_PRINT_BEST_FIT:
                case IDC_COPY_PRINT_STRETCH:
                case IDC_COPY_PRINT_SCALE:
                    CheckRadioButton(dialog, IDC_COPY_PRINT_BEST_FIT, IDC_COPY_PRINT_SCALE, LOWORD(wParam));
                    EnableScale(dialog, LOWORD(wParam) == IDC_COPY_PRINT_SCALE);
                    return TRUE;
                case IDOK:
                    if (!options) return TRUE;
                    options->mode = IDC_COPY_PRINT_BEST_FIT;
                    if (IsDlgButtonChecked(dialog, IDC_COPY_PRINT_STRETCH)) options->mode = IDC_COPY_PRINT_STRETCH;
                    if (IsDlgButtonChecked(dialog, IDC_COPY_PRINT_SCALE)) {
                        options->mode = IDC_COPY_PRINT_SCALE;
                        bool present = false;
                        const int16_t x = LeadingNumber(dialog, IDC_COPY_PRINT_X, &present);
                        // A blank field leaves the scale that the options already held.
                        if (present) options->scaleX = x;
                        const int16_t y = LeadingNumber(dialog, IDC_COPY_PRINT_Y, &present);
                        if (present) options->scaleY = y;
                    }
                    EndDialog(dialog, IDOK);
                    return TRUE;
                case IDC_COPY_PRINT_SETUP:
                    if (options && options->printdlg) {
                        options->printdlg->hwndOwner = dialog;
                        // The setup flag is needed for this one call only. Putting the old flags
                        // back keeps a later PrintDlgA on the same record from opening the setup
                        // dialog again, while the printer chosen stays in the record's handles.
                        const DWORD flags = options->printdlg->Flags;
                        options->printdlg->Flags |= PD_PRINTSETUP;
                        PrintDlgA(options->printdlg);
                        options->printdlg->Flags = flags;
                    }
                    return TRUE;
                case IDCANCEL:
                case kCommandClose: EndDialog(dialog, IDCANCEL); return TRUE;
                case kCommandHelp: OpenHelpTopic("copy-toprinter"); return TRUE;
                default: return FALSE;
            }
        case WM_CLOSE: EndDialog(dialog, IDCANCEL); return TRUE;
        case WM_DESTROY:
            // Undoes the two attachments made in WM_INITDIALOG, while the window still exists.
            DetachHelpKey(dialog);
            DetachDialogKeys(dialog);
            return FALSE;
        default: return FALSE;
    }
}

}  // namespace

// The two GDI calls that band printing depends on, replaceable through the seam. PrintDib takes a
// copy once per run, so one document uses the same pair from start to end.
Seam<PrintBandCalls> PrintBandSeam(PrintBandCalls{SystemEscape, SystemStretchDIBits});

PrintSetup::PrintSetup(HWND owner_, const std::string& documentName) : owner(owner_), printdlg{} {
    printdlg.lStructSize = sizeof printdlg;
    printdlg.hwndOwner = owner;
    printdlg.nCopies = 1;
    // PD_RETURNDEFAULT fills the record with the default printer and shows no dialog. It requires
    // both device handles to be null, which the zeroed record ensures.
    printdlg.Flags = PD_RETURNDC | PD_NOPAGENUMS | PD_NOSELECTION | PD_RETURNDEFAULT;
    PrintDlgA(&printdlg);
    // Without this a later PrintDlgA on the record would return the default printer again and not
    // ask the user.
    printdlg.Flags &= ~DWORD(PD_RETURNDEFAULT);
    title = StringText(340) + ": " + documentName;
}

PrintSetup::~PrintSetup() { FreePrinterRecord(&printdlg); }

// The record owns its device context and both global blocks. They are set to null once freed, so a
// second call finds nothing to free and GetPrinterDC would look the printer up anew.
void FreePrinterRecord(PRINTDLGA* printer) {
    if (printer->hDC) DeleteDC(printer->hDC);
    if (printer->hDevMode) GlobalFree(printer->hDevMode);
    if (printer->hDevNames) GlobalFree(printer->hDevNames);
    printer->hDC = nullptr;
    printer->hDevMode = printer->hDevNames = nullptr;
}

INT_PTR CopyToPrinterDialog(HWND owner, CopyToPrinterOptions* options) {
    const INT_PTR answer = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_COPY_TO_PRINTER), owner,
                                           &CopyDialogProc::run, reinterpret_cast<LPARAM>(options));
    // A dialog that could not be made answers -1, which is treated as Cancel, so nothing is
    // printed.
    return answer == IDOK ? IDOK : IDCANCEL;
}

void CopyBitmapToPrinter(HWND owner, HBITMAP bitmap) {
    const std::string name = StringText(116);
    // Lives until the function returns, so the device context and the printer chosen in the dialog
    // remain valid throughout PrintDib.
    PrintSetup setup(owner, name);
    if (!bitmap) return;
    CopyToPrinterOptions options;
    options.printdlg = &setup.printdlg;
    if (CopyToPrinterDialog(owner, &options) != IDOK) return;
    HGLOBAL dib = BitmapToDib(bitmap);
    int mode = kPrintBestFit;
    if (options.mode == IDC_COPY_PRINT_STRETCH) mode = kPrintStretch;
    if (options.mode == IDC_COPY_PRINT_SCALE) mode = kPrintScale;
    // A failed conversion needs no test of its own: PrintDib returns 20 for a null block and the
    // message below reports it. A cancelled print returns 0 and shows nothing.
    const int error = PrintDib(dib, mode, options.scaleX, options.scaleY, name, &setup.printdlg);
    if (error) ShowMessageBox(nullptr, PrintErrorText(error), nullptr, MB_OK | MB_ICONERROR);
    // PrintDib only locks the block, so it remains ours to free.
    if (dib) GlobalFree(dib);
}

// Gives the record's device context, making it at need: first from the default printer if none is
// named, then from the names and settings held. The context is stored in the record, which owns
// it, so callers must not delete it.
HDC GetPrinterDC(PRINTDLGA* printer) {
    if (!printer->hDC) {
        // Only a record without any printer falls back to the default; one that already names a
        // printer must not have its choice replaced.
        if (!printer->hDevNames && !printer->hDevMode) {
            const DWORD flags = printer->Flags;
            printer->Flags |= PD_RETURNDEFAULT | PD_RETURNDC;
            PrintDlgA(printer);
            printer->Flags = flags;
        }
        if (!printer->hDC && printer->hDevNames) {
            const auto* names = static_cast<const DEVNAMES*>(GlobalLock(printer->hDevNames));
            const auto* mode = printer->hDevMode ? static_cast<const DEVMODEA*>(GlobalLock(printer->hDevMode))
                                                 : nullptr;
            if (names) {
                // The offsets in DEVNAMES count characters from the start of the structure, which
                // are bytes in the ANSI form used here.
                const char* base = reinterpret_cast<const char*>(names);
                // No output names the printer's own port (Wine takes an empty text as a file name).
                const char* output = base + names->wOutputOffset;
                printer->hDC = CreateDCA(base + names->wDriverOffset, base + names->wDeviceOffset,
                                         *output ? output : nullptr, mode);
            }
            if (mode) GlobalUnlock(printer->hDevMode);
            if (names) GlobalUnlock(printer->hDevNames);
        }
    }
    if (!printer->hDC) return nullptr;
    if (printer->hDevNames) {
        if (const auto* names = static_cast<const DEVNAMES*>(GlobalLock(printer->hDevNames))) {
            const char* base = reinterpret_cast<const char*>(names);
            // Copied for the abort dialog, which shows them when the next PrintRun is made.
            CopyCut(g_deviceName, base + names->wDeviceOffset);
            CopyCut(g_portName, base + names->wOutputOffset);
            GlobalUnlock(printer->hDevNames);
        }
    }
    return printer->hDC;
}

uint32_t DibColorTableSize(const BITMAPINFOHEADER* header) {
    // The old core header is laid out differently: its bit count is at byte 10 and not 14, and it
    // has no count of colours used, so it must be read through its own type.
    if (header->biSize == sizeof(BITMAPCOREHEADER)) {
        const auto* core = reinterpret_cast<const BITMAPCOREHEADER*>(header);
        return DibColorTableBytes(12, core->bcBitCount, 0);
    }
    return DibColorTableBytes(header->biSize, header->biBitCount, header->biClrUsed);
}

HGLOBAL BitmapToDib(HBITMAP bitmap) { return BitmapToDibBlock(bitmap); }

HGLOBAL BitmapToDib24(HBITMAP bitmap) { return BitmapToDibBlock(bitmap, 24); }

// Prints a packed DIB (header, colour table, pixels) on one page. Returns 0 when printed or
// cancelled, else an error number for PrintErrorText. The block stays the caller's.
int PrintDib(HGLOBAL dib, int mode, int scaleX, int scaleY, const std::string& documentName, PRINTDLGA* printer) {
    if (!dib) return 20;
    auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(dib));
    if (!header) return 3;
    // Declared before the PrintRun and so destroyed after it: the pixels stay locked until the
    // document has been ended or aborted.
    struct Unlock {
        HGLOBAL block;
        ~Unlock() { GlobalUnlock(block); }
    } unlock{dib};
    // A 12-byte core header is refused here, because the code below reads width and height as
    // BITMAPINFOHEADER fields.
    if (header->biSize < sizeof(BITMAPINFOHEADER)) return 21;
    const void* pixels = reinterpret_cast<const BYTE*>(header) + header->biSize + DibColorTableSize(header);
    HDC dc = GetPrinterDC(printer);
    if (!dc) return 6;
    // No raster abilities at all, as with a pen plotter: such a device cannot take a bitmap.
    if (GetDeviceCaps(dc, RASTERCAPS) == 0) return 22;
    // When the bitmap is shrunk, surplus lines are dropped; the default mode would combine them
    // and darken the picture.
    SetStretchBltMode(dc, COLORONCOLOR);
    const PageMetrics page{GetDeviceCaps(dc, HORZRES), GetDeviceCaps(dc, VERTRES), GetDeviceCaps(dc, LOGPIXELSX),
                           GetDeviceCaps(dc, LOGPIXELSY)};
    const PageRect destination = PrintDestination(mode, page, header->biWidth, std::abs(header->biHeight), scaleX,
                                                  scaleY);

    PrintRun run(dc, documentName);
    // A cancel during the start goes through end(0), which closes the dialog and returns 0, so the
    // user sees no error for it. Other failures return their number and leave the cleanup to the
    // destructor.
    if (const int error = run.start()) return error < 0 ? run.end(0) : error;

    const PrintBandCalls calls = PrintBandSeam.get();
    int result = 0;
    // A banding driver hands out the page in strips. Each NEXTBAND call sends the strip just drawn
    // and returns the rectangle of the next, and an empty rectangle marks the end of the page, so
    // the bitmap is drawn once per strip, cut to it.
    if (SupportsEscape(calls, dc, NEXTBAND)) {
        const bool bandInfo = SupportsEscape(calls, dc, BANDINFO);
        RECT band = {};
        int count = 0;
        int more = calls.escape(dc, NEXTBAND, 0, nullptr, &band);
        while (more > 0 && !IsRectEmpty(&band) && !g_cancelled && result == 0) {
            bool graphics = true;
            // Some printers have bands meant for text alone. The driver is told that the page
            // holds both kinds and where the picture lies, and answers whether this band takes
            // graphics.
            if (bandInfo) {
                struct {
                    BOOL graphics, text;
                    RECT rect;
                } in = {TRUE, TRUE, {destination.left, destination.top, destination.right, destination.bottom}},
                  out = in;
                calls.escape(dc, BANDINFO, sizeof in, reinterpret_cast<LPCSTR>(&in), &out);
                graphics = out.graphics != 0;
            }
            run.progress("Printing Band Number " + std::to_string(++count));
            result = DrawDibBand(calls, dc, destination, {band.left, band.top, band.right, band.bottom}, graphics,
                                 header, pixels);
            if (result || !run.keepGoing()) break;
            more = calls.escape(dc, NEXTBAND, 0, nullptr, &band);
        }
        // The last band's call ends the page.
        if (more <= 0 && !result && !g_cancelled) result = 15;
    } else {
        run.progress("Sending bitmap to printer...");
        // Without banding the whole destination serves as the single band, so the same drawing
        // code is used for both ways.
        result = DrawDibBand(calls, dc, destination, destination, true, header, pixels);
        if (run.keepGoing() && !result && EndPage(dc) <= 0) return 15;
    }
    return run.end(result);
}

int PrintTextDocument(const char* text, size_t length, const std::string& documentName, PRINTDLGA* printer) {
    HDC dc = GetPrinterDC(printer);
    if (!dc) return 6;
    PrintRun run(dc, documentName);
    if (const int error = run.start()) return error < 0 ? run.end(0) : error;
    TEXTMETRICA metrics = {};
    GetTextMetricsA(dc, &metrics);
    // At least 1, so that the division below cannot be by zero if the metrics could not be read. A
    // height of 96 with a leading of 4 gives 100, and a page 6400 units high then holds 64 lines.
    const int lineHeight = std::max<int>(1, metrics.tmHeight + metrics.tmExternalLeading);
    const int linesPerPage = GetDeviceCaps(dc, VERTRES) / lineHeight;
    const std::vector<TextPage> pages = LayTextPages(std::string(text, length), linesPerPage);
    for (size_t p = 0; p < pages.size() && !g_cancelled; ++p) {
        // start() has already opened the first page, so only later pages close the one before and
        // open their own; the last is closed after the loop.
        if (p > 0) {
            if (!run.keepGoing()) break;
            // EndPage also fails when the user cancels from within it; that is reported as 0, and
            // only a real failure as 15.
            if (EndPage(dc) <= 0) return g_cancelled ? run.end(0) : 15;
            if (StartPage(dc) <= 0) return 14;
        }
        for (const TextLine& line : pages[p]) {
            if (g_cancelled) break;
            // The line's number sets its height on the page: with a line height of 100, number 3
            // is drawn at 300. The text is passed with its length and needs no terminator.
            TextOutA(dc, 0, lineHeight * line.number, line.text.data(), int(line.text.size()));
        }
    }
    // After a cancel end(0) does not end the document; it closes the dialog and the destructor
    // then aborts the print.
    if (!run.keepGoing()) return run.end(0);
    if (EndPage(dc) <= 0) return g_cancelled ? run.end(0) : 15;
    return run.end(0);
}
