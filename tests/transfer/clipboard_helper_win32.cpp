// The other application of the clipboard tests, a Wine process of its own:
//   put-text <file>      puts the file's UTF-8 text on the clipboard as CF_UNICODETEXT
//   get-text <file>      writes the clipboard's CF_UNICODETEXT to the file as UTF-8
//   put-files <file>     puts the paths listed in the file (UTF-8, one a line) as CF_HDROP
//   put-streams <file>   puts an OLE data object with those paths as CF_HDROP and the files, read
//                        now, as "FileGroupDescriptorW" and "FileContents" (a stream per request)
//   get-files <folder>   pastes the OLE clipboard's "FileGroupDescriptorW" and "FileContents"
//                        into the folder, reading each stream in 65,536-byte reads
//   get-image <file>     writes the clipboard bitmap's width and height to the file
//   formats <file>       writes the OLE clipboard's named formats as "<name> <tymed>" lines, after
//                        asking it for "FileContents" without an index (lindex -1)
//   drag-text <file>     shows a window "kvlc drag source" at (20, 20), 120 x 80; once the left
//                        button is down over it, drags the file's UTF-8 text (through the
//                        clipboard's data object) and writes the drop effect to <file>.effect
//   drop-target <file>   shows a drop target "kvlc drop target" at (400, 20), 160 x 120 (its
//                        caption becomes "kvlc drop target entered" once it takes a drag), and
//                        writes what is dropped on it to the file: "text <UTF-8 text>", or
//                        "file <name> <contents>" for each file of a drop list
// The put modes keep the clipboard's data alive until <file>.done exists (20 s at most). Exit 0 on
// success; otherwise the number of the failed step.
#define NOMINMAX
#include <windows.h>
#include <ole2.h>
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HelperFilesWin32.h"

namespace {

void WaitForDone(const std::string& file) {
    const std::u16string done = Wide(file + ".done");
    for (int i = 0; i < 2000; ++i) {
        if (GetFileAttributesW(reinterpret_cast<LPCWSTR>(done.c_str())) != INVALID_FILE_ATTRIBUTES) return;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(10);
    }
}

// The clipboard opened, waiting while another program (a client's main window) holds it.
bool Open(HWND owner) {
    for (int i = 0; i < 200; ++i) {
        if (OpenClipboard(owner)) return true;
        Sleep(10);
    }
    return false;
}

bool Put(UINT format, const void* bytes, size_t length) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, length);
    memcpy(GlobalLock(block), bytes, length);
    GlobalUnlock(block);
    HWND owner = CreateWindowW(L"STATIC", L"helper", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!Open(owner)) return false;
    EmptyClipboard();
    const bool ok = SetClipboardData(format, block) != nullptr;
    CloseClipboard();
    return ok;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty()) lines.push_back(line);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// A CF_HDROP block of the paths.
std::string DropList(const std::vector<std::string>& paths) {
    std::u16string names;
    for (const std::string& path : paths) names += Wide(path) + u'\0';
    names += u'\0';
    std::string drop(sizeof(DROPFILES), '\0');
    auto* header = reinterpret_cast<DROPFILES*>(drop.data());
    header->pFiles = sizeof(DROPFILES);
    header->fWide = TRUE;
    drop.append(reinterpret_cast<const char*>(names.data()), names.size() * 2);
    return drop;
}

HGLOBAL Global(const std::string& bytes) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, std::max<size_t>(bytes.size(), 1));
    if (block && !bytes.empty()) {
        memcpy(GlobalLock(block), bytes.data(), bytes.size());
        GlobalUnlock(block);
    }
    return block;
}

// Files offered as a drop list and as descriptors with contents kept in memory.
class StreamFiles : public IDataObject {
public:
    StreamFiles(const std::vector<std::string>& paths) : drop_(DropList(paths)) {
        formats_ = {
            {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL},
            {CLIPFORMAT(RegisterClipboardFormatW(L"FileGroupDescriptorW")), nullptr, DVASPECT_CONTENT, -1,
             TYMED_HGLOBAL},
            {CLIPFORMAT(RegisterClipboardFormatW(L"FileContents")), nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM}};
        group_.assign(sizeof(FILEGROUPDESCRIPTORW) + paths.size() * sizeof(FILEDESCRIPTORW), '\0');
        auto* group = reinterpret_cast<FILEGROUPDESCRIPTORW*>(group_.data());
        group->cItems = UINT(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            contents_.push_back(ReadAll(paths[i]));
            const std::u16string name = Wide(paths[i].substr(paths[i].find_last_of('\\') + 1));
            FILEDESCRIPTORW& d = group->fgd[i];
            d.dwFlags = 0x40;  // the size is set
            d.nFileSizeLow = DWORD(contents_.back().size());
            memcpy(d.cFileName, name.c_str(), std::min<size_t>(name.size(), MAX_PATH - 1) * 2);
        }
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDataObject) ? this : nullptr;
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&references_)); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(InterlockedDecrement(&references_)); }
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        const int i = find(format);
        if (i < 0) return DV_E_FORMATETC;
        *medium = {};
        medium->tymed = formats_[size_t(i)].tymed;
        if (i < 2) {
            medium->hGlobal = Global(i == 0 ? drop_ : group_);
            return medium->hGlobal ? S_OK : E_OUTOFMEMORY;
        }
        if (format->lindex < 0 || size_t(format->lindex) >= contents_.size()) return DV_E_LINDEX;
        return CreateStreamOnHGlobal(Global(contents_[size_t(format->lindex)]), TRUE, &medium->pstm);
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
        return find(format) >= 0 ? S_OK : DV_E_FORMATETC;
    }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        if (out) out->ptd = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
        if (direction != DATADIR_GET) return E_NOTIMPL;
        return SHCreateStdEnumFmtEtc(UINT(formats_.size()), formats_.data(), out);
    }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    int find(const FORMATETC* format) const {
        if (!format) return -1;
        for (size_t i = 0; i < formats_.size(); ++i)
            if (formats_[i].cfFormat == format->cfFormat && (formats_[i].tymed & format->tymed)) return int(i);
        return -1;
    }
    LONG references_ = 1;
    std::vector<FORMATETC> formats_;
    std::string drop_, group_;
    std::vector<std::string> contents_;
};

int PutStreams(const std::string& file) {
    if (OleInitialize(nullptr) != S_OK) return 40;
    StreamFiles files(Lines(ReadAll(file)));
    if (OleSetClipboard(&files) != S_OK) return 41;
    WaitForDone(file);
    OleSetClipboard(nullptr);
    OleUninitialize();
    return 0;
}

int GetFiles(const std::u16string& folder) {
    if (OleInitialize(nullptr) != S_OK) return 10;
    IDataObject* data = nullptr;
    if (OleGetClipboard(&data) != S_OK) return 11;
    const UINT descriptorFormat = RegisterClipboardFormatW(L"FileGroupDescriptorW");
    const UINT contentsFormat = RegisterClipboardFormatW(L"FileContents");
    FORMATETC format = {CLIPFORMAT(descriptorFormat), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    if (data->GetData(&format, &medium) != S_OK) return 12;
    auto* group = static_cast<FILEGROUPDESCRIPTORW*>(GlobalLock(medium.hGlobal));
    std::vector<FILEDESCRIPTORW> descriptors(group->fgd, group->fgd + group->cItems);
    GlobalUnlock(medium.hGlobal);
    ReleaseStgMedium(&medium);
    for (size_t i = 0; i < descriptors.size(); ++i) {
        const std::u16string name(reinterpret_cast<const char16_t*>(descriptors[i].cFileName));
        const std::u16string path = folder + u"\\" + name;
        if (descriptors[i].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            CreateDirectoryW(reinterpret_cast<LPCWSTR>(path.c_str()), nullptr);
            continue;
        }
        FORMATETC contents = {CLIPFORMAT(contentsFormat), nullptr, DVASPECT_CONTENT, LONG(i), TYMED_ISTREAM};
        if (data->GetData(&contents, &medium) != S_OK) return 13;
        STATSTG stat = {};
        if (medium.pstm->Stat(&stat, STATFLAG_NONAME) != S_OK ||
            stat.cbSize.QuadPart != (uint64_t(descriptors[i].nFileSizeHigh) << 32 | descriptors[i].nFileSizeLow))
            return 14;
        std::string bytes;
        std::vector<char> buffer(65536);
        for (int reads = 0; reads < 100000; ++reads) {
            ULONG got = 0;
            const HRESULT result = medium.pstm->Read(buffer.data(), ULONG(buffer.size()), &got);
            bytes.append(buffer.data(), got);
            if (result != S_OK || got == 0) break;
        }
        ReleaseStgMedium(&medium);
        if (!WriteAll(path, bytes)) return 15;
    }
    data->Release();
    OleUninitialize();
    return 0;
}

int Formats(const std::string& file) {
    if (OleInitialize(nullptr) != S_OK) return 50;
    IDataObject* data = nullptr;
    if (OleGetClipboard(&data) != S_OK) return 51;
    FORMATETC contents = {CLIPFORMAT(RegisterClipboardFormatW(L"FileContents")), nullptr, DVASPECT_CONTENT, -1,
                          TYMED_ISTREAM};
    STGMEDIUM medium = {};
    if (SUCCEEDED(data->GetData(&contents, &medium))) ReleaseStgMedium(&medium);
    IEnumFORMATETC* formats = nullptr;
    if (data->EnumFormatEtc(DATADIR_GET, &formats) != S_OK || !formats) return 52;
    std::string out;
    FORMATETC format;
    while (formats->Next(1, &format, nullptr) == S_OK) {
        WCHAR name[128] = {};
        if (GetClipboardFormatNameW(format.cfFormat, name, 128) > 0)
            out += Utf8(reinterpret_cast<const char16_t*>(name)) + " " + std::to_string(format.tymed) + "\n";
        if (format.ptd) CoTaskMemFree(format.ptd);
    }
    formats->Release();
    data->Release();
    OleUninitialize();
    return WriteAll(Wide(file), out) ? 0 : 53;
}

// The drag source: the drop follows the left button's release.
class DragSource : public IDropSource {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropSource) ? this : nullptr;
        return *out ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escape, DWORD keys) override {
        if (escape) return DRAGDROP_S_CANCEL;
        return keys & MK_LBUTTON ? S_OK : DRAGDROP_S_DROP;
    }
    HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD) override { return DRAGDROP_S_USEDEFAULTCURSORS; }
};

int DragText(const std::string& file) {
    if (OleInitialize(nullptr) != S_OK) return 20;
    const std::u16string text = Wide(ReadAll(file));
    if (!Put(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * 2)) return 21;
    IDataObject* data = nullptr;
    if (OleGetClipboard(&data) != S_OK) return 22;
    HWND window = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"kvlc drag source", WS_POPUP | WS_VISIBLE | WS_BORDER, 20,
                                  20, 120, 80, nullptr, nullptr, nullptr, nullptr);
    if (!window) return 23;
    // Up to 60 s for the press over the window.
    for (int i = 0; i < 6000; ++i) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        POINT p;
        RECT r;
        GetCursorPos(&p);
        GetWindowRect(window, &r);
        if ((GetAsyncKeyState(VK_LBUTTON) & 0x8000) && PtInRect(&r, p)) {
            DragSource source;
            DWORD effect = 0;
            const HRESULT result = DoDragDrop(data, &source, DROPEFFECT_COPY | DROPEFFECT_MOVE, &effect);
            WriteAll(Wide(file + ".effect"), std::to_string(long(result)) + " " + std::to_string(effect));
            data->Release();
            DestroyWindow(window);
            OleUninitialize();
            return 0;
        }
        Sleep(10);
    }
    return 24;
}

// A drop target that takes text and drop lists by copy and keeps what is dropped.
class DropTarget : public IDropTarget {
public:
    std::string dropped;
    bool done = false;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropTarget) ? this : nullptr;
        return *out ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HWND window = nullptr;
    HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
        FORMATETC text{CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        FORMATETC files{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        accepted_ = data->QueryGetData(&text) == S_OK || data->QueryGetData(&files) == S_OK;
        *effect = accepted_ ? DROPEFFECT_COPY : DROPEFFECT_NONE;
        if (accepted_) SetWindowTextW(window, L"kvlc drop target entered");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* effect) override {
        *effect = accepted_ ? DROPEFFECT_COPY : DROPEFFECT_NONE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DragLeave() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
        done = true;
        *effect = DROPEFFECT_NONE;
        FORMATETC format{CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        if (data->GetData(&format, &medium) == S_OK) {
            const auto* text = static_cast<const char16_t*>(GlobalLock(medium.hGlobal));
            dropped = "text " + Utf8(text);
            GlobalUnlock(medium.hGlobal);
            ReleaseStgMedium(&medium);
            *effect = DROPEFFECT_COPY;
            return S_OK;
        }
        format.cfFormat = CF_HDROP;
        if (data->GetData(&format, &medium) != S_OK) return S_OK;
        auto drop = static_cast<HDROP>(medium.hGlobal);
        const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        for (UINT i = 0; i < count; ++i) {
            WCHAR path[MAX_PATH] = {};
            DragQueryFileW(drop, i, path, MAX_PATH);
            const std::string utf8 = Utf8(reinterpret_cast<const char16_t*>(path));
            const std::string name = utf8.substr(utf8.find_last_of('\\') + 1);
            dropped += (dropped.empty() ? "" : "\n") + std::string("file ") + name + " " + ReadAll(utf8);
        }
        ReleaseStgMedium(&medium);
        *effect = DROPEFFECT_COPY;
        return S_OK;
    }

private:
    bool accepted_ = false;
};

int DropTargetWindow(const std::string& file) {
    if (OleInitialize(nullptr) != S_OK) return 30;
    // Shown without taking the foreground, as another application's window under a drag is: the
    // dragging thread must stay the foreground one, or the release goes to this window instead.
    HWND window = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"kvlc drop target", WS_POPUP | WS_BORDER, 400, 20, 160, 120,
                                  nullptr, nullptr, nullptr, nullptr);
    if (!window) return 31;
    ShowWindow(window, SW_SHOWNOACTIVATE);
    DropTarget target;
    target.window = window;
    if (RegisterDragDrop(window, &target) != S_OK) return 32;
    // Up to 60 s for the drop.
    for (int i = 0; i < 6000 && !target.done; ++i) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(10);
    }
    RevokeDragDrop(window);
    DestroyWindow(window);
    OleUninitialize();
    if (!target.done) return 33;
    return WriteAll(Wide(file), target.dropped) ? 0 : 34;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 1;
    const std::string mode = argv[1], file = argv[2];
    if (mode == "put-text") {
        const std::u16string text = Wide(ReadAll(file));
        if (!Put(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * 2)) return 2;
        WaitForDone(file);
        return 0;
    }
    if (mode == "get-text") {
        HWND owner = CreateWindowW(L"STATIC", L"helper", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        if (!Open(owner)) return 3;
        HANDLE handle = GetClipboardData(CF_UNICODETEXT);
        const auto* text = handle ? static_cast<const char16_t*>(GlobalLock(handle)) : nullptr;
        std::string utf8 = text ? Utf8(text, size_t(lstrlenW(reinterpret_cast<LPCWSTR>(text)))) : std::string();
        if (text) GlobalUnlock(handle);
        CloseClipboard();
        return text && WriteAll(Wide(file), utf8) ? 0 : 4;
    }
    if (mode == "put-files") {
        const std::string drop = DropList(Lines(ReadAll(file)));
        if (!Put(CF_HDROP, drop.data(), drop.size())) return 5;
        WaitForDone(file);
        return 0;
    }
    if (mode == "put-streams") return PutStreams(file);
    if (mode == "get-files") return GetFiles(Wide(file));
    if (mode == "formats") return Formats(file);
    if (mode == "drag-text") return DragText(file);
    if (mode == "drop-target") return DropTargetWindow(file);
    if (mode == "get-image") {
        HWND owner = CreateWindowW(L"STATIC", L"helper", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        if (!Open(owner)) return 6;
        HANDLE handle = GetClipboardData(CF_DIB);
        const auto* info = handle ? static_cast<const BITMAPINFOHEADER*>(GlobalLock(handle)) : nullptr;
        const std::string text = info ? std::to_string(info->biWidth) + " " + std::to_string(info->biHeight) : "";
        if (info) GlobalUnlock(handle);
        CloseClipboard();
        return info && WriteAll(Wide(file), text) ? 0 : 7;
    }
    return 1;
}
