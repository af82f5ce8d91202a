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
#include "foundation/util/Utf8.h"
#include "shell/ZelInputState.h"
#include "transfer/DragDrop.h"

namespace {

// A local application's drag: text and/or a drop list of wide paths.
class FakeData : public IDataObject {
public:
    std::u16string text;
    std::vector<std::u16string> files;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDataObject) ? this : nullptr;
        return *out ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (QueryGetData(format) != S_OK) return DV_E_FORMATETC;
        std::string bytes;
        if (format->cfFormat == CF_UNICODETEXT) {
            bytes.assign(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
        } else {
            DROPFILES header = {};
            header.pFiles = sizeof header;
            header.fWide = TRUE;
            bytes.assign(reinterpret_cast<const char*>(&header), sizeof header);
            for (const std::u16string& f : files)
                bytes.append(reinterpret_cast<const char*>(f.c_str()), (f.size() + 1) * 2);
            bytes.append(2, '\0');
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

HWND g_window = nullptr;

// The test window shows X: its client position is the X position.
bool XPosition(void* hwnd, int32_t screenX, int32_t screenY, int32_t* x, int32_t* y) {
    if (hwnd != g_window) return false;
    POINT p{screenX, screenY};
    ScreenToClient(g_window, &p);
    *x = p.x, *y = p.y;
    return true;
}

std::string AnsiOf(const std::string& utf8) {
    const std::u16string wide = Utf8ToWide(utf8);
    char out[MAX_PATH] = {};
    WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.c_str()), int(wide.size()), out, MAX_PATH, nullptr,
                        nullptr);
    return out;
}

std::string Utf8OfAnsi(const std::string& ansi) {
    WCHAR wide[MAX_PATH] = {};
    const int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), int(ansi.size()), wide, MAX_PATH);
    return WideToUtf8(reinterpret_cast<const char16_t*>(wide), size_t(n > 0 ? n : 0));
}

std::string TempFolder(const std::string& name) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string path = std::string(temp) + name + "-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(path.c_str(), nullptr);
    return path;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    HANDLE file = Utf8CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS);
    DWORD done = 0;
    WriteFile(file, bytes.data(), DWORD(bytes.size()), &done, nullptr);
    CloseHandle(file);
}

// The client's drag requests as short lines: "start <value>", "area x y w h", "press" and
// "release" of button 1, "paste <kind> <data>" (pointer motion is left out).
struct DragFixture : Fixture {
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
    ~DragFixture() {
        RevokeDragDrop(g_window);
        DragDropSeam.set(DragDropHooks());
        ZelInputState::setCurrent(nullptr);
        WQPRequestWriter::setCurrent(nullptr);
    }
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const std::string& r : sent()) {
            const int minor = uint8_t(r[1]);
            auto u16 = [&](size_t at) { return uint8_t(r[at]) | uint8_t(r[at + 1]) << 8; };
            auto i16 = [&](size_t at) { return int(int16_t(u16(at))); };
            if (minor == 38 && u16(4) == 32) {
                out.push_back("start " + std::to_string(u16(6)));
            } else if (minor == 40) {
                out.push_back("area " + std::to_string(i16(12)) + " " + std::to_string(i16(14)) + " " +
                              std::to_string(u16(16)) + " " + std::to_string(u16(18)));
            } else if (minor == 34) {
                out.push_back("paste " + std::to_string(int(uint8_t(r[4]))) + " " + r.substr(8, u16(6)));
            } else if (minor == 19 || minor == 24) {
                out.push_back(minor == 19 ? "press" : "release");  // of button 1
            }
        }
        return out;
    }
    // A whole drag over the window's point (10, 20): the effects of DragEnter and Drop.
    std::pair<DWORD, DWORD> drag(FakeData& data, DWORD keys) {
        POINTL at{50 + 10, 60 + 20};
        DWORD enter = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
        REQUIRE(target->DragEnter(&data, keys, at, &enter) == S_OK);
        DWORD over = enter;
        REQUIRE(target->DragOver(keys, at, &over) == S_OK);
        CHECK(over == enter);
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
    WriteBytes(folder + "\\image.bin", std::string("GIF\0\x01", 5));
    auto path = [&](const char* name) { return Utf8ToWide(folder + "\\" + name); };
    const std::string ansi = folder + "\\";  // the folder's name is ASCII

    struct Case {
        const char* what;
        std::u16string text;
        std::vector<std::u16string> files;
        DWORD keys, effect;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"text with Ctrl and Shift links",
         u"h\u00e9llo",
         {},
         MK_CONTROL | MK_SHIFT,
         DROPEFFECT_LINK,
         {"start 0", "area 0 1 1 1", "press", "paste 10 h\xC3\xA9llo", "release"}},
        {"the last of three files, as text with Ctrl",
         {},
         {path("a.txt"), path("b.txt"), path("notes.txt")},
         MK_CONTROL,
         DROPEFFECT_COPY,
         {"start 11", "area 0 1 1 1", "press", "paste 11 " + ansi + "notes.txt", "paste 12 plain text", "release"}},
        {"a file without Ctrl is sent as data",
         {},
         {path("notes.txt")},
         0,
         DROPEFFECT_COPY,
         {"start 11", "area 0 1 1 1", "press", "paste 11 " + ansi + "notes.txt", "paste 13 plain text", "release"}},
        {"a file with a NUL byte is data even with Ctrl",
         {},
         {path("image.bin")},
         MK_CONTROL,
         DROPEFFECT_COPY,
         {"start 11", "area 0 1 1 1", "press", "paste 11 " + ansi + "image.bin",
          "paste 13 " + std::string("GIF\0\x01", 5), "release"}},
        {"a file that cannot be read sends its path and still releases the button",
         {},
         {path("gone.txt")},
         MK_SHIFT,
         DROPEFFECT_MOVE,
         {"start 11", "area 0 1 1 1", "press", "paste 11 " + ansi + "gone.txt", "release"}},
    };
    for (const Case& c : cases) {
        SECTION(c.what) {
            FakeData data;
            data.text = c.text;
            data.files = c.files;
            const auto [enter, drop] = drag(data, c.keys);
            CHECK(enter == c.effect);
            CHECK(drop == DROPEFFECT_NONE);  // the local application keeps what it dragged
            CHECK(requests() == c.sent);
        }
    }
}

TEST_CASE_METHOD(DragFixture, "the X side's drag text and files become the data a local application reads") {
    auto getData = [](CLIPFORMAT format, std::string* bytes) {
        auto* object = static_cast<IDataObject*>(DndDataObject());
        FORMATETC f{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        const HRESULT result = object ? object->GetData(&f, &medium) : E_FAIL;
        if (result != S_OK) return result;
        const char* p = static_cast<const char*>(GlobalLock(medium.hGlobal));
        bytes->assign(p, GlobalSize(medium.hGlobal));
        GlobalUnlock(medium.hGlobal);
        ReleaseStgMedium(&medium);
        return result;
    };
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
    CHECK(formats->Next(2, listed, &n) == S_FALSE);
    CHECK((n == 1 && listed[0].cfFormat == CF_UNICODETEXT));
    // Skips: to the end exactly, and past it (stopping there).
    REQUIRE(formats->Reset() == S_OK);
    CHECK(formats->Skip(1) == S_OK);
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
        std::string name, leaf;
    };
    std::vector<std::string> folders;
    for (const File& f : {File{"/home/u/r\xC3\xA9port.txt", "r\xC3\xA9port.txt"}, File{"..\\..\\up.txt", "up.txt"},
                          File{"C:\\x\\..", "XDND.tmp"}, File{"CON", "XDND.tmp"}}) {
        run70(2, 7, true, f.name);
        run70(1, 8, false, "con");
        run70(1, 8, true, "tents");
        REQUIRE(getData(CF_HDROP, &bytes) == S_OK);
        REQUIRE(bytes.size() > sizeof(DROPFILES));
        const auto* header = reinterpret_cast<const DROPFILES*>(bytes.data());
        CHECK(header->pFiles == sizeof(DROPFILES));
        CHECK_FALSE(header->fWide);
        const std::string path(bytes.c_str() + sizeof(DROPFILES));
        CHECK(bytes.substr(sizeof(DROPFILES) + path.size()) == std::string(2, '\0'));  // one path, then the end
        const size_t cut = path.rfind('\\');
        CHECK(path.substr(cut + 1) == AnsiOf(f.leaf));
        folders.push_back(path.substr(0, cut));
        CHECK(ReadAll(Utf8OfAnsi(path), "<none>") == "contents");
    }
    std::sort(folders.begin(), folders.end());
    CHECK(std::unique(folders.begin(), folders.end()) == folders.end());

    // A cancelled drag empties the data object.
    DndCancel();
    CHECK(getData(CF_HDROP, &bytes) == DV_E_FORMATETC);
}

TEST_CASE("the drop effect follows the keys, and the server's file names keep their last plain part") {
    CHECK(DropEffectFor(MK_CONTROL | MK_SHIFT, false) == DROPEFFECT_NONE);
    CHECK(DropEffectFor(MK_CONTROL | MK_SHIFT, true) == DROPEFFECT_LINK);
    CHECK(DropEffectFor(MK_SHIFT, true) == DROPEFFECT_MOVE);
    CHECK(DropEffectFor(MK_CONTROL, true) == DROPEFFECT_COPY);
    CHECK(DropEffectFor(0, true) == DROPEFFECT_COPY);
    const std::pair<const char*, const char*> names[] = {
        {"a/b.txt", "b.txt"}, {"C:\\x\\y.doc", "y.doc"}, {"plain", "plain"}, {"..", ""},
        {"x/..", ""},         {"a\\b/c", "c"},           {"NUL", ""},        {"", ""},
    };
    for (const auto& [path, name] : names) CHECK(DragFileName(path) == name);
}
