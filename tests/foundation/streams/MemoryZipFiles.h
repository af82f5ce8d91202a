// A file system in memory for the zip streams' tests: folders, files, links and large files whose
// bytes are made on the fly (no disk, no memory for them). Portable.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "foundation/streams/ZipFileSystem.h"

// Keeps a whole tree in one ordered map from full path to node, so that being inside a folder is
// only a matter of path prefixes. The overridden calls trim trailing slashes and then look the
// path up; create and openRead hand out Open objects that read or append to the node itself. Tests
// fill the map directly and set the public fields to force failures. A node, and this object with
// it, must stay in place while an Open on it is in use.
class MemoryZipFiles : public ZipFileSystem {
public:
    // Tests build this with braces, as in Node{File, "", size, 'z'}, so the order of the first
    // four fields matters.
    struct Node {
        ZipEntryKind kind = ZipEntryKind::File;
        std::string data;
        uint64_t madeSize = 0;  // > 0: a file of this many bytes of `fill`, never stored
        char fill = 0;
        bool failRead = false;  // reading fails after the first piece
        bool counted = false;   // written bytes are only counted and checksummed
        uint64_t writtenSize = 0;
        uint32_t writtenCrc = 0;
        bool failWrite = false;  // writing fails after the first piece
    };

    // The top folder has no parent, and makeFolder and create refuse a path whose parent is not a
    // folder, so it has to be there from the start.
    MemoryZipFiles() { nodes["root"].kind = ZipEntryKind::Folder; }

    // The three setup calls neither trim the path nor look for its parent, so a test adds the
    // folders in between itself.
    void folder(const std::string& path) { nodes[path].kind = ZipEntryKind::Folder; }
    void file(const std::string& path, const std::string& data) { nodes[path] = Node{ZipEntryKind::File, data}; }
    void link(const std::string& path) { nodes[path].kind = ZipEntryKind::Other; }

    // A missing path gives the same answer as a link; exists tells the two apart.
    ZipEntryKind kind(const std::string& path) override {
        auto it = nodes.find(Trim(path));
        return it == nodes.end() ? ZipEntryKind::Other : it->second.kind;
    }
    bool exists(const std::string& path) override { return nodes.count(Trim(path)) != 0; }
    bool makeFolder(const std::string& path) override {
        const std::string p = Trim(path);
        // An existing folder counts as success, while a file or link of that name is a failure.
        if (nodes.count(p)) return nodes[p].kind == ZipEntryKind::Folder;
        const size_t slash = p.rfind('/');
        if (slash == std::string::npos || kind(p.substr(0, slash)) != ZipEntryKind::Folder) return false;
        nodes[p].kind = ZipEntryKind::Folder;
        return true;
    }
    std::unique_ptr<ZipFile> create(const std::string& path) override {
        const std::string p = Trim(path);
        // Cleared first, so that a refusal for any reason other than `uncreatable` reports 0.
        error = 0;
        if (p == uncreatable) {
            error = createError;
            return nullptr;
        }
        const size_t slash = p.rfind('/');
        if (slash == std::string::npos || kind(p.substr(0, slash)) != ZipEntryKind::Folder) return nullptr;
        if (nodes.count(p) && nodes[p].kind != ZipEntryKind::File) return nullptr;
        // The Open below keeps this address; std::map leaves its elements in place when others are
        // added or erased.
        Node& node = nodes[p];
        const bool counted = countAbove && p.find(countAbove) != std::string::npos;
        // Creating over an existing file empties it and drops its test flags, so the new flags are
        // set after this.
        node = Node();
        node.counted = counted;
        node.failWrite = p == unwritable;
        return std::make_unique<Open>(&node, false);
    }
    std::unique_ptr<ZipFile> openRead(const std::string& path) override {
        auto it = nodes.find(Trim(path));
        if (it == nodes.end() || it->second.kind != ZipEntryKind::File || unreadable == it->first) return nullptr;
        return std::make_unique<Open>(&it->second, true);
    }
    uint64_t size(const std::string& path) override {
        auto it = nodes.find(Trim(path));
        if (it == nodes.end() || it->second.kind != ZipEntryKind::File) return 0;
        return it->second.madeSize ? it->second.madeSize : it->second.data.size();
    }
    bool remove(const std::string& path) override {
        auto it = nodes.find(Trim(path));
        if (it == nodes.end() || it->second.kind != ZipEntryKind::File) return false;
        nodes.erase(it);
        return true;
    }
    bool removeFolder(const std::string& path) override {
        const std::string p = Trim(path);
        auto it = nodes.find(p);
        if (it == nodes.end() || it->second.kind != ZipEntryKind::Folder) return false;
        // The added slash keeps siblings apart: "root/ab" does not make "root/a" count as filled.
        for (const auto& node : nodes)
            if (node.first.compare(0, p.size() + 1, p + "/") == 0) return false;
        nodes.erase(it);
        return true;
    }
    bool list(const std::string& folder, std::vector<ZipDirEntry>* entries) override {
        const std::string p = Trim(folder) + "/";
        entries->clear();
        for (const auto& [path, node] : nodes) {
            // Only direct children pass: for "root", "root/src" is listed, but "root/src/a" has
            // another slash after the prefix and is skipped.
            if (path.compare(0, p.size(), p) != 0 || path.find('/', p.size()) != std::string::npos) continue;
            ZipDirEntry e;
            e.name = path.substr(p.size());
            e.kind = node.kind;
            e.size = node.madeSize ? node.madeSize : node.data.size();
            e.dosTime = 0x5A8E6000;  // 2025-04-14 12:00
            e.writeTime = kWriteTime;
            e.accessTime = kAccessTime;
            e.creationTime = kCreationTime;
            entries->push_back(e);
        }
        return true;
    }

    // The files below `prefix` (relative names) with their contents.
    std::map<std::string, std::string> filesBelow(const std::string& prefix) const {
        // Unlike list, this takes the whole subtree. Counted files appear with empty contents,
        // since their bytes were never stored.
        std::map<std::string, std::string> out;
        for (const auto& [path, node] : nodes)
            if (path.compare(0, prefix.size() + 1, prefix + "/") == 0)
                out[path.substr(prefix.size() + 1)] = node.kind == ZipEntryKind::Folder ? "<folder>" : node.data;
        return out;
    }

    uint32_t lastError() override { return error; }
    std::string errorText(uint32_t number) override { return "system error " + std::to_string(number); }

    // The times of every listed entry as FILETIMEs: written 2024-01-02 03:04:05 UTC, accessed a day
    // later, made a day earlier (its DOS time says 2025-04-14 12:00).
    static constexpr uint64_t kWriteTime = 133486382450000000ull, kAccessTime = 133487246450000000ull,
                              kCreationTime = 133485518450000000ull;

    std::map<std::string, Node> nodes;
    std::string uncreatable;  // a file whose creation fails with the system's `createError`
    uint32_t createError = 0;
    std::string unwritable;            // a file created here whose writes fail after the first
    uint32_t error = 0;                // the last failing call's system error (lastError)
    std::string unreadable;            // a file that cannot be opened
    // Matched anywhere in the trimmed path; null turns counting off.
    const char* countAbove = nullptr;  // created files whose path holds this are only counted

private:
    static std::string Trim(const std::string& path) {
        std::string p = path;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        return p;
    }
    class Open : public ZipFile {
    public:
        Open(Node* node, bool reading) : node_(node) { (void)reading; }
        int64_t read(void* buffer, size_t count) override {
            // The first read passes whatever its size, so a caller has already taken some data
            // when the failure comes.
            if (node_->failRead && at_ > 0) return -1;
            const uint64_t size = node_->madeSize ? node_->madeSize : node_->data.size();
            // The position never passes the size, so the subtraction cannot wrap, and at the end
            // of the file the count becomes 0.
            const size_t n = size_t(std::min<uint64_t>(count, size - at_));
            if (node_->madeSize)
                memset(buffer, node_->fill, n);
            else
                memcpy(buffer, node_->data.data() + at_, n);
            at_ += n;
            return int64_t(n);
        }
        bool write(const void* bytes, size_t count) override {
            if (node_->failWrite && wrote_) return false;
            wrote_ = true;
            if (node_->counted) {
                // The sum starts at 0, the CRC-32 of no bytes, so it can be carried from one write
                // to the next.
                node_->writtenCrc = uint32_t(crc32_z(node_->writtenCrc, static_cast<const Bytef*>(bytes), count));
                node_->writtenSize += count;
            } else {
                node_->data.append(static_cast<const char*>(bytes), count);
            }
            return true;
        }
        bool close() override { return true; }

    private:
        Node* node_;
        uint64_t at_ = 0;
        bool wrote_ = false;
    };
};
