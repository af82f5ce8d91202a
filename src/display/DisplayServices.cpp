/*
 * Answers small questions about the session's display area and keeps the root's origin up to date.
 * Whether the stored settings select single-window mode is read afresh on each query and decides
 * both if full-screen state is saved and which rectangle is reported. The origin setters write the
 * shared rootOrigin, which the next scroll is measured against. The aspect functions cache their
 * ratios in RootGeometry.
 */
#include "display/DisplayServices.h"

#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/DragAndDrop.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "shell/DesktopServices.h"
#include "shell/LaunchState.h"
#include "xserver/Drawable.h"
#include "xserver/Window.h"

#include <cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kvlc::display {

Seam<DisplayDragCalls> DisplayDragSeam;
std::atomic<bool> XDragActive{false};

namespace {

char StateKey[256];

// "MultipleWindowMode" present and 0: a number or boolean of value 0, or a text that reads as 0.
bool SingleWindowModeSet() {
    // The item found points into this document, so store must outlive the checks below.
    SettingsDocument store = SettingsStore();
    const cJSON* v = store ? cJSON_GetObjectItem(store.get(), "MultipleWindowMode") : nullptr;
    if (!v) return false;
    if (cJSON_IsNumber(v)) return v->valuedouble == 0;
    if (cJSON_IsBool(v)) return cJSON_IsFalse(v);
    // Text without leading digits also reads as 0, so "off" counts as single-window mode while "1"
    // does not.
    if (cJSON_IsString(v) && v->valuestring) return std::strtol(v->valuestring, nullptr, 10) == 0;
    return false;
}

}  // namespace

// An empty first byte means not built yet; afterwards later changes to the launch state leave the
// key as it is.
const char* FullScreenStateKey() {
    // A long server name is cut to the buffer.
    if (!StateKey[0])
        std::snprintf(StateKey, sizeof StateKey, "FullScreenSavedState-%s-%d", LaunchState().hostText.c_str(),
                      LaunchState().displayNumber);
    return StateKey;
}

void FullScreenStateKeyResetForTest() { StateKey[0] = 0; }

void SaveFullScreenState(int32_t store) {
    if (!SingleWindowModeSet()) return;
    if (store == 0) {
        SettingsStoreDeleteKey(FullScreenStateKey());
        return;
    }
    SettingsSetInt(FullScreenStateKey(), MainWindowState.fullScreenOn || FullScreenState.pending ? 1 : 0);
}

MonitorRect GetSessionDisplayRect() {
    if (!SingleWindowModeSet()) return MonitorLayouts[1].bounds;
    const MonitorRect& a = MainWindowState.normalRect;
    const MonitorRect& b = MonitorLayouts[0].bounds;
    return MonitorRect{std::max(a.left, b.left), std::max(a.top, b.top), std::max(a.right, b.right),
                       std::max(a.bottom, b.bottom)};
}

int32_t AspectHeightForWidth(int32_t border, int32_t caption, int32_t width, int32_t defaultHeight) {
    const xs::WindowRecord* root = xs::CurrentRootWindow;
    if (!root || root->drawable.width == 0) return defaultHeight;
    double& ratio = RootGeometry.inverseAspectRatio;
    // A ratio of 1.0 stands for not computed yet; a square root merely computes it again.
    if (ratio == 1.0) ratio = double(float(root->drawable.height) / float(root->drawable.width));
    // With a 1600x800 root, border 4, caption 20 and width 808, the inside is 800 wide, giving 8 +
    // 400 + 20 = 428.
    return 2 * border + int32_t(double(width - 2 * border) * ratio) + caption;
}

int32_t AspectWidthForHeight(int32_t border, int32_t caption, int32_t defaultWidth, int32_t height) {
    const xs::WindowRecord* root = xs::CurrentRootWindow;
    if (!root || root->drawable.height == 0) return defaultWidth;
    double& ratio = RootGeometry.aspectRatio;
    if (ratio == 1.0) ratio = double(root->drawable.width) / double(root->drawable.height);
    // The inverse: height 428 leaves 400 inside, doubled to 800, plus 8 for the borders makes 808.
    return 2 * border + int32_t(double(height - 2 * border - caption) * ratio);
}

void SetRootViewportOrigin(int32_t x, int32_t y) {
    // The old origin must be copied before x and y are overwritten.
    rootOrigin.previousX = rootOrigin.x;
    rootOrigin.previousY = rootOrigin.y;
    rootOrigin.x = int16_t(x);
    rootOrigin.y = int16_t(y);
    RootRect.x = int16_t(x);
    RootRect.y = int16_t(y);
}

void SetRootWindowOrigin(int32_t x, int32_t y, int32_t visibleWidth, int32_t visibleHeight) {
    if (WindowMode.load() != 0) return;
    if (x != rootOrigin.x || y != rootOrigin.y) {
        // The deltas are taken before the origin changes, because the device context needs the
        // distance moved.
        const int dx = x - rootOrigin.x, dy = y - rootOrigin.y;
        rootOrigin.x = int16_t(x);
        rootOrigin.y = int16_t(y);
        if (xs::WindowRecord* root = xs::CurrentRootWindow) {
            if (root->hdc) SetRootDCOrigin(root->hdc, x, y, dx, dy);
            // Every GC is validated again against the moved origin.
            root->drawable.serialNumber = xs::NextSerialNumber();
        }
    }
    // Stored even when the origin stayed put, since the visible size can change alone.
    MainWindowState.rootViewWidth = int16_t(visibleWidth);
    MainWindowState.rootViewHeight = int16_t(visibleHeight);
}

}  // namespace kvlc::display

// The caller supplies room for four values.
void GetSessionDisplayEdges(int32_t edges[4]) {
    const kvlc::display::MonitorRect rect = kvlc::display::GetSessionDisplayRect();
    edges[0] = rect.left;
    edges[1] = rect.top;
    edges[2] = rect.right;
    edges[3] = rect.bottom;
}
