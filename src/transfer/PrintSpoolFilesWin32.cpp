// Win32: spool files on a local printer, as spooler jobs or as GDI text.
#define NOMINMAX
#include <windows.h>
#include <commdlg.h>

#include "transfer/PrintSpoolFilesWin32.h"

#include <memory>
#include <string>
#include <vector>

#include "foundation/streams/ZipFileSystem.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "shell/AppResources.h"
#include "shell/MessageBoxes.h"
#include "transfer/PrintBitmapWin32.h"
#include "transfer/PrintLayout.h"

namespace {

// Appends to whatever `bytes` already holds. A read result of 0 is the end of the file and a
// negative one a failure, after which the blocks read so far stay in `bytes`.
bool ReadWholeFile(ZipFileSystem& files, const std::string& path, std::string* bytes) {
    std::unique_ptr<ZipFile> file = files.openRead(path);
    if (!file) return false;
    char block[4096];
    int64_t n;
    while ((n = file->read(block, sizeof block)) > 0) bytes->append(block, size_t(n));
    return n == 0;
}

// Whether the printer's print processor lists the data type.
bool TakesDataType(HANDLE printer, const char* type) {
    DWORD need = 0;
    // Asked with no buffer, the call fails but reports the size needed; the second call fills a
    // buffer of that size. The data types below are fetched in the same two steps.
    GetPrinterA(printer, 2, nullptr, 0, &need);
    std::vector<BYTE> info(need ? need : 1);
    if (!type || !need || !GetPrinterA(printer, 2, info.data(), need, &need)) return false;
    const char* processor = reinterpret_cast<const PRINTER_INFO_2A*>(info.data())->pPrintProcessor;
    DWORD count = 0;
    need = 0;
    EnumPrintProcessorDatatypesA(nullptr, const_cast<char*>(processor ? processor : ""), 1, nullptr, 0, &need, &count);
    std::vector<BYTE> types(need ? need : 1);
    if (!need || !EnumPrintProcessorDatatypesA(nullptr, const_cast<char*>(processor ? processor : ""), 1, types.data(),
                                               need, &need, &count))
        return false;
    const auto* list = reinterpret_cast<const DATATYPES_INFO_1A*>(types.data());
    for (DWORD i = 0; i < count; ++i)
        if (list[i].pName && lstrcmpiA(list[i].pName, type) == 0) return true;
    return false;
}

// Writes all of `data`; false when the spooler fails or takes nothing for too long.
bool WriteAll(HANDLE printer, const char* data, size_t length) {
    int stalls = 0;
    while (length > 0) {
        DWORD written = 0;
        if (!WritePrinter(printer, const_cast<char*>(data), DWORD(length), &written)) return false;
        // A count above the remaining length would make the unsigned subtraction below wrap round
        // and the loop run past the data.
        if (written > length) return false;
        if (written == 0) {
            // Counts only writes in a row that take nothing, since any progress resets it. With 50
            // retries, the 51st such write gives up, after about 5 seconds of waiting.
            if (++stalls > kPrinterStallRetries) return false;
        } else {
            stalls = 0;
        }
        data += written;
        length -= written;
        if (length > 0) Sleep(100);
    }
    return true;
}

}  // namespace

std::string PrinterDeviceName(const PRINTDLGA* printer) {
    if (!printer || !printer->hDevNames) return {};
    const auto* names = static_cast<const DEVNAMES*>(GlobalLock(printer->hDevNames));
    if (!names) return {};
    // The offset counts characters from the start of the DEVNAMES block. The name is copied into
    // the string before the block is unlocked, as the pointer may not be used afterwards.
    std::string name = reinterpret_cast<const char*>(names) + names->wDeviceOffset;
    GlobalUnlock(printer->hDevNames);
    return name;
}

bool IsPostScriptPrinter(HDC dc) {
    if (!dc) return false;
    int escape = POSTSCRIPT_PASSTHROUGH;
    // QUERYESCSUPPORT takes the number of another escape as its input, and a positive answer means
    // the driver supports it.
    if (ExtEscape(dc, QUERYESCSUPPORT, sizeof escape, reinterpret_cast<LPCSTR>(&escape), 0, nullptr) > 0) return true;
    char technology[260] = {};
    // Offering one byte less than the zeroed buffer keeps a final NUL, whatever the driver writes.
    if (ExtEscape(dc, GETTECHNOLOGY, 0, nullptr, sizeof technology - 1, technology) <= 0) return false;
    return kvlc::print::IsPostScriptTechnology(technology);
}

// Takes over the printer handle and closes it on every path, so a caller must not use or close it
// afterwards.
bool WriteFileToPrinter(HANDLE printer, const DOC_INFO_1A& document, ZipFileSystem& files, const std::string& path) {
    const bool raw = document.pDatatype && lstrcmpiA(document.pDatatype, "RAW") == 0;
    // The data type may be replaced below; working on a copy leaves the caller's record alone.
    DOC_INFO_1A job = document;
    // A print processor without the text type (Wine's) takes the text as "RAW" bytes.
    if (!raw && !TakesDataType(printer, job.pDatatype)) job.pDatatype = const_cast<char*>("RAW");
    if (!StartDocPrinterA(printer, 1, reinterpret_cast<LPBYTE>(&job))) {
        ClosePrinter(printer);
        return false;
    }
    bool ok = StartPagePrinter(printer) != 0;
    if (ok) {
        if (raw) {
            std::unique_ptr<ZipFile> file = files.openRead(path);
            ok = file != nullptr;
            char block[4096];
            int64_t n = 0;
            while (ok && (n = file->read(block, sizeof block)) > 0) ok = WriteAll(printer, block, size_t(n));
            ok = ok && n == 0;
        } else {
            // Text: CR LF pairs reach the job as LF.
            std::string bytes, text;
            ok = ReadWholeFile(files, path, &bytes);
            text.reserve(bytes.size());
            for (size_t i = 0; i < bytes.size(); ++i)
                if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) text += bytes[i];
            ok = ok && WriteAll(printer, text.data(), text.size());
        }
        // EndPagePrinter stands first so that a page that was started is also ended after a failed
        // write; the other order would skip it.
        ok = EndPagePrinter(printer) && ok;
    }
    if (ok)
        ok = EndDocPrinter(printer) != 0;
    else
        AbortPrinter(printer);
    if (!ok) LogPrint(LOG_WARN, "Printing %s failed (error %u)\n", path.c_str(), unsigned(GetLastError()));
    ClosePrinter(printer);
    return ok;
}

bool PrintTextFile(ZipFileSystem& files, const std::string& path, PRINTDLGA* printer) {
    std::string bytes;
    if (!ReadWholeFile(files, path, &bytes)) return false;
    const std::string text = kvlc::print::TextForPrinting(bytes);
    // The run's error is not reported: the text was handed over.
    PrintTextDocument(text.data(), text.size(), "", printer);
    return true;
}

bool PrintFileRaw(ZipFileSystem& files, const std::string& path, PRINTDLGA* printer, char letter, bool postScript,
                  bool warnNonPostScript, HWND owner) {
    if (path.empty()) return false;
    std::string device = PrinterDeviceName(printer);
    // `printer` must not be null here, although PrinterDeviceName accepts that. The DEVMODE block
    // stays locked until the printer is open, because `defaults` points into it.
    DEVMODEA* mode = printer->hDevMode ? static_cast<DEVMODEA*>(GlobalLock(printer->hDevMode)) : nullptr;
    PRINTER_DEFAULTSA defaults = {};
    defaults.pDatatype = const_cast<char*>(letter == 't' ? "TEXT" : "RAW");
    defaults.pDevMode = mode;
    defaults.DesiredAccess = PRINTER_ACCESS_USE;
    HANDLE handle = nullptr;
    // If the printer refuses these defaults, it is opened again without them; the job's data type
    // is set separately in `document`.
    if (!OpenPrinterA(device.data(), &handle, &defaults) && !OpenPrinterA(device.data(), &handle, nullptr))
        handle = nullptr;
    if (mode) GlobalUnlock(printer->hDevMode);
    if (!handle) return false;
    const char* type = letter == 't' ? "TEXT" : "RAW";
    if (postScript) {
        // PostScript overrides the letter: even 't' is sent as "RAW", so its bytes go out without
        // line end conversion.
        type = "RAW";
        if (!IsPostScriptPrinter(GetPrinterDC(printer)) && warnNonPostScript) {
            const std::string caption = StringText(266);
            if (ShowMessageBox(owner, StringText(248).c_str(), caption.c_str(), MB_YESNO | MB_ICONQUESTION) !=
                BOX_YES) {
                // The handle has not reached WriteFileToPrinter, which would close it, so
                // declining has to close it here.
                ClosePrinter(handle);
                return true;
            }
        }
    }
    DOC_INFO_1A document = {};
    document.pDocName = const_cast<char*>(path.c_str());
    document.pOutputFile = nullptr;  // the printer's own port (Wine takes an empty text as a file name)
    document.pDatatype = const_cast<char*>(type);
    return WriteFileToPrinter(handle, document, files, path);
}
