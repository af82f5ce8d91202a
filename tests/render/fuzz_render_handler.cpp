// Message 120 from arbitrary bytes against a screen with pictures, pixmaps and a glyph set: a run of
// messages, each a length byte and that many payload bytes (copied, so a read past one is seen).
// Every picture and glyph set a run made is removed after it.
#include "render/GlyphSets.h"
#include "render/PictureLayer.h"
#include "render/RenderHandler.h"

#include "CoreFixture.h"

#include <cstdlib>
#include <vector>

using namespace kvlc::render;
using namespace kvlc::xserver;

namespace {

void Message(std::vector<uint8_t> bytes) { HandleRender(bytes.data(), uint32_t(bytes.size())); }

std::vector<uint8_t> Le(std::initializer_list<std::pair<uint32_t, int>> fields) {
    std::vector<uint8_t> out;
    for (auto [value, bytes] : fields)
        for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
    return out;
}

// Pixmaps 1 (depth 32), 2 (depth 8) and 3 (depth 1) stay for the process; pictures 0x10 to 0x13
// and glyph set 0x20 with glyph 1 are made for every run.
test::CoreScreen& Screen() {
    static test::CoreScreen* core = [] {
        auto* c = new test::CoreScreen(64, 48, InstallPictureLayers);
        for (auto [id, depth] : {std::pair{1u, 32}, {2u, 8}, {3u, 1}}) {
            PixmapRecord* p = c->screen()->procs.newPixmap(c->screen(), 24, 16, depth, 0);
            if (!p || !AddResource(id, ResourceTypePixmap, p)) abort();
        }
        return c;
    }();
    return *core;
}

void MakeResources() {
    Message(Le({{6, 1}, {0x10, 4}, {1, 4}, {PIXMAN_a8r8g8b8, 4}}));
    Message(Le({{6, 1}, {0x11, 4}, {2, 4}, {PIXMAN_a8, 4}}));
    Message(Le({{6, 1}, {0x12, 4}, {test::RootId, 4}, {0x18020888, 4}}));
    Message(Le({{16, 1}, {0x13, 4}, {0x80402010, 4}}));
    Message(Le({{11, 1}, {0x20, 4}, {PIXMAN_a8, 4}}));
    std::vector<uint8_t> glyph = Le({{12, 1}, {0x20, 4}, {1, 4}, {4, 2}, {2, 2}, {0, 2}, {2, 2}, {5, 2}, {0, 2}});
    glyph.resize(glyph.size() + 8, 0x80);
    Message(glyph);
}

void RemoveRunResources() {
    std::vector<std::pair<ResourceId, ResourceType>> found;
    for (int client = 0; client < ClientLimit; ++client) {
        const ClientResourceTable* table = GetClientResourceTable(client);
        if (!table || !table->buckets) continue;
        for (int b = 0; b < table->bucketCount; ++b)
            for (const ResourceEntry* e = table->buckets[b]; e; e = e->next)
                if (e->type == PictureType || e->type == GlyphSetType) found.push_back({e->id, e->type});
    }
    for (auto [id, type] : found) RemoveResourceOfType(id, type, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Screen();
    MakeResources();
    size_t at = 0;
    while (at < size) {
        const size_t length = data[at++];
        const size_t take = length < size - at ? length : size - at;
        Message(std::vector<uint8_t>(data + at, data + at + take));
        at += take;
    }
    RemoveRunResources();
    return 0;
}
