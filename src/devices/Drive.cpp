/*
 * Serves the file requests of a remote desktop server from a local folder. Each request arrives as
 * an IRP, either through a DriveDevice's queue and worker thread or through TunnelDriveIrp, and
 * both roads end in drive_process_irp, which picks a handler by major function. A create request
 * puts a drive_file into the device's file table, later requests find it there by id, and the
 * close request takes it out and destroys it, which also carries out a pending deletion. The file
 * system is reached through installable hooks. Paths sent by the server are checked twice, first
 * as text by DrivePathAllowed and then by their final location against that of the share's base.
 */
#include "devices/Drive.h"

#include <cstring>
#include <utility>

#include "devices/ChannelPlatform.h"
#include "devices/DriveFileSystem.h"
#include "devices/FreeRdpBridge.h"
#include "devices/IrpQueue.h"
#include "foundation/util/Log.h"
#include "foundation/util/Seam.h"

namespace {

// Holds the installed hooks. A drive_file copies them when it is created, so exchanging the hooks
// does not change the functions an open file uses, including those that close it.
Seam<DriveFileSystemHooks> FileSystemSeam;

// Completion statuses.
constexpr uint32_t kStatusSuccess = 0, kStatusUnsuccessful = 0xC0000001, kStatusInvalidParameter = 0xC000000D,
                   kStatusAccessDenied = 0xC0000022, kStatusDirectoryNotEmpty = 0xC0000101;
// System errors.
constexpr uint32_t kErrorFileNotFound = 2, kErrorAccessDenied = 5, kErrorInvalidHandle = 6, kErrorNotSupported = 50,
                   kErrorInvalidParameter = 87, kErrorAlreadyExists = 183, kErrorDirectory = 267;
// Create options and dispositions of the server.
constexpr uint32_t kFileDirectoryFile = 0x1, kFileNonDirectoryFile = 0x40;
constexpr uint32_t kFileCreate = 2, kFileOpenIf = 3, kFileOverwriteIf = 5;
// The first offset that no longer fits a signed 64-bit file position; reads and writes at or above
// it are refused before a hook sees them.
constexpr uint64_t kOffsetLimit = 1ull << 63;
// Bytes read from a file per step: a read's answer grows with what the file holds, not with
// what the server asks for.
constexpr uint32_t kReadStep = 1u << 20;

// Calls a hook that returns a system error. A hook that is not installed counts as error 50, so
// callers need no null test of their own. Hooks with another kind of result, such as finalPath and
// close, are tested where they are used.
template <typename Fn, typename... Args>
uint32_t Call(Fn fn, Args&&... args) {
    return fn ? fn(std::forward<Args>(args)...) : kErrorNotSupported;
}

// One file or folder the server has open. The file table owns it, and destroying it is what closes
// it, so whatever removes it from the table also triggers the closing and any pending deletion.
struct drive_file : TunnelDrive::File {
    ~drive_file() override;

    DriveFileSystemHooks fs;
    uint32_t id = 0;
    bool isDir = false;
    // Stays null for a folder that drive_file_init has just created, and after a rename whose
    // reopening failed. SetBasic and SetEnd answer error 6 then.
    void* handle = nullptr;
    // The listing kept open between directory queries. An initial query replaces it and the
    // destructor closes it.
    void* search = nullptr;
    DriveFindEntry entry;  // the listing's last entry
    // The share's base folder as it was at creation, against which drive_file_init compares
    // locations.
    std::u16string base;
    // The full local path with '/' as separator. It changes together with filename, through
    // SetPath.
    std::u16string fullpath;
    std::u16string filename;
    // Only a mark: SetDisposition sets or clears it, and the deletion itself happens in the
    // destructor.
    bool deletePending = false;
    // The values of the create request. SetRename changes CreateDisposition for the time of its
    // reopening and then puts it back.
    uint32_t FileAttributes = 0, SharedAccess = 0, DesiredAccess = 0, CreateDisposition = 0, CreateOptions = 0;
};

// Turns UTF-16 into UTF-8 for log texts. A surrogate pair is joined first: D83D DE00 gives 0x10000
// + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80. A surrogate without its partner is written
// as a three-byte sequence like any other unit.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // The shift binds tighter than the OR, so the high bits are moved down before the lead
            // mark is added: 0xE9 gives C3 A9.
            out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18), out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Reads little-endian UTF-16, with the length in bytes. Reading ends at the first zero unit or
// when fewer than two bytes are left, so an odd last byte is dropped: 5C 00 61 00 00 00 gives
// "\a".
std::u16string FromWire(const uint8_t* bytes, uint32_t length) {
    std::u16string text;
    for (uint32_t i = 0; i + 1 < length; i += 2) {
        const char16_t c = char16_t(bytes[i] | bytes[i + 1] << 8);
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// Returns the text before the last separator, or an empty string when there is none. A file at a
// drive's root, "C:/a", gives "C:", which Locate then opens as the root.
std::u16string ParentOf(const std::u16string& path) {
    const size_t slash = path.find_last_of(u"/\\");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// ---- staying inside the share ----

bool IsDeviceName(std::u16string component) {
    // Windows takes a reserved name for a device even with an extension or trailing spaces, so
    // only the part before the first dot counts, with its trailing spaces cut: "nul.txt" and "NUL
    // .log" both compare as "NUL".
    const size_t dot = component.find(u'.');
    if (dot != std::u16string::npos) component.resize(dot);
    while (!component.empty() && (component.back() == u' ' || component.back() == u'.')) component.pop_back();
    std::string upper;
    for (char16_t c : component) {
        if (c > 0x7F) return false;
        upper += char(c >= u'a' && c <= u'z' ? c - 32 : c);
    }
    static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* name : kNames)
        if (upper == name) return true;
    // Exactly four characters are needed, so "COM1" and "lpt9.txt" match while "COM10" and "COMA"
    // do not.
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '0' && upper[3] <= '9';
}

// The final location of an existing path. A bare drive ("C:": a whole drive's base with its "/"
// cut, or the parent of a file at its root) is the drive's root, not its current folder.
uint32_t Locate(const DriveFileSystemHooks& fs, const std::u16string& path, std::u16string* final) {
    const bool bareDrive = path.size() == 2 && path[1] == u':';
    void* handle = nullptr;
    // The path is opened only to learn where it leads: access 0 asks for no data, share mode 7
    // lets others read, write and delete meanwhile, and backup semantics are what lets Windows
    // open a folder.
    const uint32_t error = Call(fs.open, bareDrive ? path + u'/' : path, 0u, 7u, kOpenExisting,
                                kFileFlagBackupSemantics, &handle);
    if (error) return error;
    *final = fs.finalPath ? fs.finalPath(handle) : std::u16string();
    // Closed before the result is judged, so neither outcome leaks the handle. An empty location,
    // as when there is no finalPath hook, counts as access denied.
    if (fs.close) fs.close(handle);
    return final->empty() ? kErrorAccessDenied : 0;
}

// Compares two final locations as Locate returns them. The prefix must end at a separator: with
// the root "D:\pub", "D:\pub\a" is inside, but "D:\public" is not, since its next character is
// 'l'. A root such as "D:\" ends with a separator itself, and two equal paths are inside. Empty
// input on either side is outside.
bool Inside(const std::u16string& final, const std::u16string& root) {
    if (final.empty() || root.empty() || final.compare(0, root.size(), root) != 0) return false;
    return final.size() == root.size() || IsSeparator(root.back()) || IsSeparator(final[root.size()]);
}

// 0 when an open or creation of the path cannot reach outside the share: an existing path must
// lead inside once links are followed; a missing one must be made in a folder inside.
uint32_t CheckInside(const DriveFileSystemHooks& fs, const std::u16string& base, const std::u16string& path) {
    std::u16string root, final;
    // The base is resolved like the path, so a base that is itself reached through a link still
    // compares equal to what lies below it.
    if (Locate(fs, base, &root) != 0) return kErrorAccessDenied;
    DriveFileInfo info;
    // The query tells an existing path from one still to be made. An existing one is judged by
    // where it leads itself, a missing one by its parent folder.
    if (Call(fs.query, path, &info) == 0) {
        if (Locate(fs, path, &final) != 0) return kErrorAccessDenied;
        return Inside(final, root) ? 0 : kErrorAccessDenied;
    }
    const std::u16string parent = ParentOf(path);
    if (parent.empty() || Locate(fs, parent, &final) != 0) return 0;  // the open fails by itself
    return Inside(final, root) ? 0 : kErrorAccessDenied;
}

// ---- files ----

uint32_t drive_file_init(drive_file* file, bool log) {
    // Opens or creates the file or folder at fullpath and returns a system error, 0 for success.
    // What exists on disk settles isDir; only for a missing path do the create options settle it.
    // A missing folder is created and left without a handle, everything else goes through the
    // fs.open hook below.
    const DriveFileSystemHooks& fs = file->fs;
    DriveFileInfo info;
    if (Call(fs.query, file->fullpath, &info) != 0) {
        file->isDir = (file->CreateOptions & kFileDirectoryFile) != 0;
        if (file->isDir) {
            // Only these two dispositions may create a folder. The others, FILE_OPEN for example,
            // expect one that exists.
            if (file->CreateDisposition != kFileCreate && file->CreateDisposition != kFileOpenIf)
                return kErrorFileNotFound;
            // The check has to come before the creation, because no handle is left afterwards
            // whose location could be compared.
            if (const uint32_t error = CheckInside(fs, file->base, file->fullpath)) return error;
            return Call(fs.createDirectory, file->fullpath);
        }
    } else {
        file->isDir = (info.attributes & kFileAttributeDirectory) != 0;
        // The kind the server asks for must fit what is there: a file asked for as a folder gives
        // 267, a folder asked for as a file gives 5. An existing file with FILE_CREATE is not
        // turned away here; kCreateNew makes the open fail.
        if (!file->isDir && (file->CreateOptions & kFileDirectoryFile)) return kErrorDirectory;
        if (file->isDir && file->CreateDisposition == kFileCreate) return kErrorAlreadyExists;
        if (file->isDir && (file->CreateOptions & kFileNonDirectoryFile)) return kErrorAccessDenied;
    }
    // An open file is left as it is. A caller that wants it opened again must close the handle and
    // set it to null first, as SetRename does.
    if (file->handle) return 0;
    if (const uint32_t error = CheckInside(fs, file->base, file->fullpath)) return error;
    // The server's dispositions are numbered differently from those of the open hook, so they are
    // translated. 0 marks a number outside 0 to 5, which ends in error 87 without an open.
    uint32_t disposition = 0;
    switch (file->CreateDisposition) {
        case 0: disposition = kCreateAlways; break;  // FILE_SUPERSEDE
        case 1: disposition = kOpenExisting; break;  // FILE_OPEN
        case 2: disposition = kCreateNew; break;     // FILE_CREATE
        case 3: disposition = kOpenAlways; break;    // FILE_OPEN_IF
        case 4: disposition = kTruncateExisting; break;
        case 5: disposition = kCreateAlways; break;  // FILE_OVERWRITE_IF
        default: break;
    }
    // On Windows a folder can be opened only with backup semantics.
    const uint32_t flags = file->FileAttributes | (file->isDir ? kFileFlagBackupSemantics : 0);
    void* handle = nullptr;
    uint32_t error = disposition ? Call(fs.open, file->fullpath, file->DesiredAccess, file->SharedAccess, disposition,
                                        flags, &handle)
                                 : kErrorInvalidParameter;
    if (!error) {
        // Links may have changed between the check and the open: the handle decides.
        std::u16string root;
        if (Locate(fs, file->base, &root) != 0 || !Inside(fs.finalPath ? fs.finalPath(handle) : u"", root)) {
            // The handle never reaches the file object on this path, so the destructor would not
            // close it.
            if (fs.close) fs.close(handle);
            error = kErrorAccessDenied;
        } else {
            file->handle = handle;
        }
    }
    // Only the reopening after a rename asks for the log entry. ProcessCreate passes false and
    // reports the error in its answer alone.
    if (error && log) {
        std::string text = fs.errorText ? fs.errorText(error) : std::string();
        if (text.empty()) text = "error " + std::to_string(error);
        LogPrint(LOG_ERROR, "Error in drive_file_init: %s %s\n", text.c_str(), Narrow(file->fullpath).c_str());
    }
    return error;
}

// Tells whether the entry leads elsewhere by comparing its final location with the folder's
// location plus its name. With the folder at "D:\pub" and the name "a", "D:\pub\a" is no link and
// "E:\x" is one. If either cannot be located the answer is true, so a folder that cannot be
// resolved is never entered.
bool IsLink(const DriveFileSystemHooks& fs, const std::u16string& folder, const std::u16string& name) {
    std::u16string outer, inner;
    if (Locate(fs, folder, &outer) != 0 || Locate(fs, folder + u"/" + name, &inner) != 0) return true;
    if (!outer.empty() && !IsSeparator(outer.back())) outer += u'\\';
    return inner != outer + name;
}

// Removes a folder with everything in it; a link inside is removed itself, never followed.
bool drive_file_remove_dir(const DriveFileSystemHooks& fs, const std::u16string& path) {
    // Works depth first, since a folder has to be empty before removeDirectory can take it. The
    // first failure ends the work at every level, and what was deleted until then stays deleted.
    DriveFindEntry entry;
    void* search = nullptr;
    bool ok = true;
    // A folder that cannot be listed skips the loop, and removeDirectory decides whether it goes.
    if (Call(fs.findFirst, path + u"/*", &entry, &search) == 0) {
        do {
            // In a do-while loop, continue jumps to the condition, so the next entry is still
            // fetched. Without this test the recursion would enter the folder itself and its
            // parent.
            if (entry.name == u"." || entry.name == u"..") continue;
            const std::u16string child = path + u"/" + entry.name;
            if (!(entry.attributes & kFileAttributeDirectory))
                ok = Call(fs.deleteFile, child) == 0;
            else if (IsLink(fs, path, entry.name))
                ok = Call(fs.deleteFile, child) == 0;
            else
                ok = drive_file_remove_dir(fs, child);
        } while (ok && Call(fs.findNext, search, &entry) == 0);
        // An open search keeps hold of the folder on Windows, so it is closed before the removal.
        if (fs.findClose) fs.findClose(search);
    }
    return ok && Call(fs.removeDirectory, path) == 0;
}

// Handle and search are closed first, because an open handle can keep Windows from deleting the
// file. Errors of the deletion go nowhere, as the destructor has no result. A folder that is no
// link goes with whatever was put into it since SetDisposition marked it.
drive_file::~drive_file() {
    if (handle && fs.close) fs.close(handle);
    if (search && fs.findClose) fs.findClose(search);
    if (!deletePending) return;
    if (isDir && !IsLink(fs, ParentOf(fullpath), filename))
        drive_file_remove_dir(fs, fullpath);
    else
        Call(fs.deleteFile, fullpath);
}

// Stops at the first entry other than "." and "..". A folder whose listing cannot be started
// counts as empty.
bool DirectoryIsEmpty(const DriveFileSystemHooks& fs, const std::u16string& path) {
    DriveFindEntry entry;
    void* search = nullptr;
    if (Call(fs.findFirst, path + u"/*", &entry, &search) != 0) return true;
    bool empty = true;
    do {
        if (entry.name != u"." && entry.name != u"..") empty = false;
    } while (empty && Call(fs.findNext, search, &entry) == 0);
    if (fs.findClose) fs.findClose(search);
    return empty;
}

// Looks for '/' only, which is enough for paths from drive_file_combine_fullpath, where every
// backslash has been replaced. Without a separator the whole path is the file name.
void SetPath(drive_file* file, std::u16string path) {
    file->fullpath = std::move(path);
    const size_t slash = file->fullpath.find_last_of(u'/');
    file->filename = slash == std::u16string::npos ? file->fullpath : file->fullpath.substr(slash + 1);
}

// ---- requests ----

const char* MajorName(uint32_t major) {
    switch (major) {
        case 0: return "IRP_MJ_CREATE";
        case 2: return "IRP_MJ_CLOSE";
        case 3: return "IRP_MJ_READ";
        case 4: return "IRP_MJ_WRITE";
        case 5: return "IRP_MJ_QUERY_INFORMATION";
        case 6: return "IRP_MJ_SET_INFORMATION";
        case 10: return "IRP_MJ_QUERY_VOLUME_INFORMATION";
        case 11: return "IRP_MJ_SET_VOLUME_INFORMATION";
        case 12: return "IRP_MJ_DIRECTORY_CONTROL";
        case 14: return "IRP_MJ_DEVICE_CONTROL";
        case 17: return "IRP_MJ_LOCK_CONTROL";
        default: return "UNKNOWN";
    }
}

const char* InformationClassName(uint32_t number) {
    // The class numbers start at 1 and index this table, so the order of the names must not
    // change: 4 reads entry 3, "FileBasicInformation". Numbers outside 1 to 40 never reach the
    // table.
    static const char* const kNames[] = {"FileDirectoryInformation",
                                         "FileFullDirectoryInformation",
                                         "FileBothDirectoryInformation",
                                         "FileBasicInformation",
                                         "FileStandardInformation",
                                         "FileInternalInformation",
                                         "FileEaInformation",
                                         "FileAccessInformation",
                                         "FileNameInformation",
                                         "FileRenameInformation",
                                         "FileLinkInformation",
                                         "FileNamesInformation",
                                         "FileDispositionInformation",
                                         "FilePositionInformation",
                                         "FileFullEaInformation",
                                         "FileModeInformation",
                                         "FileAlignmentInformation",
                                         "FileAllInformation",
                                         "FileAllocationInformation",
                                         "FileEndOfFileInformation",
                                         "FileAlternateNameInformation",
                                         "FileStreamInformation",
                                         "FilePipeInformation",
                                         "FilePipeLocalInformation",
                                         "FilePipeRemoteInformation",
                                         "FileMailslotQueryInformation",
                                         "FileMailslotSetInformation",
                                         "FileCompressionInformation",
                                         "FileObjectIdInformation",
                                         "FileCompletionInformation",
                                         "FileMoveClusterInformation",
                                         "FileQuotaInformation",
                                         "FileReparsePointInformation",
                                         "FileNetworkOpenInformation",
                                         "FileAttributeTagInformation",
                                         "FileTrackingInformation",
                                         "FileIdBothDirectoryInformation",
                                         "FileIdFullDirectoryInformation",
                                         "FileValidDataLengthInformation",
                                         "FileShortNameInformation"};
    return number >= 1 && number <= 40 ? kNames[number - 1] : "UNKNOWN";
}

// Ends a request through its own callback. The answer's fields must already be in irp->output, and
// the handlers return straight afterwards without touching the request again.
uint32_t Complete(rdpdr_irp* irp, uint32_t status) {
    irp->IoStatus = status;
    return irp->Complete(irp);
}

// A request shorter than its fields: answered, so the server never waits for it.
uint32_t CompleteShort(rdpdr_irp* irp) { return Complete(irp, kStatusInvalidParameter); }

// ProcessCreate fills the table with drive_file objects, which is what makes the downcast valid.
// Callers must test for null, since the id comes from the server.
drive_file* FindFile(DriveFileTable& files, uint32_t id) { return static_cast<drive_file*>(files.find(id)); }

// A request for a file id not in the table: a zero length.
uint32_t CompleteUnknownFile(rdpdr_irp* irp) {
    irp->output->u32(0);
    return Complete(irp, kStatusUnsuccessful);
}

// Writes the low half first, as the wire format is little-endian: 0x0000000100000002 goes out as
// 2, then 1.
void U64(ChannelStream& out, uint64_t v) { out.u32(uint32_t(v)).u32(uint32_t(v >> 32)); }

uint64_t ReadU64(WireReader& in) {
    // The low half is read in a statement of its own because C++ does not fix the order in which
    // the operands of | are evaluated.
    const uint64_t low = in.u32();
    return low | uint64_t(in.u32()) << 32;
}

// Handles a create request: parse, check the path as text, join it to the share's base, open it,
// and enter it in the table. The answer is the new file id and one information byte, both 0 on
// failure.
uint32_t ProcessCreate(rdpdr_device* drive, DriveFileTable& files, rdpdr_irp* irp) {
    WireReader in = irp->input->reader();
    auto file = std::make_unique<drive_file>();
    file->DesiredAccess = in.u32();
    in.skip(8);  // AllocationSize
    file->FileAttributes = in.u32();
    file->SharedAccess = in.u32();
    file->CreateDisposition = in.u32();
    file->CreateOptions = in.u32();
    const uint32_t pathLength = in.u32();
    const uint8_t* pathBytes = in.bytes(pathLength);
    // One test covers all the reads above, and neither the path bytes nor the other fields are
    // used before it.
    if (!in.ok()) return CompleteShort(irp);
    // The number is used up even if the creation fails below, so ids may have gaps.
    file->id = irp->devman ? irp->devman->idSequence++ : 0;
    file->fs = GetDriveFileSystemHooks();
    file->base = drive->path;
    const std::u16string relative = FromWire(pathBytes, pathLength);
    uint32_t error = 0;
    if (drive->path.empty())
        error = kErrorInvalidParameter;
    else if (!DrivePathAllowed(relative, false))
        error = kErrorAccessDenied;
    else {
        // Only the server's part of the path goes through DrivePathAllowed. The base may hold a
        // drive letter, and the ':' in it would be refused.
        SetPath(file.get(), drive_file_combine_fullpath(drive->path, pathBytes, pathLength));
        error = drive_file_init(file.get(), false);
    }
    ChannelStream& out = *irp->output;
    if (error) {
        out.u32(0).u8(0);
        return Complete(irp, drive_map_windows_err(error));
    }
    // Kept in a variable because the file object is moved into the table, and `file` must not be
    // used after that.
    const uint32_t id = file->id;
    if (!files.add(id, std::move(file))) {
        LogPrint(LOG_ERROR, "ListDictionary_Add failed!\n");
        out.u32(0).u8(0);
        return Complete(irp, kStatusUnsuccessful);
    }
    uint8_t information = 0;  // FILE_SUPERSEDED
    // Read back through the table, since `file` was moved away above.
    const uint32_t disposition = FindFile(files, id)->CreateDisposition;
    if (disposition == kFileOpenIf)
        information = 1;  // FILE_OPENED
    else if (disposition == kFileOverwriteIf)
        information = 3;  // FILE_OVERWRITTEN
    out.u32(id).u8(information);
    return Complete(irp, kStatusSuccess);
}

// Handles a read: writes a zero length, reads in steps straight into the answer stream, then
// patches the length. An unknown file or a bad offset therefore leaves the zero standing as the
// answer.
uint32_t ProcessRead(DriveFileTable& files, rdpdr_irp* irp) {
    WireReader in = irp->input->reader();
    const uint32_t length = in.u32();
    const uint64_t offset = ReadU64(in);
    if (!in.ok()) return CompleteShort(irp);
    ChannelStream& out = *irp->output;
    const size_t lengthAt = out.position();
    out.u32(0);
    drive_file* file = FindFile(files, irp->FileId);
    if (!file) return Complete(irp, kStatusUnsuccessful);
    if (offset >= kOffsetLimit) return Complete(irp, kStatusInvalidParameter);
    const size_t dataAt = out.position();
    uint32_t total = 0, error = 0;
    while (total < length) {
        // A request for 2,500,000 bytes is read as 1,048,576, 1,048,576 and 402,848, and the
        // output is reserved step by step, so a huge length for a small file does not claim a huge
        // buffer.
        const uint32_t step = length - total < kReadStep ? length - total : kReadStep;
        // Has to come before out.data() is taken below, because growing the stream may move its
        // buffer.
        out.reserve(step);
        uint32_t done = 0;
        // The sum cannot overflow: the offset is below 2^63 and total is a 32-bit count.
        error = Call(file->fs.read, file->handle, offset + total, out.data() + out.position(), step, &done);
        if (error) break;
        total += done;
        // The hook wrote behind the stream's back, so position and length are advanced by hand, by
        // what was really read.
        out.setPosition(out.position() + done);
        out.setLength(out.position());
        // A short step means the end of the file. Asking on would only cost another call.
        if (done < step) break;
    }
    if (error) {
        // An error in a later step throws away the data of the earlier ones, so the answer is only
        // the zero length with the error's status.
        out.setPosition(dataAt);
        out.setLength(dataAt);
        return Complete(irp, drive_map_windows_err(error));
    }
    out.u32At(lengthAt, total);
    return Complete(irp, kStatusSuccess);
}

// Handles a write. The answer has the same shape in each case: the number of bytes written and one
// more byte. The hook reports no partial count, so the number is either the full length or 0.
uint32_t ProcessWrite(DriveFileTable& files, rdpdr_irp* irp) {
    WireReader in = irp->input->reader();
    const uint32_t length = in.u32();
    const uint64_t offset = ReadU64(in);
    in.skip(20);
    const uint8_t* data = in.bytes(length);
    // A length greater than the data actually sent fails here, before the write hook can read past
    // the request.
    if (!in.ok()) return CompleteShort(irp);
    uint32_t status = kStatusSuccess;
    drive_file* file = FindFile(files, irp->FileId);
    if (!file)
        status = kStatusUnsuccessful;
    else if (offset >= kOffsetLimit)
        status = kStatusInvalidParameter;
    else if (const uint32_t error = Call(file->fs.write, file->handle, offset, data, length))
        status = drive_map_windows_err(error);
    irp->output->u32(status == kStatusSuccess ? length : 0).u8(0);
    return Complete(irp, status);
}

uint32_t ProcessQueryInformation(DriveFileTable& files, rdpdr_irp* irp) {
    WireReader in = irp->input->reader();
    const uint32_t infoClass = in.u32();
    if (!in.ok()) return CompleteShort(irp);
    ChannelStream& out = *irp->output;
    drive_file* file = FindFile(files, irp->FileId);
    if (!file) return CompleteUnknownFile(irp);
    DriveFileInfo info;
    // Asks by path and not by handle, so it also answers for a folder that was just created and
    // has no handle.
    const uint32_t error = Call(file->fs.query, file->fullpath, &info);
    if (error) {
        out.u32(0);
        return Complete(irp, drive_map_windows_err(error));
    }
    switch (infoClass) {
        case 4:  // FileBasicInformation
            // Four times of 8 bytes and 4 bytes of attributes make 36. The last write time is sent
            // a second time in place of the change time, which the file information has no field
            // for here.
            out.u32(36);
            U64(out, info.creationTime), U64(out, info.accessTime), U64(out, info.writeTime);
            U64(out, info.writeTime);
            out.u32(info.attributes);
            break;
        case 5:  // FileStandardInformation
            // Two sizes of 8 bytes, a link count of 4 and two flag bytes make 22. The file size
            // serves as both the allocated size and the end of file.
            out.u32(22);
            U64(out, info.size), U64(out, info.size);
            out.u32(0).u8(file->deletePending ? 1 : 0).u8((info.attributes & kFileAttributeDirectory) ? 1 : 0);
            break;
        case 35:  // FileAttributeTagInformation
            out.u32(8).u32(info.attributes).u32(0);
            break;
        default: out.u32(0); return Complete(irp, kStatusNotSupported);
    }
    return Complete(irp, kStatusSuccess);
}

uint32_t SetBasic(drive_file* file, WireReader& in) {
    // Each declarator is finished before the next one starts, so the four times are read in wire
    // order.
    const uint64_t creation = ReadU64(in), access = ReadU64(in), write = ReadU64(in), change = ReadU64(in);
    const uint32_t attributes = in.u32();
    if (!in.ok()) return kErrorInvalidParameter;
    DriveFileInfo info;
    // Tests that the path can still be queried before anything is changed.
    if (const uint32_t error = Call(file->fs.query, file->fullpath, &info)) return error;
    if (!file->handle) {
        LogPrint(LOG_ERROR, "Unable to set file time %s (%d)\n", Narrow(file->fullpath).c_str(), kErrorInvalidHandle);
        return kErrorInvalidHandle;
    }
    Call(file->fs.setAttributes, file->fullpath, attributes);
    // There is only one write time to set, so the later of the two wins: write 100 and change 150
    // set 150, while a change time of 0 leaves the write time.
    uint64_t lastWrite = write;
    if (change && change > lastWrite) lastWrite = change;
    if (const uint32_t error = Call(file->fs.setTimes, file->handle, creation, access, lastWrite)) {
        LogPrint(LOG_ERROR, "Unable to set file time for %s. (%d)\n", Narrow(file->fullpath).c_str(), int(error));
        return error;
    }
    return 0;
}

// Moves an open file or folder within the share. The handle is closed for the move and opened
// again afterwards; the error returned is that of the checks or the move, not of the reopening.
uint32_t SetRename(rdpdr_device* drive, drive_file* file, WireReader& in) {
    const uint8_t replace = in.u8();
    in.skip(1);  // RootDirectory
    const uint32_t nameLength = in.u32();
    const uint8_t* name = in.bytes(nameLength);
    if (!in.ok()) return kErrorInvalidParameter;
    if (!DrivePathAllowed(FromWire(name, nameLength), false)) return kErrorAccessDenied;
    // The new name is relative to the share's base, not to the folder the file is in now.
    const std::u16string target = drive_file_combine_fullpath(drive->path, name, nameLength);
    if (target.empty()) {
        LogPrint(LOG_ERROR, "drive_file_combine_fullpath failed!\n");
        return kErrorInvalidParameter;
    }
    // The target's folder must lie inside; the source was checked when it was opened.
    std::u16string root, folder;
    const std::u16string parent = ParentOf(target);
    if (Locate(file->fs, drive->path, &root) != 0 || parent.empty() || Locate(file->fs, parent, &folder) != 0 ||
        !Inside(folder, root))
        return kErrorAccessDenied;
    // Windows can refuse to move a file that is open, so the handle goes first.
    if (file->handle && file->fs.close) file->fs.close(file->handle);
    // Without this drive_file_init would take the file for open and return early, and the
    // destructor would close the same handle again.
    file->handle = nullptr;
    const uint32_t error = Call(file->fs.move, file->fullpath, target, replace != 0);
    // The path follows only a move that worked. After a failure the reopening below uses the old
    // one.
    if (!error) SetPath(file, target);
    // Opened again where it now is (or still is, when the move failed).
    const uint32_t disposition = file->CreateDisposition;
    // The original disposition must not be repeated: a file created with 5, for example, would be
    // opened with kCreateAlways and lose its content.
    file->CreateDisposition = 1;  // FILE_OPEN
    drive_file_init(file, true);
    file->CreateDisposition = disposition;
    return error;
}

// Marks the file for deletion or takes the mark back. A request with a length of 0 carries no flag
// byte and means deletion.
uint32_t SetDisposition(drive_file* file, uint32_t length, WireReader& in) {
    uint8_t pending = 1;
    if (length) {
        pending = in.u8();
        if (!in.ok()) return kErrorInvalidParameter;
    }
    if (!pending) {
        file->deletePending = false;
        return 0;
    }
    // Read-only files are refused now, while there is still an answer to carry the error. The
    // deletion itself runs at close, where its result is lost.
    DriveFileInfo info;
    if (Call(file->fs.query, file->fullpath, &info) == 0 && (info.attributes & kFileAttributeReadOnly))
        return kErrorAccessDenied;
    file->deletePending = true;
    return 0;
}

uint32_t SetEnd(drive_file* file, WireReader& in) {
    const uint64_t size = ReadU64(in);
    if (!in.ok()) return kErrorInvalidParameter;
    const uint32_t error = file->handle ? Call(file->fs.setEnd, file->handle, size) : kErrorInvalidHandle;
    if (error)
        LogPrint(LOG_ERROR, "Unable to truncate %s to %lld (%d)\n", Narrow(file->fullpath).c_str(), (long long)size,
                 int(error));
    return error;
}

// Handles the requests that change a file. The length is echoed first, whatever the outcome, and
// each class leaves either a system error, mapped at the end, or a status of its own.
uint32_t ProcessSetInformation(rdpdr_device* drive, DriveFileTable& files, rdpdr_irp* irp) {
    WireReader in = irp->input->reader();
    const uint32_t infoClass = in.u32();
    const uint32_t length = in.u32();
    in.skip(24);
    if (!in.ok()) return CompleteShort(irp);
    irp->output->u32(length);
    drive_file* file = FindFile(files, irp->FileId);
    if (!file) return Complete(irp, kStatusUnsuccessful);
    uint32_t status = kStatusSuccess, error = 0;
    switch (infoClass) {
        case 4: error = SetBasic(file, in); break;
        case 10: error = SetRename(drive, file, in); break;
        // FileDispositionInformation: a folder must be empty to go. Only a deletion asks: checked
        // after every class, a rename or a time change of a folder holding files would be answered
        // STATUS_DIRECTORY_NOT_EMPTY though it was done.
        case 13:
            if (file->isDir && !DirectoryIsEmpty(file->fs, file->fullpath))
                status = kStatusDirectoryNotEmpty;
            else
                error = SetDisposition(file, length, in);
            break;
        // The allocation size and the end of file are both set by moving the file's end.
        case 19:
        case 20: error = SetEnd(file, in); break;
        default: status = kStatusNotSupported; break;
    }
    if (error) status = drive_map_windows_err(error);
    return Complete(irp, status);
}

// Widens ASCII text to UTF-16 units and writes the closing zero too, so the byte count is twice
// the length plus 2: "FREERDP" takes 16, "FAT32" takes 12. The length fields in ProcessQueryVolume
// rely on these counts.
void Utf16Z(ChannelStream& out, const char* text) {
    for (const char* p = text;; ++p) {
        out.u16(uint8_t(*p));
        if (!*p) break;
    }
}

uint32_t ProcessQueryVolume(rdpdr_device* drive, rdpdr_irp* irp) {
    WireReader in = irp->input->reader();
    const uint32_t infoClass = in.u32();
    if (!in.ok()) return CompleteShort(irp);
    // A volume query names no open file, so the hooks are fetched afresh instead of taken from a
    // drive_file.
    const DriveFileSystemHooks fs = GetDriveFileSystemHooks();
    uint32_t figures[4] = {};
    // A failed call may have filled some of the figures, so all are cleared, and the server is
    // told of a volume without space instead of getting an error.
    if (Call(fs.diskSpace, drive->path, figures) != 0) memset(figures, 0, sizeof figures);
    const uint32_t sectorsPerCluster = figures[0], bytesPerSector = figures[1], freeClusters = figures[2],
                   totalClusters = figures[3];
    ChannelStream& out = *irp->output;
    switch (infoClass) {
        case 1: {  // FileFsVolumeInformation
            DriveFileInfo info;
            if (Call(fs.query, drive->path, &info) != 0) info = DriveFileInfo();
            // 8 bytes of time, 4 of serial number, 4 of label length and 1 flag byte make 17, and
            // the label adds 16. The serial number is made from the low 16 bits of the free
            // cluster count.
            out.u32(17 + 16);
            U64(out, info.creationTime);
            out.u32(freeClusters & 0xFFFF).u32(16).u8(0);
            Utf16Z(out, "FREERDP");
            break;
        }
        case 3:  // FileFsSizeInformation
            // Two counts of 8 bytes and two of 4.
            out.u32(24);
            U64(out, totalClusters), U64(out, freeClusters);
            out.u32(sectorsPerCluster).u32(bytesPerSector);
            break;
        case 4: out.u32(8).u32(7).u32(0); break;  // FileFsDeviceInformation: a disk
        case 5:                                   // FileFsAttributeInformation
            // Three fields of 4 bytes, then the 12 bytes of the name.
            out.u32(12 + 12).u32(7).u32(260).u32(12);
            Utf16Z(out, "FAT32");
            break;
        case 7:  // FileFsFullSizeInformation
            // Three counts of 8 bytes and two of 4. The free clusters go out twice, as those
            // available to the caller and those free in all.
            out.u32(32);
            U64(out, totalClusters), U64(out, freeClusters), U64(out, freeClusters);
            out.u32(sectorsPerCluster).u32(bytesPerSector);
            break;
        default:
            LogPrint(LOG_WARN, "Unhandled FSInformationClass %s [0x%08x]\n", InformationClassName(infoClass),
                     infoClass);
            out.u32(0);
            return Complete(irp, kStatusUnsuccessful);
    }
    return Complete(irp, kStatusSuccess);
}

// Answers one directory entry per request. A request with the initial flag starts a listing for
// its pattern, and the following ones continue it until error 18 is answered as
// STATUS_NO_MORE_FILES.
uint32_t ProcessQueryDirectory(rdpdr_device* drive, DriveFileTable& files, rdpdr_irp* irp) {
    WireReader in = irp->input->reader();
    const uint32_t infoClass = in.u32();
    const uint8_t initial = in.u8();
    const uint32_t pathLength = in.u32();
    in.skip(23);
    const uint8_t* pathBytes = in.bytes(pathLength);
    if (!in.ok()) return CompleteShort(irp);
    ChannelStream& out = *irp->output;
    drive_file* file = FindFile(files, irp->FileId);
    if (!file) return CompleteUnknownFile(irp);
    const DriveFileSystemHooks& fs = file->fs;
    uint32_t error = 0;
    // Lives in the file object, as the search does, so it outlasts this request.
    DriveFindEntry& entry = file->entry;
    if (initial) {
        // A new listing may start before the old one has run out, so the old search is closed here
        // or it would leak.
        if (file->search && fs.findClose) fs.findClose(file->search);
        file->search = nullptr;
        const std::u16string pattern = drive_file_combine_fullpath(drive->path, pathBytes, pathLength);
        std::u16string root, folder;
        // Passing true allows wildcards, but only in the last component. The folder part is then
        // located and must lie inside the share, as for an open.
        if (!DrivePathAllowed(FromWire(pathBytes, pathLength), true) || Locate(fs, drive->path, &root) != 0 ||
            Locate(fs, ParentOf(pattern), &folder) != 0 || !Inside(folder, root))
            error = kErrorAccessDenied;
        else
            error = Call(fs.findFirst, pattern, &entry, &file->search);
        // Whatever a failed findFirst left in the pointer must not be continued or closed later.
        if (error) file->search = nullptr;
    } else {
        error = file->search ? Call(fs.findNext, file->search, &entry) : 18;  // ERROR_NO_MORE_FILES
    }
    // The name length on the wire counts bytes, two for each UTF-16 unit.
    const uint32_t n = uint32_t(entry.name.size() * 2);
    uint32_t fixed = 0;
    switch (infoClass) {
        // Bytes before the name. Class 1 has offset and index (8), four times (32), two sizes
        // (16), attributes (4) and name length (4): 64. Class 2 adds EaSize (4) for 68, and class
        // 3 adds the short name's length and field (1 + 24) for 93. Class 12 has offset, index and
        // name length only. 0 marks a class that is not supported.
        case 1: fixed = 64; break;
        case 2: fixed = 68; break;
        case 3: fixed = 93; break;
        case 12: fixed = 12; break;
        default: LogPrint(LOG_ERROR, "unhandled FsInformationClass %u\n", infoClass); break;
    }
    if (error || !fixed) {
        out.u32(0).u8(0);
        return Complete(irp, error ? drive_map_windows_err(error) : kStatusNotSupported);
    }
    // For "a.txt" in class 3 this is 93 + 10 = 103, which has to equal the bytes written below.
    out.u32(fixed + n);
    out.u32(0).u32(0);  // NextEntryOffset, FileIndex
    if (infoClass != 12) {
        U64(out, entry.creationTime), U64(out, entry.accessTime), U64(out, entry.writeTime);
        U64(out, entry.writeTime);
        U64(out, entry.size), U64(out, entry.size);
        out.u32(entry.attributes);
    }
    out.u32(n);
    if (infoClass == 2 || infoClass == 3) out.u32(0);  // EaSize
    if (infoClass == 3) out.u8(0).zeros(24);           // ShortNameLength, ShortName
    for (char16_t c : entry.name) out.u16(c);
    return Complete(irp, kStatusSuccess);
}

// ---- the channel road's device: its own queue and worker thread ----

class DriveDevice : public rdpdr_device {
public:
    DriveDevice(const std::string& name, const std::u16string& base, bool automount)
        : rdpdr_device(kRdpdrTypeFileSystem, name), automount(automount) {
        path = base;
        // The announced name includes its terminating zero, hence the + 1.
        data.bytes(name.c_str(), name.size() + 1);
    }
    // drive_free: the worker ends after the request it is running; requests still queued go
    // unanswered with the device.
    ~DriveDevice() override {
        // The worker's handler uses the file table, so it must have ended before the table is
        // cleared. Clearing closes the files still open and carries out their pending deletions.
        worker.stop();
        files.clear();
    }
    // Only queues the request and returns at once. The answer follows from the worker thread, so 0
    // means accepted, not done.
    uint32_t IRPRequest(rdpdr_irp* irp) override {
        if (!irp) return 87;
        worker.push(irp);
        return 0;
    }

    bool automount;
    // Used by the worker's handler without a lock, so other threads must leave it alone while the
    // worker runs. It is declared before the worker and so is destroyed after it.
    DriveFileTable files;
    void* rdpcontext = nullptr;  // the plug-in's channel context (not owned)
    // A failed request is recorded on the channel context; the worker goes on with the next one.
    IrpQueue worker{"drive_thread_func", [this](rdpdr_irp* irp) {
                        if (const uint32_t error = drive_process_irp(this, files, irp)) {
                            LogPrint(LOG_ERROR, "drive_process_irp failed with error %u!\n", error);
                            FreeRdpSetChannelError(rdpcontext, error, "drive_thread_func reported an error");
                        }
                    }};
};

// The tunnel road has no queue here: the request runs to its end on the calling thread, with the
// tunnel drive's own file table.
uint32_t TunnelDriveIrp(TunnelDrive* drive, rdpdr_irp* irp) { return drive_process_irp(drive, drive->files, irp); }

}  // namespace

void SetDriveFileSystemHooks(const DriveFileSystemHooks& hooks) { FileSystemSeam.set(hooks); }
DriveFileSystemHooks GetDriveFileSystemHooks() { return FileSystemSeam.get(); }

// Joins base and path without adding a separator, so the path has to bring its own: "D:/pub" and
// "\docs\" give "D:/pub/docs". One trailing '/' is cut, except in a drive root such as "C:/",
// which without it would mean the drive's current folder.
std::u16string drive_file_combine_fullpath(const std::u16string& base, const uint8_t* path, uint32_t length) {
    std::u16string full = base + FromWire(path, length);
    for (char16_t& c : full)
        if (c == u'\\') c = u'/';
    const bool driveRoot = full.size() == 3 && full[1] == u':' && full[2] == u'/';
    if (!full.empty() && full.back() == u'/' && !driveRoot) full.pop_back();
    return full;
}

// Judges a path by its text alone, component by component. Links cannot be seen here; CheckInside
// and the checks in SetRename and ProcessQueryDirectory deal with them.
bool DrivePathAllowed(const std::u16string& relative, bool pattern) {
    if (relative.size() >= 2 && IsSeparator(relative[0]) && IsSeparator(relative[1])) return false;  // a server
    size_t start = 0;
    // With <= the empty component after a trailing separator, or of an empty path, is visited too
    // and passes. The loop ends because start then becomes size + 1.
    while (start <= relative.size()) {
        size_t end = relative.find_first_of(u"/\\", start);
        if (end == std::u16string::npos) end = relative.size();
        const std::u16string component = relative.substr(start, end - start);
        const bool last = end == relative.size();
        // Refused wherever it stands, even if the path would stay inside: "\a\..\b" fails at its
        // third component.
        if (component == u"..") return false;
        for (char16_t c : component) {
            if (c == u':' || c < 0x20) return false;  // drives, streams, control characters
            if ((c == u'*' || c == u'?' || c == u'<' || c == u'>' || c == u'"' || c == u'|') && !(pattern && last))
                return false;
        }
        if (IsDeviceName(component)) return false;
        start = end + 1;
    }
    return true;
}

// Translates system errors into the status codes the server understands; several errors may share
// one. A number not listed, such as the 50 that Call returns for a hook that is not installed, is
// logged and becomes 0xC0000001.
uint32_t drive_map_windows_err(uint32_t error) {
    switch (error) {
        case 0: return kStatusSuccess;
        case 2:
        case 123: return 0xC000000F;  // STATUS_NO_SUCH_FILE
        case 3: return 0xC000003A;    // STATUS_OBJECT_PATH_NOT_FOUND
        case 5:
        case 32: return kStatusAccessDenied;
        case 6: return 0xC0000008;  // STATUS_INVALID_HANDLE
        case 15:
        case 21: return 0xC000000E;  // STATUS_NO_SUCH_DEVICE
        case 18: return 0x80000006;  // STATUS_NO_MORE_FILES
        case 80:
        case 183: return 0xC0000035;  // STATUS_OBJECT_NAME_COLLISION
        case 87: return kStatusInvalidParameter;
        case 142: return 0x80000011;   // STATUS_DEVICE_BUSY
        case 267: return 0xC0000103;   // STATUS_NOT_A_DIRECTORY
        case 1314: return 0xC0000061;  // STATUS_PRIVILEGE_NOT_HELD
        default: LogPrint(LOG_ERROR, "Error code not found: %u\n", error); return kStatusUnsuccessful;
    }
}

uint32_t drive_process_irp(rdpdr_device* drive, DriveFileTable& files, rdpdr_irp* irp) {
    // Without these parts the request cannot be answered, so it is returned as error 87 and not
    // completed.
    if (!drive || !irp || !irp->input || !irp->output || !irp->Complete) return 87;
    if (LogLevel.load() > 3) LogPrint(LOG_DEBUG, "%s\n", MajorName(irp->MajorFunction));
    ChannelStream& out = *irp->output;
    switch (irp->MajorFunction) {
        case 0: return ProcessCreate(drive, files, irp);
        case 2: {
            // The object taken from the table is destroyed at the end of this statement, so the
            // file is closed, and deleted if marked, before the server gets its answer.
            const bool known = files.take(irp->FileId) != nullptr;  // closed here
            out.zeros(5);
            return Complete(irp, known ? kStatusSuccess : kStatusUnsuccessful);
        }
        case 3: return ProcessRead(files, irp);
        case 4: return ProcessWrite(files, irp);
        case 5: return ProcessQueryInformation(files, irp);
        case 6: return ProcessSetInformation(drive, files, irp);
        case 10: return ProcessQueryVolume(drive, irp);
        case 12:
            if (irp->MinorFunction == 1) return ProcessQueryDirectory(drive, files, irp);
            if (irp->MinorFunction == 2) {  // change notifications are never answered
                irp->output.reset();
                return irp->Discard ? irp->Discard(irp) : 0;
            }
            out.u32(0);
            return Complete(irp, kStatusNotSupported);
        // Control codes are not looked at: each such request is answered as a success with no
        // output.
        case 14: out.u32(0); return Complete(irp, kStatusSuccess);
        case 17: {
            WireReader in = irp->input->reader();
            if (!in.skip(4)) return CompleteShort(irp);
            out.u32(0);
            return Complete(irp, kStatusSuccess);
        }
        default: return Complete(irp, kStatusNotSupported);
    }
}

// Makes a DriveDevice for one local folder, starts its worker and hands it to the device manager.
// Returns 0 or a system error.
uint32_t drive_register_drive_path(DeviceServiceEntryPoints& points, const std::string& name_, const std::string& path_,
                                   bool automount) {
    if (!points.manager) {
        LogPrint(LOG_ERROR, "[%s] Invalid parameters: pEntryPoints=%p, name=%p, path=%p\n", "drive_register_drive_path",
                 (void*)points.manager, (const void*)name_.c_str(), (const void*)path_.c_str());
        return 87;
    }
    // Nothing to share, which is not treated as an error.
    if (name_.empty() || path_.empty()) return 0;
    std::string name = name_;
    // strchr also finds the terminating zero of its list, so a zero character in the name has to
    // be excluded first. "My Docs:" becomes "My_Docs_".
    for (char& c : name)
        if (c && strchr(" \"/:<>\\|", c)) c = '_';
    std::string path = path_.substr(0, 260);
    // The size test keeps a path of only "/" from becoming empty.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    auto device = std::make_unique<DriveDevice>(name, ChannelUtf16(path), automount);
    DriveDevice* made = device.get();
    made->rdpcontext = points.context ? points.context->rdpcontext : nullptr;
    // Started before the registration, so a request that arrives as soon as the device is known
    // finds a running worker. If the start fails, the device is destroyed on return.
    made->worker.start();
    if (!made->worker.started()) {
        LogPrint(LOG_ERROR, "CreateThread failed!\n");
        return 1359;
    }
    // Ownership passes to the entry points here; `made` is not used after this.
    const uint32_t error = points.RegisterDevice(std::move(device));
    if (error) LogPrint(LOG_ERROR, "RegisterDevice failed with error %u!\n", error);
    return error;
}

// Turns one device record into drives. The path "%" shares the user's profile folder, "*" shares
// each logical drive as a device of its own, and any other path is shared as it stands.
uint32_t DriveServiceEntry(DeviceServiceEntryPoints& points) {
    if (!points.device) return 87;
    const ChannelDeviceRecord& record = *points.device;
    const ChannelPlatformHooks hooks = GetChannelPlatformHooks();
    if (record.path == "%") {
        std::string home;
        if (!hooks.environment || !hooks.environment("USERPROFILE", &home)) home.clear();
        home = home.substr(0, 511);
        if (home.empty() || home.back() != '\\') home += '\\';
        return drive_register_drive_path(points, record.name, home, record.automount);
    }
    if (record.path == "*") {
        // The list holds root paths separated by zero characters, which the loop below cuts apart.
        // With entries for A:, C: and D:, a record named "X" yields the drives "X_C" and "X_D".
        const std::string list = hooks.logicalDriveStrings ? hooks.logicalDriveStrings().substr(0, 511) : "";
        bool any = false;
        for (size_t at = 0; at < list.size();) {
            size_t end = list.find('\0', at);
            if (end == std::string::npos) end = list.size();
            const std::string root = list.substr(at, end - at);
            at = end + 1;
            if (root.empty()) continue;
            // The cast is needed because toupper is undefined for negative values, which a plain
            // char can have.
            const char letter = char(toupper(uint8_t(root[0])));
            // A and B are the floppy drive letters and are left out.
            if (letter == 'A' || letter == 'B') continue;
            any = true;
            const std::string drivePath = std::string(1, root[0]) + ":\\";
            // The first failure ends the loop and is returned; drives registered before it stay
            // registered.
            if (const uint32_t error = drive_register_drive_path(points, record.name + "_" + std::string(1, root[0]),
                                                                 drivePath, true))
                return error;
        }
        // A list without a usable drive is reported as error 1359.
        return any ? 0 : 1359;
    }
    return drive_register_drive_path(points, record.name, record.path, record.automount);
}

// Connects both roads, the channel's add-in entry and the tunnel's drive service, to the same
// request handling.
void InstallDriveService() {
    SetChannelAddinEntry("drive", "", AddinEntry{nullptr, DriveServiceEntry, nullptr});
    SetTunnelDriveService(TunnelDriveIrp);
}
