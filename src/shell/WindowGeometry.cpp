/*
 * Keeps two kinds of saved state: the main window's placement and the list of known virtual
 * desktops. The placement is read from the settings or computed from window rectangles, and flag
 * bits tell whether it is complete and loaded. The desktop list is read on first use, and an
 * identifier's position in it is also the number in its stored key, so entries are only appended.
 */
#include "shell/WindowGeometry.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <mutex>

#include "foundation/util/SettingsStore.h"

WindowGeometry MainWindowGeometry;
int32_t TrackVirtualDesktops = 0;
DesktopId ClientDesktopId;

namespace {

std::vector<DesktopId> g_desktops;
bool g_desktopsLoaded = false;

}  // namespace

void WindowGeometry::fromJson(const cJSON* array) {
    int32_t* fields[5] = {&x, &y, &width, &height, &showCommand};
    bool complete = true;
    for (int i = 0; i < 5; ++i) {
        const cJSON* e = cJSON_GetArrayItem(array, i);
        if (cJSON_IsNumber(e))
            *fields[i] = int32_t(e->valuedouble);
        else if (cJSON_IsBool(e))
            *fields[i] = cJSON_IsTrue(e) ? 1 : 0;
        else
            complete = false;
    }
    // An element of another type, or a missing one, leaves its field as it was and clears
    // Complete; the other elements are still taken.
    flags = complete ? (flags | Complete) : (flags & ~Complete);
}

void WindowGeometry::loadSetting() {
    if (flags & Loaded) return;
    const SettingsDocument doc = SettingsStore();
    const cJSON* array = doc ? cJSON_GetObjectItem(doc.get(), "Geometry") : nullptr;
    // Loaded stays clear here, so a later call tries again.
    if (!cJSON_IsArray(array) || cJSON_GetArraySize(array) != 5) return;
    fromJson(array);
    flags |= Loaded;
}

void GeometryFromRects(WindowGeometry* g, const int32_t restored[4], const int32_t monitor[4],
                       const int32_t workArea[4], int32_t showCommand) {
    // Adds the work area's offset within its monitor. With a 40-pixel taskbar at the top, restored
    // top 80 becomes 120; with the taskbar at the bottom or right nothing changes.
    g->x = restored[0] + workArea[0] - monitor[0];
    g->y = restored[1] + workArea[1] - monitor[1];
    g->width = restored[2] - restored[0];
    g->height = restored[3] - restored[1];
    g->showCommand = showCommand;
    g->flags |= WindowGeometry::Complete;
}

void StoreGeometrySetting(const WindowGeometry& g) {
    const int32_t values[5] = {g.x, g.y, g.width, g.height, g.showCommand};
    SettingsSetIntArray("Geometry", values, 5);
}

int32_t loadVirtualDesktopList() {
    if (!TrackVirtualDesktops) return 0;
    // The flag keeps an empty stored list from being read again on every call.
    if (!g_desktops.empty() || g_desktopsLoaded) return int32_t(g_desktops.size());
    g_desktopsLoaded = true;
    for (int n = 0;; ++n) {
        char key[32];
        snprintf(key, sizeof key, "VirtualDesktop%d", n);
        std::vector<int64_t> words;
        // The first missing or malformed entry ends the list: with keys 0, 1 and 3 stored, two are
        // loaded.
        if (!WindowStateGetIntArray(key, &words) || words.size() != 4 || words[0] == 0) break;
        DesktopId id;
        for (int i = 0; i < 4; ++i) id.words[i] = uint32_t(words[size_t(i)]);
        g_desktops.push_back(id);
    }
    return int32_t(g_desktops.size());
}

void saveVirtualDesktopId(const DesktopId& id, int32_t index) {
    char key[32];
    snprintf(key, sizeof key, "VirtualDesktop%d", index);
    // Widened to 64 bits, so words above 0x7FFFFFFF stay positive.
    const int64_t words[4] = {id.words[0], id.words[1], id.words[2], id.words[3]};
    WindowStateSetIntArray(key, words, 4);
}

const std::vector<DesktopId>& VirtualDesktopList() { return g_desktops; }

int32_t VirtualDesktopIndexOf(const DesktopId& id) {
    if (id == ClientDesktopId) return -1;
    loadVirtualDesktopList();
    for (size_t i = 0; i < g_desktops.size(); ++i)
        if (g_desktops[i] == id) return int32_t(i);
    // The new entry goes to the end: with three known desktops it gets index 3 and is stored as
    // "VirtualDesktop3".
    const int32_t index = int32_t(g_desktops.size());
    saveVirtualDesktopId(id, index);
    g_desktops.push_back(id);
    return index;
}

void VirtualDesktopListResetForTest() {
    g_desktops.clear();
    // Cleared as well, or the next call would take the empty list as already loaded.
    g_desktopsLoaded = false;
}
