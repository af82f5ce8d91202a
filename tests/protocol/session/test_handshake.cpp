/*
 * Plays the proxy's side of a session set-up from memory and checks what NegotiateWithProxy sends,
 * stores and throws. Small builders make the four replies (set-up, extension query, settings
 * document, device registration), and the cases join them in that order because the handshake
 * reads them one after another from a single stream. Sent bytes are captured and compared by
 * offset. Results land partly in WQPSessionParams and partly in process-wide state such as the
 * settings store, the client limit and the full-screen state, so the fixture puts settings,
 * applier and limit into a known state first. Later cases damage one reply at a time to show which
 * step refuses it.
 */
#include <catch2/catch.hpp>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../../foundation/Thrown.h"
#include "../CaptureStream.h"
#include "Bytes.h"
#include "MemoryStreams.h"
#include "TempFolder.h"
#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/DynaBuf.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/SettingsStore.h"
#include "media/ChunkDecoder.h"
#include "protocol/session/DesktopDescription.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/MemImageCache.h"
#include "protocol/session/SessionServices.h"
#include "foundation/util/ZelException.h"
#include "shell/SettingsApplier.h"
#include "xserver/Resource.h"

namespace {

// An accepted set-up reply with one screen.
std::string SetupReply(uint32_t mask, uint16_t width, uint16_t height, uint8_t depth, uint32_t root,
                       const std::string& vendor = "Test vendor", uint8_t formats = 2) {
    Bytes block;
    // The fixed part of the block is 32 bytes, with the vendor length at offset 16, the screen
    // count at 20 and the format count at 21. Cases that patch or cut this reply count on these
    // offsets, so moving a field here means changing them too.
    block.u32(11).u32(0x00200000).u32(mask).u32(0).u16(uint16_t(vendor.size())).u16(65535).u8(1).u8(formats);
    // The vendor text is padded to four bytes and each format takes eight, so the screen record
    // has no fixed place: 11 vendor characters and two formats put it at 32 + 12 + 16 = 60.
    block.zeros(10).text(vendor).pad4().zeros(8u * formats);
    // The screen record is 40 bytes, with the width at 20, the height at 22 and the root depth at
    // 38. The depth therefore lies in the last four-byte unit of the block, and dropping that one
    // unit already loses it.
    block.u32(root).zeros(16).u16(width).u16(height).zeros(14).u8(depth).zeros(1);
    block.pad4();
    Bytes r;
    // The 8-byte header holds the block length in four-byte units at bytes 6 and 7. With the
    // default vendor and two formats the block is 100 bytes, so the field holds 25.
    r.u8(1).u8(0).u16(11).u16(0).u16(uint16_t(block.bytes.size() / 4)).text(block.str());
    return r.str();
}

// A first byte of 0 marks the refusal. The exact length of the reason goes into one byte, so a
// reason can have at most 255 characters, while the unit count covers the padded text: 15
// characters give a length of 15 and 4 units.
std::string RefusedReply(const std::string& reason) {
    Bytes r;
    const uint16_t units = uint16_t((reason.size() + 3) / 4);
    r.u8(0).u8(uint8_t(reason.size())).u16(11).u16(0).u16(units).text(reason).pad4();
    return r.str();
}

// A 32-byte reply with sequence number 1, as the extension query is the first request after the
// set-up. The value in `major` becomes the opcode of the requests that follow, which is why the
// cases look for 140 in the output.
std::string ExtensionReply(uint8_t present, uint8_t major) {
    return Bytes().u8(1).u8(0).u16(1).u32(0).u8(present).u8(major).u8(0).u8(0).zeros(20).str();
}

// Sequence number 2. The length in units and the document size in bytes are separate fields, so a
// case can make them disagree with the data. The defaults -2 and UINT32_MAX stand for "derive it
// from `doc`": 8 characters give 2 units and a size of 8.
std::string DesktopReply(const std::string& doc, uint8_t status = 1, uint32_t flags = 0, int32_t units = -2,
                         uint32_t size = UINT32_MAX) {
    if (units == -2) units = int32_t((doc.size() + 3) / 4);
    Bytes r;
    r.u8(1)
        .u8(status)
        .u16(2)
        .u32(uint32_t(units))
        .u32(flags)
        .u32(0)
        .u32(size == UINT32_MAX ? uint32_t(doc.size()) : size)
        .zeros(12);
    r.text(doc).pad4();
    return r.str();
}

// Sequence number 3. The fixed part is 32 bytes, and `extraUnits` both announces and appends four
// zero bytes per unit. The product is 32 bits wide, so 0x40000000 units wrap to 0 appended bytes
// and such a reply can be built without the memory it announces.
std::string RegisterReply(uint8_t status, uint32_t extraUnits = 0, uint8_t flags = 0) {
    Bytes r;
    r.u8(1).u8(status).u16(3).u32(extraUnits).u8(flags).zeros(23).zeros(extraUnits * 4);
    return r.str();
}

// Holds the streams and a private settings folder for one case. Catch2 builds a new object for
// each run of a case, and again for each section, so nothing in its members carries over.
struct Fixture {
    Fixture() {
        SettingsResetForTest();
        SettingsApplierResetForTest();
        // The folder needs a parent inside the temporary directory, because the global settings
        // file is looked up one level above the user file. Using the temporary directory itself
        // would put that file outside it.
        mkdir((folder + "/cwd").c_str(), 0700);
        SetSettingsDirectory((folder + "/cwd/").c_str());
        // A value that no case expects, so a check on the limit passes only if the handshake has
        // set it.
        kvlc::xserver::ClientLimit = 1;
    }
    ~Fixture() { SettingsResetForTest(); }
    // The user file lies in the settings folder, the global one in its parent.
    void writeFile(const char* name, const char* text) {
        const std::string dir = std::string(name) == "settings.jcfg" ? folder + "/cwd/" : folder + "/";
        FILE* f = fopen((dir + name).c_str(), "w");
        fputs(text, f);
        fclose(f);
    }
    void run(WQPSessionParams& params, const std::string& replies) {
        // Replies are appended, not replaced, and the captured output also grows from run to run.
        // A case that calls this twice needs the first handshake to consume its whole input, or
        // the second one starts on leftover bytes.
        input.append(replies);
        ZelDataInputStream in(&input);
        ZelDataOutputStream out(&output);
        NegotiateWithProxy(params, &out, &in);
    }
    // Must be declared before `folder`, which is initialised from its path; members are built in
    // declaration order.
    TempFolder temp{"kvlc-handshake"};
    const std::string folder = temp.path;
    MemoryInput input;
    CaptureStream output;
};

// The replies of a handshake that succeeds, with `settings` as the server's document. The screen
// is 1920x1080 at depth 24, and the extension opcode is 140.
std::string Session(const std::string& settings, uint32_t mask = 0x001FFFFF) {
    return SetupReply(mask, 1920, 1080, 24, 0x2b) + ExtensionReply(1, 140) + DesktopReply(settings) + RegisterReply(1);
}

}  // namespace

TEST_CASE_METHOD(Fixture, "handshake writes the set-up, query, document request, description and accept") {
    WQPSessionParams params;
    params.token = "abc123";
    run(params, Session(R"({"LogLevel": 3})"));
    CHECK(params.result == 0);
    CHECK(params.majorOpcode == 140);
    CHECK(params.screenWidth == 1920);
    CHECK(params.screenHeight == 1080);
    CHECK(params.rootDepth == 24);
    CHECK(params.rootWindow == 0x2b);
    CHECK(kvlc::xserver::ClientLimit == 256);
    CHECK(SettingsGetInt("LogLevel", 0) == 3);
    CHECK(input.remaining() == 0);

    // The requests follow each other without gaps, so the offsets below add up: set-up 0 to 27,
    // extension query 28 to 47, document request 48 to 51, and the device description from 52.
    const std::string w = output.text();
    // Set-up: 12 bytes, "ORVANEWEB" + token (15 bytes), 1 pad byte.
    REQUIRE(w.size() > 28);
    CHECK(w.substr(0, 12) == Bytes().u8('l').u8(0).u16(11).u16(0).u16(0).u16(15).u16(0).str());
    CHECK(w.substr(12, 16) == std::string("ORVANEWEBabc123") + '\0');
    // The length field counts the whole request in four-byte units: 8 header bytes, 9 name bytes
    // and 3 of padding make 20 bytes, or 5 units.
    CHECK(w.substr(28, 20) == Bytes().u8(98).u8(0).u16(5).u16(9).u16(0).text("DQR_Morvo").zeros(3).str());
    CHECK(w.substr(48, 4) == Bytes().u8(140).u8(1).u16(1).str());
    // RegisterDevice: header, payload, padding; then AcceptDevice.
    CHECK(uint8_t(w[52]) == 140);
    CHECK(uint8_t(w[53]) == 2);
    // The request length is little-endian, matching the 'l' sent in the first set-up byte, and
    // includes the 4-byte header. That is why the payload below has units * 4 - 4 bytes, padding
    // included.
    const uint32_t units = uint8_t(w[54]) | uint8_t(w[55]) << 8;
    // Ties the length field to the real size: after the description exactly one 4-byte request,
    // the accept, may follow.
    REQUIRE(52 + units * 4 + 4 == w.size());
    CHECK(w.substr(w.size() - 4) == Bytes().u8(140).u8(3).u16(1).str());
    // The description is compressed (it is well above 256 bytes) and inflates to JSON.
    const std::string payload = w.substr(56, units * 4 - 4);
    _DynaBuf* json = ZlibDecompress(reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(payload.size()), 4096);
    REQUIRE(json);
    cJSON* doc = cJSON_ParseWithLength(reinterpret_cast<const char*>(json->data), json->length);
    // The inflated text can go as soon as it is parsed, since cJSON copies the strings and numbers
    // it keeps.
    free(json);
    REQUIRE(doc);
    CHECK(cJSON_GetObjectItem(doc, "desktop OS")->valueint == 13);
    CHECK(
        cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "video capabilities"), "VIDEO_CAP_ANY_AV1_DECODE")));
    cJSON_Delete(doc);
}

TEST_CASE_METHOD(Fixture, "authorisation data: empty token and a token cut at 1023 bytes") {
    // The three lengths lie below, at and beyond the limit. The prefix takes 9 bytes, so 1014
    // token bytes make exactly 1023, while 3000 would make 3009 and are cut.
    for (size_t tokenLength : {size_t(0), size_t(1014), size_t(3000)}) {
        output.bytes.clear();
        WQPSessionParams params;
        params.token.assign(tokenLength, 't');
        // With a timeout set, a refusal comes back in `result` instead of as an exception, so the
        // sent bytes can be checked after a normal return.
        params.autoTimeout = 30;
        MemoryInput in(RefusedReply("7: no"));
        CaptureStream out;
        ZelDataInputStream din(&in);
        ZelDataOutputStream dout(&out);
        NegotiateWithProxy(params, &dout, &din);
        // The length field gives the size without padding, the stream has it with padding. For the
        // empty token n is 9 and 3 bytes are added, 24 in all; for n = 1023 one byte is added,
        // 1036 in all.
        const size_t n = std::min<size_t>(9 + tokenLength, 1023);
        CHECK(size_t(uint8_t(out.bytes[8]) | uint8_t(out.bytes[9]) << 8) == n);
        CHECK(out.bytes.size() == 12 + n + (4 - n % 4) % 4);
        CHECK(out.text().substr(12, 9) == "ORVANEWEB");
        CHECK(params.result == 7);
    }
}

TEST_CASE("refused set-up: codes in auto-reconnect mode, exceptions otherwise") {
    struct Case {
        const char* reason;
        int32_t code;
    };
    // The code is the number before the colon. No colon at all gives -1, while a colon after text
    // that is no number gives 0, so the two stay distinguishable. Leading spaces and a minus sign
    // are accepted.
    for (const Case& c : {Case{"5: session busy", 5}, Case{"no colon here", -1}, Case{"12:", 12},
                          Case{"  -3: negative", -3}, Case{"abc: text", 0}}) {
        WQPSessionParams params;
        params.autoTimeout = 60;
        // The 8 extra bytes show whether the reader stops at the padded end of the reason or runs
        // past it.
        MemoryInput in(RefusedReply(c.reason) + "trailing");
        CaptureStream out;
        ZelDataInputStream din(&in);
        ZelDataOutputStream dout(&out);
        NegotiateWithProxy(params, &dout, &din);
        CHECK(params.result == c.code);
        CHECK(in.remaining() == 8);  // exactly the reply was consumed
    }
    // `autoTimeout` keeps its default here, and the refusal is thrown. The duplicate-join reason
    // is replaced by a fixed text, others are put after a prefix. The prefix has 54 characters, so
    // of the 250 in the last reason 201 remain within the 255 of the message.
    for (auto [reason, expected] :
         {std::pair<std::string, std::string>{"Duplicated attempt to join x",
                                              "Duplicated attempt to join session when pending for approval."},
          {"bad token", "Error negotiating with proxy at XOpenDisplay request: bad token"},
          {std::string(250, 'r'),
           (std::string("Error negotiating with proxy at XOpenDisplay request: ") + std::string(250, 'r'))
               .substr(0, 255)}}) {
        WQPSessionParams params;
        MemoryInput in(RefusedReply(reason));
        CaptureStream out;
        ZelDataInputStream din(&in);
        ZelDataOutputStream dout(&out);
        try {
            NegotiateWithProxy(params, &dout, &din);
            // FAIL leaves by an exception of Catch2's own, which the handler below does not catch,
            // so a missing refusal cannot pass as one.
            FAIL("no exception");
        } catch (const ZelException& e) {
            CHECK(std::string(e.message()) == expected);
        }
    }
}

TEST_CASE_METHOD(Fixture, "client limit from the resource-id mask") {
    WQPSessionParams params;
    // The mask has 22 bits here against 21 in the default session. Each further bit given to a
    // client's own ids halves the number of clients: 256 becomes 128.
    run(params, Session("{}", 0x003FFFFF));
    CHECK(kvlc::xserver::ClientLimit == 128);
}

TEST_CASE_METHOD(Fixture, "a resumed full screen holds only when the set-up screen is the full-screen root") {
    // Static, so that the lambda below can use them without a capture; the loop changes them
    // between runs.
    static int32_t monitorWidth = 0, monitorHeight = 0;
    SettingsApplierServices services;
    services.fullScreenRootSize = [](int32_t* width, int32_t* height) {
        *width = monitorWidth, *height = monitorHeight;
    };
    const struct {
        int32_t width, height;
        int32_t fullScreen;
    } cases[] = {{1920, 1080, 1}, {1280, 1024, 0}, {1920, 1200, 0}};
    // The server asks for full screen each time, but the value survives only if both dimensions
    // match. The 1920x1200 case has the right width and the wrong height, so comparing widths
    // alone would not pass.
    for (const auto& c : cases) {
        INFO(c.width << "x" << c.height);
        SettingsApplierResetForTest();
        SetSettingsApplierServices(services);
        monitorWidth = c.width, monitorHeight = c.height;
        FullScreenState.resume = 1;
        WQPSessionParams params;
        run(params, Session(R"({"FullScreen": 1})"));  // the set-up screen is 1920x1080
        CHECK(FullScreenState.handshakeRootWidth == 1920);
        CHECK(FullScreenState.handshakeRootHeight == 1080);
        CHECK(FullScreenState.fullRootWidth == c.width);
        CHECK(FullScreenState.fullScreenValue == c.fullScreen);
        CHECK(FullScreenState.fullScreen == c.fullScreen);
    }
    // The fixture's destructor does not call the applier's reset, so the services and full-screen
    // state set here are reset by hand.
    SettingsApplierResetForTest();
}

TEST_CASE_METHOD(Fixture, "server values win over the local files, which fill missing keys") {
    // The keys overlap on purpose, to show the order of precedence: LogLevel is in the server
    // document and the user file, UserOnly and Both are in both files. The server beats the user
    // file, and the user file beats the global one.
    writeFile("settings.jcfg", R"({"LogLevel": 1, "UserOnly": 7, "Both": "user"})");
    writeFile("globalSettings.jcfg", R"({"GlobalOnly": 9, "Both": "global", "UserOnly": 8})");
    WQPSessionParams params;
    run(params, Session(R"({"LogLevel": 4})"));
    CHECK(SettingsGetInt("LogLevel", 0) == 4);
    CHECK(SettingsGetInt("UserOnly", 0) == 7);
    CHECK(SettingsGetInt("GlobalOnly", 0) == 9);
    CHECK(SettingsGetString("Both", "") == "user");
}

TEST_CASE_METHOD(Fixture, "settings document edge cases") {
    SECTION("no data keeps the previous store") {
        // The 10 is the length of the JSON text and must change with it.
        SettingsStoreReplaceJson(R"({"Old": 1})", 10);
        WQPSessionParams params;
        run(params, SetupReply(0x1FFFFF, 800, 600, 24, 1) + ExtensionReply(1, 140) + DesktopReply("", 1, 0, 0) +
                        RegisterReply(1));
        CHECK(SettingsGetInt("Old", 0) == 1);
    }
    SECTION("a document size beyond the data uses the data only") {
        WQPSessionParams params;
        // The document has 8 bytes but claims 4000. The data that came with the reply sets the
        // bound, so nothing of the next reply is taken for settings.
        run(params, SetupReply(0x1FFFFF, 800, 600, 24, 1) + ExtensionReply(1, 140) +
                        DesktopReply(R"({"A": 5})", 1, 0, -2, 4000) + RegisterReply(1));
        CHECK(SettingsGetInt("A", 0) == 5);
    }
    SECTION("compressed document, Windows desktop flag") {
        // The 400 filler characters lift the document over the size below which ZlibCompress
        // returns null; without them the REQUIRE would stop the section.
        std::string doc = R"({"Compressed": 11, "Pad": ")" + std::string(400, 'x') + "\"}";
        _DynaBuf* z = ZlibCompress(reinterpret_cast<const uint8_t*>(doc.data()), uint32_t(doc.size()));
        REQUIRE(z);
        std::string packed(reinterpret_cast<const char*>(z->data), z->length);
        free(z);
        // Cleared first, so that the check sees the change made by this reply.
        WindowsDesktopFlag = 0;
        WQPSessionParams params;
        run(params, SetupReply(0x1FFFFF, 800, 600, 24, 1) + ExtensionReply(1, 140) + DesktopReply(packed, 1, 3) +
                        RegisterReply(1));
        CHECK(SettingsGetInt("Compressed", 0) == 11);
        CHECK(WindowsDesktopFlag == 1);
    }
    SECTION("a document that does not parse leaves no store and no local keys") {
        // The user file is there to show that local keys are not merged when the document fails to
        // parse. Unlike the section without data, this one ends with no store at all.
        writeFile("settings.jcfg", R"({"UserOnly": 7})");
        WQPSessionParams params;
        run(params, SetupReply(0x1FFFFF, 800, 600, 24, 1) + ExtensionReply(1, 140) + DesktopReply("{not json") +
                        RegisterReply(1));
        CHECK(SettingsStore() == nullptr);
        CHECK(SettingsGetInt("UserOnly", 0) == 0);
    }
    SECTION("a RegisterDevice reply with extra data has it read before the accept") {
        WQPSessionParams params;
        run(params,
            SetupReply(0x1FFFFF, 800, 600, 24, 1) + ExtensionReply(1, 140) + DesktopReply("{}") + RegisterReply(1, 2));
        CHECK(input.remaining() == 0);
        CHECK(output.text().substr(output.bytes.size() - 4) == Bytes().u8(140).u8(3).u16(1).str());
    }
}

TEST_CASE_METHOD(Fixture, "handshake failures") {
    // Turns an outcome into one string: the message of a ZelException, "library N" for a library
    // exception with code N, or "none" for success. It uses its own streams, so bytes left unread
    // by one failure cannot reach the next call.
    auto failure = [&](const std::string& replies) -> std::string {
        WQPSessionParams params;
        MemoryInput in(replies);
        CaptureStream out;
        ZelDataInputStream din(&in);
        ZelDataOutputStream dout(&out);
        try {
            if (const auto e = Thrown([&] { NegotiateWithProxy(params, &dout, &din); }))
                return "library " + std::to_string(e->code());
        } catch (const ZelException& e) {
            return e.message();
        }
        return "none";
    };
    const std::string setup = SetupReply(0x1FFFFF, 800, 600, 24, 1);
    CHECK(failure(setup + ExtensionReply(0, 0)) == "Error negotiate with proxy at XQueryExtension request");
    CHECK(failure(setup + ExtensionReply(1, 140) + DesktopReply("{}", 0) + RegisterReply(1)) ==
          "Error negotiate with proxy at QueryDesktop request");
    CHECK(failure(setup + ExtensionReply(1, 140) + DesktopReply("{}") + RegisterReply(0)) ==
          "Error negotiate with proxy at RegisterDevice request");
    CHECK(
        failure(setup + ExtensionReply(1, 140) + DesktopReply(R"({"XAppName": "Desk"})") + RegisterReply(0, 0, 0x10)) ==
        "Blocked client platform: Windows access is disabled for the profile 'Desk'.");
    // With no third reply the input simply ends. That surfaces as a library exception with code 2,
    // not as a handshake message.
    CHECK(failure(setup + ExtensionReply(1, 140) + DesktopReply("{}")) == "library 2");
    // A document length that does not fit in memory is refused before anything is read.
    CHECK(failure(setup + ExtensionReply(1, 140) + DesktopReply("", 1, 0, 0x7FFFFFFF))
              .rfind("Error negotiate with proxy at QueryDesktop", 0) == 0);
    // A set-up block too short for its own vendor and format fields.
    CHECK(failure(Bytes().u8(1).u8(0).u16(11).u16(0).u16(9).zeros(16).u16(200).zeros(18).str())
              .rfind("Error negotiating with proxy at XOpenDisplay request", 0) == 0);
    // A RegisterDevice reply announcing gigabytes of extra data.
    CHECK(failure(setup + ExtensionReply(1, 140) + DesktopReply("{}") + RegisterReply(1, 0x40000000).substr(0, 32))
              .rfind("Error negotiate with proxy at RegisterDevice", 0) == 0);
    // Set-up blocks cut anywhere before the first screen's root depth, each announcing its cut length.
    struct Layout {
        const char* vendor;
        uint8_t formats;
    };
    // The three layouts put the screen record at different offsets: 32, 60 and 92 bytes into the
    // block.
    for (const Layout& l : {Layout{"", 0}, Layout{"Test vendor", 2}, Layout{"v", 7}}) {
        const std::string whole = SetupReply(0x1FFFFF, 800, 600, 24, 1, l.vendor, l.formats);
        // The uncut reply must succeed first, otherwise the failures below could have a cause
        // other than the cut.
        REQUIRE(failure(whole + ExtensionReply(1, 140) + DesktopReply("{}") + RegisterReply(1)) == "none");
        for (size_t units = 0; 8 + 4 * units < whole.size(); ++units) {
            std::string cut = whole.substr(0, 8 + 4 * units);
            // The length field is rewritten to the cut size, so the header agrees with the data.
            // The reader must notice the missing fields itself and cannot rely on running out of
            // input.
            cut[6] = char(units);
            cut[7] = char(units >> 8);
            INFO(l.vendor << ", " << int(l.formats) << " formats, " << units << " units");
            CHECK(failure(cut).rfind("Error negotiating with proxy at XOpenDisplay request: invalid set-up reply", 0) ==
                  0);
        }
    }
}

namespace {

// The reply with `value` written over its bytes at `at` (little-endian, `width` bytes).
std::string Patched(std::string reply, size_t at, uint32_t value, size_t width = 1) {
    // The caller must keep at + width within the reply, as the index is not checked.
    // Patched(extension, 2, 7, 2) writes the bytes 7 and 0 over the sequence number. The reply is
    // a copy, so the original serves further cases.
    for (size_t i = 0; i < width; ++i) reply[at + i] = char(value >> (8 * i));
    return reply;
}

}  // namespace

TEST_CASE_METHOD(Fixture, "set-up replies that do not answer their request fail their step") {
    const std::string setup = SetupReply(0x1FFFFF, 800, 600, 24, 1);
    const std::string extension = ExtensionReply(1, 140);
    const std::string desktop = DesktopReply(R"({"New": 1})");
    const std::string registered = RegisterReply(1);
    const char* setupError = "Error negotiating with proxy at XOpenDisplay request";
    const char* extensionError = "Error negotiate with proxy at XQueryExtension request";
    const char* desktopError = "Error negotiate with proxy at QueryDesktop request";
    const char* registerError = "Error negotiate with proxy at RegisterDevice request";
    struct Case {
        const char* what;
        std::string replies;
        const char* error;
    };
    // Offsets are those of the builders: byte 0 is the reply type, 2 and 3 the sequence number, 4
    // to 7 the extra length. In the set-up reply, byte 28 is the screen count, 8 header bytes plus
    // block offset 20. Opcodes 7 and 0 are refused because X extensions use major opcodes from 128
    // up.
    const Case cases[] = {
        {"no screen", Patched(setup, 28, 0), setupError},
        {"extension: an error in place of the reply", setup + Patched(extension, 0, 0) + desktop + registered,
         extensionError},
        {"extension: another sequence", setup + Patched(extension, 2, 7, 2) + desktop + registered, extensionError},
        {"extension: extra data", setup + Patched(extension, 4, 1, 4) + std::string(4, '\0') + desktop + registered,
         extensionError},
        {"extension: a core opcode", setup + ExtensionReply(1, 7) + desktop + registered, extensionError},
        {"extension: opcode 0", setup + ExtensionReply(1, 0) + desktop + registered, extensionError},
        {"extension: garbage", setup + std::string(32, '\x01') + desktop + registered, extensionError},
        {"extension: zeros", setup + std::string(32, '\0') + desktop + registered, extensionError},
        {"desktop: an error in place of the reply", setup + extension + Patched(desktop, 0, 0) + registered,
         desktopError},
        {"desktop: another sequence", setup + extension + Patched(desktop, 2, 1, 2) + registered, desktopError},
        {"register: an error in place of the reply", setup + extension + desktop + Patched(registered, 0, 0),
         registerError},
        {"register: another sequence", setup + extension + desktop + Patched(registered, 2, 0, 2), registerError},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        // Refilled for each case, so "Old" shows whether the store was touched. The register cases
        // are exempt from that check below, because by then the valid document has already
        // replaced it.
        SettingsStoreReplaceJson(R"({"Old": 1})", 10);
        WQPSessionParams params;
        MemoryInput in(c.replies);
        CaptureStream out;
        ZelDataInputStream din(&in);
        ZelDataOutputStream dout(&out);
        try {
            NegotiateWithProxy(params, &dout, &din);
            FAIL("the set-up went on");
        } catch (const ZelException& e) {
            CHECK(std::string(e.message()).rfind(c.error, 0) == 0);
        }
        // A desktop reply that is not one installs nothing.
        if (std::string(c.error) != registerError) CHECK(SettingsGetInt("Old", 0) == 1);
        // Nothing is sent after a refused reply.
        CHECK(out.text().find(Bytes().u8(140).u8(3).u16(1).str()) == std::string::npos);
    }
}

TEST_CASE_METHOD(Fixture, "a compressed document that inflates past the cap is not read") {
    // The surrounding JSON makes the text 21 bytes longer than the cap. Spaces pack very well, so
    // the reply itself stays small and the limit is met only while inflating.
    std::string doc = R"({"Big": 1, "Pad": ")" + std::string(XMorvoQueryDesktop::kMaxDocumentBytes, ' ') + "\"}";
    _DynaBuf* z = ZlibCompress(reinterpret_cast<const uint8_t*>(doc.data()), uint32_t(doc.size()));
    REQUIRE(z);
    std::string packed(reinterpret_cast<const char*>(z->data), z->length);
    free(z);
    doc.clear();
    doc.shrink_to_fit();
    WQPSessionParams params;
    run(params,
        SetupReply(0x1FFFFF, 800, 600, 24, 1) + ExtensionReply(1, 140) + DesktopReply(packed, 1, 1) + RegisterReply(1));
    // The document is dropped but the handshake goes on: the store is empty, yet the register
    // reply has been read as well.
    CHECK(SettingsStore() == nullptr);
    CHECK(input.remaining() == 0);
}

TEST_CASE("small descriptions are sent as JSON text") {
    // The whole description is always larger than 256 bytes; the rule itself lives in ZlibCompress.
    const std::string text = "{\"a\":1}";
    CHECK(ZlibCompress(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size())) == nullptr);
}
