// Xv adaptors and ports over a fake device on a core screen: registration, message 126, port
// states following the windows, clipping, image sizes and copies, and the JSON description.
#include "render/Xv.h"
#include "render/XvCapture.h"
#include "render/OverlayDriver.h"
#include "render/XvOverlay.h"

#include "Bytes.h"
#include "CoreFixture.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "platform/CaptureDevices.h"
#include "protocol/session/SessionServices.h"
#include "xserver/GC.h"
#include "xserver/NeighbourServices.h"

#include <catch2/catch.hpp>
#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using namespace kvlc::render;
using namespace kvlc::xserver;
using kvlc::xserver::test::CoreScreen;

// Boxes compared field by field (pixman's box type has no comparison of its own).
bool operator==(const pixman_box16_t& a, const pixman_box16_t& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

namespace {

// The ids are four characters packed with the first in the low byte: 'Y', 'U', 'Y', '2' are 0x59,
// 0x55, 0x59, 0x32, which read as one number give 0x32595559.
constexpr uint32_t YUY2 = 0x32595559, I420 = 0x30323449;

// What the fake device was asked.
struct DeviceLog {
    std::vector<int> stops;  // exit values
    // FakePut counts each call in puts, refused or not, and answers putResult; a test sets
    // putResult to make the device fail.
    int puts = 0, putResult = 0;
    Box lastClip{};
    int lastAttribute = 0;
    int32_t lastValue = 0;
    int32_t brightness = 7;
    void* lastState = nullptr;  // the device state query best size was given
};
// The fake operations are given no pointer to the log, so it is a global. Scene's constructor
// resets it; within one test it keeps adding up, which is why tests clear stops before the step
// they look at.
DeviceLog Log;

int FakeStop(ScreenRecord*, XvPortPrivate*, int exit) {
    Log.stops.push_back(exit);
    return 0;
}
// Attributes outside 1 to 7 are refused before anything is recorded, so the log keeps the last
// accepted attribute and value.
int FakeSet(ScreenRecord*, int attribute, int32_t value, XvPortPrivate*) {
    if (attribute < 1 || attribute > 7) return BadMatch;
    Log.lastAttribute = attribute;
    Log.lastValue = value;
    return 0;
}
// Attribute 1 reads back the log's brightness and the others ten times their number, so a value
// shows which attribute was asked for: attribute 2 gives 20.
int FakeGet(ScreenRecord*, int attribute, int32_t* value, XvPortPrivate*) {
    if (attribute < 1 || attribute > 7) return BadMatch;
    *value = attribute == 1 ? Log.brightness : attribute * 10;
    return 0;
}
// Echoes the destination size and ignores the video size. What the tests need from it is the state
// pointer, which must be the port's own device state.
int FakeBestSize(ScreenRecord*, bool, int, int, int dw, int dh, unsigned* w, unsigned* h, void* state) {
    Log.lastState = state;
    *w = unsigned(dw);
    *h = unsigned(dh);
    return 0;
}
int FakePut(ScreenRecord*, int, int, int, int, int, int, int, int, uint32_t, const uint8_t*, int, int, bool,
            XvRegion* clip, XvPortPrivate*) {
    ++Log.puts;
    // The extents are copied by value, because the region belongs to the caller and may change or
    // go after the call.
    Log.lastClip = clip->extents;
    return Log.putResult;
}
// Passes the question on to the real size function, so the sizes seen through a port can be
// compared with a direct call.
int FakeQuery(ScreenRecord*, uint32_t id, uint16_t* w, uint16_t* h, int32_t* pitches, int32_t* offsets) {
    return XvQueryImageSize(id, w, h, pitches, offsets);
}

// Describes a device that has the stop, attribute, best size and put image operations, and no
// video, still or reput ones. Tests take a fresh copy and remove or change one thing. The second
// format, depth 16, has no visual on the core screen, so registration keeps only the depth 24 one.
XvAdaptorDesc OverlayLike() {
    XvAdaptorDesc d{};
    d.type = XvWindows | XvImage | XvInput;
    d.name = "Fake Overlay";
    d.encodings = {{0, "XV_IMAGE", 2048, 2048, 1, 1}};
    d.formats = {{24, 4}, {16, 4}};
    // One entry makes one port; the entry itself is the port's device state, null until a test
    // sets one.
    d.ports = {nullptr};
    // Attribute numbers start at 1, so entry 0 of the name table is left out. The fields are flags
    // 3, minimum 0 and maximum -1, then the name and the number.
    for (int i = 1; i <= 7; ++i) d.attributes.push_back({3, 0, -1, XvAttributeNames[i], i});
    d.images = {*XvBuiltInImage(YUY2), *XvBuiltInImage(I420)};
    d.ops.stopVideo = FakeStop;
    d.ops.setPortAttribute = FakeSet;
    d.ops.getPortAttribute = FakeGet;
    d.ops.queryBestSize = FakeBestSize;
    d.ops.putImage = FakePut;
    d.ops.queryImageAttributes = FakeQuery;
    d.kind = 0;
    return d;
}

// A core screen with one fake adaptor and a depth 24 GC. The adaptor record works from the device
// description in place and not from a copy, so a test can change an operation in device after
// registration and the port sees it.
struct Scene {
    CoreScreen core{320, 200};
    XvAdaptorDesc device = OverlayLike();
    XvAdaptorRecord* adaptor = nullptr;
    ResourceId gcId = 0;
    Scene() {
        // The log is cleared before the adaptor is registered, so nothing from an earlier test is
        // counted.
        Log = DeviceLog{};
        REQUIRE(XvRegisterAdaptors(core.screen(), &device, 1));
        // Registration appends, so the adaptor just made is the last one of the screen.
        adaptor = XvQueryAdaptors(core.screen()).back();
        core.NewGC(24, 0, {}, &gcId);
    }
    // The adaptor's base id is the resource id of its first port, and this adaptor has just the
    // one.
    uint32_t port() const { return adaptor->baseId; }
    XvPortPrivate* priv() const { return &adaptor->ports[0]->priv; }
    // Class 1 is InputOutput and gets the depth 24 visual; class 2 is InputOnly and gets visual 0.
    // The window is mapped at once, so making one can already cover a window below it and change
    // the state of that window's port.
    WindowRecord* window(ResourceId id, int x, int y, int w, int h, int klass = 1) {
        int error = 0;
        WindowRecord* win = CreateXWindow(id, core.root(), x, y, w, h, 0, klass, klass == 1 ? core.visual24() : 0,
                                          &error);
        REQUIRE(win);
        // The messages name windows by id, so the window has to be a resource to be found; it also
        // lets a test destroy it with RemoveResource.
        REQUIRE(AddResource(id, ResourceTypeWindow, win));
        MapWindow(win);
        return win;
    }
};

// Builds the body of sub-op 1, put image: the sub-op byte, three 32-bit ids, the source and
// destination boxes in 16-bit fields, the image id, the image size and a flag byte. That is 1 + 12
// + 16 + 4 + 4 + 1 = 38 bytes, followed by the image data. The source is the whole image.
Bytes PutImage(uint32_t drawable, uint32_t port, uint32_t gc, int dx, int dy, int dw, int dh, uint32_t id = YUY2,
               int iw = 64, int ih = 48, size_t extra = 0) {
    Bytes b;
    b.u8(1).u32(drawable).u32(port).u32(gc).u16(0).u16(0).u16(iw).u16(ih);
    b.u16(uint16_t(dx)).u16(uint16_t(dy)).u16(dw).u16(dh).u32(id).u16(iw).u16(ih).u8(0);
    // The size query rounds width and height in place, so it works on copies and the header keeps
    // the size the caller asked for.
    uint16_t w = uint16_t(iw), h = uint16_t(ih);
    const int size = XvQueryImageSize(id, &w, &h, nullptr, nullptr);
    // The data is zeros of just the length the format needs, plus extra. A 64 x 48 YUY2 image has
    // 128 bytes a row, so 6144 bytes.
    b.zeros(size_t(size) + extra);
    return b;
}
// Runs the message through the real handler and gives back its answer, 0 for Success or an X error
// code.
uint8_t Send(const Bytes& b) { return HandleXvPut(b.bytes.data(), uint32_t(b.bytes.size())); }

}  // namespace

// Registers a chain of five descriptions of which one can become an adaptor. Each of the others
// differs from the good one in a single point, so a rule that stopped working would show as a
// second adaptor.
TEST_CASE("Xv adaptors from device descriptions", "[render][xv]") {
    CoreScreen core;
    XvAdaptorDesc good = OverlayLike(), noStop = OverlayLike(), noVisual = OverlayLike(), noPorts = OverlayLike(),
                  ended = OverlayLike();
    noStop.ops.stopVideo = nullptr;
    // The core screen has no depth 15 visual, so this description is left without a usable format.
    noVisual.formats = {{15, 4}};
    noPorts.ports.clear();
    ended.kind = 7;
    // The descriptions form a list through next; the count given to XvRegisterAdaptors has to
    // match its length, here five.
    good.next = &noStop;
    noStop.next = &noVisual;
    noVisual.next = &noPorts;
    noPorts.next = &ended;
    // With a count of 0 nothing is registered and the answer is false, so the size check below
    // sees the second call's work alone.
    CHECK_FALSE(XvRegisterAdaptors(core.screen(), &good, 0));
    REQUIRE(XvRegisterAdaptors(core.screen(), &good, 5));
    const auto& adaptors = XvQueryAdaptors(core.screen());
    REQUIRE(adaptors.size() == 1);
    const XvAdaptorRecord* a = adaptors[0];
    // Windows and image and input; output and video bits go with their missing operations.
    CHECK(a->type == (XvImage | XvInput));
    // Two formats were described, depths 24 and 16; the one without a matching visual is dropped.
    REQUIRE(a->formats.size() == 1);
    CHECK(a->formats[0].visual == core.visual24());
    REQUIRE(a->ports.size() == 1);
    void* found = nullptr;
    // Ports are resources of their own type, which is how a message's port id is turned back into
    // the record.
    CHECK(FindResourceByType(&found, a->baseId, XvPortType, nullptr) == Success);
    CHECK(found == a->ports[0]);
}

// First a table of bodies that must be refused, each with its error, then a put and an attribute
// change that must reach the device with the right values.
TEST_CASE("Message 126: lookups, checks and put image", "[render][xv]") {
    Scene s;
    s.window(0x2000, 10, 10, 100, 80);
    s.window(0x2001, 150, 10, 40, 40, 2);
    ResourceId pixmap;
    s.core.NewPixmap(16, 16, 24, &pixmap);
    XvAdaptorDesc capture = OverlayLike();
    // A second adaptor without put image, to show that the check looks at the port's own adaptor
    // and not at the screen's first one.
    capture.ops.putImage = nullptr;
    capture.kind = 1;
    REQUIRE(XvRegisterAdaptors(s.core.screen(), &capture, 1));
    const uint32_t capturePort = XvQueryAdaptors(s.core.screen()).back()->baseId;

    struct Case {
        const char* what;
        Bytes body;
        uint8_t expected;
    };
    // Each row has one fault and is otherwise well formed, so the error belongs to that fault. The
    // short stop carries 9 bytes because the port id is left off the 13; the short put carries 31
    // of the 38 header bytes. Both the put and the stop answer BadAlloc for a pixmap, while a
    // drawable that cannot be found gives BadMatch.
    const Case cases[] = {
        {"empty", Bytes(), BadLength},
        {"sub-op 0", Bytes().u8(0).zeros(20), BadImplementation},
        {"sub-op 4", Bytes().u8(4).zeros(20), BadImplementation},
        {"short stop", Bytes().u8(2).u32(0).u32(0x2000), BadLength},
        {"short put", Bytes().u8(1).zeros(30), BadLength},
        {"unknown port", Bytes().u8(2).u32(0).u32(0x2000).u32(0x777), BadValue},
        {"missing drawable", PutImage(0x9999, s.port(), s.gcId, 0, 0, 10, 10), BadMatch},
        {"InputOnly window", PutImage(0x2001, s.port(), s.gcId, 0, 0, 10, 10), BadMatch},
        {"missing GC", PutImage(0x2000, s.port(), 0x9998, 0, 0, 10, 10), BadMatch},
        {"pixmap", PutImage(pixmap, s.port(), s.gcId, 0, 0, 10, 10), BadAlloc},
        {"stop on a pixmap", Bytes().u8(2).u32(0).u32(pixmap).u32(s.port()), BadAlloc},
        {"image id the adaptor lacks", PutImage(0x2000, s.port(), s.gcId, 0, 0, 10, 10, 0x59565955), BadMatch},
        {"put on the capture adaptor", PutImage(0x2000, capturePort, s.gcId, 0, 0, 10, 10), BadMatch},
        {"attribute the device lacks", Bytes().u8(3).u8(8).zeros(3).u32(5).u32(s.port()), BadMatch},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        CHECK(Send(c.body) == c.expected);
    }
    // A refused message must have no effect: no row of the table may reach the device's put or
    // stop.
    CHECK(Log.puts == 0);
    CHECK(Log.stops.empty());
    // Data shorter than the image.
    Bytes shortData = PutImage(0x2000, s.port(), s.gcId, 0, 0, 10, 10);
    // One byte less than the 6144 the image needs is enough to refuse the put before the device
    // sees it.
    shortData.bytes.pop_back();
    CHECK(Send(shortData) == BadLength);
    CHECK(Log.puts == 0);

    // Put: the device gets the destination clipped to the window.
    REQUIRE(Send(PutImage(0x2000, s.port(), s.gcId, 50, 40, 100, 100, I420)) == Success);
    CHECK(Log.puts == 1);
    // The window covers 10 to 110 across and 10 to 90 down. The destination starts at 10 + 50 = 60
    // and 10 + 40 = 50 and would run to 160 and 150, so it is cut at the window's right and bottom
    // edges.
    CHECK(Log.lastClip == Box{60, 50, 110, 90});
    CHECK(s.priv()->state == XvPortOn);
    // Sub-op 3 is the attribute byte, three filler bytes, the value and the port. The value
    // travels as 32 unsigned bits and must come out signed, hence the negative one.
    REQUIRE(Send(Bytes().u8(3).u8(1).zeros(3).u32(uint32_t(-40)).u32(s.port())) == Success);
    CHECK(Log.lastAttribute == 1);
    CHECK(Log.lastValue == -40);
}

// One port is taken through its states in sequence, and each step starts from the state the one
// before left. Exit 0 is a stop after which the port is pending or has lost its window for the
// time being; exit 1 ends in XvPortOff.
TEST_CASE("Port states follow puts, stops, exposures and windows", "[render][xv]") {
    Scene s;
    WindowRecord* first = s.window(0x2000, 10, 10, 100, 80);
    s.window(0x2001, 150, 10, 100, 80);
    XvPortPrivate* port = s.priv();

    // A destination that misses the visible part stops a running port and answers 0.
    REQUIRE(Send(PutImage(0x2000, s.port(), s.gcId, 0, 0, 20, 20)) == Success);
    // The destination is at 210, 210 on the screen, outside the window, which ends at 110, 90. The
    // device is therefore not asked to put, and the count stays at 1 from the put before.
    REQUIRE(Send(PutImage(0x2000, s.port(), s.gcId, 200, 200, 20, 20)) == Success);
    CHECK(Log.puts == 1);
    CHECK(Log.stops == std::vector<int>{0});
    CHECK(port->state == XvPortPending);

    // A failing put leaves the port pending with the device's error.
    Log.putResult = BadAlloc;
    CHECK(Send(PutImage(0x2000, s.port(), s.gcId, 0, 0, 20, 20)) == BadAlloc);
    CHECK(port->state == XvPortPending);
    // Put back to success, since the remaining steps need puts that work.
    Log.putResult = 0;

    // Onto a second window: off the first window's list.
    REQUIRE(Send(PutImage(0x2001, s.port(), s.gcId, 0, 0, 20, 20)) == Success);
    CHECK(port->state == XvPortOn);
    // Cleared so that the check after the removal sees stops caused by the removal and no earlier
    // ones.
    Log.stops.clear();
    RemoveResource(0x2000, 0);  // nothing of the port on it any more
    CHECK(Log.stops.empty());
    (void)first;

    // Stop: exit 1, off.
    REQUIRE(Send(Bytes().u8(2).u32(0).u32(0x2001).u32(s.port())) == Success);
    // A stop message reaches the device as exit 1, unlike the exit 0 of a put that misses the
    // window.
    CHECK(Log.stops == std::vector<int>{1});
    CHECK(port->state == XvPortOff);
    CHECK(port->drawable == nullptr);

    // Exposing a window without a reput operation hides the image and takes the port off it.
    REQUIRE(Send(PutImage(0x2001, s.port(), s.gcId, 0, 0, 20, 20)) == Success);
    Log.stops.clear();
    // The new window covers 140 to 200 across and 0 to 60 down, and so hides the destination at
    // 150 to 170, 10 to 30. Unmapping it exposes that part again. Mapping and unmapping together
    // must give one stop.
    WindowRecord* above = s.window(0x2002, 140, 0, 60, 60);
    UnmapWindow(above, false);
    CHECK(Log.stops == std::vector<int>{0});
    CHECK(port->state == XvPortPending);
    CHECK(port->drawable == nullptr);
    // The next put shows it again.
    REQUIRE(Send(PutImage(0x2001, s.port(), s.gcId, 0, 0, 20, 20)) == Success);
    CHECK(port->state == XvPortOn);

    // Covering the window completely stops its image ports and drops them.
    Log.stops.clear();
    // This one spans 100 to 300 across and 0 to 200 down, which contains the port's window at 150
    // to 250, 10 to 90, so nothing of that window stays visible.
    s.window(0x2003, 100, 0, 200, 200);
    CHECK(Log.stops == std::vector<int>{0});
    CHECK(port->drawable == nullptr);

    // Destroying the window of a running port stops it with exit 1.
    WindowRecord* last = s.window(0x2004, 0, 150, 50, 40);
    REQUIRE(Send(PutImage(0x2004, s.port(), s.gcId, 0, 0, 20, 20)) == Success);
    Log.stops.clear();
    (void)last;
    RemoveResource(0x2004, 0);
    CHECK(Log.stops == std::vector<int>{1});  // once, however many layers see the window go
    CHECK(port->state == XvPortOff);
}

// Calls the port functions directly instead of through messages, to see which arguments reach the
// device and how its answers come back.
TEST_CASE("The X-side port operations reach the device with the port's private", "[render][xv]") {
    Scene s;
    XvPortRecord* port = s.adaptor->ports[0];
    // Only the address of marker matters: it has to arrive at the device as the state of the best
    // size query.
    int marker = 0;
    port->priv.deviceState = &marker;
    XvPortRecord* given = nullptr;
    CHECK(XvAllocatePort(port, &given) == Success);
    CHECK(given == port);
    CHECK(XvPortSetAttribute(port, 2, -5) == Success);
    CHECK(Log.lastAttribute == 2);
    CHECK(Log.lastValue == -5);
    // Attribute 9 is outside what the fake device accepts, and the device's BadMatch must come
    // back unchanged.
    CHECK(XvPortSetAttribute(port, 9, 1) == BadMatch);
    int32_t value = 0;
    CHECK(XvPortGetAttribute(port, 1, &value) == Success);
    // 7 is the brightness the log starts with, so the value can only have come from the device.
    CHECK(value == 7);
    CHECK(XvPortGetAttribute(port, 9, &value) == BadMatch);
    unsigned w = 0, h = 0;
    CHECK(XvPortQueryBestSize(port, false, 64, 48, 320, 240, &w, &h) == Success);
    CHECK((w == 320 && h == 240));
    CHECK(Log.lastState == &marker);
    // Two sets of variables start from the same odd size, one for the port and one for a direct
    // call. Both calls round in place, so sharing one set would hide a difference.
    uint16_t iw = 63, ih = 47, ew = 63, eh = 47;
    int32_t pitches[3] = {}, offsets[3] = {}, ep[3] = {}, eo[3] = {};
    // The two results are compared with each other; the exact numbers are checked in the image
    // size test.
    CHECK(XvPortQueryImageAttributes(port, I420, &iw, &ih, pitches, offsets) ==
          XvQueryImageSize(I420, &ew, &eh, ep, eo));
    CHECK((iw == ew && ih == eh));
    CHECK((pitches[1] == ep[1] && offsets[2] == eo[2]));
    // A device without the operation.
    s.device.ops.queryImageAttributes = nullptr;
    CHECK(XvPortQueryImageAttributes(port, I420, &iw, &ih, nullptr, nullptr) == -1);
}

// XvClipVideo cuts a destination box to a clip region and cuts the source span in the same
// proportion. It also cuts a source that runs past the image, which shortens the destination.
TEST_CASE("Clipping video against the clip region", "[render][xv]") {
    struct Case {
        const char* what;
        XvBox box;
        // The source span goes in as whole pixels and comes back in 16.16 fixed point through the
        // same variables, so the expected values are shifted by 16.
        int32_t x1, x2, y1, y2;
        Box clip;
        bool visible;
        XvBox expectBox;
        int32_t ex1, ex2;  // 16.16 source span after clipping
    };
    // The first rows show 160 source pixels on 100 columns, 1.6 a column. Moving the left edge
    // from 10 to 30 drops 20 columns and so 32 source pixels; keeping 50 columns at the right
    // leaves 80. In the row past the image the scale is 2: the source is cut from 200 to 160,
    // those 40 pixels are 20 columns, and the box ends at 80. An empty source or destination is
    // not visible.
    const Case cases[] = {
        {"inside", {10, 10, 110, 60}, 0, 160, 0, 100, {0, 0, 300, 300}, true, {10, 10, 110, 60}, 0, 160 << 16},
        {"left edge clipped",
         {10, 10, 110, 60},
         0,
         160,
         0,
         100,
         {30, 0, 300, 300},
         true,
         {30, 10, 110, 60},
         32 << 16,
         160 << 16},
        {"right edge clipped", {10, 10, 110, 60}, 0, 160, 0, 100, {0, 0, 60, 300}, true, {10, 10, 60, 60}, 0, 80 << 16},
        {"source past the image",
         {0, 0, 100, 50},
         0,
         200,
         0,
         100,
         {0, 0, 300, 300},
         true,
         {0, 0, 80, 50},
         0,
         160 << 16},
        {"all outside", {10, 10, 110, 60}, 0, 200, 0, 100, {200, 200, 300, 300}, false, {}, 0, 0},
        {"empty source", {10, 10, 110, 60}, 5, 5, 0, 100, {0, 0, 300, 300}, false, {}, 0, 0},
        {"empty destination", {10, 10, 10, 60}, 0, 200, 0, 100, {0, 0, 300, 300}, false, {}, 0, 0},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        Region clip;
        // pixman wants a width and a height here, while the table holds corners.
        pixman_region_init_rect(&clip, c.clip.x1, c.clip.y1, unsigned(c.clip.x2 - c.clip.x1),
                                unsigned(c.clip.y2 - c.clip.y1));
        // The call changes the box and the span in place, so each row works on copies and the
        // table stays as written.
        XvBox box = c.box;
        int32_t x1 = c.x1, x2 = c.x2, y1 = c.y1, y2 = c.y2;
        // The image is 160 wide, 100 high.
        const bool visible = XvClipVideo(&box, &x1, &x2, &y1, &y2, &clip, 160, 100);
        CHECK(visible == c.visible);
        // The rows that expect nothing visible have no expected box, so the values are compared
        // only when both sides agree that something shows.
        if (visible && c.visible) {
            CHECK(box.x1 == c.expectBox.x1);
            CHECK(box.x2 == c.expectBox.x2);
            CHECK(x1 == c.ex1);
            CHECK(x2 == c.ex2);
            // The region is cut along with the box. In the row past the image the clip runs to 300
            // but the box ends at 80, so an untouched region would fail here.
            CHECK(clip.extents.x2 <= box.x2);
        }
        // The region is initialised anew for each row and has to be released in the same pass.
        pixman_region_fini(&clip);
    }
}

// First the sizes, pitches and offsets for chosen formats, then a copy in each listed format with
// the refusals that keep reads and writes inside the buffers.
TEST_CASE("Image sizes and the per-format row copy", "[render][xv]") {
    struct SizeCase {
        uint32_t id;
        uint16_t w, h;
        uint16_t ew, eh;
        int size;
        int32_t pitch0, pitch1, offset1, offset2;
    };
    // For I420 the width is cut from 3000 to 2048 and the height rounded to 1002. Luma takes 2048
    // x 1002 = 2052096 bytes, which is where the second plane starts; each chroma plane has 1024 x
    // 501 = 513024 bytes, so the third starts at 2565120 and the total is 3078144. For YUY2, 641
    // is rounded to 642, two bytes each make a pitch of 1284, and 480 rows give 616320.
    const SizeCase sizes[] = {
        {I420, 3000, 1001, 2048, 1002, 3078144, 2048, 1024, 2052096, 2565120},
        {YUY2, 641, 480, 642, 480, 616320, 1284, 0, 0, 0},
        // 8 bits a pixel: one byte a pixel, not two.
        {0x34344149 /* IA44 */, 641, 10, 642, 10, 6420, 642, 0, 0, 0},
        {0x41424752 /* RGBA */, 5, 3, 6, 3, 72, 24, 0, 0, 0},
    };
    for (const SizeCase& c : sizes) {
        INFO(std::hex << c.id);
        uint16_t w = c.w, h = c.h;
        int32_t pitches[3] = {}, offsets[3] = {};
        CHECK(XvQueryImageSize(c.id, &w, &h, pitches, offsets) == c.size);
        CHECK(w == c.ew);
        CHECK(h == c.eh);
        CHECK(pitches[0] == c.pitch0);
        // The packed formats have a single plane, so their second pitch and the other offsets are
        // expected to be 0.
        CHECK(pitches[1] == c.pitch1);
        CHECK(offsets[1] == c.offset1);
        CHECK(offsets[2] == c.offset2);
    }

    // Every built-in format, copied into a surface of exactly its size from data of exactly the
    // image's size (the sanitizer build sees a byte past either).
    const char* ids[] = {"YUY2", "YV12", "I420", "UYVY", "IA44", "AI44", "RGBA",
                         "RGBT", "RGB2", "RV15", "RV16", "YYYY", "YVYU", "VYUY"};
    for (const char* name : ids) {
        INFO(name);
        // Builds the id from its name with the first character in the low byte. The casts through
        // uint8_t keep a character from being sign extended into the higher bytes.
        const uint32_t id = uint32_t(uint8_t(name[0])) | uint32_t(uint8_t(name[1])) << 8 |
                            uint32_t(uint8_t(name[2])) << 16 | uint32_t(uint8_t(name[3])) << 24;
        const XvImageFormat* format = XvBuiltInImage(id);
        REQUIRE(format);
        // An odd size, so that rounding matters: the copies below are asked for 37 x 23 while the
        // buffers have the rounded size, 38 x 24 for I420.
        uint16_t w = 37, h = 23;
        int32_t pitches[3] = {};
        const int size = XvQueryImageSize(id, &w, &h, pitches, nullptr);
        std::vector<uint8_t> data(static_cast<size_t>(size), 0);
        // Neighbouring bytes differ, and the pattern repeats only after 256 bytes, so a copy
        // shifted by a few bytes does not match.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
        const bool planar = format->planes == 3;
        // A planar surface has one luma byte a pixel, so its pitch is the width; a packed one
        // takes the pitch of the image. The pixels are filled in below, once their size is known.
        XvSurface surface{nullptr, planar ? w : pitches[0], w, h};
        // Planar surfaces need one and a half times pitch x height, for the luma plane and two
        // quarter-size chroma planes: 38 x 24 x 3 / 2 = 1368 bytes. For packed ones the factor is
        // 2 / 2, so just pitch x height.
        std::vector<uint8_t> pixels(size_t(surface.pitch) * h * (planar ? 3 : 2) / 2, 0);
        // The surface only points into the vector, which must not be resized from here on.
        surface.pixels = pixels.data();
        CHECK(XvCopyImageRows(id, data.data(), data.size(), 37, 23, 0, 0, 37, 23, surface));
        // The rectangle ends at 31 + 6 = 37 and 17 + 6 = 23, right at the image's last column and
        // row, where reading a byte too many would leave the buffers.
        CHECK(XvCopyImageRows(id, data.data(), data.size(), 37, 23, 31, 17, 6, 6, surface));
        // Row 22 is the last of the 23. Source and surface are each addressed with their own
        // pitch, since for planar formats the two need not be equal.
        CHECK(pixels[size_t(surface.pitch) * 22 + 1] == data[size_t(pitches[0]) * 22 + 1]);
        // Past the image, past the surface, data too short: nothing.
        CHECK_FALSE(XvCopyImageRows(id, data.data(), data.size(), 37, 23, 30, 0, 10, 5, surface));
        // Rows 20 to 25 run past the image's 23.
        CHECK_FALSE(XvCopyImageRows(id, data.data(), data.size(), 37, 23, 0, 20, 5, 5, surface));
        // The data has to hold the whole image, even for a 5 x 5 corner whose own bytes are all
        // there.
        CHECK_FALSE(XvCopyImageRows(id, data.data(), data.size() - 1, 37, 23, 0, 0, 5, 5, surface));
        XvSurface small = surface;
        // The copy shares the pixels and only claims fewer rows, so 11 rows are one too many
        // although the memory behind them exists.
        small.height = 10;
        CHECK_FALSE(XvCopyImageRows(id, data.data(), data.size(), 37, 23, 0, 0, 5, 11, small));
    }
}

// Compares the printed JSON with a stored file character by character, so a change of order or
// spacing counts as a difference too.
TEST_CASE("The adaptors described as JSON", "[render][xv]") {
    Scene s;
    cJSON* array = cJSON_CreateArray();
    XvAdaptorsToJson(array, 0);
    char* text = cJSON_Print(array);
    std::ifstream golden(KVLC_TEST_DATA "/xv_adaptors.json");
    std::stringstream expected;
    expected << golden.rdbuf();
    // The port's id is given out at run time, so the stored file holds a placeholder that is
    // replaced here.
    std::string port = std::to_string(s.port());
    std::string want = expected.str();
    // The placeholder has 6 characters. Each pass replaces one occurrence, and the loop ends
    // because the digits put in its place cannot form a new one.
    for (size_t at; (at = want.find("@PORT@")) != std::string::npos;) want.replace(at, 6, port);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    CHECK(std::string(text) == want);
    // cJSON_Print allocates the text separately from the tree, so both have to be freed.
    cJSON_free(text);
    cJSON_Delete(array);
}

// Replaces the back-end functions with ones that hand out the fake device, starts Xv twice, and
// counts how often the device is given back.
TEST_CASE("Xv starts on the visual list while on, through the back-ends", "[render][xv]") {
    CoreScreen core;
    // The device and the counter are static because the lambdas below capture nothing and can
    // reach only such variables. Both are set again at the start of each run.
    static XvAdaptorDesc device;
    device = OverlayLike();
    static int released = 0;
    released = 0;
    // The back-ends are shared by the whole program, so the earlier ones are kept and put back at
    // the end.
    const XvBackends saved = GetXvBackends();
    XvBackends b;
    b.overlayDevices = [] { return &device; };
    b.releaseOverlay = [](XvAdaptorDesc*) { ++released; };
    SetXvBackends(b);
    XvInitOverlayAdaptors();
    XvInitCaptureAdaptors();
    CHECK(XvQueryAdaptors(core.screen()).size() == 1);
    // A second visual list builds nothing more.
    XvInitOverlayAdaptors();
    CHECK(XvQueryAdaptors(core.screen()).size() == 1);
    XvReleaseAdaptorDevices();
    // One release for the one device, although the overlay adaptors were initialised twice.
    CHECK(released == 1);
    SetXvBackends(saved);
}

namespace {

// A camera of the test: picture controls 0-9 with ranges, frames from its own thread.
struct DoubleCamera {
    // delivers is a plain bool that the frame thread reads, so a test changes it only while the
    // camera is stopped. With delivers off, the thread runs but hands over no frames.
    bool procAmp = true, delivers = true;
    int32_t values[10] = {};
    // The property set last; -1 means none yet, since properties start at 0.
    int32_t lastSet = -1;
    // The video's window: shows asked for (the last one's place), hides, and whether a show fails.
    int shows = 0, hides = 0;
    void* owner = nullptr;
    int place[4] = {};
    bool showFails = false;
    // Atomic because the test's thread clears it while the frame thread polls it.
    std::atomic<bool> running{false};
    std::thread thread;
    // Goes up by one for each frame and wraps after 255, so which shade a test sees depends on the
    // frame it caught.
    uint8_t shade = 0;
    static constexpr int W = 4, H = 3;

    // Gives the capture code a record of callbacks that find their way back through self. The
    // record holds this object's address, so the DoubleCamera must stay where it is while the
    // record is in use.
    CaptureCamera camera() {
        CaptureCamera c;
        c.name = procAmp ? "Double Camera" : "Plain Camera";
        c.streamWidth = W;
        c.streamHeight = H;
        c.hasProcAmp = procAmp;
        c.self = this;
        // The limits depend on the property, which shows a mixed-up index at once: property 9 runs
        // from -9 to 109.
        c.range = [](void*, int property, int32_t* lo, int32_t* hi, int32_t* def) {
            *lo = -property;
            *hi = 100 + property;
            *def = 50;
            return true;
        };
        c.get = [](void* self, int property, int32_t* value) {
            if (property == 9) return false;  // gain cannot be read
            *value = static_cast<DoubleCamera*>(self)->values[property];
            return true;
        };
        c.set = [](void* self, int property, int32_t value) {
            auto* d = static_cast<DoubleCamera*>(self);
            d->values[property] = value;
            d->lastSet = property;
            return true;
        };
        // Frames come from a thread of their own, so the sink is called while the caller may
        // already be waiting for a frame.
        c.startFrames = [](void* self, CaptureFrameSink sink, void* context) {
            auto* d = static_cast<DoubleCamera*>(self);
            // Set before the thread starts; otherwise its loop could find the flag still false and
            // end at once.
            d->running = true;
            // The captures are by value because the thread goes on after startFrames has returned
            // and its parameters are gone.
            d->thread = std::thread([d, sink, context] {
                // Rows of 12 bytes (4 pixels), bottom-up; every byte of a frame the same shade.
                std::vector<uint8_t> frame(size_t(12) * H);
                while (d->running) {
                    if (d->delivers) {
                        ++d->shade;
                        std::fill(frame.begin(), frame.end(), d->shade);
                        frame[0] = 0x11;  // bottom row, first pixel: blue
                        sink(context, 0.5, frame.data(), frame.size());
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            return true;
        };
        // Clears the flag and then waits for the thread, so the sink and its context are not used
        // after this returns. The joinable test lets it be called without a start or twice.
        c.stopFrames = [](void* self) {
            auto* d = static_cast<DoubleCamera*>(self);
            d->running = false;
            if (d->thread.joinable()) d->thread.join();
        };
        c.showVideo = [](void* self, void* native, int x, int y, int width, int height) -> uint32_t {
            auto* d = static_cast<DoubleCamera*>(self);
            // Counted before the failure check, so a refused show raises shows but leaves owner
            // and place as they were.
            ++d->shows;
            if (d->showFails) return 0x80040218;
            d->owner = native;
            d->place[0] = x, d->place[1] = y, d->place[2] = width, d->place[3] = height;
            return 0;
        };
        c.hideVideo = [](void* self) { ++static_cast<DoubleCamera*>(self)->hides; };
        return c;
    }
};

// The enumerate hooks capture nothing, so they reach the cameras through this array and
// CameraCount.
DoubleCamera* Cameras[2] = {};

// XvInitCaptureAdaptors at the capture back-end's verbosity; what it logged.
std::string InitCaptureAdaptorsLogged() {
    // Static so that the sink, a lambda without captures, can append to it. It is emptied on each
    // call, and the caller gets a copy.
    static std::string logged;
    logged.clear();
    const LogSinkFn savedSink = LogSink.load();
    LogSink = [](const char* text, int64_t length) { logged.append(text, size_t(length)); };
    // The verbosity is raised just for the call, so the lines the tests look for are written, and
    // is set to 0 afterwards.
    XvVerbosity = 2;
    XvInitCaptureAdaptors();
    XvVerbosity = 0;
    LogSink = savedSink;
    return logged;
}
int CameraCount = 0;

// A core screen with up to two cameras: the first has picture controls, the second has none. The
// destructor puts the earlier hooks and the still wait back for the tests that follow.
struct CameraScene {
    CoreScreen core{320, 200};
    DoubleCamera withControls, plain;
    // Initialised before the constructor's body runs, so it holds the hooks from before the test's
    // own are installed.
    CaptureDeviceHooks saved = GetCaptureDeviceHooks();
    explicit CameraScene(int count = 2) {
        // Has to be set before the hooks are called, because camera() takes the name and the
        // controls flag from it.
        plain.procAmp = false;
        Cameras[0] = &withControls;
        Cameras[1] = &plain;
        CameraCount = count;
        CaptureDeviceHooks hooks;
        hooks.enumerate = [](CaptureCamera* out, int max, CaptureFailureSink) {
            int n = 0;
            for (; n < CameraCount && n < max; ++n) out[n] = Cameras[n]->camera();
            return n;
        };
        SetCaptureDeviceHooks(hooks);
        // The wait for a still is cut from 3000 to 300, so the test in which no frame arrives does
        // not take long.
        SetStillWait(300);
        // Comes last, since it calls the enumerate hook and so needs the cameras, their count and
        // the hooks in place.
        XvInitCaptureAdaptors();
    }
    ~CameraScene() {
        SetCaptureDeviceHooks(saved);
        SetStillWait(3000);
    }
    XvAdaptorRecord* adaptor(size_t i) { return XvQueryAdaptors(core.screen()).at(i); }
};

}  // namespace

// One section runs without hooks for cameras, the other with two cameras and checks how their
// controls appear as attributes.
TEST_CASE("Capture adaptors from the platform's cameras", "[render][xv][capture]") {
    SECTION("a machine without cameras has no capture adaptor") {
        CoreScreen core;
        const std::string logged = InitCaptureAdaptorsLogged();
        CHECK(XvQueryAdaptors(core.screen()).empty());
        CHECK(logged.find("Xv Error - No capture device was detected.\n") != std::string::npos);
    }
    SECTION("picture controls as port attributes") {
        CameraScene s;
        REQUIRE(XvQueryAdaptors(s.core.screen()).size() == 2);
        // The list is built head first: the camera found last is the first adaptor.
        XvAdaptorRecord* controls = s.adaptor(1);
        CHECK(controls->name == "Double Camera");
        CHECK(controls->description->kind == 1);
        REQUIRE(controls->attributes.size() == 10);
        // The ten attributes follow the camera's properties 0 to 9 in order, so the last one has
        // the limits -9 and 109 of property 9.
        CHECK(controls->attributes[9].name == "XV_GAIN");
        CHECK(controls->attributes[9].minimum == -9);
        CHECK(controls->attributes[9].maximum == 109);
        const uint32_t port = controls->baseId;
        // Attribute numbers start at 1 and properties at 0, so attribute 4 sets property 3.
        REQUIRE(Send(Bytes().u8(3).u8(4).zeros(3).u32(77).u32(port)) == Success);
        CHECK(s.withControls.lastSet == 3);
        CHECK(s.withControls.values[3] == 77);
        // With ten attributes, 11 and 0 are the first numbers outside the range on either side.
        CHECK(Send(Bytes().u8(3).u8(11).zeros(3).u32(1).u32(port)) == BadMatch);
        CHECK(Send(Bytes().u8(3).u8(0).zeros(3).u32(1).u32(port)) == BadMatch);
        // Without controls: no attributes, setting one answers BadMatch.
        XvAdaptorRecord* plain = s.adaptor(0);
        CHECK(plain->attributes.empty());
        CHECK(Send(Bytes().u8(3).u8(1).zeros(3).u32(5).u32(plain->baseId)) == BadMatch);
        // A control that cannot be read is sent as its minimum.
        int32_t value = -1;
        XvPortPrivate* priv = &controls->ports[0]->priv;
        // Attribute 10 is property 9, the one the camera refuses to read. The call still answers
        // Success, and the 0 in value has replaced the -1 put there beforehand.
        CHECK(controls->description->ops.getPortAttribute(s.core.screen(), 10, &value, priv) == Success);
        CHECK(value == 0);
    }
}

// Lets the enumerate hook report a failed step and then hand out cameras or none. The log must
// name the step, the cameras handed out must still become adaptors, and each must be released.
TEST_CASE("The capture back-end's failures and its cameras' release", "[render][xv][capture]") {
    // Static so that the hooks, which capture nothing, can read the step and count the releases.
    static CaptureFailure step;
    static int releases;
    struct Case {
        CaptureFailure step;
        int cameras;
        const char* line;
        // Whether the general line about no device is expected as well as the step's own line.
        bool noDeviceLine;
    };
    // Without cameras, a failed enumerator logs its own line alone, while a failed grabber filter
    // also brings the general line. The last two rows fail in one step and still deliver a camera.
    // The 0xlx of the bind line is compared as it stands.
    const Case cases[] = {
        {CaptureFailure::DeviceEnumerator, 0,
         "Xv Error - Failed to create the device enumerator. Error Code 0x80040154\n", false},
        {CaptureFailure::ClassEnumerator, 0,
         "Xv Error - Failed to create the class enumerator. Error Code 0x80040154\n", false},
        {CaptureFailure::GrabberFilter, 0, "Xv Error - Couldn't get grabber filter. Error Code 0x80040154\n", true},
        {CaptureFailure::BindFilter, 1, "Xv Error - Couldn't bind moniker to filter. Object 0xlx\n", false},
        {CaptureFailure::RenderCapture, 1, "Xv Error - Couldn't render capture stream. Error Code 0x80040154\n", false},
    };
    for (const Case& c : cases) {
        CAPTURE(int(c.step));
        // Declared outside the inner block, so the camera is still there when the screen's end
        // releases it.
        DoubleCamera camera;
        Cameras[0] = &camera;
        CameraCount = c.cameras;
        step = c.step;
        releases = 0;
        const CaptureDeviceHooks saved = GetCaptureDeviceHooks();
        CaptureDeviceHooks hooks;
        // The failure is reported before the cameras are filled in, so one call can give both an
        // error line and a usable camera.
        hooks.enumerate = [](CaptureCamera* out, int, CaptureFailureSink failed) {
            failed(step, 0x80040154);
            for (int n = 0; n < CameraCount; ++n) {
                out[n] = Cameras[n]->camera();
                out[n].release = [](void*) { ++releases; };
            }
            return CameraCount;
        };
        SetCaptureDeviceHooks(hooks);
        {
            // The inner block ends the screen before the releases are counted; inside it the count
            // would come too early.
            CoreScreen core;
            const std::string logged = InitCaptureAdaptorsLogged();
            CHECK(logged.find(c.line) != std::string::npos);
            CHECK((logged.find("Xv Error - No capture device was detected.\n") != std::string::npos) == c.noDeviceLine);
            CHECK(XvQueryAdaptors(core.screen()).size() == size_t(c.cameras));
        }
        // The screen's end gives each camera back once.
        CHECK(releases == c.cameras);
        SetCaptureDeviceHooks(saved);
    }
}

// Puts one frame from the running camera into a window, checks its orientation and colours, then
// repeats the still with a camera that delivers nothing.
TEST_CASE("Still frames from the camera's thread", "[render][xv][capture]") {
    CameraScene s(1);
    int error = 0;
    WindowRecord* w = CreateXWindow(0x2000, s.core.root(), 10, 10, 40, 30, 0, 1, s.core.visual24(), &error);
    REQUIRE(w);
    REQUIRE(AddResource(0x2000, ResourceTypeWindow, w));
    MapWindow(w);
    XvAdaptorRecord* a = s.adaptor(0);
    XvPortPrivate* port = &a->ports[0]->priv;
    // Set by hand, as if the port were already on the window, so that the still has something to
    // take it off from.
    port->drawable = w;
    // The description's own operation, called directly further down to see the device's answer
    // without the port function around it.
    const auto still = a->description->ops.putStill;
    REQUIRE(still);
    GCRecord* gc = s.core.NewGC(24, 0, {});
    // The GC is checked against the window before use, because the still is drawn through it.
    ValidateGCForDrawable(&w->drawable, gc);
    REQUIRE(XvPortPutStill(&w->drawable, a->ports[0], gc, {0, 0, 4, 3}, {5, 5, 4, 3}, false) == Success);
    CHECK(port->drawable == nullptr);
    port->drawable = w;
    // Bottom-up rows: the frame's first pixel is the window's bottom-left one (blue 0x11).
    const uint32_t bottomLeft = s.core.Pixel(&w->drawable, 5, 7);
    // The shade is taken from the red byte, since it is unknown which frame was caught and the
    // blue byte of this pixel was replaced by 0x11.
    const uint32_t shade = bottomLeft >> 16;
    CHECK((bottomLeft & 0xff) == 0x11);
    // Multiplying by 0x010101 repeats the shade in the three colour bytes: 5 becomes 0x050505. The
    // pixels checked are in the top row, at its second and its last column, 5 + 4 - 1 = 8.
    CHECK(s.core.Pixel(&w->drawable, 6, 5) == shade * 0x010101u);
    CHECK(s.core.Pixel(&w->drawable, 8, 5) == shade * 0x010101u);
    // The still has stopped the camera's thread before returning, which also makes it possible to
    // change delivers below.
    CHECK_FALSE(s.withControls.running);

    // No frame arrives: nothing is copied and the still fails.
    s.withControls.delivers = false;
    const uint32_t before = s.core.Pixel(&w->drawable, 20, 20);
    CHECK(still(s.core.screen(), 0, 0, 25, 25, 4, 3, 4, 3, nullptr, port) == BadMatch);
    CHECK(s.core.Pixel(&w->drawable, 20, 20) == before);
    RemoveResource(0x2000, 0);
}

// Follows the camera's shows as the native window, the window mode and the stop change, and checks
// that an unchanged put does not show the video again.
TEST_CASE("The camera's video in a child window of the X window's native window", "[render][xv][capture]") {
    CameraScene s(1);
    int error = 0;
    WindowRecord* top = CreateXWindow(0x2000, s.core.root(), 20, 30, 200, 150, 0, 1, s.core.visual24(), &error);
    REQUIRE(top);
    REQUIRE(AddResource(0x2000, ResourceTypeWindow, top));
    WindowRecord* child = CreateXWindow(0x2001, top, 10, 5, 100, 80, 0, 1, s.core.visual24(), &error);
    REQUIRE(child);
    REQUIRE(AddResource(0x2001, ResourceTypeWindow, child));
    MapWindow(top);
    MapWindow(child);
    // Stand for two native windows; just their addresses are compared.
    int nativeA = 0, nativeB = 0;
    child->hwnd = &nativeA;
    XvAdaptorRecord* a = s.adaptor(0);
    DoubleCamera& camera = s.withControls;
    GCRecord* gc = s.core.NewGC(24, 0, {});
    ValidateGCForDrawable(&child->drawable, gc);
    // The same put each time, so a difference between two calls comes from what changed around
    // them.
    auto put = [&] { return XvPortPutVideo(&child->drawable, a->ports[0], gc, {0, 0, 64, 48}, {4, 6, 64, 48}, false); };

    REQUIRE(put() == Success);
    CHECK(camera.shows == 1);
    CHECK(camera.owner == &nativeA);
    // The destination relative to the X window.
    CHECK(std::vector<int>(camera.place, camera.place + 4) == std::vector<int>{4, 6, 64, 48});
    // The same window and native window again: nothing.
    REQUIRE(put() == Success);
    CHECK(camera.shows == 1);
    // Another native window: shown again. In the X window manager's mode the place is relative
    // to the top-level.
    child->hwnd = &nativeB;
    // The mode is global, so it is saved, changed for a single put and restored at once.
    const int32_t mode = ::WindowMode;
    ::WindowMode = 2;
    REQUIRE(put() == Success);
    ::WindowMode = mode;
    CHECK(camera.shows == 2);
    CHECK(camera.owner == &nativeB);
    // The child is at 10, 5 in the top-level window and the destination at 4, 6 in the child,
    // which gives 14, 11.
    CHECK(std::vector<int>(camera.place, camera.place + 2) == std::vector<int>{14, 11});
    // Stop hides it; the next put shows it again, and a failing show answers 5.
    CHECK(a->description->ops.stopVideo(s.core.screen(), &a->ports[0]->priv, 0) == Success);
    CHECK(camera.hides == 1);
    camera.showFails = true;
    // The answer is 5 whatever code the camera gave for the failure, and the attempt is still
    // counted as the third show.
    CHECK(put() == 5);
    CHECK(camera.shows == 3);
    RemoveResource(0x2000, 0);
}

namespace {

// The display driver the overlay back-end sees: objects are records that remember their release.
struct FakeObject {
    // Releasing sets a flag and frees nothing, so a test can still look at an object after the
    // back-end has let it go.
    bool released = false;
    // Virtual because the driver owns its objects through pointers to this base.
    virtual ~FakeObject() = default;
};
struct FakeSurface : FakeObject {
    uint32_t fourcc = 0;
    int32_t width = 0, height = 0, pitch = 0;
    std::vector<uint8_t> pixels;
    // lost is what the driver reports until a restore clears it; with restoreFails the restore is
    // refused and the surface stays lost.
    bool lost = false, restoreFails = false;
};
struct FakeClipper : FakeObject {
    void* window = nullptr;
};
struct FakeControl : FakeObject {
    // The settings in the order they were made, each a flag and a value.
    std::vector<std::pair<uint32_t, int32_t>> sets;
};
struct FakeBlit {
    OverlayRect destination, source;
    FakeSurface* surface;
    void* window;
};

// Holds what the back-end is told about the display, what it created and what it drew. Tests set
// the failure fields before a put and read the lists after it.
struct FakeDriver {
    int loadResult = 0;
    std::vector<OverlayDeviceInfo> devices;
    std::vector<bool> openedWithGuid;
    OverlayCaps caps;
    std::vector<uint32_t> fourccs;
    bool colorControls = true;
    int32_t primaryWidth = 1024, primaryHeight = 768;
    int32_t clientX = 300, clientY = 200;
    FakeObject ddraw;
    FakeSurface* primary = nullptr;
    // Owns the objects made through Make until the driver goes; the other pointers in here only
    // refer to them.
    std::vector<std::unique_ptr<FakeObject>> made;
    // In order of creation, so the last one is the surface in use.
    std::vector<FakeSurface*> offscreen;
    FakeClipper* attached = nullptr;  // clipping the primary surface now
    std::vector<FakeBlit> blits;
    int hides = 0;
    // Codes returned by the operation named, 0 for success. The lock's code is used only while
    // lockFailures is above 0.
    uint32_t lockFailure = 0, unlockFailure = 0, blitFailure = 0;
    int lockFailures = 0;  // how many locks fail with lockFailure
};
// The hooks capture nothing and reach the driver through this pointer, so it must be set while
// they are installed.
FakeDriver* Fake = nullptr;

// Creates an object, keeps it in made and returns a pointer to it. The pointer stays valid when
// the vector grows, because the vector holds owning pointers and not the objects.
template <typename T>
T* Make() {
    Fake->made.push_back(std::make_unique<T>());
    return static_cast<T*>(Fake->made.back().get());
}

OverlayDriverHooks FakeHooks() {
    OverlayDriverHooks h;
    h.load = [] { return Fake->loadResult; };
    h.enumerate = [](std::vector<OverlayDeviceInfo>* out) { *out = Fake->devices; };
    h.open = [](const uint8_t* guid, OverlayStep*, uint32_t*) -> void* {
        // Notes whether a GUID was given, which tells a listed device from the primary display
        // driver opened without one.
        Fake->openedWithGuid.push_back(guid != nullptr);
        return &Fake->ddraw;
    };
    // A fixed offset of 5, 7 that the back-end has to take off the destination of a blit.
    h.monitorOffset = [](void*, int32_t* x, int32_t* y) {
        *x = 5;
        *y = 7;
        return true;
    };
    h.caps = [](void*, OverlayCaps* out) {
        *out = Fake->caps;
        return 0u;
    };
    h.fourCCs = [](void*, std::vector<uint32_t>* out) {
        *out = Fake->fourccs;
        return 0u;
    };
    h.createPrimary = [](void*, void** surface, int32_t* w, int32_t* hh) {
        Fake->primary = Make<FakeSurface>();
        *surface = Fake->primary;
        *w = Fake->primaryWidth;
        *hh = Fake->primaryHeight;
        return 0u;
    };
    h.createOffscreen = [](void*, uint32_t fourcc, int32_t w, int32_t hh, void** surface) {
        FakeSurface* s = Make<FakeSurface>();
        s->fourcc = fourcc;
        s->width = w;
        s->height = hh;
        const bool planar = fourcc == I420 || fourcc == 0x32315659;
        // A packed pitch of four bytes a pixel is wider than a YUY2 row, so a copy that ignored
        // the pitch would put its second row in the wrong place.
        s->pitch = planar ? w : w * 4;
        // Filled with 0xEE, so bytes the copy did not write can be told from image data.
        s->pixels.assign(size_t(s->pitch) * hh * 2, 0xEE);
        Fake->offscreen.push_back(s);
        *surface = s;
        return 0u;
    };
    h.createClipper = [](void*, void** clipper) {
        *clipper = Make<FakeClipper>();
        return 0u;
    };
    h.colorControl = [](void*, void** control) {
        if (!Fake->colorControls) return 0x80004002u;
        *control = Make<FakeControl>();
        return 0u;
    };
    h.isLost = [](void* s) { return static_cast<FakeSurface*>(s)->lost ? kOverlaySurfaceLost : 0u; };
    h.restore = [](void* s) {
        auto* surface = static_cast<FakeSurface*>(s);
        if (surface->restoreFails) return 1u;
        surface->lost = false;
        return 0u;
    };
    // Fails as many times as lockFailures says and then succeeds: with 1 the first lock fails and
    // a second one works.
    h.lock = [](void* s, OverlayLock* out) {
        if (Fake->lockFailures > 0) {
            --Fake->lockFailures;
            return Fake->lockFailure;
        }
        auto* surface = static_cast<FakeSurface*>(s);
        out->pixels = surface->pixels.data();
        out->pitch = surface->pitch;
        return 0u;
    };
    h.unlock = [](void*) { return Fake->unlockFailure; };
    // Remembers the clipper and its window until the detach, so each blit can record which window
    // it was clipped to at that moment.
    h.attachClipper = [](void* clipper, void* window, void*) {
        Fake->attached = static_cast<FakeClipper*>(clipper);
        Fake->attached->window = window;
        return 0u;
    };
    h.detachClipper = [](void*) { Fake->attached = nullptr; };
    h.blit = [](void*, const OverlayRect& d, void* s, const OverlayRect& src) {
        // A failing blit is not recorded, so the length of blits counts those that drew something.
        if (Fake->blitFailure) return Fake->blitFailure;
        Fake->blits.push_back(
            {d, src, static_cast<FakeSurface*>(s), Fake->attached ? Fake->attached->window : nullptr});
        return 0u;
    };
    h.hide = [](void*, void*) {
        ++Fake->hides;
        return 0u;
    };
    h.getColor = [](void* control, uint32_t flag, int32_t* value) {
        // Goes through the settings from oldest to newest, so the last value set for the flag
        // wins; if there is none, the value is left as it was.
        for (const auto& [f, v] : static_cast<FakeControl*>(control)->sets)
            if (f == flag) *value = v;
        return 0u;
    };
    h.setColor = [](void* control, uint32_t flag, int32_t value) {
        static_cast<FakeControl*>(control)->sets.emplace_back(flag, value);
        return 0u;
    };
    h.release = [](void* object) { static_cast<FakeObject*>(object)->released = true; };
    h.clientOrigin = [](int32_t* x, int32_t* y) {
        *x = Fake->clientX;
        *y = Fake->clientY;
        return true;
    };
    return h;
}

// The fake driver installed for the test's life; the devices it describes freed at the end.
struct OverlayDriverScope {
    FakeDriver driver;
    XvAdaptorDesc* devices = nullptr;
    OverlayDriverScope() {
        Fake = &driver;
        SetOverlayDriverHooks(FakeHooks());
        // One device that is not the primary, with a GUID starting 1, 2, 3, so the back-end opens
        // it by GUID.
        driver.devices = {OverlayDeviceInfo{"Display One", false, {1, 2, 3}, &driver}};
    }
    XvAdaptorDesc* Enumerate() {
        // The head of the list is kept because the destructor frees the devices from it.
        devices = EnumOverlayDevices();
        return devices;
    }
    ~OverlayDriverScope() {
        while (XvAdaptorDesc* d = devices) {
            // The next device is read before this one is freed, as the link is part of it.
            devices = d->next;
            FreeOverlayDevice(d);
        }
        // The hooks go after the devices, because freeing a device may still call them to release
        // its objects.
        SetOverlayDriverHooks(OverlayDriverHooks{});
        Fake = nullptr;
    }
};

constexpr uint32_t YV12 = 0x32315659, UYVY = 0x59565955;

}  // namespace

TEST_CASE("Overlay devices: one adaptor each, with a port when the device overlays or blits FourCCs", "[render][xv]") {
    // A port needs one of the overlay, FourCC overlay or FourCC blit capabilities. The images come
    // from the driver's FourCC list, and only with FourCC blits, so the first row has a port but
    // no image although YUY2 is listed.
    struct Case {
        const char* name;
        uint32_t caps;
        std::vector<uint32_t> fourccs;
        size_t ports;
        std::vector<uint32_t> images;
    } cases[] = {
        {"overlay without FourCC blits: no images", kCapsOverlay, {YUY2}, 1, {}},
        {"YUV overlay", kCapsOverlayFourCC, {}, 1, {}},
        {"FourCC blits: built-in images and an id-only one",
         kCapsBltFourCC,
         {YUY2, I420, 0x44434241},
         1,
         {YUY2, I420, 0x44434241}},
        {"neither: no port, so no adaptor", 0, {YUY2}, 0, {}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        OverlayDriverScope scope;  // outlives the screen's adaptors
        CoreScreen core;
        scope.driver.caps.caps = c.caps;
        scope.driver.fourccs = c.fourccs;
        XvAdaptorDesc* d = scope.Enumerate();
        REQUIRE(d);
        CHECK(d->next == nullptr);
        CHECK(d->name == "Display One");
        CHECK(d->type == 0x20011);
        CHECK(d->kind == 0);
        CHECK(d->encodings.size() == 1);
        CHECK(std::string(d->encodings[0].name) == "XV_IMAGE");
        CHECK(d->formats.size() == 5);
        CHECK(d->ports.size() == c.ports);
        REQUIRE(d->attributes.size() == 7);
        for (int i = 0; i < 7; ++i) {
            CHECK(d->attributes[i].number == i + 1);
            CHECK(d->attributes[i].flags == 3);
            CHECK(d->attributes[i].maximum == -1);
        }
        REQUIRE(d->images.size() == c.images.size());
        for (size_t i = 0; i < c.images.size(); ++i) CHECK(d->images[i].id == c.images[i]);
        // Of the rows, only the FourCC blit one has three images. Its last id matches no built-in
        // format, so the image carries the id and no further description.
        if (c.images.size() == 3) {
            CHECK(d->images[0].bitsPerPixel == 16);  // YUY2 as built in
            CHECK(d->images[2].bitsPerPixel == 0);   // unknown: the id alone
        }
        // A device without a port is still enumerated; it is the registration that turns it down.
        CHECK(XvRegisterAdaptors(core.screen(), d, 1) == (c.ports == 1));
    }
}

// Enumerates twice with one driver: first with the primary and a second device, then with the
// primary alone.
TEST_CASE("Overlay devices: the primary display driver stands in only when nothing else was found", "[render][xv]") {
    OverlayDriverScope scope;
    scope.driver.caps.caps = kCapsOverlay;
    const OverlayDeviceInfo primary{"Display", true, {}, nullptr};
    scope.driver.devices = {primary, OverlayDeviceInfo{"Second", false, {9}, nullptr}};
    XvAdaptorDesc* d = scope.Enumerate();
    REQUIRE(d);
    CHECK(d->name == "Second");
    CHECK(d->next == nullptr);
    // One open, with a GUID: the primary was passed over without being opened.
    CHECK(scope.driver.openedWithGuid == std::vector<bool>{true});
    FreeOverlayDevice(d);
    // The device was freed just above, so the scope must forget it or its destructor would free it
    // again.
    scope.devices = nullptr;
    scope.driver.devices = {primary};
    scope.driver.openedWithGuid.clear();
    d = scope.Enumerate();
    REQUIRE(d);
    CHECK(d->name == "Primary Display Driver");
    CHECK(scope.driver.openedWithGuid == std::vector<bool>{false});
    // No library, or one without its entries: no devices.
    for (int failure : {1, 2, 3}) {
        scope.driver.loadResult = failure;
        // Called directly and not through the scope, which still holds the primary's device and
        // has to free it at the end.
        CHECK(EnumOverlayDevices() == nullptr);
    }
}

namespace {

// A scene with the fake driver's one device registered as the overlay adaptor.
struct OverlayScene {
    // Declared before the scene, so it is destroyed after it: the screen's adaptors refer to
    // devices and a driver that this member owns.
    OverlayDriverScope scope;
    Scene scene;
    XvAdaptorRecord* adaptor = nullptr;
    WindowRecord* win = nullptr;
    int hwnd = 0;  // stands for the window's native window
    explicit OverlayScene(std::vector<uint32_t> fourccs = {YUY2, I420, UYVY, YV12}) {
        // The capabilities and FourCCs are read during the enumeration below, so they have to be
        // set first.
        scope.driver.caps.caps = kCapsOverlay | kCapsBltFourCC;
        scope.driver.fourccs = fourccs;
        REQUIRE(XvRegisterAdaptors(scene.core.screen(), scope.Enumerate(), 1));
        // The scene has already registered its own fake adaptor, so the overlay one is the last.
        adaptor = XvQueryAdaptors(scene.core.screen()).back();
        win = scene.window(0x2000, 10, 20, 200, 150);
        win->hwnd = &hwnd;
        ::WindowMode.store(0);
    }
    // The constructor switches the window mode to 0; it goes back to 1 for the tests that follow.
    ~OverlayScene() { ::WindowMode.store(1); }
    uint32_t port() const { return adaptor->baseId; }
    // A put of a w x h image of the id at (x, y) of the window, its bytes numbered.
    uint8_t Put(uint32_t id, int w, int h, int x = 0, int y = 0, int dw = 0, int dh = 0) {
        // A destination size of 0 stands for the image's own size, so puts are unscaled unless
        // asked otherwise.
        Bytes b = PutImage(0x2000, port(), scene.gcId, x, y, dw ? dw : w, dh ? dh : h, id, w, h);
        // The image data starts after the 38 bytes of header. Numbering the bytes makes each row's
        // content differ from its neighbours'.
        for (size_t i = 38; i < b.bytes.size(); ++i) b.bytes[i] = uint8_t(i * 7);
        // Kept so that a test can compare the surface with what was sent.
        data.assign(b.bytes.begin() + 38, b.bytes.end());
        return Send(b);
    }
    std::vector<uint8_t> data;
};

}  // namespace

// Checks the rows, the blit's boxes and its clipping for one put, then when the surface is reused
// or replaced, the chroma position, and a destination off the screen.
TEST_CASE("Overlay put image: the image's rows in a surface of its FourCC, blitted onto the primary", "[render][xv]") {
    OverlayScene s;
    FakeDriver& f = s.scope.driver;
    REQUIRE(s.Put(YUY2, 64, 48) == Success);
    REQUIRE(f.offscreen.size() == 1);
    FakeSurface* surface = f.offscreen[0];
    CHECK(surface->fourcc == YUY2);
    CHECK(surface->width == 100);  // at least 100 x 100
    CHECK(surface->height == 100);
    for (int row = 0; row < 48; ++row) {
        INFO(row);
        // A row of 64 YUY2 pixels has 128 bytes in the message, while the surface's rows are its
        // own pitch of 400 apart.
        REQUIRE(std::equal(s.data.begin() + row * 128, s.data.begin() + (row + 1) * 128,
                           surface->pixels.begin() + row * surface->pitch));
    }
    CHECK(surface->pixels[size_t(48) * surface->pitch] == 0xEE);  // nothing below the image
    REQUIRE(f.blits.size() == 1);
    // The window's screen box, less the monitor's offset, on the main window's client origin.
    const OverlayRect dst = f.blits[0].destination, src = f.blits[0].source;
    // With the window at 10, 20, the offset 5, 7 and the client origin 300, 200, the box is 305,
    // 213 to 369, 261.
    CHECK((std::vector<int>{dst.left, dst.top, dst.right, dst.bottom} ==
           std::vector<int>{10 - 5 + 300, 20 - 7 + 200, 10 - 5 + 300 + 64, 20 - 7 + 200 + 48}));
    CHECK((std::vector<int>{src.left, src.top, src.right, src.bottom} == std::vector<int>{0, 0, 64, 48}));
    CHECK(f.blits[0].window == &s.hwnd);
    CHECK(f.attached == nullptr);  // the clipper left the primary after the blit

    // The steps build on each other: each is judged against the surface the step before it left,
    // so their order matters. One surface is kept at a time, which is why going back to YUY2 makes
    // a new one.
    struct Step {
        const char* name;
        uint32_t id;
        int w, h;
        bool newSurface;
    } steps[] = {
        {"smaller: reused", YUY2, 32, 32, false},
        {"larger than the surface: made anew", YUY2, 160, 120, true},
        {"another FourCC: made anew", I420, 64, 48, true},
        {"and back: anew again", YUY2, 64, 48, true},
    };
    for (const Step& step : steps) {
        INFO(step.name);
        const size_t before = f.offscreen.size();
        // Taken before the put, and still readable after its release because the driver keeps the
        // object.
        FakeSurface* old = f.offscreen.back();
        REQUIRE(s.Put(step.id, step.w, step.h) == Success);
        CHECK(f.offscreen.size() == before + (step.newSurface ? 1 : 0));
        CHECK(old->released == step.newSurface);
        CHECK(f.offscreen.back()->fourcc == step.id);
        CHECK(f.blits.back().source.right == step.w);
    }
    // Planar: the chroma planes follow the luma plane at half pitch.
    REQUIRE(s.Put(I420, 64, 48) == Success);
    FakeSurface* planar = f.offscreen.back();
    // In the surface the first chroma plane starts after pitch x height, 100 x 100 = 10000 bytes,
    // because the surface is at least 100 high and wide. In the message it starts after 64 x 48 =
    // 3072 bytes, and its first row has 32.
    const size_t chroma = size_t(planar->pitch) * planar->height;
    CHECK(std::equal(s.data.begin() + 64 * 48, s.data.begin() + 64 * 48 + 32, planar->pixels.begin() + chroma));

    // A destination off the primary surface draws nothing and answers 0.
    f.clientX = -5000;
    // With the origin at -5000 the box runs from -4995 to -4931 across, wholly left of the primary
    // surface.
    const size_t blits = f.blits.size();
    CHECK(s.Put(I420, 64, 48) == Success);
    CHECK(f.blits.size() == blits);
}

// Each row makes one good put, arranges a loss or failure and puts again. Loss of a surface
// answers Success even when the frame is dropped, while a failing unlock or any other blit failure
// answers BadAlloc.
TEST_CASE("Overlay put image: lost surfaces are restored, failures drop the frame or answer BadAlloc", "[render][xv]") {
    struct Case {
        const char* name;
        bool primaryLost, primaryRestoreFails, surfaceLost;
        uint32_t lockFailure;
        // How often the lock fails: 1 is cured by the second lock after a restore, 2 makes that
        // one fail as well.
        int lockFailures;
        uint32_t unlockFailure, blitFailure;
        uint8_t result;
        int blits;  // made by the put
    } cases[] = {
        {"nothing lost", false, false, false, 0, 0, 0, 0, Success, 1},
        {"primary lost and restored", true, false, false, 0, 0, 0, 0, Success, 1},
        {"primary lost for good: frame dropped", true, true, false, 0, 0, 0, 0, Success, 0},
        {"surface lost: restored, its old contents shown, then the frame", false, false, true, 0, 0, 0, 0, Success, 2},
        {"lock lost once: restored and locked again", false, false, false, kOverlaySurfaceLost, 1, 0, 0, Success, 1},
        {"lock lost twice: frame dropped", false, false, false, kOverlaySurfaceLost, 2, 0, 0, Success, 0},
        {"another lock failure: frame dropped", false, false, false, 0x80004005u, 1, 0, 0, Success, 0},
        {"unlock failure: BadAlloc", false, false, false, 0, 0, 0x80004005u, 0, BadAlloc, 0},
        {"blit failure: BadAlloc", false, false, false, 0, 0, 0, kOverlayInvalidRect, BadAlloc, 0},
        {"blit onto a lost surface: 0", false, false, false, 0, 0, 0, kOverlaySurfaceLost, Success, 0},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        // A new scene for each row, so a lost surface or a failure code does not carry over to the
        // next.
        OverlayScene s;
        FakeDriver& f = s.scope.driver;
        REQUIRE(s.Put(YUY2, 64, 48) == Success);  // primary and surface exist
        // The first put has already blitted, so only the blits made after this point are counted.
        const size_t before = f.blits.size();
        f.primary->lost = c.primaryLost;
        f.primary->restoreFails = c.primaryRestoreFails;
        f.offscreen.back()->lost = c.surfaceLost;
        f.lockFailure = c.lockFailure;
        f.lockFailures = c.lockFailures;
        f.unlockFailure = c.unlockFailure;
        f.blitFailure = c.blitFailure;
        CHECK(s.Put(YUY2, 64, 48) == c.result);
        CHECK(int(f.blits.size() - before) == c.blits);
    }
}

// Sets and reads colour controls through the port, follows the objects released by a stop, and
// ends with a device that has no colour controls.
TEST_CASE("Overlay attributes are the surface's colour controls 1-7; stop hides and, at exit, releases",
          "[render][xv]") {
    auto set = [](uint32_t port, int attribute, int32_t value) {
        return Send(Bytes().u8(3).u8(uint32_t(attribute)).zeros(3).u32(uint32_t(value)).u32(port));
    };
    {
        OverlayScene s;
        FakeDriver& f = s.scope.driver;
        // The surfaces are made on first use.
        REQUIRE(set(s.port(), 1, 40) == Success);
        REQUIRE(f.offscreen.size() == 1);
        CHECK(f.offscreen[0]->fourcc == YUY2);  // the device's first FourCC
        // 7 is the highest attribute; 8 and 0 below are the nearest numbers outside the range.
        REQUIRE(set(s.port(), 7, 1) == Success);
        CHECK(set(s.port(), 8, 1) == BadMatch);
        CHECK(set(s.port(), 0, 1) == BadMatch);
        XvPortPrivate* priv = &s.adaptor->ports[0]->priv;
        int32_t value = 0;
        REQUIRE(s.adaptor->description->ops.getPortAttribute(nullptr, 1, &value, priv) == Success);
        // The value comes back from the surface's colour control, where the first set stored it.
        CHECK(value == 40);
        CHECK(s.adaptor->description->ops.getPortAttribute(nullptr, 10, &value, priv) == BadMatch);

        REQUIRE(s.Put(YUY2, 64, 48) == Success);
        REQUIRE(Send(Bytes().u8(2).u32(0).u32(0x2000).u32(s.port())) == Success);
        CHECK(f.hides == 1);
        // Still the first surface: the put had the same FourCC and fitted into 100 x 100, so no
        // other was made.
        CHECK(f.offscreen[0]->released);
        int released = 0;
        // released is a bool, so the sum is the number of objects let go.
        for (const auto& object : f.made) released += object->released;
        CHECK(released == 3);  // the surface, its clipper and its colour control; the primary stays
    }
    {
        OverlayScene s;
        // Set before the first use, because that is when the surface asks for its colour control.
        // Attribute 1 is in range, so the BadMatch comes from the absent control.
        s.scope.driver.colorControls = false;
        CHECK(set(s.port(), 1, 40) == BadMatch);
    }
}
