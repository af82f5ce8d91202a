/*
 * Checks how requests turn into bytes: a request is built, writes itself through the typed output
 * stream into memory, and the result is compared with hex spelled out by hand. One table covers
 * the ordinary layouts, and its loop also compares the declared length with the size written. The
 * later cases cover what a table row cannot show well: lengths that outgrow 16 bits, counts that
 * are capped, a fixed length and the big-endian writer. Lengths count units of four bytes, header
 * included, and bodies are padded with zeros to a full unit.
 */
#include <catch2/catch.hpp>

#include <cstring>
#include <functional>
#include <memory>

#include "CaptureStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "protocol/XMorvoRequests.h"

namespace {

constexpr uint8_t M = 0x91;  // the extension's major opcode in these tests

// Writes with the stream's default byte order, which the expected bytes show to be little-endian.
// An exception from write() passes through and the captured bytes are lost with it, so a test that
// needs them after a throw keeps its own CaptureStream.
std::vector<uint8_t> Serialise(WQPClientRequest& r) {
    CaptureStream capture;
    ZelDataOutputStream out(&capture);
    r.write(&out);
    return capture.bytes;
}

// Builds a heap block that a request can take over, so the caller must not free it. An empty list
// still asks for one byte, because malloc(0) may return null and null has its own meaning for the
// device requests.
WQPAdoptedBytes Adopt(std::initializer_list<uint8_t> bytes) {
    uint8_t* p = static_cast<uint8_t*>(malloc(bytes.size() ? bytes.size() : 1));
    size_t i = 0;
    for (uint8_t b : bytes) p[i++] = b;
    return WQPAdoptedBytes(p);
}

// One row of the table. The factory returns a new object that the loop owns, and building it there
// means the row's name is already on record if the construction fails. An empty hex text says that
// write() must produce nothing.
struct Case {
    const char* name;
    std::function<WQPClientRequest*()> make;
    // Borrowed, not copied: the text behind it has to stay alive and unchanged until the loop has
    // finished.
    const char* hex;
};

}  // namespace

TEST_CASE("every request kind serialises to the bytes of its layout", "[requests]") {
    const uint16_t geometry[4] = {1, 2, 3, 4};
    const int32_t axes[6] = {1, -1, 2, 3, 4, 5};
    // The channel data row sends these as two-character decimal text: 1 becomes 31 00, 23 becomes
    // 32 33, and 456 keeps its first two digits, 34 35. With the two data bytes that makes the
    // count of 8.
    const uint32_t numbers[3] = {1, 23, 456};
    const uint32_t extents[4] = {1, 2, 3, 4};
    // 16 bytes of header and sequence, then "abc" and 61 zero bytes of the 64-byte quote.
    std::string kErrorHex = "91 59 14 00 00 22 10 03 08 07 06 05 04 03 02 01 61 62 63";
    // The result stands for 16 + 3 + 61 = 80 bytes, the 0x14 = 20 units its header declares. It
    // must be complete before the table is built, since the error row keeps a pointer into this
    // string and appending could move it.
    for (int i = 0; i < 61; ++i) kErrorHex += " 00";
    // How to read a row: major opcode, minor opcode, 16-bit length in units, then the body. The
    // paste of "xy" has 4 bytes of header, 4 of fields, 2 of data and 2 of padding, so 12 bytes
    // and length 3.
    const std::vector<Case> cases = {
        {"plain end of session", [] { return new WQPClientRequest(M, kMorvoPlainEndSession); }, "91 04 01 00"},
        {"plain keep-alive", [] { return new WQPClientRequest(M, kMorvoPlainKeepAlive); }, "91 4F 01 00"},
        {"mouse move", [] { return new XMorvoMouseMove(M, 10, -2); }, "91 09 02 00 0A 00 FE FF"},
        {"coalesced mouse moves",
         [] {
             // The x values and y values come in separate lists but go out as pairs. Coordinates
             // keep their low 16 bits: 0x12345 is sent as 45 23.
             return new XMorvoMouseMove(M, {1, 0x12345}, {2, 3});
         },
         "91 09 03 00 01 00 02 00 45 23 03 00"},
        {"button 5 press", [] { return new XMorvoButtonPress(M, 5, 1, 2); }, "91 17 02 00 01 00 02 00"},
        {"button 1 release", [] { return new XMorvoButtonRelease(M, 1, 3, 4); }, "91 18 02 00 03 00 04 00"},
        {"xdmcp close never carries a name", [] { return new XMorvoXDMCP(M, 2, "host"); }, "91 1D 02 00 02 00 00 00"},
        {"xdmcp chosen host without a name", [] { return new XMorvoXDMCP(M, 3, ""); }, "91 1D 02 00 01 00 00 00"},
        {"xdmcp null name", [] { return new XMorvoXDMCP(M, 4, nullptr); }, "91 1D 02 00 01 00 00 00"},
        {"xdmcp with a name", [] { return new XMorvoXDMCP(M, 4, "abcde"); },
         "91 1D 04 00 04 00 05 00 61 62 63 64 65 00 00 00"},
        {"start clients", [] { return new XMorvoStartClients(M, 0x1234, true); }, "91 24 02 00 34 12 01 00"},
        {"last request", [] { return new XMorvoReq(M, kMorvoReqLastRequest, 0); }, "91 26 02 00 02 00 00 00"},
        {"configure notify",
         [&] { return new XMorvoConfigureNotify(M, 0x01020304, 0xAABBCCDD, -1, 2, 640, 480, geometry, 0x80000001); },
         "91 28 08 00 04 03 02 01 DD CC BB AA FF FF 02 00 80 02 E0 01 01 00 02 00 03 00 04 00 "
         "01 00 00 80"},
        {"key press", [] { return new XMorvoKeyPress2(M, 0x138, 3, true); }, "91 2B 03 00 38 01 01 00 03 00 00 00"},
        {"key release", [] { return new XMorvoKeyRelease2(M, 0x1D); }, "91 2C 02 00 1D 00 00 00"},
        {"close window", [] { return new XMorvoCloseWindowNotify(M, 0x00400001); }, "91 2D 02 00 01 00 40 00"},
        {"copy selection to the printer", [] { return new XMorvCopyXSel(M, 3); }, "91 31 02 00 03 00 00 00"},
        {"window-manager notify", [] { return new XMorvoWmNotify(M, 7, 0x10); }, "91 32 03 00 07 00 00 00 10 00 00 00"},
        {"3D mouse event", [&] { return new XMorvoSBEvent(M, 1, 2, 0x0304, axes); },
         "91 44 08 00 01 02 04 03 01 00 00 00 FF FF FF FF 02 00 00 00 03 00 00 00 04 00 00 00 "
         "05 00 00 00"},
        {"touch", [] { return new XMorvoTouchEvent(M, 9, 2, 100, 200); },
         "91 53 04 00 09 00 00 00 02 00 64 00 C8 00 00 00"},
        {"GLX sync", [] { return new XMorvoGLXSync(M, 0xBEEF); }, "91 56 02 00 EF BE 00 00"},
        {"error",
         [] { return new XMorvoError(M, 0x22, 16, 0x0102030405060708ull, reinterpret_cast<const uint8_t*>("abc"), 3); },
         kErrorHex.c_str()},
        {"device create answer", [] { return new XMorvoDeviceRedirectCreate(M, 7, 0); },
         "91 60 04 00 01 00 00 00 07 00 00 00 00 00 00 00"},
        {"raw image reply", [] { return new XMorvo(M, 14, "\x01\x02\x03\x04\x05", 5); },
         "91 0E 03 00 01 02 03 04 05 00 00 00"},
        {"raw, empty", [] { return new XMorvo(M, 2, nullptr, 0); }, "91 02 01 00"},
        {"expose",
         [] {
             // Four 16-bit values make two units per rectangle, so the length is 1 + 1 + 2 * 2 =
             // 6.
             return new XMorvoExpose(M, 5, {{1, 2, 3, 4}, {5, 6, 7, 8}});
         },
         "91 0A 06 00 05 00 00 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00"},
        {"paste chunk", [] { return new XMorvoPaste(M, 1, 3, "xy", 2); }, "91 22 03 00 01 03 02 00 78 79 00 00"},
        {"trace mark", [] { return new XMorvoTraceMark(M, 2, "abcd"); }, "91 23 03 00 02 00 04 00 61 62 63 64"},
        {"startup prompt answers",
         [] {
             // The low byte of 0x201 gives the flag 01. The second field has a flag but no text
             // and the third has text but no flag; both go out as 00 without a string. The strings
             // follow with 16-bit counts and no padding between them: 4 + 4 + 4 + 5 = 17 bytes,
             // padded once at the end to 20, or 5 units. The two rows after this one expect no
             // output at all, not even a header.
             return new XMorvoStartupPrompt(M, {0x201, 1, 0, 1}, {"ab", "", "x", "xyz"});
         },
         "91 25 05 00 01 00 00 01 02 00 61 62 03 00 78 79 7A 00 00 00"},
        {"startup prompt with differing counts", [] { return new XMorvoStartupPrompt(M, {1}, {}); }, ""},
        {"startup prompt without fields", [] { return new XMorvoStartupPrompt(M, {}, {}); }, ""},
        {"desktop sync done", [] { return new XMorvoReqData(M, 20, 7, 0x00012345); },
         "91 26 03 00 14 00 07 00 45 23 01 00"},
        {"stacking report",
         [] {
             // The list takes the place of the single 32-bit value in the row before, one unit per
             // entry: 2 + 2 = 4.
             return new XMorvoReqData(M, 255, 0, {0x10, 0x20});
         },
         "91 26 04 00 FF 00 00 00 10 00 00 00 20 00 00 00"},
        {"text of five bytes", [] { return new XMorvoText(M, "hello", 5); },
         "91 2F 04 00 00 00 05 00 68 65 6C 6C 6F 00 00 00"},
        {"change property, 32-bit", [&] { return new XMorvoChangeProperty(M, 0x20, 81, 6, 32, 0, 4, extents); },
         "91 41 0A 00 20 00 00 00 51 00 00 00 06 00 00 00 20 00 00 00 04 00 00 00 "
         "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"},
        {"change property, 8-bit", [] { return new XMorvoChangeProperty(M, 1, 2, 31, 8, 1, 3, "abc"); },
         "91 41 07 00 01 00 00 00 02 00 00 00 1F 00 00 00 08 01 00 00 03 00 00 00 61 62 63 00"},
        {"suspended session info", [] { return new XMorvoSuspendedSessionInfo(M, "ok"); },
         "91 45 03 00 02 00 00 00 6F 6B 00 00"},
        {"IME string", [] { return new XMorvoIMEString(M, true, 65001, "ab", 2); },
         "91 46 04 00 00 01 02 00 E9 FD 00 00 61 62 00 00"},
        {"get file name", [] { return new XMorvoProxyGetFileName(M, "/a"); }, "91 49 03 00 02 00 00 00 2F 61 00 00"},
        {"file read sends the low byte of the number", [] { return new XMorvoProxyFileRead(M, "/tmp/x", 258); },
         "91 4A 04 00 06 00 02 00 2F 74 6D 70 2F 78 00 00"},
        {"file delete", [] { return new XMorvoProxyFileDelete(M, "f", 0x10203); },
         "91 4B 03 00 03 02 01 00 66 00 00 00"},
        {"client log", [] { return new XMorvoClientLog(M, "hi"); }, "91 4D 03 00 02 00 00 00 68 69 00 00"},
        {"client log of null", [] { return new XMorvoClientLog(M, nullptr); }, "91 4D 02 00 00 00 00 00"},
        {"print files list", [] { return new XMorvoProxyGetPrintFilesList(M); },
         "91 50 04 00 07 00 00 00 2F 73 70 6F 6F 6C 2F 00"},
        {"join confirm", [] { return new XMorvoProxyJoinConfirm(M, true, "y"); },
         "91 52 03 00 01 00 01 00 79 00 00 00"},
        {"update device", [] { return new XMorvoUpdateDevice(M, "{}"); }, "91 55 02 00 7B 7D 00 00"},
        {"file transfer",
         [] { return new XMorvoProxyFileTransfer(M, 1, 2, 3, 4, 0x0102030405060708ull, "ab", "c", "\xEE", 1); },
         "91 5A 07 00 01 02 03 04 08 07 06 05 04 03 02 01 02 00 01 00 01 00 00 00 61 62 63 EE"},
        {"directory listing", [] { return new XMorvoGetDirectoryListing(M, "/d/"); },
         "91 5B 03 00 03 00 00 00 2F 64 2F 00"},
        {"channel data with small numbers",
         [&] { return new XMorvoProxyGetRdpdrData(M, 2, "\xAA\xBB", 2, 0x11, numbers); },
         "91 5C 06 00 11 00 00 00 08 00 00 00 02 00 00 00 31 00 32 33 34 35 AA BB"},
        {"rename", [] { return new XMorvoProxyRenameFile(M, "a", "bc"); }, "91 5D 03 00 01 00 02 00 61 62 63 00"},
        {"audit copy", [] { return new XMorvoAuditCopyRect(M, "\x01\x02\x03\x04\x05", 5); },
         "91 5E 04 00 05 00 00 00 01 02 03 04 05 00 00 00"},
        {"device data", [] { return new XMorvoDeviceRedirectData(M, 1, 2, 3, 4, 1, Adopt({9})); },
         "91 60 08 00 03 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 01 00 00 00 "
         "09 00 00 00"},
        {"device raw data",
         [] {
             // The count comes after the operation and the 7. The chunk row below differs in
             // sending operation 6 instead of 5. With a null block, as in a later row, the count
             // goes out as 0 whatever was passed, there 99, so that it agrees with the empty body.
             return new XMorvoDeviceRedirectDataRaw(M, 7, 4, Adopt({1, 2, 3, 4}));
         },
         "91 60 05 00 05 00 00 00 07 00 00 00 04 00 00 00 01 02 03 04"},
        {"device raw chunk", [] { return new XMorvoDeviceRedirectDataRawChunk(M, 7, 1, Adopt({1})); },
         "91 60 05 00 06 00 00 00 07 00 00 00 01 00 00 00 01 00 00 00"},
        {"device event",
         [] {
             // The two middle values share one unit as 16-bit fields, while the count takes a full
             // one: 20 bytes before the data, 22 with it, 24 after padding.
             return new XMorvoDeviceRedirectEvent(M, 3, 0x10, 0x20, 2, Adopt({5, 6}));
         },
         "91 60 06 00 04 00 00 00 03 00 00 00 10 00 20 00 02 00 00 00 05 06 00 00"},
        {"device data without bytes", [] { return new XMorvoDeviceRedirectDataRaw(M, 7, 99, nullptr); },
         "91 60 04 00 05 00 00 00 07 00 00 00 00 00 00 00"},
        {"stack sync",
         [] {
             // No count field is sent; the two entries follow from the length, 3 less the header's
             // unit.
             return new XMorvoStackSync(M, {0x10, 0x20});
         },
         "91 61 03 00 10 00 00 00 20 00 00 00"},
        {"audio data",
         [] {
             // The count says 3, the real number of bytes, and leaves out the padding byte at the
             // end.
             return new XMorvoAudioStreamData(M, 2, 3, Adopt({1, 2, 3}));
         },
         "91 62 04 00 02 00 00 00 03 00 00 00 01 02 03 00"},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        std::unique_ptr<WQPClientRequest> r(c.make());
        std::vector<uint8_t> got = Serialise(*r);
        // Sending the expected text through Hex and back gives both sides the same spacing, so a
        // failure shows a real difference in bytes.
        CHECK(ToHex(got) == ToHex(Hex(c.hex)));
        // The declared length matches what was written (the error block holds its own).
        if (!got.empty() && got.size() < 0x40000) CHECK(uint32_t(r->length) * 4 == got.size());
    }
}

// A 16-bit length reaches 65535 at most. Beyond that the field is written as zero and a 32-bit
// length is inserted right after it, which moves the body back by four bytes.
TEST_CASE("lengths from 65536 units take the long form", "[requests]") {
    // Takes the first n bytes; b must hold at least that many, as nothing here checks it.
    auto header = [](const std::vector<uint8_t>& b, size_t n) {
        return ToHex(std::vector<uint8_t>(b.begin(), b.begin() + n));
    };
    SECTION("standard header") {
        // One unit of header plus 65534 of body gives 65535, the largest length the short form can
        // carry.
        std::vector<uint8_t> body(65534 * 4, 0x5A);
        XMorvo justFits(M, 14, body.data(), uint32_t(body.size()));
        std::vector<uint8_t> a = Serialise(justFits);
        CHECK(header(a, 4) == "91 0E FF FF");
        CHECK(a.size() == 65535u * 4);

        body.push_back(1);  // 65536 units with padding
        XMorvo longForm(M, 14, body.data(), uint32_t(body.size()));
        std::vector<uint8_t> b = Serialise(longForm);
        // The inserted length counts its own word: 01 00 01 00 is 65537, and 65537 units are
        // written. The 5A after it shows that the body starts directly behind.
        CHECK(header(b, 9) == "91 0E 00 00 01 00 01 00 5A");
        CHECK(b.size() == 65536u * 4 + 4);
        CHECK(b.back() == 0);
    }
    // This request changes form at half the usual length, so its short form stays below 0x8000.
    SECTION("channel data switches at 32768 units") {
        const uint32_t numbers[3] = {0, 0, 0};
        std::vector<uint8_t> data(131046, 1);  // 4 + ceil4(6 + 131046) = 32767
        XMorvoProxyGetRdpdrData fits(M, 0, data.data(), uint32_t(data.size()), 0, numbers);
        CHECK(fits.length == 32767);
        CHECK(header(Serialise(fits), 4) == "91 5C FF 7F");
        // The next size over the limit: 6 + 131050 = 131056 bytes are 32764 units, and 4 more make
        // 32768. The first request is already serialised, so resizing the buffer cannot disturb
        // it.
        data.resize(131050);
        XMorvoProxyGetRdpdrData longForm(M, 0, data.data(), uint32_t(data.size()), 0, numbers);
        // The member leaves out the inserted word, while the header below includes it: 01 80 00 00
        // is 32769.
        CHECK(longForm.length == 32768);
        std::vector<uint8_t> b = Serialise(longForm);
        CHECK(header(b, 12) == "91 5C 00 00 01 80 00 00 00 00 00 00");
        CHECK(b.size() == 32768u * 4 + 4);
    }
    SECTION("audit record") {
        std::vector<uint8_t> data(65534 * 4, 2);  // 2 + 65534 = 65536
        XMorvoAuditCopyRect r(M, data.data(), uint32_t(data.size()));
        std::vector<uint8_t> b = Serialise(r);
        // The byte count after the long length is the unpadded size, 65534 * 4 = 262136, or
        // 0x3FFF8.
        CHECK(header(b, 12) == "91 5E 00 00 01 00 01 00 F8 FF 03 00");
    }
    // Refusing has to happen before the first byte, because a header without its whole body would
    // make the reader misplace every request after it.
    SECTION("a 16-bit class refuses a body that does not fit, writing nothing") {
        uint32_t n = 65536 * 4 - 16;  // ceil4(16 + n) = 65536
        uint8_t* p = static_cast<uint8_t*>(calloc(n, 1));
        // The request owns the block from here on, so the test does not free it even though
        // write() throws.
        XMorvoDeviceRedirectDataRaw r(M, 1, n, WQPAdoptedBytes(p));
        CaptureStream capture;
        ZelDataOutputStream out(&capture);
        CHECK_THROWS_AS(r.write(&out), WQPRequestTooLong);
        CHECK(capture.bytes.empty());
    }
}

TEST_CASE("16-bit count fields never carry a wrong count", "[requests]") {
    // Cast to 16 bits, 70000 would turn into 4464 and disagree with the body. The text is cut to
    // 65535 bytes instead and padded to 65536, which makes the length 16386 units, or 0x4002.
    std::string big(70000, 'q');
    XMorvoText text(M, big.data(), uint32_t(big.size()));
    std::vector<uint8_t> b = Serialise(text);
    CHECK(ToHex({b.begin(), b.begin() + 8}) == "91 2F 02 40 00 00 FF FF");
    CHECK(b.size() == 4 + 4 + 65536);
}

TEST_CASE("the window-manager notify always says 3 units", "[requests]") {
    XMorvoWmNotify r(M, 1, 2);
    // A wrong value in the member shows that write() does not take the length from it.
    r.length = 9;
    CHECK(ToHex(Serialise(r)) == "91 32 03 00 01 00 00 00 02 00 00 00");
}

TEST_CASE("the typed writer's big-endian flag reorders header and fields", "[requests]") {
    CaptureStream capture;
    // The second argument selects big-endian order. The request is the one from the "desktop sync
    // done" row, so the two expected texts can be compared field by field: 14 00 there is 00 14
    // here, while the two opcode bytes stay as they are.
    ZelDataOutputStream out(&capture, true);
    XMorvoReqData r(M, 20, 7, 0x00012345);
    r.write(&out);
    CHECK(ToHex(capture.bytes) == "91 26 00 03 00 14 00 07 00 01 23 45");
}
