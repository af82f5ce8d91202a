/*
 * Unpacks a zip archive into a folder as its bytes arrive, and makes one from a folder as its
 * bytes are asked for, so neither direction holds the whole archive. The unpacker is a state
 * machine: write feeds step, which takes a header, the entry's data and perhaps a descriptor, and
 * an incomplete record waits in carry_ for the next write. The packer is pulled instead: read
 * drains pending_ and calls produce for more, which walks the folders on stack_ and compresses one
 * file piece at a time. Either stream must be opened first.
 */
#include "foundation/streams/ZipStreams.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace {

// Record signatures.
constexpr uint32_t kSignatureLocal = 0x04034B50, kSignatureCentral = 0x02014B50, kSignatureEnd = 0x06054B50,
                   kSignatureEnd64 = 0x06064B50, kSignatureLocator64 = 0x07064B50, kSignatureDescriptor = 0x08074B50;
// The fixed part of a local header; the name and the extra field follow it.
constexpr size_t kLocalHeaderSize = 30;
// The most the end records take: zip64 end record and locator, end record with a full comment.
constexpr size_t kEndRecordsMax = 56 + 20 + 22 + 65535;
constexpr size_t kOutputStep = 32768;
constexpr size_t kFilePiece = 65535;
// The first flag says that the checksum and sizes follow the data in a descriptor, the second that
// the name is UTF-8.
constexpr uint16_t kFlagDescriptor = 0x0008, kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodStored = 0, kMethodDeflate = 8, kMethodZstd = 93;

// Zip numbers are little-endian and unaligned, so they are read byte by byte. The caller has
// checked that the bytes are there.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) | uint32_t(Get16(p + 2)) << 16; }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }

void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, uint16_t(v));
    Put16(out, uint16_t(v >> 16));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
    Put32(out, uint32_t(v));
    Put32(out, uint32_t(v >> 32));
}

// Both slashes count, since an archive may have been written with either and Windows accepts both.
bool Separator(char c) { return c == '/' || c == '\\'; }

// The NTFS extra field of an entry: its modification, access and creation times (nothing when the
// file system gave none).
void PutTimes(std::vector<uint8_t>& out, const ZipDirEntry& entry) {
    if (!entry.writeTime && !entry.accessTime && !entry.creationTime) return;
    Put16(out, 0x000A);
    // 32 counts what follows: 4 reserved bytes, 4 for the tag and its length, and 24 for the
    // times.
    Put16(out, 32);
    Put32(out, 0);
    Put16(out, 0x0001);  // the tag of the three times
    Put16(out, 24);
    Put64(out, entry.writeTime);
    Put64(out, entry.accessTime);
    Put64(out, entry.creationTime);
}
// Must agree with PutTimes, because the header states this length before the field is written: 4
// bytes of id and length plus 32 of content.
size_t TimesSize(const ZipDirEntry& entry) {
    return entry.writeTime || entry.accessTime || entry.creationTime ? 36 : 0;
}

// A component Windows takes as a device, whatever follows its first dot.
bool DeviceName(const std::string& component) {
    // For example "nul .txt" is cut to "nul ", trimmed to "nul" and compared as "NUL".
    std::string base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = char(toupper(uint8_t(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" || base == "CONOUT$")
        return true;
    // COM1 to COM9 and LPT1 to LPT9 match; "COM10" has five characters and does not.
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

z_stream* Z(void* p) { return static_cast<z_stream*>(p); }

}  // namespace

// Turns an entry name into a relative path that cannot climb out of the target: "a/../../b\c"
// becomes "b/c". False refuses the name. True with an empty result is possible too, as for "./" or
// "a/..", and the caller has to deal with it.
bool ZipEntryNameSafe(const std::string& name, std::string* resolved) {
    resolved->clear();
    if (name.empty()) return false;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !Separator(name[end])) ++end;
        const std::string component = name.substr(start, end - start);
        start = end + 1;
        // Dropping empty components also makes an absolute name relative: "/x/y" becomes "x/y".
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            // At the top there is nothing to remove, so a surplus ".." has no effect.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        // A colon would name a drive or an alternate data stream on Windows.
        if (component.find(':') != std::string::npos || DeviceName(component)) return false;
        for (char c : component)
            if (uint8_t(c) < 0x20) return false;
        parts.push_back(component);
    }
    for (const std::string& part : parts) *resolved += (resolved->empty() ? "" : "/") + part;
    return true;
}

// --- ZipToDirStream ----------------------------------------------------------------------------

struct ZipToDirStream::Entry {
    uint16_t flag = 0, method = 0;
    // The header's checksum, compared only when no descriptor follows the data.
    uint32_t crc = 0;
    uint64_t compressedSize = 0, size = 0;
    // Set when the header has a zip64 record; the sizes in the descriptor are then 8 bytes wide
    // instead of 4.
    bool zip64 = false;
    std::string name;
};

ZipToDirStream::ZipToDirStream(ZipFileSystem* files) : files_(files) {}

ZipToDirStream::~ZipToDirStream() {
    // close does nothing while this is set, and here the file and the decoders must be released in
    // any case.
    inWrite_ = false;
    close();
}

int32_t ZipToDirStream::open(const std::string& folder) {
    // A stream that is already open is refused; after close it can be opened again, with the old
    // error cleared.
    if (open_ || folder.empty() || !files_) return kZipBadParameter;
    if (files_->kind(folder) != ZipEntryKind::Folder) return kZipOpenError;
    error_ = 0;
    state_ = kHeader;
    carry_.clear();
    base_ = folder;
    // base_ ends with a separator from here on, so resolved names are simply appended to it.
    if (!Separator(base_.back())) base_ += '/';
    output_.resize(kOutputStep);
    open_ = true;
    return 0;
}

void ZipToDirStream::fail(int32_t code) {
    // The first error is kept, since later ones are often only its consequences.
    if (error_ == 0) error_ = code;
}

void ZipToDirStream::closeFile() {
    if (file_) {
        // A failed close counts as a failed write, because the last data may not have reached the
        // disk.
        const bool closed = file_->close();
        file_.reset();
        if (!closed) fail(kZipStreamError);
    }
}

int32_t ZipToDirStream::close() {
    // A progress callback that runs inside write may call this; the file, the entry and the
    // buffers are still in use then.
    if (inWrite_) return 0;
    if (open_) closeFile();
    if (inflater_) {
        inflateEnd(Z(inflater_));
        delete Z(inflater_);
        inflater_ = nullptr;
    }
    if (zstd_) {
        ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(zstd_));
        zstd_ = nullptr;
    }
    open_ = false;
    // Gives the first error of the whole extraction, including one from closing the last file just
    // now.
    return error_;
}

// Runs as many steps as the bytes allow and keeps what is left over. The first error stays: each
// later write returns it without reading its input.
int32_t ZipToDirStream::write(const void* bytes, int64_t count) {
    if (count < 0) return kZipBadParameter;
    if (!open_) return kZipOpenError;
    if (error_) return error_;
    if (state_ == kEnded) return kZipEndOfStream;
    inWrite_ = true;
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    // Leftover bytes are joined with the new ones, since a record must lie in one piece to be
    // parsed; without leftovers the caller's buffer is used directly and nothing is copied.
    const bool carried = !carry_.empty();
    if (carried) carry_.insert(carry_.end(), in, in + count);
    const uint8_t* data = carried ? carry_.data() : in;
    const size_t length = carried ? carry_.size() : size_t(count);
    size_t at = 0;
    while (at < length && !error_ && state_ != kEnded) {
        bool more = false;
        const State before = state_;
        const size_t used = step(data + at, length - at, &more);
        at += used;
        // A step can use no bytes and still make progress by changing the state, as on reaching
        // the central directory. With neither, another turn would repeat forever.
        if (more || (used == 0 && state_ == before)) break;
    }
    if (error_)
        carry_.clear();
    else if (carried)
        carry_.erase(carry_.begin(), carry_.begin() + std::ptrdiff_t(at));
    else
        carry_.assign(in + at, in + length);
    // Cleared before the last callback, which may therefore close the stream.
    inWrite_ = false;
    if (progress_) {
        const bool ended = state_ == kEnded;
        progress_(progressUser_, entry_ && !ended ? entry_->name.c_str() : "", entry_ && !ended ? entry_->size : 0,
                  ended ? 0 : written_,
                  error_  ? 2
                  : ended ? 1
                          : 0);
    }
    return error_ ? error_ : int32_t(count);
}

// Handles one piece of the current state and returns the bytes it used. It sets *more when a
// record is incomplete and must be offered again with more data behind it.
size_t ZipToDirStream::step(const uint8_t* data, size_t length, bool* more) {
    switch (state_) {
        case kHeader: return readHeader(data, length, more);
        case kStored: {
            // Stored data has no end mark of its own, so the size from the header decides where it
            // stops.
            const size_t n = size_t(std::min<uint64_t>(length, entry_->size - written_));
            writeOut(data, n);
            if (written_ >= entry_->size) endEntry();
            return n;
        }
        case kDeflate: return inflateSome(data, length);
        case kZstd: return zstdSome(data, length);
        case kDescriptor: return readDescriptor(data, length, more);
        case kEnded: return 0;
    }
    return 0;
}

// Uses nothing until the header, name and extra field are all there; then it takes them in one go
// and starts the entry.
size_t ZipToDirStream::readHeader(const uint8_t* p, size_t length, bool* more) {
    if (length < 4) {
        *more = true;
        return 0;
    }
    const uint32_t signature = Get32(p);
    // The central directory comes after the last entry, so its signature ends the extraction. Its
    // contents are not read.
    if (signature != kSignatureLocal) {
        if (signature == kSignatureCentral)
            state_ = kEnded;
        else if ((signature == kSignatureEnd || signature == kSignatureEnd64) && length <= kEndRecordsMax)
            *more = true;  // the archive's end: kept, nothing more to extract
        else
            fail(kZipFormatError);
        return 0;
    }
    if (length < kLocalHeaderSize) {
        *more = true;
        return 0;
    }
    // Both lengths are 16-bit, so a whole header takes at most 30 + 65535 + 65535 bytes and carry_
    // cannot be made to wait for more than that.
    const size_t nameLength = Get16(p + 26), extraLength = Get16(p + 28);
    const size_t total = kLocalHeaderSize + nameLength + extraLength;
    if (length < total) {
        *more = true;
        return 0;
    }
    auto entry = std::make_unique<Entry>();
    entry->flag = Get16(p + 6);
    entry->method = Get16(p + 8);
    entry->crc = Get32(p + 14);
    entry->compressedSize = Get32(p + 18);
    entry->size = Get32(p + 22);
    entry->name.assign(reinterpret_cast<const char*>(p + kLocalHeaderSize), nameLength);
    // The zip64 record holds the sizes that the header marks with 0xFFFFFFFF, in that order.
    const uint8_t* extra = p + kLocalHeaderSize + nameLength;
    for (size_t at = 0; at + 4 <= extraLength;) {
        const uint16_t id = Get16(extra + at), size = Get16(extra + at + 2);
        // A record that claims to reach past the extra field ends the scan; the entry keeps the
        // values found so far.
        if (at + 4 + size > extraLength) break;
        if (id == 0x0001) {
            entry->zip64 = true;
            size_t field = at + 4;
            // Only marked sizes are present in the record. If just the compressed size is marked,
            // it stands first, so field moves on only after a size was taken.
            if (Get32(p + 22) == 0xFFFFFFFFu && field + 8 <= at + 4 + size) {
                entry->size = Get64(extra + field);
                field += 8;
            }
            if (Get32(p + 18) == 0xFFFFFFFFu && field + 8 <= at + 4 + size)
                entry->compressedSize = Get64(extra + field);
        }
        at += 4 + size;
    }
    entry_ = std::move(entry);
    startEntry();
    return total;
}

// Checks the name, makes the folders, opens the file and prepares the decoder. A plain folder
// entry returns with the state still at kHeader, so the next header follows at once.
void ZipToDirStream::startEntry() {
    crc_ = 0;
    written_ = 0;
    const std::string& name = entry_->name;
    if (name.empty()) {
        fail(kZipInternalError);
        return;
    }
    std::string resolved;
    if (!ZipEntryNameSafe(name, &resolved)) {
        fail(kZipRefusedName);
        return;
    }
    // Taken from the raw name, because resolving removes the trailing separator.
    const bool folder = Separator(name.back());
    // A name that resolves to the target itself: as a folder it is there already, as a file it
    // cannot be opened.
    if (resolved.empty() && !folder) {
        fail(kZipOpenError);
        return;
    }
    // Every folder on the way must be a real folder below the target; missing ones are made (many
    // writers, Python's zipfile among them, list no folder entries).
    size_t slash = 0;
    // For "a/b/c.txt" this visits "a" and "a/b" and stops at the file name; for the folder entry
    // "a/b/" it visits "a" and then "a/b" as the last.
    for (;;) {
        slash = resolved.find('/', slash);
        const bool last = slash == std::string::npos;
        if (last && !folder) break;
        const std::string path = base_ + resolved.substr(0, last ? std::string::npos : slash);
        const ZipEntryKind kind = files_->kind(path);
        if (kind != ZipEntryKind::Folder) {
            // kind gives Other for a missing path as well as for a link, so only exists tells
            // whether to refuse the path or make the folder.
            if (files_->exists(path)) {
                fail(kind == ZipEntryKind::Other ? kZipRefusedName : kZipOpenError);
                return;
            }
            if (!files_->makeFolder(path)) {
                fail(kZipOpenError);
                return;
            }
        }
        if (last) {
            // A folder entry mostly has no data and no descriptor; one that has them (Python's
            // writestr into a pipe deflates an empty one) is read through, and must be empty.
            if (entry_->compressedSize == 0 && !(entry_->flag & kFlagDescriptor)) return;
            break;
        }
        ++slash;
    }
    // Tested before the file is created, so an entry that cannot be unpacked does not replace an
    // existing file.
    if (entry_->method != kMethodStored && entry_->method != kMethodDeflate && entry_->method != kMethodZstd) {
        fail(kZipUnsupportedMethod);
        return;
    }
    if (!folder) {
        const std::string path = base_ + resolved;
        // An existing plain file is replaced; a folder or a link in its place is an error.
        if (files_->exists(path) && files_->kind(path) != ZipEntryKind::File) {
            fail(files_->kind(path) == ZipEntryKind::Other ? kZipRefusedName : kZipOpenError);
            return;
        }
        file_ = files_->create(path);
        if (!file_) {
            fail(kZipOpenError);
            return;
        }
        // Every file entry is reported as it starts, however many a write holds.
        if (progress_) progress_(progressUser_, name.c_str(), entry_->size, 0, 0);
    }
    switch (entry_->method) {
        case kMethodStored:
            state_ = kStored;
            // An empty entry ends here, as otherwise its file would stay open until more input
            // came.
            if (entry_->size == 0) endEntry();
            break;
        case kMethodDeflate:
            if (!inflater_) {
                auto* z = new z_stream();
                // Negative window bits select raw deflate, the form zip uses, without the zlib
                // header and checksum.
                if (inflateInit2(z, -MAX_WBITS) != Z_OK) {
                    delete z;
                    fail(kZipNoMemory);
                    return;
                }
                inflater_ = z;
            } else {
                // The decoder is kept between entries and only reset, which saves allocating its
                // window for each file.
                inflateReset(Z(inflater_));
            }
            state_ = kDeflate;
            break;
        case kMethodZstd:
            if (!zstd_) zstd_ = ZSTD_createDCtx();
            if (!zstd_) {
                fail(kZipNoMemory);
                return;
            }
            // Drops what an earlier entry may have left in the decoder while keeping its
            // parameters.
            if (ZSTD_isError(ZSTD_DCtx_reset(static_cast<ZSTD_DCtx*>(zstd_), ZSTD_reset_session_only))) {
                fail(kZipInternalError);
                return;
            }
            state_ = kZstd;
            break;
        default: break;
    }
}

void ZipToDirStream::writeOut(const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    // The checksum covers the unpacked bytes and runs on across calls from the 0 that startEntry
    // set.
    crc_ = uint32_t(crc32_z(crc_, bytes, count));
    // A folder entry has no file, so any data in it ends up here as an error.
    if (!file_) {
        fail(kZipStreamError);
        return;
    }
    if (!file_->write(bytes, count)) fail(kZipStreamError);
    written_ += count;
}

// Unpacks through output_ until the input is used up or the deflate stream ends. Bytes behind that
// end belong to the next record and are left to the caller.
size_t ZipToDirStream::inflateSome(const uint8_t* data, size_t length) {
    z_stream* z = Z(inflater_);
    z->next_in = const_cast<Bytef*>(data);
    z->avail_in = uInt(std::min<size_t>(length, UINT32_MAX));
    for (;;) {
        z->next_out = output_.data();
        z->avail_out = uInt(output_.size());
        const int result = inflate(z, Z_NO_FLUSH);
        writeOut(output_.data(), output_.size() - z->avail_out);
        if (result == Z_STREAM_END) {
            // A deflate stream that ends short of the entry's size is broken: never wait for more.
            if (written_ < entry_->size)
                fail(kZipFormatError);
            else
                endEntry();
            break;
        }
        if (result != Z_OK) {
            // Z_BUF_ERROR with no input left only means that inflate can do nothing until the next
            // write. Other results are reported with zlib's own number.
            if (result != Z_BUF_ERROR || z->avail_in != 0) fail(result);
            break;
        }
        // A full output buffer may mean that inflate holds more, so the loop goes on even when the
        // input is used up.
        if (error_ || (z->avail_in == 0 && z->avail_out != 0)) break;
    }
    return size_t(z->next_in - data);
}

size_t ZipToDirStream::zstdSome(const uint8_t* data, size_t length) {
    auto* z = static_cast<ZSTD_DCtx*>(zstd_);
    ZSTD_inBuffer in{data, length, 0};
    for (;;) {
        ZSTD_outBuffer out{output_.data(), output_.size(), 0};
        const size_t result = ZSTD_decompressStream(z, &out, &in);
        if (ZSTD_isError(result)) {
            fail(kZipZstdError);
            break;
        }
        writeOut(output_.data(), out.pos);
        // A result of 0 marks the end of a frame, but an entry may consist of several, so the size
        // must be reached too. With a header size of 0, as beside a descriptor, the first frame
        // ends the entry.
        if (result == 0 && written_ >= entry_->size) {
            ZSTD_DCtx_reset(z, ZSTD_reset_session_only);
            endEntry();
            break;
        }
        // As with inflate, a full output buffer calls for another turn even without input.
        if (error_ || (in.pos == in.size && out.pos < out.size)) break;
    }
    return in.pos;
}

void ZipToDirStream::endEntry() {
    // The file is closed before the checksum is compared, so a failed close is the error that is
    // kept.
    closeFile();
    if (entry_->flag & kFlagDescriptor) {
        state_ = kDescriptor;
        return;
    }
    // Without a descriptor the header already held the checksum; otherwise readDescriptor compares
    // it.
    if (crc_ != entry_->crc) fail(kZipCrcError);
    state_ = kHeader;
}

size_t ZipToDirStream::readDescriptor(const uint8_t* p, size_t length, bool* more) {
    const size_t sizeWidth = entry_->zip64 ? 8 : 4;
    // Signature and checksum take 8 bytes, then come the two sizes: 16 in all, or 24 with zip64.
    const size_t total = 8 + 2 * sizeWidth;
    if (length < 4) {
        *more = true;
        return 0;
    }
    // The signature is required here, and four bytes are enough to reject a wrong one without
    // waiting for the rest.
    if (Get32(p) != kSignatureDescriptor) {
        fail(kZipFormatError);
        return 0;
    }
    if (length < total) {
        *more = true;
        return 0;
    }
    const uint32_t crc = Get32(p + 4);
    const uint64_t compressed = sizeWidth == 8 ? Get64(p + 8) : Get32(p + 8);
    const uint64_t size = sizeWidth == 8 ? Get64(p + 16) : Get32(p + 12);
    const uint64_t top = uint64_t(1) << (sizeWidth * 8 - 1);
    if ((compressed & top) || (size & top)) {
        fail(kZipFormatError);
        return 0;
    }
    if (crc != crc_) fail(kZipCrcError);
    state_ = kHeader;
    return total;
}

// --- DirToZipStream ----------------------------------------------------------------------------

DirToZipStream::DirToZipStream(ZipFileSystem* files) : files_(files) {}

DirToZipStream::~DirToZipStream() {
    // As in the unpacker, a set flag would turn close into a no-op and leak the compressor.
    inRead_ = false;
    close();
}

int32_t DirToZipStream::open(const std::string& folder) {
    if (!files_ || folder.empty()) return kZipBadParameter;
    if (open_) return kZipOpenError;
    Level top;
    top.path = folder;
    if (!Separator(top.path.back())) top.path += '/';
    if (files_->kind(folder) != ZipEntryKind::Folder || !files_->list(folder, &top.entries)) return kZipOpenError;
    // Made after the folder has been listed, so the failures above leave nothing to free.
    auto* z = new z_stream();
    if (deflateInit2(z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete z;
        return kZipNoMemory;
    }
    deflater_ = z;
    base_ = top.path;
    stack_.clear();
    stack_.push_back(std::move(top));
    chunk_.resize(kFilePiece);
    // Holds one round of compressor output; the loops that use it run again whenever it fills.
    deflated_.resize(kOutputStep * 2);
    error_ = 0;
    ended_ = false;
    total_ = 0;
    open_ = true;
    return 0;
}

int32_t DirToZipStream::close() {
    // A callback from startFile runs inside read, which still needs the stack and pending_.
    if (inRead_) return 0;
    file_.reset();
    if (deflater_) {
        deflateEnd(Z(deflater_));
        delete Z(deflater_);
        deflater_ = nullptr;
    }
    stack_.clear();
    pending_.clear();
    pendingStart_ = 0;
    open_ = false;
    return 0;
}

// Fills the whole buffer unless the archive ends, so a short count means the end; the call after
// it returns kZipEndOfStream. A failed file read does not stop it: that shows in error_ and in the
// progress status.
int64_t DirToZipStream::read(void* buffer, int64_t count) {
    if (count < 0) return kZipBadParameter;
    if (!open_) return kZipOpenError;
    if (ended_ && pendingStart_ >= pending_.size()) return kZipEndOfStream;
    inRead_ = true;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int64_t placed = 0;
    while (placed < count) {
        if (pendingStart_ < pending_.size()) {
            const size_t n = size_t(std::min<uint64_t>(uint64_t(count - placed), pending_.size() - pendingStart_));
            memcpy(out + placed, pending_.data() + pendingStart_, n);
            pendingStart_ += n;
            placed += int64_t(n);
            continue;
        }
        // Cleared only once drained, so pending_ never holds more than one produce call adds.
        pending_.clear();
        pendingStart_ = 0;
        if (!produce()) break;
    }
    inRead_ = false;
    if (progress_)
        progress_(progressUser_, ended_ ? "" : name_.c_str(), ended_ ? 0 : fileSize_, ended_ ? 0 : fileCopied_,
                  error_   ? 2
                  : ended_ ? 1
                           : 0);
    return placed;
}

void DirToZipStream::emit(const void* bytes, size_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    pending_.insert(pending_.end(), p, p + count);
    // Counts each archive byte as it is queued; writeEnd takes its offset from this.
    total_ += count;
}

// Adds the next part of the archive: a piece of the open file, the header of the next entry, or
// the end records. False means that everything has been produced.
bool DirToZipStream::produce() {
    if (ended_) return false;
    if (file_) {
        copyFile();
        return true;
    }
    while (!stack_.empty()) {
        Level& level = stack_.back();
        if (level.next >= level.entries.size()) {
            stack_.pop_back();
            continue;
        }
        // Copied, because pushing a child level may move the stack's storage and leave level and
        // its entries dangling.
        const ZipDirEntry entry = level.entries[level.next++];
        const std::string path = level.path + entry.name;
        // Entry names are relative to the opened folder: with base "d/" the path "d/a/b" becomes
        // "a/b".
        const std::string name = path.substr(base_.size());
        // The kind is asked again here: a name listed as a folder that is a link now is not walked.
        const ZipEntryKind kind = files_->kind(path);
        if (entry.kind == ZipEntryKind::Folder && kind == ZipEntryKind::Folder) {
            std::vector<uint8_t> header;
            const std::string folderName = name + "/";
            Put32(header, kSignatureLocal);
            Put16(header, 20);
            Put16(header, kFlagUtf8);
            Put16(header, kMethodStored);
            Put32(header, entry.dosTime);
            // A folder has no data, so its checksum and both sizes are truly 0 and no descriptor
            // is needed.
            Put32(header, 0);
            Put32(header, 0);
            Put32(header, 0);
            Put16(header, uint16_t(folderName.size()));
            Put16(header, uint16_t(TimesSize(entry)));
            header.insert(header.end(), folderName.begin(), folderName.end());
            PutTimes(header, entry);
            emit(header.data(), header.size());
            Level child;
            child.path = path + "/";
            // The child goes on top of the stack, so its contents follow before the rest of this
            // level. A folder that cannot be listed keeps its entry but stays empty.
            if (files_->list(path, &child.entries)) stack_.push_back(std::move(child));
            return true;
        }
        if (entry.kind == ZipEntryKind::File && kind == ZipEntryKind::File) {
            if (std::unique_ptr<ZipFile> file = files_->openRead(path)) {
                file_ = std::move(file);
                startFile(path, name, entry);
                return true;
            }
        }
        // Links, devices and files that cannot be opened are left out.
    }
    writeEnd();
    ended_ = true;
    name_.clear();
    return true;
}

void DirToZipStream::startFile(const std::string&, const std::string& name, const ZipDirEntry& entry) {
    name_ = name;
    fileSize_ = entry.size;
    fileCopied_ = 0;
    compressed_ = 0;
    crc_ = 0;
    // Sizes past 32 bits, or a compressed size that could pass them, take the zip64 forms.
    zip64_ = deflateBound(Z(deflater_), uLong(entry.size)) >= 0xFFFFFFFFu;
    deflateReset(Z(deflater_));
    std::vector<uint8_t> header;
    Put32(header, kSignatureLocal);
    Put16(header, zip64_ ? 45 : 20);
    Put16(header, kFlagUtf8 | kFlagDescriptor);
    Put16(header, kMethodDeflate);
    Put32(header, entry.dosTime);
    // The checksum and sizes are not known before the file has been read; they follow in the
    // descriptor that kFlagDescriptor announces.
    Put32(header, 0);
    Put32(header, zip64_ ? 0xFFFFFFFFu : 0);
    Put32(header, zip64_ ? 0xFFFFFFFFu : 0);
    Put16(header, uint16_t(name.size()));
    // The zip64 record takes 20 bytes: 4 for id and length, and two 8-byte sizes.
    Put16(header, uint16_t((zip64_ ? 20 : 0) + TimesSize(entry)));
    header.insert(header.end(), name.begin(), name.end());
    if (zip64_) {
        Put16(header, 0x0001);
        Put16(header, 16);
        Put64(header, 0);
        Put64(header, 0);
    }
    PutTimes(header, entry);
    emit(header.data(), header.size());
    // Every entry is reported as it starts, however many a read holds.
    if (progress_) progress_(progressUser_, name_.c_str(), fileSize_, 0, 0);
}

// Compresses one piece of the file, or finishes the entry at its end, on a read error or at the
// size limit. After a failure the bytes read so far still make a complete entry, and the archive
// goes on.
void DirToZipStream::copyFile() {
    const int64_t n = file_->read(chunk_.data(), chunk_.size());
    // An entry without zip64 sizes stops at 4 GiB less its worst case, should the file grow.
    const bool full = !zip64_ && n > 0 && fileCopied_ + uint64_t(n) > 0xFF000000u;
    if (n <= 0 || full) {
        if (n < 0 || full) error_ = kZipStreamError;
        finishFile();
        return;
    }
    crc_ = uint32_t(crc32_z(crc_, chunk_.data(), size_t(n)));
    fileCopied_ += uint64_t(n);
    z_stream* z = Z(deflater_);
    z->next_in = chunk_.data();
    z->avail_in = uInt(n);
    do {
        // Repeats while input is left or the buffer came back full, since deflate may then hold
        // more output.
        z->next_out = deflated_.data();
        z->avail_out = uInt(deflated_.size());
        deflate(z, Z_NO_FLUSH);
        const size_t produced = deflated_.size() - z->avail_out;
        compressed_ += produced;
        emit(deflated_.data(), produced);
    } while (z->avail_in != 0 || z->avail_out == 0);
}

void DirToZipStream::finishFile() {
    z_stream* z = Z(deflater_);
    z->next_in = nullptr;
    z->avail_in = 0;
    int result;
    // Z_OK means that the compressor still has output; Z_STREAM_END ends the loop.
    do {
        z->next_out = deflated_.data();
        z->avail_out = uInt(deflated_.size());
        result = deflate(z, Z_FINISH);
        const size_t produced = deflated_.size() - z->avail_out;
        compressed_ += produced;
        emit(deflated_.data(), produced);
    } while (result == Z_OK);
    std::vector<uint8_t> descriptor;
    Put32(descriptor, kSignatureDescriptor);
    Put32(descriptor, crc_);
    if (zip64_) {
        Put64(descriptor, compressed_);
        // The count of bytes really read, not the listed size, so the descriptor fits the data
        // even if the file changed in between.
        Put64(descriptor, fileCopied_);
    } else {
        Put32(descriptor, uint32_t(compressed_));
        Put32(descriptor, uint32_t(fileCopied_));
    }
    emit(descriptor.data(), descriptor.size());
    file_.reset();
    // Progress now shows the file as complete even if it ended short. This must come after the
    // descriptor, which needs the true count.
    fileCopied_ = fileSize_;
}

void DirToZipStream::writeEnd() {
    // No central directory: the end record lists no entries and points where it would begin.
    const uint64_t offset = total_;
    std::vector<uint8_t> end;
    if (offset >= 0xFFFFFFFFu) {
        // The zip64 end record starts where the empty directory would, so both offsets are the
        // same.
        const uint64_t record = total_;
        Put32(end, kSignatureEnd64);
        // The length of the record after this field: 2 + 2 + 4 + 4 and four 8-byte values make 44.
        Put64(end, 44);
        Put16(end, 45);
        Put16(end, 45);
        Put32(end, 0);
        Put32(end, 0);
        Put64(end, 0);
        Put64(end, 0);
        Put64(end, 0);
        Put64(end, offset);
        Put32(end, kSignatureLocator64);
        Put32(end, 0);
        Put64(end, record);
        Put32(end, 1);
    }
    Put32(end, kSignatureEnd);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, 0);
    Put32(end, 0);
    // 0xFFFFFFFF sends the reader to the zip64 record for the real offset.
    Put32(end, offset >= 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(offset));
    Put16(end, 0);
    emit(end.data(), end.size());
}
