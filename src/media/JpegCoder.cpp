/*
 * Converts between JPEG data and the pixel rows of an ImageRecord through libjpeg-turbo.
 * JpegEncode checks the record and picks the input format, then Encode feeds the library row by
 * row; JpegDecode does its checks and its work in one function. A fatal library error, or an
 * ERREXIT raised here, jumps back to the setjmp of the running call, which cleans up and returns
 * false. YCoCg images pass through the library labelled as RGB, so that it applies no colour
 * transform of its own, and decoding recognises them by their component identifiers and missing
 * markers.
 */
#include "media/JpegCoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
#include <jpegint.h>
#include <turbojpeg.h>
// clang-format on

#include "media/ImageCoder.h"
#include "media/PixelRoutines.h"

namespace {

struct ErrorManager {
    // Must stay the first member: ErrorExit casts the library's pointer to this field back to the
    // whole ErrorManager.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// The library requires that error_exit does not return. The jump lands in the coder function that
// called setjmp, so that function must still be running.
void ErrorExit(j_common_ptr cinfo) {
    ErrorManager* e = reinterpret_cast<ErrorManager*>(cinfo->err);
    longjmp(e->jump, 1);
}

// Replaces the default handler, which prints to stderr. Warnings stay silent and do not stop the
// coding.
void NoMessage(j_common_ptr) {}

// Output colour space of each pixel order. The 4-byte orders use the alpha layouts, which the
// library fills with 255 (its filler layouts leave that byte unspecified).
J_COLOR_SPACE DecodeSpace(int32_t order) {
    // Indexed by PixelOrder without a range check, so callers validate the order first.
    static const J_COLOR_SPACE spaces[6] = {JCS_EXT_RGB,  JCS_EXT_BGR,  JCS_EXT_RGBA,
                                            JCS_EXT_BGRA, JCS_EXT_ARGB, JCS_EXT_ABGR};
    return spaces[order];
}

// Input counterpart of DecodeSpace: the filler layouts make the library skip the X byte, so its
// value does not affect the coded image.
J_COLOR_SPACE EncodeSpace(int32_t order) {
    static const J_COLOR_SPACE spaces[6] = {JCS_EXT_RGB,  JCS_EXT_BGR,  JCS_EXT_RGBX,
                                            JCS_EXT_BGRX, JCS_EXT_XRGB, JCS_EXT_XBGR};
    return spaces[order];
}

void FreePointer(void* p, uint32_t, void*) { free(p); }

bool IsYCoCg(const jpeg_decompress_struct& c) {
    // Meaningful only after jpeg_read_header. Either marker rules YCoCg out, even when the three
    // identifiers match.
    return c.num_components == 3 && !c.saw_JFIF_marker && !c.saw_Adobe_marker &&
           c.comp_info[0].component_id == kJpegYCoCgIds[0] && c.comp_info[1].component_id == kJpegYCoCgIds[1] &&
           c.comp_info[2].component_id == kJpegYCoCgIds[2];
}

// The converter callback receives only cinfo, so the order is recovered from the output colour
// space. The six spaces differ, so the match is unique: JCS_EXT_BGRA gives 3.
int32_t OrderOfDecodeSpace(J_COLOR_SPACE space) {
    for (int32_t order = 0; order < 6; ++order)
        if (DecodeSpace(order) == space) return order;
    return 0;
}

// The YCoCg colour deconverter: the library's upsampled y, o and g rows go straight to pixels of
// the output colour space's order, written into the caller's rows.
void JpegYCoCgDeconvertRows(j_decompress_ptr cinfo, JSAMPIMAGE input, JDIMENSION inputRow, JSAMPARRAY output,
                            int rows) {
    const int32_t order = OrderOfDecodeSpace(cinfo->out_color_space);
    const int32_t w = int32_t(cinfo->output_width);
    // Output rows count from 0 while the planes are read from inputRow on: output[1] comes from
    // row inputRow + 1 of each plane.
    for (int i = 0; i < rows; ++i, ++inputRow)
        PixelRoutines.JpegYCoCgToPixels(order, output[i], input[0][inputRow], input[1][inputRow], input[2][inputRow],
                                        w);
}

}  // namespace

bool JpegDecode(ImageRecord* r) {
    if (!r || !PixelOrderValid(r->pixelOrder)) return false;
    const int32_t order = r->pixelOrder;
    const int bpp = PixelOrderBytes(order);

    jpeg_decompress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    // Set after jpeg_std_error, which fills in every handler and would overwrite these two.
    err.pub.error_exit = ErrorExit;
    err.pub.output_message = NoMessage;
    // Everything the error path touches lives outside the jump's reach of registers.
    volatile bool madeBuffer = false;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        // Only a buffer allocated by this call is freed; a caller's buffer stays with the caller,
        // perhaps partly written.
        if (madeBuffer) {
            free(r->pixels);
            r->pixels = nullptr;
            r->pixelsLength = 0;
            r->pixelsRelease = nullptr;
            r->pixelsReleaseContext = nullptr;
        }
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // ERREXIT needs cinfo.err and the jump target, so even this simple check waits until both are
    // set up.
    if (!r->coded || r->codedLength == 0) ERREXIT(&cinfo, JERR_INPUT_EMPTY);
    jpeg_mem_src(&cinfo, r->coded, r->codedLength);
    jpeg_read_header(&cinfo, TRUE);
    const bool ycocg = IsYCoCg(cinfo);
    // YCoCg goes through the library as RGB, whose conversion is then replaced by ours.
    if (ycocg) cinfo.jpeg_color_space = JCS_RGB;
    cinfo.out_color_space = DecodeSpace(order);
    // The image's own size decides; it must fit the decode limit and a caller's buffer.
    const uint64_t size = uint64_t(cinfo.image_width) * cinfo.image_height * uint64_t(bpp);
    // The product is taken in 64 bits before any allocation. A 100 x 50 image in a 4-byte order
    // needs 20000 bytes, and a caller's buffer of 19999 is refused.
    if (size == 0 || size > kImageDecodeLimit || (r->pixels && r->pixelsLength < size))
        ERREXIT(&cinfo, JERR_WIDTH_OVERFLOW);
    jpeg_start_decompress(&cinfo);
    // jpeg_start_decompress creates the converter object, so the replacement must follow it and
    // precede the first row read.
    if (ycocg) cinfo.cconvert->color_convert = JpegYCoCgDeconvertRows;
    const uint32_t w = cinfo.output_width, h = cinfo.output_height;
    const size_t stride = size_t(w) * size_t(bpp);
    r->width = w;
    r->height = h;
    r->depth = 24;
    if (!r->pixels) {
        r->pixels = static_cast<uint8_t*>(malloc(stride * h));
        if (!r->pixels) ERREXIT1(&cinfo, JERR_OUT_OF_MEMORY, 0);
        // Set only once the allocation has succeeded; volatile keeps the value readable after the
        // jump.
        madeBuffer = true;
        r->pixelsLength = uint32_t(stride * h);
        r->pixelsRelease = FreePointer;
        r->pixelsReleaseContext = nullptr;
    }
    while (cinfo.output_scanline < h) {
        JSAMPROW target = r->pixels + size_t(cinfo.output_scanline) * stride;
        if (jpeg_read_scanlines(&cinfo, &target, 1) != 1) ERREXIT(&cinfo, JERR_INPUT_EOF);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

namespace {

struct EncodeSetup {
    J_COLOR_SPACE space;
    // Bytes per pixel in the record's buffer. With YCoCg this can be 4 although the library is
    // given 3 components.
    int bpp;
    bool ycocg;
};

bool Encode(ImageRecord* r, const EncodeSetup& s) {
    const uint32_t w = r->width, h = r->height;
    const size_t stride = size_t(w) * size_t(s.bpp);

    jpeg_compress_struct cinfo;
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = ErrorExit;
    err.pub.output_message = NoMessage;
    unsigned char* volatile first = nullptr;  // the buffer we allocated
    unsigned char* out = nullptr;             // where the library's memory destination writes
    unsigned long outSize = 0;
    uint8_t* volatile row = nullptr;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        if (out != first) free(out);
        free(first);
        free(row);
        r->coded = nullptr;
        r->codedLength = 0;
        r->codedRelease = nullptr;
        r->codedReleaseContext = nullptr;
        return false;
    }
    jpeg_create_compress(&cinfo);
    // TJBUFSIZE is a generous estimate of the coded size. If the data still outgrows it, the
    // memory destination allocates a larger buffer and reports that one through out.
    outSize = TJBUFSIZE(int(w), int(h));
    first = static_cast<unsigned char*>(malloc(outSize));
    if (!first) ERREXIT1(&cinfo, JERR_OUT_OF_MEMORY, 0);
    out = first;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = s.ycocg ? 3 : s.bpp;  // YCoCg goes in as (y, o, g) triples
    cinfo.in_color_space = s.space;
    // Needs in_color_space, from which it chooses the JPEG colour space. It also resets tables and
    // sampling, so the settings below must come later.
    jpeg_set_defaults(&cinfo);
    // Quality 0 does not switch coding off here: it becomes 1, and 150 becomes 100.
    int q = r->jpegQuality < 1 ? 1 : (r->jpegQuality > 100 ? 100 : r->jpegQuality);
    if (s.ycocg) {
        jpeg_set_colorspace(&cinfo, JCS_RGB);  // passes the (y, o, g) triples unchanged
        // jpeg_set_colorspace turns the Adobe marker on for RGB, so both markers are cleared after
        // it; otherwise IsYCoCg would reject the image.
        cinfo.write_JFIF_header = FALSE;
        cinfo.write_Adobe_marker = FALSE;
        for (int c = 0; c < 3; ++c) {
            jpeg_component_info& ci = cinfo.comp_info[c];
            ci.component_id = kJpegYCoCgIds[c];
            ci.h_samp_factor = ci.v_samp_factor = 1;
            // y uses table set 0, while o and g share set 1, the library's luminance and
            // chrominance sets.
            ci.quant_tbl_no = ci.dc_tbl_no = ci.ac_tbl_no = c == 0 ? 0 : 1;
        }
    }
    jpeg_set_quality(&cinfo, q, TRUE);
    // Applies to YCoCg too, replacing the 1 x 1 factors above. Factors are relative to the other
    // components: 2 x 1 on the first halves the other two horizontally. Values other than 0, 1 and
    // 4 give 4:2:0.
    if (cinfo.num_components == 3) {
        int hs = 2, vs = 2;
        switch (r->jpegSubsampling) {
            case 0: hs = 1, vs = 1; break;
            case 1: hs = 2, vs = 1; break;
            case 4: hs = 1, vs = 2; break;
            default: break;
        }
        cinfo.comp_info[0].h_samp_factor = hs;
        cinfo.comp_info[0].v_samp_factor = vs;
        cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
        cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
    }
    if (r->flags & ImageJpegArithmetic) cinfo.arith_code = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    if (s.ycocg) {
        // Holds one interleaved row followed by three planes. For w = 100, bytes 0-299 are the
        // triples and the planes start at 300, 400 and 500.
        row = static_cast<uint8_t*>(malloc(size_t(w) * 6));
        if (!row) ERREXIT1(&cinfo, JERR_OUT_OF_MEMORY, 0);
    }
    const bool bottomUp = r->flags & ImageJpegBottomUp;
    while (cinfo.next_scanline < h) {
        // With h = 4, bottom-up input is read in the order 3, 2, 1, 0, so the JPEG itself is
        // stored top row first.
        uint32_t y = bottomUp ? h - 1 - cinfo.next_scanline : cinfo.next_scanline;
        uint8_t* src = r->pixels + size_t(y) * stride;
        JSAMPROW in = src;
        if (s.ycocg) {
            uint8_t* planes = row + size_t(w) * 3;
            PixelRoutines.JpegPixelsToYCoCg(r->pixelOrder, src, planes, planes + w, planes + 2 * w, int32_t(w));
            for (uint32_t i = 0; i < w; ++i) {
                row[3 * i] = planes[i];
                row[3 * i + 1] = planes[w + i];
                row[3 * i + 2] = planes[2 * w + i];
            }
            in = row;
        }
        jpeg_write_scanlines(&cinfo, &in, 1);
    }
    // Flushes the remaining data and stores the final out and outSize, which are not valid before
    // this call.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    free(row);
    // The library does not free a buffer it was handed, so the first one is freed here once it has
    // been outgrown.
    if (out != first) free(first);
    // The previous pointer is overwritten without being released, so the record should hold no
    // coded buffer on entry.
    r->coded = out;
    r->codedLength = uint32_t(outSize);
    r->codedRelease = FreePointer;
    r->codedReleaseContext = nullptr;
    return true;
}

}  // namespace

bool JpegEncode(ImageRecord* r) {
    if (!r) return false;
    const int32_t depth = r->depth & 63;
    // Depth 8 ignores pixelOrder. For depth 24 this check protects the table lookup in
    // EncodeSpace.
    if (depth != 8 && !(depth == 24 && PixelOrderValid(r->pixelOrder))) return false;
    EncodeSetup s;
    s.ycocg = depth == 24 && (r->flags & ImageJpegYCoCg);
    s.space = depth == 8 ? JCS_GRAYSCALE : (s.ycocg ? JCS_RGB : EncodeSpace(r->pixelOrder));
    s.bpp = depth == 8 ? 1 : PixelOrderBytes(r->pixelOrder);
    const uint64_t stride = uint64_t(r->width) * uint64_t(s.bpp);
    // Keeps the row reads in Encode inside the pixel buffer. At the library's largest dimensions
    // the byte count exceeds 32 bits, hence the 64-bit stride.
    if (r->width == 0 || r->height == 0 || r->width > JPEG_MAX_DIMENSION || r->height > JPEG_MAX_DIMENSION ||
        !r->pixels || stride * r->height > r->pixelsLength)
        return false;
    return Encode(r, s);
}
