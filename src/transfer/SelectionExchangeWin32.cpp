// Win32: text and images between the Windows clipboard and the session's X selection (operation
// 70 in, paste chunks and copy requests out), the X selection saved to a file or printed, and a text file
// pasted into the selection. Notifier thread only (operation 70, the main window's listener and
// the edit menu run there); the selection state below is that thread's.
#define NOMINMAX
#include <windows.h>
#include <commdlg.h>
#include <gdiplus.h>
#include <objidl.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/streams/ZelFileInputStream.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/XErrors.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DesktopCommands.h"
#include "transfer/DestinationChecks.h"
#include "transfer/BitmapsWin32.h"
#include "transfer/DragDrop.h"
#include "transfer/GlobalCopyWin32.h"
#include "transfer/PrintBitmapWin32.h"
#include "transfer/PrintLayout.h"
#include "transfer/SelectionExchange.h"
#include "transfer/TransferServicesWin32.h"
#include "xserver/Pixmap.h"
#include "xserver/Resource.h"

namespace {

// Operation 70's types and destinations.
enum : uint8_t { kTypeAnsi = 0, kTypeUtf8 = 1, kTypeUtf16 = 2, kTypePixmap = 4, kTypeImageRequest = 5 };
// These are further values of the type byte. A text request is answered with clipboard text, and
// the first and last image values bound an inclusive range, so types 12 and 17 are both handled as
// image data.
enum : uint8_t { kTypeTextRequest = 6, kTypeFirstImage = 12, kTypeLastImage = 17 };
// Values of the destination byte. The owner notice shares this field with the real destinations
// and is recognised only when the block carries no data.
enum : uint8_t { kToClipboard = 0, kToClipboardAuto = 1, kToFile = 2, kToPrinter = 3, kOwnerNotice = 4 };
// More values of the destination byte, for drag and drop. Blocks with them go to the Dnd functions
// and bypass the gathered selection.
enum : uint8_t { kDragData = 7, kDragFileData = 8 };
// Paste kinds.
enum : uint8_t { kPasteAnsi = 0, kPasteUtf8 = 1, kPasteUtf16 = 2, kPasteOwner = 3, kPasteTextLater = 9 };
// The payload sent with kPasteOwner in place of clipboard data. Senders pass sizeof minus one so
// the terminating NUL stays out: 22 bytes of the 23 in the array.
constexpr char kSetOwner[] = "To Set Selection Owner";
// The payload sent with kPasteTextLater when the text itself is held back until a text request
// arrives.
constexpr char kTextLater[] = "To get Windows text from Clipboard later";
// Limit in pixels for either side of an image, applied both before encoding a bitmap to send and
// before creating one for a received image.
constexpr int32_t kLargestImageSide = 30000;

// What has to survive between blocks and between a request and its answer. There is one instance
// and no lock, so code on another thread must not reach it.
struct SelectionState {
    bool newSelection = false;  // an owner was announced and no image fetched since
    // Text and image blocks are both collected here until the block flagged as last, so the blocks
    // of one transfer must not be mixed with those of another. It is cleared after a last block is
    // handled.
    BoundedGather gather;
    // Set by requestCopyXSel, because the data arrives later in onSelectionData, which has no
    // window of its own to offer the dialogs.
    HWND owner = nullptr;        // the save and print dialogs' owner of the last file or printer copy
    // Owned here: it is deleted when replaced, when reset, or once sendCapturedImage has passed on
    // its encoded form.
    HBITMAP captured = nullptr;  // a copy for the X side only, until the X side fetches it
    // Latches after the first message from OutOfMemory, so repeated failures of clipboard copies
    // do not raise a box each time.
    bool outOfMemoryShown = false;
};
SelectionState& Selection() {
    static SelectionState state;
    return state;
}

HWND MainWindow() { return static_cast<HWND>(GetMainWindow()); }

void Box(uint32_t id, uint32_t icon) { messageBoxUtf8(SessionText(int32_t(id)).c_str(), icon); }

// Either format is enough, because Windows converts between CF_TEXT and CF_UNICODETEXT on request.
// sendClipboardText can therefore ask for the form its session wants, whichever one was put there.
bool TextAvailable() { return IsClipboardFormatAvailable(CF_TEXT) || IsClipboardFormatAvailable(CF_UNICODETEXT); }
// Windows likewise derives CF_BITMAP from CF_DIB, which is why sendClipboardImage can ask for
// CF_BITMAP after either format was found.
bool ImageAvailable() { return IsClipboardFormatAvailable(CF_BITMAP) || IsClipboardFormatAvailable(CF_DIB); }

// Retries because another process may hold the clipboard for a moment. The wait blocks the calling
// thread: 11 failed tries take about 1.1 seconds. After true the caller must call CloseClipboard.
bool OpenClipboardTries(HWND owner, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (OpenClipboard(owner)) return true;
        Sleep(100);
    }
    return false;
}

// Converts in two calls, the first to count the units and the second to fill them. The explicit
// length means no NUL is appended and an embedded NUL is converted like other characters; for
// example the UTF-8 bytes C3 A9 give one unit. Empty input, a length beyond the API's int and a
// failed conversion all return an empty string, so callers cannot tell them apart.
std::u16string ToWide(const char* bytes, size_t length, UINT codePage) {
    if (length == 0 || length > 0x7FFFFFFF) return {};
    const int n = MultiByteToWideChar(codePage, 0, bytes, int(length), nullptr, 0);
    std::u16string out(size_t(n > 0 ? n : 0), u'\0');
    if (n > 0) MultiByteToWideChar(codePage, 0, bytes, int(length), reinterpret_cast<LPWSTR>(out.data()), n);
    return out;
}

// The reverse of ToWide, with the same two calls and the same empty result on failure. For CP_ACP,
// characters the code page lacks are replaced, so the result can lose information.
std::string FromWide(const char16_t* text, size_t units, UINT codePage) {
    if (units == 0 || units > 0x3FFFFFFF) return {};
    const LPCWSTR w = reinterpret_cast<LPCWSTR>(text);
    const int n = WideCharToMultiByte(codePage, 0, w, int(units), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(codePage, 0, w, int(units), out.data(), n, nullptr, nullptr);
    return out;
}

// --- GDI+ ---------------------------------------------------------------------------------------

// The index and CLSID of the first image encoder of exactly that MIME type; -1 when none.
int FindImageEncoder(const char16_t* mime, CLSID* clsid) {
    // GDI+ must be running before its other calls; callers that reach the encoder through here
    // need no start of their own.
    if (!StartGdiplus()) return -1;
    UINT count = 0, bytes = 0;
    if (Gdiplus::DllExports::GdipGetImageEncodersSize(&count, &bytes) != Gdiplus::Ok || count == 0) return -1;
    // Sized by the byte count and not by count times the structure size, because GDI+ places the
    // strings that the entries point to in the same buffer. The MimeType pointers are valid only
    // while this buffer lives, but the CLSID is copied out by value.
    std::vector<uint8_t> buffer(bytes);
    auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.data());
    if (Gdiplus::DllExports::GdipGetImageEncoders(count, bytes, codecs) != Gdiplus::Ok) return -1;
    for (UINT i = 0; i < count; ++i) {
        if (codecs[i].MimeType && lstrcmpW(codecs[i].MimeType, reinterpret_cast<LPCWSTR>(mime)) == 0) {
            *clsid = codecs[i].Clsid;
            return int(i);
        }
    }
    return -1;
}

// Saves the bitmap into a memory stream and copies that stream into the string. The caller keeps
// the bitmap; the GDI+ image and the stream are released here on success and on failure.
bool EncodeBitmapToMemory(const CLSID& encoder, HBITMAP bitmap, std::string* out) {
    Gdiplus::GpBitmap* image = nullptr;
    if (Gdiplus::DllExports::GdipCreateBitmapFromHBITMAP(bitmap, nullptr, &image) != Gdiplus::Ok) return false;
    IStream* stream = nullptr;
    bool ok = false;
    // TRUE makes the stream free its memory block on its final Release, so no GlobalFree is
    // needed.
    if (CreateStreamOnHGlobal(nullptr, TRUE, &stream) == S_OK) {
        if (Gdiplus::DllExports::GdipSaveImageToStream(image, stream, &encoder, nullptr) == Gdiplus::Ok) {
            STATSTG stat = {};
            LARGE_INTEGER zero = {};
            // The size comes from Stat because the underlying memory block may be larger than what
            // was written. The seek is needed since saving leaves the position behind the data,
            // and a read from there would not return the image from its start.
            if (stream->Stat(&stat, STATFLAG_NONAME) == S_OK && stream->Seek(zero, STREAM_SEEK_SET, nullptr) == S_OK) {
                out->assign(size_t(stat.cbSize.QuadPart), '\0');
                ULONG got = 0;
                // A short read counts as failure, so a truncated image is not reported as encoded.
                ok = stream->Read(out->data(), ULONG(out->size()), &got) == S_OK && got == out->size();
            }
        }
        stream->Release();
    }
    Gdiplus::DllExports::GdipDisposeImage(image);
    return ok;
}

// A screen-compatible bitmap of an image file's bytes; only PNG, BMP, JPEG, GIF and TIFF bytes are
// handed to the decoder.
HBITMAP DecodeImageToBitmap(const uint8_t* bytes, size_t length) {
    if (SniffImage(bytes, length) == ImageFormat::None || !StartGdiplus()) return nullptr;
    HGLOBAL block = GlobalCopy(bytes, length, 0);
    IStream* stream = nullptr;
    // Once the stream exists it owns the block and frees it on Release. The block is freed by hand
    // only when creating the stream failed; doing it after success would free it twice.
    if (!block || CreateStreamOnHGlobal(block, TRUE, &stream) != S_OK) {
        if (block) GlobalFree(block);
        return nullptr;
    }
    Gdiplus::GpImage* image = nullptr;
    HBITMAP bitmap = nullptr;
    if (Gdiplus::DllExports::GdipLoadImageFromStream(stream, &image) == Gdiplus::Ok) {
        UINT width = 0, height = 0;
        Gdiplus::DllExports::GdipGetImageWidth(image, &width);
        Gdiplus::DllExports::GdipGetImageHeight(image, &height);
        HDC screen = GetDC(nullptr);
        // Width and height start at zero, so a failed size query also ends here without a bitmap.
        // The upper limit is checked before the conversion to int and before memory is requested
        // for the pixels.
        if (width > 0 && height > 0 && width <= UINT(kLargestImageSide) && height <= UINT(kLargestImageSide))
            bitmap = CreateCompatibleBitmap(screen, int(width), int(height));
        if (bitmap) {
            // The bitmap was made from the screen DC, not from this one: a new memory DC holds a
            // monochrome bitmap, and a bitmap compatible with it would lose the colours.
            HDC dc = CreateCompatibleDC(screen);
            HGDIOBJ old = SelectObject(dc, bitmap);
            Gdiplus::GpGraphics* graphics = nullptr;
            if (Gdiplus::DllExports::GdipCreateFromHDC(dc, &graphics) == Gdiplus::Ok) {
                // The target size is given explicitly so that the image is drawn pixel for pixel;
                // without it GDI+ would scale by the resolution stored in the image.
                Gdiplus::DllExports::GdipDrawImageRectI(graphics, image, 0, 0, INT(width), INT(height));
                Gdiplus::DllExports::GdipDeleteGraphics(graphics);
            }
            // The bitmap has to be out of the DC before it is handed on, since a bitmap selected
            // into one DC cannot be selected into another.
            SelectObject(dc, old);
            DeleteDC(dc);
        }
        ReleaseDC(nullptr, screen);
        Gdiplus::DllExports::GdipDisposeImage(image);
    }
    // Released after the image is disposed, because GDI+ may read from the stream for as long as
    // the image exists.
    stream->Release();
    return bitmap;
}

// --- deliveries ---------------------------------------------------------------------------------

void OutOfMemory() {
    if (Selection().outOfMemoryShown) return;
    Selection().outOfMemoryShown = true;
    Box(211, MB_ICONWARNING);
}

void WriteSelectionFile(HWND owner, const std::u16string& text);

// The selection saved to a file the user chooses; running out of memory shows string 211 and a
// library exception is reported.
void SaveSelectionToFile(HWND owner, const std::u16string& text) {
    try {
        WriteSelectionFile(owner, text);
    } catch (const std::bad_alloc&) {
        Box(211, MB_ICONWARNING);
    } catch (LibraryException* e) {
        ReportLibraryException(e, owner);
    }
}

// Asks for a path, checks the destination, then builds the whole output in memory before touching
// the file. The filter chosen in the dialog selects the encoding, as all four filters share the
// same extension: 1 ANSI, 2 UTF-16 little-endian, 3 big-endian, otherwise UTF-8.
void WriteSelectionFile(HWND owner, const std::u16string& text) {
    // text: the UTF-16 units written, with the terminating NUL for converted text.
    static const char16_t kFilter[] =
        u"Ansi Text File\0*.txt\0Unicode\0*.txt\0Unicode big endian\0*.txt\0UTF-8\0*.txt\0";
    char16_t file[MAX_PATH] = u"Xselection";
    const std::u16string title = Utf8ToWide(SessionText(110));
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = reinterpret_cast<LPCWSTR>(kFilter);
    dialog.nFilterIndex = 1;
    // The buffer is both input and output: its initial text is the suggested name and the dialog
    // overwrites it with the chosen path.
    dialog.lpstrFile = reinterpret_cast<LPWSTR>(file);
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrTitle = WideStr(const_cast<std::u16string&>(title));
    const std::u16string folder = Utf8ToWide(SettingsDirectory());
    dialog.lpstrInitialDir = reinterpret_cast<LPCWSTR>(folder.c_str());
    dialog.lpstrDefExt = L"txt";
    dialog.Flags = OFN_ENABLESIZING | OFN_NOREADONLYRETURN | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
    if (!GetSaveFileNameW(&dialog)) return;
    const std::string path = WideToUtf8(file, size_t(lstrlenW(reinterpret_cast<LPCWSTR>(file))));
    const size_t bytes = text.size() * 2;
    if (!checkDestinationDrive(owner, path) || !checkFreeSpace(owner, path, bytes)) return;
    // The text up to its NUL for the converted forms.
    const size_t units = text.find(u'\0') == std::u16string::npos ? text.size() : text.find(u'\0');
    std::string out;
    switch (dialog.nFilterIndex) {
        case 1: out = FromWide(text.data(), units, CP_ACP); break;
        case 2: out = "\xFF\xFE" + std::string(reinterpret_cast<const char*>(text.data()), bytes); break;
        case 3:
            out = "\xFE\xFF";
            // Splits each unit by value, high byte first; the unit 0x20AC becomes the bytes 20 AC.
            for (char16_t unit : text) {
                out += char(unit >> 8);
                out += char(unit & 0xFF);
            }
            break;
        default: {
            const std::string utf8 = FromWide(text.data(), units, CP_UTF8);
            if (!utf8.empty()) out = "\xEF\xBB\xBF" + utf8;
        }
    }
    // This comes before the file is opened because CREATE_ALWAYS empties an existing file. An ANSI
    // or UTF-8 conversion without a result thus leaves the old file as it was.
    if (out.empty()) return;
    HANDLE handle = Utf8CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS);
    if (handle == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(handle, out.data(), DWORD(out.size()), &written, nullptr);
    CloseHandle(handle);
}

// The common way out for pastes in this code, text, images and markers alike. Without a request
// writer, or with no data, it does nothing and reports nothing. A payload of exactly
// kSelectionLimit bytes is still sent; one byte more shows string 564 instead.
void SendPaste(ZelDispatcher* dispatcher, const void* data, size_t length, uint8_t kind) {
    if (!dispatcher->requestWriter || length == 0) return;
    if (length > kSelectionLimit) {
        messageBoxUtf8(SessionText(564).c_str(), MB_ICONWARNING);
        return;
    }
    dispatcher->requestWriter->sendPaste(data, uint32_t(length), kind);
}

// A bitmap in the image format of a MIME type; false when it is too large or cannot be encoded.
bool EncodeBitmap(HBITMAP bitmap, const std::string& mime, std::string* encoded) {
    BITMAP info = {};
    CLSID encoder;
    // GetObjectW fills in the size, so a null handle or one that is not a bitmap fails here,
    // before an encoder is looked up. The && chain in the return then runs the encoder only when
    // its CLSID was found.
    const bool sized = bitmap && GetObjectW(bitmap, sizeof info, &info) && info.bmWidth >= 1 &&
                       info.bmWidth <= kLargestImageSide && info.bmHeight >= 1 && info.bmHeight <= kLargestImageSide;
    return sized && FindImageEncoder(Utf8ToWide(mime).c_str(), &encoder) >= 0 &&
           EncodeBitmapToMemory(encoder, bitmap, encoded);
}

// The selection as a plain-text document on the default printer (or string 103 without one).
void PrintSelection(HWND owner, const std::string& text) {
    const std::string name = SessionText(113);
    PrintSetup setup(owner, name);
    if (!GetPrinterDC(&setup.printdlg)) {
        Box(103, MB_ICONINFORMATION);
        return;
    }
    if (const int error = PrintTextDocument(text.data(), text.size(), name, &setup.printdlg))
        LogPrint(LOG_WARN, "Selection: printing failed (error %d)\n", error);
}

// Text of the last block to its destination; the gathered bytes in `bytes`.
void DeliverText(uint8_t type, uint8_t destination, std::vector<uint8_t>& bytes) {
    const char* p = reinterpret_cast<const char*>(bytes.data());
    const size_t n = bytes.size();
    switch (destination) {
        case kToClipboard:
        case kToClipboardAuto: SetClipboardText(MainWindow(), bytes.data(), n, type); return;
        case kToFile: {
            std::u16string text;
            // UTF-16 is taken unit by unit without conversion, so an odd final byte is left out: 7
            // bytes give 3 units. Other types go through ToWide, and when that yields nothing no
            // dialog is shown.
            if (type == kTypeUtf16) {
                text.assign(reinterpret_cast<const char16_t*>(p), n / 2);
            } else {
                text = ToWide(p, n, type == kTypeUtf8 ? CP_UTF8 : CP_ACP);
                if (text.empty()) return;
                text += u'\0';
            }
            SaveSelectionToFile(Selection().owner, text);
            return;
        }
        case kToPrinter: {
            // Converted text that yields no characters is not printed; ANSI text is printed as it came.
            const std::string text = SelectionPrintText(type, bytes.data(), n);
            if (type == kTypeAnsi || !text.empty())
                PrintSelection(Selection().owner, kvlc::print::TextForPrinting(text));
            return;
        }
        default: return;
    }
}

// A DIB section of the pixmap's size and depth holding its pixels; null when it cannot be made.
HBITMAP PixmapToBitmap(const kvlc::xserver::PixmapRecord* pixmap) {
    const kvlc::xserver::DrawableHeader& d = pixmap->drawable;
    if (!pixmap->pixels || d.width == 0 || d.height == 0) return nullptr;
    // This points into a shared buffer that the next call rebuilds, so it is not freed here and
    // must not be kept beyond this function.
    BITMAPINFO* info = kvlc::display::MakePixmapBitmapInfo(d.width, d.height, d.depth, d.bitsPerPixel, nullptr);
    info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    // DIB rows are padded to a multiple of four bytes. A width of 5 at 24 bits gives (120 + 31) /
    // 32 * 4 = 16 bytes for 15 bytes of pixels.
    const size_t row = (size_t(d.width) * info->bmiHeader.biBitCount + 31) / 32 * 4;
    const size_t stride = size_t(std::abs(pixmap->stride));
    HDC screen = GetDC(nullptr);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!bitmap || !bits) {
        if (bitmap) DeleteObject(bitmap);
        return nullptr;
    }
    // The pixmap's rows may live in its own DIB section (a negative stride when bottom-up).
    GdiFlush();
    const auto* from = static_cast<const uint8_t*>(pixmap->pixels);
    // Source and target rows may differ in length, so the shorter one bounds the copy. The row
    // offset is signed because a negative stride walks backwards through memory from the first
    // row.
    for (int y = 0; y < d.height; ++y)
        memcpy(static_cast<uint8_t*>(bits) + size_t(y) * row, from + ptrdiff_t(y) * pixmap->stride,
               std::min(row, stride));
    return bitmap;
}

}  // namespace

// Copies the clipboard text in the session's form, UTF-8 or ANSI, and sends it after closing the
// clipboard so that other programs are not kept waiting. The quiet flag suppresses the message
// when the clipboard cannot be opened; a missing handle is passed over silently in both cases.
void ZelDispatcher::sendClipboardText(bool quiet) {
    if (!OpenClipboardTries(MainWindow(), 11)) {
        if (!quiet) Box(201, MB_ICONINFORMATION);
        return;
    }
    const bool wide = utf8Text;
    HANDLE handle = GetClipboardData(wide ? CF_UNICODETEXT : CF_TEXT);
    const void* p = handle ? GlobalLock(handle) : nullptr;
    if (!p) {
        CloseClipboard();
        return;
    }
    // The block can be larger than its text, so the loops below stop at the first NUL or at this
    // size, whichever comes first. The handle belongs to the clipboard: it is unlocked but not
    // freed.
    const size_t size = GlobalSize(handle);
    std::string bytes;
    uint8_t kind = kPasteAnsi;
    if (wide) {
        const auto* units = static_cast<const char16_t*>(p);
        size_t n = 0;
        while (n < size / 2 && units[n]) ++n;
        bytes = FromWide(units, n, CP_UTF8);
        kind = kPasteUtf8;
    } else {
        const auto* chars = static_cast<const char*>(p);
        size_t n = 0;
        while (n < size && chars[n]) ++n;
        bytes.assign(chars, n);
    }
    GlobalUnlock(handle);
    CloseClipboard();
    SendPaste(this, bytes.data(), bytes.size(), kind);
}

// Works in two stages. Without a MIME type it merely announces that an image is available; when
// the X side then asks for a format, onSelectionData calls again with that type and the image is
// encoded and sent.
void ZelDispatcher::sendClipboardImage(const std::string* mime, bool quiet) {
    if (!ImageAvailable()) {
        if (!quiet) LogPrint(LOG_INFO, "System clipboard does not contain image data.\n");
        return;
    }
    if (!mime) {
        SendPaste(this, kSetOwner, sizeof kSetOwner - 1, kPasteOwner);
        return;
    }
    // A kind of 0 means the MIME type has no paste form; returning here avoids opening the
    // clipboard for nothing.
    const uint8_t kind = ImagePasteKind(*mime);
    if (kind == 0) return;
    if (!OpenClipboardTries(MainWindow(), 11)) {
        if (!quiet) Box(201, MB_ICONINFORMATION);
        return;
    }
    std::string encoded;
    // The bitmap belongs to the clipboard and may vanish once it is closed, so it is encoded
    // before CloseClipboard and is not deleted here.
    const bool ok = EncodeBitmap(static_cast<HBITMAP>(GetClipboardData(CF_BITMAP)), *mime, &encoded);
    CloseClipboard();
    if (ok) SendPaste(this, encoded.data(), encoded.size(), kind);
}

// The kept copy for the X side, as the clipboard's image is sent; it goes once it was sent.
void ZelDispatcher::sendCapturedImage(const std::string* mime) {
    if (!mime) {
        SendPaste(this, kSetOwner, sizeof kSetOwner - 1, kPasteOwner);
        return;
    }
    const uint8_t kind = ImagePasteKind(*mime);
    std::string encoded;
    if (kind == 0 || !EncodeBitmap(Selection().captured, *mime, &encoded)) return;
    SendPaste(this, encoded.data(), encoded.size(), kind);
    // The copy serves one fetch: with the handle cleared, the next image request is answered from
    // the clipboard. When encoding fails the function returns earlier and the copy stays for
    // another request.
    DeleteObject(Selection().captured);
    Selection().captured = nullptr;
}

// Called for each image block; nothing reaches the clipboard before the last one. A transfer that
// overflowed or does not decode is dropped and leaves the clipboard's present contents alone.
void ZelDispatcher::receiveSelectionImage(const uint8_t* data, uint32_t length, bool last) {
    BoundedGather& gather = Selection().gather;
    gather.append(data, length);
    if (!last) return;
    HBITMAP bitmap = gather.overflowed() ? nullptr : DecodeImageToBitmap(gather.bytes().data(), gather.bytes().size());
    // Emptied before the early returns below, so a failed image cannot leave bytes in front of the
    // next transfer.
    gather.clear();
    if (!bitmap) return;
    if (!OpenClipboard(MainWindow())) {
        Box(115, MB_ICONWARNING);
    } else {
        EmptyClipboard();
        if (HGLOBAL dib = BitmapToDibBlock(bitmap)) {
            // On success the system owns the block and it must not be freed here; on failure it is
            // still ours. The other SetClipboardData calls follow the same rule.
            if (!SetClipboardData(CF_DIB, dib)) GlobalFree(dib);
        }
        CloseClipboard();
    }
    DeleteObject(bitmap);
}

// The pixmap named by the decimal id text onto the clipboard as a DIB.
void ZelDispatcher::copyPixmapToClipboard(const uint8_t* data, uint32_t n) {
    // The id need not end in a NUL, so strnlen bounds the search to the n bytes received, and the
    // copy gives strtoull the terminator it requires.
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), n));
    const unsigned long long id = strtoull(text.c_str(), nullptr, 10);
    void* value = nullptr;
    // Text without a number parses as 0 and is refused. The upper bound matters because the id is
    // narrowed to 32 bits: 4294967297 would otherwise look up resource 1.
    if (id == 0 || id > 0xFFFFFFFFull ||
        kvlc::xserver::FindResourceByType(&value, uint32_t(id), kvlc::xserver::ResourceTypePixmap, nullptr) !=
            kvlc::Success)
        return;
    HBITMAP bitmap = PixmapToBitmap(static_cast<const kvlc::xserver::PixmapRecord*>(value));
    if (!bitmap) return;
    if (!OpenClipboard(MainWindow())) {
        Box(115, MB_ICONWARNING);
        DeleteObject(bitmap);
        return;
    }
    EmptyClipboard();
    if (HGLOBAL dib = BitmapToDibBlock(bitmap)) {
        if (!SetClipboardData(CF_DIB, dib)) GlobalFree(dib);
    }
    DeleteObject(bitmap);
    CloseClipboard();
}

// Tries six times, 100 ms apart, then gives up with a log line and no message box. The clipboard
// is emptied before the text is converted, so an empty UTF-8 selection clears it and adds nothing.
void SetClipboardText(void* owner, const uint8_t* bytes, size_t length, uint8_t type) {
    bool opened = false;
    for (int i = 0; i < 6 && !opened; ++i) {
        opened = OpenClipboard(static_cast<HWND>(owner));
        if (!opened) Sleep(100);
    }
    if (!opened) {
        clientLogf("Cannot Open Clipboard \n");
        return;
    }
    // Also makes the window passed to OpenClipboard the clipboard's owner, which SetClipboardData
    // depends on.
    EmptyClipboard();
    HGLOBAL block = nullptr;
    UINT format = CF_TEXT;
    if (type == kTypeUtf8) {
        const std::u16string text = ToWide(reinterpret_cast<const char*>(bytes), length, CP_UTF8);
        if (text.empty()) {
            CloseClipboard();
            return;
        }
        block = GlobalCopy(text.data(), text.size() * 2, 2);
        format = CF_UNICODETEXT;
    } else if (type == kTypeUtf16) {
        // A whole NUL unit after the data, also after an odd byte.
        block = GlobalCopy(bytes, length, 2 + (length & 1));
        format = CF_UNICODETEXT;
    } else {
        block = GlobalCopy(bytes, length, 1);
    }
    if (!block) {
        CloseClipboard();
        // The message comes after CloseClipboard so that the clipboard is not held open while the
        // box waits for the user.
        OutOfMemory();
        return;
    }
    if (!SetClipboardData(format, block)) GlobalFree(block);
    CloseClipboard();
}

std::string SelectionPrintText(uint8_t type, const uint8_t* bytes, size_t length) {
    const char* p = reinterpret_cast<const char*>(bytes);
    if (type == kTypeAnsi) return std::string(p, length);
    std::u16string text;
    if (type == kTypeUtf8)
        text = ToWide(p, length, CP_UTF8);
    else
        text.assign(reinterpret_cast<const char16_t*>(p), length / 2);
    // When there is no NUL, find returns npos, the largest size_t, and min falls back to the full
    // length. For five units with a NUL at index 2, two are converted.
    return FromWide(text.data(), std::min(text.size(), text.find(u'\0')), CP_ACP);
}

// Takes ownership and deletes the bitmap kept before, so the caller must pass a different one.
// Null just drops the kept copy, which is how the reset uses it.
void KeepCapturedImage(void* bitmap) {
    if (Selection().captured) DeleteObject(Selection().captured);
    Selection().captured = static_cast<HBITMAP>(bitmap);
}

bool SelectionOwnerAnnounced() { return Selection().newSelection; }
void ResetSelectionForTest() {
    Selection().newSelection = false;
    Selection().gather.clear();
    Selection().owner = nullptr;
    KeepCapturedImage(nullptr);
}

// Entry point for incoming blocks: a byte each for type, destination and last flag, then the data.
// The order of the tests matters: owner notices, images, drag data and requests each return on
// their own, and what remains is gathered and delivered as text.
void ZelDispatcher::onSelectionData(const uint8_t* p, uint32_t length) {
    // Three bytes is the smallest valid block and leaves n at 0; checking first also keeps the
    // subtraction below from wrapping.
    if (length < 3) {
        recordProtocolError(70, kvlc::BadLength, p, length);
        return;
    }
    const uint8_t type = p[0], destination = p[1];
    const bool last = p[2] != 0;
    const uint8_t* data = p + 3;
    const uint32_t n = length - 3;
    SelectionState& state = Selection();

    if (n == 0 && destination == kOwnerNotice) {
        // This is what arms requestCopyXSel, which ignores requests until an owner was announced.
        // It is set before the settings are consulted, so a manual copy works even when automatic
        // copying is off.
        state.newSelection = true;
        LogPrint(LOG_TRACE, "Reset _bNewXSelection = %d\n", 1);
        if (SettingsGetInt("CopyXSelOnSetSelOwner", 1) == 0) return;
        if (AppliedSettings.copyOnFocusLoss && type != 0 && SessionControlValue.load() != 1) AutoCopyXSelection(*this);
        return;
    }
    if (type >= kTypeFirstImage && type <= kTypeLastImage) {
        // Clearing the flag on the last image block makes later copy requests do nothing until the
        // next owner notice. With the setting at 0 the same selection can be copied repeatedly.
        if (last && SettingsGetInt("PreventMultipleAutoCopyImage", 1) != 0) {
            state.newSelection = false;
            LogPrint(LOG_TRACE, "Set _bNewXSelection = %d type = %d\n", 0, type);
        }
        // With LocalCaptureRemoteOnly on, received images are discarded, so the Windows clipboard
        // keeps what it had.
        if (SettingsGetInt("LocalCaptureRemoteOnly", 0) == 0) receiveSelectionImage(data, n, last);
        return;
    }
    if (destination == kDragData || destination == kDragFileData) {
        // Drag text, the dragged file's name and its contents; other types are dropped.
        if (destination == kDragData && type == kTypeUtf8)
            DndSetData(n ? data : nullptr, n, last);
        else if (destination == kDragData && type == kTypeUtf16)
            DndSetFileName(data, n);
        else if (destination == kDragFileData && type == kTypeUtf8)
            DndWriteFileData(n ? data : nullptr, n, last);
        return;
    }
    // Requests from the X side carry a payload and a type other than 0; those matched here are
    // answered at once and do not enter the gathered text.
    if (n > 0 && type != 0) {
        if (type == kTypePixmap) {
            copyPixmapToClipboard(data, n);
            return;
        }
        if (type == kTypeImageRequest && destination == kToClipboard) {
            const std::string mime(reinterpret_cast<const char*>(data),
                                   strnlen(reinterpret_cast<const char*>(data), n));
            // A kept capture takes precedence over the clipboard, but only while the setting is
            // on. After it was sent, the clipboard answers.
            if (SettingsGetInt("LocalCaptureRemoteOnly", 0) != 0 && state.captured)
                sendCapturedImage(&mime);
            else
                sendClipboardImage(&mime, false);
            return;
        }
        if (type == kTypeTextRequest && destination == kToClipboard) {
            if (!TextAvailable())
                LogPrint(LOG_INFO, "System clipboard does not contain text data.\n");
            else if (requestWriter)
                sendClipboardText(false);
            return;
        }
    }
    // The append happens inside this condition, so the test cannot be moved or shortened without
    // losing data. A refused block is not reported here; the overflow is shown once, when the last
    // block arrives.
    if (n > 0 && !state.gather.append(data, n) && !last) return;
    if (!last) return;
    if (state.gather.overflowed()) {
        messageBoxUtf8(SessionText(562).c_str(), MB_ICONWARNING);
        LogPrint(LOG_WARN, "Selection: more than %u bytes dropped\n", kSelectionLimit);
    } else {
        // An empty selection too: the clipboard is emptied.
        DeliverText(type, destination, state.gather.bytes());
    }
    // Done for delivered and overflowed transfers alike, so the next one starts empty.
    state.gather.clear();
}

// Only asks for the selection; the data comes back later through onSelectionData with the same
// destination byte. Without an announced owner or a request writer the call has no effect beyond
// the trace line.
void ZelDispatcher::requestCopyXSel(int32_t destination, void* window) {
    LogPrint(LOG_TRACE, "In requestCopyXSel _bNewXSelection = %d\n", int(Selection().newSelection));
    if (!Selection().newSelection || !requestWriter) return;
    if (destination == kToFile || destination == kToPrinter) Selection().owner = static_cast<HWND>(window);
    requestWriter->push(new XMorvCopyXSel(requestWriter->majorOpcode(), uint8_t(destination)));
}

// Text has priority: when the clipboard holds both text and an image, the image is not announced.
// Text is sent quietly, since this runs on clipboard changes and not on a user's command.
void ZelDispatcher::clipboardChanged() {
    if (TextAvailable()) {
        if (!requestWriter) return;
        const bool onDemand = SettingsGetInt("GetWindowsTextOnDemand", 0) != 0 &&
                              SettingsGetInt("AllowCopyToX", 1) == 1 &&
                              !(SharedSessionViewer.load() && SessionControlValue.load() == 1);
        // In the on-demand case just the marker goes out. The text is read when a text request
        // comes in, so what is sent then is the clipboard's content at that moment.
        if (onDemand)
            SendPaste(this, kTextLater, sizeof kTextLater - 1, kPasteTextLater);
        else
            sendClipboardText(true);
    } else if (ImageAvailable() && requestWriter) {
        // Only the announcement is sent; encoding waits until an image request names a format.
        SendPaste(this, kSetOwner, sizeof kSetOwner - 1, kPasteOwner);
    }
}

// An interactive paste prefers an image over text, the reverse of clipboardChanged. A paste that
// is not interactive ignores images and logs missing text where the interactive one shows a
// message.
void ZelDispatcher::pasteClipboardToXSel(bool interactive) {
    if (interactive && ImageAvailable()) {
        SendPaste(this, kSetOwner, sizeof kSetOwner - 1, kPasteOwner);
    } else if (!TextAvailable()) {
        if (interactive)
            Box(202, MB_ICONINFORMATION);
        else
            LogPrint(LOG_INFO, "System clipboard does not contain text data.\n");
    } else if (requestWriter) {
        sendClipboardText(false);
    }
}

void ZelDispatcher::pasteFileToXSel(void* owner) {
    char16_t file[MAX_PATH] = {};
    const std::u16string title = Utf8ToWide(SessionText(111));
    // The filter is a list of NUL-separated strings ended by an extra NUL. The NULs are added as
    // counted strings because a plain literal would stop at its first one.
    const std::u16string filter = Utf8ToWide(SessionText(109)) + u" (*.txt)" + std::u16string(1, u'\0') + u"*.txt" +
                                  std::u16string(2, u'\0');
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = static_cast<HWND>(owner);
    dialog.lpstrFilter = reinterpret_cast<LPCWSTR>(filter.c_str());
    dialog.lpstrFile = reinterpret_cast<LPWSTR>(file);
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrTitle = reinterpret_cast<LPCWSTR>(title.c_str());
    const std::u16string folder = Utf8ToWide(SettingsDirectory());
    dialog.lpstrInitialDir = reinterpret_cast<LPCWSTR>(folder.c_str());
    dialog.Flags = OFN_ENABLESIZING | OFN_FILEMUSTEXIST;
    if (!GetOpenFileNameW(&dialog)) return;
    PasteFileToSelection(this, WideToUtf8(file, size_t(lstrlenW(reinterpret_cast<LPCWSTR>(file)))));
}

// Reads the whole file, finds its encoding, converts to UTF-16 and sends it in the session's form.
// A plain file in a session without UTF-8 text skips the conversion and goes out as its bytes are.
void PasteFileToSelection(ZelDispatcher* dispatcher, const std::string& path) {
    const auto unreadable = [&path] {
        const std::u16string text = Utf8ToWide(SessionText(112) + " " + path);
        messageBoxOwnedW(nullptr, text.c_str(), MB_ICONWARNING);
    };
    struct stat status = {};
    if (Utf8Stat(path.c_str(), &status) != 0) return unreadable();
    // Checked before the buffer is allocated. SendPaste applies the limit again to the converted
    // data, so a file that passes here can still be refused: ASCII text doubles in size as UTF-16.
    if (uint64_t(status.st_size) > kSelectionLimit) {
        messageBoxUtf8(SessionText(564).c_str(), MB_ICONWARNING);
        return;
    }
    std::string raw(size_t(status.st_size), '\0');
    try {
        ZelFileInputStream in(path.c_str(), false);
        size_t got = 0;
        // A read may return less than was asked for, so it is repeated until the buffer is full.
        // If the file has become shorter since its size was taken, the loop ends early and the
        // resize below drops the unread rest.
        while (got < raw.size()) {
            const int32_t n = in.read(raw.data() + got, uint32_t(raw.size() - got));
            if (n <= 0) break;
            got += size_t(n);
        }
        raw.resize(got);
    } catch (LibraryException* e) {
        // The exception is thrown as a pointer, so the handler has to free it.
        delete e;
        return unreadable();
    }
    // The host's C library reads text as it is: the runtime's text mode is done here.
    const std::string bytes = TextModeBytes(raw);
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const PasteFileText where = ClassifyPasteFile(b, bytes.size());
    const bool utf8 = dispatcher->utf8Text;
    std::u16string text;
    switch (where.source) {
        case PasteFileText::Utf8:
            text = ToWide(bytes.data() + where.offset, where.length, CP_UTF8);
            if (text.empty()) return;
            break;
        case PasteFileText::Utf16Be:
            // Requiring i + 1 to be in range leaves out an odd final byte. Each pair is joined
            // high byte first, so 20 AC becomes 0x20AC.
            for (size_t i = 0; i + 1 < where.length; i += 2)
                text += char16_t(b[where.offset + i] << 8 | b[where.offset + i + 1]);
            break;
        case PasteFileText::Utf16Le:
            text.assign(reinterpret_cast<const char16_t*>(bytes.data() + where.offset), where.length / 2);
            break;
        case PasteFileText::Plain:
            if (!utf8) {
                SendPaste(dispatcher, bytes.data(), bytes.size(), kPasteAnsi);
                return;
            }
            text = ToWide(bytes.data(), bytes.size(), CP_UTF8);
            break;
    }
    if (text.empty()) return;
    if (utf8) {
        // The terminating NUL is part of what is sent: a text of 2 characters goes out as 3 units,
        // 6 bytes.
        std::u16string withNul = text + u'\0';
        SendPaste(dispatcher, withNul.data(), withNul.size() * 2, kPasteUtf16);
    } else {
        const std::string out = FromWide(text.data(), text.size(), CP_UTF8);
        SendPaste(dispatcher, out.data(), out.size(), kPasteAnsi);
    }
}
