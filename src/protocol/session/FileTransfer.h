// One file transfer at a time between the client's machine and the session host (operation 115 and
// its neighbours 107, 108, 112, 116, 119): its state, the answers it sends and the files it opens.
// Portable; runs on the batch handler's thread under batchLock. Files are reached through the
// ZipFileSystem of TransferFileSystem(); the user is asked through TransferQuestion.
//
// Safe forms: a local name the server gives is one path component inside the transfer folder
// ("File Transfer" under the start directory), never a path of its own, never reached through a
// link; every transfer the server starts is asked of the user, with the full local path when the
// server names one; a question is turned off only by the user's own settings files; only a file
// this transfer wrote is ever deleted; a received file is never run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/streams/ZipFileSystem.h"

class WQPRequestWriter;
class ZipToDirStream;
class ZelDirZipStream;
class ZelThread;

// What a transfer asks of the program (the program's Win32 side; tests answer as they set).
// The file system of transfers.
ZipFileSystem& TransferFileSystem();
// A question with OK and Cancel (Cancel the default): true for OK; one with Yes and No (a
// transfer the host started): true for Yes; and a warning (the application's message boxes).
bool TransferQuestion(const std::string& text);
bool TransferAllowed(const std::string& text);
void TransferWarning(const std::string& text);
// A message to the file transfer dialog (when it exists).
void TransferDialogMessage(uint32_t message, uint64_t wParam, uint64_t lParam);
// The current file's name to the file transfer dialog (when it exists).
void TransferDialogFileName(const std::string& name);
// The user chooses where to save (the name proposed): false when cancelled.
bool TransferAskSavePath(const std::string& title, std::string* path);

// The end of the save question of a file the server offers (operation 107): the dispatcher, the
// proposed remote name and the chosen path (UTF-8; empty when the user cancelled).
struct SaveFileResult {
    void* dispatcher;
    std::string suggested;
    std::string path;
};
typedef void (*SaveFileCompletion)(SaveFileResult* result);
// Makes (does not start) the thread that asks where to save `suggested` with the main window as
// owner and hands its record to `completion` on the main window's thread (null only when no record
// could be made); the completion frees it. Owned by the caller: destroying it closes a dialog still
// open and waits for the thread. Null when it cannot be made.
ZelThread* NewSaveFileThread(void* dispatcher, const std::string& suggested, SaveFileCompletion completion);
// Operation 107's completion (the main window's thread): a chosen path starts the download into it,
// then the record is freed and the dispatcher's saveFileThread destroyed. Takes batchLock.
void onSaveFileChosen(SaveFileResult* record);
// Opens (or raises) the file and print manager.
void ShowFileTransferDialog();
// A directory listing of the server for the manager: the listed path (its trailing separators cut),
// and the drive letter whose path it also is with that path as given (0: none); an entry, put at
// the front of the manager's list; the end of the listing is message 1078.
struct TransferListingEntry {
    std::string name;
    uint64_t number = 0;  // the decimal number before the name's first "_" (its modification time)
    uint64_t size = 0;
    uint8_t type = 0;
};
void TransferListingPath(const std::string& path, char drive, const std::string& drivePath);
void AddTransferListingEntry(const TransferListingEntry& entry);
// The print-spool list for the print files dialog: one entry (its name field as the server sent
// it: the name, a NUL, the time), and its end.
void AddPrintSpoolEntry(uint32_t size, const std::string& name, char type);
void PrintSpoolListEnded();
// Opens a received file with the shell's "open" verb and prints one (the "print" verb for class
// 't' with "UseDefaultPrinter"; else handed to the desktop's printer choice on the GUI thread, which
// takes over a kept copy); false with the reason in `why` when it was refused or failed. Neither ever runs a program: a type that is an executable or that
// the system calls dangerous is refused.
bool TransferOpenFile(const std::string& path, std::string* why);
bool TransferPrintFile(const std::string& path, char typeLetter, std::string* why);
// The shell's "print" verb on a file (hidden window), refused for a type that runs as a program.
bool TransferShellPrint(const std::string& path, std::string* why);

// Win32 file system: what a reparse point of this tag is: a link (a name surrogate, such as a
// symbolic link, a junction or a mount point, or tag 0, none known) is Other; any other (a cloud
// file's placeholder) is the file or folder it holds.
ZipEntryKind ReparsePointKind(uint32_t tag, bool folder);

// Deletes a folder with every file and folder below it through the transfer file system; nothing
// at all when a link lies anywhere in it (a link is never followed or removed). True when it is
// gone.
bool DeleteDirectoryTree(const std::string& path);

// The reads of the remote clipboard files' contents, which the clipboard's thread waits for; the
// batch handler's thread feeds the blocks the server sends through receive(). Owned by the
// clipboard, shared under `lock`. The wire names no request, only the file: blocks are matched to
// what was asked by file index and byte count, in order, so a request answered in several blocks
// or with more bytes than asked never spills into another read.
struct RemoteReadState {
    std::mutex lock;
    int32_t currentIndex = -1;    // the file being read (-1: none)
    uint64_t offset = 0;          // bytes of it already delivered
    uint64_t size = 0;            // its size
    uint32_t readLength = 0;      // the bytes the read under way expects
    std::vector<uint8_t> buffer;  // its bytes; its size is the most the read takes (empty: no read)
    uint32_t contentsLength = 0;  // bytes received
    uint32_t owed = 0;            // bytes asked for and not received yet

    // A read of `length` bytes of currentIndex whose first request asks for `first` bytes (of
    // which no more than `length` come: the rest is past the file's end).
    void begin(uint32_t length, uint32_t first);
    // The read stopped waiting: the bytes still owed to it are dropped when they come, not read
    // into a later read (a block of another file shows they will not come).
    void abandon();
    // A block of file `index` from the server. `ask`: the bytes to ask for next (0: none). True
    // when the read is complete (or ended by an empty block of its file): the waiter is woken.
    bool receive(uint32_t index, const uint8_t* data, uint32_t length, uint32_t* ask);
    // Bytes still owed to reads that stopped waiting.
    uint64_t staleBytes() const;

private:
    struct Stale {
        int32_t index;
        uint64_t bytes;
    };
    std::vector<Stale> stale_;  // oldest first
};
// Clipboard: the read (null when there is no clipboard context); its contents event set (false
// when setting it failed); its hidden window's message 1180 posted or sent; a block of the offered
// files' list (number: the last-block flag).
RemoteReadState* ClipboardContents();
bool SignalClipboardContents();
void PostClipboardMessage(uint32_t wParam, intptr_t lParam);
void SendClipboardMessage(uint32_t wParam, intptr_t lParam);
void ClipboardFileDataReceived(const uint8_t* data, uint32_t length, uint32_t number);
// Desktop senders: asks the server for `byteCount` bytes of its clipboard file `fileIndex`.
void requestClipboardFileContents(uint32_t fileIndex, uint32_t byteCount);

class FileTransfer;
// The progress window of a download the client fetches for itself (the proxy's log, a print-spool
// file, a file the server offered to save): told of the file and of each block; close() hides it
// (a cancelled transfer keeps it until the transfer's end); deleting it closes it. Notifier thread.
class TransferProgress {
public:
    virtual ~TransferProgress() = default;
    virtual void startFile(const std::string& name, uint64_t total) = 0;
    virtual void addProgress(uint32_t bytes) = 0;
    virtual void close() = 0;
};
// Makes the progress window of a transfer's download (null when none can be made).
TransferProgress* CreateTransferProgress(FileTransfer* transfer);
// Set while a progress window is shown (the main window greys its trace-start command meanwhile).
extern std::atomic<bool> ProgressDialogShown;
// The progress window's Cancel: the desktop forgets the print-spool fetch under way and where it
// was to deliver, deleting the copies it fetched already. GUI thread.
void ForgetSpoolFetch();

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
    // 107: the offered name into `name`; the dispatcher asks the user where to save it.
    uint8_t onSaveFileOffer(const uint8_t* payload, uint32_t length, std::string* name);
    // The user's answer to the save question of 107 for the remote name `remote` (empty path:
    // cancelled): the download starts into the path.
    void onSaveFileChosen(const std::string& path, const std::string& remote);

    // The client asks for a download: local path (the user's choice) and remote path.
    void startDownload(const std::string& localPath, const std::string& remotePath, uint8_t kind, uint8_t subKind,
                       uint64_t value);
    // The client asks for an upload of its file or folder (kind 6: read as an archive) to the
    // remote path. Both starts do nothing while a transfer's file is open or a request of this
    // client waits for the server's start (until that start, an abort, a failure or a cancel).
    void startUpload(const std::string& localPath, const std::string& remotePath, uint8_t kind);
    // Fetches the proxy's log into `localPath` (opened when it has arrived) with the progress window;
    // false (nothing sent) while a transfer runs.
    bool requestProxyLog(const std::string& localPath);
    // Starts the read of a spool file that operation 108 brings: `remotePath` ("/spool/" and the
    // name) into `localPath`, a file the read creates, acknowledged as an active download; the
    // end of the file posts message 1028. False (nothing sent) while another transfer runs.
    bool startSpoolRead(const std::string& remotePath, const std::string& localPath, char typeLetter);
    // Ends the transfer: status 7 to the server; with deletePartial a download's file this transfer
    // wrote is deleted.
    void cancelFileTransfer(bool deletePartial);
    // The progress window closed before the end (without a cancel): a spool read's partly fetched
    // copy, its temporary file, is closed and deleted.
    void dropTemporaryFile();
    // Closes the open stream, source and file.
    void closeTransferFiles();
    void sendProxyFileTransfer(uint8_t status, const void* data = nullptr, uint32_t length = 0);

    // The transfer folder's path (or that of the client's folder `folderName` beside it, such as
    // kSpoolFolder) for a local name the server gave; false (and a warning) when the name is not
    // one plain component or the folder is not a real folder.
    static bool TransferFolderPath(const std::string& name, std::string* path, const char* folderName = nullptr);
    // The client's folder of that name in the start folder, made when missing.
    static bool ClientFolder(const char* folderName, std::string* folder);
    // The folder of the print spool's fetched copies (no other files are written there).
    static constexpr const char* kSpoolFolder = "Print Spool";
    // A setting that only the user's own settings files may change (the server's document cannot).
    static int32_t UserSetting(const char* key, int32_t defaultValue);
    static std::string UserSettingText(const char* key, const char* defaultValue);

    // A path in the transfer folder for a local name the server gave (as TransferFolderPath) that
    // names no existing file: the name, else the name with " (n)" before its extension.
    static bool NewTransferFolderPath(const std::string& name, std::string* path, const char* folderName = nullptr);
    // A copy this client wrote and handed to a program that prints it: deleted once the program
    // has had time to read it (a later transfer's end, PrintPause after), or at the object's end.
    void keepPrintedCopy(const std::string& path);
    // Takes a kept copy over for a printer that reads it now: no longer deleted here. True when it
    // was one.
    bool takePrintedCopy(const std::string& path);

    // What the server's status 9 named: its drives, host and user (empty when it named none); the
    // text of the last failed listing ("path: reason"). The manager forgets the names at its end.
    const std::vector<std::string>& serverDrives() const { return driveList_; }
    const std::string& serverHost() const { return lastLocal_; }
    const std::string& serverUser() const { return lastRemote_; }
    const std::string& listingFailure() const { return listingFailure_; }
    void forgetServerNames() {
        lastLocal_.clear();
        lastRemote_.clear();
    }

    bool open() const;
    // A stream, file or read of the transfer is open (no other transfer may start).
    bool running() const { return open() || readDownload_; }
    const std::string& localPath() const { return currentPath_; }
    // How long a printed copy is kept at least: a later transfer's end deletes the copies printed
    // that long before, and the object's end deletes every one left.
    static std::chrono::milliseconds PrintPause;

private:
    void startUpload(bool hostStarted);
    // The client's own request (status 0), whose answers the transfer then takes as asked for.
    void requestTransfer(uint8_t direction, uint8_t kind, uint8_t subKind, const std::string& localPath,
                         const std::string& remotePath, char typeLetter);
    // The user's consent to a download the host started and its local path (`path`); false when
    // refused or cancelled.
    bool askHostDownload(std::string* path);
    void startReceiving(bool hostStarted);
    void nextUploadBlock();
    void receiveBlock(const uint8_t* data, uint32_t length);
    void finished();
    void aborted();
    void refuse(const std::string& text);
    // A transfer the host started is over the size limit ("ClientNodeFileTransferMaxSize", in MB;
    // any folder while there is one): refused with the reason shown; true then.
    bool overSizeLimit(const std::string& path);
    void deleteWritten();
    // Opens (creating) the file of a running 108 read; false when there is none or it cannot be made.
    bool openReadFile();
    void clipboardMessage(uint8_t subKind, uint64_t value, const std::string& first, const uint8_t* data,
                          uint32_t length);
    void announce(const uint8_t* data, uint32_t length);
    void openOrPrint();
    void folderProgress(const std::string& name, uint64_t total, uint64_t done);
    void deletePrintedCopies(bool all);
    void startProgress(uint64_t total);
    // Closes the progress window as the end of a failed transfer does (dropTemporaryFile first).
    void closeProgress();

    WQPRequestWriter* writer_ = nullptr;
    uint8_t direction_ = 0, kind_ = 0, subKind_ = 0, status_ = 0;
    uint64_t value_ = 0, transferSize_ = 0, bytesDone_ = 0;
    std::string localName_, remoteName_, currentPath_;
    std::string pendingLocal_;      // the local path of the client's own pending request
    bool pending_ = false;          // a client request waits for the server's status 3
    uint8_t pendingDirection_ = 0;  // the direction of that request
    bool cancelled_ = false;
    bool wroteFile_ = false;  // currentPath_ is a file this transfer created
    std::unique_ptr<ZipFile> file_;
    std::unique_ptr<ZipToDirStream> folderIn_;
    std::unique_ptr<ZelDirZipStream> folderOut_;
    std::unique_ptr<uint8_t[]> chunk_;
    std::string saveFileName_;            // the name of the last 107
    bool readDownload_ = false;           // a 108 download into the user's chosen path runs
    bool readSizeCame_ = false;           // its size record came: the file exists, even when empty
    bool temporary_ = false;              // a spool read's copy is being fetched (its temporary file)
    uint32_t downloadActive_ = 0;         // 1 while a spool read runs; sent with each acknowledgement
    std::vector<std::string> driveList_;  // the server's drives (status 9)
    std::string lastLocal_, lastRemote_;  // the names of the last announced transfer
    std::string listingFailure_;          // the last failed listing's path and reason
    char typeLetter_ = 0;                 // the spool file's class kept by the starters
    // The progress window of the download the client fetches for itself (none for the manager's).
    std::unique_ptr<TransferProgress> progress_;
    // Copies this transfer wrote and handed to the printer, with when they were printed.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> printedCopies_;
};

// Whether a name the server gave is one plain path component: not empty, no separator, not "." or
// "..", no ':' (drive or stream), no control character, no device name.
bool OneComponentName(const std::string& name);
