// Win32: the clipboard bridge of files (see ClipboardBridge.h). The OLE objects it hands out run on
// its thread; their waits are ended by the notifier thread through RemoteReadState (under its lock)
// and two unnamed events (see cliprdr_init).
#define NOMINMAX
#include <windows.h>
#include <ole2.h>
#include <shlobj.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/util/ComObjectWin32.h"
#include "transfer/EnumFormatEtcWin32.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/SessionServices.h"
#include "shell/DesktopSenders.h"
#include "shell/MessageBoxes.h"
#include "transfer/ClipboardBridge.h"
#include "transfer/ClipboardFiles.h"
#include "transfer/GlobalCopyWin32.h"
#include "transfer/SelectionData.h"

namespace {

// Private message of the hidden window (WM_USER + 156): wParam is the case Transfer switches on,
// lParam its value, a file index for case 4 and a byte count for case 3.
constexpr UINT WM_CLIPBOARD_TRANSFER = 1180;
// Milliseconds. The wait does not pump messages, so whatever is posted to the window meanwhile
// stays queued until it ends.
constexpr DWORD kWait = 10000;
constexpr char16_t kTooLarge[] = u"KVL Client cannot copy file larger than 2 GB.";

// One per running bridge: cliprdr_init makes it, the bridge thread works on it and
// cliprdr_shutdown deletes it after that thread has ended. Both events are manual-reset, so a
// waiter has to reset its event before it asks for something.
struct ClipboardContext {
    // Set in WM_CREATE on the bridge thread; stays null when OLE or the window could not be set
    // up.
    HWND window = nullptr;
    HANDLE thread = nullptr;
    HANDLE listEvent = nullptr;      // the remote list's last block arrived
    HANDLE contentsEvent = nullptr;  // a read's contents arrived
    // The bridge's current offer, with one reference held here; null without an offer or when OLE
    // did not take it. Used on the bridge thread alone.
    IDataObject* dataObject = nullptr;
    // The local files collected for the server: full paths and their descriptors, entry for entry.
    std::vector<std::u16string> fileNames;
    std::vector<FileDescriptor> fileDescriptors;
    size_t fileCount() const { return fileNames.size(); }
    void clearFiles() {
        fileNames.clear();
        fileDescriptors.clear();
    }
};

// The server's request for local contents (cases 2 to 4).
struct ContentsRequest {
    int32_t requestCount = 0;
    // Index into the context's two lists, checked against fileCount() before it is used.
    uint32_t fileIndex = 0;
    // Where the next read starts: moved on by the bytes sent and set back to 0 at the file's end.
    uint64_t offset = 0;
    uint32_t length = 0;
};

// Guards the bridge's process-wide pointers between the main, notifier and bridge threads.
std::mutex g_stateLock;
// Set and cleared together with g_started, so under the lock a non-null pointer means that the
// bridge runs and its events are open.
ClipboardContext* g_context = nullptr;
bool g_started = false;
// True while LocalFilesCopied collects; bridge thread only, hence no lock.
bool g_collecting = false;
// Made by case 2 and dropped by case 1 of Transfer; while it is null, cases 3 and 4 do nothing.
std::unique_ptr<ContentsRequest> g_request;
// The remote list's blocks (notifier thread, under g_stateLock; emptied by a new offer) and the
// reads of remote contents.
BoundedGather RemoteListBuffer;
// Has a lock of its own. cliprdr_shutdown is the one place here that holds both locks, g_stateLock
// first; code that needs both must keep that order or risk a deadlock.
RemoteReadState g_read;
// The refusal of the last local collection.
std::mutex g_errorLock;
// Set by a refusal; cleared when the text is taken or when something else is copied locally.
bool g_errorPending = false;
std::u16string g_errorText;

// Keeps the latest refusal only: a second one before the first is taken replaces it. The text is
// cut to 1023 characters.
void SetPendingError(const std::u16string& text) {
    std::lock_guard<std::mutex> guard(g_errorLock);
    g_errorPending = true;
    g_errorText = text.substr(0, 1023);
}

// Registering a name again returns the id it already has, so callers ask each time instead of
// keeping the ids. The cast holds because wchar_t has 16 bits on Windows.
UINT Format(const char16_t* name) { return RegisterClipboardFormatW(reinterpret_cast<LPCWSTR>(name)); }
UINT DescriptorFormat() { return Format(u"FileGroupDescriptorW"); }
UINT ContentsFormat() { return Format(u"FileContents"); }

// --- remote files: enumerator, stream, data object ---------------------------------------------

// One remote file's contents, read from the server piece by piece.
class RemoteFileStream : public ComObject<IStream> {
public:
    // The index is the file's place in the server's list and goes out with its requests; the
    // descriptor is a copy, so the stream can outlive the data object.
    RemoteFileStream(int32_t index, const FileDescriptor& descriptor) : index_(index), descriptor_(descriptor) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return answer(iid, out, {&IID_IStream, &IID_ISequentialStream});
    }
    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG cb, ULONG* done) override;
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    // Turns the origin into a base (-1 for an unknown one) and adds the move. The target must lie
    // inside the file: with a size of 100, STREAM_SEEK_END and -1 give 99, while a target of 100
    // is refused and position_ stays as it was.
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        const int64_t base = origin == STREAM_SEEK_SET   ? 0
                             : origin == STREAM_SEEK_CUR ? int64_t(position_)
                             : origin == STREAM_SEEK_END ? int64_t(descriptor_.size)
                                                         : -1;
        if (base < 0) return E_INVALIDARG;
        const int64_t target = base + move.QuadPart;
        if (target < 0 || uint64_t(target) >= descriptor_.size) return E_FAIL;
        position_ = uint64_t(target);
        if (position) position->QuadPart = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    // Answers from the descriptor, without asking the server. Only STATFLAG_NONAME succeeds:
    // STATFLAG_DEFAULT wants a name allocated for the caller, and this stream makes none.
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flag) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        memset(stat, 0, sizeof *stat);
        if (flag == STATFLAG_DEFAULT) return STG_E_INSUFFICIENTMEMORY;
        if (flag != STATFLAG_NONAME) return STG_E_INVALIDFLAG;
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = descriptor_.size;  // the descriptor's size
        stat->grfMode = GENERIC_READ;
        stat->grfLocksSupported = LOCK_EXCLUSIVE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

private:
    int32_t index_;
    FileDescriptor descriptor_;
    uint64_t position_ = 0;
};

// Fetches one piece from the server and blocks until the notifier thread has signalled it. The
// piece is planned under g_read.lock, requested and awaited with no lock held, so that the
// notifier can fill the buffer, then copied out under the lock again.
HRESULT RemoteFileStream::Read(void* buffer, ULONG cb, ULONG* done) {
    ULONG dummy = 0;
    // Callers may pass null for the count; the local stands in, so the code below can write it
    // without a check.
    if (!done) done = &dummy;
    if (!buffer) return E_INVALIDARG;
    *done = 0;
    LogPrint(LOG_DEBUG, "1 CliprdrStream_Read cb = %d, instance->m_Dsc.nFileSizeLow = %d\n", int(cb),
             int(uint32_t(descriptor_.size)));
    HANDLE event = nullptr;
    RemoteRead plan;
    {
        std::lock_guard<std::mutex> guard(g_stateLock);
        if (!g_context) return E_UNEXPECTED;
        // The handle is copied out and used after the lock is gone. That holds because
        // cliprdr_shutdown waits for this thread to end before it closes the event.
        event = g_context->contentsEvent;
    }
    {
        std::lock_guard<std::mutex> guard(g_read.lock);
        // The index and offset passed here are shared by the streams of the bridge, not kept per
        // stream, and the plan may update them. A finished plan, or one with a first request of 0,
        // sends nothing and the read returns no bytes.
        plan = PlanRemoteRead(&g_read.currentIndex, &g_read.offset, &g_read.size, index_, descriptor_.size, cb);
        g_read.contentsLength = 0;
        g_read.buffer.clear();
        // Has to come before the request goes out: the answer may arrive on the notifier thread at
        // once and must find the read set up.
        if (!plan.finished && plan.first) g_read.begin(plan.readLength, plan.first);
    }
    if (!plan.finished && plan.first) {
        // Clears a signal left by an earlier or late answer, which would end the wait before this
        // one came. Resetting after the request instead could wipe out the new answer's signal and
        // cost the full wait.
        ResetEvent(event);
        requestClipboardFileContents(uint32_t(index_), plan.first);
        // cliprdr_shutdown sets the same event to end the wait, so a signal does not prove that
        // bytes came; the count below decides.
        const bool arrived = WaitForSingleObject(event, kWait) == WAIT_OBJECT_0;
        std::lock_guard<std::mutex> guard(g_read.lock);
        // The smaller of the two counts keeps the copy inside the gathered bytes: a contentsLength
        // of 4096 with 1000 bytes in the buffer copies 1000.
        const uint32_t got = std::min<uint32_t>(g_read.contentsLength, uint32_t(g_read.buffer.size()));
        if (got) memcpy(buffer, g_read.buffer.data(), got);
        *done = got;
        // Contents still owed to this read arrive late: they are dropped, not read into the next.
        if (!arrived) {
            LogPrint(LOG_WARN, "Clipboard: file %d's contents did not come within %u ms\n", index_, unsigned(kWait));
            g_read.abandon();
        }
        g_read.buffer.clear();
        g_read.contentsLength = 0;
        g_read.readLength = 0;
    }
    position_ += *done;
    LogPrint(LOG_DEBUG, "2 CliprdrStream_Read cb = %d, clipboard->req_fsize = %d\n", int(cb), int(*done));
    // Asked for 65536 bytes and given 1000, the caller gets S_FALSE with a count of 1000.
    return *done < cb ? S_FALSE : S_OK;
}

// The files the X side offers: their list and their contents as streams.
class RemoteFileDataObject : public ComObject<IDataObject> {
public:
    // The order matters: GetData takes index 0 for the file list and the other index for contents.
    // Change both together.
    RemoteFileDataObject() {
        formats_.push_back({CLIPFORMAT(DescriptorFormat()), nullptr, DVASPECT_CONTENT, 0, TYMED_HGLOBAL});
        formats_.push_back({CLIPFORMAT(ContentsFormat()), nullptr, DVASPECT_CONTENT, 0, TYMED_ISTREAM});
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return answer(iid, out, {&IID_IDataObject});
    }
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override;
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    // Looks at the format table only, so an application that probes the offer does not make the
    // bridge fetch the list from the server.
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
        return format && find(*format) >= 0 ? S_OK : DV_E_FORMATETC;
    }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        if (out) out->ptd = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC* format, STGMEDIUM*, BOOL) override {
        LogPrint(LOG_DEBUG, "SetData pFormatEtc->cfFormat %d\n", format ? int(format->cfFormat) : 0);
        return E_NOTIMPL;
    }
    // Only the get direction has formats to list, as SetData takes nothing. The nothrow new turns
    // a failed allocation into an HRESULT for the COM caller.
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
        if (!out) return E_POINTER;
        if (direction != DATADIR_GET) return E_NOTIMPL;
        *out = new (std::nothrow) CEnumFormatEtc(formats_, 0);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    // Private, so the object's life ends through Release and not by a delete from outside. It
    // gives up its own reference to each stream; an application still reading one keeps that
    // stream alive.
    ~RemoteFileDataObject() override {
        for (RemoteFileStream* stream : streams_)
            if (stream) stream->Release();
    }
    // tymed and dwAspect are bit masks and match on any shared bit: a request for TYMED_HGLOBAL |
    // TYMED_ISTREAM finds either entry if the format id fits. lindex is not compared, so one
    // contents entry serves all files; GetData checks the index.
    int find(const FORMATETC& format) const {
        LogPrint(LOG_DEBUG, "Lookup pFormatEtc->cfFormat %d\n", int(format.cfFormat));
        for (size_t i = 0; i < formats_.size(); ++i)
            if ((formats_[i].tymed & format.tymed) && formats_[i].cfFormat == format.cfFormat &&
                (formats_[i].dwAspect & format.dwAspect))
                return int(i);
        return -1;
    }
    // The server's list and the streams of its files, made once per offer: E_INVALIDARG when the
    // list did not come (10 s at most) or failed its checks, E_OUTOFMEMORY when it is empty or a
    // file is refused (the user is told once per offer).
    HRESULT ensureList();

    std::vector<FORMATETC> formats_;
    // In the server's order; entry j belongs to streams_[j].
    std::vector<FileDescriptor> descriptors_;
    // One reference held per stream; null for a file that came without its size.
    std::vector<RemoteFileStream*> streams_;
    // Set once the streams for the whole list exist. A list that failed to come leaves it false,
    // so the next GetData asks again.
    bool listed_ = false;
    // Set when a file was refused: later calls fail at once, with no second fetch or message box.
    bool refused_ = false;
};

// The server's list of the offered files: from what has come, else asked for and waited on (10 s
// at most); false when it did not come.
bool EnsureRemoteFileList(std::vector<uint8_t>* list) {
    HANDLE event = nullptr;
    bool have = false;
    {
        std::lock_guard<std::mutex> guard(g_stateLock);
        if (!g_context) return false;
        event = g_context->listEvent;
        // Transfer empties the buffer at each new offer, so bytes found here belong to the current
        // one and need no new request.
        have = !RemoteListBuffer.bytes().empty();
    }
    if (!have) {
        {
            std::lock_guard<std::mutex> guard(g_read.lock);
            // The read state still describes a file of the list before. No stream has index -1, so
            // the old position cannot be taken for one in the new list.
            g_read.offset = 0;
            g_read.currentIndex = -1;
        }
        // The last block of an earlier list may have left the event set. As in Read, the reset
        // must precede the request.
        ResetEvent(event);
        if (WQPRequestWriter* writer = WQPRequestWriter::current())
            writer->sendProxyFileTransfer(2, 5, 6, 0, 0, std::string(), std::string(), nullptr, 0);
        if (WaitForSingleObject(event, kWait) != WAIT_OBJECT_0) {
            LogPrint(LOG_WARN, "Clipboard: the server's file list did not come\n");
            return false;
        }
    }
    // The list can be empty in spite of the signal: an oversized one was thrown away, or the
    // bridge is stopping. The copy goes back as it is and DecodeFileList judges it.
    std::lock_guard<std::mutex> guard(g_stateLock);
    *list = RemoteListBuffer.bytes();
    return true;
}

HRESULT RemoteFileDataObject::ensureList() {
    if (listed_) return S_OK;
    if (refused_) return E_OUTOFMEMORY;
    std::vector<uint8_t> bytes;
    if (!EnsureRemoteFileList(&bytes)) return E_INVALIDARG;
    std::string why;
    if (!DecodeFileList(bytes.data(), bytes.size(), &descriptors_, &why)) {
        LogPrint(LOG_ERROR, "Clipboard: the server's file list is refused: %s\n", why.c_str());
        // Drops whatever was decoded before the failure, because a later GetData may decode into
        // the same vector.
        descriptors_.clear();
        return E_INVALIDARG;
    }
    if (descriptors_.empty()) return E_OUTOFMEMORY;
    const int64_t limit = SettingsGetInt("ClientNodeFileTransferMaxSize", 0);
    LogPrint(LOG_DEBUG, "Alllocated instance->m_nStreams %d\n", int(descriptors_.size()));
    // One refused file fails the whole offer, so an application does not get part of a list.
    for (size_t j = 0; j < descriptors_.size(); ++j) {
        const FileDescriptor& d = descriptors_[j];
        const bool folder = d.folder();
        std::u16string refusal = LocalFileRefusal(d.size, folder, limit, d.name);
        if (!refusal.empty()) {
            ShowMessageBox(nullptr, WideToUtf8(refusal).c_str(), nullptr, MB_SYSTEMMODAL | MB_ICONERROR);
            // d refers into descriptors_ and must not be used from here on.
            descriptors_.clear();
            // Streams made for the files before the refused one go too, leaving the two vectors
            // empty together.
            for (RemoteFileStream* stream : streams_)
                if (stream) stream->Release();
            streams_.clear();
            refused_ = true;
            return E_OUTOFMEMORY;
        }
        // A folder's stream reads nothing; a file without its size has none.
        FileDescriptor streamed = d;
        if (folder) streamed.size = 0;
        // A file without a size keeps its place with a null entry, so that lindex still names the
        // right file: with three files and no size for the second, index 2 is the third file and
        // index 1 is answered with E_INVALIDARG.
        streams_.push_back(!folder && !(d.flags & kFdFileSize) ? nullptr : new RemoteFileStream(int32_t(j), streamed));
        // No list block is held here (each request gets its own): 0.
        LogPrint(LOG_TRACE, "Created instance->m_pStream[%d] %x clipboard->hmem %x\n", int(j),
                 unsigned(uintptr_t(streams_.back())), 0u);
    }
    listed_ = true;
    return S_OK;
}

// Index 0 yields the list as a memory block, the other format one file's stream, chosen by lindex.
// Both go through ensureList, so the application may ask in either order and the server is first
// contacted here, not when the offer is made.
HRESULT RemoteFileDataObject::GetData(FORMATETC* format, STGMEDIUM* medium) {
    if (!format || !medium) return E_INVALIDARG;
    const int i = find(*format);
    if (i < 0) return DV_E_FORMATETC;
    medium->tymed = formats_[size_t(i)].tymed;
    // With no release object given, the receiver's ReleaseStgMedium frees the block or releases
    // the stream itself. The block must therefore be a fresh one and the stream needs a reference
    // of its own.
    medium->pUnkForRelease = nullptr;
    if (i == 0) {
        const HRESULT listed = ensureList();
        if (listed != S_OK) return listed;
        // The caller owns the block it gets: each request makes a new one.
        const std::vector<uint8_t> list = EncodeFileList(descriptors_);
        medium->hGlobal = GlobalCopy(list.data(), list.size(), 0);
        if (!medium->hGlobal) return E_OUTOFMEMORY;
        LogPrint(LOG_DEBUG, "Created clipboard->hmem %x\n", unsigned(uintptr_t(medium->hGlobal)));
        return S_OK;
    }
    LogPrint(LOG_DEBUG, "CFSTR_FILECONTENTS: pFormatEtc->lindex=%d\n", int(format->lindex));
    // -1, usual for formats with a single item, names no file here.
    if (format->lindex < 0) {
        LogPrint(LOG_WARN, "File content data did not arrive !!!\n");
        return E_INVALIDARG;
    }
    if (ensureList() != S_OK || size_t(format->lindex) >= streams_.size() || !streams_[size_t(format->lindex)])
        return E_INVALIDARG;
    medium->pstm = streams_[size_t(format->lindex)];
    // This reference is the caller's; streams_ keeps its own. Asking again for the same index
    // returns the same stream object, not a new one at the start.
    medium->pstm->AddRef();
    return S_OK;
}

// --- local files ------------------------------------------------------------------------------

bool AddFileToList(ClipboardContext* context, const std::u16string& path, size_t nameStart) {
    // 259 characters and the terminator make MAX_PATH (260).
    const std::u16string full = path.substr(0, 259);
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; without it a copied
    // folder would fail here. Since others are granted read sharing only, a file that is open for
    // writing elsewhere fails too, and no refusal text is set for it.
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(full.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    FileDescriptor d;
    d.flags = kFdAttributes | kFdWritesTime | kFdFileSize | kFdProgressUi;
    d.attributes = GetFileAttributesW(reinterpret_cast<LPCWSTR>(full.c_str()));
    FILETIME written;
    // Without a readable time its flag is taken off again, so the receiver is not told of a time
    // that was not read.
    if (GetFileTime(file, nullptr, nullptr, &written))
        d.writeTime = uint64_t(written.dwHighDateTime) << 32 | written.dwLowDateTime;
    else
        d.flags &= ~kFdWritesTime;
    LARGE_INTEGER size = {};
    GetFileSizeEx(file, &size);
    d.size = uint64_t(size.QuadPart);
    CloseHandle(file);
    const bool folder = d.attributes != INVALID_FILE_ATTRIBUTES && (d.attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (folder) d.size = 0;
    const std::u16string refusal = LocalFileRefusal(d.size, folder, SettingsGetInt("ClientNodeFileTransferMaxSize", 0),
                                                    full);
    // Only a refusal leaves a text for TakePendingClipboardError; the entry is not added to either
    // list.
    if (!refusal.empty()) {
        SetPendingError(refusal);
        return false;
    }
    // The name is relative to the folder the copy was made in. For a copied C:\work\docs nameStart
    // is 8, so C:\work\docs\a.txt is sent as docs\a.txt. The min covers a path cut shorter than
    // nameStart, for which substr would throw.
    d.name = full.substr(std::min(nameStart, full.size()));
    // Both lists grow together here, which keeps one index valid for both.
    context->fileNames.push_back(full);
    context->fileDescriptors.push_back(std::move(d));
    return true;
}

// Adds a folder's entries depth first, with nameStart passed down unchanged so that deeper names
// keep their leading folders. The first failure ends the walk at every level; entries added before
// it stay in the lists, and clearing them is up to the caller.
bool AddFolderContents(ClipboardContext* context, const std::u16string& folder, size_t nameStart) {
    WIN32_FIND_DATAW found;
    const std::u16string pattern = (folder + u"\\*").substr(0, 259);
    HANDLE search = FindFirstFileW(reinterpret_cast<LPCWSTR>(pattern.c_str()), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    do {
        const std::u16string name(reinterpret_cast<const char16_t*>(found.cFileName));
        // These two would lead the walk back into the same folder or its parent. In a do-while
        // loop, continue goes on to the condition, so the search still moves to the next entry.
        if (name == u"." || name == u"..") continue;
        // A link is offered as itself, never walked through.
        const std::u16string path = (folder + u"\\" + name).substr(0, 259);
        const bool walk = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                          !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        // The entry itself goes in before its contents, so a folder's descriptor stands ahead of
        // those of the files in it.
        ok = AddFileToList(context, path, nameStart) && (!walk || AddFolderContents(context, path, nameStart));
    } while (ok && FindNextFileW(search, &found));
    // Failures leave the loop through ok instead of returning, so the search handle is closed on
    // each path.
    FindClose(search);
    return ok;
}

// 0 when a file was refused, 1 otherwise, 1359 without a context or clipboard.
uint32_t CollectAndSendFileList(ClipboardContext* context, bool checkOnly) {
    if (!context) return 1359;
    IDataObject* clipboard = nullptr;
    if (OleGetClipboard(&clipboard) != S_OK || !clipboard) return 1359;
    // The list of copied paths as Explorer offers it; lindex -1 asks for the whole item.
    FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    uint32_t result = 1;
    if (clipboard->GetData(&format, &medium) == S_OK) {
        HDROP drop = static_cast<HDROP>(medium.hGlobal);
        // A wide list is refused whole when one of its paths fails; an ANSI one only skips that path.
        const auto* header = static_cast<const DROPFILES*>(GlobalLock(medium.hGlobal));
        const bool wide = header && header->fWide;
        if (header) GlobalUnlock(medium.hGlobal);
        // Starts afresh, so collecting the same clipboard twice does not double the entries.
        context->clearFiles();
        // The index 0xFFFFFFFF asks for the number of paths instead of a path.
        const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        for (UINT i = 0; i < count && result; ++i) {
            const UINT n = DragQueryFileW(drop, i, nullptr, 0);
            // The length reported leaves out the terminator that DragQueryFileW writes: for n = 12
            // the buffer has 13 places and is then cut back to 12.
            std::u16string path(size_t(n) + 1, u'\0');
            DragQueryFileW(drop, i, reinterpret_cast<LPWSTR>(path.data()), n + 1);
            path.resize(n);
            const size_t slash = path.find_last_of(u'\\');
            // Just behind the last backslash; a path without one is its own name from 0.
            const size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
            const DWORD attributes = GetFileAttributesW(reinterpret_cast<LPCWSTR>(path.c_str()));
            // True when the entry was added and, for a real folder, its contents as well.
            // Attributes that cannot be read count as no folder, since INVALID_FILE_ATTRIBUTES has
            // the folder bit set.
            const bool added = AddFileToList(context, path, nameStart) &&
                               !(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                 !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                                 !AddFolderContents(context, path, nameStart));
            if (!added && wide) result = 0;
        }
        // A refused list leaves nothing behind, so no later request can be served from part of it.
        if (!result) context->clearFiles();
        ReleaseStgMedium(&medium);
    }
    clipboard->Release();
    // With checkOnly the lists stay filled; the caller clears them.
    if (checkOnly || !result) return result;
    const std::vector<uint8_t> list = EncodeFileList(context->fileDescriptors);
    const auto blocks = FileListBlocks(list.size());
    // Each pair is an offset into the encoded list and a length. The flag marks the final block:
    // for three blocks it is false, false, true.
    for (size_t i = 0; i < blocks.size(); ++i)
        sendClipboardFileList(list.data() + blocks[i].first, uint32_t(blocks[i].second), i + 1 == blocks.size());
    return 1;
}

// Whether the clipboard's object offers "FileContents" among its formats.
bool OffersFileContents(IDataObject* clipboard) {
    IEnumFORMATETC* formats = nullptr;
    if (clipboard->EnumFormatEtc(DATADIR_GET, &formats) != S_OK || !formats) return false;
    const CLIPFORMAT contents = CLIPFORMAT(ContentsFormat());
    bool found = false;
    FORMATETC format;
    ULONG fetched = 0;
    // Listing the formats avoids a GetData for something the object does not have, which could
    // make the copying application do work for nothing.
    while (!found && formats->Next(1, &format, &fetched) == S_OK && fetched == 1) {
        // The enumerator allocates the target device for its caller, so it has to be freed here
        // for each format.
        if (format.ptd) CoTaskMemFree(format.ptd);
        found = format.cfFormat == contents;
    }
    formats->Release();
    return found;
}

// Reads the request's bytes from a fresh "FileContents" stream of the clipboard's object: the count
// read (0 when the seek fails); false when the object offers no such stream.
bool ReadClipboardStream(ClipboardContext* context, const ContentsRequest& request, uint8_t* bytes, uint32_t* count) {
    IDataObject* clipboard = nullptr;
    if (OleGetClipboard(&clipboard) != S_OK || !clipboard) return false;
    // The bridge's own offer is the server's files, never read back to it.
    const bool own = context->dataObject && OleIsCurrentClipboard(context->dataObject) == S_OK;
    FORMATETC format = {CLIPFORMAT(ContentsFormat()), nullptr, DVASPECT_CONTENT, LONG(request.fileIndex),
                        TYMED_ISTREAM};
    STGMEDIUM medium = {};
    bool got = false;
    if (!own && OffersFileContents(clipboard) && clipboard->GetData(&format, &medium) == S_OK) {
        if (medium.tymed == TYMED_ISTREAM && medium.pstm) {
            // From here the answer is true even if the seek or read fails: the stream exists, so
            // the caller sends what was read and does not turn to the disk.
            got = true;
            *count = 0;
            LARGE_INTEGER at;
            at.QuadPart = LONGLONG(request.offset);
            if (medium.pstm->Seek(at, STREAM_SEEK_SET, nullptr) == S_OK) {
                // A stream may hand its bytes out in smaller reads.
                while (*count < request.length) {
                    // For 1000 bytes from a stream that gives 400 at a time, the loop reads 400,
                    // 400 and 200. A read of 0 bytes ends it, or it would spin at the stream's
                    // end.
                    ULONG done = 0;
                    const HRESULT result = medium.pstm->Read(bytes + *count, request.length - *count, &done);
                    *count += std::min<ULONG>(done, request.length - *count);
                    if (FAILED(result) || done == 0) break;
                }
            }
        }
        ReleaseStgMedium(&medium);
    }
    clipboard->Release();
    return got;
}

// Reads the request's bytes from the collected file on disk: the count read.
uint32_t ReadLocalFile(const std::u16string& path, const ContentsRequest& request, uint8_t* bytes) {
    HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    uint32_t count = 0;
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(request.offset);
    DWORD got = 0;
    // A read at or past the end succeeds with 0 bytes, so a file that shrank since it was listed
    // gives a short or empty count and no logged error.
    if (SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) && ReadFile(handle, bytes, request.length, &got, nullptr))
        count = got;
    else
        LogPrint(LOG_ERROR, "ReadFile() failed, file_name = %s, err= %d\n", WideToUtf8(path).c_str(),
                 int(GetLastError()));
    CloseHandle(handle);
    return count;
}

// Reads and sends the bytes the request asks for, from the clipboard object's "FileContents" when it
// offers one, else from the file on disk; the count sent (0: an empty reply went).
uint32_t SendLocalFileContents(ClipboardContext* context, const ContentsRequest& request) {
    std::vector<uint8_t> bytes(request.length);
    uint32_t count = 0;
    // The disk is tried only if ReadClipboardStream returns false. A length of 0 skips both
    // sources and goes straight to the empty reply.
    if (request.fileIndex < context->fileCount() && request.length &&
        !ReadClipboardStream(context, request, bytes.data(), &count))
        count = ReadLocalFile(context->fileNames[request.fileIndex], request, bytes.data());
    sendClipboardFileContents(count ? bytes.data() : nullptr, count, request.fileIndex);
    return count;
}

// --- the window -------------------------------------------------------------------------------

void LocalFilesCopied(ClipboardContext* context, HWND window) {
    // Setting the bridge's own offer raises a clipboard update as well, and announcing that would
    // offer the server its own files. The owner test alone is not enough: for an OLE offer the
    // owner is OLE's window.
    if (GetClipboardOwner() == window || (context->dataObject && OleIsCurrentClipboard(context->dataObject) == S_OK))
        return;
    {
        std::lock_guard<std::mutex> guard(g_errorLock);
        // A refusal belongs to the copy that caused it, so the next change drops it even if the
        // new contents are not files.
        g_errorPending = false;
    }
    if (!IsClipboardFormatAvailable(CF_HDROP)) {
        LogPrint(LOG_TRACE, "IsClipboardFormatAvailable(CF_HDROP) failed, err = %d\n", int(GetLastError()));
        return;
    }
    // Getting data from another process's object can dispatch messages on this thread, so a second
    // update may arrive in the middle of a collection and would change the lists under it.
    if (g_collecting) return;
    g_collecting = true;
    // This pass only finds out whether the files would be refused; the list itself is collected
    // again in case 2, when the server asks for it.
    if (CollectAndSendFileList(context, true) != 0)
        if (WQPRequestWriter* writer = WQPRequestWriter::current())
            writer->sendProxyFileTransfer(2, 5, 3, 0, 0, std::string(), std::string(), nullptr, 0);
    // Until case 2 fills the list again, a request for contents finds its index out of range and
    // gets an empty answer.
    context->clearFiles();
    g_collecting = false;
}

// Runs on the bridge thread for WM_CLIPBOARD_TRANSFER. Case 2 has to come before 3 and 4, as it
// makes the request they work on; case 4 then picks the file and repeated case 3 messages walk
// through it.
void Transfer(ClipboardContext* context, WPARAM kind, LPARAM value) {
    switch (kind) {
        case 1: {  // the X side offers files
            {
                std::lock_guard<std::mutex> guard(g_stateLock);
                // Must come before the new object is offered: an application may ask at once and
                // would otherwise get the previous offer's list.
                RemoteListBuffer.clear();
            }
            // Gives up the bridge's reference only; OLE and applications may still hold the old
            // object, which lives until they let go.
            if (context->dataObject) context->dataObject->Release();
            context->dataObject = new (std::nothrow) RemoteFileDataObject();
            LogPrint(LOG_DEBUG, "    CFSTR_FILEDESCRIPTORW format id: %u\n", DescriptorFormat());
            LogPrint(LOG_DEBUG, "    CFSTR_FILECONTENTS format id: %u\n", ContentsFormat());
            // On success OLE takes a reference of its own, and ours is kept to recognise the offer
            // later. On failure the object is dropped, so dataObject does not name an offer that
            // is not on the clipboard.
            if (context->dataObject && OleSetClipboard(context->dataObject) != S_OK) {
                context->dataObject->Release();
                context->dataObject = nullptr;
            }
            g_request.reset();
            return;
        }
        case 2:  // the server asks for the local list
            CollectAndSendFileList(context, false);
            // A new list makes the old indexes meaningless, so the request starts again at file 0,
            // offset 0.
            g_request = std::make_unique<ContentsRequest>();
            return;
        case 4:  // the file of the next request
            if (g_request) {
                ++g_request->requestCount;
                g_request->fileIndex = uint32_t(value);
            }
            return;
        case 3: {  // the next n bytes of that file
            if (!g_request) return;
            ContentsRequest& request = *g_request;
            if (request.fileIndex >= context->fileCount()) {
                sendClipboardFileContents(nullptr, 0, request.fileIndex);
                return;
            }
            const uint64_t size = context->fileDescriptors[request.fileIndex].size;
            request.length = LocalContentsLength(size, request.offset, uint32_t(value));
            // One answer per request (an empty one when the read failed): the server takes the
            // answers in order, so a second would stand for its next request's.
            const uint32_t sent = SendLocalFileContents(context, request);
            // The offset stays where it was, so the next request tries the same place again.
            if (sent == 0) return;
            request.offset += sent;
            // Sent to its end: a later request for it starts from the beginning.
            if (request.offset >= size) request.offset = 0;
            return;
        }
        default: return;
    }
}

LRESULT CALLBACK ClipboardWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null for messages that arrive before WM_CREATE has stored the pointer, hence the checks
    // below.
    ClipboardContext* context = reinterpret_cast<ClipboardContext*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
        case WM_CREATE: {
            context = static_cast<ClipboardContext*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
            SetWindowLongPtrW(window, GWLP_USERDATA, LONG_PTR(context));
            // From here cliprdr_shutdown and the notifier thread can reach the bridge through its
            // window.
            context->window = window;
            AddClipboardFormatListener(window);
            return 0;
        }
        // Returning 0 keeps DefWindowProcW from destroying the window; it merely stops listening.
        // The thread ends through WM_QUIT.
        case WM_CLOSE: RemoveClipboardFormatListener(window); return 0;
        case WM_DESTROY:
        case WM_DRAWCLIPBOARD:
        case WM_CHANGECBCHAIN: return 0;
        // The offer is OLE's: its own clipboard window renders it. This window puts nothing on
        // the clipboard for later rendering.
        case WM_RENDERFORMAT: return 0;
        case WM_RENDERALLFORMATS:
            if (OpenClipboard(window)) {
                EmptyClipboard();
                CloseClipboard();
            }
            return 0;
        case WM_CLIPBOARDUPDATE:
            if (context) LocalFilesCopied(context, window);
            return 0;
        case WM_CLIPBOARD_TRANSFER:
            if (context) Transfer(context, wParam, lParam);
            return 0;
        default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The bridge thread from start to end: OLE, the window, the message loop, then the same undone in
// reverse. Setup failures just end the thread, which cliprdr_shutdown notices by waiting on its
// handle.
DWORD WINAPI ClipboardThreadProc(void* parameter) {
    auto* context = static_cast<ClipboardContext*>(parameter);
    const HRESULT ole = OleInitialize(nullptr);
    if (ole != S_OK) {
        LogPrint(LOG_ERROR, "OleInitialize(0) failed, hret = %d\n", int(ole));
        return 0;
    }
    WNDCLASSW windowClass = {};
    windowClass.style = CS_OWNDC;
    windowClass.lpfnWndProc = ClipboardWndProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"ClipboardHiddenMessageProcessor";
    // The result is not checked: after a restart of the bridge the class is still registered, and
    // the window can be made from it.
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, L"ClipboardHiddenMessageProcessor", L"rdpclip", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, GetModuleHandleW(nullptr), context);
    if (!window) {
        LogPrint(LOG_ERROR, "create_cliprdr_window(clipboard) failed, clipboard = %p\n", static_cast<void*>(context));
        OleUninitialize();
        return 0;
    }
    MSG message;
    // This loop also lets OLE deliver other applications' calls to the objects of this apartment,
    // so without it a paste would hang. It ends on WM_QUIT (0) and on an error (-1).
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // Our offer leaves the clipboard with the bridge.
    if (context->dataObject) {
        // Emptied only while the offer is still ours, so that something copied since then is not
        // wiped.
        if (OleIsCurrentClipboard(context->dataObject) == S_OK) OleSetClipboard(nullptr);
        context->dataObject->Release();
        context->dataObject = nullptr;
    }
    RemoveClipboardFormatListener(window);
    // A window can be destroyed only by the thread that made it, so this cannot move to
    // cliprdr_shutdown. OleUninitialize comes last, once the offer is released.
    DestroyWindow(window);
    OleUninitialize();
    return 0;
}

}  // namespace

// Returns before the window exists; until the new thread has made it, PostClipboardMessage and
// SendClipboardMessage drop what they are given.
void cliprdr_init() {
    std::lock_guard<std::mutex> guard(g_stateLock);
    if (g_started) return;
    auto* context = new ClipboardContext;
    // Unnamed: a named event is one object for every process of the desktop, so two clients on
    // one desktop would set each other's and end each other's waits.
    context->listEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    context->contentsEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (context->listEvent && context->contentsEvent)
        context->thread = CreateThread(nullptr, 0, ClipboardThreadProc, context, 0, nullptr);
    // Also taken when an event could not be made, since the thread is not started then.
    if (!context->thread) {
        LogPrint(LOG_ERROR, "cliprdr_init() failed\n");
        if (context->listEvent) CloseHandle(context->listEvent);
        if (context->contentsEvent) CloseHandle(context->contentsEvent);
        delete context;
        return;
    }
    // Published only when everything was made, so other threads do not see a bridge that failed to
    // start.
    g_context = context;
    g_started = true;
}

// Must not be called on the bridge thread, which would then wait for its own end.
void cliprdr_shutdown() {
    ClipboardContext* context = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_stateLock);
        if (!g_started || !g_context) return;
        // The lock is released before the wait for the thread, because that thread takes it in its
        // reads and list requests; holding it here would deadlock.
        context = g_context;
    }
    // The thread may be waiting for contents or the list: it ends its wait first.
    SetEvent(context->listEvent);
    SetEvent(context->contentsEvent);
    // The window may not be there yet right after a start: waits up to 200 times 10 ms, about 2 s,
    // and stops early if the thread has already ended without one.
    for (int i = 0; i < 200 && !context->window; ++i) {
        if (WaitForSingleObject(context->thread, 10) == WAIT_OBJECT_0) break;
    }
    // Posted to the window, WM_QUIT lands in its thread's queue and ends the loop while the window
    // still exists, so the thread does its own cleanup.
    if (context->window) PostMessageW(context->window, WM_QUIT, 0, 0);
    // Only after this may the events be closed and the context deleted.
    WaitForSingleObject(context->thread, INFINITE);
    CloseHandle(context->thread);
    std::lock_guard<std::mutex> guard(g_stateLock);
    CloseHandle(context->listEvent);
    CloseHandle(context->contentsEvent);
    delete context;
    g_context = nullptr;
    g_started = false;
    g_request.reset();
    RemoteListBuffer.clear();
    std::lock_guard<std::mutex> readGuard(g_read.lock);
    // Contents still on their way are given up, and the resets below let the next start begin
    // without a trace of the old reads.
    g_read.abandon();
    g_read.buffer.clear();
    g_read.contentsLength = 0;
    g_read.offset = 0;
    g_read.currentIndex = -1;
}

bool ClipboardBridgeStarted() {
    std::lock_guard<std::mutex> guard(g_stateLock);
    return g_started;
}

// Also null while the bridge thread is still starting, so a running bridge does not imply a
// window.
void* ClipboardBridgeWindow() {
    std::lock_guard<std::mutex> guard(g_stateLock);
    return g_context ? g_context->window : nullptr;
}

bool TakePendingClipboardError(std::u16string* text) {
    std::lock_guard<std::mutex> guard(g_errorLock);
    if (!g_errorPending) return false;
    g_errorPending = false;
    *text = g_errorText;
    return true;
}

// --- the session's side -------------------------------------------------------------------------

void EndClipboardFileTransfer() { cliprdr_shutdown(); }

// Null when no bridge runs. The state is a global, so the pointer stays valid after a shutdown;
// its fields are to be used under its own lock.
RemoteReadState* ClipboardContents() {
    std::lock_guard<std::mutex> guard(g_stateLock);
    return g_context ? &g_read : nullptr;
}

bool SignalClipboardContents() {
    std::lock_guard<std::mutex> guard(g_stateLock);
    // Signalled under the lock, so that cliprdr_shutdown cannot close the event between the check
    // and the call.
    return g_context && SetEvent(g_context->contentsEvent);
}

// Returns at once; Transfer runs when the bridge thread gets to the message.
void PostClipboardMessage(uint32_t wParam, intptr_t lParam) {
    if (HWND window = static_cast<HWND>(ClipboardBridgeWindow()))
        PostMessageW(window, WM_CLIPBOARD_TRANSFER, wParam, lParam);
}

// Unlike the posted form, returns only after Transfer has handled the message, so the caller is
// held up for as long as the bridge thread is busy.
void SendClipboardMessage(uint32_t wParam, intptr_t lParam) {
    if (HWND window = static_cast<HWND>(ClipboardBridgeWindow()))
        SendMessageW(window, WM_CLIPBOARD_TRANSFER, wParam, lParam);
}

// Gathers the list block by block and wakes EnsureRemoteFileList on the last one. A last block of
// length 0 is valid and just closes the list.
void ClipboardFileDataReceived(const uint8_t* data, uint32_t length, uint32_t last) {
    std::lock_guard<std::mutex> guard(g_stateLock);
    if (!g_context) return;
    if (length) RemoteListBuffer.append(data, length);
    if (!last) return;
    if (RemoteListBuffer.overflowed()) {
        LogPrint(LOG_ERROR, "Clipboard: the server's file list is larger than %u bytes\n", kSelectionLimit);
        // The event is still set below, so the waiting reader ends now with an empty list instead
        // of sitting out its timeout.
        RemoteListBuffer.clear();
    }
    if (length || last) SetEvent(g_context->listEvent);
}
