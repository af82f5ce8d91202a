#include "protocol/session/FileTransfer.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "foundation/streams/ZipStreams.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/XErrors.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/ZelDispatcher.h"
#include "protocol/session/SessionControl.h"

namespace {

constexpr uint32_t kUploadBlock = 131071;
constexpr uint32_t kChunkBuffer = 262144;
constexpr size_t kFixed = 24;
constexpr const char* kTransferFolder = "File Transfer";

// Messages to the file transfer dialog.
enum : uint32_t {
    kDialogSize = 1079,
    kDialogProgress = 1080,
    kDialogUploadEnded = 1081,
    kDialogDownloadEnded = 1089,
    kDialogFileName = 1091,
};

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

std::string Failed(const std::string& what, const std::string& why) { return FillText(SessionText(718), {what, why}); }

}  // namespace

bool TransferQuestion(const std::string& text) {
    constexpr uint32_t kOkCancel = 0x1, kWarning = 0x30, kSecondDefault = 0x100, kOk = 1;
    return messageBoxUtf8(text.c_str(), kOkCancel | kWarning | kSecondDefault) == int32_t(kOk);
}

void TransferWarning(const std::string& text) { messageBoxUtf8(text.c_str(), 0x30); }

FileTransfer::FileTransfer() : chunk_(new uint8_t[kChunkBuffer]) {}

FileTransfer::~FileTransfer() { closeTransferFiles(); }

bool FileTransfer::open() const { return file_ || folderIn_ || folderOut_; }

int32_t FileTransfer::UserSetting(const char* key, int32_t defaultValue) {
    cJSON* own = cJSON_CreateObject();
    if (!own) return defaultValue;
    LoadSettingsFile(own, SETTINGS_USER);
    LoadSettingsFile(own, SETTINGS_GLOBAL);
    const int32_t value = SettingsGetInt(own, key, defaultValue);
    cJSON_Delete(own);
    return value;
}

bool FileTransfer::TransferFolderPath(const std::string& name, std::string* path) {
    std::string resolved;
    ZipFileSystem& files = TransferFileSystem();
    // One plain component: no separator, no "." or "..", no drive or stream, no device.
    if (!ZipEntryNameSafe(name, &resolved) || resolved != name || name == "." || name.find('/') != std::string::npos) {
        TransferWarning(Failed(name, "The name is not a plain file name."));
        return false;
    }
    std::string folder = LaunchStartDirectory();
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    folder += std::string("/") + kTransferFolder;
    if (!files.exists(folder)) files.makeFolder(folder);
    if (files.kind(folder) != ZipEntryKind::Folder) {
        TransferWarning(Failed(folder, "The transfer folder is not a folder."));
        return false;
    }
    *path = folder + "/" + name;
    if (files.exists(*path) && files.kind(*path) == ZipEntryKind::Other) {
        TransferWarning(Failed(*path, "The name is a link."));
        return false;
    }
    return true;
}

void FileTransfer::sendProxyFileTransfer(uint8_t status, const void* data, uint32_t length) {
    status_ = status;
    if (writer_)
        writer_->sendProxyFileTransfer(direction_, kind_, subKind_, status, value_, localName_, remoteName_, data,
                                       length);
}

void FileTransfer::startDownload(const std::string& localPath, const std::string& remotePath, uint8_t kind,
                                 uint8_t subKind, uint64_t value) {
    if (open()) return;
    cancelled_ = false;
    direction_ = kDownload;
    kind_ = kind;
    subKind_ = subKind;
    value_ = 0;
    localName_ = localPath;
    remoteName_ = remotePath;
    pendingLocal_ = localPath;
    pending_ = true;
    sendProxyFileTransfer(0);
    value_ = value;
}

void FileTransfer::closeTransferFiles() {
    if (file_) file_->close();
    file_.reset();
    if (folderIn_) folderIn_->close();
    folderIn_.reset();
    folderOut_.reset();
}

void FileTransfer::deleteWritten() {
    // Only the file this transfer created goes; a folder download is never deleted.
    if (wroteFile_ && kind_ != kKindFolder && !currentPath_.empty()) TransferFileSystem().remove(currentPath_);
    wroteFile_ = false;
}

void FileTransfer::cancelFileTransfer(bool deletePartial) {
    cancelled_ = true;
    pending_ = false;
    closeTransferFiles();
    if (deletePartial && direction_ == kDownload) deleteWritten();
    sendProxyFileTransfer(kCancelled);
    TransferDialogMessage(direction_ == kDownload ? kDialogDownloadEnded : kDialogUploadEnded, 0, transferSize_);
    currentPath_.clear();
}

void FileTransfer::refuse(const std::string& text) {
    TransferWarning(text);
    cancelFileTransfer(false);
}

uint8_t FileTransfer::onTransfer(const uint8_t* p, uint32_t length) {
    const int32_t l1 = int32_t(Le32(p + 12)), l2 = int32_t(Le32(p + 16));
    const uint32_t d = Le32(p + 20);
    // Names and data only from within the payload.
    if (l1 < 0 || l2 < 0 || uint64_t(kFixed) + uint64_t(l1) + uint64_t(l2) + d > length) return kvlc::BadLength;
    const uint8_t direction = p[0], kind = p[1], subKind = p[2], status = p[3];
    const uint64_t value = Le64(p + 4);
    const std::string first(reinterpret_cast<const char*>(p + kFixed), size_t(l1));
    const std::string second(reinterpret_cast<const char*>(p + kFixed + l1), size_t(l2));
    const uint8_t* data = p + kFixed + l1 + l2;
    if (kind == kKindClipboard) return 0;  // the clipboard's own files (its owner is not built)
    direction_ = direction;
    kind_ = kind;
    subKind_ = subKind;
    status_ = status;
    value_ = value;
    localName_ = first;
    remoteName_ = second;
    switch (status) {
        case kAnnounce:
            cancelled_ = false;
            sendProxyFileTransfer(kAnnounced);
            sendProxyFileTransfer(kAnnounced);
            return 0;
        case kCloseDialog: TransferDialogMessage(0x0010 /* WM_CLOSE */, 0, 0); return 0;
        case kExists: {
            std::string shown = remoteName_;
            if (kind == kKindFolder) shown = shown.substr(0, shown.rfind(".zip"));
            if (TransferQuestion(FillText(SessionText(kind == kKindFolder ? 735 : 720), {shown}))) {
                sendProxyFileTransfer(kOverwrite);
            } else {
                closeTransferFiles();
                TransferDialogMessage(direction == kDownload ? kDialogDownloadEnded : kDialogUploadEnded, 0, value);
            }
            return 0;
        }
        case kStart:
        case kHostStart: {
            cancelled_ = false;
            transferSize_ = value;
            // A start that answers no request of this client is the host's own: asked like status 10.
            const bool hostStarted = status == kHostStart || !pending_ || direction != kDownload;
            pending_ = false;
            if (direction == kDownload)
                startReceiving(hostStarted);
            else
                startUpload(hostStarted);
            return 0;
        }
        case kData:
            if (!cancelled_) receiveBlock(data, d);
            return 0;
        case kReady:
            if (!cancelled_) nextUploadBlock();
            return 0;
        case kAborted: aborted(); return 0;
        case kFinished: finished(); return 0;
        default: sendProxyFileTransfer(status); return 0;
    }
}

void FileTransfer::startReceiving(bool hostStarted) {
    std::string path;
    if (!hostStarted) {
        path = pendingLocal_;  // the user's own choice stands
    } else if (localName_ == "?") {
        std::string chosen = remoteName_.substr(remoteName_.rfind('/') + 1);
        if (!TransferAskSavePath(SessionText(kind_ == kKindFolder ? 125 : 121), &chosen)) {
            cancelFileTransfer(false);
            return;
        }
        path = chosen;
    } else if (!TransferFolderPath(localName_, &path)) {
        cancelFileTransfer(false);
        return;
    }
    if (hostStarted) {
        // Every transfer the host starts is asked, showing the full local path.
        const bool opening = subKind_ == 1;
        const bool ask = opening ? UserSetting("PromptToOpenRemoteFile", 1) != 0
                                 : UserSetting("InsecureAutomaticFileTransfer", 0) == 0;
        std::string question = kind_ == kKindFolder ? FillText(SessionText(748), {remoteName_}) + "\n" + path
                               : opening            ? FillText(SessionText(740), {remoteName_}) + "\n" + path
                                                    : FillText(SessionText(725), {remoteName_, path});
        if (ask && !TransferQuestion(question)) {
            cancelFileTransfer(false);
            return;
        }
    }
    currentPath_ = path;
    ZipFileSystem& files = TransferFileSystem();
    if (kind_ == kKindFolder) {
        if (files.exists(path)) {
            if (files.kind(path) != ZipEntryKind::Folder) return refuse(Failed(path, "It is not a folder."));
            if (!TransferQuestion(FillText(SessionText(735), {path}))) {
                cancelFileTransfer(false);
                return;
            }
        } else if (!files.makeFolder(path)) {
            return refuse(Failed(path, "The folder could not be made."));
        }
        folderIn_ = std::make_unique<ZipToDirStream>(&files);
        if (folderIn_->open(path) != 0) {
            folderIn_.reset();
            return refuse(Failed(path, "The folder could not be opened."));
        }
    } else {
        if (files.exists(path)) {
            if (files.kind(path) != ZipEntryKind::File) return refuse(Failed(path, "It is not a plain file."));
            if (subKind_ == 0 && !TransferQuestion(FillText(SessionText(720), {path}))) {
                cancelFileTransfer(false);
                return;
            }
        }
        file_ = files.create(path);
        if (!file_) return refuse(Failed(path, "The file could not be created."));
        wroteFile_ = true;
    }
    bytesDone_ = 0;
    TransferDialogMessage(kDialogSize, 0, transferSize_);
    sendProxyFileTransfer(kReady);
}

void FileTransfer::receiveBlock(const uint8_t* data, uint32_t length) {
    bytesDone_ += length;
    if (kind_ != kKindFolder) {
        TransferDialogMessage(kDialogProgress, bytesDone_, transferSize_);
    }
    bool written = true;
    if (file_)
        written = file_->write(data, length);
    else if (folderIn_)
        written = folderIn_->write(data, length) >= 0;
    if (written) {
        sendProxyFileTransfer(kReady);
        return;
    }
    const std::string why = folderIn_ ? "The archive could not be written." : SessionText(830);
    cancelFileTransfer(true);
    TransferWarning(Failed(remoteName_, why));
}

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
            !TransferQuestion(FillText(SessionText(folder ? 737 : 724), {path}))) {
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
        folderOut_ = std::make_unique<DirToZipStream>(&files);
        if (folderOut_->open(path) != 0) {
            folderOut_.reset();
            return refuse(Failed(path, "The folder could not be read."));
        }
        transferSize_ = 0;
    } else {
        file_ = files.openRead(path);
        if (!file_) return refuse(Failed(path, "The file could not be opened."));
        transferSize_ = files.size(path);
    }
    bytesDone_ = 0;
    if (hostStarted) {
        const int64_t limit = SettingsGetInt("ClientNodeFileTransferMaxSize", 0);
        if (limit > 0) {
            if (folder) return refuse(FillText(SessionText(743), {path}));
            if (transferSize_ > uint64_t(limit) * 1048576u)
                return refuse(FillText(SessionText(742), {std::to_string(limit), path}));
        }
    }
    TransferDialogMessage(kDialogSize, 0, transferSize_);
    nextUploadBlock();
}

void FileTransfer::nextUploadBlock() {
    status_ = kData;
    int64_t n = -1;
    if (file_)
        n = file_->read(chunk_.get(), kUploadBlock);
    else if (folderOut_)
        n = folderOut_->read(chunk_.get(), kUploadBlock);
    if (n > 0) {
        bytesDone_ += uint64_t(n);
        if (kind_ != kKindFolder) TransferDialogMessage(kDialogProgress, bytesDone_, transferSize_);
        sendProxyFileTransfer(kData, chunk_.get(), uint32_t(n));
        return;
    }
    closeTransferFiles();
    currentPath_.clear();
    sendProxyFileTransfer(kFinished);
    TransferDialogMessage(direction_ == kDownload ? kDialogDownloadEnded : kDialogUploadEnded, 0, transferSize_);
}

void FileTransfer::aborted() {
    if (!cancelled_) TransferWarning(SessionText(722));
    closeTransferFiles();
    if (direction_ == kDownload) deleteWritten();
    currentPath_.clear();
    TransferDialogMessage(direction_ == kDownload ? kDialogDownloadEnded : kDialogUploadEnded, 0, 0);
}

void FileTransfer::finished() {
    const bool folder = folderIn_ != nullptr;
    int32_t folderError = 0;
    if (folder) folderError = folderIn_->close();
    closeTransferFiles();
    TransferDialogMessage(direction_ == kDownload ? kDialogDownloadEnded : kDialogUploadEnded, 0, 0);
    if (folderError) TransferWarning(Failed(currentPath_, "The archive could not be extracted."));
    // Opening and printing run nothing here: the file stays where it was saved.
    if (direction_ == kDownload && (subKind_ == 1 || subKind_ == 2) && !currentPath_.empty())
        TransferWarning(Failed(remoteName_, "The file was saved as " + currentPath_ + " and not opened."));
    wroteFile_ = false;
    currentPath_.clear();
}

uint8_t FileTransfer::onTransferEnded(const uint8_t* p, uint32_t length) {
    const uint8_t kind = p[0], state = p[1];
    const int32_t l1 = int32_t(Le32(p + 2)), l2 = int32_t(Le32(p + 6));
    const uint64_t n1 = l1 > 0 ? uint64_t(l1) : 0, n2 = l2 > 0 ? uint64_t(l2) : 0;
    if (10 + n1 + n2 > length) return kvlc::BadLength;
    if (state != 1) return 0;
    closeTransferFiles();
    const std::string name = n1 ? std::string(reinterpret_cast<const char*>(p + 10), n1) : "unknown file";
    const std::string error = n2 ? std::string(reinterpret_cast<const char*>(p + 10 + n1), n2) : "unknown error";
    TransferDialogMessage(direction_ == kDownload ? kDialogDownloadEnded : kDialogUploadEnded, 0, 0);
    if (kind != 4) TransferWarning(FillText(SessionText(718), {name, error}));
    return 0;
}

uint8_t FileTransfer::onListingEntry(const uint8_t* p, uint32_t length) {
    if (length == 0) return 0;
    if (length < 13) return kvlc::BadLength;
    if (uint64_t(13) + Le32(p + 8) > length) return kvlc::BadLength;
    return 0;  // listings go to the file and print manager (not built)
}

uint8_t FileTransfer::onSpoolEntry(const uint8_t* p, uint32_t length) {
    if (length == 0) return 0;
    if (length < 9) return kvlc::BadLength;
    const int32_t n = int32_t(Le32(p + 4));
    if (n < 0 || uint64_t(9) + uint64_t(n) > length) return kvlc::BadLength;
    return 0;  // the print files dialog is not built
}

uint8_t FileTransfer::onDownloadData(const uint8_t* p, uint32_t length) {
    if (length < 8) return kvlc::BadLength;
    const uint32_t l = Le32(p);
    if (l != 0 && uint64_t(8) + l > length) return kvlc::BadLength;
    return 0;  // no save question of operation 107 is built: no download of this path is open
}
