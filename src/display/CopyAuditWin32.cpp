// Win32: the copy overlay drawn with GDI+ onto the captured bitmap, and the audit image sent to
// the server as a JPEG.
#define NOMINMAX
#include <windows.h>
#include <gdiplus.h>

#include <string>
#include <vector>

#include "display/CaptureWin32.h"
#include "display/CopyAudit.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/Handshake.h"
#include "shell/ZelDesktop.h"
#include "transfer/BitmapsWin32.h"

namespace kvlc::display {

namespace {

namespace G = Gdiplus;
namespace D = Gdiplus::DllExports;

// The pointer is valid only while the string lives and is unchanged. The cast relies on WCHAR
// being 16 bits wide on Windows.
const WCHAR* W(const std::u16string& s) { return reinterpret_cast<const WCHAR*>(s.c_str()); }

// The face GDI's font mapper gives a TrueType sans-serif request without a name.
std::u16string MappedSansSerif() {
    // The face name stays empty, so the mapper has to choose by family, pitch and precision.
    LOGFONTW request{};
    request.lfHeight = -12;
    request.lfCharSet = DEFAULT_CHARSET;
    request.lfOutPrecision = OUT_TT_ONLY_PRECIS;
    request.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
    HFONT font = CreateFontIndirectW(&request);
    HDC dc = CreateCompatibleDC(nullptr);
    WCHAR face[LF_FACESIZE] = {0};
    if (font && dc) {
        // GetTextFaceW reports the face really selected, not the one requested. The old font goes
        // back in before the deletes, because a font must not be deleted while a device context
        // holds it.
        HGDIOBJ old = SelectObject(dc, font);
        GetTextFaceW(dc, LF_FACESIZE, face);
        SelectObject(dc, old);
    }
    if (dc) DeleteDC(dc);
    if (font) DeleteObject(font);
    return std::u16string(reinterpret_cast<const char16_t*>(face));
}

// The generic sans-serif family, obtained once and kept (GDI+ owns it), with GDI+ started for the
// process so that it stays valid after a caller's own start ends. Where GDI+ has none (Wine
// without "Microsoft Sans Serif"), the family GDI maps a sans-serif request to, so that the text
// is still drawn.
G::GpFontFamily* SansSerif(G::GpStatus* status) {
    static G::GpFontFamily* family = nullptr;
    // The lambda runs on the first call only, and its outcome is kept, so a failure is not tried
    // again later. Callers share the family and must not delete it.
    static G::GpStatus result = [] {
        if (!StartGdiplus()) return G::GdiplusNotInitialized;
        G::GpStatus found = D::GdipGetGenericFontFamilySansSerif(&family);
        if (found == G::Ok) return found;
        const std::u16string mapped = MappedSansSerif();
        if (!mapped.empty() && D::GdipCreateFontFamilyFromName(W(mapped), nullptr, &family) == G::Ok) return G::Ok;
        return found;
    }();
    *status = result;
    return result == G::Ok ? family : nullptr;
}

G::ARGB Argb(uint8_t alpha, const OverlayColour& c) {
    // Alpha 100 with the default red gives 0x64FF0000.
    return (G::ARGB(alpha) << 24) | (G::ARGB(c.red) << 16) | (G::ARGB(c.green) << 8) | G::ARGB(c.blue);
}

// The four lines of the overlay with their labels.
OverlayLines ReadOverlayLines(bool utc) {
    std::string user, profile;
    // A running session supplies the names; the settings stand in when there is no desktop.
    if (const ZelDesktop* desktop = getDesktop()) {
        user = desktop->settings.userLoginName;
        profile = desktop->settings.xApplication;
    } else {
        user = SettingsGetString("UserLoginName", "");
        profile = SettingsGetString("XAppName", "");
    }
    SYSTEMTIME t{};
    if (utc)
        GetSystemTime(&t);
    else
        GetLocalTime(&t);
    OverlayLines lines;
    lines.user = Utf8ToWide(SessionText(34196) + user);
    lines.profile = Utf8ToWide(SessionText(34197) + profile);
    lines.address = Utf8ToWide(SessionText(34198) + LocalHostIPv4());
    lines.time = Utf8ToWide(SessionText(34199) +
                            OverlayTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, utc));
    return lines;
}

TextBox Measure(G::GpGraphics* graphics, const std::u16string& text, G::GpFont* font, G::GpStringFormat* format) {
    // A layout rectangle of zero size sets no bounds, so the box shows the text's full extent. A
    // missing font or a failed measurement gives an empty box, for which the tiling yields no
    // origins.
    G::RectF layout(0, 0, 0, 0), box(0, 0, 0, 0);
    if (!font || D::GdipMeasureString(graphics, W(text), INT(text.size()), font, &layout, format, &box, nullptr,
                                      nullptr) != G::Ok)
        return {};
    return TextBox{box.Width, box.Height};
}

}  // namespace

// Tries the named family, then the shared sans-serif one, both when the family is unknown and when
// it exists but no font can be made from it. On failure *font is null, so callers can test the
// pointer instead of the status.
G::GpStatus CreateFontWithFallback(G::GpFont** font, const char16_t* family, float points) {
    *font = nullptr;
    G::GpFontFamily* named = nullptr;
    G::GpStatus status = D::GdipCreateFontFamilyFromName(reinterpret_cast<const WCHAR*>(family), nullptr, &named);
    G::GpFontFamily* use = named;
    if (status != G::Ok) {
        // A null named marks that the shared family is in use: it stops a second attempt with the
        // same family and keeps the shared one from being deleted below.
        named = nullptr;
        use = SansSerif(&status);
        if (!use) return status;
    }
    status = D::GdipCreateFont(use, points, G::FontStyleRegular, G::UnitPoint, font);
    if (status != G::Ok && named) {
        if (G::GpFontFamily* sans = SansSerif(&status))
            status = D::GdipCreateFont(sans, points, G::FontStyleRegular, G::UnitPoint, font);
    }
    if (named) D::GdipDeleteFontFamily(named);
    if (status != G::Ok) *font = nullptr;
    return status;
}

// Creates the family only to learn whether GDI+ has it, then deletes it and hands back the name.
// Arial itself is not checked, since CreateFontWithFallback deals with its absence.
std::u16string KnownFamily(const std::string& name) {
    if (!name.empty()) {
        const std::u16string wide = Utf8ToWide(name);
        G::GpFontFamily* family = nullptr;
        if (D::GdipCreateFontFamilyFromName(W(wide), nullptr, &family) == G::Ok) {
            D::GdipDeleteFontFamily(family);
            return wide;
        }
    }
    return u"Arial";
}

// Reads style and text, settles the font size, then draws either one copy or a tiled set. Failures
// are silent: without GDI+, a device context or a font the bitmap stays without the overlay. Only
// the size of rect counts; the drawing starts at the bitmap's own corner.
void StampCopyOverlay(HBITMAP bitmap, const RECT& rect) {
    if (!StartGdiplus()) return;
    const OverlayStyle style = ReadOverlayStyle();
    const std::u16string text = OverlayText(Utf8ToWide(style.command), ReadOverlayLines(style.utc));
    const std::u16string family = KnownFamily(style.fontName);
    const int32_t width = rect.right - rect.left, height = rect.bottom - rect.top;
    const float limitW = 0.8f * float(width), limitH = 0.8f * float(height);

    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    if (!dc) return;
    // A bitmap can be selected into one device context at a time, so the caller must not have it
    // selected elsewhere.
    HGDIOBJ old = SelectObject(dc, bitmap);
    G::GpGraphics* graphics = nullptr;
    G::GpStringFormat* format = nullptr;
    G::GpSolidFill* brush = nullptr;
    G::GpFont* font = nullptr;
    // The chain stops at the first failure; the pointers after it stay null, which the cleanup
    // below tests for.
    if (D::GdipCreateFromHDC(dc, &graphics) == G::Ok &&
        D::GdipCreateStringFormat(G::StringFormatFlagsNoWrap, LANG_NEUTRAL, &format) == G::Ok &&
        D::GdipCreateSolidFill(Argb(style.alpha, style.colour), &brush) == G::Ok) {
        // Each trial size gets its own font, deleted again before the next one, so sizing leaves
        // nothing behind.
        auto measure = [&](int32_t points) {
            G::GpFont* f = nullptr;
            CreateFontWithFallback(&f, family.c_str(), float(points));
            const TextBox box = Measure(graphics, text, f, format);
            if (f) D::GdipDeleteFont(f);
            return box;
        };
        TextBox box;
        // A fixed size is measured too, because the drawing needs the box for its layout rectangle
        // and position.
        const int32_t points = style.autoSize ? OverlayAutoSize(limitW, limitH, measure, &box)
                                              : (box = measure(style.fontSize), style.fontSize);
        const double angle = OverlayAngle(width, height);
        D::GdipSetTextRenderingHint(graphics, G::TextRenderingHintAntiAliasGridFit);
        CreateFontWithFallback(&font, family.c_str(), float(points));
        const G::RectF into(0, 0, box.width, box.height);
        auto draw = [&](float x, float y, double degrees) {
            D::GdipResetWorldTransform(graphics);
            D::GdipTranslateWorldTransform(graphics, x, y, G::MatrixOrderPrepend);
            // Prepending makes the rotation act before the translation, so the text turns about
            // its own top left corner and is then moved to x, y. GDI+ turns clockwise for positive
            // angles; the minus makes the line rise to the right.
            D::GdipRotateWorldTransform(graphics, float(-degrees), G::MatrixOrderPrepend);
            D::GdipDrawString(graphics, W(text), INT(text.size()), font, &into, format, brush);
        };
        if (font && style.autoFill == 0) {
            // The single copy starts at the lower left and follows the diagonal upwards.
            draw(0, float(height) - box.height, angle);
        } else if (font) {
            // Value 1 tiles level text; other non-zero values tilt each tile by the diagonal's
            // angle.
            const double tilt = style.autoFill == 1 ? 0 : angle;
            for (const TextOrigin& o : OverlayFillOrigins(box, limitW, limitH)) draw(o.x, o.y, tilt);
        }
    }
    if (font) D::GdipDeleteFont(font);
    if (brush) D::GdipDeleteBrush(brush);
    if (format) D::GdipDeleteStringFormat(format);
    // The graphics object goes before the device context it draws on, and the bitmap is released
    // from that context before DeleteDC.
    if (graphics) D::GdipDeleteGraphics(graphics);
    SelectObject(dc, old);
    DeleteDC(dc);
}

// Returns false when the image cannot be converted, compressed or handed to a request writer;
// otherwise the result is that of the push.
bool SendCopyAuditImage(HBITMAP bitmap) {
    HGLOBAL dib = BitmapToDibBlock(bitmap, 24);
    if (!dib) return false;
    std::vector<uint8_t> jpeg;
    bool encoded = false;
    if (const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib))) {
        const int32_t width = header->biWidth, height = header->biHeight;
        // Rows are padded to a multiple of 4 bytes: width 10 needs 30 bytes, and (240 + 31) / 32 *
        // 4 gives 32.
        const int32_t pitch = ((width * 24 + 31) / 32) * 4;
        // A 24-bit block has no colour table here, so the pixels start right after the header.
        encoded = EncodeAuditJpeg(reinterpret_cast<const uint8_t*>(header + 1), width, pitch, height, &jpeg);
        GlobalUnlock(dib);
    }
    GlobalFree(dib);
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!encoded || !writer) {
        LogPrint(LOG_INFO, "Capture: the audit image could not be sent; the copy is abandoned\n");
        return false;
    }
    return writer->push(new XMorvoAuditCopyRect(writer->majorOpcode(), jpeg.data(), uint32_t(jpeg.size())));
}

}  // namespace kvlc::display
