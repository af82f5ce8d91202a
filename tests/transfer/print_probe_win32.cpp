// Prints on a named printer as the client does, for test_printing_session.py: one command per run.
//   raw PRINTER FILE LETTER          the file as a spooler job (PrintFileRaw, PostScript for 'p')
//   textfile PRINTER FILE            the file's text through GDI (PrintTextFile)
//   dib PRINTER MODE W H SX SY       a black W x H bitmap on one page (PrintDib)
//   metrics PRINTER                  prints "HORZRES VERTRES LOGPIXELSX LOGPIXELSY OFFSETX OFFSETY"
//   cancel PRINTER dib|text WHEN     a bitmap or a text whose "Printing" dialog is cancelled: WHEN
//                                    "start" as it opens, "band" when it shows the first band
//   bands PRINTER MODE W H SCRIPT    a W x H bitmap, its top half black, through a driver that
//                                    bands: the page in equal strips, one letter of SCRIPT each (d
//                                    draws, t wants no graphics, f fails its StretchDIBits, c is
//                                    cancelled as it draws); prints "next N" per NEXTBAND asked and
//                                    "draw N LEFT TOP RIGHT BOTTOM PROGRESS" per band drawn
//   xsel PRINTER TYPE FILE           the file's bytes as X selection text of TYPE for the printer,
//                                    in two blocks; printed on the default printer (PRINTER unused)
// Exit code 0 on success, else the error number (or 100 for a bad command).
#define NOMINMAX
#include <windows.h>
#include <commdlg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../resources/resource.h"
#include "../protocol/session/BatchFixture.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/SessionServices.h"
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

// A bitmap black down to `blackRows` (all of it by default), white below.
HBITMAP BlackBitmap(int width, int height, int blackRows = -1) {
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(dc, bitmap);
    RECT all{0, 0, width, height};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    all.bottom = blackRows < 0 ? height : blackRows;
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    SelectObject(dc, old);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return bitmap;
}

// Presses Cancel in the "Printing" dialog as soon as it is made, or when its progress line is
// first set (the run sees it when it next takes its messages).
LRESULT CALLBACK CancelAtStart(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND) {
        const CREATESTRUCTW* create = reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs;
        if (IS_INTRESOURCE(create->lpszClass) && LOWORD(reinterpret_cast<ULONG_PTR>(create->lpszClass)) == 0x8002)
            PostMessageW(reinterpret_cast<HWND>(wParam), WM_COMMAND, IDCANCEL, 0);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK CancelAtProgress(int code, WPARAM wParam, LPARAM lParam) {
    const CWPSTRUCT* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && call->message == WM_SETTEXT && GetDlgCtrlID(call->hwnd) == IDC_PRINTING_PROGRESS)
        PostMessageW(GetParent(call->hwnd), WM_COMMAND, IDCANCEL, 0);
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The banding driver double: the page in strips as SCRIPT says, forwarding everything else to the
// system's calls.
struct BandingDriver {
    std::string script;
    PrintBandCalls system;
    size_t served = 0;
    int asked = 0;
};
BandingDriver g_driver;

BOOL CALLBACK TakePrintingDialog(HWND window, LPARAM out) {
    if (!GetDlgItem(window, IDC_PRINTING_PROGRESS)) return TRUE;
    *reinterpret_cast<HWND*>(out) = window;
    return FALSE;
}

HWND FindPrintingDialog() {
    HWND found = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), TakePrintingDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

char BandLetter() { return g_driver.served ? g_driver.script[g_driver.served - 1] : 0; }

int BandingEscape(HDC dc, int escape, int inSize, LPCSTR in, LPVOID out) {
    switch (escape) {
        case QUERYESCSUPPORT: {
            const int asked = *reinterpret_cast<const int*>(in);
            if (asked == NEXTBAND || asked == BANDINFO) return 1;
            break;
        }
        case NEXTBAND: {
            printf("next %d\n", ++g_driver.asked);
            RECT* band = static_cast<RECT*>(out);
            const size_t count = g_driver.script.size();
            if (g_driver.served == count) {
                // As a driver does, the call after the last band ends the page.
                SetRectEmpty(band);
                return EndPage(dc);
            }
            const int width = GetDeviceCaps(dc, HORZRES), height = GetDeviceCaps(dc, VERTRES);
            const size_t strip = g_driver.served++;
            SetRect(band, 0, int(height * strip / count), width, int(height * (strip + 1) / count));
            return 1;
        }
        case BANDINFO: {
            struct Info {
                BOOL graphics, text;
                RECT rect;
            };
            auto* info = static_cast<Info*>(out);
            *info = *reinterpret_cast<const Info*>(in);
            info->graphics = BandLetter() != 't';
            return 1;
        }
        default: break;
    }
    return g_driver.system.escape(dc, escape, inSize, in, out);
}

int BandingStretch(HDC dc, int x, int y, int width, int height, int sourceX, int sourceY, int sourceWidth,
                   int sourceHeight, const void* bits, const BITMAPINFO* info) {
    char progress[64] = {};
    HWND dialog = FindPrintingDialog();
    if (dialog) GetDlgItemTextA(dialog, IDC_PRINTING_PROGRESS, progress, sizeof progress);
    printf("draw %zu %d %d %d %d %s\n", g_driver.served, x, y, x + width, y + height, progress);
    const char letter = BandLetter();
    if (letter == 'f') return 0;
    if (letter == 'c' && dialog) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    return g_driver.system.stretchDIBits(dc, x, y, width, height, sourceX, sourceY, sourceWidth, sourceHeight, bits,
                                         info);
}

}  // namespace

int main(int argc, char** argv) {
    // Each line reaches the file as it is printed: a run that ends abruptly keeps what it showed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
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
    } else if (command == "cancel" && argc == 5) {
        HHOOK hook = strcmp(argv[4], "start") == 0
                         ? SetWindowsHookExW(WH_CBT, CancelAtStart, nullptr, GetCurrentThreadId())
                         : SetWindowsHookExW(WH_CALLWNDPROC, CancelAtProgress, nullptr, GetCurrentThreadId());
        if (strcmp(argv[3], "dib") == 0) {
            HBITMAP bitmap = BlackBitmap(200, 100);
            HGLOBAL dib = BitmapToDib(bitmap);
            result = PrintDib(dib, 1, 0, 0, "cancelled", &printer);
            if (dib) GlobalFree(dib);
            DeleteObject(bitmap);
        } else {
            const char text[] = "never printed\r\fsecond page\r";
            result = PrintTextDocument(text, sizeof text - 1, "cancelled", &printer);
        }
        UnhookWindowsHookEx(hook);
    } else if (command == "xsel" && argc == 5) {
        std::string bytes(1 << 16, '\0');
        HANDLE file = CreateFileA(argv[4], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD got = 0;
        if (file == INVALID_HANDLE_VALUE || !ReadFile(file, bytes.data(), DWORD(bytes.size()), &got, nullptr)) return 1;
        CloseHandle(file);
        bytes.resize(got);
        Fixture session;
        const size_t half = bytes.size() / 2;
        for (const auto& [last, block] : {std::pair{0, bytes.substr(0, half)}, std::pair{1, bytes.substr(half)}}) {
            const std::string payload = std::string{char(atoi(argv[3])), 3, char(last)} + block;
            session.dispatcher.onSelectionData(reinterpret_cast<const uint8_t*>(payload.data()),
                                               uint32_t(payload.size()));
        }
        result = 0;
    } else if (command == "bands" && argc == 7) {
        g_driver.script = argv[6];
        g_driver.system = PrintBandSeam.get();
        PrintBandSeam.set({BandingEscape, BandingStretch});
        const int height = atoi(argv[5]);
        HBITMAP bitmap = BlackBitmap(atoi(argv[4]), height, height / 2);
        HGLOBAL dib = BitmapToDib(bitmap);
        result = PrintDib(dib, atoi(argv[3]), 0, 0, "bands", &printer);
        PrintBandSeam.set(g_driver.system);
        if (dib) GlobalFree(dib);
        DeleteObject(bitmap);
    } else if (command == "metrics") {
        HDC dc = GetPrinterDC(&printer);
        if (dc) {
            printf("%d %d %d %d %d %d\n", GetDeviceCaps(dc, HORZRES), GetDeviceCaps(dc, VERTRES),
                   GetDeviceCaps(dc, LOGPIXELSX), GetDeviceCaps(dc, LOGPIXELSY), GetDeviceCaps(dc, PHYSICALOFFSETX),
                   GetDeviceCaps(dc, PHYSICALOFFSETY));
            result = 0;
        } else {
            result = 6;
        }
    }
    FreePrinterRecord(&printer);
    return result;
}
