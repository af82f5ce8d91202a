// The arithmetic of printing a bitmap or plain text on a page, the printing error texts and the
// printer-name rules of spool printing. Portable and pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvlc::print {

// The modes of PrintDib.
enum PrintMode : int { kPrintBestFit = 1, kPrintStretch = 2, kPrintScale = 3 };

struct PageRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool operator==(const PageRect&) const = default;
};

// The printer page as the device context describes it: printable size in device pixels
// (HORZRES, VERTRES) and pixels per inch (LOGPIXELSX, LOGPIXELSY).
struct PageMetrics {
    int32_t width = 0, height = 0, dpiX = 0, dpiY = 0;
};

// Where a DIB of `dibWidth` x `dibHeight` pixels goes on the page, from the top left corner. Best
// fit keeps the bitmap's proportions (in inches) at the page width, or at the page height when the
// width would run it off the page; stretch fills the page; scale multiplies each side. An empty
// rectangle for sizes or metrics that are not positive.
PageRect PrintDestination(int mode, const PageMetrics& page, int32_t dibWidth, int32_t dibHeight, int32_t scaleX,
                          int32_t scaleY);

// The part of the DIB that one band draws: the clip rectangle (destination meets band) and the
// source rectangle in DIB rows counted from the bottom, as StretchDIBits takes them. False when
// the band does not meet the destination.
struct BandBlit {
    PageRect clip;
    int32_t sourceX = 0, sourceY = 0, sourceWidth = 0, sourceHeight = 0;
};
bool DibBandBlit(const PageRect& destination, const PageRect& band, int32_t dibWidth, int32_t dibHeight,
                 BandBlit* blit);

// Bytes of a DIB's colour table: the used-colour count x 4 when set (40-byte header), else 2, 16 or
// 256 entries for 1, 4 or 8 bits (of 4 bytes, or 3 for the 12-byte core header); 0 otherwise.
uint32_t DibColorTableBytes(uint32_t headerSize, uint32_t bitCount, uint32_t colorsUsed);

// A text file's bytes as PrintTextDocument takes them: every CR LF pair and every lone LF become
// one CR.
std::string TextForPrinting(const std::string& bytes);

// Plain text laid out on pages: lines end at a CR (a LF after it is skipped), a form feed (with a
// CR and LF after it) starts a new page, and a page holds `linesPerPage` - 1 lines (the first
// line is drawn one line height below the top). Each page lists its lines with their line numbers.
struct TextLine {
    int32_t number = 0;
    std::string text;
};
using TextPage = std::vector<TextLine>;
std::vector<TextPage> LayTextPages(const std::string& text, int32_t linesPerPage);

// The text of a printing error number (1 to 23; "Undefined Error!" above).
const char* PrintErrorText(int error);

// A printer that only makes documents (XPS, PDF and OneNote writers), by its device name.
bool IsDocumentWriter(const std::string& deviceName);

// Whether a GETTECHNOLOGY answer names a PostScript device.
bool IsPostScriptTechnology(const std::string& technology);

}  // namespace kvlc::print
