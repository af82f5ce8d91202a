// One file transfer at a time between the client's machine and the session host (operation 115 and
// its neighbours 107, 108, 112, 116, 119): its state, the answers it sends and the files it opens.
// Portable; runs on the batch handler's thread under batchLock. Files are reached through the
// ZipFileSystem of TransferFileSystem(); the user is asked through TransferQuestion.
//
// Safe forms: a local name the server gives is one path component inside the transfer folder
// ("File Transfer" under the start directory), never a path of its own, never reached through a
// link; every transfer the server starts is asked of the user with the full local path; a
// question is turned off only by the user's own settings files; only a file this transfer wrote is
// ever deleted; a received file is never run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/streams/ZipFileSystem.h"

class WQPRequestWriter;
class ZipToDirStream;
class DirToZipStream;

// What a transfer asks of the program (the program's Win32 side; tests answer as they set).
// The file system of transfers.
ZipFileSystem& TransferFileSystem();
// A question with OK and Cancel (Cancel the default): true for OK; and a warning (the
// application's message boxes).
bool TransferQuestion(const std::string& text);
void TransferWarning(const std::string& text);
// A message to the file transfer dialog (when it exists).
void TransferDialogMessage(uint32_t message, uint64_t wParam, uint64_t lParam);
// The user chooses where to save (the name proposed): false when cancelled.
bool TransferAskSavePath(const std::string& title, std::string* path);

class FileTransfer {
public:
    enum : uint8_t { kDownload = 1, kUpload = 2 };
    enum : uint8_t { kKindLog = 3, kKindClipboard = 5, kKindFolder = 6 };
    enum : uint8_t {
        kExists = 1,
        kOverwrite = 2,
        kStart = 3,
        kData = 4,
        kReady = 5,
        kAborted = 6,
        kCancelled = 7,
        kFinished = 8,
        kAnnounce = 9,
        kHostStart = 10,
        kCloseDialog = 11,
        kAnnounced = 12,
    };

    FileTransfer();
    ~FileTransfer();

    // The writer that answers go to (null: answers are dropped).
    void setWriter(WQPRequestWriter* writer) { writer_ = writer; }

    // The steps of the operations; each returns an X error code for the batch handler (0: none).
    uint8_t onTransfer(const uint8_t* payload, uint32_t length);       // 115
    uint8_t onTransferEnded(const uint8_t* payload, uint32_t length);  // 119
    uint8_t onListingEntry(const uint8_t* payload, uint32_t length);   // 116
    uint8_t onSpoolEntry(const uint8_t* payload, uint32_t length);     // 112
    uint8_t onDownloadData(const uint8_t* payload, uint32_t length);   // 108

    // The client asks for a download: local path (the user's choice) and remote path.
    void startDownload(const std::string& localPath, const std::string& remotePath, uint8_t kind, uint8_t subKind,
                       uint64_t value);
    // Ends the transfer: status 7 to the server; with deletePartial a download's file this transfer
    // wrote is deleted.
    void cancelFileTransfer(bool deletePartial);
    // Closes the open stream, source and file.
    void closeTransferFiles();
    void sendProxyFileTransfer(uint8_t status, const void* data = nullptr, uint32_t length = 0);

    // The transfer folder's path for a local name the server gave; false (and a warning) when the
    // name is not one plain component or the folder is not a real folder.
    static bool TransferFolderPath(const std::string& name, std::string* path);
    // A setting that only the user's own settings files may change (the server's document cannot).
    static int32_t UserSetting(const char* key, int32_t defaultValue);

    bool open() const;
    const std::string& localPath() const { return currentPath_; }

private:
    void startUpload(bool hostStarted);
    void startReceiving(bool hostStarted);
    void nextUploadBlock();
    void receiveBlock(const uint8_t* data, uint32_t length);
    void finished();
    void aborted();
    void refuse(const std::string& text);
    void deleteWritten();

    WQPRequestWriter* writer_ = nullptr;
    uint8_t direction_ = 0, kind_ = 0, subKind_ = 0, status_ = 0;
    uint64_t value_ = 0, transferSize_ = 0, bytesDone_ = 0;
    std::string localName_, remoteName_, currentPath_;
    std::string pendingLocal_;  // the local path of the client's own pending request
    bool pending_ = false;      // a client request waits for the server's status 3
    bool cancelled_ = false;
    bool wroteFile_ = false;  // currentPath_ is a file this transfer created
    std::unique_ptr<ZipFile> file_;
    std::unique_ptr<ZipToDirStream> folderIn_;
    std::unique_ptr<DirToZipStream> folderOut_;
    std::unique_ptr<uint8_t[]> chunk_;
};
