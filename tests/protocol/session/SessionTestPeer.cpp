/*
 * Runs the Python test server as a child process, connects to it over loopback TCP, and reads back
 * what it recorded. Control starts with a script written to a temporary folder; the first line of
 * the child's standard output then supplies the port and certificate fingerprint, and the port is
 * what a test connects to. The server's record is a file of JSON lines that is parsed afresh on
 * each query, so waiting for a request means polling that file. Stopping the server clears the
 * folder path, so the record has to be read before that.
 */
#include "SessionTestPeer.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/streams/ZelInputStream.h"
#include "foundation/streams/ZelOutputStream.h"
#include "foundation/util/LibraryException.h"
#include "media/ChunkDecoder.h"
#include "protocol/session/WQPTransport.h"

namespace {

class SocketInput : public ZelInputStream {
public:
    explicit SocketInput(int fd) : fd_(fd) {}
    int32_t read(void* buffer, uint32_t count) override {
        for (;;) {
            // A positive count may be less than asked for. Zero means the peer closed its side and
            // becomes -1, an interrupted call is repeated, and any other error is thrown as a
            // pointer, so handlers must catch a pointer.
            const ssize_t n = ::recv(fd_, buffer, count, 0);
            if (n > 0) return int32_t(n);
            if (n == 0) return -1;
            if (errno != EINTR)
                throw new LibraryException(LibraryException::SocketIo, "recv failed", __FILE__, __LINE__);
        }
    }
    uint32_t skip(uint32_t count) override {
        char scratch[512];
        uint32_t done = 0;
        while (done < count) {
            // Discards by reading, at most 512 bytes at a time: skipping 1300 asks for 512, 512
            // and 276 when every read is full. At end of stream the total returned is short.
            const int32_t n = read(scratch, count - done < sizeof scratch ? count - done : uint32_t(sizeof scratch));
            if (n < 0) break;
            done += uint32_t(n);
        }
        return done;
    }
    void waitReadable() override {
        pollfd p{fd_, POLLIN, 0};
        // Blocks without a time limit; only an interruption by a signal repeats the wait. A
        // hang-up also ends it, and the next read then reports the end or the error.
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }

private:
    int fd_;
};

class SocketOutput : public ZelOutputStream {
public:
    explicit SocketOutput(int fd) : fd_(fd) {}
    using ZelOutputStream::write;
    void write(const void* buffer, uint32_t length) override {
        const char* p = static_cast<const char*>(buffer);
        while (length > 0) {
            // One send may take only part of the data, so the loop advances until nothing is left.
            // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would
            // end the test process.
            const ssize_t n = ::send(fd_, p, length, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw new LibraryException(LibraryException::SocketIo, "send failed", __FILE__, __LINE__);
            }
            p += n;
            length -= uint32_t(n);
        }
    }
    void flush() override {}

private:
    int fd_;
};

// Owns the descriptor; both streams only borrow it and must not be used once the transport is
// destroyed.
class LoopbackTransport : public WQPTransport {
public:
    explicit LoopbackTransport(int fd) : fd_(fd), in_(fd), out_(fd) {}
    ~LoopbackTransport() override { ::close(fd_); }
    ZelInputStream* input() override { return &in_; }
    ZelOutputStream* output() override { return &out_; }
    // The descriptor stays open until the transport is destroyed, so no other thread's read
    // can meet a reused descriptor.
    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_;
    SocketInput in_;
    SocketOutput out_;
};

// A file that can't be opened yields an empty string, which lets callers poll for output the child
// has not created yet.
std::string ReadAll(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

bool SessionTestPeer::start(const std::string& script) {
    temp_.reset(new TempFolder("kvlc-session"));
    folder = temp_->path;
    {
        std::ofstream f(folder + "/script.json");
        f << script;
    }
    const std::string out = folder + "/stdout";
    pid = fork();
    if (pid == 0) {
        // The child's standard output goes to a file, which exec keeps open, so the parent can
        // poll it without a pipe that might fill up.
        FILE* o = freopen(out.c_str(), "w", stdout);
        (void)o;
        execl(KVLC_PYTHON3, KVLC_PYTHON3, KVLC_TESTSERVER, "--script", (folder + "/script.json").c_str(), "--record",
              (folder + "/requests.jsonl").c_str(), nullptr);
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise run or be flushed twice.
        _exit(127);
    }
    if (pid < 0) return false;
    for (int i = 0; i < 200; ++i) {
        const std::string text = ReadAll(out);
        const size_t end = text.find('\n');
        // Waiting for the newline keeps a half-written first line from being parsed. A line
        // without a numeric port leaves 0 and makes the start fail.
        if (end != std::string::npos) {
            cJSON* first = cJSON_ParseWithLength(text.c_str(), end);
            const cJSON* p = cJSON_GetObjectItem(first, "port");
            port = cJSON_IsNumber(p) ? p->valueint : 0;
            const char* fp = cJSON_GetStringValue(cJSON_GetObjectItem(first, "certfp"));
            certfp = fp ? fp : "";
            cJSON_Delete(first);
            return port != 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void SessionTestPeer::stop() {
    // The guard makes a second call, or one after a failed fork, harmless: kill with -1 would
    // signal every process the user may signal.
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        // Fifty looks 100 ms apart give the 5 seconds. Setting pid to -1 once the child is reaped
        // also skips the SIGKILL below.
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }
    // Released only after the child has been waited for, as it writes its record into this folder.
    temp_.reset();
    folder.clear();
}

std::vector<TestPeerRequest> SessionTestPeer::requests() const {
    std::vector<TestPeerRequest> out;
    std::istringstream lines(ReadAll(folder + "/requests.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        cJSON* o = cJSON_Parse(line.c_str());
        // A last line caught half-written does not parse and is passed over; a later call reads
        // the file again and finds it whole.
        if (!o) continue;
        TestPeerRequest r;
        r.major = uint32_t(cJSON_GetNumberValue(cJSON_GetObjectItem(o, "major")));
        r.minor = uint32_t(cJSON_GetNumberValue(cJSON_GetObjectItem(o, "minor")));
        r.length = uint32_t(cJSON_GetNumberValue(cJSON_GetObjectItem(o, "length")));
        const char* hex = cJSON_GetStringValue(cJSON_GetObjectItem(o, "hex"));
        // Two digits make one byte, so "8C02" gives 0x8C and 0x02; a missing text gives no bytes
        // and an odd last digit is dropped.
        for (size_t i = 0; hex && hex[i] && hex[i + 1]; i += 2) {
            char pair[3] = {hex[i], hex[i + 1], 0};
            r.bytes.push_back(char(strtol(pair, nullptr, 16)));
        }
        out.push_back(r);
        cJSON_Delete(o);
    }
    return out;
}

bool SessionTestPeer::waitRequests(uint32_t minor, size_t count, int timeoutMs) const {
    // The first look comes before any sleep, so a time-out of 0 still checks once and 100 checks
    // three times, at 0, 50 and 100 ms. Only the sleeps are counted, not the time spent reading
    // the record.
    for (int waited = 0; waited <= timeoutMs; waited += 50) {
        size_t n = 0;
        for (const TestPeerRequest& r : requests()) n += r.minor == minor;
        if (n >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

WQPTransport* ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return nullptr;
    }
    int one = 1;
    // Switches off Nagle's algorithm, so small writes go out without waiting for earlier ones to
    // be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The caller owns the transport, and deleting it closes the socket.
    return new LoopbackTransport(fd);
}

std::string DescriptionOfRequest(const TestPeerRequest& request, int* monitors) {
    *monitors = -1;
    if (request.bytes.size() < 4) return std::string();
    // Header: 4 bytes, or 8 in the long form (16-bit length 0).
    const bool longForm = request.bytes[2] == 0 && request.bytes[3] == 0;
    std::string payload = request.bytes.substr(longForm ? 8 : 4);
    while (!payload.empty() && payload.back() == '\0')
        payload.pop_back();  // the padding (a JSON text or zlib data never ends in a zero byte here)
    std::string text = payload;
    // The first byte tells the two forms apart: JSON text opens with '{' (0x7B), while a zlib
    // stream's first byte has 8 in its low four bits.
    if (!payload.empty() && payload[0] != '{') {
        _DynaBuf* inflated = ZlibDecompress(reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(payload.size()),
                                            uint32_t(payload.size() * 4));
        if (!inflated) return std::string();
        text.assign(reinterpret_cast<const char*>(inflated->data), inflated->length);
        free(inflated);
    }
    cJSON* doc = cJSON_ParseWithLength(text.data(), text.size());
    // Also covers text that failed to parse, since cJSON accepts null in both calls; the monitor
    // count stays -1.
    if (!cJSON_IsObject(doc)) {
        cJSON_Delete(doc);
        return std::string();
    }
    const cJSON* list = cJSON_GetObjectItem(doc, "monitors");
    if (cJSON_IsArray(list)) *monitors = cJSON_GetArraySize(list);
    cJSON_Delete(doc);
    return text;
}
