/*
 * Answers the printer requests that arrive on the XPSRD channel. xpsrd_dispatch reads the
 * interface id, message id and function number, then hands the rest to a handler, which opens the
 * printer for that request, calls the spooler or driver hooks and writes the reply to the same
 * channel. Function 256 selects the printer for later requests, and DocProperties keeps a size
 * from its mode 0 call for the next call; both live in the shared PrintSelection. Asynchronous
 * document properties run on threads listed in g_async, which JoinAsyncDocProperties waits for.
 * The plug-in class also carries TSVCTKT, with another dispatcher.
 */
#include <atomic>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "devices/ChannelTunnel.h"
#include "devices/PrintChannels.h"
#include "devices/Printer.h"
#include "devices/VirtualChannel.h"
#include "foundation/util/Log.h"
#include "foundation/util/ZelThread.h"
#include "platform/PrintSpooler.h"

// The display layer's main window, the parent of driver dialogs. Weak: a program without the
// display layer shows them without parent.
void* GetMainWindow() __attribute__((weak));

namespace {

constexpr uint32_t kMalformed = 13, kNoMemory = 14;
constexpr uint32_t kFirstFunction = 256, kLastFunction = 268;
// DEVMODEW: dmSize at 68, dmDriverExtra at 70.
constexpr uint64_t kDevModeFixed = 72;
constexpr uint32_t kCapabilityCount = 36;
// A capability's data is at most this long (its size travels in 16 bits).
constexpr uint64_t kCapabilityMaxData = 0xFFFF;

// Entry i names function 256 + i: 260 gives index 4, GET_DEVICE_CAP_REQ. The null entries, 259 and
// 264, and numbers outside the range give "unknown_func". xpsrd_dispatch compares with that text
// to refuse a request, so the text must stay the same in both places.
const char* XpsrdName(uint32_t function) {
    static const char* const names[] = {"INIT_PRINTER_REQ",
                                        "GET_ALL_DEV_CAPS_REQ",
                                        "CONVERT_DEVMODE_REQ",
                                        nullptr,
                                        "GET_DEVICE_CAP_REQ",
                                        "DOC_PROPERTIES_REQ",
                                        "ASYNC_DOC_PROPS_REQ",
                                        "ASYNC_PRINTER_PROPS_REQ",
                                        nullptr,
                                        "CANCEL_ASYNC_DOC_PROPS_REQ",
                                        "CANCEL_ASYNC_PRINTER_PROPS_REQ",
                                        "MOVE_DOC_PROPERTIES_REQ",
                                        "MXDC_GETPDEV_ADJUSTMENT_REQ"};
    if (function < kFirstFunction || function > kLastFunction) return "unknown_func";
    const char* name = names[function - kFirstFunction];
    return name ? name : "unknown_func";
}

// The address of a weak function is null when nothing defines it, so it is tested before the call.
void* ParentWindow() { return &GetMainWindow ? GetMainWindow() : nullptr; }

// The printer of an id, opened for one request and closed with it.
struct OpenedPrinter {
    explicit OpenedPrinter(int32_t id) : OpenedPrinter(id, ChannelUtf16(get_printername_by_id(uint32_t(id)))) {}
    // Takes a name that was looked up earlier, as AsyncDocProperties needs on its own thread. With
    // an empty name or no hook the handle stays null, and the request still goes on to the driver
    // hooks.
    OpenedPrinter(int32_t id, const std::u16string& name) : id(uint32_t(id)), name(name) {
        const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
        if (!name.empty() && spooler.openPrinter) handle = spooler.openPrinter(name);
    }
    ~OpenedPrinter() {
        const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
        if (handle && spooler.closePrinter) spooler.closePrinter(handle);
    }
    uint32_t id;
    std::u16string name;
    void* handle = nullptr;
};

// A DEVMODE of `size` bytes from the request: none for a size of 0 or below; false when the
// bytes are missing or do not hold the DEVMODE they describe.
bool ReadDevMode(WireReader& in, int32_t size, std::vector<uint8_t>* devmode) {
    devmode->clear();
    if (size <= 0) return true;
    const uint8_t* bytes = in.bytes(uint32_t(size));
    if (!bytes || !DevModeFits(bytes, uint32_t(size))) return false;
    devmode->assign(bytes, bytes + size);
    return true;
}

// An empty vector may give a pointer that is not null; this makes an absent DEVMODE reach the
// hooks as null.
const uint8_t* Data(const std::vector<uint8_t>& bytes) { return bytes.empty() ? nullptr : bytes.data(); }

// Capability types by index: 1 and 9 carry a number only; the others an array of elements.
uint32_t CapabilityType(uint16_t index) {
    static const uint8_t types[kCapabilityCount] = {1, 1, 3, 10, 9, 9, 3, 1, 1, 1, 1, 1, 6, 4, 8, 1, 8, 1,
                                                    1, 8, 1, 1,  1, 2, 2, 7, 1, 1, 1, 8, 1, 1, 1, 5, 8, 5};
    // The index can come straight from a request, so one past the table is given type 1, a plain
    // number, and no data buffer is made for it.
    return index < kCapabilityCount ? types[index] : 1;
}

uint64_t ElementSize(uint32_t type) {
    switch (type) {
        case 2: return 1;
        case 3: return 2;
        case 4:
        case 5: return 4;
        case 6: return 48;
        case 7: return 64;
        case 8: return 128;
        case 10: return 8;
        default: return 0;
    }
}

// One capability query: 0 with the record's result and data, or -3 (no capability function) or
// -1 (no memory, or more data than a record carries).
int32_t QueryCapability(const OpenedPrinter& printer, uint16_t index, const std::vector<uint8_t>& devmode,
                        int32_t* result, std::vector<uint8_t>* data) {
    const PrintDriverHooks driver = GetPrintDriverHooks();
    data->clear();
    const bool spl = (index == 16 || index == 29) && driver.hasExport &&
                     driver.hasExport(printer.id, printer.handle, "DrvSplDeviceCaps");
    if (spl ? !driver.splDeviceCaps : !driver.deviceCapabilities) return -3;
    // The deviceCapabilities hook is given no buffer size, so the buffer has to be sized from its
    // own count, obtained by a first call with a null output.
    auto call = [&](uint8_t* output, uint32_t size) {
        return spl ? driver.splDeviceCaps(printer.id, printer.handle, printer.name, index, output, size, Data(devmode))
                   : driver.deviceCapabilities(printer.id, printer.handle, printer.name, index, output, Data(devmode));
    };
    int64_t count = call(nullptr, 0);
    if (count == -3) return -3;
    // This index has two elements for each one counted: an answer of 3 becomes 6 elements of 4
    // bytes, so 24 bytes of data. The doubled count is for sizing the buffer; the result then
    // comes from the second call.
    if (index == 13) count *= 2;
    const uint32_t type = CapabilityType(index);
    if (type == 1 || type == 9 || count < 1 || ElementSize(type) == 0) {
        *result = int32_t(count);
        return 0;
    }
    // Multiplied in 64 bits, so a large count cannot wrap below the limit. With elements of 128
    // bytes, 511 give 65408 and pass, while 512 give 65536 and are refused.
    const uint64_t size = uint64_t(count) * ElementSize(type);
    if (size > kCapabilityMaxData) return -1;
    try {
        data->assign(size_t(size), 0);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    *result = call(data->data(), uint32_t(size));
    return 0;
}

uint32_t Reply(dvcman_channel* channel, const ChannelStream& reply) {
    return channel->Write(uint32_t(reply.position()), reply.data());
}

// Uses selection.current, the printer last chosen by function 256 on whichever channel; the other
// handlers are given the printer of their channel number.
uint32_t GetAllDeviceCaps(dvcman_channel* channel) {
    const PrintSelection& selection = GetPrintSelection();
    OpenedPrinter printer(selection.current);
    const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
    std::vector<uint8_t> devmode;
    if (!printer.handle || !spooler.printerDevMode || !spooler.printerDevMode(printer.handle, &devmode) ||
        !DevModeFits(Data(devmode), devmode.size()))
        devmode.clear();
    ChannelStream reply(512);
    reply.u32(0).u32(0).u32(kCapabilityCount);
    for (uint16_t index = 0; index < kCapabilityCount; ++index) {
        int32_t result = 0;
        std::vector<uint8_t> data;
        if (QueryCapability(printer, index, devmode, &result, &data) < 0) {
            // The whole answer is abandoned: an empty message.
            return channel->Write(0, reply.data());
        }
        // One record: the result, a zero, the data's size in 16 bits, the data and the size again.
        // Three elements of 2 bytes make 4 + 4 + 2 + 6 + 2 = 18 bytes. The limit in
        // QueryCapability keeps the cast from cutting the size off.
        reply.u32(uint32_t(result)).u32(0).u16(uint16_t(data.size())).bytes(Data(data), data.size());
        reply.u16(uint16_t(data.size()));
    }
    reply.u32(0);
    return Reply(channel, reply);
}

uint32_t GetDeviceCap(dvcman_channel* channel, WireReader& in, int32_t printerId) {
    const int32_t size = in.i32();
    std::vector<uint8_t> devmode;
    if (!ReadDevMode(in, size, &devmode)) return kMalformed;
    const uint16_t index = in.u16();
    const uint32_t outputSize = in.u32();
    if (!in.ok()) return kMalformed;
    OpenedPrinter printer(printerId);
    int32_t result = 0;
    std::vector<uint8_t> data;
    const int32_t status = QueryCapability(printer, index, devmode, &result, &data);
    // Unlike in GetAllDeviceCaps, a failed query is still answered: the negative status goes out
    // as the result, without data.
    if (status < 0) result = status, data.clear();
    ChannelStream reply(20 + data.size());
    reply.u32(0).u32(0).u32(uint32_t(result));
    // With an output size of 0 the client gets just the result; the data fetched for it is left
    // out.
    if (outputSize == 0)
        reply.u32(0).u32(0);
    else
        reply.u32(uint32_t(data.size())).bytes(Data(data), data.size()).u32(0);
    return Reply(channel, reply);
}

uint32_t ConvertDevMode(dvcman_channel* channel, WireReader& in, int32_t printerId) {
    const uint32_t mode = in.u32();
    std::vector<uint8_t> input;
    if (!ReadDevMode(in, in.i32(), &input)) return kMalformed;
    const uint32_t outSize = in.u32();
    const uint8_t* initial = in.bytes(outSize);
    in.skip(4);
    if (!in.ok() || !initial) return kMalformed;
    std::vector<uint8_t> output;
    try {
        output.assign(initial, initial + outSize);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    OpenedPrinter printer(printerId);
    const PrintDriverHooks driver = GetPrintDriverHooks();
    uint32_t needed = outSize, error = 3;
    int32_t result = 65535;
    if (driver.convertDevMode)
        result = driver.convertDevMode(printer.id, printer.handle, printer.name, Data(input), output.data(), &needed,
                                       mode, &error);
    // The driver can ask for more than the buffer holds. With outSize 100 and needed 250, 100
    // bytes are sent along with the number 250; with needed 80, just 80 bytes go.
    const uint32_t n = outSize == 0 ? 0 : std::min(outSize, needed);
    ChannelStream reply(28 + n);
    reply.u32(0).u32(0).u32(n).bytes(Data(output), n).u32(needed).u32(uint32_t(result)).u32(error).u32(0);
    return Reply(channel, reply);
}

// DocumentProperties into an output of `outSize` bytes: the driver writes a DEVMODE of the size
// its size query gives, so a smaller output is refused (-1) without the call.
int32_t DocumentProperties(const OpenedPrinter& printer, const std::vector<uint8_t>& input,
                           std::vector<uint8_t>* output, uint32_t mode, int32_t* size) {
    const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
    // Here *size is left untouched, so a caller has to set it to 0 beforehand.
    if (!spooler.documentProperties) return -1;
    *size = spooler.documentProperties(ParentWindow(), printer.handle, printer.name, nullptr, nullptr, 0);
    if (*size <= 0 || uint64_t(*size) > output->size()) return -1;
    return spooler.documentProperties(ParentWindow(), printer.handle, printer.name, output->data(), Data(input), mode);
}

// Works over two requests. Mode 0 asks for the DEVMODE size, which is sent as the result and kept
// in savedDevModeSize. The next request with another mode fills a buffer, sends at most that many
// bytes of it and clears the saved size. Without the mode 0 call before it, no DEVMODE bytes are
// sent.
uint32_t DocProperties(dvcman_channel* channel, WireReader& in, int32_t printerId) {
    const uint32_t mode = in.u32();
    in.skip(8);
    const uint32_t inSize = in.u32();
    // Tested before the cast to int32_t below: a size that became negative there would be taken as
    // no DEVMODE at all.
    if (inSize > kDocPropertiesMaxSize) return kNoMemory;
    std::vector<uint8_t> input;
    if (!ReadDevMode(in, int32_t(inSize), &input)) return kMalformed;
    const uint32_t outSize = in.u32();
    if (!in.ok()) return kMalformed;
    if (outSize > kDocPropertiesMaxSize) return kNoMemory;
    PrintSelection& selection = GetPrintSelection();
    OpenedPrinter printer(printerId);
    const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
    int32_t result = -1;
    uint32_t n = 0;
    std::vector<uint8_t> output;
    if (mode == 0) {
        if (spooler.documentProperties)
            result = spooler.documentProperties(ParentWindow(), printer.handle, printer.name, nullptr, Data(input), 0);
        selection.savedDevModeSize = result;
    } else {
        try {
            output.assign(outSize, 0);
        } catch (const std::bad_alloc&) {
            return kNoMemory;
        }
        int32_t size = 0;
        result = DocumentProperties(printer, input, &output, mode, &size);
        const int32_t saved = selection.savedDevModeSize;
        // A saved 220 with an output of 500 bytes sends 220; a saved -1, from a failed size query,
        // sends none.
        n = saved > 0 ? std::min(uint32_t(saved), outSize) : 0;
        selection.savedDevModeSize = 0;
    }
    ChannelStream reply(24 + n);
    reply.u32(0).u32(0).u32(uint32_t(result)).u32(0).u32(n).bytes(Data(output), n).u32(0);
    return Reply(channel, reply);
}

// ---- asynchronous document properties ----

class AsyncDocProperties : public ZelThread {
public:
    AsyncDocProperties() { threadName = "xpsrd_async_doc_props_thread"; }
    // Makes the driver call away from the channel's thread, because a driver dialog can stay open
    // for as long as the user likes. The message goes out afterwards, with the callback interface
    // and message id of the request.
    void run() override {
        OpenedPrinter printer(printerId, printerName);
        int32_t size = 0;
        std::vector<uint8_t> output(outSize, 0);
        const int32_t result = DocumentProperties(printer, input, &output, mode, &size);
        const bool ok = result >= 0;
        const uint32_t n = ok ? std::min(uint32_t(size), outSize) : 0;
        ChannelStream message(24 + n);
        message.u32(callbackInterface).u32(messageId).u32(256).u32(ok ? 1 : 0).u32(0).u32(n).bytes(Data(output), n);
        // The request's own answer goes out first.
        replied.wait();
        // Back by the road of the request: the tunnel-mode flag says only that operation 117 was
        // seen, and the other road may have a channel of the same id. The virtual channel road's
        // manager is looked up, not made again, once its last channel has closed.
        if (tunnelled) {
            dvcman* manager = TunnelDrdynvc()->manager;
            if (dvcman_channel* channel = manager ? manager->findChannel(channelId) : nullptr) Reply(channel, message);
        } else {
            WithDynamicManager([&](dvcman* manager) {
                // The channel is found again by its id, because it may have closed while the
                // driver call was running; the message is then dropped.
                dvcman_channel* channel = manager ? manager->findChannel(channelId) : nullptr;
                return channel ? Reply(channel, message) : 0u;
            });
        }
        // Set last, since StartAsyncDocProperties may delete the job once this is true and the
        // thread has ended.
        done = true;
    }
    void stop() override { waitFinished(); }

    int32_t printerId = 0;
    std::u16string printerName;  // looked up on the channel's thread
    uint32_t channelId = 0, messageId = 0, mode = 0, outSize = 0, callbackInterface = 0;
    bool tunnelled = false;  // the request came on the tunnelled road's manager
    std::vector<uint8_t> input;
    std::atomic<bool> done{false};
    std::promise<void> answered;  // set once the channel's thread sent the request's answer
    std::shared_future<void> replied = answered.get_future().share();
};

// Guards g_async. The list owns its jobs, and a job is deleted after its thread has ended.
std::mutex g_asyncLock;
std::list<std::unique_ptr<AsyncDocProperties>> g_async;

uint32_t StartAsyncDocProperties(dvcman_channel* channel, WireReader& in, int32_t printerId, uint32_t interfaceId,
                                 uint32_t messageId) {
    const uint32_t mode = in.u32();
    in.skip(8);
    const uint32_t inSize = in.u32();
    // An input above the limit is not read, which leaves the reader at the wrong place for the
    // fields after it. Those values are not used, because the null pointer leads to kMalformed
    // below.
    const uint8_t* inBytes = inSize <= kAsyncDocPropertiesMaxSize ? in.bytes(inSize) : nullptr;
    const uint32_t outSize = in.u32();
    in.skip(4);
    const uint32_t callbackInterface = in.u32();
    uint32_t status = 0;
    AsyncDocProperties* started = nullptr;
    if (!in.ok() || !inBytes || inSize == 0 || outSize == 0 || outSize > kAsyncDocPropertiesMaxSize ||
        !DevModeFits(inBytes, inSize)) {
        status = kMalformed;
    } else {
        auto job = std::make_unique<AsyncDocProperties>();
        job->printerId = printerId;
        job->printerName = ChannelUtf16(get_printername_by_id(uint32_t(printerId)));
        job->channelId = channel->id;
        job->tunnelled = channel->manager && channel->manager == TunnelDrdynvc()->manager;
        job->messageId = messageId;
        job->mode = mode;
        job->outSize = outSize;
        job->callbackInterface = callbackInterface;
        job->input.assign(inBytes, inBytes + inSize);
        std::lock_guard<std::mutex> guard(g_asyncLock);
        // Clears out finished jobs. Both tests are needed: done is set inside run, a little before
        // the thread itself has ended, and waitFinished(0) asks about the thread without waiting.
        g_async.remove_if(
            [](const std::unique_ptr<AsyncDocProperties>& old) { return old->done.load() && old->waitFinished(0); });
        // Started and listed under one lock, so JoinAsyncDocProperties cannot take the list in
        // between and miss the job.
        job->start();
        if (job->started()) {
            started = job.get();
            g_async.push_back(std::move(job));
        } else {
            status = 159;
        }
    }
    ChannelStream reply(12);
    reply.u32(interfaceId).u32(messageId).u32(status);
    // The result is kept and not returned at once: a job whose answer failed to go out must still
    // be released, or its thread and JoinAsyncDocProperties would wait for ever.
    const uint32_t result = Reply(channel, reply);
    // The job stays listed until it is done, and it is not done before this.
    if (started) started->answered.set_value();
    return result;
}

// ---- PDEV adjustment ----

struct MxdcProperty {
    uint32_t type = 0;
    std::vector<uint8_t> name;
    std::vector<uint8_t> value;
};

uint32_t MxdcAdjustment(dvcman_channel* channel, WireReader& in, int32_t printerId) {
    const int32_t devmodeSize = in.i32();
    std::vector<uint8_t> devmode;
    if (!ReadDevMode(in, devmodeSize, &devmode)) return kMalformed;
    const uint32_t extra = in.u32();
    in.skip(extra);
    // Held in 64 bits so that count * 12 cannot wrap. The test also bounds the allocation below:
    // with 100 bytes left, 8 properties pass and 9 are refused.
    const uint64_t count = in.u32();
    // Every property takes at least 12 bytes.
    if (!in.ok() || count * 12 > in.left()) return kMalformed;
    std::vector<MxdcProperty> properties(count);
    for (MxdcProperty& p : properties) {
        p.type = in.u32();
        const uint32_t nameSize = in.u32();
        const uint8_t* name = in.bytes(nameSize);
        const uint32_t valueSize = in.u32();
        if (!in.ok()) return kMalformed;
        p.name.assign(name, name + nameSize);
        // A value is read when its size suits the type: 4 bytes for type 2, 8 for 3, 1 for 4 and
        // any size for 10. Otherwise no value bytes are consumed, and types 2 to 4 keep zeros of
        // the proper length.
        const bool sized = (p.type == 2 && valueSize == 4) || (p.type == 3 && valueSize == 8) ||
                           (p.type == 4 && valueSize == 1) || p.type == 10;
        if (p.type == 2 || p.type == 3 || p.type == 4) p.value.assign(p.type == 2 ? 4 : p.type == 3 ? 8 : 1, 0);
        if (sized) {
            const uint8_t* value = in.bytes(valueSize);
            if (!value) return kMalformed;
            p.value.assign(value, value + valueSize);
        }
    }
    uint32_t adjusted = uint32_t(count);
    {
        OpenedPrinter printer(printerId);
        const PrintDriverHooks driver = GetPrintDriverHooks();
        if (driver.mxdcAdjustment)
            driver.mxdcAdjustment(printer.id, printer.handle, Data(devmode), uint32_t(devmode.size()), &adjusted);
        // The number the driver gives is used to index properties, so it may not exceed their
        // count.
        adjusted = std::min<uint32_t>(adjusted, uint32_t(count));
    }
    ChannelStream reply(64);
    reply.u32(0).u32(0).u32(adjusted);
    for (uint32_t i = 0; i < adjusted; ++i) {
        const MxdcProperty& p = properties[i];
        // The name up to and including its first null code unit (one is added when it has none).
        size_t units = p.name.size() / 2, end = 0;
        while (end < units && (p.name[2 * end] | p.name[2 * end + 1])) ++end;
        // The length counts the closing null. A name of two units without a null has end 2: the
        // length is 6, followed by its 4 bytes and the added 0.
        reply.u32(p.type).u32(uint32_t(2 * (end + 1))).bytes(Data(p.name), 2 * end).u16(0);
        if (p.type == 2 || p.type == 3 || p.type == 4 || p.type == 10)
            reply.u32(uint32_t(p.value.size())).bytes(Data(p.value), p.value.size());
    }
    reply.u32(0);
    return Reply(channel, reply);
}

// Plug-in and listener callback in one object: Initialize registers the object itself as the
// listener, and a new channel gets its own Callback. XPSRD and TSVCTKT differ in the name and the
// dispatch function alone.
struct PrintChannelPlugin : DvcPlugin, DvcListenerCallback {
    using Dispatch = uint32_t (*)(dvcman_channel*, ChannelStream&);
    struct Callback : DvcChannelCallback {
        dvcman_channel* channel = nullptr;
        Dispatch dispatch = nullptr;
        uint32_t OnDataReceived(ChannelStream& data) override { return dispatch(channel, data); }
    };
    PrintChannelPlugin(const char* listener, Dispatch dispatch) : listener(listener), dispatch(dispatch) {}
    uint32_t Initialize(dvcman* manager) override { return manager->createListener(listener, 0, this, nullptr); }
    uint32_t OnNewChannelConnection(dvcman_channel* channel, const uint8_t*, bool* accept,
                                    std::unique_ptr<DvcChannelCallback>* callback) override {
        *accept = true;
        auto made = std::make_unique<Callback>();
        made->channel = channel;
        made->dispatch = dispatch;
        *callback = std::move(made);
        return 0;
    }
    const char* listener;
    Dispatch dispatch;
};

uint32_t PluginEntry(DvcEntryPoints& points, const char* name, PrintChannelPlugin::Dispatch dispatch) {
    if (points.GetPlugin(name)) return 1;
    std::unique_ptr<PrintChannelPlugin> plugin(new (std::nothrow) PrintChannelPlugin(name, dispatch));
    if (!plugin) return 12;
    return points.RegisterPlugin(name, std::move(plugin));
}

}  // namespace

PrintSelection& GetPrintSelection() {
    static PrintSelection selection;
    return selection;
}

bool DevModeFits(const uint8_t* bytes, uint64_t size) {
    if (!bytes || size < kDevModeFixed) return false;
    // Both fields are little-endian 16-bit numbers, read after the size test above has shown that
    // they are there. For size 300, dmSize 220 with extra 80 fits, and with extra 100 it does not.
    const uint64_t dmSize = uint64_t(bytes[68] | bytes[69] << 8), extra = uint64_t(bytes[70] | bytes[71] << 8);
    return dmSize >= kDevModeFixed && dmSize + extra <= size;
}

uint32_t xpsrd_dispatch(dvcman_channel* channel, ChannelStream& data) {
    if (!channel) return 87;
    WireReader in = data.reader();
    const uint32_t interfaceId = in.u32(), messageId = in.u32(), function = in.u32();
    if (!in.ok()) return kMalformed;
    LogPrint(LOG_TRACE, "XPSRD: Iface: %3u MsgId: %3u FuncId: %u %s\n", interfaceId, messageId, function,
             XpsrdName(function));
    if (strcmp(XpsrdName(function), "unknown_func") == 0) return kMalformed;
    const uint32_t index = ChannelCurrentNumber.load();
    if (index >= kPrintTableSize) return kMalformed;
    PrintSelection& selection = GetPrintSelection();
    const int32_t printerId = selection.perChannel[index];
    ChannelStream reply(12);
    switch (function) {
        case 256: {
            const int32_t id = in.i32();
            // The id is checked before it is stored, because later requests take it from the
            // selection without checking it again.
            if (!in.ok() || id < 0 || uint32_t(id) >= kPrintTableSize) return kMalformed;
            selection.current = id;
            selection.perChannel[index] = id;
            reply.zeros(12);
            return Reply(channel, reply);
        }
        case 257: return GetAllDeviceCaps(channel);
        case 258: return ConvertDevMode(channel, in, printerId);
        case 260: return GetDeviceCap(channel, in, printerId);
        case 261: return DocProperties(channel, in, printerId);
        case 262: return StartAsyncDocProperties(channel, in, printerId, interfaceId, messageId);
        case 263:
        case 267:
            // The two requests have different lengths after the header; their contents are skipped
            // and the answer is zeros, with no other effect.
            if (!in.skip(function == 263 ? 20 : 8)) return kMalformed;
            reply.zeros(12);
            return Reply(channel, reply);
        case 265:
        case 266: reply.u32(interfaceId).u32(messageId).u32(0); return Reply(channel, reply);
        case 268: return MxdcAdjustment(channel, in, printerId);
        default: return kMalformed;
    }
}

uint32_t xpsrd_plugin_entry(DvcEntryPoints& points) { return PluginEntry(points, "XPSRD", xpsrd_dispatch); }
uint32_t tsvctkt_plugin_entry(DvcEntryPoints& points) { return PluginEntry(points, "TSVCTKT", tsvctkt_dispatch); }

void InstallPrintChannels() {
    SetChannelAddinEntry("XPSRD", "", AddinEntry{xpsrd_plugin_entry, nullptr, nullptr});
    SetChannelAddinEntry("TSVCTKT", "", AddinEntry{tsvctkt_plugin_entry, nullptr, nullptr});
}

// Takes the whole list under the lock but waits without it, so that StartAsyncDocProperties is not
// held up by a dialog that is still open. The jobs are deleted after all of them have ended. A job
// started after the swap is not waited for, so requests must have stopped coming before this is
// called.
void JoinAsyncDocProperties() {
    std::list<std::unique_ptr<AsyncDocProperties>> jobs;
    {
        std::lock_guard<std::mutex> guard(g_asyncLock);
        jobs.swap(g_async);
    }
    for (auto& job : jobs) job->stop();
}
