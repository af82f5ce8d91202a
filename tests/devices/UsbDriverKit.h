// A machine with the USB redirection drivers, for tests of driver mode in the portable world: one
// scripted set of present devices, their hub, a monitor device that records the capture rules,
// a client driver interface whose URB peer answers each request by a script, and the driver store
// and service control manager, which record what is installed. Overlapped I/O
// completes as on Win32: on the issuing thread, inside its next event wait. Installed by
// UsbDriverKit::install(), the defaults come back with the kit's destruction.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devices/UsbDriverInterface.h"
#include "devices/UsbDriverRecords.h"
#include "platform/UsbDriver.h"

// Replaces the USB driver layer's system calls with lambdas that record each request and answer
// from the fields below, which a test sets beforehand and inspects afterwards. Bytes written to
// the client interface go through answerLocked(), which cuts them into requests and asks the
// script for answers. serviceLocked() then copies the answers into pending reads. Finished I/O is
// queued under the issuing thread's id and its callback runs only when that thread enters
// waitEvent or waitEventFor. The relay threads and the test share this state through one mutex and
// one condition variable.
struct UsbDriverKit {
    struct Device {
        std::string instanceId, hardwareId, location;
    };
    // Behaves as a manual-reset event: the waits never clear the flag, only resetEvent does.
    struct Event {
        bool set = false;
    };
    // A read issued but not yet answered. The buffer stays the caller's and is filled before done
    // is queued, so it must live until done has run. The thread id selects the completion queue.
    struct PendingRead {
        uint8_t* buffer;
        uint32_t length;
        UsbIoDone done;
        void* context;
        std::thread::id thread;
    };

    std::mutex lock;
    // Shared by event waits and waitFor(), whose conditions differ, so it is signalled with
    // notify_all; waking a single waiter could pick the wrong one.
    std::condition_variable changed;
    std::vector<Device> devices;
    bool listFails = false;
    std::vector<std::string> restarts;
    bool restartFails = false;
    // monitor
    bool monitorPresent = true;
    bool monitorFile = false;  // the monitor driver's file in the system folder
    std::string exeFolder = "C:\\kvlc";
    std::set<std::string> files;  // other files that exist
    // Counts up with each successful registration: the first rule gets 7, the next 8. A refused
    // registration uses up no id.
    uint32_t nextRuleId = 7;
    std::vector<std::vector<uint8_t>> rules;  // every rule registered, in order
    std::vector<uint32_t> withdrawn;
    int applies = 0;
    uint32_t applyError = 0;
    bool registerFails = false;
    // hub
    uint8_t hubAnswer[kUsbHubInfoSize] = {};
    bool hubPresent = true;
    // client interface
    std::string clientInstance;  // the device node the interface sits on ("" none)
    std::string clientPath = "client";
    // The ready query that first answers yes, counted over the kit's whole life in readyAsks. With
    // 3, the first two queries say not ready and the third and later ones say ready.
    int readyOnAttempt = 1;
    int readyAsks = 0;
    int stops = 0;
    uint8_t info[8] = {0x6D, 0x04, 0x2B, 0xC5, 3, 0xFF, 1, 2};
    // Delays asked for in milliseconds. They are recorded without being slept, so retry loops run
    // at full speed.
    std::vector<uint32_t> sleeps;
    // driver installation
    bool clientDevice = false;          // the client driver's device exists
    std::vector<std::string> packages;  // ".inf" files installed
    bool managerRefused = false;
    int managersOpen = 0;
    std::vector<std::pair<std::string, std::string>> copies;  // files copied (from, to)
    uint32_t serviceError = 0;                                // what creating the service answers
    std::vector<std::string> services;                        // "name|display name|image" asked for
    std::vector<std::string> started;
    // the URB peer
    std::string toDriver;    // every byte written into the interface
    std::string fromDriver;  // bytes waiting for the relay's reads
    std::string unparsed;    // written bytes not yet a whole request
    std::vector<std::string> requests;
    // Bytes still in fromDriver are delivered first; only then do reads end empty. Setting this
    // does not itself finish a read already pending: serviceLocked() has to run afterwards.
    bool driverGone = false;  // reads complete with 0 bytes
    // The next reads and writes of the interface fail with these system errors, one each, in order
    // (a failed write takes none of its bytes).
    std::deque<uint32_t> readFailures, writeFailures;
    // Holds back only the completion. The bytes still reach the peer at once, so an answer can
    // arrive before its write is reported as done.
    bool holdWrites = false;
    bool holdAnswers = false;  // the script's answers wait for releaseAnswers()
    std::string heldAnswers;
    std::deque<std::pair<std::thread::id, std::function<void(bool)>>> heldWrites;
    std::vector<std::string> traces;                        // the debugger output
    // Runs with the kit's lock held, so it must not call a method that takes the lock. An empty
    // result leaves the request unanswered.
    std::function<std::string(const std::string&)> script;  // request -> answer bytes
    // Callbacks ready to run, by issuing thread. Other threads may add to a queue, but only its
    // owner empties it, inside an event wait.
    std::map<std::thread::id, std::deque<std::function<void()>>> completions;
    std::deque<PendingRead> reads;
    int relaysRunning = 0;

    // The lambdas of install() capture nothing and find their kit here, so only one kit can be
    // installed at a time.
    static UsbDriverKit*& Current() {
        static UsbDriverKit* kit = nullptr;
        return kit;
    }
    // The three handles are made-up non-null values that are only compared, never dereferenced,
    // which is why closing them needs no work.
    static void* Monitor() { return reinterpret_cast<void*>(0x10); }
    static void* Hub() { return reinterpret_cast<void*>(0x20); }
    static void* Client() { return reinterpret_cast<void*>(0x30); }

    UsbDriverKit() {
        // a mouse-sized device descriptor as the hub reports it: class 0, vendor 046D, product C52B
        hubAnswer[4] = 18;
        // The descriptor starts at byte 4, behind the connection index, and its numbers are
        // little-endian: 6D 04 at descriptor offset 8 reads as 046D, 2B C5 at offset 10 as C52B.
        hubAnswer[4 + 8] = 0x6D, hubAnswer[4 + 9] = 0x04, hubAnswer[4 + 10] = 0x2B, hubAnswer[4 + 11] = 0xC5;
        hubAnswer[4 + 12] = 0x01, hubAnswer[4 + 13] = 0x12;
        hubAnswer[23] = 2;
        script = DefaultScript;
    }
    // Current() is cleared last, so a hook called during the earlier steps still finds the kit.
    // Relay threads use Current() as they finish, so wait for relaysRunning to reach 0 before the
    // kit goes.
    ~UsbDriverKit() {
        ResetUsbMonitorForTest();
        SetUsbDriverHooks(UsbDriverHooks{});
        Current() = nullptr;
    }

    void install() {
        Current() = this;
        UsbDriverHooks h;
        // The list is filled even when listFails makes the call report failure. Locations are not
        // part of it; they come from locationOf.
        h.presentDevices = [](std::vector<UsbDeviceNode>* out) {
            UsbDriverKit& k = *Current();
            std::lock_guard<std::mutex> g(k.lock);
            out->clear();
            for (const Device& d : k.devices) out->push_back({d.instanceId, d.hardwareId});
            return !k.listFails;
        };
        h.locationOf = [](const std::string& id, std::string* text) {
            UsbDriverKit& k = *Current();
            std::lock_guard<std::mutex> g(k.lock);
            // A device with an empty location is treated like an absent one: the result is false
            // and the text stays untouched.
            for (const Device& d : k.devices)
                if (d.instanceId == id && !d.location.empty()) {
                    *text = d.location;
                    return true;
                }
            return false;
        };
        h.hubInterface = [](const std::string&, std::string* path) {
            *path = "hub";
            return Current()->hubPresent;
        };
        // No client interface is an empty list with a true result, not a failure.
        h.clientInterfaces = [](std::vector<UsbClientInterface>* out) {
            UsbDriverKit& k = *Current();
            std::lock_guard<std::mutex> g(k.lock);
            out->clear();
            if (!k.clientInstance.empty()) out->push_back({k.clientPath, k.clientInstance});
            return true;
        };
        h.restart = [](const std::string& id) {
            UsbDriverKit& k = *Current();
            std::lock_guard<std::mutex> g(k.lock);
            k.restarts.push_back(id);
            return !k.restartFails;
        };
        // The error is written only when no path matches. The path "hub" is the one hubInterface
        // hands out.
        h.open = [](const std::string& path, uint32_t* error) -> void* {
            UsbDriverKit& k = *Current();
            if (path == "\\\\.\\KVLUSBMon" && k.monitorPresent) return Monitor();
            if (path == "hub") return Hub();
            if (path == k.clientPath) return Client();
            *error = 2;
            return nullptr;
        };
        h.ioctl = Ioctl;
        h.close = [](void*) {};
        h.read = [](void*, uint8_t* buffer, uint32_t length, UsbIoDone done, void* context) {
            UsbDriverKit& k = *Current();
            std::lock_guard<std::mutex> g(k.lock);
            k.reads.push_back({buffer, length, done, context, std::this_thread::get_id()});
            // Bytes may already be waiting from an earlier write, so the new read is matched at
            // once. Its callback still waits for this thread's next event wait.
            k.serviceLocked();
            return true;
        };
        h.write = [](void*, const uint8_t* buffer, uint32_t length, UsbIoDone done, void* context) {
            UsbDriverKit& k = *Current();
            std::lock_guard<std::mutex> g(k.lock);
            // A scripted failure is used up before the bytes are recorded, so the peer never sees
            // them. The call still returns true, because the write was issued and its error
            // arrives through the callback.
            if (!k.writeFailures.empty()) {
                const uint32_t error = k.writeFailures.front();
                k.writeFailures.pop_front();
                k.completions[std::this_thread::get_id()].push_back([=] { done(context, false, 0, error); });
                k.changed.notify_all();
                return true;
            }
            const std::string bytes(reinterpret_cast<const char*>(buffer), length);
            // The bytes are copied during the call, so the peer's answer does not depend on the
            // caller's buffer afterwards.
            k.toDriver += bytes;
            k.unparsed += bytes;
            k.answerLocked();
            auto complete = [=](bool ok) { done(context, ok, ok ? length : 0, ok ? 0 : 995); };
            if (k.holdWrites)
                k.heldWrites.push_back({std::this_thread::get_id(), complete});
            else
                k.completions[std::this_thread::get_id()].push_back([=] { complete(true); });
            // Runs after the write's own completion is queued. On a thread that both reads and
            // writes, an unheld write is therefore reported before the read that carries its
            // answer.
            k.serviceLocked();
            k.changed.notify_all();
            return true;
        };
        // Affects only I/O issued by the calling thread, for reads and held writes alike. The
        // callbacks run in that thread's next event wait with error 995, so buffers and contexts
        // must last until then. No notify is needed, since the only thread concerned is the one
        // running here.
        h.cancel = [](void*) {
            UsbDriverKit& k = *Current();
            std::lock_guard<std::mutex> g(k.lock);
            const std::thread::id self = std::this_thread::get_id();
            for (auto it = k.reads.begin(); it != k.reads.end();) {
                if (it->thread != self) {
                    ++it;
                    continue;
                }
                const PendingRead r = *it;
                it = k.reads.erase(it);
                k.completions[self].push_back([=] { r.done(r.context, false, 0, 995); });
            }
            for (auto it = k.heldWrites.begin(); it != k.heldWrites.end();) {
                if (it->first != self) {
                    ++it;
                    continue;
                }
                // Copied out first, because erasing the entry destroys the stored function.
                const auto complete = it->second;
                it = k.heldWrites.erase(it);
                k.completions[self].push_back([=] { complete(false); });
            }
        };
        h.makeEvent = []() -> void* { return new Event; };
        h.setEvent = [](void* e) {
            UsbDriverKit& k = *Current();
            std::lock_guard<std::mutex> g(k.lock);
            static_cast<Event*>(e)->set = true;
            k.changed.notify_all();
        };
        h.resetEvent = [](void* e) {
            UsbDriverKit& k = *Current();
            std::lock_guard<std::mutex> g(k.lock);
            static_cast<Event*>(e)->set = false;
        };
        // Can return with the event still unset when only completions were ready, so a caller that
        // needs the event has to check and wait again.
        h.waitEvent = [](void* e) {
            UsbDriverKit& k = *Current();
            std::deque<std::function<void()>> run;
            {
                std::unique_lock<std::mutex> g(k.lock);
                // Other threads may insert their own queues while this one sleeps. References into
                // a std::map survive insertion, so this one stays valid; a container that moves
                // its elements would break the wait.
                auto& mine = k.completions[std::this_thread::get_id()];
                k.changed.wait(g, [&] { return static_cast<Event*>(e)->set || !mine.empty(); });
                run.swap(mine);
            }
            // Callbacks run without the lock because they may call hooks that take it, and the
            // mutex is not recursive. Completions they queue stay for the next wait, as this batch
            // was swapped out beforehand.
            for (auto& f : run) f();
        };
        h.waitEventFor = [](void* e, uint32_t ms) {
            UsbDriverKit& k = *Current();
            std::deque<std::function<void()>> run;
            bool set;
            {
                std::unique_lock<std::mutex> g(k.lock);
                auto& mine = k.completions[std::this_thread::get_id()];
                k.changed.wait_for(g, std::chrono::milliseconds(ms),
                                   [&] { return static_cast<Event*>(e)->set || !mine.empty(); });
                // Read before the callbacks run: if one of them sets the event, this call still
                // returns false and the next wait reports it.
                set = static_cast<Event*>(e)->set;
                run.swap(mine);
            }
            for (auto& f : run) f();
            return set;
        };
        h.freeEvent = [](void* e) { delete static_cast<Event*>(e); };
        h.submit = [](void (*work)(void*), void* context) {
            UsbDriverKit& k = *Current();
            {
                std::lock_guard<std::mutex> g(k.lock);
                // Counted before the thread starts, so a test waiting for 0 right after submit
                // cannot pass before the relay has begun.
                ++k.relaysRunning;
            }
            std::thread([work, context] {
                work(context);
                UsbDriverKit& kit = *Current();
                std::lock_guard<std::mutex> g(kit.lock);
                --kit.relaysRunning;
                // Notifies under the lock, so a waiter cannot see the count at 0 and destroy the
                // kit before this call has finished.
                kit.changed.notify_all();
            }).detach();
            return true;
        };
        h.sleepMs = [](uint32_t ms) {
            UsbDriverKit& k = *Current();
            std::lock_guard<std::mutex> g(k.lock);
            k.sleeps.push_back(ms);
        };
        h.systemRoot = [] { return std::string("C:\\windows"); };
        h.executableFolder = [] { return Current()->exeFolder; };
        h.fileExists = [](const std::string& path) {
            UsbDriverKit& k = *Current();
            return (k.monitorFile && path == "C:\\windows\\system32\\drivers\\kvlusbmon.sys") ||
                   k.files.count(path) > 0;
        };
        h.debugOutput = [](const char* text) {
            UsbDriverKit& k = *Current();
            std::lock_guard<std::mutex> g(k.lock);
            k.traces.push_back(text);
        };
        h.deviceExists = [](const std::string& id) {
            return Current()->clientDevice && id == "USB\\VID_BRVA&PID_KVLC";
        };
        h.installDriverPackage = [](const std::string& inf) {
            Current()->packages.push_back(inf);
            return true;
        };
        // The kit itself serves as the manager handle, and managersOpen returns to 0 once each
        // opened handle has been closed.
        h.openServiceManager = []() -> void* {
            UsbDriverKit& k = *Current();
            if (k.managerRefused) return nullptr;
            ++k.managersOpen;
            return &k;
        };
        h.closeServiceManager = [](void* manager) {
            if (manager == Current()) --Current()->managersOpen;
        };
        h.copyNewFile = [](const std::string& from, const std::string& to) {
            UsbDriverKit& k = *Current();
            // Asks through the installed hooks, so a test that replaces fileExists also governs
            // copying. The source must exist and the target must not; a successful copy adds the
            // target, so repeating it fails.
            const UsbDriverHooks self = GetUsbDriverHooks();
            if (!self.fileExists(from) || self.fileExists(to)) return false;
            k.files.insert(to);
            k.copies.push_back({from, to});
            return true;
        };
        h.createDriverService = [](void* manager, const std::string& name, const std::string& display,
                                   const std::string& image) {
            if (manager != Current()) return uint32_t(6);
            // Recorded before serviceError is returned, so refused requests show up too. A foreign
            // manager handle gets 6 and leaves no record.
            Current()->services.push_back(name + "|" + display + "|" + image);
            return Current()->serviceError;
        };
        h.startService = [](void* manager, const std::string& name) {
            if (manager == Current()) Current()->started.push_back(name);
        };
        SetUsbDriverHooks(h);
    }

    // Waits (at most 5 s) until the condition holds under the kit's lock.
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(5), condition);
    }

    // From now on writes into the interface complete only at releaseWrites().
    void holdWritesNow() {
        std::lock_guard<std::mutex> g(lock);
        holdWrites = true;
    }
    // Completes the writes held so far; later ones complete at once.
    void releaseWrites() {
        std::lock_guard<std::mutex> g(lock);
        holdWrites = false;
        // Each completion goes back to the thread that issued the write, in the order the writes
        // were made.
        for (auto& w : heldWrites) {
            const auto complete = w.second;
            completions[w.first].push_back([=] { complete(true); });
        }
        heldWrites.clear();
        changed.notify_all();
    }

    // Requests are still parsed, recorded and given to the script while answers are held; only
    // delivery stops.
    void holdAnswersNow() {
        std::lock_guard<std::mutex> g(lock);
        holdAnswers = true;
    }
    // The answers held so far go to the relay's reads; later ones go at once.
    void releaseAnswers() {
        std::lock_guard<std::mutex> g(lock);
        holdAnswers = false;
        // Appended behind bytes already waiting, so answers keep the order of their requests.
        fromDriver += heldAnswers;
        heldAnswers.clear();
        serviceLocked();
    }

    void addDevice(const std::string& id, const std::string& hardwareId, const std::string& location) {
        std::lock_guard<std::mutex> g(lock);
        devices.push_back({id, hardwareId, location});
    }

    // Completes pending reads from the peer's answers; kit lock held.
    void serviceLocked() {
        // Each pass finishes the oldest read, until reads run out or there is nothing to give.
        // With driverGone set, all pending reads are finished.
        while (!reads.empty() && (!readFailures.empty() || !fromDriver.empty() || driverGone)) {
            const PendingRead r = reads.front();
            reads.pop_front();
            // Failures come before data, one per read, and leave the waiting bytes for the next
            // read.
            if (!readFailures.empty()) {
                const uint32_t error = readFailures.front();
                readFailures.pop_front();
                completions[r.thread].push_back([=] { r.done(r.context, false, 0, error); });
                continue;
            }
            // A read takes what fits and the rest stays: with 62 bytes waiting, a read of 44
            // leaves 18 for the next. With the driver gone and no bytes left, n is 0 and the read
            // succeeds empty.
            const uint32_t n = uint32_t(std::min<size_t>(r.length, fromDriver.size()));
            memcpy(r.buffer, fromDriver.data(), n);
            fromDriver.erase(0, n);
            completions[r.thread].push_back([=] { r.done(r.context, true, n, 0); });
        }
        changed.notify_all();
    }

    // Splits the written bytes into requests and queues the script's answers; kit lock held.
    void answerLocked() {
        while (unparsed.size() >= kUsbUrbHeaderSize) {
            const uint8_t* h = reinterpret_cast<const uint8_t*>(unparsed.data());
            const uint16_t command = Le16(h + 4), direction = Le16(h + 6);
            size_t size = kUsbUrbHeaderSize;
            // Data follows the header only for host-to-device requests, and 16 bytes per packet
            // follow in either direction. With a 44-byte header, 100 bytes out in 2 packets make
            // 44 + 100 + 32 = 176, while a plain 18-byte read request is just 44. Command 3 is the
            // header alone.
            if (command != 3 && direction == 0) size += Le32(h + 20);
            if (command != 3) size += 16u * Le32(h + 28);
            // An incomplete request stays in unparsed until later writes supply the rest, so the
            // relay may split its writes anywhere.
            if (unparsed.size() < size) return;
            const std::string request = unparsed.substr(0, size);
            unparsed.erase(0, size);
            requests.push_back(request);
            (holdAnswers ? heldAnswers : fromDriver) += script(request);
        }
    }

    // An answer header as a driver writes it: command 3, direction 0 whatever the request's.
    static std::string Answer(const std::string& request, const std::string& data, uint32_t status = 0) {
        std::string a(kUsbUrbHeaderSize, '\0');
        uint8_t* h = reinterpret_cast<uint8_t*>(&a[0]);
        memcpy(h, request.data(), 4);  // sequence number
        PutLe16(h + 4, 3);
        // Bytes 8 to 11 are returned as the request had them, so the answer matches its request in
        // these as well as in the sequence number.
        PutLe32(h + 8, Le32(reinterpret_cast<const uint8_t*>(request.data()) + 8));
        PutLe32(h + 16, status);
        PutLe32(h + 20, uint32_t(data.size()));
        return a + data;
    }

    // Descriptors of a device with a 34-byte configuration (or `configLength`); any other
    // device-to-host request gets its length of 0xAB bytes, host-to-device ones an empty answer.
    static std::string DefaultScript(const std::string& request) {
        const uint8_t* h = reinterpret_cast<const uint8_t*>(request.data());
        const uint32_t length = Le32(h + 20);
        if (Le16(h + 6) == 0) return Answer(request, "");
        // The 8-byte USB setup packet fills header bytes 36 to 43: 0x80 with request 6 is a
        // standard Get Descriptor, and byte 39, the high half of wValue, is the descriptor type.
        if (h[36] == 0x80 && h[37] == 6) {
            const uint8_t type = h[39];
            if (type == 1) {
                std::string d(18, '\x11');
                d[0] = 18, d[1] = 1;
                // Cut to the length asked for, as a device does: a request for 8 bytes gets the
                // first 8 of the 18.
                return Answer(request, d.substr(0, std::min<size_t>(length, 18)));
            }
            // Any type other than 1 gets the configuration. The default total of 34 is stored as
            // 22 00 in bytes 2 and 3, so a host that first reads 9 bytes learns how much to ask
            // for next.
            const uint16_t total = Current()->configLength;
            std::string c(total, '\x22');
            c[0] = 9, c[1] = 2, c[2] = char(total & 0xFF), c[3] = char(total >> 8);
            return Answer(request, c.substr(0, std::min<size_t>(length, total)));
        }
        return Answer(request, std::string(length, '\xAB'));
    }
    // Must be at least 4, because DefaultScript writes the first four bytes of the descriptor.
    uint16_t configLength = 34;

    // Starts from failure with error 1 and no bytes returned, and a request that matches no
    // handle, code and size keeps that. Except for the apply request, success leaves the error at
    // 1, so callers must go by the return value.
    static bool Ioctl(void* handle, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                      uint32_t* returned, uint32_t* error) {
        UsbDriverKit& k = *Current();
        std::lock_guard<std::mutex> g(k.lock);
        *returned = 0;
        *error = 1;
        const uint8_t* input = static_cast<const uint8_t*>(in);
        uint8_t* output = static_cast<uint8_t*>(out);
        if (handle == Monitor()) {
            if (code == kUsbMonitorRegister && inLength == kUsbCaptureRuleSize && outLength >= 12) {
                // Stored before registerFails is checked, so a test can also inspect a rule that
                // was refused.
                k.rules.emplace_back(input, input + inLength);
                if (k.registerFails) return false;
                memset(output, 0, 12);
                // The new rule's id is the first four bytes of the 12-byte answer; a withdrawal
                // sends an id back in the same place.
                PutLe32(output, k.nextRuleId++);
                *returned = 12;
                return true;
            }
            if (code == kUsbMonitorWithdraw && inLength == 8) {
                k.withdrawn.push_back(Le32(input));
                return true;
            }
            if (code == kUsbMonitorApply) {
                ++k.applies;
                *error = k.applyError;
                return k.applyError == 0;
            }
            return false;
        }
        if (handle == Hub() && code == kUsbHubConnectionInfo && inLength == kUsbHubInfoSize &&
            outLength == kUsbHubInfoSize) {
            memcpy(output, k.hubAnswer, kUsbHubInfoSize);
            // Overwrites the start of the prepared answer with the index from the request, so one
            // hubAnswer serves whichever port is asked for.
            memcpy(output, input, 4);  // the connection index
            *returned = kUsbHubInfoSize;
            return true;
        }
        if (handle == Client()) {
            if (code == kUsbClientReady && outLength == 2) {
                output[0] = 0;
                output[1] = ++k.readyAsks >= k.readyOnAttempt ? 1 : 0;
                *returned = 2;
                return true;
            }
            if (code == kUsbClientInfo && outLength == 8) {
                memcpy(output, k.info, 8);
                *returned = 8;
                return true;
            }
            if (code == kUsbClientStop) {
                ++k.stops;
                *returned = 2;
                return true;
            }
        }
        return false;
    }
};
