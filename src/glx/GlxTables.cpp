// The handler tables of the three opcode spaces and their lookup trees.
#include <vector>

#include "glx/GlxServer.h"
#include "glx/GlxRender.h"
#include "glx/GlxSingle.h"

namespace kvlc::glx {

namespace {

struct OpcodeRange {
    uint32_t first, last;
};

constexpr int32_t kEmptyLeaf = int32_t(0x80000000u);

// A two-level tree: the root consumes all but the low 5 bits; a block of 32 opcodes is an empty
// leaf, a leaf counting its 32 opcodes from one index, or a node of 32 single-opcode leaves.
std::vector<int32_t> BuildTree(int bits, int directLimit, std::initializer_list<OpcodeRange> ranges) {
    // The low 5 bits of an opcode pick one of 32 places in a block, so bits must be above 5 and
    // each range must end below 1 << bits.
    const int rootBits = bits - 5;
    std::vector<int32_t> index(size_t(1) << bits, -1);
    // Ids are table rows numbered in the order the ranges are listed, so inserting a range shifts
    // the ids of those after it. In the render tree 2048 gets 240, 4096 gets 264 and 4327 gets
    // 399.
    int32_t next = directLimit + 1;
    for (const OpcodeRange& r : ranges)
        for (uint32_t op = r.first; op <= r.last; ++op) index[op] = next++;
    // Slot 0 holds the root's bit count, so block b sits at 1 + b. A positive entry is the offset
    // of a node, a negative one other than kEmptyLeaf a negated id.
    std::vector<int32_t> tree(1 + (size_t(1) << rootBits), kEmptyLeaf);
    tree[0] = rootBits;
    for (uint32_t block = 0; block < (1u << rootBits); ++block) {
        const int32_t* ids = &index[block * 32];
        bool empty = true, run = ids[0] >= 0;
        for (int i = 0; i < 32; ++i) {
            empty = empty && ids[i] < 0;
            run = run && ids[i] == ids[0] + i;
        }
        if (empty) continue;
        if (run) {
            // Render opcodes 4192 to 4223 fill one block with ids from 320 up, so the single entry
            // -320 covers them.
            tree[1 + block] = -ids[0];
            continue;
        }
        // The offset must be taken before the pushes, since the node starts at the current end of
        // the vector.
        tree[1 + block] = int32_t(tree.size());
        tree.push_back(5);
        for (int i = 0; i < 32; ++i) tree.push_back(ids[i] < 0 ? kEmptyLeaf : -ids[i]);
    }
    return tree;
}

const std::vector<int32_t> kRenderTree = BuildTree(
    13, 239, {{2048, 2071}, {4096, 4135}, {4176, 4239}, {4264, 4279}, {4312, 4327}});
const std::vector<int32_t> kVendorTree = BuildTree(
    17, 15, {{1024, 1031}, {1293, 1311}, {1422, 1428}, {4098, 4100}, {65540, 65542}});

}  // namespace

GlxHandlerPair GlxSingleTable[kGlxSingleRows] = {};
GlxHandlerPair GlxVendorTable[kGlxVendorRows] = {};
GlxRenderPair GlxRenderTable[kGlxRenderRows] = {};

// The trees must be defined above this point, because data() is read during static initialisation,
// which follows definition order.
const GlxDispatchInfo GlxRenderInfo = {13, kRenderTree.data(), 239, GlxRenderTable, GlxRenderSizes, GlxVariableSizes};
const GlxDispatchInfo GlxVendorInfo = {17, kVendorTree.data(), 15, GlxVendorTable, nullptr, nullptr};

namespace {

struct InstallTables {
    InstallTables() {
        GlxSingleTable[1] = {__glXRender, __glXRender};
        GlxSingleTable[2] = {__glXRenderLarge, __glXRenderLarge};
        GlxSingleTable[16] = {__glXVendorPrivate, __glXVendorPrivate};
        GlxSingleTable[17] = {__glXVendorPrivateWithReply, __glXVendorPrivateWithReply};
        InstallGlxRenderDecoders(GlxRenderTable);
        InstallGlxSingleHandlers(GlxSingleTable, GlxVendorTable);
        InstallGlxContextHandlers(GlxSingleTable, GlxVendorTable);
        InstallGlxDrawableHandlers(GlxSingleTable, GlxVendorTable);
        InstallGlxStartupHandlers(GlxSingleTable, GlxVendorTable);
        InstallGlxUseXFontHandler(GlxSingleTable);
    }
} installTables;

}  // namespace

}  // namespace kvlc::glx
