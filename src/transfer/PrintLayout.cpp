/*
 * Does the sums and string work of printing on plain values, without calling the system. For a
 * bitmap, PrintDestination yields one rectangle for the whole picture, and DibBandBlit cuts such a
 * rectangle against a band and maps the piece back to bitmap pixels. For text, TextForPrinting
 * reduces line ends to CR, the mark at which LayTextPages splits lines. The functions share no
 * state; an impossible request comes back as an empty rectangle, false or a fallback text.
 */
#include "transfer/PrintLayout.h"

#include <algorithm>
#include <cctype>

namespace kvlc::print {

PageRect PrintDestination(int mode, const PageMetrics& page, int32_t dibWidth, int32_t dibHeight, int32_t scaleX,
                          int32_t scaleY) {
    PageRect rect;
    if (dibWidth <= 0 || dibHeight <= 0 || page.width <= 0 || page.height <= 0) return rect;
    switch (mode) {
        case kPrintStretch:
            rect.right = page.width;
            rect.bottom = page.height;
            break;
        case kPrintScale:
            // The product is taken in 64 bits and then held to the int32_t range: 100000 x 30000
            // would overflow 32 bits and becomes INT32_MAX. A negative scale gives 0, an empty
            // rectangle that DibBandBlit turns down.
            rect.right = int32_t(std::clamp<int64_t>(int64_t(scaleX) * dibWidth, 0, INT32_MAX));
            rect.bottom = int32_t(std::clamp<int64_t>(int64_t(scaleY) * dibHeight, 0, INT32_MAX));
            break;
        default: {
            // The bitmap's height in device pixels when its width is the page's (square pixels in
            // inches); a bitmap taller than that fits the page height instead.
            const int32_t dpiX = page.dpiX > 0 ? page.dpiX : 1, dpiY = page.dpiY > 0 ? page.dpiY : 1;
            // On a 2400 x 3200 page with equal dpi, a 1200 x 800 bitmap gets height 1600 and keeps
            // the full width. A 600 x 1200 one would need 4800, so the other branch takes height
            // 3200 and width 1600.
            const double height = double(page.width) * dibHeight * dpiY / (double(dpiX) * dibWidth);
            if (height <= page.height) {
                rect.right = page.width;
                rect.bottom = int32_t(height);
            } else {
                rect.right = int32_t(double(page.height) * dibWidth * dpiX / (double(dpiY) * dibHeight));
                rect.bottom = page.height;
            }
            break;
        }
    }
    return rect;
}

bool DibBandBlit(const PageRect& destination, const PageRect& band, int32_t dibWidth, int32_t dibHeight,
                 BandBlit* blit) {
    if (dibWidth <= 0 || dibHeight <= 0 || destination.width() <= 0 || destination.height() <= 0) return false;
    PageRect clip;
    clip.left = std::max(destination.left, band.left);
    clip.top = std::max(destination.top, band.top);
    clip.right = std::min(destination.right, band.right);
    clip.bottom = std::min(destination.bottom, band.bottom);
    // Tested before anything is written, so on false the caller's blit keeps its old contents.
    if (clip.width() <= 0 || clip.height() <= 0) return false;
    // Device pixels per bitmap pixel on each axis; dividing by them leads back to the bitmap, and
    // adding 0.5 before the cast rounds to the nearest pixel.
    const double sx = double(destination.width()) / dibWidth, sy = double(destination.height()) / dibHeight;
    const int32_t sourceX = int32_t((clip.left - destination.left) / sx + 0.5);
    const int32_t sourceTop = int32_t((clip.top - destination.top) / sy + 0.5);
    const int32_t sourceBottom = int32_t(clip.height() / sy + sourceTop + 0.5);
    blit->clip = clip;
    blit->sourceX = sourceX;
    blit->sourceWidth = int32_t(clip.width() / sx + sourceX + 0.5) - sourceX;
    // Turns a position counted from the top into one counted from the bottom. For 100 rows drawn
    // 200 high, the band from 0 to 100 covers rows 0 to 50 from the top, so sourceY is 50; the
    // next band gets sourceY 0.
    blit->sourceY = dibHeight - sourceBottom;
    blit->sourceHeight = sourceBottom - sourceTop;
    return true;
}

uint32_t DibColorTableBytes(uint32_t headerSize, uint32_t bitCount, uint32_t colorsUsed) {
    const uint32_t entry = headerSize == 12 ? 3 : 4;
    if (headerSize != 12 && colorsUsed != 0) return uint16_t(colorsUsed * 4);
    switch (bitCount) {
        case 1: return 2 * entry;
        case 4: return 16 * entry;
        case 8: return 256 * entry;
        default: return 0;
    }
}

std::string TextForPrinting(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Only a CR with an LF right after it is dropped, as that LF then becomes the CR; a lone
        // CR is kept.
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i] == '\n' ? '\r' : bytes[i];
    }
    return text;
}

std::vector<TextPage> LayTextPages(const std::string& text, int32_t linesPerPage) {
    // Starting with one page keeps pages.back() valid, and empty text yields a single empty page.
    std::vector<TextPage> pages(1);
    int32_t line = 1;
    size_t at = 0;
    auto skip = [&](char c) {
        if (at < text.size() && text[at] == c) ++at;
    };
    while (at < text.size()) {
        if (text[at] == '\f') {
            ++at;
            skip('\r');
            skip('\n');
            pages.emplace_back();
            line = 1;
            continue;
        }
        if (line > linesPerPage - 1 && !pages.back().empty()) {
            pages.emplace_back();
            line = 1;
        }
        // Without a further mark, find_first_of returns npos and the minimum makes the line run to
        // the end. A form feed is left in place for the next turn of the loop.
        const size_t end = std::min(text.find_first_of("\r\f", at), text.size());
        pages.back().push_back({line++, text.substr(at, end - at)});
        at = end;
        skip('\r');
        skip('\n');
    }
    return pages;
}

const char* PrintErrorText(int error) {
    static const char* const texts[] = {
        "Couldn't allocate memory.",
        "Error reading file.",
        "Error locking memory.",
        "Error opening file.",
        "Error creating palette.",
        "Printer Error:  Could not access the Printer.",
        "Error creating Device Dependent Bitmap",
        "Printer could not perform operation (StretchBlt).",
        "Printer could not perform operation (StretchDIBits).",
        "Printer could not perform operation (SetDIBitsToDevice).",
        "Printer could not perform operation (StartDoc).",
        "Printing: GetModuleHandle() couldn't find GDI.",
        "Printer could not perform operation (SetAbortProc).",
        "Printer could not perform operation (StartPage).",
        "Printer could not perform operation (NewFrame).",
        "Printer could not perform operation (EndPage).",
        "Printer could not perform operation (EndDoc).",
        "Printer could not perform operation (SetDIBits).",
        "File Not Found.",
        "Invalid Handle.",
        "General Error on call to DIB function.",
        "Cannot perform raster operations on the selected printer.",
        "Cannot print text on the selected printer.",
    };
    // The number is the position in the table counted from 1, so the order of the texts must not
    // change, and a new text needs this bound raised.
    if (error >= 1 && error <= 23) return texts[error - 1];
    return "Undefined Error!";
}

bool IsDocumentWriter(const std::string& deviceName) {
    // The search is case-sensitive and matches anywhere in the name, hence the three spellings of
    // PDF.
    for (const char* mark : {"Microsoft XPS", "PDF", "Pdf", "pdf", "Send To OneNote"})
        if (deviceName.find(mark) != std::string::npos) return true;
    return false;
}

bool IsPostScriptTechnology(const std::string& technology) {
    std::string upper = technology;
    // toupper is undefined for negative values, which a plain char above 127 can be; the cast
    // prevents that.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("POSTSCRIPT") != std::string::npos;
}

}  // namespace kvlc::print
