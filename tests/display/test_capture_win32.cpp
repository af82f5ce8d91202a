// Copies of the session's window under Wine on the test Xvfb: Copy All from the session's own
// rendering of a single-window session's main window (a known pattern in the root's pixmap) to
// the clipboard, a .bmp file and the printer hook; the rectangle selection driven by posted mouse
// and key messages; the overlay and the watermark rendered off-screen.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "CaptureStream.h"
#include "SingleWindowSession.h"
#include "session/BatchFixture.h"
#include "TempFolder.h"
#include "foundation/util/Utf8.h"
#include "transfer/BitmapsWin32.h"
#include "display/CaptureWin32.h"
#include "display/XWindows.h"
#include "xserver/GC.h"
#include "display/DisplayHandlers.h"
#include "display/InitDisplay.h"
#include "display/MonitorLayout.h"
#include "display/WindowHints.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/SessionControl.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DesktopServices.h"
#include "xserver/Pixmap.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/ScreenSetup.h"
#include "xserver/Window.h"

using namespace kvlc::display;
namespace xs = kvlc::xserver;

namespace {

constexpr uint32_t RootId = 0x00200001;

void Pump() { kvlc::display::test::PumpMessages(); }

// The pattern drawn into the root: a colour of its own for every pixel.
uint32_t Pattern(int x, int y) { return (uint32_t(x * 7 & 255) << 16) | (uint32_t(y * 5 & 255) << 8) | 0x40; }

// What the session's side saw: batch locks, printed bitmaps, messages.
struct Seen {
    // Locks and unlocks are counted apart so that a lock left held shows up as a difference.
    int locks = 0, unlocks = 0;
    std::vector<std::string> printed, boxes;
    std::string bmpPath;
};
// Global because the hooks are plain function pointers and carry no context. Each case starts it
// afresh.
Seen g_seen;
void Lock() { ++g_seen.locks; }
void Unlock() { ++g_seen.unlocks; }
// Replaces the printer with a line of the job's name and the bitmap's size, such as "Copy To
// Printer 319x239".
void Print(HWND, HBITMAP bitmap, const char* name) {
    BITMAP b{};
    GetObjectW(bitmap, sizeof b, &b);
    g_seen.printed.push_back(std::string(name) + " " + std::to_string(b.bmWidth) + "x" + std::to_string(b.bmHeight));
}
// Answers in place of the file dialog. An empty path plays the user's cancel.
bool AskPath(HWND, std::string* path) {
    *path = g_seen.bmpPath;
    return !path->empty();
}
// Records the text and answers OK at once; a real message box would block the test until somebody
// closed it.
int32_t ShowBox(const char* text, uint32_t) {
    g_seen.boxes.push_back(text);
    return IDOK;
}

// A single-window session: the main window made by the root's creation message (the root then
// follows the window's size), with the pattern in the root's pixmap.
struct Session {
    // The settings are installed by the callback during the start, so the window is made under
    // them. The pattern is then written straight into the root's pixmap, without going through the
    // screen. The hooks come last, after the record is cleared, so nothing from the start is
    // counted.
    explicit Session(const std::string& json = R"({"MultipleWindowMode": 0})") {
        window = kvlc::display::test::StartSingleWindowSession(
            RootId, 320, 240, [&] { REQUIRE(SettingsStoreReplaceJson(json.data(), json.size())); });
        xs::WindowRecord* root = xs::CurrentRootWindow;
        REQUIRE(root);
        xs::PixmapRecord* pixmap = root->drawable.screen->procs.windowPixmap(root);
        REQUIRE(pixmap);
        REQUIRE(pixmap->drawable.bitsPerPixel == 32);
        for (int y = 0; y < pixmap->drawable.height; ++y) {
            // The stride is in bytes, so the row's address is worked out on a byte pointer and
            // cast to pixels afterwards.
            auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixmap->pixels) +
                                                    ptrdiff_t(y) * pixmap->stride);
            for (int x = 0; x < pixmap->drawable.width; ++x) row[x] = Pattern(x, y);
        }
        g_seen = Seen{};
        SetCaptureHooks(CaptureHooks{Lock, Unlock, nullptr, Print, AskPath});
        DesktopUiHooks ui;
        ui.messageBoxUtf8 = ShowBox;
        ui.loadString = ResourceStringUtf8;
        SetDesktopUiHooks(ui);
        ClearClipboard();
    }
    // The hooks are taken out before the session ends, so closing the window cannot reach them.
    ~Session() {
        SetCaptureHooks(CaptureHooks{});
        SetDesktopUiHooks(DesktopUiHooks{});
        kvlc::display::test::EndSingleWindowSession(window);
    }
    // Empties the clipboard so that an image found there later must come from the copy under test.
    // The clipboard has to be open before it can be emptied.
    static void ClearClipboard() {
        REQUIRE(OpenClipboard(nullptr));
        EmptyClipboard();
        CloseClipboard();
    }
    HWND window = nullptr;
};

// A packed DIB's size and pixels (0x00RRGGBB, top row first) for 24- and 32-bit DIBs.
struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    // There is no range check: compare the size before asking for a pixel.
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};
// Reads both the clipboard's DIB and the part of a .bmp file after its file header. The header is
// copied out with memcpy because the bytes in a file's buffer need not be aligned.
Image FromDib(const uint8_t* dib) {
    BITMAPINFOHEADER h;
    memcpy(&h, dib, sizeof h);
    Image image;
    image.width = h.biWidth;
    image.height = std::abs(h.biHeight);
    const int bytes = h.biBitCount / 8;
    REQUIRE((bytes == 3 || bytes == 4));
    // Rows are padded to 4 bytes: 319 pixels of 24 bits are 957 bytes and take 960.
    const size_t stride = (size_t(h.biBitCount) * size_t(h.biWidth) + 31) / 32 * 4;
    // The pixels are taken to follow the header directly, which suits 24- and 32-bit images
    // without a colour table or masks.
    const uint8_t* bits = dib + h.biSize;
    for (int y = 0; y < image.height; ++y) {
        // A positive height means that the bottom row comes first in memory, so the rows are read
        // in reverse to give the top one first.
        const uint8_t* row = bits + stride * size_t(h.biHeight > 0 ? image.height - 1 - y : y);
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* p = row + size_t(x) * size_t(bytes);
            // The fourth byte of a 32-bit pixel is left out, so the value can be compared with the
            // pattern, whose top byte is 0.
            image.pixels.push_back((uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]);
        }
    }
    return image;
}

// The clipboard's CF_DIB, or an empty image when there is none.
Image ClipboardImage() {
    Image image;
    if (!OpenClipboard(nullptr)) return image;
    // The handle stays the clipboard's property: it is locked and unlocked but not freed, and it
    // must be read before the clipboard is closed.
    if (HANDLE data = GetClipboardData(CF_DIB)) {
        if (const auto* dib = static_cast<const uint8_t*>(GlobalLock(data))) {
            image = FromDib(dib);
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return image;
}

// The pixels of a GDI bitmap as 32-bit 0xAARRGGBB, top row first.
Image BitmapPixels(HBITMAP bitmap) {
    BITMAP b{};
    REQUIRE(GetObjectW(bitmap, sizeof b, &b));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = b.bmWidth;
    // A negative height asks for the top row first.
    info.bmiHeader.biHeight = -b.bmHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    Image image;
    image.width = b.bmWidth;
    image.height = b.bmHeight;
    // At 32 bits a row needs no padding, so one element per pixel is exactly the room needed.
    image.pixels.resize(size_t(b.bmWidth) * size_t(b.bmHeight));
    HDC screen = GetDC(nullptr);
    // The call returns the number of rows copied, so anything less than the full height is a
    // failure. The bitmap must not be selected into a device context at this time.
    REQUIRE(GetDIBits(screen, bitmap, 0, UINT(b.bmHeight), image.pixels.data(), &info, DIB_RGB_COLORS) == b.bmHeight);
    ReleaseDC(nullptr, screen);
    return image;
}

// The expected copy of the window: the capturable area, one pixel narrower and lower.
RECT ExpectedArea(HWND window) {
    RECT area{};
    REQUIRE(GetCaptureRect(window, &area));
    return area;
}

// The pattern is defined in the root's coordinates, so the area's corner is added to each
// position: pixel (0, 0) of the copy must be the pattern at (left, top). Mismatches are counted
// and checked once, which keeps a bad copy from reporting thousands of failures.
void CheckPattern(const Image& image, const RECT& area) {
    REQUIRE(image.width == area.right - area.left - 1);
    REQUIRE(image.height == area.bottom - area.top - 1);
    int wrong = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (image.at(x, y) != Pattern(area.left + x, area.top + y)) ++wrong;
    CHECK(wrong == 0);
}

// Default handling is enough: it erases the background with the class brush, and that paints the
// window green.
LRESULT CALLBACK GreenProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

// Another application's window over the main window's client area (green).
HWND ForeignWindow(HWND over) {
    // The class is registered once for the process, since a second registration under the same
    // name would fail and give 0.
    static ATOM atom = [] {
        WNDCLASSW c{};
        c.lpfnWndProc = GreenProc;
        c.hInstance = GetModuleHandleW(nullptr);
        // Pure green has blue 0 while the pattern's blue is 0x40, so no pixel of this window can
        // pass for one of the pattern.
        c.hbrBackground = CreateSolidBrush(RGB(0, 255, 0));
        c.lpszClassName = L"ForeignGreen";
        return RegisterClassW(&c);
    }();
    REQUIRE(atom);
    // A popup is placed in screen coordinates, hence the conversion from the client area's (5, 5).
    POINT at{5, 5};
    ClientToScreen(over, &at);
    HWND w = CreateWindowExW(WS_EX_TOPMOST, L"ForeignGreen", L"foreign", WS_POPUP | WS_VISIBLE, at.x, at.y, 120, 90,
                             nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    REQUIRE(w);
    // Forces the painting now, so the green is drawn before the copy is taken.
    UpdateWindow(w);
    Pump();
    return w;
}

// Each coordinate keeps its low 16 bits, so negative positions such as -300 survive when they are
// read back as signed values.
LPARAM At(int x, int y) { return MAKELPARAM(x, y); }

}  // namespace

TEST_CASE("Copy All takes the session's rendering to the clipboard: one pixel smaller, nothing of other windows") {
    Session s;
    const RECT area = ExpectedArea(s.window);
    HWND foreign = ForeignWindow(s.window);
    // The number selects the destination: 0 is the clipboard here, and the next case uses 2 for a
    // .bmp file and 3 for the printer.
    CopyWindowImage(s.window, 0);
    // The flag must be down again after the copy.
    CHECK_FALSE(CaptureRunning.load());
    CheckPattern(ClipboardImage(), area);
    DestroyWindow(foreign);
    // A minimised window cannot be copied: text 114, nothing copied.
    Session::ClearClipboard();
    ShowWindow(s.window, SW_MINIMIZE);
    Pump();
    CopyWindowImage(s.window, 0);
    CHECK(ClipboardImage().width == 0);
    REQUIRE(g_seen.boxes.size() == 1);
    // A search from position 0 compared with 0 tests the beginning of the text, so more words may
    // follow.
    CHECK(g_seen.boxes[0].rfind("Unable to copy from active window.", 0) == 0);
}

TEST_CASE("Copy All to a .bmp file and to the printer") {
    Session s;
    const RECT area = ExpectedArea(s.window);
    TempFolder folder("kvlc-capture");
    // Wine maps drive Z: to the Unix root, which turns the folder's Unix path into one that
    // Windows calls accept.
    g_seen.bmpPath = "Z:" + folder.file("copy.bmp");
    CopyWindowImage(s.window, 2);
    const std::string file = folder.read("copy.bmp");
    // 54 is the file header's 14 bytes plus the 40 of the bitmap header, so more than that means
    // there are pixels.
    REQUIRE(file.size() > 54);
    CHECK(file.substr(0, 2) == "BM");
    uint32_t size = 0, offset = 0;
    // The size lies at byte 2 and the pixels' offset at byte 10. Neither is aligned to 4, hence
    // memcpy.
    memcpy(&size, file.data() + 2, 4);
    memcpy(&offset, file.data() + 10, 4);
    CHECK(size == file.size());
    CHECK(offset == 54);
    CheckPattern(FromDib(reinterpret_cast<const uint8_t*>(file.data()) + 14), area);

    // The user cancels: nothing is written.
    g_seen.bmpPath.clear();
    // The first copy has to be gone, or its bytes would be read below as if the cancelled copy had
    // written them.
    REQUIRE(DeleteFileA(("Z:" + folder.file("copy.bmp")).c_str()));
    CopyWindowImage(s.window, 2);
    CHECK(folder.read("copy.bmp").empty());
    CHECK(g_seen.boxes.empty());
    // A file that cannot be made: text 117.
    g_seen.bmpPath = "Z:" + folder.file("missing/copy.bmp");
    CopyWindowImage(s.window, 2);
    // Comparing the whole list also proves that there was a single message and that the cancelled
    // copy showed none.
    CHECK(g_seen.boxes == std::vector<std::string>{"Could not save bitmap file"});

    CopyWindowImage(s.window, 3);
    CHECK(g_seen.printed == std::vector<std::string>{"Copy To Printer " + std::to_string(area.right - area.left - 1) +
                                                     "x" + std::to_string(area.bottom - area.top - 1)});
}

namespace {

// The requests queued: (minor, bytes of the audit JPEG or the paste).
std::vector<std::pair<int, std::vector<uint8_t>>> Queued(CurrentWriter& w) {
    // Empties the writer's queue, so each call returns what was queued since the last one. The
    // count is tested first so that pop is not called on an empty queue. Requests of other types
    // are dropped without an entry.
    std::vector<std::pair<int, std::vector<uint8_t>>> out;
    WQPClientRequest* r = nullptr;
    while (w.writer.queue()->count() > 0 && w.writer.queue()->pop(r)) {
        if (auto* audit = dynamic_cast<XMorvoAuditCopyRect*>(r)) out.emplace_back(94, audit->data);
        // A paste of another kind is listed as -34, so it fails the comparison with 34.
        if (auto* paste = dynamic_cast<XMorvoPaste*>(r)) out.emplace_back(paste->kind == 3 ? 34 : -34, paste->data);
        // A popped request belongs to the caller, who must delete it after its data has been
        // copied.
        delete r;
    }
    return out;
}

// A JPEG's width and height from its baseline frame header.
std::pair<int, int> JpegSize(const std::vector<uint8_t>& jpeg) {
    // Starts after the two bytes of the start marker. After the FF C0 of a baseline frame come two
    // bytes of length and one of precision, then the height at +5 and the width at +7, both high
    // byte first. Without such a header the result is 0 x 0.
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0)
            return {jpeg[i + 7] << 8 | jpeg[i + 8], jpeg[i + 5] << 8 | jpeg[i + 6]};
    return {0, 0};
}

// Changes the settings under a running session. The callers name MultipleWindowMode in each JSON,
// since the new text replaces the old one.
void Set(const std::string& json) { REQUIRE(SettingsStoreReplaceJson(json.data(), json.size())); }

}  // namespace

TEST_CASE("The audit image goes before the copy; without it the copy is abandoned; copies kept for the X side") {
    Session s;
    const RECT area = ExpectedArea(s.window);
    const int width = area.right - area.left - 1, height = area.bottom - area.top - 1;
    // No request writer: the audit fails and no copy is made, without a message.
    Set(R"({"MultipleWindowMode": 0, "CopyAudit": 1, "CopyAuditImage": 1})");
    CopyWindowImage(s.window, 0);
    CHECK(ClipboardImage().width == 0);
    CHECK(g_seen.boxes.empty());
    {
        // While this object lives there is a request writer, which the failed copy above lacked.
        // Its queue collects what the copies send.
        CurrentWriter w;
        CopyWindowImage(s.window, 0);
        const auto queued = Queued(w);
        REQUIRE(queued.size() == 1);
        CHECK(queued[0].first == 94);
        CHECK(queued[0].second[0] == 0xFF);
        CHECK(queued[0].second[1] == 0xD8);
        // The audit image has the size of the copy itself, one pixel less each way than the
        // capturable area.
        CHECK(JpegSize(queued[0].second) == std::make_pair(width, height));
        CheckPattern(ClipboardImage(), area);

        // Audit without the image: the copy only.
        Session::ClearClipboard();
        Set(R"({"MultipleWindowMode": 0, "CopyAudit": 1, "CopyAuditImage": 0})");
        CopyWindowImage(s.window, 0);
        // The audit setting alone queues nothing when its image is off, and the copy still goes
        // through.
        CHECK(Queued(w).empty());
        CheckPattern(ClipboardImage(), area);

        // Copies for the X side only: the selection's owner is asked for, nothing reaches the clipboard.
        Session::ClearClipboard();
        Set(R"({"MultipleWindowMode": 0, "LocalCaptureRemoteOnly": 1})");
        CopyWindowImage(s.window, 0);
        const auto owner = Queued(w);
        REQUIRE(owner.size() == 1);
        CHECK(owner[0].first == 34);
        // The request carries this fixed text instead of pixels, so the absence of an image on the
        // clipboard is checked apart.
        CHECK(std::string(owner[0].second.begin(), owner[0].second.end()) == "To Set Selection Owner");
        CHECK(ClipboardImage().width == 0);
    }
}

TEST_CASE("The rectangle selection by posted messages") {
    Session s;
    struct Row {
        const char* what;
        std::vector<MSG> messages;
        int width, height;  // of the copy; 0: no copy
        // The batch lock is taken at the button press, so a row without an accepted press expects
        // 0, and one that ends without a copy after a press still expects 1.
        int locks;
    };
    const HWND w = s.window;
    // The copy's size is the plain difference of the two corners: (10, 10) to (50, 40) gives 40 x
    // 30, whichever corner is pressed first. In the last row the release before the press must not
    // end the selection, and the size comes from the later pair: 20 - 10 by 30 - 10.
    const std::vector<Row> rows = {
        {"drag",
         {{w, WM_LBUTTONDOWN, MK_LBUTTON, At(10, 10)},
          {w, WM_MOUSEMOVE, MK_LBUTTON, At(30, 20)},
          {w, WM_MOUSEMOVE, MK_LBUTTON, At(50, 40)},
          {w, WM_LBUTTONUP, 0, At(50, 40)}},
         40,
         30,
         1},
        {"reversed drag",
         {{w, WM_LBUTTONDOWN, MK_LBUTTON, At(50, 40)},
          {w, WM_MOUSEMOVE, MK_LBUTTON, At(10, 10)},
          {w, WM_LBUTTONUP, 0, At(10, 10)}},
         40,
         30,
         1},
        {"click only", {{w, WM_LBUTTONDOWN, MK_LBUTTON, At(20, 20)}, {w, WM_LBUTTONUP, 0, At(20, 20)}}, 0, 0, 1},
        {"outside", {{w, WM_LBUTTONDOWN, MK_LBUTTON, At(-300, -300)}, {w, WM_LBUTTONUP, 0, At(-200, -250)}}, 0, 0, 1},
        {"Esc before the press", {{w, WM_KEYUP, VK_ESCAPE, 0}}, 0, 0, 0},
        {"Esc while dragging",
         {{w, WM_LBUTTONDOWN, MK_LBUTTON, At(10, 10)},
          {w, WM_MOUSEMOVE, MK_LBUTTON, At(50, 40)},
          {w, WM_KEYUP, VK_ESCAPE, 0}},
         0,
         0,
         1},
        // Other keys and buttons are swallowed: the drag goes on.
        {"other input",
         {{w, WM_KEYDOWN, 'A', 0},
          {w, WM_RBUTTONDOWN, 0, At(1, 1)},
          {w, WM_LBUTTONUP, 0, At(9, 9)},
          {w, WM_LBUTTONDOWN, MK_LBUTTON, At(10, 10)},
          {w, WM_LBUTTONUP, 0, At(20, 30)}},
         10,
         20,
         1},
    };
    for (const Row& r : rows) {
        INFO(r.what);
        Session::ClearClipboard();
        g_seen.locks = g_seen.unlocks = 0;
        // The messages are queued before the call, because the selection runs its own message loop
        // and returns when it has ended.
        for (const MSG& m : r.messages) PostMessageW(m.hwnd, m.message, m.wParam, m.lParam);
        // Raised by hand to show that the call lowers it on each way out, cancelled selections
        // included.
        CaptureRunning.store(true);
        CopyRectangleImage(w, 0);
        CHECK_FALSE(CaptureRunning.load());
        const Image image = ClipboardImage();
        CHECK(image.width == r.width);
        CHECK(image.height == r.height);
        CHECK(g_seen.locks == r.locks);
        // Compared with the expected locks, so the lock must be released however the selection
        // ended.
        CHECK(g_seen.unlocks == r.locks);
        CHECK_FALSE(FindWindowW(L"CopyRectangleWindow", nullptr));
        // Takes out messages that a row left in the queue, so they cannot act on the next row's
        // selection.
        Pump();
    }
}

TEST_CASE("Copy Rectangle outside mode 0 keeps to the multiple-window desktop") {
    Session s;
    const HWND w = s.window;
    POINT origin{0, 0};
    ClientToScreen(w, &origin);
    // The layout is global and each row overwrites its bounds, so the old ones are kept and put
    // back at the end.
    const MonitorRect kept = MonitorLayouts[1].bounds;
    struct Row {
        int mode;
        RECT desktop;       // client coordinates
        int width, height;  // of the copy; 0: no copy
    };
    // A drag from (10, 10) to (50, 40): the whole of it in mode 0, only the part on the
    // multiple-window desktop (its last column and row excluded) in modes 1 and 2.
    const Row rows[] = {
        {0, {0, 0, 30, 25}, 40, 30},     {1, {0, 0, 30, 25}, 19, 14}, {2, {0, 0, 30, 25}, 19, 14},
        {1, {20, 15, 200, 200}, 30, 25}, {2, {0, 0, 8, 8}, 0, 0},
    };
    // With the desktop at 0..30 by 0..25 the drag's part is 30 - 1 - 10 = 19 wide and 25 - 1 - 10
    // = 14 high. With its corner at (20, 15) it is 50 - 20 = 30 by 40 - 15 = 25. A desktop of 8 x
    // 8 does not meet the drag, so nothing is copied.
    for (const Row& r : rows) {
        INFO("mode " << r.mode << ", desktop " << r.desktop.left << "," << r.desktop.top << " " << r.desktop.right
                     << "," << r.desktop.bottom);
        // Just the setting changes from row to row: the session and its window stay as they were
        // made in mode 0.
        Set(R"({"MultipleWindowMode": )" + std::to_string(r.mode) + "}");
        MonitorLayouts[1].bounds = MonitorRect{origin.x + r.desktop.left, origin.y + r.desktop.top,
                                               origin.x + r.desktop.right, origin.y + r.desktop.bottom};
        Session::ClearClipboard();
        PostMessageW(w, WM_LBUTTONDOWN, MK_LBUTTON, At(10, 10));
        PostMessageW(w, WM_MOUSEMOVE, MK_LBUTTON, At(50, 40));
        PostMessageW(w, WM_LBUTTONUP, 0, At(50, 40));
        CopyRectangleImage(w, 0);
        const Image image = ClipboardImage();
        CHECK(image.width == r.width);
        CHECK(image.height == r.height);
        Pump();
    }
    MonitorLayouts[1].bounds = kept;
}

TEST_CASE("A menu command or the end of the thread cancels the selection, and then runs") {
    Session s;
    const HWND w = s.window;
    PostMessageW(w, WM_LBUTTONDOWN, MK_LBUTTON, At(10, 10));
    PostMessageW(w, WM_MOUSEMOVE, MK_LBUTTON, At(50, 40));
    // The command arrives in the middle of the drag. The selection has to give up its lock and
    // leave the command for the normal message loop.
    PostMessageW(w, WM_COMMAND, 4242, 0);
    CopyRectangleImage(w, 0);
    CHECK(ClipboardImage().width == 0);
    CHECK(g_seen.locks == 1);
    CHECK(g_seen.unlocks == 1);
    MSG m;
    // Finding the command still in the queue proves that the selection did not swallow it. Its
    // number shows that it is the same one.
    REQUIRE(PeekMessageW(&m, w, WM_COMMAND, WM_COMMAND, PM_REMOVE));
    CHECK(m.wParam == 4242);

    PostMessageW(w, WM_LBUTTONDOWN, MK_LBUTTON, At(10, 10));
    // The quit message is delivered after posted messages, so the press is handled first and takes
    // the lock a second time.
    PostQuitMessage(7);
    CopyRectangleImage(w, 0);
    CHECK(g_seen.locks == 2);
    CHECK(g_seen.unlocks == 2);
    CHECK_FALSE(FindWindowW(L"CopyRectangleWindow", nullptr));
    // A quit message belongs to no window, hence the null handle. It is removed here so that it
    // cannot stop a later message loop, and its exit code must be unchanged.
    REQUIRE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    CHECK(m.wParam == 7);
}

namespace {

// A white bitmap of the size with the overlay of the settings stamped on it.
Image Stamped(const std::string& json, int width, int height) {
    REQUIRE(SettingsStoreReplaceJson(json.data(), json.size()));
    HDC screen = GetDC(nullptr);
    // Made from the screen's context, because a bitmap compatible with a fresh memory context
    // would be monochrome.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    ReleaseDC(nullptr, screen);
    REQUIRE(bitmap);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bitmap);
    RECT all{0, 0, width, height};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    // The bitmap is released from the context before the stamping, since a bitmap can be selected
    // into one context at a time.
    SelectObject(dc, old);
    DeleteDC(dc);
    // The rectangle has the bitmap's size but starts at (100, 100), so text placed by its corner
    // instead of within the bitmap would land in the wrong spot.
    StampCopyOverlay(bitmap, RECT{100, 100, 100 + width, 100 + height});
    Image image = BitmapPixels(bitmap);
    DeleteObject(bitmap);
    SettingsResetForTest();
    return image;
}

// The pixels the overlay changed: their count, bounding box, and the one farthest from white.
struct Marks {
    // The starting bounds are inverted, so the first changed pixel sets all four. With a count of
    // 0 they mean nothing, so check the count first.
    int count = 0, left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
    double sumX = 0, sumY = 0;
    uint32_t strongest = 0xFFFFFF;
};
Marks Changed(const Image& image) {
    Marks m;
    int best = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const uint32_t p = image.at(x, y) & 0xFFFFFF;
            if (p == 0xFFFFFF) continue;
            ++m.count;
            m.left = std::min(m.left, x), m.right = std::max(m.right, x);
            m.top = std::min(m.top, y), m.bottom = std::max(m.bottom, y);
            m.sumX += x, m.sumY += y;
            // The distance is the sum over the three channels, 0 to 765. Smoothed edges mix with
            // the white, so the farthest pixel is one the text covers fully and shows its real
            // colour.
            const int d = (255 - int(p >> 16)) + (255 - int(p >> 8 & 255)) + (255 - int(p & 255));
            if (d > best) best = d, m.strongest = p;
        }
    return m;
}

// Compares channel by channel, so a difference in one cannot be balanced by another.
bool Near(uint32_t a, uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16})
        if (std::abs(int(a >> shift & 255) - int(b >> shift & 255)) > tolerance) return false;
    return true;
}

}  // namespace

TEST_CASE("The overlay: colour and intensity, along the diagonal or tiled") {
    struct Row {
        const char* json;
        uint32_t strongest;  // 0xFFFFFF: nothing drawn
    };
    // The expected colour is the text's mixed with white by intensity / 255. Red at 128 leaves 255
    // - 128 = 127, or 7F, in green and blue; black at the default 100 leaves 155, or 9B. The
    // colour with spaces is a bad value and falls back to red.
    const Row rows[] = {
        {R"({"TextFontName": "DejaVu Sans", "TextCommand": "WWWW", "TextColor": "0,0,255", "TextIntensity": "255"})",
         0x0000FF},
        {R"({"TextFontName": "DejaVu Sans", "TextCommand": "WWWW", "TextColor": "0,128,255", "TextIntensity": "255"})",
         0x0080FF},
        {R"({"TextFontName": "DejaVu Sans", "TextCommand": "WWWW", "TextColor": "0, 128, 255", "TextIntensity": "255"})",
         0xFF0000},
        {R"({"TextFontName": "DejaVu Sans", "TextCommand": "WWWW", "TextIntensity": "128"})", 0xFF7F7F},
        {R"({"TextFontName": "DejaVu Sans", "TextCommand": "WWWW", "TextIntensity": "0"})", 0xFFFFFF},
        // The default family, which Wine lacks, as it lacks GDI+'s generic sans-serif family.
        {R"({"TextCommand": "WWWW", "TextColor": "0,0,255", "TextIntensity": "255"})", 0x0000FF},
        // No template: the four lines; the default intensity 100 over white.
        {R"({"TextFontName": "DejaVu Sans", "TextColor": "0,0,0"})", 0x9B9B9B},
    };
    for (const Row& r : rows) {
        INFO(r.json);
        const Marks m = Changed(Stamped(r.json, 240, 240));
        // White marks the row with intensity 0: no pixel may change, and there is no colour to
        // compare.
        if (r.strongest == 0xFFFFFF) {
            CHECK(m.count == 0);
            continue;
        }
        REQUIRE(m.count > 0);
        INFO(std::hex << m.strongest);
        CHECK(Near(m.strongest, r.strongest, 3));
    }

    // A square copy: the text rises from the bottom-left corner along the diagonal (x + y = 240).
    Marks square = Changed(
        Stamped(R"({"TextFontName": "DejaVu Sans", "TextCommand": "WWWWWWWW", "TextIntensity": "255"})", 240, 240));
    REQUIRE(square.count > 0);
    // On the rising diagonal x + y is 240 everywhere, because y grows downwards. The mean of the
    // changed pixels must lie near that line, and the two checks that follow demand a spread in
    // both directions.
    CHECK(std::abs(square.sumX / square.count + square.sumY / square.count - 240) < 40);
    CHECK(square.right - square.left > 90);
    CHECK(square.bottom - square.top > 90);
    // A wide, low one: a flatter line.
    Marks wide = Changed(
        Stamped(R"({"TextFontName": "DejaVu Sans", "TextCommand": "WWWWWWWW", "TextIntensity": "255"})", 480, 80));
    REQUIRE(wide.count > 0);
    // The diagonal of 480 x 80 rises one pixel in six, so even with the letters' height the marks
    // stay over three times as wide as high.
    CHECK(wide.right - wide.left > 3 * (wide.bottom - wide.top));
    // Tiled horizontally: copies from the top-left corner on.
    Marks tiled = Changed(
        Stamped(R"({"TextFontName": "DejaVu Sans", "TextCommand": "WW", "TextIntensity": "255", "AutoFill": 1,
                                     "TextFontSize": 12})",
                240, 240));
    REQUIRE(tiled.count > 0);
    // The first copy stands at the top-left corner, and the marks must also reach the lower half,
    // which a single line of 12 points could not do.
    CHECK(tiled.top < 10);
    CHECK(tiled.left < 10);
    CHECK(tiled.bottom > 120);
}

TEST_CASE("The watermark: premultiplied colour and opacity, drawn anew each time into a bitmap the caller deletes") {
    WatermarkStyle style;
    // The line break is written as a backslash and an "n", the form in which the text arrives in a
    // session.
    style.text = "CONFIDENTIAL\\nuser";
    style.colour = OverlayColour{255, 0, 0};
    style.alpha = 128;
    style.fontSize = 14;
    style.fontName = "DejaVu Sans";
    HBITMAP bitmap = WatermarkBitmap(style, 400, 300);
    REQUIRE(bitmap);
    // Nothing is kept from one drawing to the next: the same style and size give a bitmap of
    // their own, with the same picture.
    HBITMAP again = WatermarkBitmap(style, 400, 300);
    REQUIRE(again);
    // The first bitmap is still held at this point, so the handles differ because the objects do.
    // Had it been deleted, its handle value could have come back for the second.
    CHECK(again != bitmap);
    CHECK(BitmapPixels(again).pixels == BitmapPixels(bitmap).pixels);
    CHECK(DeleteObject(again));
    Image image = BitmapPixels(bitmap);
    CHECK(DeleteObject(bitmap));
    uint32_t strongest = 0;
    int drawn = 0, top = 300, bottom = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const uint32_t p = image.at(x, y);
            // A pixel of 0 is fully transparent, so it belongs to the background and not to the
            // text.
            if (!p) continue;
            ++drawn;
            top = std::min(top, y), bottom = std::max(bottom, y);
            // The highest opacity is found where a letter covers the pixel fully; edges have less.
            if ((p >> 24) > (strongest >> 24)) strongest = p;
        }
    REQUIRE(drawn > 0);
    INFO(std::hex << strongest);
    CHECK((strongest >> 24) == 128);
    // The colour is stored multiplied by the opacity: 255 x 128 / 255 is 128, so full red appears
    // as 0x800000.
    CHECK(Near(strongest & 0xFFFFFF, 0x800000, 2));
    // Tiles every 180 pixels down the window.
    CHECK(top < 60);
    CHECK(bottom > 240);

    // Another text draws another picture; opacity 0 draws nothing.
    WatermarkStyle other = style;
    other.text = "other";
    HBITMAP otherText = WatermarkBitmap(other, 400, 300);
    REQUIRE(otherText);
    CHECK(BitmapPixels(otherText).pixels != image.pixels);
    CHECK(DeleteObject(otherText));
    other.alpha = 0;
    HBITMAP invisible = WatermarkBitmap(other, 400, 300);
    REQUIRE(invisible);
    Image none = BitmapPixels(invisible);
    CHECK(DeleteObject(invisible));
    // Each pixel must be 0 with its alpha byte included, so the bitmap is still made but shows
    // nothing.
    CHECK(std::count(none.pixels.begin(), none.pixels.end(), 0u) == long(none.pixels.size()));
}

namespace {

// Builds a message body from pairs of value and width in bytes, low byte first: {1280, 2} becomes
// 00 05.
std::vector<uint8_t> Le(std::initializer_list<std::pair<uint32_t, int>> fields) {
    std::vector<uint8_t> out;
    for (auto [value, width] : fields)
        for (int i = 0; i < width; ++i) out.push_back(uint8_t(value >> (8 * i)));
    return out;
}

// A handler answers 0 on success. The window messages it caused are handled before the next
// message is sent, as they would be between batches.
void Run(uint8_t (*handler)(const uint8_t*, uint32_t), const std::vector<uint8_t>& m) {
    REQUIRE(handler(m.data(), uint32_t(m.size())) == 0);
    Pump();
}

}  // namespace

TEST_CASE("Copy Window of a native top-level (mode 1): its X window's pixels, not the window over it") {
    constexpr uint32_t Top = 0x00200003, Gc = 0x00200010;
    // The shared session helper makes a single-window desktop, so this case sets up the display
    // layer by hand in mode 1 and has to take it down again itself at the end.
    kvlc::display::test::StartDisplayLayer();
    WindowMode.store(1);
    AppliedSettings = AppliedSettingsRecord{};
    MainWindowState = MainWindowStateRecord{};
    UpdateMonitorLayout();
    xs::SetClientLimitFromIdMask(0x001FFFFF);
    REQUIRE(xs::InitServerResources());
    Run(HandleCreateDrawable, Le({{RootId, 4}, {0, 1}, {0, 2}, {0, 2}, {1280, 2}, {900, 2}, {24, 1}}));
    // A 160x100 top-level with a grey background, a blue box drawn at (10, 20).
    Run(HandleCreateWindow, Le({{Top, 4},
                                {RootId, 4},
                                {0, 1},
                                {60, 2},
                                {80, 2},
                                {160, 2},
                                {100, 2},
                                {0, 2},
                                {0, 4},
                                {0x202, 4},
                                {0x808080, 4},
                                {0, 1}}));
    Run(HandleMapWindow, Le({{Top, 4}}));
    // The mask 4 selects the foreground, so the one value that follows is the colour of the box.
    Run(xs::HandleCreateGC, Le({{Gc, 4}, {24, 1}, {4, 4}, {0x3060c0, 4}}));
    // The box covers x 10 to 39 and y 20 to 34, which puts the point (15, 25) checked below inside
    // it.
    Run(HandlePolyFillRectangle, Le({{Top, 4}, {Gc, 4}, {10, 2}, {20, 2}, {30, 2}, {15, 2}}));
    HWND native = static_cast<HWND>(XWindowOfId(Top)->hwnd);
    REQUIRE(native);
    g_seen = Seen{};
    SetCaptureHooks(CaptureHooks{Lock, Unlock, nullptr, Print, AskPath});
    // The green window covers 120 x 90 from (5, 5), so the three points checked below all lie
    // beneath it. A copy taken from the screen would show green there.
    HWND foreign = ForeignWindow(native);
    Session::ClearClipboard();

    CopyWindowImage(native, 0);
    const Image image = ClipboardImage();
    CHECK(image.width == 159);
    CHECK(image.height == 99);
    // A failed CHECK does not stop the case, and reading a pixel of a smaller image would go out
    // of range.
    if (image.width == 159 && image.height == 99) {
        CHECK(image.at(15, 25) == 0x3060c0);
        CHECK(image.at(8, 8) == 0x808080);  // under the green window
        CHECK(image.at(100, 80) == 0x808080);
    }
    DestroyWindow(foreign);
    SetCaptureHooks(CaptureHooks{});
    Run(xs::HandleFreeGC, Le({{Gc, 4}}));
    // Clients are removed from the highest index down, so index 0 goes last. Screens, privates and
    // the server's client are released after the resources that use them.
    for (int i = xs::ClientLimit - 1; i >= 0; --i) xs::RemoveClientIndexResources(i);
    xs::CloseScreens();
    xs::ResetPrivates();
    xs::ClearDepthVisualTypes();
    xs::DestroyServerClient();
    // The window may already be gone with the resources removed above, so the handle is tested
    // before it is destroyed.
    if (MainWindowState.mainWindow && IsWindow(static_cast<HWND>(MainWindowState.mainWindow)))
        DestroyWindow(static_cast<HWND>(MainWindowState.mainWindow));
    if (MainWindowState.virtualRoot && IsWindow(static_cast<HWND>(MainWindowState.virtualRoot)))
        DestroyWindow(static_cast<HWND>(MainWindowState.virtualRoot));
    Pump();
    WindowMode.store(0);
    SettingsResetForTest();
}

TEST_CASE("The session's watermark text makes and draws the main window's overlay, the first text too") {
    struct Row {
        const char* settings;
        bool drawn;
    };
    const Row rows[] = {
        {R"({"MultipleWindowMode": 0, "WatermarkShow": 1, "WatermarkColor": "red", "WatermarkOpacity": 50,
             "WatermarkFontName": "DejaVu Sans", "WatermarkFontSize": 14})",
         true},
        // Narrower than the minimum: nothing is made.
        {R"({"MultipleWindowMode": 0, "WatermarkShow": 1, "WatermarkMinW": 5000})", false},
        {R"({"MultipleWindowMode": 0})", false},
    };
    for (const Row& r : rows) {
        INFO(r.settings);
        Session s(r.settings);
        // The watermark text is state outside the session object, so it is cleared before each row
        // and again at the end. A text from an earlier row would otherwise hide whether the first
        // one works.
        ResetSessionControlState();
        xs::WindowRecord* root = xs::CurrentRootWindow;
        REQUIRE(root);
        // No overlay may exist yet, so one found later must come from the message.
        REQUIRE_FALSE(root->overlayHwnd);
        {
            Fixture session;
            // The text goes in through the dispatcher as message 128, the way a session receives
            // it, and not by a direct call.
            session.dispatcher.notifyNextRequestAvailable(MakeBatch({{128, "KVLC\\nmark"}}), true);
        }
        Pump();
        HWND overlay = static_cast<HWND>(root->overlayHwnd);
        CHECK(bool(overlay) == r.drawn);
        if (overlay) {
            // The overlay must be a child of the main window and fill its client area, so that its
            // picture lines up with the window.
            CHECK(GetParent(overlay) == s.window);
            RECT client{}, area{};
            GetClientRect(s.window, &client);
            GetClientRect(overlay, &area);
            // The inner parentheses are needed because Catch cannot take apart an expression with
            // && in it.
            CHECK((area.right == client.right && area.bottom == client.bottom));
            // What it shows (Xvfb does not show a layered child): the session's text in red at
            // alpha 128, premultiplied.
            const WatermarkStyle style = ReadWatermarkStyle(CurrentWatermarkText(), 0);
            // The text is kept with its backslash and "n" and split when drawn. The style was read
            // with a monitor width of 0, which gives the default tile.
            CHECK(style.text == "KVLC\\nmark");
            // The picture is drawn again from the current text and settings, so it checks what the
            // overlay is made from and not the window's own pixels.
            HBITMAP shown = WatermarkBitmap(style, client.right, client.bottom);
            REQUIRE(shown);
            const Image image = BitmapPixels(shown);
            CHECK(DeleteObject(shown));
            uint32_t strongest = 0;
            for (uint32_t p : image.pixels)
                if ((p >> 24) > (strongest >> 24)) strongest = p;
            INFO(std::hex << strongest);
            // The opacity of 50 in the settings becomes 50 x 256 / 100 = 128.
            CHECK((strongest >> 24) == 128);
            CHECK(Near(strongest & 0xFFFFFF, 0x800000, 2));
        }
        ResetSessionControlState();
    }
}
