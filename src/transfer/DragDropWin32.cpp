// Win32: OLE drag and drop between local applications and the X windows (the drop target, the
// drag source, its data object and format enumerator). Notifier thread only.
#define NOMINMAX
#include <windows.h>
#include <ole2.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/util/ComObjectWin32.h"
#include "transfer/EnumFormatEtcWin32.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/FileTransfer.h"
#include "shell/DesktopSenders.h"
#include "shell/ZelInputState.h"
#include "transfer/DestinationChecks.h"
#include "transfer/DragDrop.h"
#include "transfer/SelectionData.h"

// Functions here copy the hooks with get() before using them, so the member tested for null is the
// same one that is then called.
Seam<DragDropHooks> DragDropSeam;

namespace {

// Paste kinds of a drop.
enum : uint8_t { kDropText = 10, kDropPath = 11, kDropTextFile = 12, kDropFile = 13 };
// Milliseconds between two runs of PointerFollowTimer.
constexpr UINT kDragOutInterval = 100;

FORMATETC Format(CLIPFORMAT format) { return FORMATETC{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}; }

// The medium type is left out on purpose: find tests it separately, so that a known format in an
// unsuitable medium gets its own error code.
bool SameFormat(const FORMATETC& a, const FORMATETC& b) {
    return a.cfFormat == b.cfFormat && a.dwAspect == b.dwAspect && a.lindex == b.lindex;
}

// The X position of the cursor when it is over a window that shows X.
bool CursorXPosition(int32_t* x, int32_t* y, HWND* over = nullptr) {
    POINT p;
    if (!GetCursorPos(&p)) return false;
    HWND window = WindowFromPoint(p);
    // `over` receives the window also when the result is false, but x and y have a value only when
    // it is true.
    if (over) *over = window;
    const DragDropHooks hooks = DragDropSeam.get();
    return hooks.xPosition && hooks.xPosition(window, p.x, p.y, x, y);
}

void MovePointer(int32_t x, int32_t y) {
    if (ZelInputState* input = ZelInputState::current()) input->mouseMove(x, y);
}

// Releases X button 1 at (x, y).
void ReleaseButton(int32_t x, int32_t y) {
    ZelInputState* input = ZelInputState::current();
    if (!input) return;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    input->mouseButton(WM_LBUTTONUP, x, y, true);
}

// Presses X button 1 unless it is pressed already.
void PressButton(int32_t x, int32_t y) {
    ZelInputState* input = ZelInputState::current();
    if (!input || !input->buttons) return;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    // Tested under the lock that also covers the press, so no other holder of the lock can press
    // the button in between.
    if (input->buttons->stateOf(1) != 0) return;
    ZelMouseEvent press;
    press.message = WM_LBUTTONDOWN;
    // Positions left of or above the origin are moved to the edge: (-5, 20) presses at (0, 20).
    press.x = x < 0 ? 0 : x;
    press.y = y < 0 ? 0 : y;
    press.button = 1;
    const DragDropHooks hooks = DragDropSeam.get();
    press.window = hooks.pressEventWindow ? hooks.pressEventWindow() : nullptr;
    input->buttons->press(press);
}

std::string AnsiText(const std::u16string& text) {
    if (text.empty()) return {};
    const LPCWSTR w = reinterpret_cast<LPCWSTR>(text.data());
    // The first call only measures. The length is passed explicitly, so no terminator is counted;
    // characters the ANSI code page lacks come out as its substitute.
    const int n = WideCharToMultiByte(CP_ACP, 0, w, int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, w, int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// What the drop target and the drag's data object hold of a drag: the clipboard format of its data
// (CF_UNICODETEXT, CF_HDROP, 0 none), the last screen position and key state OLE gave, and whether
// the data is complete.
struct WinDragDropData {
    uint32_t format = 0;
    int32_t x = 0, y = 0;
    // droppedFile reads the Ctrl state from here, so it has to be kept before the file is sent.
    uint32_t keyState = 0;
    // StartDragOut runs no OLE drag before this is true; clear() takes it back.
    bool ready = false;
};

// ---- the data object of a drag out of X -------------------------------------------------------
struct Entry {
    FORMATETC format;
    // Owned by the entry's object: released when the entry is replaced or cleared.
    STGMEDIUM medium;
};

// One object serves the drags out of X one after another. The DndSet and DndWrite functions fill
// it through store(); OLE and the local target then read it through QueryGetData, EnumFormatEtc
// and GetData while DoDragDrop runs. New drag data replaces the old, so entries must not be
// expected to outlast a drag.
class WinDndDataObject : public WinDragDropData, public ComObject<IDataObject> {
public:
    ~WinDndDataObject() override { clearEntries(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return answer(iid, out, {&IID_IDataObject});
    }
    // Global blocks are copied (the caller's ReleaseStgMedium frees only its own); streams and
    // storages are shared; other handles stay this object's (it is their release object).
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (!format || !medium) return E_INVALIDARG;
        const Entry* entry = nullptr;
        if (const HRESULT result = find(*format, &entry); result != S_OK) return result;
        if (entry->medium.tymed != TYMED_HGLOBAL) {
            *medium = entry->medium;
            // The receiver's ReleaseStgMedium releases the stream once, so it needs a reference of
            // its own; the same holds for the storage below.
            if (medium->tymed == TYMED_ISTREAM && medium->pstm) medium->pstm->AddRef();
            if (medium->tymed == TYMED_ISTORAGE && medium->pstg) medium->pstg->AddRef();
            const bool shared = medium->tymed == TYMED_ISTREAM || medium->tymed == TYMED_ISTORAGE;
            // With a release object set, ReleaseStgMedium gives back a reference instead of
            // freeing the handle. The AddRef below is the one it gives back, and it keeps the
            // handle's owner alive until then.
            if (!medium->pUnkForRelease && !shared) medium->pUnkForRelease = static_cast<IDataObject*>(this);
            if (medium->pUnkForRelease) medium->pUnkForRelease->AddRef();
            return S_OK;
        }
        // GlobalSize may exceed the size once asked for, so the copy can carry extra bytes at its
        // end; readers go by the terminator inside the data.
        const SIZE_T size = GlobalSize(entry->medium.hGlobal);
        HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
        if (!copy) return E_OUTOFMEMORY;
        void* to = GlobalLock(copy);
        const void* from = GlobalLock(entry->medium.hGlobal);
        if (to && from) memcpy(to, from, size);
        GlobalUnlock(entry->medium.hGlobal);
        GlobalUnlock(copy);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = copy;
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
        // Targets ask this while the cursor is over them, which makes it a good moment to notice a
        // new window under the cursor. It happens before the argument is checked, so the
        // announcement does not depend on the format asked for.
        announceCursorWindow();
        if (!format) return E_INVALIDARG;
        const Entry* entry = nullptr;
        return find(*format, &entry);
    }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        if (!out) return E_INVALIDARG;
        // Together with the result this says that the data is the same for every target device.
        out->ptd = nullptr;
        return DATA_S_SAMEFORMATETC;
    }
    // Only media handed over (release true) are taken; one entry per format, aspect and index.
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override {
        if (!format || !medium) return E_INVALIDARG;
        if (!release) return E_NOTIMPL;
        if (format->ptd) return DV_E_DVTARGETDEVICE;
        Entry* entry = nullptr;
        for (Entry& e : entries_)
            if (SameFormat(e.format, *format)) entry = &e;
        if (entry) {
            // The old medium has to be released before it is overwritten, or its handle would
            // leak.
            ReleaseStgMedium(&entry->medium);
        } else {
            entries_.push_back({});
            entry = &entries_.back();
        }
        entry->format = *format;
        // The entry records the medium really held and not the caller's list of possible ones,
        // since find compares requests with it.
        entry->format.tymed = medium->tymed;
        entry->medium = *medium;
        // A medium released through this object would keep it alive forever.
        if (entry->medium.pUnkForRelease == static_cast<IDataObject*>(this)) {
            // The reference that came with the medium is given back along with the pointer;
            // ReleaseStgMedium then frees the handle directly.
            entry->medium.pUnkForRelease = nullptr;
            Release();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
        if (!out) return E_POINTER;
        if (direction != DATADIR_GET) return E_NOTIMPL;
        // The enumerator works on a copy of the formats, so entries changed later do not disturb a
        // running enumeration.
        std::vector<FORMATETC> formats;
        for (const Entry& entry : entries_) formats.push_back(entry.format);
        *out = new (std::nothrow) CEnumFormatEtc(std::move(formats), 0);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

    // The drag's data: text (gathered UTF-8), or a file streamed into its temp folder.
    void clear() {
        // After this the object offers nothing and an open file transfer is forgotten: with
        // filePath empty, DndWriteFileData ignores further contents.
        gathered.clear();
        fileName.clear();
        filePath.clear();
        format = 0;
        ready = false;
        clearEntries();
    }
    // Makes a global block the one entry of the drag (of `clipFormat`); the block is the object's
    // from then on, also when it is not taken.
    bool store(CLIPFORMAT clipFormat, HGLOBAL block) {
        // Clearing first keeps a single format on offer. SetData alone replaces only an entry of
        // the same format, so a drop list stored after text would stand beside it.
        clearEntries();
        FORMATETC f = Format(clipFormat);
        STGMEDIUM medium{};
        medium.tymed = TYMED_HGLOBAL;
        medium.hGlobal = block;
        if (SetData(&f, &medium, TRUE) == S_OK) return true;
        // SetData refused the block and so did not take it over; it is freed here because callers
        // do not touch it again.
        GlobalFree(block);
        return false;
    }

    BoundedGather gathered;  // drag text until its last block
    std::string fileName;    // the dragged file's name in its folder (empty: none)
    std::string filePath;    // where its contents are written

private:
    // The first entry of the same format decides, which is enough because SetData keeps one for
    // each. `tymed` is a set of bits: a request for TYMED_HGLOBAL | TYMED_ISTREAM (1 | 4) matches
    // a global block (1). `out` is written only with S_OK.
    HRESULT find(const FORMATETC& format, const Entry** out) const {
        if (format.ptd) return DV_E_DVTARGETDEVICE;
        for (const Entry& entry : entries_) {
            if (!SameFormat(entry.format, format)) continue;
            if (!(entry.medium.tymed & format.tymed)) return DV_E_TYMED;
            *out = &entry;
            return S_OK;
        }
        return DV_E_FORMATETC;
    }
    void clearEntries() {
        for (Entry& entry : entries_) ReleaseStgMedium(&entry.medium);
        entries_.clear();
    }
    void announceCursorWindow();

    std::vector<Entry> entries_;
};

// ---- the drag source ---------------------------------------------------------------------------
class WinDnDSource : public ComObject<IDropSource> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return answer(iid, out, {&IID_IDropSource});
    }
    // OLE asks this again and again during the drag. The order matters: Escape cancels even with
    // the button held, a held button goes on, and a released one drops only if the target's last
    // effect was not none. Once `finished` is set, further calls cancel until StartDragOut resets
    // it.
    HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escape, DWORD keys) override {
        if (escape || finished) return DRAGDROP_S_CANCEL;
        if (keys & MK_LBUTTON) return S_OK;
        if (lastEffect == DROPEFFECT_NONE) return DRAGDROP_S_CANCEL;
        finished = true;
        POINT p{};
        GetCursorPos(&p);
        // The screen position stands in when no hook translates it.
        int32_t x = p.x, y = p.y;
        const DragDropHooks hooks = DragDropSeam.get();
        if (hooks.dropPosition) hooks.dropPosition(p.x, p.y, &x, &y);
        // The X side gets its button release before OLE calls the target's Drop, which follows
        // only after DRAGDROP_S_DROP is returned.
        ReleaseButton(x, y);
        return DRAGDROP_S_DROP;
    }
    HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD effect) override {
        // This is how the target's answer reaches QueryContinueDrag, which sees only the keys.
        lastEffect = effect;
        return DRAGDROP_S_USEDEFAULTCURSORS;
    }
    // Must be reset before each drag, because the same source object is used again.
    bool finished = false;
    DWORD lastEffect = DROPEFFECT_NONE;
};

// ---- the drop target ---------------------------------------------------------------------------
class WinDnDTarget : public WinDragDropData, public ComObject<IDropTarget> {
public:
    WinDnDTarget() {
        // The shell's helper draws the drag image. It is optional: when it cannot be created the
        // pointer stays null and the calls to it are skipped.
        IDropTargetHelper* helper = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_DragDropHelper, nullptr, CLSCTX_INPROC_SERVER, IID_IDropTargetHelper,
                                       reinterpret_cast<void**>(&helper))))
            helper_ = helper;
        // The order is the preference: DragEnter takes the first format the source has, so a
        // source with both text and files gives its text.
        accepted_.push_back(Format(CF_UNICODETEXT));
        // Files need both settings. They are read once, when the target is made, and the target
        // then lives as long as the process.
        if (SettingsGetInt("EnableFileAndPrintManager", 1) != 0 && SettingsGetInt("EnableUpload", 1) != 0)
            accepted_.push_back(Format(CF_HDROP));
    }
    ~WinDnDTarget() override {
        if (helper_) helper_->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return answer(iid, out, {&IID_IDropTarget});
    }
    HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) override;
    HRESULT STDMETHODCALLTYPE DragOver(DWORD keys, POINTL point, DWORD* effect) override;
    HRESULT STDMETHODCALLTYPE DragLeave() override;
    HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) override;

private:
    void dropped(const std::string& text);
    void droppedFile(const std::u16string& path);
    // The X position of a screen point over the window the drag is over (else the last one).
    void xPosition(POINTL point, int32_t* x, int32_t* y);
    void keep(DWORD keys, POINTL point) {
        keyState = keys;
        x = point.x, y = point.y;
    }

    IDropTargetHelper* helper_ = nullptr;
    std::vector<FORMATETC> accepted_;
    // Points into accepted_, which is filled in the constructor and not changed afterwards; adding
    // a format later could move the elements and leave this dangling. Null means that nothing on
    // offer is accepted.
    const FORMATETC* chosen_ = nullptr;
    // The last position found over a window that shows X, used when a drag enters or drops at a
    // point that gives none.
    int32_t lastX_ = 0, lastY_ = 0;
};

struct DragDropState {
    WinDnDTarget* target = nullptr;
    WinDnDSource* source = nullptr;
    WinDndDataObject* data = nullptr;
    UINT_PTR dragOutTimer = 0;  // non-zero while a drag out of X runs
    // The local window announced last, kept so that the server is not told again for each query
    // while the cursor stays over it.
    HWND dropTargetWindow = nullptr;
};
DragDropState& State() {
    static DragDropState state;
    return state;
}

// While this is true the client's own drop target turns away DragEnter, DragOver and DragLeave, so
// a drag out of X that crosses an X window is not taken for a drag into X.
bool DragOutRunning() { return State().dragOutTimer != 0; }

WQPRequestWriter* Writer() { return WQPRequestWriter::current(); }

// The local window under the cursor (not one that shows X) learns its place for the X side once.
void AnnounceCursorWindow() {
    POINT p;
    if (!GetCursorPos(&p)) return;
    HWND window = WindowFromPoint(p);
    int32_t x, y;
    const DragDropHooks hooks = DragDropSeam.get();
    // Nothing to tell when there is no window, when it was the last one announced, or when it
    // shows X itself.
    if (!window || window == State().dropTargetWindow || (hooks.xPosition && hooks.xPosition(window, p.x, p.y, &x, &y)))
        return;
    // Remembered only after success, so a window that was not announced is tried again at the next
    // query.
    if (DndAnnounceTarget(window)) State().dropTargetWindow = window;
}

void WinDndDataObject::announceCursorWindow() { AnnounceCursorWindow(); }

void WinDnDTarget::xPosition(POINTL point, int32_t* x, int32_t* y) {
    const DragDropHooks hooks = DragDropSeam.get();
    POINT p{point.x, point.y};
    HWND window = WindowFromPoint(p);
    if (hooks.xPosition && hooks.xPosition(window, point.x, point.y, x, y)) {
        lastX_ = *x, lastY_ = *y;
        return;
    }
    *x = lastX_, *y = lastY_;
}

HRESULT WinDnDTarget::DragEnter(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) {
    // The effect is read and written below, so a missing pointer ends the call before anything is
    // pressed or sent.
    if (!data || !effect || DragOutRunning()) return E_INVALIDARG;
    keep(keys, point);
    POINT p{point.x, point.y};
    HWND window = WindowFromPoint(p);
    if (helper_) helper_->DragEnter(window, data, &p, *effect);
    // Forgets the choice of an earlier drag before this one's formats are looked at.
    chosen_ = nullptr;
    for (FORMATETC& format : accepted_) {
        if (data->QueryGetData(&format) == S_OK) {
            chosen_ = &format;
            break;
        }
    }
    // The X side's drag starts whatever is offered: the server, a press of button 1, the pointer.
    if (WQPRequestWriter* writer = Writer())
        writer->sendDragStart(chosen_ && chosen_->cfFormat == CF_HDROP ? kDropPath : 0);
    sendDragArea(0, 1, 1, 1);
    // The last known position is the start value, so the press has somewhere to go when the point
    // is not over X.
    int32_t x = lastX_, y = lastY_;
    const DragDropHooks hooks = DragDropSeam.get();
    const bool overX = hooks.xPosition && hooks.xPosition(window, point.x, point.y, &x, &y);
    // The press comes before the pointer moves, so the X drag begins at the point of entry.
    // Entering a second X window with button 1 still down presses nothing, since PressButton looks
    // at its state first.
    PressButton(x, y);
    if (overX) {
        lastX_ = x, lastY_ = y;
        MovePointer(x, y);
        // The timer calls DndPointerEvent with kind 1, and that moves the X pointer during the
        // rest of the drag; DragOver does not.
        if (hooks.startDragHoverTimer) hooks.startDragHoverTimer(window);
    }
    *effect = DropEffectFor(keys, chosen_ != nullptr);
    return S_OK;
}

HRESULT WinDnDTarget::DragOver(DWORD keys, POINTL point, DWORD* effect) {
    if (!effect || DragOutRunning()) return E_INVALIDARG;
    // DragOver keeps only the keys and the screen position and shows the effect again, which
    // changes as Ctrl and Shift are pressed.
    keep(keys, point);
    POINT p{point.x, point.y};
    if (helper_) helper_->DragOver(&p, *effect);
    *effect = DropEffectFor(keys, chosen_ != nullptr);
    return S_OK;
}

HRESULT WinDnDTarget::DragLeave() {
    if (DragOutRunning()) return E_INVALIDARG;
    if (helper_) helper_->DragLeave();
    // Without a new DragEnter a drop now transfers nothing.
    chosen_ = nullptr;
    return S_OK;
}

HRESULT WinDnDTarget::Drop(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) {
    if (!data || !effect) return E_INVALIDARG;
    // Has to come before the transfer: droppedFile takes the Ctrl key from the kept state.
    keep(keys, point);
    POINT p{point.x, point.y};
    if (helper_) helper_->Drop(data, &p, *effect);
    HRESULT result = S_OK;
    STGMEDIUM medium{};
    // The data is fetched in the format DragEnter chose. The cast is needed because GetData takes
    // a non-const pointer.
    if (chosen_ && data->GetData(const_cast<FORMATETC*>(chosen_), &medium) == S_OK) {
        if (medium.tymed == TYMED_HGLOBAL && chosen_->cfFormat == CF_UNICODETEXT) {
            const auto* text = static_cast<const char16_t*>(GlobalLock(medium.hGlobal));
            // The block's size is in bytes, the text in 16-bit units. The loop ends at the first
            // NUL or at the end of the block, so unterminated text is not read past it: "hi" in 6
            // bytes gives 3 units and n = 2.
            const size_t units = text ? GlobalSize(medium.hGlobal) / 2 : 0;
            size_t n = 0;
            while (n < units && text[n]) ++n;
            const std::string utf8 = n ? WideToUtf8(text, n) : std::string();
            // The block can be unlocked here because utf8 is a copy.
            if (text) GlobalUnlock(medium.hGlobal);
            if (utf8.empty()) {
                result = E_OUTOFMEMORY;
            } else {
                format = CF_UNICODETEXT;
                dropped(utf8);
            }
        } else if (medium.tymed == TYMED_HGLOBAL && chosen_->cfFormat == CF_HDROP) {
            // The last file of the list is the one dropped.
            HDROP drop = static_cast<HDROP>(medium.hGlobal);
            // The index 0xFFFFFFFF asks for the number of files instead of a name.
            const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
            std::u16string path;
            if (count > 0) {
                const UINT length = DragQueryFileW(drop, count - 1, nullptr, 0);
                // Room for the terminator that DragQueryFileW writes, cut off again below:
                // C:\a.txt has length 8, takes 9 units and ends with 8.
                path.resize(length + 1);
                DragQueryFileW(drop, count - 1, reinterpret_cast<LPWSTR>(path.data()), length + 1);
                path.resize(length);
            }
            if (!path.empty()) {
                format = CF_HDROP;
                droppedFile(path);
            }
        }
        // The HDROP lies in this medium, so its names must have been read before this.
        ReleaseStgMedium(&medium);
    }
    // Every drop ends the X side's press.
    int32_t x, y;
    // When the point is not over X, the last known position is used, so the release has a place in
    // any case.
    xPosition(point, &x, &y);
    ReleaseButton(x, y);
    // The source is told DROPEFFECT_NONE even after a transfer, so a drop shown as a move gives it
    // no reason to delete its original.
    chosen_ = nullptr;
    *effect = DROPEFFECT_NONE;
    return result;
}

void WinDnDTarget::dropped(const std::string& text) {
    if (WQPRequestWriter* writer = Writer()) writer->sendPaste(text.data(), uint32_t(text.size()), kDropText);
}

void WinDnDTarget::droppedFile(const std::u16string& path) {
    WQPRequestWriter* writer = Writer();
    if (!writer) return;
    const std::string ansi = AnsiText(path);
    // The path goes out first and without conditions; the contents follow as a second paste only
    // if the file can be opened and read.
    writer->sendPaste(ansi.data(), uint32_t(ansi.size()), kDropPath);
    // Sharing is for reading only, so opening fails while another program has the file open for
    // writing. Then the path alone has been sent.
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size{};
    // An empty file, like one whose size cannot be found, sends its path only.
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
        if (uint64_t(size.QuadPart) > kSelectionLimit) {
            LogPrint(LOG_WARN, "Drop: a file of %lld bytes sends its path only\n",
                     static_cast<long long>(size.QuadPart));
        } else {
            std::vector<uint8_t> bytes(size_t(size.QuadPart));
            DWORD got = 0;
            // Only the bytes really read are sent, and the text test looks at the same bytes.
            if (ReadFile(file, bytes.data(), DWORD(bytes.size()), &got, nullptr) && got > 0)
                writer->sendPaste(bytes.data(), got, DroppedFileKind(bytes.data(), got, (keyState & MK_CONTROL) != 0));
        }
    }
    CloseHandle(file);
}

// A new private folder below the temp folder for one dragged file; empty when none could be made.
std::string NewDragFolder() {
    WCHAR temp[MAX_PATH] = {};
    if (!GetTempPathW(MAX_PATH, temp)) return {};
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The name joins process id, tick count and attempt, for example kvlc-drag-1234-567890-0.
        const std::u16string folder = reinterpret_cast<char16_t*>(temp) +
                                      Utf8ToWide("kvlc-drag-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                 std::to_string(GetTickCount()) + "-" + std::to_string(attempt));
        // CreateDirectoryW fails for a name that exists, so success means that this call made the
        // folder. On failure the next number is tried, up to 100 times.
        if (CreateDirectoryW(reinterpret_cast<LPCWSTR>(folder.c_str()), nullptr)) return WideToUtf8(folder);
    }
    return {};
}

// The drop list of one path (not wide).
HGLOBAL DropList(const std::string& ansiPath) {
    // The two extra bytes stay zero: one ends the path, the other ends the list. With a 20-byte
    // header a path of 8 characters takes 20 + 8 + 2 = 30 bytes.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + ansiPath.size() + 2);
    if (!block) return nullptr;
    auto* header = static_cast<DROPFILES*>(GlobalLock(block));
    // The offset from the start of the header to the first path.
    header->pFiles = sizeof(DROPFILES);
    header->fWide = FALSE;
    memcpy(reinterpret_cast<char*>(header) + sizeof(DROPFILES), ansiPath.data(), ansiPath.size());
    GlobalUnlock(block);
    return block;
}

WinDndDataObject* DataObject() {
    DragDropState& state = State();
    // Null is possible when memory runs out, so callers test the result.
    if (!state.data) state.data = new (std::nothrow) WinDndDataObject;
    return state.data;
}

// The drag out's thread timer: the X pointer follows the cursor until the left button is up.
void CALLBACK PointerFollowTimer(HWND, UINT, UINT_PTR, DWORD) {
    const DragDropHooks hooks = DragDropSeam.get();
    if (hooks.followCursor) hooks.followCursor();
    // A missing hook counts as a released button and ends the timer. Setting the id to 0 also ends
    // DragOutRunning and lets the next StartDragOut make a new timer.
    if (!(hooks.leftButtonHeld && hooks.leftButtonHeld()) && State().dragOutTimer) {
        KillTimer(nullptr, State().dragOutTimer);
        State().dragOutTimer = 0;
    }
}

}  // namespace

bool DragDropOn() { return SettingsGetInt("EnableDragDrop", 1) != 0; }

uint32_t DropEffectFor(uint32_t keys, bool accepted) {
    if (!accepted) return DROPEFFECT_NONE;
    const bool control = keys & MK_CONTROL, shift = keys & MK_SHIFT;
    // The pair is tested before Shift alone, which would otherwise hide it; Ctrl alone falls
    // through to copy.
    if (control && shift) return DROPEFFECT_LINK;
    if (shift) return DROPEFFECT_MOVE;
    return DROPEFFECT_COPY;
}

uint8_t DroppedFileKind(const uint8_t* data, size_t length, bool control) {
    return control && !memchr(data, 0, length) ? kDropTextFile : kDropFile;
}

std::string DragFileName(const std::string& serverPath) {
    // /home/u/report.txt gives report.txt; a path that ends in a separator gives an empty name.
    const size_t cut = serverPath.find_last_of("\\/");
    const std::string name = cut == std::string::npos ? serverPath : serverPath.substr(cut + 1);
    // The name comes from the server and is joined to a local folder, so anything but one plain
    // name is turned down; DndSetFileName then uses a fixed name.
    return OneComponentName(name) ? name : std::string();
}

// The cast to the interface matters in these three: the classes have several bases, so the
// interface can lie at another address than the object, and a void pointer cannot be adjusted
// later. Null stays null.
void* DndDropTarget() { return static_cast<IDropTarget*>(State().target); }
void* DndDropSource() { return static_cast<IDropSource*>(State().source); }
void* DndDataObject() { return static_cast<IDataObject*>(State().data); }

bool RegisterDropTarget(void* window) {
    if (!DragDropOn()) return false;
    // RegisterDragDrop needs OLE initialised on the calling thread.
    OleInitialize(nullptr);
    DragDropState& state = State();
    if (!state.target) state.target = new (std::nothrow) WinDnDTarget;
    if (!state.target || !window) return false;
    // One target object serves all windows. A window that is already registered gives an error
    // from OLE and so false here.
    return RegisterDragDrop(static_cast<HWND>(window), state.target) == S_OK;
}

int32_t DndPointerEvent(void* window, int32_t kind) {
    // 1 means that there is nothing to try again, here because dragging is off.
    if (!DragDropOn()) return 1;
    const DragDropHooks hooks = DragDropSeam.get();
    // Only the window that got the button press can start a drag out; for another one the answer
    // is 1. A 0 from StartDragOut is passed on and asks the caller to come back.
    if (kind == 0) return hooks.lastPressWindow && hooks.lastPressWindow() == window ? StartDragOut() : 1;
    int32_t x, y;
    if (CursorXPosition(&x, &y)) MovePointer(x, y);
    return 1;
}

int32_t StartDragOut() {
    const DragDropHooks hooks = DragDropSeam.get();
    if (!hooks.xDragActive || !hooks.xDragActive()) return 0;
    OleInitialize(nullptr);
    DragDropState& state = State();
    if (!state.source) state.source = new (std::nothrow) WinDnDSource;
    WinDndDataObject* data = DataObject();
    if (!state.source || !data) return 0;
    // Started before the data is known to be complete, so the X pointer already follows the cursor
    // while the data is on its way. A repeated call finds the timer running and keeps it.
    if (!state.dragOutTimer) state.dragOutTimer = SetTimer(nullptr, 0, kDragOutInterval, PointerFollowTimer);
    AnnounceCursorWindow();
    // The caller tries again later; the timer goes on meanwhile until the button is up.
    if (!data->ready) return 0;
    state.source->finished = false;
    DWORD effect = DROPEFFECT_NONE;
    // Returns only when the drag has ended, with a message loop of its own in between that also
    // serves the timer. Copy is the only effect offered to targets.
    const HRESULT result = DoDragDrop(data, state.source, DROPEFFECT_COPY, &effect);
    data->gathered.clear();
    // The timer may have ended itself when the button came up, hence the test.
    if (state.dragOutTimer) KillTimer(nullptr, state.dragOutTimer);
    state.dragOutTimer = 0;
    // DRAGDROP_S_DROP and DRAGDROP_S_CANCEL are both success codes, so 1 says that the drag ran
    // and not that something was dropped.
    return SUCCEEDED(result) ? 1 : 0;
}

int32_t DndAnnounceTarget(void* window) {
    const DragDropHooks hooks = DragDropSeam.get();
    return hooks.announceTarget && hooks.announceTarget(window) ? 1 : 0;
}

void DndCancel() {
    DragDropState& state = State();
    // Lets the next drag announce the same window again.
    state.dropTargetWindow = nullptr;
    if (state.data) state.data->clear();
    sendDragArea(0, 0, 0, 0);
}

void DndSetData(const uint8_t* data, uint32_t length, bool last) {
    WinDndDataObject* object = DataObject();
    if (!object) return;
    // A null block of length 0 that is not the last one is the signal to forget the drag data.
    if (!data && length == 0 && !last) {
        object->clear();
        return;
    }
    if (length && !object->gathered.append(data, length) && !last) return;
    // The last block may be empty; it still completes the text gathered so far.
    if (!last) return;
    std::vector<uint8_t>& bytes = object->gathered.bytes();
    // Text that outgrew the gather is given up as a whole, not cut short.
    const std::u16string text = object->gathered.overflowed() || bytes.empty()
                                    ? std::u16string()
                                    : Utf8ToWide(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    object->gathered.clear();
    if (text.empty()) return;
    // One unit more than the text, left zero by GMEM_ZEROINIT, is the terminator: "hi" takes (2 +
    // 1) * 2 = 6 bytes.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (text.size() + 1) * 2);
    if (!block) return;
    memcpy(GlobalLock(block), text.data(), text.size() * 2);
    GlobalUnlock(block);
    // store has taken or freed the block by now, so it must not be freed here.
    if (!object->store(CF_UNICODETEXT, block)) return;
    object->format = CF_UNICODETEXT;
    object->fileName.clear();
    // Set last, when the text can really be fetched from the object.
    object->ready = true;
}

void DndSetFileName(const uint8_t* data, uint32_t length) {
    WinDndDataObject* object = DataObject();
    if (!object) return;
    // Ends whatever the previous drag left, its text included, before the new name is kept.
    object->clear();
    // Each dragged file is written into a new private folder, under its own name when that is one
    // plain name.
    object->fileName = DragFileName(length ? std::string(reinterpret_cast<const char*>(data), length) : std::string());
    // Used when the server sent no name or one that DragFileName turned down.
    if (object->fileName.empty()) object->fileName = "XDND.tmp";
    const std::string folder = NewDragFolder();
    if (folder.empty()) {
        // Without a folder filePath stays empty and `ready` false, so the contents that follow are
        // ignored and no drag starts.
        object->fileName.clear();
        return;
    }
    object->filePath = folder + "\\" + object->fileName;
    object->format = CF_HDROP;
    object->ready = true;
}

void DndWriteFileData(const uint8_t* data, uint32_t length, bool last) {
    WinDndDataObject* object = DataObject();
    // An empty filePath means that no file was named or that its last block has already come.
    if (!object || object->filePath.empty()) return;
    if (data && length) {
        // Keeps the trailing backslash for the drive check. The space check gets the file's path
        // and cuts the name off itself; it asks for the room of this block, not of the whole file.
        const std::string folder = object->filePath.substr(0, object->filePath.rfind('\\') + 1);
        // A destination that fails its checks stays unwritten; the drop list is made all the same.
        if (checkDestinationDrive(nullptr, folder) && checkFreeSpace(nullptr, object->filePath, length)) {
            // OPEN_ALWAYS creates the file for the first block, and append access adds each later
            // one at the end, so blocks must arrive in order. The file is closed between blocks.
            HANDLE file = Utf8CreateFile(object->filePath.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS);
            if (file == INVALID_HANDLE_VALUE) return;
            DWORD written = 0;
            // A short write counts as a failure, and the function then returns before it makes a
            // drop list.
            const bool whole = WriteFile(file, data, length, &written, nullptr) && written == length;
            CloseHandle(file);
            if (!whole) return;
        }
    }
    if (!last) return;
    // An empty file exists as well.
    HANDLE file = Utf8CreateFile(object->filePath.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // The list is made with fWide FALSE, so the path has to be in the ANSI code page.
    const std::string ansi = AnsiText(Utf8ToWide(object->filePath));
    HGLOBAL block = DropList(ansi);
    if (!block) return;
    object->store(CF_HDROP, block);
    // Later blocks are ignored until DndSetFileName names a new file.
    object->filePath.clear();
}
