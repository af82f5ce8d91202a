/*
 * Carries dynamic channels between the server's PDUs and the plug-ins that serve them. order_recv
 * decodes one PDU and drives a dvcman: a create request finds a listener by name and asks it for a
 * callback, data reaches that callback directly or after reassembly, and a close frees the
 * channel. The other way, dvcman_channel::Write ends in write_data, which cuts a message into PDUs
 * for the road's send function. Add-in entries sit in a table under its own lock and must be
 * installed before dvcman::load looks them up. Load comes first so that plug-ins register, then
 * init so that they create listeners; a create request without a listener is answered with a
 * failure.
 */
#include "devices/DynamicChannels.h"

#include <cstring>

#include "devices/FreeRdpBridge.h"
#include "foundation/util/Log.h"

std::atomic<uint16_t> DrdynvcVersion{0};
std::atomic<uint32_t> ChannelCurrentNumber{0};

namespace {

// Command numbers from the high four bits of a PDU's first byte; the writers below spell them as
// 0x10 to 0x50.
constexpr uint8_t kCmdCreate = 1, kCmdDataFirst = 2, kCmdData = 3, kCmdClose = 4, kCmdCapability = 5;

// Picks the narrowest width: 255 gives code 0, 256 gives 1, 65536 gives 2. Code 3 is not produced,
// though the readers accept it as four bytes.
uint32_t WidthCode(uint32_t value) { return value < 256 ? 0 : value <= 0xFFFF ? 1 : 2; }
// Must agree with drdynvc_read_variable_uint: callers use it to slice out the bytes which that
// function then decodes.
uint32_t WidthBytes(uint32_t code) { return code == 0 ? 1 : code == 1 ? 2 : 4; }

// Expects a channel already taken off the manager's list, so OnClose cannot find it by id any
// more. A partial message goes back to the pool rather than being delivered.
void FreeChannel(dvcman& manager, std::unique_ptr<dvcman_channel> channel) {
    if (!channel) return;
    if (channel->callback) channel->callback->OnClose();
    manager.pool.give(std::move(channel->reassembly));
}

}  // namespace

uint32_t drdynvc_read_variable_uint(WireReader& in, uint32_t widthCode) {
    switch (widthCode) {
        case 0: return in.u8();
        case 1: return in.u16();
        default: return in.u32();
    }
}

// The returned code belongs in the PDU's first byte, which is written before the number;
// write_data therefore works the code out beforehand with WidthCode and ignores this result.
uint32_t drdynvc_write_variable_uint(ChannelStream& out, uint32_t value) {
    const uint32_t code = WidthCode(value);
    if (code == 0)
        out.u8(uint8_t(value));
    else if (code == 1)
        out.u16(uint16_t(value));
    else
        out.u32(value);
    return code;
}

std::vector<std::string> addin_argv_from_list(const std::string& list) {
    std::vector<std::string> args;
    size_t start = 0;
    // Empty pieces are kept: "a;;b;" gives "a", "" and "b". Without any ";" the result is empty.
    for (size_t at = list.find(';'); at != std::string::npos; at = list.find(';', start)) {
        args.push_back(list.substr(start, at - start));
        start = at + 1;
    }
    return args;
}

// ---- channels ----

uint32_t dvcman_channel::Write(uint32_t size, const uint8_t* bytes) {
    // A replacement write takes over completely and runs without writeLock being taken here.
    if (writeOp) return writeOp(*this, size, bytes);
    // Held until the last PDU of the message is sent, so that fragments from two threads writing
    // to this channel cannot interleave. Without a manager the null owner makes the send return 9.
    std::lock_guard<std::mutex> guard(writeLock);
    return write_data(manager ? manager->owner : nullptr, id, bytes, size);
}

uint32_t dvcman_channel::Close() {
    LogPrint(LOG_DEBUG, "close_channel_iface: id=%d\n", int(id));
    return 0;
}

// ---- entry points ----

uint32_t DvcEntryPoints::RegisterPlugin(const std::string& name, std::unique_ptr<DvcPlugin> plugin) {
    return manager ? manager->registerPlugin(name, std::move(plugin)) : 1359;
}

DvcPlugin* DvcEntryPoints::GetPlugin(const std::string& name) const {
    return manager ? manager->getPlugin(name) : nullptr;
}

// ---- manager ----

dvcman::~dvcman() {
    // Channels go first, while the plug-ins behind their callbacks still exist. Taking them one at
    // a time means each is off the list before its OnClose runs.
    while (std::unique_ptr<dvcman_channel> channel = channels_.take([](const dvcman_channel&) { return true; }))
        FreeChannel(*this, std::move(channel));
    // Listeners hold raw pointers to callbacks owned by the plug-ins, so they must go before the
    // plug-ins do.
    listeners_.clear();
    for (Registered& r : plugins_) {
        if (!r.plugin) continue;
        // An error is only logged: the plug-in is destroyed regardless and the loop goes on to the
        // next.
        const uint32_t error = r.plugin->Terminated();
        if (error) LogPrint(LOG_ERROR, "Terminated failed with error %lu!\n", (unsigned long)error);
        r.plugin.reset();
    }
    plugins_.clear();
}

uint32_t dvcman::load(const std::vector<std::string>& args) {
    if (args.empty()) return 0;
    LogPrint(LOG_DEBUG, "Loading Dynamic Virtual Channel %s\n", args[0].c_str());
    // The flag limits the search to dynamic-channel rows, so "drive" is not found here. An absent
    // or uninstalled add-in counts as success, and the caller sees 0 either way.
    const AddinEntry entry = LoadChannelAddinEntry(args[0], "", "", kAddinDynamicChannel);
    if (!entry.dvc) return 0;
    // This lives only for the call, so an entry must not keep its address; args is a copy of the
    // caller's list.
    DvcEntryPoints points;
    points.manager = this;
    points.args = args;
    return entry.dvc(points);
}

uint32_t dvcman::init() {
    // Stops at the first failure. The failed plug-in stays unmarked, so a later init tries it
    // again and then goes on to those after it. Initialize must not register another plug-in, as
    // that could reallocate the vector being walked.
    for (Registered& r : plugins_) {
        // Each plug-in once: its listeners are made by its first Initialize only.
        if (r.initialised) continue;
        const uint32_t error = r.plugin->Initialize(this);
        if (error) {
            LogPrint(LOG_ERROR, "Initialize failed with error %lu!\n", (unsigned long)error);
            return error;
        }
        r.initialised = true;
    }
    return 0;
}

// Returns 87 for a null plug-in and 1359 when the table is full; a plug-in refused for lack of
// room is destroyed without Terminated. Names are not checked for duplicates, and getPlugin
// returns the first match.
uint32_t dvcman::registerPlugin(const std::string& name, std::unique_ptr<DvcPlugin> plugin) {
    if (!plugin) return 87;
    if (plugins_.size() >= kDvcMaxPlugins) {
        LogPrint(LOG_ERROR, "register_plugin: Maximum DVC plugin number %d reached.\n", int(kDvcMaxPlugins));
        return 1359;
    }
    plugins_.push_back(Registered{name, std::move(plugin), false});
    LogPrint(LOG_DEBUG, "register_plugin: num_plugins %d\n", int(plugins_.size()));
    return 0;
}

DvcPlugin* dvcman::getPlugin(const std::string& name) const {
    for (const Registered& r : plugins_)
        if (r.name == name) return r.plugin.get();
    return nullptr;
}

uint32_t dvcman::createListener(const std::string& name, uint32_t flags, DvcListenerCallback* callback,
                                dvcman_listener** out) {
    if (listeners_.size() >= kDvcMaxListeners) {
        LogPrint(LOG_ERROR, "create_listener: Maximum DVC listener number reached.\n");
        return 1359;
    }
    LogPrint(LOG_DEBUG, "create_listener: %d.%s.\n", int(listeners_.size()), name.c_str());
    auto listener = std::make_unique<dvcman_listener>();
    listener->manager = this;
    listener->channelName = name;
    listener->flags = flags;
    listener->callback = callback;
    // The pointer stays valid as the vector grows, because each listener has its own allocation.
    // It lets the caller set iface, which channelNew copies into channels. A refused listener
    // leaves *out untouched.
    if (out) *out = listener.get();
    listeners_.push_back(std::move(listener));
    return 0;
}

std::vector<std::string> dvcman::listenerNames() const {
    std::vector<std::string> names;
    for (const auto& l : listeners_) names.push_back(l->channelName);
    return names;
}

dvcman_channel* dvcman::findChannel(uint32_t id) const {
    return channels_.find([id](const dvcman_channel& c) { return c.id == id; });
}

// Creates a channel and offers it to the listener of that name. Once the channel is on the list, a
// failure leaves it there with status 1, and the caller has to remove it with closeChannel, as
// process_create_request does.
uint32_t dvcman::channelNew(uint32_t id, const std::string& name) {
    LogPrint(LOG_DEBUG, "In dvcman_channel_new() ChannelId = %d, ChannelName = %s\n", int(id), name.c_str());
    if (findChannel(id)) {
        LogPrint(LOG_ERROR, "Protocol error: Duplicated ChannelId %d (%s)!\n", int(id), name.c_str());
        LogPrint(LOG_ERROR, "dvcman_channel_new failed!\n");
        return 12;
    }
    auto made = std::make_unique<dvcman_channel>();
    made->manager = this;
    made->id = id;
    made->name = name;
    dvcman_channel* channel = made.get();
    // Listed before the listener is asked, so the channel can already be found by id during
    // OnNewChannelConnection.
    channels_.append(std::move(made));
    dvcman_listener* listener = nullptr;
    // The first listener registered under a name wins; a later one with the same name gets no
    // channels.
    for (const auto& l : listeners_)
        if (l->channelName == name) {
            listener = l.get();
            break;
        }
    if (!listener || !listener->callback) return 1359;
    bool accept = true;
    std::unique_ptr<DvcChannelCallback> callback;
    const uint32_t error = listener->callback->OnNewChannelConnection(channel, nullptr, &accept, &callback);
    if (error) {
        LogPrint(LOG_ERROR, "OnNewChannelConnection failed with error %lu!\n", (unsigned long)error);
        return error;
    }
    if (!accept) {
        LogPrint(LOG_ERROR, "OnNewChannelConnection returned with bAccept FALSE!\n");
        return 1359;
    }
    LogPrint(LOG_DEBUG, "listener %s created new channel %d\n", listener->channelName.c_str(), int(id));
    // Status 0 makes closeChannel run Close. The callback may still be null if the listener
    // supplied none; incoming data then yields 1359.
    channel->status = 0;
    channel->callback = std::move(callback);
    channel->iface = listener->iface;
    return 0;
}

uint32_t dvcman::closeChannel(uint32_t id) {
    dvcman_channel* channel = findChannel(id);
    // An unknown id counts as closed, so order_recv still answers a close request for it.
    if (!channel) return 0;
    // A channel that was not accepted still has status 1: it skips Close but is freed below all
    // the same.
    if (channel->status == 0) {
        LogPrint(LOG_DEBUG, "dvcman_close_channel: channel %d closed\n", int(id));
        const uint32_t error = channel->Close();
        if (error) {
            LogPrint(LOG_ERROR, "Close failed with eror %lu!\n", (unsigned long)error);
            return error;
        }
    }
    FreeChannel(*this, channels_.take([id](const dvcman_channel& c) { return c.id == id; }));
    return 0;
}

uint32_t dvcman::beginFragmented(dvcman_channel& channel, uint32_t length) {
    // A new Data First abandons whatever part of an earlier message had arrived.
    pool.give(std::move(channel.reassembly));
    channel.declaredLength = 0;
    if (length > kDvcMaxMessage) {
        LogPrint(LOG_ERROR, "data first: message of %u bytes refused\n", length);
        return 13;
    }
    // A non-null reassembly is what marks the channel as collecting fragments. For length 0 one
    // byte is requested but 0 is declared, so an empty first fragment completes the message at
    // once.
    channel.reassembly = pool.take(length ? length : 1);
    channel.declaredLength = length;
    return 0;
}

// Delivers a PDU's payload, either as a message of its own or as the next fragment of the one
// begun by beginFragmented.
uint32_t dvcman::receiveChannelData(uint32_t id, ChannelStream& data) {
    dvcman_channel* channel = findChannel(id);
    if (!channel) {
        LogPrint(LOG_ERROR, "ChannelId %d not found!\n", int(id));
        return 1359;
    }
    // With nothing being collected, the payload is a whole message and is handed over in place,
    // without a copy.
    if (!channel->reassembly) return channel->callback ? channel->callback->OnDataReceived(data) : 1359;
    ChannelStream& whole = *channel->reassembly;
    // The collected part stays within declaredLength, so the subtraction cannot wrap. With 2000
    // declared and 1596 collected, 404 more bytes are accepted; 405 drop the partial message and
    // return 13.
    if (data.remaining() > channel->declaredLength - whole.position()) {
        LogPrint(LOG_ERROR, "data exceeding declared length!\n");
        pool.give(std::move(channel->reassembly));
        channel->declaredLength = 0;
        return 13;
    }
    whole.bytes(data.pointer(), data.remaining());
    data.setPosition(data.length());
    if (whole.position() < channel->declaredLength) return 0;
    // The buffer was filled up to its position, while the callback reads from position to length,
    // hence the sealing before it is handed over.
    whole.sealForReading();
    // Moved out before the callback runs, so the channel is already ready for its next message and
    // the buffer does not depend on the channel. The channel is not touched after the callback.
    std::unique_ptr<ChannelStream> message = std::move(channel->reassembly);
    channel->declaredLength = 0;
    const uint32_t result = channel->callback ? channel->callback->OnDataReceived(*message) : 1359;
    pool.give(std::move(message));
    return result;
}

// ---- PDUs ----

uint32_t drdynvc_send(drdynvc_plugin* plugin, ChannelStream& pdu) {
    if (!plugin || !plugin->send) return 9;
    const uint32_t error = plugin->send(pdu);
    if (error) LogChannelWriteFailed(error);
    return error;
}

void LogChannelWriteFailed(uint32_t error) {
    LogPrint(LOG_ERROR, "VirtualChannelWrite failed with %s [%08X]\n", FreeRdpChannelErrorName(error), error);
}

// Sends one message as a single Data PDU if it fits, otherwise as a Data First PDU carrying the
// total size, followed by Data PDUs. For 4000 bytes on channel 7 the first header takes 1 + 1 + 2
// bytes, so the payloads are 1596, 1598 and 806 bytes.
uint32_t write_data(drdynvc_plugin* plugin, uint32_t channelId, const uint8_t* bytes, uint32_t size) {
    LogPrint(LOG_DEBUG, "write_data: ChannelId=%d size=%d\n", int(channelId), int(size));
    const uint32_t idCode = WidthCode(channelId);
    const uint32_t idBytes = WidthBytes(idCode);
    // One buffer serves every PDU of the message: a send only borrows it.
    ChannelStream pdu(kDvcPduSize);
    // An empty write sends a Close PDU, so an empty message cannot be sent this way.
    if (size == 0) {
        pdu.u8(uint8_t(0x40 | idCode));
        drdynvc_write_variable_uint(pdu, channelId);
        return drdynvc_send(plugin, pdu);
    }
    if (size <= kDvcPduSize - 1 - idBytes) {
        pdu.u8(uint8_t(0x30 | idCode));
        drdynvc_write_variable_uint(pdu, channelId);
        pdu.bytes(bytes, size);
        return drdynvc_send(plugin, pdu);
    }
    const uint32_t lenCode = WidthCode(size);
    // The length's width code goes in bits 2 and 3, the id's in bits 0 and 1: the example above
    // gives 0x24.
    pdu.u8(uint8_t(0x20 | lenCode << 2 | idCode));
    drdynvc_write_variable_uint(pdu, channelId);
    drdynvc_write_variable_uint(pdu, size);
    // Fills the PDU to its limit. This is less than size, since size already exceeded the room
    // under the shorter Data header.
    uint32_t sent = uint32_t(kDvcPduSize - pdu.position());
    pdu.bytes(bytes, sent);
    uint32_t error = drdynvc_send(plugin, pdu);
    // The Data PDUs' common header, made once.
    ChannelStream header(5);
    header.u8(uint8_t(0x30 | idCode));
    drdynvc_write_variable_uint(header, channelId);
    const uint32_t room = kDvcPduSize - 1 - idBytes;
    // The first failed send ends the message; the remaining bytes are not sent.
    while (!error && sent < size) {
        pdu.clear();
        // The send may have changed the buffer, so the header is copied in afresh from its own
        // stream.
        pdu.bytes(header.data(), 1 + idBytes);
        const uint32_t piece = std::min(size - sent, room);
        pdu.bytes(bytes + sent, piece);
        sent += piece;
        error = drdynvc_send(plugin, pdu);
    }
    return error;
}

uint32_t capability_response(drdynvc_plugin* plugin, uint16_t version) {
    LogPrint(LOG_DEBUG, "capability_response\n");
    ChannelStream pdu(4);
    pdu.u8(0x50).u8(0).u16(version);
    return drdynvc_send(plugin, pdu);
}

namespace {

// Creates the channel, answers the server, then opens the channel. The answer goes out before
// OnOpen so that whatever the channel writes there follows it.
uint32_t process_create_request(drdynvc_plugin* plugin, uint32_t cbChId, WireReader& in) {
    dvcman* manager = plugin->manager;
    // The raw id bytes are kept so that the answer repeats the id in the width the server used.
    const uint8_t* idBytes = in.bytes(WidthBytes(cbChId));
    WireReader idReader(idBytes, WidthBytes(cbChId));
    const uint32_t id = drdynvc_read_variable_uint(idReader, cbChId);
    if (!in.ok()) return 13;
    size_t left = 0;
    const uint8_t* rest = in.rest(&left);
    // The name ends at the first zero byte or at the end of the PDU, so a missing terminator does
    // not read past it.
    const std::string name(reinterpret_cast<const char*>(rest), strnlen(reinterpret_cast<const char*>(rest), left));
    LogPrint(LOG_DEBUG, "process_create_request: ChannelId=%d ChannelName=%s\n", int(id), name.c_str());
    // The Close branch of order_recv leaves openChannels alone, so this limit counts creations,
    // not channels open at once.
    const bool full = plugin->openChannels.size() >= kDvcMaxOpenChannels;
    uint32_t error = full ? 1359 : manager->channelNew(id, name);
    if (full) LogPrint(LOG_ERROR, "process_create_request: more than %d channels refused\n", int(kDvcMaxOpenChannels));
    ChannelStream pdu(16);
    pdu.u8(uint8_t(0x10 | cbChId)).bytes(idBytes, WidthBytes(cbChId));
    if (!error) {
        pdu.u32(0);
        plugin->openChannels.push_back(id);
        LogPrint(LOG_DEBUG, "channel created\n");
    } else {
        pdu.u32(kDvcCreationFailed);
        LogPrint(LOG_DEBUG, "no listener\n");
    }
    const uint32_t sendError = drdynvc_send(plugin, pdu);
    if (sendError) return sendError;
    if (error) {
        // When full, channelNew was not called, so there is nothing to remove, and the id could
        // belong to a channel already open.
        if (full) return error;
        const uint32_t closeError = manager->closeChannel(id);
        if (closeError) LogPrint(LOG_ERROR, "dvcman_close_channel failed with error %lu!\n", (unsigned long)closeError);
        return error;
    }
    dvcman_channel* channel = manager->findChannel(id);
    if (!channel) {
        LogPrint(LOG_ERROR, "ChannelId %d not found!\n", int(id));
        LogPrint(LOG_ERROR, "dvcman_open_channel failed with error %lu!\n", 1359ul);
        return 1359;
    }
    if (channel->status != 0) return 0;
    if (channel->callback) {
        const uint32_t openError = channel->callback->OnOpen();
        if (openError) {
            LogPrint(LOG_ERROR, "OnOpen failed with eror %lu!\n", (unsigned long)openError);
            LogPrint(LOG_ERROR, "dvcman_open_channel failed with error %lu!\n", (unsigned long)openError);
            return openError;
        }
    }
    LogPrint(LOG_DEBUG, "open_channel: ChannelId %d\n", int(id));
    return 0;
}

}  // namespace

// Splits the first byte into command, Sp and id width, then dispatches. 0x24 is command 2 with Sp
// 1 and width code 0: a one-byte id followed by a two-byte length.
uint32_t order_recv(drdynvc_plugin* plugin, ChannelStream& pdu) {
    if (!plugin || !plugin->manager) return 9;
    dvcman* manager = plugin->manager;
    WireReader in = pdu.reader();
    const uint8_t header = in.u8();
    if (!in.ok()) return 13;
    const uint32_t cmd = header >> 4, sp = (header >> 2) & 3, cbChId = header & 3;
    // Checked once here: the data path's two traces run for every PDU.
    const bool tracing = LogLevel.load(std::memory_order_relaxed) >= LOG_DEBUG;
    if (tracing) LogPrint(LOG_DEBUG, "order_recv: Cmd=0x%x, Sp=%d cbChId=%d\n", cmd, int(sp), int(cbChId));
    // Hands the rest of the PDU to the channel.
    auto rest = [&](uint32_t id) {
        // The reader keeps its own offset, so the stream is moved past the header here. For a Data
        // PDU starting 0x30 0x07 that is two bytes, and the payload follows.
        pdu.setPosition(pdu.position() + in.offset());
        return manager->receiveChannelData(id, pdu);
    };
    switch (cmd) {
        case kCmdCreate: return process_create_request(plugin, cbChId, in);
        case kCmdDataFirst: {
            const uint32_t id = drdynvc_read_variable_uint(in, cbChId);
            const uint32_t length = drdynvc_read_variable_uint(in, sp);
            if (!in.ok()) return 13;
            LogPrint(LOG_DEBUG, "process_data_first: Sp=%d cbChId=%d, ChannelId=%d Length=%d\n", int(sp), int(cbChId),
                     int(id), int(length));
            dvcman_channel* channel = manager->findChannel(id);
            if (!channel) {
                LogPrint(LOG_ERROR, "ChannelId %d not found!\n", int(id));
                return 1359;
            }
            // Must come before rest, which appends to the buffer made here. A message that fits
            // entirely in this PDU is delivered straight away.
            const uint32_t error = manager->beginFragmented(*channel, length);
            return error ? error : rest(id);
        }
        case kCmdData: {
            const uint32_t id = drdynvc_read_variable_uint(in, cbChId);
            if (!in.ok()) return 13;
            // Stored before delivery, so a callback that answers at once already finds this
            // channel's number. Data First PDUs do not update it.
            ChannelCurrentNumber.store(id, std::memory_order_release);
            if (tracing)
                LogPrint(LOG_DEBUG, "process_data: Sp=%d cbChId=%d, ChannelId=%d\n", int(sp), int(cbChId), int(id));
            return rest(id);
        }
        case kCmdClose: {
            const uint8_t* idBytes = in.bytes(WidthBytes(cbChId));
            if (!in.ok()) return 13;
            WireReader idReader(idBytes, WidthBytes(cbChId));
            const uint32_t id = drdynvc_read_variable_uint(idReader, cbChId);
            LogPrint(LOG_DEBUG, "process_close_request: Sp=%d cbChId=%d, ChannelId=%d\n", int(sp), int(cbChId),
                     int(id));
            // A local failure returns without an answer; otherwise the server gets its own id
            // bytes back.
            const uint32_t error = manager->closeChannel(id);
            if (error) {
                LogPrint(LOG_ERROR, "dvcman_close_channel failed with error %lu!\n", (unsigned long)error);
                return error;
            }
            ChannelStream answer(8);
            answer.u8(uint8_t(0x40 | cbChId)).bytes(idBytes, WidthBytes(cbChId));
            return drdynvc_send(plugin, answer);
        }
        case kCmdCapability: {
            LogPrint(LOG_DEBUG, "capability_request Sp=%d cbChId=%d\n", int(sp), int(cbChId));
            in.skip(1);
            const uint16_t version = in.u16();
            if (version == 2 || version == 3) in.skip(8);  // four priority charges, kept by no one
            // Checked after the skip, so a version 2 or 3 offer shorter than 12 bytes is refused
            // before its version is stored or answered.
            if (!in.ok()) return 13;
            DrdynvcVersion.store(version);
            // The offered version is returned unchanged, whatever its number.
            return capability_response(plugin, version);
        }
        default: LogPrint(LOG_ERROR, "unknown drdynvc cmd 0x%x\n", cmd); return 1359;
    }
}

// ---- add-in table ----

namespace {

struct SubsystemRow {
    const char* name;
    AddinEntry entry;
};
// Name and kind are fixed; installing changes only the entries. A null subsystem name ends the
// list, and elements left out of an initialiser are null as well.
struct AddinRow {
    const char* name;
    const char* kind;
    AddinEntry entry;
    SubsystemRow subsystems[2];
};

// Guards the entries of g_addins. Lookups return copies, so no caller holds a reference into the
// table once the lock is released.
std::mutex g_addinLock;
AddinRow g_addins[] = {
    {"audin", "DVCPluginEntry", {}, {{"winmm", {}}, {nullptr, {}}}},
    {"COMPlugins", "DVCPluginEntry", {}, {{nullptr, {}}}},
    {"XPSRD", "DVCPluginEntry", {}, {{nullptr, {}}}},
    {"TSVCTKT", "DVCPluginEntry", {}, {{nullptr, {}}}},
    {"printer", "DeviceServiceEntry", {}, {{nullptr, {}}}},
    {"drive", "DeviceServiceEntry", {}, {{nullptr, {}}}},
    {"urbdrc", "DVCPluginEntry", {}, {{"libusb", {}}, {nullptr, {}}}},
    {"smartcard", "DeviceServiceEntry", {}, {{nullptr, {}}}},
};

}  // namespace

// The flags filter rows by kind, and without either flag any kind matches. A row whose entry is
// not installed gives the same empty result as a missing row, so callers test the entry itself.
AddinEntry LoadChannelAddinEntry(const std::string& name, const std::string& subsystem, const std::string& type,
                                 uint32_t flags) {
    std::lock_guard<std::mutex> guard(g_addinLock);
    for (const AddinRow& row : g_addins) {
        if (name != row.name) continue;
        if ((flags & kAddinDynamicChannel) && strcmp(row.kind, "DVCPluginEntry") != 0) continue;
        if ((flags & kAddinDeviceService) && strcmp(row.kind, "DeviceServiceEntry") != 0) continue;
        if (subsystem.empty()) return row.entry;
        for (const SubsystemRow& sub : row.subsystems) {
            if (!sub.name) break;
            // Subsystem rows have no type: a requested type matches none.
            if (subsystem == sub.name && type.empty()) return sub.entry;
        }
        // The matching row settles the search: an unknown subsystem does not fall through to later
        // rows.
        return AddinEntry{};
    }
    return AddinEntry{};
}

// Fills existing rows only and ignores their kind. A second call for the same place replaces the
// entry, and an empty entry makes it not found again.
bool SetChannelAddinEntry(const std::string& name, const std::string& subsystem, AddinEntry entry) {
    std::lock_guard<std::mutex> guard(g_addinLock);
    for (AddinRow& row : g_addins) {
        if (name != row.name) continue;
        if (subsystem.empty()) {
            row.entry = entry;
            return true;
        }
        for (SubsystemRow& sub : row.subsystems) {
            if (!sub.name) break;
            if (subsystem == sub.name) {
                sub.entry = entry;
                return true;
            }
        }
        return false;
    }
    return false;
}
