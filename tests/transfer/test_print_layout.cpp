// The page arithmetic of bitmap and text printing and the spool printers' name rules.
#include <catch2/catch.hpp>

#include "transfer/PrintLayout.h"

using namespace kvlc::print;

TEST_CASE("bitmaps are placed on the page by mode") {
    const PageMetrics page{4800, 6000, 600, 600};  // 8 x 10 inches at 600 dpi
    struct Case {
        const char* name;
        int mode;
        // The scales count in scale mode only, as factors on the pixels: 100 x 50 by 2 and 3 gives
        // 200 x 150.
        int32_t width, height, scaleX, scaleY;
        PageRect expected;
    };
    // Best fit enlarges until the first side meets the page. A 400 x 100 bitmap grows 12 times to
    // 4800 x 1200; a 100 x 1000 one grows 6 times to 600 x 6000, since its height is used up
    // first.
    const Case cases[] = {
        {"best fit, wide: the page width", kPrintBestFit, 400, 100, 0, 0, {0, 0, 4800, 1200}},
        {"best fit, tall: the page height", kPrintBestFit, 100, 1000, 0, 0, {0, 0, 600, 6000}},
        {"best fit, just the page's shape", kPrintBestFit, 480, 600, 0, 0, {0, 0, 4800, 6000}},
        {"stretch", kPrintStretch, 30, 20, 0, 0, {0, 0, 4800, 6000}},
        {"scale", kPrintScale, 100, 50, 2, 3, {0, 0, 200, 150}},
        {"scale 0 is empty", kPrintScale, 100, 50, 0, 0, {0, 0, 0, 0}},
        {"no bitmap", kPrintBestFit, 0, 50, 0, 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        CHECK(PrintDestination(c.mode, page, c.width, c.height, c.scaleX, c.scaleY) == c.expected);
    }
    // Unequal resolutions keep the image's shape in inches.
    CHECK(PrintDestination(kPrintBestFit, {4800, 6000, 600, 300}, 400, 400, 0, 0) == PageRect{0, 0, 4800, 2400});
}

TEST_CASE("a band draws the part of the bitmap under it") {
    const PageRect destination{0, 0, 400, 200};  // a 100 x 50 bitmap at 4x
    BandBlit blit;
    REQUIRE(DibBandBlit(destination, {0, 0, 400, 200}, 100, 50, &blit));
    CHECK(blit.clip == destination);
    CHECK((blit.sourceX == 0 && blit.sourceY == 0 && blit.sourceWidth == 100 && blit.sourceHeight == 50));
    // The top band holds the DIB's last rows (bottom-up): source y counts from the bottom.
    REQUIRE(DibBandBlit(destination, {0, 0, 1000, 100}, 100, 50, &blit));
    // The band is wider than the image, so the clip stops at 400. Its 100 dots of height cover 25
    // rows at 4x, the upper half, which is rows 25 to 49 counted from the bottom.
    CHECK(blit.clip == PageRect{0, 0, 400, 100});
    CHECK((blit.sourceY == 25 && blit.sourceHeight == 25));
    // The lower right quarter: 200 / 4 skips 50 columns, and the image's lower half starts at
    // source row 0.
    REQUIRE(DibBandBlit(destination, {200, 100, 1000, 1000}, 100, 50, &blit));
    CHECK((blit.sourceX == 50 && blit.sourceWidth == 50 && blit.sourceY == 0 && blit.sourceHeight == 25));
    // Bottom edges are exclusive, so a band that starts at 200 shares nothing with an image that
    // ends there.
    CHECK_FALSE(DibBandBlit(destination, {0, 200, 400, 300}, 100, 50, &blit));
    CHECK_FALSE(DibBandBlit({0, 0, 0, 0}, {0, 0, 400, 300}, 100, 50, &blit));
}

TEST_CASE("colour tables by header and depth") {
    struct Case {
        uint32_t header, bits, used, bytes;
    };
    // An entry takes 4 bytes with the 40-byte header and 3 with the 12-byte one, and there are
    // 2^bits of them unless a used count is given: 8 bits give 1024 or 768 bytes. At 24 bits there
    // is a table only if the count asks for one. In the last row 0x4001 entries of 4 bytes make
    // 0x10004, of which the low 16 bits, 4, are expected.
    const Case cases[] = {{40, 1, 0, 8},   {40, 4, 0, 64}, {40, 8, 0, 1024},  {40, 24, 0, 0},
                          {40, 8, 3, 12},  {40, 24, 2, 8}, {12, 1, 0, 6},     {12, 4, 0, 48},
                          {12, 8, 0, 768}, {12, 24, 0, 0}, {40, 8, 0x4001, 4}};
    for (const Case& c : cases) {
        INFO(c.header << " " << c.bits << " " << c.used);
        CHECK(DibColorTableBytes(c.header, c.bits, c.used) == c.bytes);
    }
}

TEST_CASE("text lays out on pages by line ends and form feeds") {
    // CR LF and LF ends print alike.
    CHECK(TextForPrinting("a\r\nb\nc\r\n") == "a\rb\rc\r");
    CHECK(TextForPrinting("a\r\n") == TextForPrinting("a\n"));
    // CR is the line end the printing text uses, so a lone one passes unchanged.
    CHECK(TextForPrinting("x\ry") == "x\ry");

    auto lines = [](const TextPage& page) {
        std::vector<std::string> texts;
        for (const TextLine& line : page) texts.push_back(line.text);
        return texts;
    };
    // The first form feed ends the page of "one" and "two", and the second ends a page with
    // nothing on it, which is kept. Line numbers start again on the page after.
    const auto pages = LayTextPages("one\rtwo\r\n\f\fthree\r", 10);
    REQUIRE(pages.size() == 3);
    CHECK(lines(pages[0]) == std::vector<std::string>{"one", "two"});
    CHECK(pages[1].empty());
    CHECK(lines(pages[2]) == std::vector<std::string>{"three"});
    CHECK(pages[2][0].number == 1);

    // A page takes lines per page - 1 lines, numbered from 1.
    const auto full = LayTextPages("1\r2\r3\r4\r5\r", 3);
    // With 3 lines per page each page takes 2, so five lines need 2 + 2 + 1. The CR at the end of
    // the last line opens no further page.
    REQUIRE(full.size() == 3);
    CHECK(lines(full[0]) == std::vector<std::string>{"1", "2"});
    CHECK(full[0][1].number == 2);
    CHECK(lines(full[2]) == std::vector<std::string>{"5"});
    // A page too short for any line still takes one.
    CHECK(LayTextPages("a\rb\r", 0).size() == 2);
    // Empty text still makes one page.
    CHECK(LayTextPages("", 10).size() == 1);
}

TEST_CASE("printer names and technologies") {
    struct Case {
        const char* name;
        bool writer;
    };
    // The match depends on case: "PDF", "Pdf" and "pdf" are found anywhere in the name, but "PDf"
    // is not.
    const Case cases[] = {
        {"Microsoft XPS Document Writer", true}, {"kvlc_PDF_raw", true},     {"Pdf24", true},     {"cups-pdf", true},
        {"Send To OneNote 2016", true},          {"Microsoft Print", false}, {"kvlc_raw", false}, {"PDf", false}};
    for (const Case& c : cases) {
        INFO(c.name);
        CHECK(IsDocumentWriter(c.name) == c.writer);
    }
    CHECK(IsPostScriptTechnology("PostScript"));
    CHECK(IsPostScriptTechnology("Adobe postscript level 3"));
    CHECK_FALSE(IsPostScriptTechnology("PCL"));
    // Wrapped in a string so that the characters are compared, not two pointers. Codes without a
    // text of their own, 0 among them, share the fallback.
    CHECK(std::string(PrintErrorText(11)) == "Printer could not perform operation (StartDoc).");
    CHECK(std::string(PrintErrorText(24)) == "Undefined Error!");
    CHECK(std::string(PrintErrorText(0)) == "Undefined Error!");
}
