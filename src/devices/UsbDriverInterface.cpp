#include "devices/UsbDriverInterface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/util/Seam.h"
#include "platform/UsbDriver.h"
#include "protocol/WQPRequestWriter.h"

namespace {

constexpr uint32_t kRelayBufferSize = 1024;
constexpr uint32_t kReadyAttempts = 11;
constexpr uint32_t kReadyPauseMs = 100;
// How long a release waits for the relay it stopped to end.
constexpr uint32_t kRelayEndWaitMs = 5000;
// A push waiting for its turn looks at the connection this often.
constexpr uint32_t kPushWaitSliceMs = 100;
constexpr uint32_t kStatusNoMonitor = 0xC0000008;
constexpr uint32_t kErrorDeviceNotConnected = 1167;
constexpr size_t kMaxPathChars = 259;
const char kMonitorPath[] = "\\\\.\\KVLUSBMon";

Seam<UsbDriverTableHooks> TableSeam;

void MarkTable(uint16_t portKey, uint32_t flag) {
    if (const auto set = TableSeam.get().setRedirected) set(portKey, flag);
}

}  // namespace

// One side of a relay: the server side (requests, filled by pushes) or the driver side (answers,
// filled by reads of the interface). Its receive buffer takes bytes; its output buffer (the receive
// buffer, or an older one still being written from) holds what goes on to the peer. Bytes that an
// outstanding write uses never move.
struct RelayBuffer {
    void* handle = nullptr;  // none: the server side
    bool requestSide = false;
    uint8_t* receive = nullptr;
    uint32_t headerOffset = 0;  // start of the message being parsed
    uint32_t filled = 0;
    uint32_t capacity = 0;
    uint32_t ready = 0;    // receive bytes before this may go on
    uint32_t carried = 0;  // receive bytes before this go on from the older output buffer
    uint8_t* output = nullptr;
    uint32_t consumed = 0;  // output bytes gone on
    uint32_t end = 0;       // output bytes that may go on
    uint32_t issued = 0;    // output bytes before this are in the peer's outstanding write
    bool closed = false;
    bool reading = false;      // a read is outstanding (server side: waiting for a push)
    bool writing = false;      // a write of the peer's bytes into this side's handle is outstanding
    bool pushPending = false;  // server side: the last push has not been taken on yet
    RelayBuffer* peer = nullptr;
    UsbRelayClient* client = nullptr;
};

struct UsbRelayClient {
    void* handle = nullptr;  // the client driver's interface; the relay closes it
    uint16_t portKey = 0;
    RelayBuffer server, driver;
    void* progress = nullptr;  // manual-reset event the relay waits on
    void* consumed = nullptr;  // manual-reset event a push waits on while the last one is pending
    std::atomic<uint32_t> descriptorState{0};
    std::atomic<bool> stop{false};
    bool released = false;  // under the registry lock
    int users = 0;          // pushes holding the client; under the registry lock
    std::mutex lock;        // the server side, between pushes and the relay
    bool ended = false;     // the relay has ended: pushes go nowhere; under `lock`
    UsbDirectionTable directions;
    uint32_t ruleId = 0;
    uint8_t rule[kUsbCaptureRuleSize] = {};
};

namespace {

struct Registry {
    std::mutex lock;
    std::condition_variable changed;  // a client left
    std::vector<UsbRelayClient*> clients;
};

Registry& Clients() {
    static Registry* registry = new Registry;  // process-wide, never destroyed
    return *registry;
}

UsbRelayClient* FindLocked(Registry& r, uint16_t portKey) {
    for (UsbRelayClient* c : r.clients)
        if (c->portKey == portKey) return c;
    return nullptr;
}

bool Listed(Registry& r, const UsbRelayClient* client) {
    return std::find(r.clients.begin(), r.clients.end(), client) != r.clients.end();
}

// ---- the monitor device: opened once and kept; a failed open is tried again at the next use

std::mutex g_monitorLock;
void* g_monitor = nullptr;

void* OpenUsbMonitor() {
    std::lock_guard<std::mutex> guard(g_monitorLock);
    if (!g_monitor) {
        uint32_t error = 0;
        g_monitor = GetUsbDriverHooks().open(kMonitorPath, &error);
    }
    return g_monitor;
}

void* Monitor() {
    std::lock_guard<std::mutex> guard(g_monitorLock);
    return g_monitor;
}

// The rule id the monitor gave, 0 when it took none.
uint32_t RegisterUsbRule(const uint8_t* rule) {
    void* monitor = OpenUsbMonitor();
    if (!monitor) return 0;
    uint8_t out[12] = {};
    uint32_t returned = 0, error = 0;
    if (!GetUsbDriverHooks().ioctl(monitor, kUsbMonitorRegister, rule, kUsbCaptureRuleSize, out, sizeof out, &returned,
                                   &error) ||
        returned < 4)
        return 0;
    return Le32(out);
}

void WithdrawUsbRule(uint32_t ruleId) {
    void* monitor = Monitor();
    if (!monitor) return;
    uint8_t in[8] = {};
    PutLe32(in, ruleId);
    uint32_t returned = 0, error = 0;
    GetUsbDriverHooks().ioctl(monitor, kUsbMonitorWithdraw, in, sizeof in, nullptr, 0, &returned, &error);
}

uint32_t ApplyUsbRules() {
    void* monitor = Monitor();
    if (!monitor) return kStatusNoMonitor;
    uint32_t returned = 0, error = 0;
    if (GetUsbDriverHooks().ioctl(monitor, kUsbMonitorApply, nullptr, 0, nullptr, 0, &returned, &error)) return 0;
    return error ? error : 1;
}

// ---- devices

// The instance id of the first present device with the port key.
bool FindPresentDevice(uint16_t portKey, std::string* instanceId) {
    const UsbDriverHooks h = GetUsbDriverHooks();
    std::vector<UsbDeviceNode> devices;
    if (!h.presentDevices(&devices)) return false;
    for (const UsbDeviceNode& d : devices)
        if (!d.instanceId.empty() && UsbPortKeyFromInstanceId(d.instanceId) == portKey) {
            *instanceId = d.instanceId;
            return true;
        }
    return false;
}

// The identity of a device as its parent hub reports it.
bool ReadUsbHubInfo(const std::string& instanceId, UsbHubInfo* info) {
    const UsbDriverHooks h = GetUsbDriverHooks();
    std::string location, path;
    h.locationOf(instanceId, &location);
    UsbHubAndPortFromLocation(location, &info->hub, &info->port);
    if (!h.hubInterface(instanceId, &path)) return false;
    uint32_t error = 0;
    void* hub = h.open(path, &error);
    if (!hub) return false;
    uint8_t query[kUsbHubInfoSize], answer[kUsbHubInfoSize] = {};
    PutUsbHubQuery(query, info->port);
    uint32_t returned = 0;
    const bool ok = h.ioctl(hub, kUsbHubConnectionInfo, query, sizeof query, answer, sizeof answer, &returned, &error);
    h.close(hub);
    if (!ok || returned < kUsbHubInfoSize) return false;
    ReadUsbHubAnswer(answer, info);
    return true;
}

// The path of the client driver's interface on the device node.
bool FindClientInterface(const std::string& instanceId, std::string* path) {
    std::vector<UsbClientInterface> interfaces;
    if (!GetUsbDriverHooks().clientInterfaces(&interfaces)) return false;
    for (const UsbClientInterface& i : interfaces)
        if (i.instanceId == instanceId) {
            *path = i.path;
            return true;
        }
    return false;
}

// The first client interface whose device has the port key, opened, when it answers ready.
void* OpenReadyInterface(uint16_t portKey) {
    const UsbDriverHooks h = GetUsbDriverHooks();
    std::vector<UsbClientInterface> interfaces;
    if (!h.clientInterfaces(&interfaces)) return nullptr;
    for (const UsbClientInterface& i : interfaces) {
        if (UsbPortKeyFromInstanceId(i.instanceId) != portKey) continue;
        uint32_t error = 0, returned = 0;
        void* handle = h.open(i.path, &error);
        if (!handle) return nullptr;
        const uint8_t in[2] = {};
        uint8_t out[2] = {};
        if (h.ioctl(handle, kUsbClientReady, in, sizeof in, out, sizeof out, &returned, &error) && returned >= 2 &&
            out[1] != 0)
            return handle;
        h.close(handle);
        return nullptr;
    }
    return nullptr;
}

// ---- the relay

enum class Parsed { Failed, More, Complete };

// Room for n more bytes after `filled`. When the output buffer is the receive buffer, a new
// receive buffer takes the unparsed bytes and the old one stays the output until its bytes have
// gone on.
bool MakeRoom(RelayBuffer& b, uint32_t n) {
    if (b.capacity - b.filled >= n) return true;
    if (b.output != b.receive) {
        const uint64_t need = uint64_t(b.filled) + n;
        if (need > 2 * kUsbUrbMessageLimit) return false;
        uint8_t* grown = static_cast<uint8_t*>(realloc(b.receive, size_t(need)));
        if (!grown) return false;
        b.receive = grown;
        b.capacity = uint32_t(need);
        return true;
    }
    const uint32_t unparsed = b.filled - b.headerOffset;
    const uint64_t need = uint64_t(unparsed) + n;
    if (need > 2 * kUsbUrbMessageLimit) return false;
    uint8_t* fresh = static_cast<uint8_t*>(malloc(size_t(need ? need : 1)));
    if (!fresh) return false;
    if (unparsed) memcpy(fresh, b.receive + b.headerOffset, unparsed);
    b.carried = b.ready - b.headerOffset;
    b.ready = b.carried;
    b.receive = fresh;
    b.filled = unparsed;
    b.headerOffset = 0;
    b.capacity = uint32_t(need);
    return true;
}

// 0 bytes or a device that is gone close the side; after another failure the next pump reads again.
void ReadDone(void* context, bool ok, uint32_t bytes, uint32_t error) {
    RelayBuffer& b = *static_cast<RelayBuffer*>(context);
    b.reading = false;
    if (ok) {
        b.filled += bytes;
        if (bytes == 0) b.closed = true;
    } else if (error == kErrorDeviceNotConnected) {
        b.closed = true;
    }
    GetUsbDriverHooks().setEvent(b.client->progress);
}

// `context` is the side written into; its peer is the side the bytes came from. A write that took
// no bytes closes the side; what a failed write did not take the next pump writes again.
void WriteDone(void* context, bool ok, uint32_t bytes, uint32_t) {
    RelayBuffer& b = *static_cast<RelayBuffer*>(context);
    RelayBuffer& source = *b.peer;
    {
        std::lock_guard<std::mutex> guard(b.client->lock);
        b.writing = false;
        if (ok && bytes == 0)
            b.closed = true;
        else
            source.consumed = std::min(source.end, source.consumed + bytes);
    }
    GetUsbDriverHooks().setEvent(b.client->progress);
}

// Asks for n more bytes: a read of exactly n bytes on the driver side; the next push on the
// server side.
bool Read(RelayBuffer& b, uint32_t n) {
    if (!MakeRoom(b, n)) return false;
    if (b.handle && !GetUsbDriverHooks().read(b.handle, b.receive + b.filled, n, ReadDone, &b)) return false;
    b.reading = true;
    return true;
}

Parsed Parse(RelayBuffer& b) {
    const uint32_t available = b.filled - b.headerOffset;
    if (available < kUsbUrbHeaderSize)
        return Read(b, uint32_t(kUsbUrbHeaderSize) - available) ? Parsed::More : Parsed::Failed;
    uint64_t size = 0;
    if (!UsbUrbMessageSize(b.receive + b.headerOffset, b.requestSide, &b.client->directions, &size))
        return Parsed::Failed;
    if (available < size) return Read(b, uint32_t(size - available)) ? Parsed::More : Parsed::Failed;
    b.headerOffset += uint32_t(size);
    b.ready = b.filled;
    if (b.output == b.receive) b.end = b.ready;
    return Parsed::Complete;
}

// Moves bytes from a side to its peer: the driver side's whole messages to the server, the
// server side's bytes into the driver. False ends the relay.
bool Pump(RelayBuffer& source) {
    RelayBuffer& peer = *source.peer;
    UsbRelayClient& client = *source.client;
    std::unique_lock<std::mutex> guard(client.lock, std::defer_lock);
    if (source.requestSide) guard.lock();
    if (!source.reading) {
        const Parsed parsed = Parse(source);
        if (parsed == Parsed::Failed) return false;
        if (parsed == Parsed::More) return true;
    }
    if (source.output != source.receive && source.consumed == source.end) {
        free(source.output);
        source.output = source.receive;
        source.consumed = source.carried;
        source.end = source.ready;
        source.carried = 0;
    }
    if (peer.writing || source.consumed >= source.end) return true;
    const UsbDriverHooks h = GetUsbDriverHooks();
    if (peer.handle) {
        if (!h.write(peer.handle, source.output + source.consumed, source.end - source.consumed, WriteDone, &peer))
            return false;
        peer.writing = true;
        source.issued = source.end;
        return true;
    }
    const uint8_t* bytes = source.output + source.consumed;
    const uint32_t n = source.end - source.consumed;
    source.consumed = source.end;
    SendUsbDataToServer(&client, bytes, n);
    h.setEvent(client.progress);
    return true;
}

// Whether the server side has taken the last push on: it waits for the next push, and every byte
// ready to go is in the driver's outstanding write or gone. Client lock held.
bool PushTaken(const RelayBuffer& server) {
    if (!server.reading) return false;
    const uint32_t covered = server.peer->writing ? server.issued : server.consumed;
    if (covered < server.end) return false;
    return server.output == server.receive || server.ready <= server.carried;
}

// The relay client whose relay runs on this thread: its own requests never wait for a push.
thread_local const UsbRelayClient* t_relayClient = nullptr;

void FreeSide(RelayBuffer& b) {
    if (b.output != b.receive) free(b.output);
    free(b.receive);
    b.output = b.receive = nullptr;
}

void InitSide(RelayBuffer& b, UsbRelayClient* client, void* handle, bool requestSide, RelayBuffer* peer) {
    b.client = client;
    b.handle = handle;
    b.requestSide = requestSide;
    b.peer = peer;
    b.receive = b.output = static_cast<uint8_t*>(malloc(kRelayBufferSize));
    b.capacity = b.receive ? kRelayBufferSize : 0;
}

void FreeClient(UsbRelayClient* c) {
    const UsbDriverHooks h = GetUsbDriverHooks();
    FreeSide(c->server);
    FreeSide(c->driver);
    if (c->handle) h.close(c->handle);
    if (c->progress) h.freeEvent(c->progress);
    if (c->consumed) h.freeEvent(c->consumed);
    delete c;
}

void RunRelay(UsbRelayClient& c) {
    const UsbDriverHooks h = GetUsbDriverHooks();
    RelayBuffer& server = c.server;
    RelayBuffer& driver = c.driver;
    t_relayClient = &c;
    while (!c.stop.load()) {
        if (!Pump(server) || !Pump(driver)) break;
        bool idle, closed;
        {
            std::lock_guard<std::mutex> guard(c.lock);
            closed = server.closed || driver.closed;
            idle = server.reading && driver.reading && driver.consumed == driver.end &&
                   (server.consumed == server.end || driver.writing);
            if (server.pushPending && PushTaken(server)) {
                server.pushPending = false;
                h.setEvent(c.consumed);
            }
        }
        if (closed) break;
        if (idle && !c.stop.load()) {
            h.waitEvent(c.progress);
            h.resetEvent(c.progress);
        }
    }
    {
        // A push waiting for its turn gives up now.
        std::lock_guard<std::mutex> guard(c.lock);
        c.ended = true;
        h.setEvent(c.consumed);
    }
    t_relayClient = nullptr;
    h.cancel(c.handle);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(c.lock);
            if (!driver.reading && !driver.writing) break;
        }
        h.waitEvent(c.progress);
        h.resetEvent(c.progress);
    }
}

// Gives the device of a relay client back; registry lock held (the caller clears the table's flag
// on success, after unlocking: the table has a lock of its own). The relay is told to stop once the
// capture has been given up.
int32_t ReleaseClient(UsbRelayClient* c) {
    if (c->released) return 1;
    std::string instanceId;
    if (!FindPresentDevice(c->portKey, &instanceId)) return -1;
    const UsbDriverHooks h = GetUsbDriverHooks();
    OpenUsbMonitor();
    WithdrawUsbRule(c->ruleId);
    SetUsbCaptureRuleAction(c->rule, 1);
    if (const uint32_t releaseId = RegisterUsbRule(c->rule)) {
        const uint32_t status = ApplyUsbRules();
        WithdrawUsbRule(releaseId);
        if (status) return int32_t(status);
    }
    c->released = true;
    c->stop.store(true);
    const uint8_t in[2] = {};
    uint8_t out[2] = {};
    uint32_t returned = 0, error = 0;
    const bool stopped = h.ioctl(c->handle, kUsbClientStop, in, sizeof in, out, sizeof out, &returned, &error);
    h.setEvent(c->progress);
    return stopped && h.restart(instanceId) ? 0 : 1;
}

void Stop(UsbRelayClient* c) {
    c->stop.store(true);
    GetUsbDriverHooks().setEvent(c->progress);
}

// The relay's work item: runs the relay, gives the device back when the relay ended on its own,
// leaves the registry and frees the client.
void RelayWork(void* context) {
    UsbRelayClient* c = static_cast<UsbRelayClient*>(context);
    RunRelay(*c);
    Registry& r = Clients();
    const uint16_t portKey = c->portKey;
    bool given = false;
    {
        std::unique_lock<std::mutex> guard(r.lock);
        if (!c->released) given = ReleaseClient(c) == 0;
        r.clients.erase(std::find(r.clients.begin(), r.clients.end(), c));
        r.changed.notify_all();
        r.changed.wait(guard, [c] { return c->users == 0; });  // pushes that hold it return at once
    }
    FreeClient(c);
    if (given) MarkTable(portKey, 0);
}

// Waits until none of the clients is listed; registry lock held by `guard`.
void WaitRelaysGone(std::unique_lock<std::mutex>& guard, const std::vector<UsbRelayClient*>& clients) {
    Registry& r = Clients();
    r.changed.wait_for(guard, std::chrono::milliseconds(kRelayEndWaitMs), [&] {
        for (const UsbRelayClient* c : clients)
            if (Listed(r, c)) return false;
        return true;
    });
}

int32_t StartUsbDeviceClientRoutine(uint16_t portKey, const UsbBindRecord& bind) {
    const UsbDriverHooks h = GetUsbDriverHooks();
    h.debugOutput(" = Enter StartUsbDeviceClientRoutine\n");
    void* handle = nullptr;
    for (uint32_t attempt = 0; attempt < kReadyAttempts && !handle; ++attempt) {
        handle = OpenReadyInterface(portKey);
        if (!handle) h.sleepMs(kReadyPauseMs);
    }
    if (!handle) return -8;
    UsbRelayClient* c = new UsbRelayClient;
    c->handle = handle;
    c->portKey = portKey;
    c->ruleId = bind.ruleId;
    memcpy(c->rule, bind.rule, sizeof c->rule);
    c->progress = h.makeEvent();
    c->consumed = h.makeEvent();
    InitSide(c->server, c, nullptr, true, &c->driver);
    InitSide(c->driver, c, handle, false, &c->server);
    if (!c->progress || !c->consumed || !c->server.receive || !c->driver.receive) {
        FreeClient(c);
        return -1;
    }
    Registry& r = Clients();
    std::lock_guard<std::mutex> guard(r.lock);
    r.clients.push_back(c);
    h.debugOutput(" = Mid StartUsbDeviceClientRoutine\n");
    if (!h.submit(RelayWork, c)) {
        r.clients.pop_back();
        FreeClient(c);
        return -1;
    }
    return 0;
}

}  // namespace

void SetUsbDriverTableHooks(const UsbDriverTableHooks& hooks) { TableSeam.set(hooks); }
UsbDriverTableHooks GetUsbDriverTableHooks() { return TableSeam.get(); }

std::string GetUsbMonitorDriverPath() {
    return GetUsbDriverHooks().systemRoot() + "\\system32\\drivers\\kvlusbmon.sys";
}

bool UsbMonitorDriverInstalled() { return GetUsbDriverHooks().fileExists(GetUsbMonitorDriverPath()); }

std::string GetUsbStagingPath(const std::string& name) {
    const UsbDriverHooks h = GetUsbDriverHooks();
    const std::string folder = h.executableFolder();
    if (folder.empty()) return std::string();
    std::string path;
    if (name.find(".sys") != std::string::npos) {
        path = folder + "\\stage\\x64\\" + name;
        if (path.size() > kMaxPathChars || !h.fileExists(path)) path.clear();
    }
    if (path.empty()) path = folder + "\\stage\\" + name;
    return path.size() > kMaxPathChars ? std::string() : path;
}

uint16_t UsbPortKeyFromInstanceId(const std::string& instanceId) {
    std::string location;
    if (!GetUsbDriverHooks().locationOf(instanceId, &location)) return 0;
    return UsbPortKeyFromLocation(location);
}

bool ListPresentUsbDevices(std::vector<uint8_t>* entries) {
    std::vector<UsbDeviceNode> devices;
    if (!GetUsbDriverHooks().presentDevices(&devices)) return false;
    for (const UsbDeviceNode& d : devices) {
        if (d.hardwareId.empty()) return false;
        uint16_t vendorId = 0, productId = 0;
        UsbIdsFromHardwareId(d.hardwareId, &vendorId, &productId);
        uint8_t entry[kUsbListEntrySize];
        PutUsbListEntry(entry, vendorId, productId, UsbPortKeyFromInstanceId(d.instanceId));
        entries->insert(entries->end(), entry, entry + sizeof entry);
    }
    return true;
}

int32_t BindUsbDevice(const std::string& busId, UsbBindRecord* bind) {
    uint16_t portKey = 0;
    if (!ParseUsbBusId(busId, &portKey)) return 1;
    std::string instanceId;
    UsbHubInfo info;
    if (!FindPresentDevice(portKey, &instanceId) || !ReadUsbHubInfo(instanceId, &info)) return -1;
    OpenUsbMonitor();
    PutUsbCaptureRule(bind->rule, 2, info);
    bind->ruleId = RegisterUsbRule(bind->rule);
    if (!bind->ruleId) return -1;  // the monitor took no rule: nothing would capture the device
    if (const uint32_t status = ApplyUsbRules()) {
        WithdrawUsbRule(bind->ruleId);
        return int32_t(status);
    }
    GetUsbDriverHooks().restart(instanceId);
    bind->portKey = portKey;
    MarkTable(portKey, 1);
    return 0;
}

int32_t ImportUsbDevice(const std::string& busId, const UsbBindRecord& bind, uint8_t* record) {
    uint16_t portKey = 0;
    if (!ParseUsbBusId(busId, &portKey)) return -1;
    if (StartUsbDeviceClientRoutine(portKey, bind) < 0) return -1;
    memset(record, 0, kUsbImportRecordSize);
    std::string instanceId, path;
    if (!FindPresentDevice(portKey, &instanceId) || !FindClientInterface(instanceId, &path)) return 0;
    const uint8_t hub = uint8_t(portKey >> 8), port = uint8_t(portKey);
    memcpy(record, path.data(), std::min<size_t>(path.size(), 255));
    snprintf(reinterpret_cast<char*>(record + 260), 32, "%u-%hhu", unsigned(hub), port);
    PutLe32(record + 520, hub);
    PutLe32(record + 524, portKey);
    const UsbDriverHooks h = GetUsbDriverHooks();
    uint32_t error = 0, returned = 0;
    void* handle = h.open(path, &error);
    if (!handle) return 0;
    uint8_t info[8] = {};
    if (h.ioctl(handle, kUsbClientInfo, nullptr, 0, info, sizeof info, &returned, &error) && returned == 8) {
        PutLe32(record + 528, info[4]);  // speed
        PutLe16(record + 532, Le16(info));
        PutLe16(record + 534, Le16(info + 2));
        record[538] = info[5];
        record[539] = info[6];
        record[540] = info[7];
    }
    h.close(handle);
    return 0;
}

int32_t ReleaseUsbDevice(uint16_t portKey) {
    Registry& r = Clients();
    std::unique_lock<std::mutex> guard(r.lock);
    UsbRelayClient* c = FindLocked(r, portKey);
    if (!c) return 1;
    const int32_t status = ReleaseClient(c);
    if (c->stop.load()) WaitRelaysGone(guard, {c});
    guard.unlock();
    if (status == 0) MarkTable(portKey, 0);
    return status;
}

void ReleaseAllUsbClients() {
    Registry& r = Clients();
    std::unique_lock<std::mutex> guard(r.lock);
    const std::vector<UsbRelayClient*> clients = r.clients;
    std::vector<uint16_t> keys;
    for (UsbRelayClient* c : clients) {
        ReleaseClient(c);
        keys.push_back(c->portKey);
        Stop(c);  // a relay never outlives the device, whatever the release gave
    }
    WaitRelaysGone(guard, clients);
    guard.unlock();
    for (uint16_t key : keys) MarkTable(key, 0);
}

int32_t PushUsbDataFromServer(uint16_t portKey, const uint8_t* bytes, uint32_t length) {
    Registry& r = Clients();
    UsbRelayClient* c = nullptr;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        c = FindLocked(r, portKey);
        if (!c) return -1;
        ++c->users;  // the relay's work item frees the client only once no push holds it
    }
    const UsbDriverHooks h = GetUsbDriverHooks();
    const bool own = t_relayClient == c;  // the relay's own request cannot wait for the relay
    const char* lost = nullptr;
    for (;;) {
        {
            std::lock_guard<std::mutex> side(c->lock);
            RelayBuffer& b = c->server;
            if (c->ended) {
                lost = "the relay has ended";
                break;
            }
            if (!b.pushPending || own) {
                if (length && !MakeRoom(b, length)) {
                    // Bytes left out would corrupt the request stream: the relay ends instead.
                    b.closed = true;
                    lost = "no room";
                } else if (length) {
                    memcpy(b.receive + b.filled, bytes, length);
                    b.filled += length;
                    b.pushPending = true;
                }
                b.reading = false;
                break;
            }
        }
        if (ConnectionLost.load()) {
            lost = "the connection is gone";
            break;
        }
        if (h.waitEventFor(c->consumed, kPushWaitSliceMs)) h.resetEvent(c->consumed);
    }
    h.setEvent(c->progress);
    {
        std::lock_guard<std::mutex> guard(r.lock);
        --c->users;
    }
    r.changed.notify_all();
    if (!lost) return 1;
    char text[96];
    snprintf(text, sizeof text, " = USB data for %04X dropped (%u bytes): %s\n", unsigned(portKey), unsigned(length),
             lost);
    h.debugOutput(text);
    return -1;
}

bool BeginUsbDescriptorFetch(uint16_t portKey) {
    Registry& r = Clients();
    std::lock_guard<std::mutex> guard(r.lock);
    UsbRelayClient* c = FindLocked(r, portKey);
    if (!c) return false;
    c->descriptorState.store(1);
    return true;
}

uint16_t UsbClientPortKey(const UsbRelayClient* client) { return client->portKey; }
uint32_t UsbClientDescriptorState(const UsbRelayClient* client) { return client->descriptorState.load(); }
void SetUsbClientDescriptorState(UsbRelayClient* client, uint32_t state) { client->descriptorState.store(state); }

void ResetUsbMonitorForTest() {
    std::lock_guard<std::mutex> guard(g_monitorLock);
    if (g_monitor) GetUsbDriverHooks().close(g_monitor);
    g_monitor = nullptr;
}
