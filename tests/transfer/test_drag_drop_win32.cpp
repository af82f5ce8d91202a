// Drag and drop under Wine: local drags of text and files dropped on a client window (a fake data
// object as the other application's), and the X side's drag data turned into the data object a
// local application reads.
#define NOMINMAX
#include <windows.h>
#include <ole2.h>
#include <shlobj.h>

#include <catch2/catch.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "../protocol/session/BatchFixture.h"
#include "HelperFilesWin32.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "shell/ZelInputState.h"
#include "transfer/DragDrop.h"

namespace {

// Declared ahead of its definition because FakeData::GetData needs it to build an ANSI drop list.
std::string AnsiOf(const std::string& utf8);

// A local application's drag: text and/or a drop list of paths (wide, or in the ANSI code page).
class FakeData : public IDataObject {
public:
    // An empty text or an empty files list means that format is not offered at all; QueryGetData
    // decides by this, so a test chooses the formats just by filling the fields.
    std::u16string text;
    std::vector<std::u16string> files;
    bool ansi = false;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDataObject) ? this : nullptr;
        return *out ? S_OK : E_NOINTERFACE;
    }
    // The counts are constants because the object lives on the test's stack: no Release can
    // destroy it, and it must outlive the drag it is passed to.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Builds the bytes of the asked format and hands them over in a new global block. With
    // pUnkForRelease null, the receiver owns the block and frees it through ReleaseStgMedium.
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (QueryGetData(format) != S_OK) return DV_E_FORMATETC;
        std::string bytes;
        if (format->cfFormat == CF_UNICODETEXT) {
            // One unit more than size() is copied so that the terminating NUL goes along: "ab"
            // gives (2 + 1) * 2 = 6 bytes.
            bytes.assign(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
        } else {
            DROPFILES header = {};
            // The path list begins straight after the header, so its offset is the header's own
            // size.
            header.pFiles = sizeof header;
            header.fWide = !ansi;
            bytes.assign(reinterpret_cast<const char*>(&header), sizeof header);
            // Each path carries its own NUL and one more character of the list's width ends the
            // list: two bytes for wide paths, one for ANSI. Without the last NUL a reader would
            // run on past the final path.
            for (const std::u16string& f : files) {
                if (ansi)
                    bytes += AnsiOf(WideToUtf8(f)) + '\0';
                else
                    bytes.append(reinterpret_cast<const char*>(f.c_str()), (f.size() + 1) * 2);
            }
            bytes.append(ansi ? 1 : 2, '\0');
        }
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        memcpy(GlobalLock(block), bytes.data(), bytes.size());
        GlobalUnlock(block);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = block;
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    // tymed is a set of flags, so a caller that accepts several media still matches as long as
    // global memory is among them.
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
        const bool has = (format->cfFormat == CF_UNICODETEXT && !text.empty()) ||
                         (format->cfFormat == CF_HDROP && !files.empty());
        return has && (format->tymed & TYMED_HGLOBAL) ? S_OK : DV_E_FORMATETC;
    }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
};

// Made by the first DragFixture and kept for the later ones; only the drop registration and the
// hooks are renewed for each test.
HWND g_window = nullptr;

// Any window shows X, the X position being the test window's client position (which window lies
// under a point depends on other tests' windows; the static control is never found there).
bool XPosition(void*, int32_t screenX, int32_t screenY, int32_t* x, int32_t* y) {
    POINT p{screenX, screenY};
    // The window is a borderless popup at (50, 60), so its client origin is that same point:
    // screen (60, 80) becomes (10, 20), the position seen in the expected requests.
    ScreenToClient(g_window, &p);
    *x = p.x, *y = p.y;
    return true;
}

std::string AnsiOf(const std::string& utf8) {
    const std::u16string wide = Utf8ToWide(utf8);
    char out[MAX_PATH] = {};
    // The length given leaves out the terminator, so the result ends at the zeros out was filled
    // with.
    WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.c_str()), int(wide.size()), out, MAX_PATH, nullptr,
                        nullptr);
    return out;
}

std::string Utf8OfAnsi(const std::string& ansi) {
    WCHAR wide[MAX_PATH] = {};
    const int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), int(ansi.size()), wide, MAX_PATH);
    // A failed conversion returns 0 and so gives an empty string.
    return WideToUtf8(reinterpret_cast<const char16_t*>(wide), size_t(n > 0 ? n : 0));
}

std::string TempFolder(const std::string& name) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // GetTempPathA ends its answer with a backslash, so the name follows directly. The process id
    // keeps test processes running at the same time apart. Later calls in one process get the same
    // folder, where CreateDirectoryA just fails and the folder is used as it is.
    const std::string path = std::string(temp) + name + "-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(path.c_str(), nullptr);
    return path;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    // CREATE_ALWAYS empties a file left by an earlier pass, which happens because test cases with
    // sections write their files again for each section.
    HANDLE file = Utf8CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS);
    DWORD done = 0;
    WriteFile(file, bytes.data(), DWORD(bytes.size()), &done, nullptr);
    CloseHandle(file);
}

// The client's drag requests as short lines: "start <value>", "area x y w h", "press x y" and
// "release x y" of button 1, "paste <kind> <data>" (pointer motion is left out).
struct DragFixture : Fixture {
    // Puts this fixture's writer and input state in place, registers the shared window as a drop
    // target and drops whatever requests the set-up produced, so a test sees only its own.
    DragFixture() {
        WQPRequestWriter::setCurrent(&writer);
        ZelInputState::setCurrent(&input);
        if (!g_window) {
            g_window = CreateWindowExW(0, L"STATIC", L"drop here", WS_POPUP | WS_VISIBLE, 50, 60, 300, 200, nullptr,
                                       nullptr, GetModuleHandleW(nullptr), nullptr);
        }
        DragDropHooks hooks;
        hooks.xPosition = XPosition;
        DragDropSeam.set(hooks);
        REQUIRE(RegisterDropTarget(g_window));
        target = static_cast<IDropTarget*>(DndDropTarget());
        REQUIRE(target);
        sent();
    }
    // The window outlives the fixture, so its registration is taken back for the next constructor
    // to make anew. The current writer and input state are cleared because both objects end with
    // the fixture and would leave dangling pointers.
    ~DragFixture() {
        RevokeDragDrop(g_window);
        DragDropSeam.set(DragDropHooks());
        ZelInputState::setCurrent(nullptr);
        WQPRequestWriter::setCurrent(nullptr);
    }
    // Turns the requests sent since the last look into lines. sent() hands them over only once, so
    // a second call with nothing new in between gives an empty list; the step-by-step checks rely
    // on this.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const std::string& r : sent()) {
            const int minor = uint8_t(r[1]);
            // Fields are little-endian. The bytes go through uint8_t first because a signed char
            // of 0xFF would otherwise extend to -1 and spoil the sum; i16 then gives positions
            // their sign, so FF FF reads as 65535 by u16 and -1 by i16.
            auto u16 = [&](size_t at) { return uint8_t(r[at]) | uint8_t(r[at + 1]) << 8; };
            auto i16 = [&](size_t at) { return int(int16_t(u16(at))); };
            if (minor == 38 && u16(4) == 32) {
                out.push_back("start " + std::to_string(u16(6)));
            } else if (minor == 40) {
                out.push_back("area " + std::to_string(i16(12)) + " " + std::to_string(i16(14)) + " " +
                              std::to_string(u16(16)) + " " + std::to_string(u16(18)));
            } else if (minor == 34) {
                // The data starts at byte 8 and is cut to the length stored at byte 6, so anything
                // the request carries after it does not show in the line.
                out.push_back("paste " + std::to_string(int(uint8_t(r[4]))) + " " + r.substr(8, u16(6)));
            } else if (minor == 19 || minor == 24) {
                out.push_back((minor == 19 ? "press " : "release ") + std::to_string(i16(4)) + " " +
                              std::to_string(i16(6)));  // of button 1
            }
        }
        return out;
    }
    // A whole drag over the window's point (10, 20): the effects of DragEnter and Drop.
    std::pair<DWORD, DWORD> drag(FakeData& data, DWORD keys) {
        // Screen coordinates: the window's corner plus the client point.
        POINTL at{50 + 10, 60 + 20};
        DWORD enter = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
        REQUIRE(target->DragEnter(&data, keys, at, &enter) == S_OK);
        // DragOver is offered just what DragEnter allowed and has to give the same answer, since
        // the keys and the point have not changed.
        DWORD over = enter;
        REQUIRE(target->DragOver(keys, at, &over) == S_OK);
        CHECK(over == enter);
        // Starts as a copy so that the DROPEFFECT_NONE the tests expect must have been written by
        // Drop itself.
        DWORD drop = DROPEFFECT_COPY;
        REQUIRE(target->Drop(&data, keys, at, &drop) == S_OK);
        return {enter, drop};
    }
    ZelInputState input;
    IDropTarget* target = nullptr;
};

}  // namespace

TEST_CASE_METHOD(DragFixture, "local text and files dropped on a client window reach the X side") {
    const std::string folder = TempFolder("kvlc-drop");
    WriteBytes(folder + "\\a.txt", "first");
    WriteBytes(folder + "\\b.txt", "second");
    WriteBytes(folder + "\\notes.txt", "plain text");
    // The explicit length keeps the bytes from the NUL on; built from the bare literal, the string
    // would stop after "GIF" and the file would pass for text.
    WriteBytes(folder + "\\image.bin", std::string("GIF\0\x01", 5));
    auto path = [&](const char* name) { return Utf8ToWide(folder + "\\" + name); };
    const std::string ansi = folder + "\\";  // the folder's name is ASCII

    // One drag and what must come of it: keys are the MK_ flags held, effect is DragEnter's
    // answer, and sent is the full list of requests. ansi comes last with a default, so rows with
    // wide paths leave it out.
    struct Case {
        const char* what;
        std::u16string text;
        std::vector<std::u16string> files;
        DWORD keys, effect;
        std::vector<std::string> sent;
        bool ansi = false;
    };
    // Text starts with 0 and is pasted as kind 10. Files start with 11 and paste the last path as
    // kind 11, then its contents: kind 12 when Ctrl is held and there is no NUL byte, otherwise
    // 13. So a.txt, b.txt and notes.txt with Ctrl send only notes.txt, as 11 and 12. The button is
    // released even when the contents cannot be read.
    const Case cases[] = {
        {"text with Ctrl and Shift links",
         u"h\u00e9llo",
         {},
         MK_CONTROL | MK_SHIFT,
         DROPEFFECT_LINK,
         {"start 0", "area 0 1 1 1", "press 10 20", "paste 10 h\xC3\xA9llo", "release 10 20"}},
        {"the last of three files, as text with Ctrl",
         {},
         {path("a.txt"), path("b.txt"), path("notes.txt")},
         MK_CONTROL,
         DROPEFFECT_COPY,
         {"start 11", "area 0 1 1 1", "press 10 20", "paste 11 " + ansi + "notes.txt", "paste 12 plain text",
          "release 10 20"}},
        {"a file without Ctrl is sent as data",
         {},
         {path("notes.txt")},
         0,
         DROPEFFECT_COPY,
         {"start 11", "area 0 1 1 1", "press 10 20", "paste 11 " + ansi + "notes.txt", "paste 13 plain text",
          "release 10 20"}},
        {"a file with a NUL byte is data even with Ctrl",
         {},
         {path("image.bin")},
         MK_CONTROL,
         DROPEFFECT_COPY,
         {"start 11", "area 0 1 1 1", "press 10 20", "paste 11 " + ansi + "image.bin",
          "paste 13 " + std::string("GIF\0\x01", 5), "release 10 20"}},
        {"a file that cannot be read sends its path and still releases the button",
         {},
         {path("gone.txt")},
         MK_SHIFT,
         DROPEFFECT_MOVE,
         {"start 11", "area 0 1 1 1", "press 10 20", "paste 11 " + ansi + "gone.txt", "release 10 20"}},
        {"the last of an ANSI list of two",
         {},
         {path("a.txt"), path("notes.txt")},
         0,
         DROPEFFECT_COPY,
         {"start 11", "area 0 1 1 1", "press 10 20", "paste 11 " + ansi + "notes.txt", "paste 13 plain text",
          "release 10 20"},
         true},
    };
    for (const Case& c : cases) {
        // Catch runs the whole test case again for each section, so each row gets a new fixture
        // and an empty request list. The sections share one source line and are told apart by
        // name, so what must differ from row to row.
        SECTION(c.what) {
            FakeData data;
            data.text = c.text;
            data.files = c.files;
            data.ansi = c.ansi;
            const auto [enter, drop] = drag(data, c.keys);
            CHECK(enter == c.effect);
            CHECK(drop == DROPEFFECT_NONE);  // the local application keeps what it dragged
            // The lists are compared whole, so a missing release, an extra paste or a changed
            // order fails as well.
            CHECK(requests() == c.sent);
        }
    }
}

TEST_CASE_METHOD(DragFixture, "the X side's drag text and files become the data a local application reads") {
    // Asks for the data object anew on each call and copies the block out before releasing it.
    // E_FAIL means there is no object, which keeps that case apart from an object that refuses the
    // format.
    auto getData = [](CLIPFORMAT format, std::string* bytes) {
        auto* object = static_cast<IDataObject*>(DndDataObject());
        FORMATETC f{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        const HRESULT result = object ? object->GetData(&f, &medium) : E_FAIL;
        if (result != S_OK) return result;
        const char* p = static_cast<const char*>(GlobalLock(medium.hGlobal));
        // GlobalSize is the size of the allocation, which can be more than was asked for; the text
        // check below therefore looks at the first 16 bytes only.
        bytes->assign(p, GlobalSize(medium.hGlobal));
        GlobalUnlock(medium.hGlobal);
        ReleaseStgMedium(&medium);
        return result;
    };
    // Sends one block of drag data through the dispatcher, as the server would: type, destination
    // and last flag in a byte each, then the data. Blocks add up until one has the last flag set.
    auto run70 = [&](uint8_t type, uint8_t destination, bool last, const std::string& data) {
        dispatcher.notifyNextRequestAvailable(
            MakeBatch({{70, std::string{char(type), char(destination), char(last ? 1 : 0)} + data}}), true);
    };
    std::string bytes;

    // Text in two blocks: readable as UTF-16 once the last has come.
    run70(1, 7, false, "dr\xC3\xA4");
    run70(1, 7, true, "g me");
    REQUIRE(getData(CF_UNICODETEXT, &bytes) == S_OK);
    CHECK(bytes.substr(0, 16) ==
          std::string(reinterpret_cast<const char*>(u"dr\u00e4g me"), 14) + std::string(2, '\0'));
    auto* object = static_cast<IDataObject*>(DndDataObject());
    // The device pointer only has to be non-null to be refused; it does not point to a real
    // DVTARGETDEVICE.
    FORMATETC withDevice{CF_UNICODETEXT, reinterpret_cast<DVTARGETDEVICE*>(&bytes), DVASPECT_CONTENT, -1,
                         TYMED_HGLOBAL};
    CHECK(object->QueryGetData(&withDevice) == DV_E_DVTARGETDEVICE);
    CHECK(getData(CF_HDROP, &bytes) == DV_E_FORMATETC);
    void* other = nullptr;
    CHECK(object->QueryInterface(IID_IDropTarget, &other) == E_NOINTERFACE);
    IEnumFORMATETC* formats = nullptr;
    REQUIRE(object->EnumFormatEtc(DATADIR_GET, &formats) == S_OK);
    FORMATETC listed[2];
    ULONG n = 0;
    // Two are asked for and one is there: Next hands over the one, counts it in n and answers
    // S_FALSE.
    CHECK(formats->Next(2, listed, &n) == S_FALSE);
    CHECK((n == 1 && listed[0].cfFormat == CF_UNICODETEXT));
    // Skips: to the end exactly, and past it (stopping there).
    REQUIRE(formats->Reset() == S_OK);
    CHECK(formats->Skip(1) == S_OK);
    // A null count is allowed when asking for one element. Asking for two without one, as further
    // down, is an error because the caller could not tell how many it got.
    CHECK(formats->Next(1, listed, nullptr) == S_FALSE);
    REQUIRE(formats->Reset() == S_OK);
    CHECK(formats->Skip(2) == S_FALSE);
    CHECK(formats->Next(1, listed, &n) == S_FALSE);
    CHECK(n == 0);
    CHECK(formats->Next(2, listed, nullptr) == E_INVALIDARG);
    formats->Release();

    // A file: its name's last part, in a new private folder for each drag; a name that is not a
    // plain name gets one of its own there.
    struct File {
        // name is what the X side sends, leaf the file name expected at the end of the local path.
        std::string name, leaf;
    };
    std::vector<std::string> folders;
    for (const File& f : {File{"/home/u/r\xC3\xA9port.txt", "r\xC3\xA9port.txt"}, File{"..\\..\\up.txt", "up.txt"},
                          File{"C:\\x\\..", "XDND.tmp"}, File{"CON", "XDND.tmp"}}) {
        // The name goes first, then the contents in two blocks, "con" and "tents", so the file can
        // only read "contents" if both were joined in order.
        run70(2, 7, true, f.name);
        run70(1, 8, false, "con");
        run70(1, 8, true, "tents");
        REQUIRE(getData(CF_HDROP, &bytes) == S_OK);
        // Stops here before a block too short for the header is read as one.
        REQUIRE(bytes.size() > sizeof(DROPFILES));
        const auto* header = reinterpret_cast<const DROPFILES*>(bytes.data());
        CHECK(header->pFiles == sizeof(DROPFILES));
        CHECK_FALSE(header->fWide);
        // Read as a C string, so it ends at the path's own NUL; what is left must be that NUL and
        // the one that closes the list.
        const std::string path(bytes.c_str() + sizeof(DROPFILES));
        CHECK(bytes.substr(sizeof(DROPFILES) + path.size()) == std::string(2, '\0'));  // one path, then the end
        const size_t cut = path.rfind('\\');
        CHECK(path.substr(cut + 1) == AnsiOf(f.leaf));
        folders.push_back(path.substr(0, cut));
        CHECK(ReadAll(Utf8OfAnsi(path), "<none>") == "contents");
    }
    // std::unique only finds equal neighbours, hence the sort; getting end() back means the four
    // drags used four different folders.
    std::sort(folders.begin(), folders.end());
    CHECK(std::unique(folders.begin(), folders.end()) == folders.end());

    // A cancelled drag empties the data object.
    DndCancel();
    // DV_E_FORMATETC rather than getData's E_FAIL shows that the object is still there and merely
    // has nothing to offer.
    CHECK(getData(CF_HDROP, &bytes) == DV_E_FORMATETC);
}

TEST_CASE("the drop effect follows the keys, and the server's file names keep their last plain part") {
    // The second argument comes before the keys: when it is false, the answer is none whatever is
    // held.
    CHECK(DropEffectFor(MK_CONTROL | MK_SHIFT, false) == DROPEFFECT_NONE);
    CHECK(DropEffectFor(MK_CONTROL | MK_SHIFT, true) == DROPEFFECT_LINK);
    CHECK(DropEffectFor(MK_SHIFT, true) == DROPEFFECT_MOVE);
    CHECK(DropEffectFor(MK_CONTROL, true) == DROPEFFECT_COPY);
    CHECK(DropEffectFor(0, true) == DROPEFFECT_COPY);
    // Both slashes separate, so "a\\b/c" gives "c". An empty result means the last part is no
    // plain name, as with ".." or the device name NUL; the file test above sees XDND.tmp for names
    // of that sort.
    const std::pair<const char*, const char*> names[] = {
        {"a/b.txt", "b.txt"}, {"C:\\x\\y.doc", "y.doc"}, {"plain", "plain"}, {"..", ""},
        {"x/..", ""},         {"a\\b/c", "c"},           {"NUL", ""},        {"", ""},
    };
    for (const auto& [path, name] : names) CHECK(DragFileName(path) == name);
}

namespace {

// LeftHeld takes no argument that could carry state, so a test sets the button here. The value
// outlasts the fixture, so a test that depends on it sets it first.
bool g_leftHeld = false;
bool LeftHeld() { return g_leftHeld; }
bool XDragging() { return true; }
void* PressedWindow() { return g_window; }
// Differs from the press at (10, 20), so a "release 7 9" can only have its position from this
// hook.
void DropAt(int32_t, int32_t, int32_t* x, int32_t* y) { *x = 7, *y = 9; }

// Handles what is waiting without blocking. Timer messages reach a window only through such a
// loop, so the drag out's timer does not tick unless this runs.
void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

// With the left button up, a running drag out ends at its timer's next tick: the drop target takes
// local drags again.
bool DragOutEnded(IDropTarget* target) {
    POINTL at{60, 80};
    DWORD effect = DROPEFFECT_COPY;
    for (int i = 0; i < 200; ++i) {
        Pump();
        if (target->DragOver(0, at, &effect) == S_OK) return true;
        Sleep(10);
    }
    return false;
}

// The fixture's hooks with an X client dragging from the test window.
void DragOutHooks() {
    // Starts from the hooks in place so that the fixture's xPosition stays; the fixture's
    // destructor resets them all.
    DragDropHooks hooks = DragDropSeam.get();
    hooks.xDragActive = XDragging;
    hooks.lastPressWindow = PressedWindow;
    hooks.leftButtonHeld = LeftHeld;
    hooks.dropPosition = DropAt;
    DragDropSeam.set(hooks);
}

}  // namespace

TEST_CASE_METHOD(DragFixture, "drag and drop switched off registers no window and starts no drag out") {
    DragOutHooks();
    // Set only after the fixture has registered the window, so the earlier registration stands and
    // the drag below still finds a working target.
    SettingsSetInt("EnableDragDrop", 0);
    CHECK_FALSE(RegisterDropTarget(g_window));
    // With it on this would start a drag out, still waiting for the data (0).
    CHECK(DndPointerEvent(g_window, 0) == 1);
    // The setting is shared by the whole process; left at 0, it would make RegisterDropTarget fail
    // in the next fixture.
    SettingsSetInt("EnableDragDrop", 1);
    FakeData data;
    data.text = u"still a drop target";
    POINTL at{60, 80};
    DWORD effect = DROPEFFECT_COPY;
    CHECK(target->DragEnter(&data, 0, at, &effect) == S_OK);
    CHECK(target->DragLeave() == S_OK);
    // All three come from DragEnter: the button is pressed on entering, while the paste and the
    // release wait for Drop.
    CHECK(requests() == std::vector<std::string>{"start 0", "area 0 1 1 1", "press 10 20"});  // a leave sends nothing
}

TEST_CASE_METHOD(DragFixture, "a drag out of X refuses local drags and decides its drop by the button and feedback") {
    DragOutHooks();
    g_leftHeld = true;
    // Clears drag data an earlier test may have left, since the first check below needs there to
    // be none.
    DndCancel();
    // No drag data yet: tried again at the next tick; another window than the pressed one starts
    // nothing.
    CHECK(DndPointerEvent(g_window, 0) == 0);
    CHECK(DndPointerEvent(nullptr, 0) == 1);
    // Drops what the pointer events sent, so the empty list checked below speaks for the refused
    // local drag alone.
    sent();
    FakeData data;
    data.text = u"local";
    POINTL at{60, 80};
    DWORD effect = DROPEFFECT_COPY;
    CHECK(target->DragEnter(&data, 0, at, &effect) == E_INVALIDARG);
    CHECK(target->DragOver(0, at, &effect) == E_INVALIDARG);
    CHECK(target->DragLeave() == E_INVALIDARG);
    CHECK(requests().empty());
    // The left button up ends the drag out at the follow timer's next tick.
    g_leftHeld = false;
    CHECK(DragOutEnded(target));

    // The source's answers along one drag: (escape, keys, feedback before) → result, what is sent.
    auto* source = static_cast<IDropSource*>(DndDropSource());
    REQUIRE(source);
    input.mouseMessage(g_window, WM_LBUTTONDOWN, 10, 20, true);  // the X client's drag began with it
    // Takes the press just made out of the list, so the first step starts from nothing.
    sent();
    // The rows run in order on one source and build on each other. The first four leave the drag
    // undecided, even the cancels. The fifth, released over a window that takes a copy, drops and
    // sends the release at DropAt's point; after it, a button reported as held no longer continues
    // the drag.
    const struct {
        BOOL escape;
        DWORD keys, feedback;
        HRESULT result;
        std::vector<std::string> sent;
    } steps[] = {
        {TRUE, MK_LBUTTON, DROPEFFECT_COPY, DRAGDROP_S_CANCEL, {}},
        {FALSE, MK_LBUTTON, DROPEFFECT_NONE, S_OK, {}},
        {FALSE, 0, DROPEFFECT_NONE, DRAGDROP_S_CANCEL, {}},  // released over a window that takes nothing
        {FALSE, MK_LBUTTON, DROPEFFECT_COPY, S_OK, {}},
        {FALSE, 0, DROPEFFECT_COPY, DRAGDROP_S_DROP, {"release 7 9"}},
        {FALSE, MK_LBUTTON, DROPEFFECT_COPY, DRAGDROP_S_CANCEL, {}},  // decided already
    };
    for (const auto& step : steps) {
        // Feedback comes before the question because a release is judged by the last effect
        // reported: none cancels, copy drops.
        CHECK(source->GiveFeedback(step.feedback) == DRAGDROP_S_USEDEFAULTCURSORS);
        CHECK(source->QueryContinueDrag(step.escape, step.keys) == step.result);
        CHECK(requests() == step.sent);
    }
}

TEST_CASE_METHOD(DragFixture, "the drag objects answer only their own interfaces") {
    DragOutHooks();
    g_leftHeld = false;
    DndCancel();
    StartDragOut();  // makes the source (no drag data: no OLE drag)
    // Set after StartDragOut, which must find no data: with data it would go on to an OLE drag,
    // and that does not return until the drag ends.
    DndSetData(reinterpret_cast<const uint8_t*>("t"), 1, true);
    auto* source = static_cast<IUnknown*>(static_cast<IDropSource*>(DndDropSource()));
    auto* object = static_cast<IUnknown*>(static_cast<IDataObject*>(DndDataObject()));
    // The inner parentheses are needed because Catch cannot take an && apart in its assertions.
    REQUIRE((source && object));
    // Each object must answer IUnknown and its own interface, and refuse those of the other drag
    // objects.
    const struct {
        IUnknown* object;
        const IID* iid;
        HRESULT result;
    } table[] = {
        {target, &IID_IUnknown, S_OK},
        {target, &IID_IDropTarget, S_OK},
        {target, &IID_IDataObject, E_NOINTERFACE},
        {target, &IID_IDropSource, E_NOINTERFACE},
        {source, &IID_IUnknown, S_OK},
        {source, &IID_IDropSource, S_OK},
        {source, &IID_IDataObject, E_NOINTERFACE},
        {source, &IID_IDropTarget, E_NOINTERFACE},
        {object, &IID_IUnknown, S_OK},
        {object, &IID_IDataObject, S_OK},
        {object, &IID_IDropSource, E_NOINTERFACE},
        {object, &IID_IEnumFORMATETC, E_NOINTERFACE},
    };
    for (const auto& row : table) {
        // Starts as a non-null pointer, so the null expected after a refusal must have been
        // written by QueryInterface.
        void* out = &out;
        CHECK(row.object->QueryInterface(*row.iid, &out) == row.result);
        CHECK((out != nullptr) == (row.result == S_OK));
        // A successful QueryInterface adds a reference, which is given back here.
        if (out) static_cast<IUnknown*>(out)->Release();
        CHECK(row.object->QueryInterface(*row.iid, nullptr) == E_POINTER);
    }
    DndCancel();
    // StartDragOut left a drag out running; waiting for its end lets the next test's target take
    // local drags again.
    CHECK(DragOutEnded(target));
}

TEST_CASE_METHOD(DragFixture, "a local reader's data set on the drag's data object is kept beside the drag's own") {
    DndCancel();
    DndSetData(reinterpret_cast<const uint8_t*>("text"), 4, true);
    auto* object = static_cast<IDataObject*>(DndDataObject());
    REQUIRE(object);
    // The block belongs to the caller until a SetData with TRUE succeeds.
    auto block = [](const std::string& bytes) {
        STGMEDIUM medium{};
        medium.tymed = TYMED_HGLOBAL;
        medium.hGlobal = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        memcpy(GlobalLock(medium.hGlobal), bytes.data(), bytes.size());
        GlobalUnlock(medium.hGlobal);
        return medium;
    };
    auto read = [&](CLIPFORMAT format, DWORD tymed, std::string* bytes) {
        FORMATETC f{format, nullptr, DVASPECT_CONTENT, -1, tymed};
        STGMEDIUM medium{};
        const HRESULT result = object->GetData(&f, &medium);
        if (result != S_OK) return result;
        if (medium.tymed == TYMED_HGLOBAL) {
            bytes->assign(static_cast<const char*>(GlobalLock(medium.hGlobal)), GlobalSize(medium.hGlobal));
            GlobalUnlock(medium.hGlobal);
        } else if (medium.tymed == TYMED_ISTREAM) {
            char buffer[16];
            ULONG n = 0;
            const LARGE_INTEGER start{};
            // Readers share one stream and so one position, which stands at the end after the
            // write or a previous read; without the seek nothing would be read.
            medium.pstm->Seek(start, STREAM_SEEK_SET, nullptr);
            medium.pstm->Read(buffer, sizeof buffer, &n);
            bytes->assign(buffer, n);
        }
        ReleaseStgMedium(&medium);
        return result;
    };
    const CLIPFORMAT effect = CLIPFORMAT(RegisterClipboardFormatW(L"kvlc test drop effect"));
    const CLIPFORMAT streamed = CLIPFORMAT(RegisterClipboardFormatW(L"kvlc test stream"));
    FORMATETC f{effect, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    FORMATETC withDevice = f;
    // Again only non-null, to be refused before the medium is taken.
    withDevice.ptd = reinterpret_cast<DVTARGETDEVICE*>(&f);

    STGMEDIUM kept = block("kept");
    CHECK(object->SetData(&f, &kept, FALSE) == E_NOTIMPL);  // only media handed over are taken
    // A refused SetData leaves the medium with the caller, so it is released here, and likewise
    // after the device refusal below.
    ReleaseStgMedium(&kept);
    STGMEDIUM device = block("device");
    CHECK(object->SetData(&withDevice, &device, TRUE) == DV_E_DVTARGETDEVICE);
    ReleaseStgMedium(&device);
    // A second set of the same format replaces the first.
    STGMEDIUM first = block("1"), second = block("22");
    // Once accepted with TRUE, both media belong to the data object, so neither is released here.
    CHECK(object->SetData(&f, &first, TRUE) == S_OK);
    CHECK(object->SetData(&f, &second, TRUE) == S_OK);
    // A stream is shared with each reader.
    IStream* stream = nullptr;
    // The stream frees its memory with its last reference. The reference made here is the one
    // SetData takes over, so the test does not release it.
    REQUIRE(CreateStreamOnHGlobal(nullptr, TRUE, &stream) == S_OK);
    stream->Write("flow", 4, nullptr);
    FORMATETC s{streamed, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM};
    STGMEDIUM streamMedium{};
    streamMedium.tymed = TYMED_ISTREAM;
    streamMedium.pstm = stream;
    CHECK(object->SetData(&s, &streamMedium, TRUE) == S_OK);

    std::string bytes;
    CHECK(read(effect, TYMED_HGLOBAL, &bytes) == S_OK);
    CHECK(bytes == "22");
    // The second pass shows that the first reader's ReleaseStgMedium gave up only its own
    // reference, not the one the data object keeps.
    for (int reader = 0; reader < 2; ++reader) {
        CHECK(read(streamed, TYMED_ISTREAM, &bytes) == S_OK);
        CHECK(bytes == "flow");
    }
    // The format is known but kept as a stream, hence DV_E_TYMED; a format not kept at all gives
    // DV_E_FORMATETC, as at the end.
    CHECK(read(streamed, TYMED_HGLOBAL, &bytes) == DV_E_TYMED);
    CHECK(read(CF_UNICODETEXT, TYMED_HGLOBAL, &bytes) == S_OK);
    // Four units and the terminator, 5 * 2 = 10 bytes.
    CHECK(bytes.substr(0, 10) == std::string(reinterpret_cast<const char*>(u"text"), 10));
    IEnumFORMATETC* formats = nullptr;
    REQUIRE(object->EnumFormatEtc(DATADIR_GET, &formats) == S_OK);
    FORMATETC listed[4];
    ULONG n = 0;
    formats->Next(4, listed, &n);
    formats->Release();
    // The drag's own text and the two formats set here; the replaced "1" does not count as a
    // further entry. Room for four shows that there are no more.
    CHECK(n == 3);

    // The next drag's data leaves none of it.
    DndCancel();
    CHECK(read(effect, TYMED_HGLOBAL, &bytes) == DV_E_FORMATETC);
    CHECK(read(streamed, TYMED_ISTREAM, &bytes) == DV_E_FORMATETC);
}

namespace {
// "EnableUpload" 0 from the start (the drop target's formats are fixed when it is made).
struct UploadOff {
    UploadOff() { SettingsSetInt("EnableUpload", 0); }
};
// Bases are constructed in the order listed, so UploadOff must come first: DragFixture's
// constructor already asks for the drop target.
struct UploadOffFixture : UploadOff, DragFixture {};
}  // namespace

// Run alone in its own process (a second test of this program).
TEST_CASE_METHOD(UploadOffFixture, "with uploads off a dragged file is refused but the X side's drag still starts",
                 "[.upload-off]") {
    const std::string folder = TempFolder("kvlc-drop-off");
    WriteBytes(folder + "\\a.txt", "first");
    // The refused file still starts, presses and releases, but with start value 0 instead of 11
    // and without a paste. Text goes through as it does with uploads on.
    const struct {
        const char* what;
        std::u16string text;
        std::vector<std::u16string> files;
        DWORD effect;
        std::vector<std::string> sent;
    } cases[] = {
        {"a file",
         {},
         {Utf8ToWide(folder + "\\a.txt")},
         DROPEFFECT_NONE,
         {"start 0", "area 0 1 1 1", "press 10 20", "release 10 20"}},
        {"text",
         u"words",
         {},
         DROPEFFECT_COPY,
         {"start 0", "area 0 1 1 1", "press 10 20", "paste 10 words", "release 10 20"}},
    };
    for (const auto& c : cases) {
        // INFO rather than a section: the rows share one fixture in a single pass, and each sees
        // only its own requests because requests() empties the list.
        INFO(c.what);
        FakeData data;
        data.text = c.text;
        data.files = c.files;
        const auto [enter, drop] = drag(data, 0);
        CHECK(enter == c.effect);
        CHECK(drop == DROPEFFECT_NONE);
        CHECK(requests() == c.sent);
    }
}
