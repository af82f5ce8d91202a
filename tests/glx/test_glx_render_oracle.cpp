// Every render opcode against its layout from Khronos' registry (GlxRenderLayouts.inc, generated
// by tools/glx/glxlayouts.py): a body is built with distinct values in each field, run through
// the Render walker in both byte orders, and the recorded GL call checked (entry, scalar values,
// pointers into the body with the values in local order); a command 4 bytes too long is refused.
#include <catch2/catch.hpp>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "GlxFixture.h"
#include "glx/GlxRender.h"

using namespace glxtest;
using namespace kvlc::glx;

namespace {

// Drives the Render decoder from a table of opcode layouts and checks the GL call that comes out.
// For a checked row, Build makes a body with a known value in each field, Dispatch sends it as one
// command, and the test compares the last recorded call with the layout, once per byte order.
// Build and the test each work out a field's value through AutoValue from its position j, so both
// loops must count fields alike, starting at 1. Refused rows need just their error status, and the
// end of the test compares row counts with the decoder's own size table.
struct FieldEntry {
    // Kind 'a' is an array that GL receives as a pointer into the body, 'h' is sent but is no GL
    // argument, and other kinds are scalar arguments. The type letter selects the size in Width
    // and the value in AutoValue.
    char kind, type;
    int offset, count;
    // Zero means the table fixes no value and AutoValue supplies one, except for kind 'h', which
    // is sent as it stands.
    uint64_t value;
};
struct LayoutEntry {
    int opcode;
    const char* names;
    // A nonzero pixel marks commands with a pixel header: kinds 1 and 2 need a body of at least 20
    // bytes, kind 3 of at least 36. A row with checked at 0 counts as covered but is not run.
    int refused, pixel, checked;
    std::vector<FieldEntry> fields;
};

// Braces do not protect commas from the preprocessor, so a field list arrives as several arguments
// and __VA_ARGS__ joins it again.
#define LAYOUT(op, names, refused, pixel, checked, ...) {op, names, refused, pixel, checked, __VA_ARGS__},
const std::vector<LayoutEntry> kLayouts = {
#include "GlxRenderLayouts.inc"
};
#undef LAYOUT

int Width(char t) {
    switch (t) {
        case 'b':
        case 'B': return 1;
        case 's':
        case 'S': return 2;
        case 'd': return 8;
        default: return 4;
    }
}

// The value of element k of field j, as the bits of its type.
uint64_t AutoValue(char t, int j, int k) {
    // Since j starts at 1, the first field begins at 16, and element 3 of field 2 gets 35. Up to
    // 16 elements fit before the numbers run into the next field's.
    int n = j * 16 + k;
    switch (t) {
        // Sign-extended to 64 bits; the comparison later masks it to the width of the type.
        case 'b': return uint64_t(int64_t(int8_t(-5 - n)));
        case 'B': return uint8_t(0xA0 + n);
        case 's': return uint64_t(int64_t(int16_t(-300 - n)));
        case 'S': return uint16_t(0x8001 + n);
        case 'i': return uint64_t(int64_t(-1000 - n));
        case 'u': return uint32_t(0x1100 + n);
        case 'f': {
            float v = 1.5f + float(n);
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            return bits;
        }
        default: {
            double v = 2.25 + n;
            uint64_t bits;
            std::memcpy(&bits, &v, 8);
            return bits;
        }
    }
}

// Writes the low bytes of v, which relies on a little-endian host. The 16-bit value 0x8011 becomes
// 11 80, or 80 11 when swapped. The body must already reach past offset.
void Put(std::vector<uint8_t>& body, int offset, char t, uint64_t v, bool swapped) {
    int w = Width(t);
    uint8_t bytes[8];
    std::memcpy(bytes, &v, 8);
    for (int k = 0; k < w; ++k) body[size_t(offset + k)] = swapped ? bytes[w - 1 - k] : bytes[k];
}

struct Built {
    std::vector<uint8_t> body;
    std::vector<std::vector<uint8_t>> arrays;  // expected bytes of each array field, local order
};

Built Build(const LayoutEntry& l, bool swapped) {
    int end = 0;
    // A field of three floats at offset 8 puts the end at 20. A scalar counts as one element even
    // if its count is 0.
    for (const auto& f : l.fields) end = std::max(end, f.offset + Width(f.type) * std::max(f.count, 1));
    if (l.pixel == 3) end = std::max(end, 36);
    if (l.pixel == 1 || l.pixel == 2) end = std::max(end, 20);
    Built b;
    // Rounds up to whole 4-byte units, so an end of 5 gives 8 bytes; the padding stays zero.
    b.body.assign(size_t((end + 3) / 4 * 4), 0);
    if (l.pixel) Put(b.body, l.pixel == 3 ? 32 : 16, 'i', 4, swapped);  // alignment
    int j = 0;
    for (const auto& f : l.fields) {
        ++j;
        if (f.kind == 'a') {
            std::vector<uint8_t> local(size_t(Width(f.type) * f.count));
            for (int k = 0; k < f.count; ++k) {
                uint64_t v = AutoValue(f.type, j, k);
                // Behind a pixel header the data stays in local order even for a swapped client,
                // because the test expects it to reach GL untouched. Other arrays are swapped here
                // and must arrive in local order.
                Put(b.body, f.offset + k * Width(f.type), f.type, v, swapped && l.pixel == 0);
                std::memcpy(&local[size_t(k * Width(f.type))], &v, size_t(Width(f.type)));
            }
            b.arrays.push_back(local);
        } else {
            Put(b.body, f.offset, f.type, f.kind == 'h' || f.value ? f.value : AutoValue(f.type, j, 0), swapped);
        }
    }
    return b;
}

// Eight bytes are a case of their own because shifting a 64-bit value by 64 is undefined.
uint64_t Mask(char t) { return Width(t) == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * Width(t))) - 1; }

// The entry the opcode must call: the one name of its alias group that names a slot.
std::string ExpectedEntry(const LayoutEntry& l) {
    std::set<std::string> group;
    std::string names = l.names;
    for (size_t at = 0; at < names.size();) {
        size_t end = names.find(' ', at);
        if (end == std::string::npos) end = names.size();
        group.insert(names.substr(at, end - at));
        at = end + 1;
    }
    std::string found;
    for (int s = 0; s < kGlSlotCount; ++s) {
        if (!group.count(kGlSlotNames[s])) continue;
        // The test searches for this word, so two slots of one alias group fail it instead of the
        // first one winning.
        if (!found.empty()) return "ambiguous: " + found + " " + kGlSlotNames[s];
        found = kGlSlotNames[s];
    }
    return found;
}

struct Run {
    int status;
    std::vector<RecordedCall> calls;
    // Points into the fixture's request buffer and owns nothing, so it has to be compared before
    // the next dispatch.
    uint8_t* body;
};

Run Dispatch(GlxFixture& fx, uint32_t tag, uint16_t opcode, std::vector<uint8_t> body, bool swapped, int extra = 0) {
    body.resize(body.size() + size_t(extra), 0);
    int status = fx.dispatch(RenderRequest(swapped, tag, {Command(swapped, opcode, body)}), swapped);
    // The body starts after the 4-byte request header, the 4-byte context tag and the 4-byte
    // command header.
    return {status, TheRecorder().calls, fx.request.data() + 12};
}

}  // namespace

TEST_CASE_METHOD(GlxFixture, "Every render opcode of the registry decodes as its layout in both byte orders") {
    uint32_t tag = enterContext(1);
    std::set<int> covered;
    int checked = 0;
    for (const LayoutEntry& l : kLayouts) {
        INFO("opcode " << l.opcode << " " << l.names);
        if (l.refused) {
            for (bool swapped : {false, true})
                CHECK(Dispatch(*this, tag, uint16_t(l.opcode), std::vector<uint8_t>(8, 0), swapped).status ==
                      GLXBadRenderRequest);
            continue;
        }
        // Unchecked rows are entered too, so that the search for unknown opcodes at the end passes
        // over them.
        covered.insert(l.opcode);
        if (!l.checked) continue;
        ++checked;
        std::string entry = ExpectedEntry(l);
        REQUIRE(entry.find("ambiguous") == std::string::npos);
        REQUIRE(!entry.empty());
        for (bool swapped : {false, true}) {
            INFO("swapped " << swapped);
            Built b = Build(l, swapped);
            Run run = Dispatch(*this, tag, uint16_t(l.opcode), b.body, swapped);
            REQUIRE(run.status == 0);
            // The number of calls expected ahead of the command's own, which must come last.
            size_t stores = l.pixel == 0 ? 0 : l.pixel == 1 ? 5 : l.pixel == 2 ? 6 : 8;
            REQUIRE(run.calls.size() == stores + 1);
            if (l.pixel > 1) {
                CHECK(run.calls[0].name() == "glPixelStorei");
                CHECK(run.calls[0].args[0] == 0x0CF0);
                CHECK(run.calls[0].args[1] == (swapped ? 1u : 0u));  // GL reverses the client's pixels
            }
            const RecordedCall& call = run.calls.back();
            CHECK(call.name() == entry);
            size_t arg = 0, array = 0;
            int j = 0;
            for (const auto& f : l.fields) {
                ++j;
                // A header field advances j, keeping the values in step with Build, but uses up no
                // GL argument.
                if (f.kind == 'h') continue;
                REQUIRE(arg < call.args.size());
                if (f.kind == 'a') {
                    uint8_t* p = call.pointer<uint8_t>(arg);
                    // The address itself must match: the array is converted in place, not in a
                    // copy.
                    CHECK(p == run.body + f.offset);
                    CHECK(std::memcmp(p, b.arrays[array].data(), b.arrays[array].size()) == 0);
                    ++array;
                } else {
                    uint64_t v = f.value ? f.value : AutoValue(f.type, j, 0);
                    CHECK((call.args[arg] & Mask(f.type)) == (v & Mask(f.type)));
                }
                ++arg;
            }
            CHECK(arg == call.args.size());
            // The same command 4 bytes longer than its layout is refused before anything runs.
            Run longer = Dispatch(*this, tag, uint16_t(l.opcode), Build(l, swapped).body, swapped, 4);
            CHECK(longer.status == kvlc::BadLength);
            CHECK(longer.calls.empty());
        }
    }
    // Every row but the six with decoders of their own (maps, vertex arrays, separable filters),
    // which the render tests check.
    CHECK(checked == 340);
    int rows = 0;
    // A row with a fixed size of 0 stands for no command; the others are the 340 checked above
    // plus the six with their own decoders.
    for (int r = 0; r < kGlxRenderRows; ++r) rows += GlxRenderSizes[r].fixed != 0;
    CHECK(rows == 346);
    for (int op = 0; op < 8192; ++op) {
        int row = LookupGlxOpcode(GlxRenderInfo, uint32_t(op));
        if (row < 0 || GlxRenderSizes[row].fixed == 0 || covered.count(op)) continue;
        UNSCOPED_INFO("opcode " << op << " has a row the registry does not know");
    }
}
