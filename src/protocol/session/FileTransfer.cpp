/*
 * Runs the client's side of file, folder, log and print transfers, and of the clipboard's file
 * contents. A request stores its names and direction and goes out with status 0; the server's
 * answers reach onTransfer, whose status picks the next step: a start opens the file or zip
 * stream, blocks then pass one at a time against a ready message, and an end or abort closes
 * everything. A second path, through onDownloadData, fetches spool files and saved files but
 * shares the same file, path and progress members. Clipboard blocks bypass that state and go to
 * RemoteReadState under its own lock.
 */
#include "protocol/session/FileTransfer.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/streams/ZelDirZipStream.h"
#include "foundation/streams/ZipStreams.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/ZelThread.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/XErrors.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "protocol/session/SessionControl.h"

std::atomic<bool> ProgressDialogShown{false};

namespace {

// One upload block must fit in the chunk buffer below, which nextUploadBlock fills directly.
constexpr uint32_t kUploadBlock = 131071;
constexpr uint32_t kChunkBuffer = 262144;
// Bytes before the names in a transfer message: four single bytes, an 8-byte value and three
// 4-byte lengths, 4 + 8 + 12 = 24.
constexpr size_t kFixed = 24;
constexpr const char* kTransferFolder = "File Transfer";

// Messages to the file transfer dialog.
enum : uint32_t {
    kDialogListingEnd = 1078,
    kDialogSize = 1079,
    kDialogProgress = 1080,
    kDialogUploadEnded = 1081,
    // The number after each of the rename, delete and listing messages is its failure form:
    // onTransferEnded adds the failed flag, so 1083 means renamed and 1084 not renamed. Keep those
    // successors free.
    kDialogRenameEnded = 1083,
    kDialogDeleteEnded = 1085,
    kDialogListingEnded = 1087,
    kDialogDownloadEnded = 1089,
    kDialogTransferFailed = 1082,
    kDialogCommand = 0x0111,  // WM_COMMAND
};
constexpr uint64_t kCommandListRemote = 554;

// The main window's message for a fetched spool file (its name in lParam).
constexpr uint32_t kSpoolFileDone = 1028;

// Clipboard sub-kinds of kind 5, and the largest block asked of the server.
enum : uint8_t { kClipOffered = 3, kClipList = 4, kClipContents = 5, kClipCleared = 6, kClipRequest = 7 };
constexpr uint32_t kClipboardBlock = 65280;

// Built byte by byte, so the field may be unaligned and the host's byte order does not matter: 01
// 02 00 00 gives 513.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

std::string Failed(const std::string& what, const std::string& why) { return FillText(SessionText(718), {what, why}); }

// The system's error numbers of the refusals the transfers make themselves.
enum : uint32_t {
    kErrorAccessDenied = 5,
    kErrorInvalidData = 13,
    kErrorFileExists = 80,
    kErrorInvalidName = 123,
    kErrorDirectory = 267,
};

// The system's text of an error number.
std::string ErrorText(uint32_t error) {
    const std::string text = TransferFileSystem().errorText(error);
    return text.empty() ? "Error " + std::to_string(error) + "." : text;
}

// The system's text of the file system's last failure; of `error` when no system call failed.
std::string FailureText(uint32_t error) {
    const uint32_t last = TransferFileSystem().lastError();
    return ErrorText(last ? last : error);
}

// The text of a zip stream's failure: a short write (string 830), the file system's failure, a
// name refused, or data that is not a whole archive.
std::string ZipFailureText(int32_t error) {
    if (error == kZipStreamError) return SessionText(830);
    if (error == kZipOpenError) return FailureText(kErrorAccessDenied);
    return ErrorText(error == kZipRefusedName ? kErrorInvalidName : kErrorInvalidData);
}

// Whether a folder's tree holds only plain files and real folders.
bool PlainTree(ZipFileSystem& files, const std::string& folder) {
    std::vector<ZipDirEntry> entries;
    // A folder that cannot be listed counts as not plain, which keeps DeleteDirectoryTree from
    // starting on it.
    if (!files.list(folder, &entries)) return false;
    for (const ZipDirEntry& entry : entries) {
        const std::string path = folder + "/" + entry.name;
        const ZipEntryKind kind = files.kind(path);
        if (kind == ZipEntryKind::Other || (kind == ZipEntryKind::Folder && !PlainTree(files, path))) return false;
    }
    return true;
}

// Bytes as a text-mode file takes them: each line feed written as carriage return and line feed.
std::string TextModeLines(const uint8_t* data, uint32_t length) {
    std::string text;
    text.reserve(length + length / 16);
    for (uint32_t i = 0; i < length; ++i) {
        // The text can be longer than the block: three bytes "a", line feed, "b" become four.
        // Progress therefore counts the received bytes and not those written.
        if (data[i] == '\n') text.push_back('\r');
        text.push_back(char(data[i]));
    }
    return text;
}

// Deletes depth first, as a folder has to be empty before it can go. The first failure ends the
// walk, and what was deleted up to then stays deleted.
bool RemoveTree(ZipFileSystem& files, const std::string& folder) {
    std::vector<ZipDirEntry> entries;
    if (!files.list(folder, &entries)) return false;
    for (const ZipDirEntry& entry : entries) {
        const std::string path = folder + "/" + entry.name;
        if (!(files.kind(path) == ZipEntryKind::Folder ? RemoveTree(files, path) : files.remove(path))) return false;
    }
    return files.removeFolder(folder);
}

}  // namespace

// Cancel is the default button. Without a message box hook the call returns 0, which is not OK, so
// a question that cannot be shown counts as refused.
bool TransferQuestion(const std::string& text) {
    constexpr uint32_t kOkCancel = 0x1, kWarning = 0x30, kSecondDefault = 0x100, kOk = 1;
    return messageBoxUtf8(text.c_str(), kOkCancel | kWarning | kSecondDefault) == int32_t(kOk);
}

// Here too a box that could not be shown returns 0 and counts as a no.
bool TransferAllowed(const std::string& text) {
    constexpr uint32_t kYesNo = 0x4, kWarning = 0x30, kYes = 6;
    return messageBoxUtf8(text.c_str(), kYesNo | kWarning) == int32_t(kYes);
}

void TransferWarning(const std::string& text) { messageBoxUtf8(text.c_str(), 0x30); }

bool DeleteDirectoryTree(const std::string& path) {
    ZipFileSystem& files = TransferFileSystem();
    // The order matters: the whole tree is checked before the first deletion, so a link or other
    // special entry deep inside leaves everything in place.
    return files.kind(path) == ZipEntryKind::Folder && PlainTree(files, path) && RemoveTree(files, path);
}

// Minimum age of a printed copy before the end of a later transfer may delete it, giving the
// printing program time to read the file.
std::chrono::milliseconds FileTransfer::PrintPause{3000};

FileTransfer::FileTransfer() : chunk_(new uint8_t[kChunkBuffer]) {}

FileTransfer::~FileTransfer() {
    // Closed before the copies are deleted; at destruction the copies go whatever their age.
    closeTransferFiles();
    deletePrintedCopies(true);
}

void FileTransfer::keepPrintedCopy(const std::string& path) {
    printedCopies_.emplace_back(path, std::chrono::steady_clock::now());
}

// Only takes the path off the list and leaves the file on disk; true tells the caller that it was
// a printed copy.
bool FileTransfer::takePrintedCopy(const std::string& path) {
    return std::erase_if(printedCopies_, [&](const auto& copy) { return copy.first == path; }) > 0;
}

void FileTransfer::deletePrintedCopies(bool all) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(printedCopies_, [&](const auto& copy) {
        // With the pause at 3000 ms, a copy kept 2 seconds ago stays listed for a later call and
        // one of 3 seconds goes now.
        if (!all && now - copy.second < PrintPause) return false;
        TransferFileSystem().remove(copy.first);
        return true;
    });
}

bool OneComponentName(const std::string& name) {
    std::string resolved;
    // The name must resolve to itself, so one that the zip rules would have to alter is refused
    // rather than silently changed. The slash test then turns down a path such as "a/b", which may
    // well be a valid archive entry.
    return ZipEntryNameSafe(name, &resolved) && resolved == name && name != "." && name.find('/') == std::string::npos;
}

// A request still waiting for its start has nothing open yet, which is why the starters test
// pending_ as well.
bool FileTransfer::open() const { return file_ || folderIn_ || folderOut_; }

void FileTransfer::folderProgress(const std::string& name, uint64_t total, uint64_t done) {
    TransferDialogFileName(name);
    TransferDialogMessage(kDialogProgress, done, total);
}

namespace {

// The keys of the user's own settings files (never the server's document); null when none could be
// made.
std::unique_ptr<cJSON, void (*)(cJSON*)> UserSettings() {
    std::unique_ptr<cJSON, void (*)(cJSON*)> own(cJSON_CreateObject(), cJSON_Delete);
    if (own) {
        LoadSettingsFile(own.get(), SETTINGS_USER);
        LoadSettingsFile(own.get(), SETTINGS_GLOBAL);
    }
    return own;
}

}  // namespace

int32_t FileTransfer::UserSetting(const char* key, int32_t defaultValue) {
    // The settings are read from the files again for each question, so a change the user makes
    // applies to the next transfer.
    const auto own = UserSettings();
    return own ? SettingsGetInt(own.get(), key, defaultValue) : defaultValue;
}

std::string FileTransfer::UserSettingText(const char* key, const char* defaultValue) {
    const auto own = UserSettings();
    // The returned string is built before the settings object is freed, so the result does not
    // point into it.
    return own ? SettingsGetString(own.get(), key, defaultValue) : defaultValue;
}

bool FileTransfer::ClientFolder(const char* folderName, std::string* folder) {
    ZipFileSystem& files = TransferFileSystem();
    *folder = LaunchStartDirectory();
    while (!folder->empty() && (folder->back() == '/' || folder->back() == '\\')) folder->pop_back();
    *folder += std::string("/") + folderName;
    // Something may exist under this name without being a folder, hence the separate kind check.
    // The warning then says "not a directory", or gives the system's reason when the folder could
    // not be made.
    const bool there = files.exists(*folder) || files.makeFolder(*folder);
    if (files.kind(*folder) != ZipEntryKind::Folder) {
        TransferWarning(Failed(*folder, there ? ErrorText(kErrorDirectory) : FailureText(kErrorDirectory)));
        return false;
    }
    return true;
}

bool FileTransfer::TransferFolderPath(const std::string& name, std::string* path, const char* folderName) {
    ZipFileSystem& files = TransferFileSystem();
    // The name may come from the server. Holding it to one component keeps the joined path
    // directly inside the transfer folder.
    if (!OneComponentName(name)) {
        TransferWarning(Failed(name, ErrorText(kErrorInvalidName)));
        return false;
    }
    std::string folder;
    if (!ClientFolder(folderName ? folderName : kTransferFolder, &folder)) return false;
    *path = folder + "/" + name;
    // An existing plain file or folder passes, and the caller decides about replacing it; a link
    // or other special entry is refused.
    if (files.exists(*path) && files.kind(*path) == ZipEntryKind::Other) {
        TransferWarning(Failed(*path, ErrorText(kErrorAccessDenied)));
        return false;
    }
    return true;
}

// Sends whatever the members hold at this moment, so direction, kind, names and value must be set
// before the call. The status is remembered even without a writer, and startReceiving and
// startUpload echo it when another transfer is open.
void FileTransfer::sendProxyFileTransfer(uint8_t status, const void* data, uint32_t length) {
    status_ = status;
    if (writer_)
        writer_->sendProxyFileTransfer(direction_, kind_, subKind_, status, value_, localName_, remoteName_, data,
                                       length);
}

// Sets up the state that the answer will be matched against. The local path is kept a second time
// in pendingLocal_ because onTransfer overwrites localName_ with the server's text, and the user's
// own choice must stand when the start arrives.
void FileTransfer::requestTransfer(uint8_t direction, uint8_t kind, uint8_t subKind, const std::string& localPath,
                                   const std::string& remotePath, char typeLetter) {
    cancelled_ = false;
    downloadActive_ = 0;
    direction_ = direction;
    kind_ = kind;
    subKind_ = subKind;
    value_ = 0;
    localName_ = localPath;
    remoteName_ = remotePath;
    pendingLocal_ = localPath;
    pending_ = true;
    pendingDirection_ = direction;
    typeLetter_ = typeLetter;
    // A window left from a cancelled download goes; the starter makes the new one.
    progress_.reset();
    sendProxyFileTransfer(0);
}

void FileTransfer::startProgress(uint64_t total) {
    // Shows the last path component: "logs/a.txt" gives "a.txt". Without a separator npos + 1
    // wraps to 0 and the whole name is shown.
    if (progress_) progress_->startFile(remoteName_.substr(remoteName_.find_last_of("/\\") + 1), total);
}

bool FileTransfer::requestProxyLog(const std::string& localPath) {
    if (running() || pending_) return false;
    // Opened with the shell when it has arrived; written in text mode unless the host runs Windows.
    startDownload(localPath, "kvlproxylog.txt", kKindLog, 1, 0);
    currentPath_ = localPath;
    // Made after startDownload, since the request drops any earlier progress window.
    progress_.reset(CreateTransferProgress(this));
    startProgress(0);
    return true;
}

void FileTransfer::startDownload(const std::string& localPath, const std::string& remotePath, uint8_t kind,
                                 uint8_t subKind, uint64_t value) {
    // Nor while a request of this client waits for its start: that start would fill this file.
    if (open() || pending_) return;
    // A print download's class.
    requestTransfer(kDownload, kind, subKind, localPath, remotePath, subKind == 2 ? char(value) : 0);
    value_ = value;
}

void FileTransfer::startUpload(const std::string& localPath, const std::string& remotePath, uint8_t kind) {
    if (open() || pending_) return;
    requestTransfer(kUpload, kind, 0, localPath, remotePath, 0);
}

// Leaves currentPath_ and wroteFile_ alone, so a caller can close first and delete the partial
// file afterwards. The result of closing a folder stream is lost here; finished() closes that
// stream itself to get it.
void FileTransfer::closeTransferFiles() {
    if (file_) file_->close();
    file_.reset();
    if (folderIn_) folderIn_->close();
    folderIn_.reset();
    folderOut_.reset();
    readDownload_ = false;
}

void FileTransfer::deleteWritten() {
    // Only the file this transfer created goes; a folder download is never deleted.
    if (wroteFile_ && kind_ != kKindFolder && !currentPath_.empty()) TransferFileSystem().remove(currentPath_);
    wroteFile_ = false;
}

// Finds a free name by numbering: "report.tar.gz" becomes "report.tar (1).gz", as just the last
// dot splits off an extension, and ".profile" becomes ".profile (1)" because a leading dot does
// not count. Gives up with a warning after 999.
bool FileTransfer::NewTransferFolderPath(const std::string& name, std::string* path, const char* folderName) {
    if (!TransferFolderPath(name, path, folderName)) return false;
    ZipFileSystem& files = TransferFileSystem();
    if (!files.exists(*path)) return true;
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension = stem.size() == name.size() ? std::string() : name.substr(stem.size());
    // The path ends with the name, so cutting that many characters leaves the folder with its
    // slash.
    const std::string folder = path->substr(0, path->size() - name.size());
    for (int n = 1; n < 1000; ++n) {
        *path = folder + stem + " (" + std::to_string(n) + ")" + extension;
        if (!files.exists(*path)) return true;
    }
    TransferWarning(Failed(name, ErrorText(kErrorFileExists)));
    return false;
}

// Starts a read outside the request and start exchange: no start message is awaited, and the
// blocks come to onDownloadData. The file is marked temporary, so closing the progress window
// before the end deletes what was fetched. Refused while another transfer runs.
bool FileTransfer::startSpoolRead(const std::string& remotePath, const std::string& localPath, char typeLetter) {
    if (running()) return false;
    cancelled_ = false;
    pending_ = false;
    direction_ = kDownload;
    kind_ = 1;
    subKind_ = 0;
    value_ = 0;
    transferSize_ = 0;
    bytesDone_ = 0;
    saveFileName_ = remotePath;
    currentPath_ = localPath;
    typeLetter_ = typeLetter;
    wroteFile_ = false;
    readDownload_ = true;
    // Makes onDownloadData take the first 8-byte block as the file's size.
    readSizeCame_ = false;
    downloadActive_ = 1;
    temporary_ = true;
    progress_.reset(SettingsGetInt("ShowPrintingProgress", 1) ? CreateTransferProgress(this) : nullptr);
    if (writer_) writer_->sendProxyFileRead(remotePath, 1);
    return true;
}

// Does nothing for other transfers. The file is closed before it is deleted, and the path is
// cleared last because deleteWritten needs it.
void FileTransfer::dropTemporaryFile() {
    if (!temporary_) return;
    temporary_ = false;
    closeTransferFiles();
    deleteWritten();
    downloadActive_ = 0;
    currentPath_.clear();
}

void FileTransfer::closeProgress() {
    dropTemporaryFile();
    progress_.reset();
}

// Ends the transfer from this side and tells both the server and the dialog. The cancelled flag
// makes blocks still on their way go unanswered. The partial file is deleted after closing and
// while currentPath_ still names it; refusals pass false, a failed write passes true.
void FileTransfer::cancelFileTransfer(bool deletePartial) {
    cancelled_ = true;
    pending_ = false;
    downloadActive_ = 0;
    temporary_ = false;
    closeTransferFiles();
    if (deletePartial && direction_ == kDownload) deleteWritten();
    sendProxyFileTransfer(kCancelled);
    TransferDialogMessage(direction_ == kDownload ? kDialogDownloadEnded : kDialogUploadEnded, 0, transferSize_);
    currentPath_.clear();
    // Hidden at once; deleted at the transfer's end (its Cancel button may be what called).
    if (progress_) progress_->close();
}

// True means that the transfer has already been refused and cancelled, so the caller just returns.
// With any limit set a folder is refused outright.
bool FileTransfer::overSizeLimit(const std::string& path) {
    // Megabytes; 0 is no limit. A folder's size is not known before it is sent.
    const int64_t limit = SettingsGetInt("ClientNodeFileTransferMaxSize", 0);
    if (limit <= 0) return false;
    if (kind_ == kKindFolder) {
        refuse(FillText(SessionText(743), {path}));
        return true;
    }
    // A limit of 100 allows up to 104857600 bytes, that size included. The product is formed in 64
    // bits, so limits of 4096 MB and more do not wrap.
    if (transferSize_ <= uint64_t(limit) * 1048576u) return false;
    refuse(FillText(SessionText(742), {std::to_string(limit), path}));
    return true;
}

// For steps that fail before data has moved: warns, then cancels without deleting a file.
void FileTransfer::refuse(const std::string& text) {
    TransferWarning(text);
    cancelFileTransfer(false);
}

uint8_t FileTransfer::onTransfer(const uint8_t* p, uint32_t length) {
    // The name lengths are read as signed so that negative ones can be refused, and the sum is
    // formed in 64 bits so it cannot wrap. With names of 5 and 7 bytes and 100 bytes of data the
    // payload needs at least 24 + 5 + 7 + 100 = 136.
    const int32_t l1 = int32_t(Le32(p + 12)), l2 = int32_t(Le32(p + 16));
    const uint32_t d = Le32(p + 20);
    // Names and data only from within the payload.
    if (l1 < 0 || l2 < 0 || uint64_t(kFixed) + uint64_t(l1) + uint64_t(l2) + d > length) return kvlc::BadLength;
    const uint8_t direction = p[0], kind = p[1], subKind = p[2], status = p[3];
    const uint64_t value = Le64(p + 4);
    const std::string first(reinterpret_cast<const char*>(p + kFixed), size_t(l1));
    const std::string second(reinterpret_cast<const char*>(p + kFixed + l1), size_t(l2));
    const uint8_t* data = p + kFixed + l1 + l2;
    // The clipboard's traffic runs beside a transfer and leaves its state alone.
    if (kind == kKindClipboard) {
        clipboardMessage(subKind, value, first, data, d);
        return 0;
    }
    // The message's fields become the current state, because every reply sends them back through
    // sendProxyFileTransfer.
    direction_ = direction;
    kind_ = kind;
    subKind_ = subKind;
    status_ = status;
    value_ = value;
    localName_ = first;
    remoteName_ = second;
    switch (status) {
        case kAnnounce: announce(data, d); return 0;
        case kCloseDialog: TransferDialogMessage(0x0010 /* WM_CLOSE */, 0, 0); return 0;
        case kExists: {
            std::string shown = remoteName_;
            // The server names a folder by its archive: "docs.zip" is shown as "docs". The stored
            // name keeps the ending for the reply.
            if (kind == kKindFolder) shown = shown.substr(0, shown.rfind(".zip"));
            if (TransferQuestion(FillText(SessionText(kind == kKindFolder ? 735 : 720), {shown}))) {
                sendProxyFileTransfer(kOverwrite);
            } else {
                pending_ = false;
                closeTransferFiles();
                progress_.reset();
                TransferDialogMessage(direction == kDownload ? kDialogDownloadEnded : kDialogUploadEnded, 0, value);
            }
            return 0;
        }
        case kStart:
        case kHostStart: {
            cancelled_ = false;
            transferSize_ = value;
            // A start that answers no request of this client is the host's own: asked like status 10.
            const bool hostStarted = status == kHostStart || !pending_ || direction != pendingDirection_;
            pending_ = false;
            // A spool class comes only with this client's own print request.
            if (hostStarted) typeLetter_ = 0;
            // The progress window is the client's own download's.
            if (hostStarted || direction != kDownload) progress_.reset();
            if (direction == kDownload)
                startReceiving(hostStarted);
            else
                startUpload(hostStarted);
            return 0;
        }
        case kData:
            // After a cancel the block is neither written nor acknowledged.
            if (!cancelled_) receiveBlock(data, d);
            return 0;
        case kReady:
            if (!cancelled_) nextUploadBlock();
            return 0;
        case kAborted: aborted(); return 0;
        case kFinished: finished(); return 0;
        // An unknown status is echoed, so the exchange does not stall on it.
        default: sendProxyFileTransfer(status); return 0;
    }
}

bool FileTransfer::askHostDownload(std::string* path) {
    // Asked with the full local path when the server names it: a plain download always, an open
    // one while "PromptToOpenRemoteFile" is on, a print one unless the user's own settings turn the
    // question off. A name "?" is asked first and then chosen in the save dialog.
    const bool choose = localName_ == "?";
    const bool folder = kind_ == kKindFolder;
    const bool opening = subKind_ == 1;
    // A server-given name is checked before the user is asked, so the question shows the real
    // target path.
    if (!choose && !TransferFolderPath(localName_, path)) return false;
    const bool ask = opening ? UserSetting("PromptToOpenRemoteFile", 1) != 0
                             : subKind_ == 0 || UserSetting("InsecureAutomaticFileTransfer", 0) == 0;
    const std::string question = opening  ? FillText(SessionText(740), {remoteName_}) + (choose ? "" : "\n" + *path)
                                 : choose ? FillText(SessionText(folder ? 748 : 726), {remoteName_})
                                          : FillText(SessionText(folder ? 738 : 725), {remoteName_, *path});
    if (ask && !TransferAllowed(question)) return false;
    if (!choose) return true;
    *path = remoteName_.substr(remoteName_.rfind('/') + 1);
    // The dialog starts from the last component of the remote name and replaces it with the user's
    // choice; false when no path was chosen.
    return TransferAskSavePath(SessionText(folder ? 125 : 121), path);
}

// Opens the target and then sends ready, which asks for the first block. Each way out before that
// either cancels or, when another transfer is open, echoes the status and leaves that transfer's
// file alone.
void FileTransfer::startReceiving(bool hostStarted) {
    std::string path = pendingLocal_;  // the client's own request: the user's choice stands
    if (hostStarted && !askHostDownload(&path)) {
        cancelFileTransfer(false);
        return;
    }
    if (open()) {
        sendProxyFileTransfer(status_);
        return;
    }
    // The size limit applies to the host's own transfers; a download the user asked for is not
    // limited, nor is a log.
    if (hostStarted && kind_ != kKindLog && overSizeLimit(path)) return;
    currentPath_ = path;
    ZipFileSystem& files = TransferFileSystem();
    if (kind_ == kKindFolder) {
        if (files.exists(path)) {
            if (files.kind(path) != ZipEntryKind::Folder) return refuse(Failed(path, ErrorText(kErrorDirectory)));
            if (!TransferQuestion(FillText(SessionText(735), {path}))) {
                cancelFileTransfer(false);
                return;
            }
            // Replaced only after the user's OK, and never through a link.
            if (!DeleteDirectoryTree(path)) return refuse(Failed(path, FailureText(kErrorAccessDenied)));
        }
        if (!files.makeFolder(path)) return refuse(Failed(path, FailureText(kErrorAccessDenied)));
        folderIn_ = std::make_unique<ZipToDirStream>(&files);
        // The stream calls back with this object's pointer. It is owned by this object and reset
        // in closeTransferFiles, so it does not outlive the pointer.
        folderIn_->setProgress(
            [](void* user, const char* name, uint64_t size, uint64_t done, int32_t) {
                static_cast<FileTransfer*>(user)->folderProgress(name ? name : "", size, done);
            },
            this);
        if (folderIn_->open(path) != 0) {
            folderIn_.reset();
            return refuse(Failed(path, ErrorText(kErrorDirectory)));
        }
    } else {
        if (files.exists(path)) {
            if (files.kind(path) != ZipEntryKind::File) return refuse(Failed(path, ErrorText(kErrorAccessDenied)));
            // Only a plain download asks before it replaces a file; those to be opened or printed
            // overwrite it without this question.
            if (subKind_ == 0 && !TransferQuestion(FillText(SessionText(720), {path}))) {
                cancelFileTransfer(false);
                return;
            }
        }
        file_ = files.create(path);
        if (!file_) return refuse(Failed(path, FailureText(kErrorAccessDenied)));
        // Set only once the file has really been created. Otherwise deleteWritten could remove a
        // file that was there before and that this transfer never opened.
        wroteFile_ = true;
        // A new file in a printed copy's place is no longer that copy.
        std::erase_if(printedCopies_, [&](const auto& copy) { return copy.first == path; });
    }
    bytesDone_ = 0;
    startProgress(transferSize_);
    TransferDialogMessage(kDialogSize, 0, transferSize_);
    sendProxyFileTransfer(kReady);
}

void FileTransfer::receiveBlock(const uint8_t* data, uint32_t length) {
    bytesDone_ += length;
    // A folder reports progress per unpacked entry through its stream's callback, so the raw
    // archive bytes are not shown here.
    if (kind_ != kKindFolder) {
        if (progress_) progress_->addProgress(length);
        TransferDialogFileName(remoteName_);
        TransferDialogMessage(kDialogProgress, bytesDone_, transferSize_);
    }
    bool written = true;
    int32_t folderError = 0;
    if (file_ && kind_ == kKindLog && !WindowsDesktopFlag) {
        const std::string text = TextModeLines(data, length);
        written = file_->write(text.data(), text.size());
    } else if (file_) {
        written = file_->write(data, length);
    } else if (folderIn_) {
        // A negative result is a failure whose code is kept for the message, since the cancel
        // below destroys the stream.
        folderError = folderIn_->write(data, length) >= 0 ? 0 : folderIn_->error();
        written = folderError == 0;
    }
    if (written) {
        sendProxyFileTransfer(kReady);
        return;
    }
    const std::string why = folderError ? ZipFailureText(folderError) : SessionText(830);
    // The name first: the cancel may let the manager start its next transfer.
    const std::string name = remoteName_;
    const bool log = kind_ == kKindLog;
    cancelFileTransfer(true);
    progress_.reset();
    TransferWarning(log ? SessionText(354) : Failed(name, why));
}

// Checks consent, then the kind of the path, then whether something is open, and only after that
// opens the source. For the client's own request the stored path is used and no consent is asked.
void FileTransfer::startUpload(bool hostStarted) {
    std::string path;
    if (!hostStarted) {
        path = pendingLocal_;
    } else if (!TransferFolderPath(localName_, &path)) {
        cancelFileTransfer(false);
        return;
    }
    ZipFileSystem& files = TransferFileSystem();
    const bool folder = kind_ == kKindFolder;
    if (hostStarted) {
        if (UserSetting("InsecureAutomaticFileTransfer", 0) == 0 &&
            !TransferAllowed(FillText(SessionText(folder ? 737 : 724), {path}))) {
            cancelFileTransfer(false);
            return;
        }
    }
    if (files.kind(path) != (folder ? ZipEntryKind::Folder : ZipEntryKind::File))
        return refuse(Failed(path, folder ? " Directory does not exist." : " File does not exist."));
    if (open()) {
        sendProxyFileTransfer(status_);
        return;
    }
    currentPath_ = path;
    if (folder) {
        try {
            folderOut_ = std::make_unique<ZelDirZipStream>(&files, path);
        } catch (LibraryException* e) {
            // This exception is thrown as a pointer, so the catcher has to delete it.
            delete e;
            return refuse(Failed(path, FailureText(kErrorDirectory)));
        }
        folderOut_->setProgress([this](const std::string& name, uint64_t total, uint64_t done, uint32_t) {
            folderProgress(name, total, done);
        });
        // A folder is zipped while it is being sent, so its total is unknown and shown as 0.
        transferSize_ = 0;
    } else {
        file_ = files.openRead(path);
        if (!file_) return refuse(Failed(path, FailureText(kErrorAccessDenied)));
        transferSize_ = files.size(path);
    }
    bytesDone_ = 0;
    // Comes after opening because the size is known only now; a refusal cancels, which closes the
    // source again.
    if (hostStarted && overSizeLimit(path)) return;
    TransferDialogMessage(kDialogSize, 0, transferSize_);
    nextUploadBlock();
}

// Sends one block per ready message, so the server sets the pace. With full reads, a file of
// 300000 bytes goes out as 131071, 131071 and 37858 bytes, and the next ready finds nothing left
// and sends finished.
void FileTransfer::nextUploadBlock() {
    status_ = kData;
    int64_t n = -1;
    if (file_)
        n = file_->read(chunk_.get(), kUploadBlock);
    else if (folderOut_)
        n = folderOut_->read(chunk_.get(), kUploadBlock);  // 0 at the end, negative on an error
    if (n > 0) {
        bytesDone_ += uint64_t(n);
        if (kind_ != kKindFolder) {
            TransferDialogFileName(localName_);
            TransferDialogMessage(kDialogProgress, bytesDone_, transferSize_);
        }
        sendProxyFileTransfer(kData, chunk_.get(), uint32_t(n));
        return;
    }
    closeTransferFiles();
    currentPath_.clear();
    sendProxyFileTransfer(kFinished);
    TransferDialogMessage(direction_ == kDownload ? kDialogDownloadEnded : kDialogUploadEnded, 0, transferSize_);
    // The manager lists the remote folder again to show what arrived.
    if (direction_ == kUpload) TransferDialogMessage(kDialogCommand, kCommandListRemote, 0);
}

void FileTransfer::aborted() {
    pending_ = false;
    // A cancel by the user also leads to an abort message, and then no warning is due.
    if (!cancelled_) TransferWarning(SessionText(722));
    closeTransferFiles();
    closeProgress();
    // Must follow the closing and precede the clearing of currentPath_, as the path names the file
    // to delete.
    if (direction_ == kDownload) deleteWritten();
    currentPath_.clear();
    TransferDialogMessage(direction_ == kDownload ? kDialogDownloadEnded : kDialogUploadEnded, 0, 0);
}

void FileTransfer::finished() {
    const bool folder = folderIn_ != nullptr;
    int32_t folderError = 0;
    // Closed here first because closeTransferFiles throws the result away, and the close is what
    // shows whether the archive was whole.
    if (folder) folderError = folderIn_->close();
    closeTransferFiles();
    progress_.reset();
    TransferDialogMessage(direction_ == kDownload ? kDialogDownloadEnded : kDialogUploadEnded, 0, 0);
    if (folderError) TransferWarning(Failed(currentPath_, ZipFailureText(folderError)));
    // The file is closed by now, so another program can read it. The path and wroteFile_ are
    // cleared only afterwards, as openOrPrint uses both.
    if (direction_ == kDownload && !folder && !folderError && (subKind_ == 1 || subKind_ == 2) && !currentPath_.empty())
        openOrPrint();
    wroteFile_ = false;
    currentPath_.clear();
    // Deletes older printed copies; the one just handed to the printer stays until PrintPause has
    // passed.
    deletePrintedCopies(false);
}

uint8_t FileTransfer::onTransferEnded(const uint8_t* p, uint32_t length) {
    const uint8_t kind = p[0], state = p[1];
    // Negative lengths count as zero here instead of failing. The texts start at byte 10, after
    // two single bytes and two 4-byte lengths, so lengths 3 and 4 need 17 bytes.
    const int32_t l1 = int32_t(Le32(p + 2)), l2 = int32_t(Le32(p + 6));
    const uint64_t n1 = l1 > 0 ? uint64_t(l1) : 0, n2 = l2 > 0 ? uint64_t(l2) : 0;
    if (10 + n1 + n2 > length) return kvlc::BadLength;
    const bool failed = state == 1;
    if (failed) {
        const std::string name = n1 ? std::string(reinterpret_cast<const char*>(p + 10), n1) : "unknown file";
        const std::string error = n2 ? std::string(reinterpret_cast<const char*>(p + 10 + n1), n2) : "unknown error";
        // A failed listing is not shown in a box; its text is kept in listingFailure_, and the
        // dialog gets the failure message below.
        if (kind == 4)
            listingFailure_ = name + ": " + error;
        else
            TransferWarning(FillText(SessionText(718), {name, error}));
    }
    switch (kind) {
        case 0:
        case 1:
            // Only a failed transfer (kinds 0 and 1) ends the transfer (a failed rename, delete or
            // listing leaves a running one alone); the manager learns of a kind-1 failure first, so
            // that its batch ends there rather than going on at the end message.
            if (!failed) break;
            // Blocks still on their way are not taken (nor acknowledged), and a late end opens or
            // prints nothing.
            pending_ = false;
            cancelled_ = true;
            closeTransferFiles();
            closeProgress();
            currentPath_.clear();
            if (kind == 1) TransferDialogMessage(kDialogTransferFailed, 0, 0);
            TransferDialogMessage(direction_ == kDownload ? kDialogDownloadEnded : kDialogUploadEnded, 0, 0);
            break;
        case 2: TransferDialogMessage(kDialogRenameEnded + failed, 0, 0); break;
        case 3: TransferDialogMessage(kDialogDeleteEnded + failed, 0, 0); break;
        case 4: TransferDialogMessage(kDialogListingEnded + failed, 0, 0); break;
        default: break;
    }
    return 0;
}

namespace {

// A name field: its bytes up to the first zero byte.
std::string NameText(const uint8_t* p, size_t n) {
    // An empty field is not searched, and a field without a zero byte is taken at its full length.
    const void* zero = n ? memchr(p, 0, n) : nullptr;
    return std::string(reinterpret_cast<const char*>(p), zero ? size_t(static_cast<const uint8_t*>(zero) - p) : n);
}

// The decimal number a text begins with (0 without digits; saturates).
uint64_t Decimal(const std::string& text) {
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const uint64_t next = n * 10 + uint64_t(c - '0');
        // Unsigned overflow wraps, and then dividing by ten no longer gives back the previous
        // number.
        if (next / 10 != n) return UINT64_MAX;
        n = next;
    }
    return n;
}

}  // namespace

// An entry has an 8-byte size, a 4-byte name length, a type byte and the name from byte 13. An
// empty payload or a name length of 0 ends the listing.
uint8_t FileTransfer::onListingEntry(const uint8_t* p, uint32_t length) {
    if (length == 0 || (length >= 12 && Le32(p + 8) == 0)) {
        TransferDialogMessage(kDialogListingEnd, 0, 0);
        return 0;
    }
    if (length < 13 || uint64_t(13) + Le32(p + 8) > length) return kvlc::BadLength;
    const std::string name = NameText(p + 13, Le32(p + 8));
    const uint8_t type = p[12];
    if (type == 2) {
        // The listed path; a drive's path as well when the server named drives.
        const char first = name.empty() ? 0 : name[0];
        const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
        // Clearing bit 0x20 makes an ASCII letter upper case: for "c:\" the drive is 'C' and the
        // current path "c:". Without a drive list from the server no drive is passed.
        const char drive = !driveList_.empty() && letter ? char(first & ~0x20) : 0;
        std::string current = name;
        while (!current.empty() && (current.back() == '\\' || current.back() == '/')) current.pop_back();
        // Trimming would leave nothing of the root path, so "/" is put back.
        if (current.empty() && first == '/') current = "/";
        TransferListingPath(current, drive, name);
        return 0;
    }
    // The name carries its number in front: "12_my_file.txt" gives number 12 and name
    // "my_file.txt", since only the first underscore separates. An entry without an underscore is
    // skipped.
    const size_t underscore = name.find('_');
    if (underscore == std::string::npos) return 0;
    TransferListingEntry entry;
    entry.name = name.substr(underscore + 1);
    entry.number = Decimal(name.substr(0, underscore));
    entry.size = Le64(p);
    entry.type = type;
    AddTransferListingEntry(entry);
    return 0;
}

uint8_t FileTransfer::onSpoolEntry(const uint8_t* p, uint32_t length) {
    if (length == 0) {
        PrintSpoolListEnded();
        return 0;
    }
    if (length < 9) return kvlc::BadLength;
    // The name field starts at byte 9, after two 4-byte numbers and one letter. A negative length
    // is refused before it could become a huge size.
    const int32_t n = int32_t(Le32(p + 4));
    if (n < 0 || uint64_t(9) + uint64_t(n) > length) return kvlc::BadLength;
    // The whole name field: the name, a NUL, then the file's time.
    AddPrintSpoolEntry(Le32(p), std::string(reinterpret_cast<const char*>(p + 9), size_t(n)), char(p[8]));
    return 0;
}

uint8_t FileTransfer::onSaveFileOffer(const uint8_t* p, uint32_t length, std::string* name) {
    if (length < 4) return kvlc::BadLength;
    const uint32_t n = Le32(p);
    if (uint64_t(4) + n > length) return kvlc::BadLength;
    *name = NameText(p + 4, n);
    return 0;
}

void FileTransfer::onSaveFileChosen(const std::string& path, const std::string& remote) {
    // The name is the running read's until this download starts (a spool read acknowledges by it).
    if (path.empty() || running()) return;
    saveFileName_ = remote;
    transferSize_ = 0;
    startDownload(path, remote, 2, 0, 0);
    currentPath_ = path;
    // Sends the data of this download through onDownloadData, which creates the file at the chosen
    // path on the first real block.
    readDownload_ = true;
    readSizeCame_ = false;
    // Has to follow startDownload, because its request drops the progress window.
    progress_.reset(CreateTransferProgress(this));
    startProgress(0);
}

void ZelDispatcher::requestProxyLog(const std::string& localPath) {
    // Guards the transfer against the other threads that use it. The mutex is recursive, so a
    // caller that already holds it can come in.
    std::lock_guard<std::recursive_mutex> lock(batchLock);
    if (!transfer) return;
    transfer->setWriter(requestWriter);
    transfer->requestProxyLog(localPath);
}

// Needs no transfer object, just a writer; without one the request is dropped.
void ZelDispatcher::requestProxyFileDelete(const std::string& remotePath, uint32_t number) {
    if (WQPRequestWriter* writer = requestWriter)
        writer->push(new XMorvoProxyFileDelete(writer->majorOpcode(), remotePath, number));
}

void onSaveFileChosen(SaveFileResult* record) {
    ModalDialogActive.store(false);
    if (!record) return;
    // Owns the record from here on, so it is freed on every way out.
    std::unique_ptr<SaveFileResult> owned(record);
    auto* dispatcher = static_cast<ZelDispatcher*>(record->dispatcher);
    ZelThread* thread = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(dispatcher->batchLock);
        if (dispatcher->transfer) {
            dispatcher->transfer->setWriter(dispatcher->requestWriter);
            dispatcher->transfer->onSaveFileChosen(record->path, record->suggested);
        }
        // Swapped out under the lock, so only one caller can get the thread object; it is deleted
        // after the lock is released.
        std::swap(thread, dispatcher->saveFileThread);
    }
    delete thread;  // its thread has handed over the record and ends
}

bool FileTransfer::openReadFile() {
    // Only into the path the user chose for this download, never into another transfer's file.
    if (!readDownload_ || currentPath_.empty() || direction_ != kDownload || folderIn_ || folderOut_) return false;
    // Called for each block; the file is created on the first one and kept open for the rest.
    if (file_) return true;
    file_ = TransferFileSystem().create(currentPath_);
    if (!file_) {
        TransferWarning(Failed(currentPath_, FailureText(kErrorAccessDenied)));
        // Once creation has failed, later blocks are refused by the first check, so the warning is
        // not repeated for each of them.
        readDownload_ = false;
        downloadActive_ = 0;
        currentPath_.clear();
        return false;
    }
    wroteFile_ = true;
    return true;
}

// Takes the blocks of a read: a 4-byte length comes first and the data starts at byte 8. The size
// comes first, then data blocks, each written and answered to ask for more, and a block of length
// 0 ends the file.
uint8_t FileTransfer::onDownloadData(const uint8_t* p, uint32_t length) {
    if (length < 8) return kvlc::BadLength;
    const uint32_t l = Le32(p);
    if (l != 0 && uint64_t(8) + l > length) return kvlc::BadLength;
    const bool spool = saveFileName_.compare(0, 7, "/spool/") == 0;
    // Only the first block of 8 bytes is the size; with the flag set, a later one of that length
    // is ordinary file data.
    if (!readSizeCame_ && l == 8) {
        readSizeCame_ = true;
        transferSize_ = Le64(p + 8);
        if (progress_) progress_->startFile(saveFileName_.substr(saveFileName_.find_last_of("/\\") + 1), transferSize_);
        return 0;
    }
    if (l == 0) {
        // A file whose size came but no data block is empty, not missing: it is made.
        if (readSizeCame_) openReadFile();
        temporary_ = false;
        progress_.reset();
        if (readDownload_ && file_) file_->close();
        // The file is released only if this read owns it; an end message without a read must not
        // close another transfer's file.
        if (readDownload_) file_.reset();
        // Posted after the file is closed, so the main window's handler finds it complete.
        if (spool) PostMainWindowTexts(kSpoolFileDone, std::string(), saveFileName_);
        readDownload_ = false;
        readSizeCame_ = false;
        downloadActive_ = 0;
        wroteFile_ = false;
        currentPath_.clear();
        return 0;
    }
    if (!openReadFile()) return 0;
    if (progress_) progress_->addProgress(l);
    if (!file_->write(p + 8, l)) {
        // The read stops; the part fetched goes.
        closeTransferFiles();
        deleteWritten();
        temporary_ = false;
        progress_.reset();
        downloadActive_ = 0;
        currentPath_.clear();
        TransferWarning(SessionText(354));
    }
    // Also reached after a failed write, when downloadActive_ is already 0 and goes out that way.
    if (writer_) writer_->sendProxyFileRead(spool ? "/spool/" : currentPath_, downloadActive_);
    return 0;
}

void FileTransfer::clipboardMessage(uint8_t subKind, uint64_t value, const std::string& first, const uint8_t* data,
                                    uint32_t length) {
    const uint32_t number = uint32_t(value);
    switch (subKind) {
        case kClipOffered: PostClipboardMessage(1, 0); return;
        case kClipCleared: PostClipboardMessage(2, 0); return;
        case kClipList: ClipboardFileDataReceived(data, length, number); return;
        case kClipRequest:
            // The server asks for one of this clipboard's files: its number, then the byte count.
            SendClipboardMessage(4, intptr_t(uint32_t(Decimal(first))));
            PostClipboardMessage(3, intptr_t(number));
            return;
        case kClipContents: break;
        default: return;
    }
    RemoteReadState* read = ClipboardContents();
    if (!read) return;
    bool signal = false;
    uint32_t ask = 0, index = 0;
    {
        // The reading side shares this state, so the block is stored under the lock. The index is
        // copied out, and the request and the signal follow after the lock is released.
        std::lock_guard<std::mutex> guard(read->lock);
        signal = read->receive(number, data, length, &ask);
        index = uint32_t(read->currentIndex);
    }
    if (ask) requestClipboardFileContents(index, ask);
    // When the signal is not taken, the received bytes are thrown away and the memory is given
    // back.
    if (signal && !SignalClipboardContents()) {
        std::lock_guard<std::mutex> guard(read->lock);
        read->buffer.clear();
        read->buffer.shrink_to_fit();
    }
}

// Prepares a read of `length` bytes of which `first` have been asked for. It overwrites owed, so
// an earlier read with bytes outstanding has to go through abandon() first.
void RemoteReadState::begin(uint32_t length, uint32_t first) {
    readLength = length;
    buffer.assign(length, 0);
    contentsLength = 0;
    // A request past the file's end brings only what is left of it.
    owed = std::min(first, length);
}

// Remembers the bytes still owed to a read given up, so that receive() can tell them from the
// answer to the next read. The list stays in the order of asking, and successive reads of the same
// file are added together.
void RemoteReadState::abandon() {
    if (owed && currentIndex >= 0) {
        if (!stale_.empty() && stale_.back().index == currentIndex)
            stale_.back().bytes += owed;
        else
            stale_.push_back({currentIndex, owed});
    }
    owed = 0;
}

uint64_t RemoteReadState::staleBytes() const {
    uint64_t bytes = 0;
    for (const Stale& s : stale_) bytes += s.bytes;
    return bytes;
}

bool RemoteReadState::receive(uint32_t index, const uint8_t* data, uint32_t length, uint32_t* ask) {
    *ask = 0;
    // Answers come in the order asked: a block of a later file shows that an abandoned read's
    // bytes will not come; a block of its file is (part of) them and dropped whole.
    while (!stale_.empty() && stale_.front().index != int32_t(index)) stale_.erase(stale_.begin());
    if (!stale_.empty()) {
        Stale& front = stale_.front();
        // With 1000 bytes outstanding for file 5, blocks of 600 and 400 are both dropped, and the
        // next block of file 5 counts for the current read. The minimum keeps the count from going
        // below zero.
        front.bytes -= std::min<uint64_t>(length, front.bytes);
        // An empty answer also ends the entry, because nothing more follows for that request.
        if (length == 0 || front.bytes == 0) stale_.erase(stale_.begin());
        return false;
    }
    if (currentIndex < 0 || int32_t(index) != currentIndex) {
        if (length)
            LogPrint(LOG_WARN, "Clipboard: %u bytes of file %u, which is not being read, dropped\n", length, index);
        return false;
    }
    // An empty answer to the current read means no contents: the read is finished with length 0
    // and the waiting side is signalled.
    if (length == 0) {
        contentsLength = 0;
        owed = 0;
        return true;
    }
    // Never more than was asked for, the read wants and its buffer holds.
    const uint32_t limit = uint32_t(std::min<uint64_t>(readLength, buffer.size()));
    const uint32_t have = std::min(contentsLength, limit);
    // Three bounds at once: what arrived, what was asked for and what the buffer still has room
    // for. The copy below relies on the last one.
    const uint32_t take = std::min({length, owed, limit - have});
    if (take < length) LogPrint(LOG_WARN, "Clipboard: %u bytes beyond what was asked dropped\n", length - take);
    if (take == 0) return false;
    memcpy(buffer.data() + have, data, take);
    contentsLength = have + take;
    owed -= take;
    // Example: a read of 100000 bytes first asks for 65280. When they are in, owed is 0 and the
    // remaining 34720 are asked for; when those arrive the read is full, offset moves on by 100000
    // and the reader is signalled.
    if (contentsLength >= limit) {
        offset += limit;
        owed = 0;
        return true;
    }
    // The rest of an answer sent in several blocks is still to come.
    if (owed) return false;
    *ask = owed = std::min(limit - contentsLength, kClipboardBlock);
    return false;
}

void FileTransfer::announce(const uint8_t* data, uint32_t length) {
    cancelled_ = false;
    lastLocal_ = localName_;
    lastRemote_ = remoteName_;
    // An announcement without data keeps the drive list already known.
    if (length) {
        driveList_.clear();
        for (uint32_t at = 0; at < length;) {
            const std::string text = NameText(data + at, length - at);
            if (!text.empty()) driveList_.push_back(text);
            // Steps over the text and its zero byte: in "C:", zero, "D:", zero the texts begin at
            // 0 and 3. An empty text still advances by one, so the loop ends.
            at += uint32_t(text.size()) + 1;
        }
    }
    sendProxyFileTransfer(kAnnounced);
    ShowFileTransferDialog();
    // The announcement then runs on as status 12, which is answered as any other status.
    sendProxyFileTransfer(kAnnounced);
}

void FileTransfer::openOrPrint() {
    std::string why;
    if (subKind_ == 1) {
        if (!TransferOpenFile(currentPath_, &why))
            TransferWarning(Failed(remoteName_, why + " The file was saved as " + currentPath_ + "."));
        return;
    }
    if (!TransferPrintFile(currentPath_, typeLetter_, &why)) {
        TransferWarning(Failed(remoteName_, why + " The file was saved as " + currentPath_ + "."));
        return;
    }
    // The printer reads the file first: only a copy this transfer wrote goes, later.
    if (wroteFile_ && !currentPath_.empty()) keepPrintedCopy(currentPath_);
    // The copy now belongs to the printed list; with the flag cleared, deleteWritten can no longer
    // remove it while the printer reads it.
    wroteFile_ = false;
}
