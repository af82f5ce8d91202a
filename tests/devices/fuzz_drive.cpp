// Drive request bodies from the network: byte 0 the major function, byte 1 the minor, byte 2 the
// file id, then the body, against a drive over a file system where everything exists.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devices/Drive.h"
#include "devices/DriveFileSystem.h"

namespace {

// Passes drive requests to drive_process_irp over file system hooks that touch no real file. Setup
// installs the hooks once, while each input gets its own TunnelDrive and devman. Both rounds use
// the same drive.files, so what the first request opens is there for the second. The address of
// g_handle stands for every open file and every search.
int g_handle;

uint32_t Query(const std::u16string& path, DriveFileInfo* info) {
    // The length of the path decides, so a path gets the same answer each time: "S:\share" has 8
    // units and is a file of size 8, while a path of 9 is a directory.
    info->attributes = path.size() & 1 ? kFileAttributeDirectory : 0;
    info->size = path.size();
    return 0;
}
uint32_t Open(const std::u16string&, uint32_t, uint32_t, uint32_t, uint32_t, void** handle) {
    *handle = &g_handle;
    return 0;
}
void Close(void*) {}
std::u16string FinalPath(void*) { return u"S:\\share"; }
uint32_t Succeed(const std::u16string&) { return 0; }
// The offset only decides between data and none: at 2999 a request for 5000 bytes still gets 3000,
// at 3000 it gets 0. The count never exceeds length, which bounds the fill.
uint32_t Read(void*, uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t* done) {
    *done = offset < 3000 ? (length < 3000 ? length : 3000) : 0;
    memset(buffer, 'r', *done);
    return 0;
}
uint32_t Write(void*, uint64_t, const uint8_t*, uint32_t) { return 0; }
uint32_t Find(const std::u16string&, DriveFindEntry* entry, void** search) {
    entry->name = u"entry";
    *search = &g_handle;
    return 0;
}
// Non-zero, unlike the other hooks, so a search has only the entry that Find gave.
uint32_t FindNext(void*, DriveFindEntry*) { return 18; }

struct Setup {
    Setup() {
        DriveFileSystemHooks hooks;
        hooks.query = Query;
        hooks.open = Open;
        hooks.close = Close;
        hooks.finalPath = FinalPath;
        hooks.createDirectory = Succeed;
        hooks.read = Read;
        hooks.write = Write;
        hooks.deleteFile = Succeed;
        hooks.removeDirectory = Succeed;
        hooks.findFirst = Find;
        hooks.findNext = FindNext;
        hooks.findClose = Close;
        SetDriveFileSystemHooks(hooks);
    }
};

// The request is a local of the loop, so completing it must not free it.
uint32_t Keep(rdpdr_irp*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    // Three bytes are needed for the header fields; with exactly three the body is empty.
    if (size < 3 || size > (1u << 16)) return 0;
    TunnelDrive drive("kvlhare", u"S:\\share");
    devman manager;
    // Two requests on one drive: a create first leaves a file for the second to use.
    for (int round = 0; round < 2; ++round) {
        rdpdr_irp irp;
        irp.device = &drive;
        irp.devman = &manager;
        // Round 0 is always major function 0; round 1 takes 0 to 19 from the input, so byte 23
        // gives 3.
        irp.MajorFunction = round == 0 ? 0 : data[0] % 20;
        irp.MinorFunction = data[1] % 4;
        irp.FileId = data[2] % 3;
        irp.input = std::make_unique<ChannelStream>(data + 3, size - 3);
        irp.output = std::make_unique<ChannelStream>(256);
        WriteIoCompletionHeader(*irp.output, 0, 1, 0);
        irp.Complete = Keep;
        drive_process_irp(&drive, drive.files, &irp);
    }
    return 0;
}
