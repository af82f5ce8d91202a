// Folder zip streams against Debian's tools on one tree on disk: the archive of the tree made by
// ZelDirZipStream against `zip -r -q - .` (both deflate level 6, the output read and dropped), and
// that archive written into a fresh folder by ZipToDirStream against `bsdtar -xf -`. Real time
// (the tools run as processes); bytes are the tree's file bytes. A POSIX file system stands in for
// the program's Win32 one.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "foundation/streams/ZelDirZipStream.h"
#include "foundation/streams/ZipStreams.h"

namespace {

// Adapts POSIX descriptors and folders to the ZipFile and ZipFileSystem interfaces, then times zip
// production and extraction through them. The tree is built once, on the first call of TheTree,
// and packed right away by ZelDirZipStream. That stored archive feeds both extraction benchmarks,
// so ZipToDirStream and bsdtar unpack identical bytes. Every rate is counted in the tree's
// uncompressed bytes, which makes our runs and the tools' runs comparable.
class PosixFile : public ZipFile {
public:
    explicit PosixFile(int fd) : fd_(fd) {}
    ~PosixFile() override { close(); }
    int64_t read(void* buffer, size_t count) override { return ::read(fd_, buffer, count); }
    // ::write may accept only part of the buffer, so the loop advances by what was taken until
    // nothing is left. A zero count returns true without a system call.
    bool write(const void* bytes, size_t count) override {
        const char* p = static_cast<const char*>(bytes);
        while (count) {
            const ssize_t n = ::write(fd_, p, count);
            if (n <= 0) return false;
            p += n;
            count -= size_t(n);
        }
        return true;
    }
    // A second call does nothing and reports true, so the destructor can follow an explicit close.
    // The field becomes -1 even when ::close fails, because the number may already belong to
    // another descriptor.
    bool close() override {
        if (fd_ < 0) return true;
        const bool ok = ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }

private:
    int fd_;
};

class PosixFiles : public ZipFileSystem {
public:
    // lstat does not follow links, so a symbolic link counts as Other, as does a path that cannot
    // be examined. exists() tells these two apart.
    ZipEntryKind kind(const std::string& path) override {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return ZipEntryKind::Other;
        return S_ISREG(st.st_mode)   ? ZipEntryKind::File
               : S_ISDIR(st.st_mode) ? ZipEntryKind::Folder
                                     : ZipEntryKind::Other;
    }
    bool exists(const std::string& path) override {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    // The result of mkdir is ignored on purpose: a folder that is already there counts as success,
    // while a file or link of that name fails the kind check. Only the last path component is
    // created.
    bool makeFolder(const std::string& path) override {
        mkdir(path.c_str(), 0755);
        return kind(path) == ZipEntryKind::Folder;
    }
    std::unique_ptr<ZipFile> create(const std::string& path) override {
        // O_TRUNC empties an existing file; O_NOFOLLOW makes the open fail when the last component
        // is a link.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
        return fd < 0 ? nullptr : std::make_unique<PosixFile>(fd);
    }
    std::unique_ptr<ZipFile> openRead(const std::string& path) override {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
        return fd < 0 ? nullptr : std::make_unique<PosixFile>(fd);
    }
    uint64_t size(const std::string& path) override {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    }
    bool remove(const std::string& path) override {
        return kind(path) == ZipEntryKind::File && unlink(path.c_str()) == 0;
    }
    bool removeFolder(const std::string& path) override {
        return kind(path) == ZipEntryKind::Folder && rmdir(path.c_str()) == 0;
    }
    // The list is cleared before opendir, so a failure leaves it empty. Entries come in readdir's
    // order, which is not sorted.
    bool list(const std::string& folder, std::vector<ZipDirEntry>* entries) override {
        entries->clear();
        DIR* dir = opendir(folder.c_str());
        if (!dir) return false;
        while (dirent* d = readdir(dir)) {
            const std::string name = d->d_name;
            if (name == "." || name == "..") continue;
            ZipDirEntry entry;
            entry.name = name;
            entry.kind = kind(folder + "/" + name);
            entry.size = size(folder + "/" + name);
            // One constant for all entries, so the listing does not depend on when the tree was
            // written.
            entry.dosTime = 0x5A210000;
            entries->push_back(entry);
        }
        closedir(dir);
        return true;
    }
};

// One tree for every benchmark: 24 folders of 12 files, text-like and random, about 40 MB.
struct Tree {
    // Must stay declared before path, whose initializer reads root.path.
    TempFolder root{"kvlc-bench-zip"};
    std::string path = root.path + "/tree";
    uint64_t bytes = 0;
    std::string archive;  // ours, for the extraction benchmarks

    Tree() {
        // The fixed seed gives the same sizes and contents on every run.
        std::mt19937 random(7);
        const char* words[] = {"session ", "window ", "transfer ", "folder ", "archive ", "pixel ", "0123 ", "\n"};
        mkdir(path.c_str(), 0755);
        for (int f = 0; f < 24; ++f) {
            const std::string folder = path + "/d" + std::to_string(f);
            mkdir(folder.c_str(), 0755);
            for (int i = 0; i < 12; ++i) {
                // Sizes run from 1000 to 300999 bytes; 288 files averaging about 151000 give
                // roughly 43 MB.
                const size_t size = size_t(random() % 300000) + 1000;
                std::string data;
                data.reserve(size);
                // Files 2, 5, 8 and 11 of each folder get random bytes, which deflate can hardly
                // shrink; the other eight get repeated words.
                if (i % 3 == 2) {
                    while (data.size() < size) data += char(random());
                } else {
                    while (data.size() < size) data += words[random() % 8];
                }
                FILE* out = fopen((folder + "/f" + std::to_string(i) + (i % 3 == 2 ? ".bin" : ".txt")).c_str(), "wb");
                fwrite(data.data(), 1, data.size(), out);
                fclose(out);
                // Adds the real length, not size: whole words are appended, so a text file can
                // overshoot by up to 8 bytes ("transfer " has 9).
                bytes += data.size();
            }
        }
        PosixFiles files;
        ZelDirZipStream reader(&files, path);
        std::vector<char> buffer(1 << 17);
        for (int32_t n; (n = reader.read(buffer.data(), uint32_t(buffer.size()))) > 0;)
            archive.append(buffer.data(), size_t(n));
    }
};

Tree& TheTree() {
    static Tree tree;
    return tree;
}

void BM_ZipProduce(benchmark::State& state) {
    Tree& tree = TheTree();
    PosixFiles files;
    std::vector<char> buffer(131071);
    for (auto _ : state) {
        // A stream is read to its end once, so each iteration needs a new one.
        ZelDirZipStream reader(&files, tree.path);
        uint64_t total = 0;
        for (int32_t n; (n = reader.read(buffer.data(), uint32_t(buffer.size()))) > 0;) total += uint64_t(n);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * tree.bytes));
}
BENCHMARK(BM_ZipProduce)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ZipReference(benchmark::State& state) {
    Tree& tree = TheTree();
    // Changing into the tree first keeps the names in the archive relative to it.
    const std::string command = "cd '" + tree.path + "' && zip -r -q -6 - .";
    std::vector<char> buffer(131071);
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("zip did not start");
            break;
        }
        // Drains the pipe to its end; otherwise zip would block once the pipe is full.
        while (fread(buffer.data(), 1, buffer.size(), pipe) > 0) {
        }
        if (pclose(pipe) != 0) {
            state.SkipWithError("zip failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * tree.bytes));
}
BENCHMARK(BM_ZipReference)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ZipExtract(benchmark::State& state) {
    Tree& tree = TheTree();
    PosixFiles files;
    const std::string out = tree.root.path + "/ours";
    for (auto _ : state) {
        // Removing the previous output is kept out of the measured time.
        state.PauseTiming();
        (void)system(("rm -rf '" + out + "' && mkdir '" + out + "'").c_str());
        state.ResumeTiming();
        ZipToDirStream writer(&files);
        // The conditions run in order and stop at the first failure. The whole archive goes in
        // with one write, and close is part of the measured time.
        if (writer.open(out) != 0 || writer.write(tree.archive.data(), int64_t(tree.archive.size())) < 0 ||
            writer.close() != 0) {
            state.SkipWithError("extraction failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * tree.bytes));
}
BENCHMARK(BM_ZipExtract)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BsdtarExtract(benchmark::State& state) {
    Tree& tree = TheTree();
    const std::string out = tree.root.path + "/bsdtar";
    for (auto _ : state) {
        state.PauseTiming();
        (void)system(("rm -rf '" + out + "' && mkdir '" + out + "'").c_str());
        state.ResumeTiming();
        // pclose waits for bsdtar to exit, so the time covers its file writing and not just the
        // filling of the pipe.
        FILE* pipe = popen(("bsdtar -xf - -C '" + out + "'").c_str(), "w");
        if (!pipe || fwrite(tree.archive.data(), 1, tree.archive.size(), pipe) != tree.archive.size() ||
            pclose(pipe) != 0) {
            state.SkipWithError("bsdtar failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * tree.bytes));
}
BENCHMARK(BM_BsdtarExtract)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
