/*
 * Carries out the client side of the session set-up over one stream pair, in strict turns: a
 * request is written and flushed, then its reply is read, and only the closing accept expects
 * none. NegotiateWithProxy drives the steps, and each feeds the next: the extension query yields
 * the opcode that heads later requests, and the settings document fills the store that the
 * following configuration reads. Replies are checked against fixed sequence numbers, so adding or
 * reordering a request means renumbering. Failures leave as ZelException with a text from
 * SessionText, except a refused set-up in auto-reconnect mode, which comes back as a result code.
 */
#include "protocol/session/Handshake.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/CpuFeatures.h"
#include "foundation/util/DynaBuf.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/WireReader.h"
#include "foundation/util/bstrlib.h"
#include "media/ChunkDecoder.h"
#include "platform/Spaceball.h"
#include "protocol/session/DesktopDescription.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "foundation/util/ZelException.h"
#include "xserver/Resource.h"

// Raised to 1 by bit 1 of the flags in the settings reply; the code here never lowers it.
int32_t WindowsDesktopFlag = 0;

namespace {

// Reads and drops n bytes.
void SkipFully(ZelDataInputStream* in, uint64_t n) {
    // A fixed buffer keeps a length sent by the peer from sizing an allocation. Dropping 10000
    // bytes takes steps of 4096, 4096 and 1808.
    uint8_t scratch[4096];
    while (n > 0) {
        const uint32_t step = uint32_t(std::min<uint64_t>(n, sizeof scratch));
        in->readFully(scratch, step);
        n -= step;
    }
}

// The detail is joined on without a separator, so callers bring their own, as in ": invalid
// reply". Because this never returns, callers can go on after a check without an else branch.
[[noreturn]] void Fail(int32_t id, const std::string& detail = std::string()) {
    std::string text = SessionText(id);
    if (!detail.empty()) text += detail;
    throw ZelException(text, 0);
}

// Type of an X reply; the set-up's requests are numbered from 1 in the order they are sent.
constexpr uint8_t kReplyType = 1;
// The extension query is 1, the settings request 2 and the registration 3; the connection set-up
// itself is not counted.
constexpr uint16_t kRegisterDeviceSequence = 3;
// X puts extension major opcodes in 128..255.
constexpr uint8_t kFirstExtensionOpcode = 128;

// Largest extra data of a RegisterDevice reply that is read and dropped.
constexpr uint64_t kMaxRegisterExtra = 64u << 20;

}  // namespace

// The record owns the device. Copying is deleted in the header, so two records can't release the
// same one.
WQPSessionParams::~WQPSessionParams() {
    if (spaceball) SpaceballRelease(spaceball);
}

// --- texts ---------------------------------------------------------------------------------------

std::string SessionText(int32_t id) {
    const DesktopUiHooks hooks = GetDesktopUiHooks();
    std::string text = hooks.loadString ? hooks.loadString(uint32_t(id)) : std::string();
    if (!text.empty()) return text;
    switch (id) {
        case 121: return "Save File As";
        case 125: return "Save Directory As";
        case 354: return "Unable to retrieve log file.";
        // Places such as %s and %d are returned as they stand. The caller fills them in, so a
        // changed or translated text must keep their number, order and types.
        case 718: return "File Transfer failed: %s. %s";
        case 720: return "File %s exists. Overwrite?";
        case 722: return "File Transfer aborted by Proxy.";
        case 724:
            return "A request has been initiated remotely to transfer local file: %s to a remote location. Do you want "
                   "to allow this action?";
        case 725:
            return "A request has been initiated remotely to transfer remote file: %s to local file: %s. Do you want "
                   "to allow this action?";
        case 726:
            return "A request has been initiated remotely to transfer remote file: %s. Do you want to allow this "
                   "action?";
        case 735: return "Directory %s already exists.\nDelete and replace this directory and all contents?";
        case 737:
            return "A request has been initiated remotely to transfer local directory: %s to a remote location. Do you "
                   "want to allow this action?";
        case 738:
            return "A request has been initiated remotely to transfer remote directory: %s to local directory: %s. Do "
                   "you want to allow this action?";
        case 740:
            return "A request has been initiated remotely to open remote file: %s. Do you want to allow this action?";
        case 742: return "File transfer size exceeds limit of %d MB. Cannot transfer file: %s";
        case 743: return "File transfer size limited. Cannot transfer folder: %s";
        case 748:
            return "A request has been initiated remotely to transfer remote directory: %s. Do you want to allow this "
                   "action?";
        case 830: return "No space left on device";
        case 141: return "Session has been suspended by Administrator.";
        case 272: return "Cannot open log file for writing.";
        case 273: return "Xmerrin - Command missing or too long.";
        case 274:
            return "Host is not defined or unresolvable. Please set the Host field with a valid host under 'Startup'.";
        case 275: return "Xmerrin - Password missing or invalid.";
        case 276: return "Xmerrin - User ID missing or too long.";
        case 277: return "Error writing to log file.";
        case 278: return "XDMCP host is invalid.";
        case 279: return "XDMCP has timed out.";
        case 280: return "X Selection data format is not supported.";
        case 281: return "X selection copy/paste internal error.\r\n See log file for details.";
        case 282: return "X selection does not currently exist.";
        case 353: return "Failed to start remote command.\n";
        case 372: return "Xmerrin - Remote Command Host Reply:\n\n";
        case 380:
            return "Unable to launch. The startup method specified in Xmerrin has been disabled by an administrator.";
        case 385: return "Message from %s received on %s at %s\n";
        case 507:
            return "The KVL session was suspended either because the screen was locked, or because another connection "
                   "took control of the Windows console.";
        case 523: return "Orvane Kolvix - %s:%d\nMorvo traffic: %.2f %s\nRound-trip latency: %.2f ms";
        case 537: return "Subject: ";
        case 562:
            return "X Selection: the maximum copy buffer size has been exceeded;\ndata has not been copied to the "
                   "clipboard.";
        case 564: return "Copy to X: the maximum copy buffer size has been exceeded;\ndata has not been copied.";
        // Ends open on purpose: ReadRegisterDeviceReply appends the quoted application name and a
        // full stop.
        case 151: return "Blocked client platform: Windows access is disabled for the profile ";
        // The next four texts follow the order of the handshake's steps and carry no final stop,
        // because callers may append ": " and a detail.
        case 317: return "Error negotiating with proxy at XOpenDisplay request";
        case 318: return "Error negotiate with proxy at QueryDesktop request";
        case 319: return "Error negotiate with proxy at XQueryExtension request";
        case 320: return "Error negotiate with proxy at RegisterDevice request";
        case 393: return "Duplicated attempt to join session when pending for approval.";
        case 602: return "\nFailed to reconnect after retrying for %d seconds.";
        case 606: return "\nThe session no longer exists. Failed to reconnect.";
        case 615: return "Failed to negotiate with Proxy Manager: %s:%d.\n";
        // An unknown id gives an empty text, not an error; Fail would then throw with its detail
        // alone.
        default: return "";
    }
}

// --- connection set-up -----------------------------------------------------------------------------

XOpenDisplay::XOpenDisplay(uint8_t byteOrder, uint16_t major, uint16_t minor, const std::string& token,
                           int32_t autoTimeout)
    : byteOrder(byteOrder), protocolMajor(major), protocolMinor(minor), autoTimeout(autoTimeout) {
    // The prefix takes 9 of the 1023 bytes, so a token longer than 1014 bytes loses its tail. The
    // cap also keeps the size within the 16-bit length field that write() sends.
    auth = "ORVANEWEB" + token;
    if (auth.size() > kAuthBufferSize - 1) auth.resize(kAuthBufferSize - 1);
}

void XOpenDisplay::write(ZelDataOutputStream* out) {
    out->writeByte(byteOrder);
    out->writeByte(0);
    out->writeShort(protocolMajor);
    out->writeShort(protocolMinor);
    // In the X11 set-up layout this is the length of the authorization name, left empty. The
    // prefix and token travel as the authorization data, whose length comes next.
    out->writeShort(0);
    out->writeShort(uint16_t(auth.size()));
    out->writeShort(0);
    out->write(auth.data(), uint32_t(auth.size()));
    // The length field holds the unpadded size; the zeros bring the data to the 4-byte boundary
    // that X11 expects.
    WQPWriteZeros(out, WQPPad(auth.size()));
    LogToClientFile("Send XopenDisplay to Proxy");
}

void XOpenDisplay::read(ZelDataInputStream* in) {
    // These 8 bytes have the same layout for success and refusal. The last field counts 4-byte
    // units, so the block that follows is at most 65535 * 4 = 262140 bytes.
    uint8_t head[8];
    in->readFully(head, sizeof head);
    WireReader h(head, sizeof head);
    success = h.u8() != 0;
    const uint32_t reasonLength = h.u8();
    protocolMajor = h.u16();
    protocolMinor = h.u16();
    const uint32_t blockBytes = uint32_t(h.u16()) * 4;

    if (!success) {
        // The reason length is a single byte, so at most 255 bytes are read here. The text ends at
        // its first zero byte, if it has one.
        std::vector<char> text(reasonLength + 1, 0);
        in->readFully(text.data(), reasonLength);
        reason.assign(text.data(), strnlen(text.data(), reasonLength));
        // The block length covers the reason and its padding. A 21-byte reason in a block of 6
        // units leaves 24 - 21 = 3 bytes to drop, which puts the stream at the end of the reply.
        if (blockBytes > reasonLength) SkipFully(in, blockBytes - reasonLength);
        if (autoTimeout != 0) {
            const size_t colon = reason.find(':');
            if (colon == std::string::npos) {
                refusalCode = -1;
            } else {
                errno = 0;
                long v = strtol(reason.substr(0, colon).c_str(), nullptr, 10);
                // Where long has 64 bits, a plain cast would wrap: 4294967297 would turn into 1.
                // Clamping gives 2147483647 instead.
                refusalCode = int32_t(std::clamp<long>(v, INT32_MIN, INT32_MAX));
            }
            return;
        }
        // Recognised by the server's own wording, so the match depends on that exact English
        // phrase. It gets its own text in place of the general one below.
        if (reason.find("Duplicated attempt to join") != std::string::npos) Fail(393);
        std::string text317 = SessionText(317) + ": " + reason;
        // The limit of 255 bytes covers the whole message, prefix included, so a long reason is
        // cut at its end.
        if (text317.size() > 255) text317.resize(255);
        throw ZelException(text317, 0);
    }

    // The whole block is read before parsing, so the stream stands at the next reply although the
    // parser stops within the first screen.
    std::vector<uint8_t> block(blockBytes);
    in->readFully(block.data(), blockBytes);
    WireReader r(block.data(), block.size());
    r.skip(8);  // release number, resource-id base
    const uint32_t idMask = r.u32();
    r.skip(4);  // motion buffer size
    const uint32_t vendorLength = r.u16();
    r.skip(2);  // maximum request length
    const uint32_t screens = r.u8();
    const uint32_t formats = r.u8();
    r.skip(10);  // byte and bit orders, scanline unit and pad, keycode range, unused
    // The vendor text is padded to 4 bytes and each pixmap format takes 8. A 21-byte vendor and 6
    // formats skip 24 + 48 = 72 bytes.
    r.skip(((size_t(vendorLength) + 3) & ~size_t(3)) + 8 * size_t(formats));  // vendor, pixmap formats
    // The first screen.
    const uint32_t root = r.u32();
    r.skip(16);  // default colormap, white and black pixels, input masks
    const int16_t width = r.i16();
    const int16_t height = r.i16();
    r.skip(14);  // sizes in millimetres, installed maps, root visual, backing stores, save unders
    const uint8_t depth = r.u8();
    // One check covers all the reads above, and the members are assigned only after it, so a short
    // or screenless block leaves them unchanged.
    if (!r.ok() || screens == 0) Fail(317, ": invalid set-up reply");
    resourceIdMask = idMask;
    rootWindow = root;
    screenWidth = width;
    screenHeight = height;
    rootDepth = depth;
    LogToClientFile("Reveiced ConnSetup from Proxy");
}

// --- extension query -------------------------------------------------------------------------------

void XQueryExtension::write(ZelDataOutputStream* out) {
    const uint32_t n = uint32_t(name.size());
    // 98 is the core X opcode of QueryExtension.
    out->writeByte(98);
    out->writeByte(0);
    // The length counts 4-byte units: 2 for the 8-byte head, then the padded name. "DQR_Morvo" has
    // 9 characters, so it takes 3 units with 3 zero bytes, and the field holds 5.
    out->writeShort(uint16_t(2 + WQPUnits(n)));
    out->writeShort(uint16_t(n));
    out->writeShort(0);
    out->write(name.data(), n);
    WQPWriteZeros(out, WQPPad(n));
}

void XQueryExtension::read(ZelDataInputStream* in) {
    // An X reply is 32 bytes plus the extra data its length field announces.
    uint8_t reply[32];
    in->readFully(reply, sizeof reply);
    WireReader r(reply, sizeof reply);
    replyType = r.u8();
    r.skip(1);
    sequence = r.u16();
    replyLength = r.u32();
    present = r.u8();
    majorOpcode = r.u8();
    firstEvent = r.u8();
    firstError = r.u8();
    // Events and errors are not skipped: a packet with another type ends the handshake. The length
    // must be 0, since extra data left unread would be taken for the head of the next reply.
    if (replyType != kReplyType || sequence != kSequence || replyLength != 0) Fail(319, ": invalid reply");
    // Tested after the format check, so a missing extension gives the bare text and a malformed
    // reply gives one with a detail.
    if (!present) Fail(319);
    if (majorOpcode < kFirstExtensionOpcode) Fail(319, ": invalid reply");
}

// --- settings document -----------------------------------------------------------------------------

void XMorvoQueryDesktop::read(ZelDataInputStream* in) {
    uint8_t head[32];
    in->readFully(head, sizeof head);
    WireReader r(head, sizeof head);
    replyType = r.u8();
    status = r.u8();
    sequence = r.u16();
    dataUnits = r.i32();
    flags = r.u32();
    r.skip(4);
    documentSize = r.u32();
    LogToClientFile("Reveiced XqueryDesktop from Proxy");
    if (replyType != kReplyType || sequence != kSequence) Fail(318, ": invalid reply");
    // A reply without data returns here with the present store untouched. The caller still has the
    // status to judge.
    if (dataUnits <= 0) return;
    // Widening to 64 bits first keeps a large unit count from wrapping below the cap. The highest
    // count accepted is 16777216 units, exactly 64 MiB.
    if (uint64_t(dataUnits) * 4 > kMaxDocumentBytes) Fail(318, ": settings document too large");
    const uint32_t dataBytes = uint32_t(dataUnits) * 4;
    std::vector<char> data(size_t(dataBytes) + 1, 0);
    in->readFully(data.data(), dataBytes);
    // The units include padding: a size of 10 in 3 units gives m = 10 of 12 bytes. A stated size
    // beyond the received data is cut down to it. The spare byte in the buffer keeps the
    // terminator in range when m equals dataBytes.
    const uint32_t m = std::min(documentSize, dataBytes);
    data[m] = 0;

    // The old store goes before the new document is parsed, so settings of an earlier session
    // can't show through if parsing fails.
    SettingsStoreReplace(nullptr);
    cJSON* doc = nullptr;
    // Bit 0 marks a compressed document.
    if (flags & 1) {
        // Inflating stops as soon as the document passes the cap; such a document is not read.
        const uint64_t expected = std::min<uint64_t>(4ull * m, kMaxDocumentBytes);
        if (_DynaBuf* text = ZlibDecompress(reinterpret_cast<const uint8_t*>(data.data()), m, uint32_t(expected),
                                            kMaxDocumentBytes)) {
            doc = cJSON_ParseWithLength(reinterpret_cast<const char*>(text->data), text->length);
            // cJSON keeps its own copies of keys and strings, so the inflated text can go as soon
            // as it is parsed.
            free(text);
        }
    } else {
        doc = cJSON_ParseWithLength(data.data(), m);
    }
    // Valid JSON that is an array or a bare value is dropped too, because settings are looked up
    // by key.
    if (doc && !cJSON_IsObject(doc)) {
        cJSON_Delete(doc);
        doc = nullptr;
    }
    if (flags & 2) WindowsDesktopFlag = 1;
    // The parsed object is handed to the store and must not be deleted here. An unreadable
    // document only logs a warning, and the handshake goes on.
    if (doc)
        SettingsStoreLoad(doc);  // the local files fill only the keys the server left out
    else
        LogPrint(LOG_WARN, "Settings document from the server could not be read\n");
}

// --- desktop description ---------------------------------------------------------------------------

std::string EncodeDesktopDescription(const DesktopMachine& machine) {
    cJSON* doc = BuildDesktopDescription(machine);
    // The printed text is an allocation of its own, so the tree can be deleted before the text is
    // used; cJSON_Delete accepts null. Failures on the way give "{}", so the registration still
    // carries a JSON object.
    char* text = doc ? cJSON_PrintUnformatted(doc) : nullptr;
    cJSON_Delete(doc);
    if (!text) return "{}";
    std::string json(text);
    cJSON_free(text);
    if (json.size() > UINT32_MAX) return "{}";
    // A null result means the text goes out uncompressed, so it is not an error.
    if (_DynaBuf* packed = ZlibCompress(reinterpret_cast<const uint8_t*>(json.data()), uint32_t(json.size()))) {
        std::string out(reinterpret_cast<const char*>(packed->data), packed->length);
        free(packed);
        return out;
    }
    return json;
}

// --- device registration -------------------------------------------------------------------------

void ReadRegisterDeviceReply(ZelDataInputStream* in) {
    uint8_t reply[32];
    in->readFully(reply, sizeof reply);
    WireReader r(reply, sizeof reply);
    const uint8_t type = r.u8();
    const uint8_t accepted = r.u8();
    const uint16_t sequence = r.u16();
    // Widened before the multiplication, so the largest unit count can't wrap and slip under the
    // limit below.
    const uint64_t extra = uint64_t(r.u32()) * 4;
    const uint8_t refusal = r.u8();
    if (type != kReplyType || sequence != kRegisterDeviceSequence) Fail(320, ": invalid reply");
    if (accepted == 0) {
        // Bit 4 of the refusal byte selects the blocked-platform text. The name comes from the
        // settings store, so the settings document must have been read before: a value of Demo
        // ends the message with 'Demo'.
        if (refusal & 0x10) Fail(151, "'" + SettingsGetString("XAppName", "Unknown") + "'.");
        Fail(320);
    }
    // A refusal has already thrown by now. For an accepted device the extra data is drained, so
    // that whoever reads the stream next starts at a packet boundary.
    if (extra > kMaxRegisterExtra) Fail(320, ": reply too long");
    SkipFully(in, extra);
}

// --- the handshake ---------------------------------------------------------------------------------

void NegotiateWithProxy(WQPSessionParams& params, ZelDataOutputStream* out, ZelDataInputStream* in) {
    // Only the exact value "1" turns the device off; "0" or "true" does not. The device is made
    // before any traffic, and params holds it from then on, so it is released with the record even
    // when a later step throws.
    const char* noSpaceball = getenv("BREVANTA_KVL_DISABLE_SPACEBALL");
    if (noSpaceball && std::strcmp(noSpaceball, "1") == 0)
        LogPrint(LOG_INFO, "BREVANTA_KVL_DISABLE_SPACEBALL set\n");
    else
        params.spaceball = SpaceballCreate();

    // 'l' announces little-endian byte order to an X server, and the version asked for is 11.0.
    XOpenDisplay setup('l', 11, 0, params.token, params.autoTimeout);
    setup.write(out);
    out->flush();
    setup.read(in);
    // Reached only with autoTimeout set, because read() throws for a refusal otherwise. The screen
    // fields and the opcode in params keep their former values.
    if (setup.refused()) {
        params.result = setup.code();
        return;
    }
    kvlc::xserver::SetClientLimitFromIdMask(setup.resourceIdMask);

    XQueryExtension query("DQR_Morvo");
    query.write(out);
    out->flush();
    query.read(in);
    params.majorOpcode = query.majorOpcode;
    // Nothing is lost in the narrowing: the value came from a single reply byte and was checked to
    // be at least 128.
    const uint8_t major = uint8_t(params.majorOpcode);

    XMorvoQueryDesktop desktop(major);
    desktop.write(out);
    out->flush();
    LogToClientFile("Send XqueryDesktop to Proxy");
    desktop.read(in);
    // Checked after read() has handled the data, so the store may already be replaced when this
    // throws.
    if (desktop.status != 1) Fail(318);

    // An id that is already set wins over the one in the settings.
    if (DesktopJoinId.empty()) DesktopJoinId = SettingsGetString("OwnerID", "");

    // The configuration from here on depends on the settings installed by desktop.read(), so it
    // can't move above that call.
    VideoConfigureFromSettings();
    params.screenWidth = setup.screenWidth;
    params.screenHeight = setup.screenHeight;
    SetSessionScreenSize(setup.screenWidth, setup.screenHeight);
    ApplySessionSettings();
    params.rootDepth = setup.rootDepth;
    params.rootWindow = setup.rootWindow;

    DesktopMachine machine;
    machine.loginUserName = params.loginUserName;
    machine.middleButtonInterval = getMiddleButtonEmulationInterval();
    // Without a device, whether switched off or not created, the spaceball fields keep their
    // defaults.
    if (const SpaceballDevice* spaceball = static_cast<const SpaceballDevice*>(params.spaceball)) {
        machine.hasSpaceball = true;
        machine.spaceball = {spaceball->deviceType, spaceball->driverType, spaceball->buttonCount, spaceball->degrees,
                             spaceball->canBeep};
    }
    if (bstring cpu = BstrFromCString("")) {
        AppendPlatformDescription(cpu);
        // Copied by length into the machine record, so the bstring can be destroyed at once.
        machine.cpuText.assign(reinterpret_cast<const char*>(cpu->data), size_t(cpu->slen));
        BstrDestroy(cpu);
    }
    // Runs after the fields above are filled, so the platform may override them. The video
    // capabilities are assigned afterwards and stay out of its reach.
    if (auto read = GetSessionPlatformHooks().readDesktopMachine) read(&params, &machine);
    machine.videoCapabilities = VideoCapabilities;
    const std::string payload = EncodeDesktopDescription(machine);

    const uint64_t p = payload.size();
    // The length is the payload rounded up to 4-byte units plus 1 for the header. A payload of 10
    // bytes gives 3 + 1 = 4 units and is followed by 2 zero bytes.
    WQPWriteHeader(out, major, 2, uint32_t((p + 3) / 4 + 1));
    out->write(payload.data(), uint32_t(p));
    WQPWriteZeros(out, WQPPad(p));
    out->flush();
    LogToClientFile("Send RegisterDevice to Proxy");

    ReadRegisterDeviceReply(in);

    // Sent only once the device is accepted, since a refusal has thrown in the call above.
    XMorvoAcceptDevice accept(major);
    accept.write(out);
    out->flush();
}
