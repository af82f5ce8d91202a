/*
 * Attaches a picture screen to a server screen and takes it away again. Set-up runs in a fixed
 * order: resource types, private keys, formats, one resource per format, then the window and
 * shutdown hooks, with the screen's slot filled last so that GetPictureScreen gives null until
 * then. The operation table is filled afterwards in layers, a later layer replacing what an
 * earlier one stored. Window destruction frees the pictures still linked to the window before the
 * saved hook runs, while shutdown runs the saved hook first and then releases glyphs, formats and
 * the record.
 */
#include "render/GlyphSets.h"
#include "render/PictFormats.h"
#include "render/PictureLayer.h"
#include "render/RenderMessage.h"

#include "xserver/Pixmap.h"

#include <cstdlib>

namespace kvlc::render {

using namespace xserver;

ResourceType PictureType = 0;
ResourceType PictFormatType = 0;
ResourceType GlyphSetType = 0;
PrivateStorageKey PictureScreenKey{};
PrivateStorageKey PictureWindowKey{};

namespace {

// Generation in which the types were last registered. It is written only once all three types
// exist, so a registration that failed part-way is tried again on the next call.
int32_t TypesGeneration = -1;

int FreeNothing(void*, ResourceId) { return 0; }

bool RegisterTypes() {
    if (TypesGeneration == ServerGeneration && ResourceTypeStillOurs(PictureType, FreePicture) &&
        ResourceTypeStillOurs(GlyphSetType, FreeGlyphSet))
        return true;
    PictureType = AddResourceType(FreePicture);
    PictFormatType = AddResourceType(FreeNothing);
    GlyphSetType = AddResourceType(FreeGlyphSet);
    if (!PictureType || !PictFormatType || !GlyphSetType) return false;
    GetResourceTypeRecord(PictureType)->errorCode = RenderBadPicture;
    GetResourceTypeRecord(PictureType)->sizeFunc = PictureResourceSize;
    GetResourceTypeRecord(GlyphSetType)->errorCode = RenderBadGlyphSet;
    TypesGeneration = ServerGeneration;
    return true;
}

// The slot holds a pointer to the record, not the record itself. The result is null for a null
// screen, before the key is registered and while the screen has no private area, so
// GetPictureScreen can be asked in those states.
PictureScreen** ScreenSlot(ScreenRecord* screen) {
    if (!screen || !PictureScreenKey.initialized || !screen->privateArea) return nullptr;
    return static_cast<PictureScreen**>(PrivateSlice(screen->privateArea, &PictureScreenKey));
}

int ReturnZero(PictureRecord*) { return 0; }
int ReturnZeroTransform(PictureRecord*, pixman_transform_t*) { return 0; }
int ReturnZeroFilter(PictureRecord*, int, const pixman_fixed_t*, int) { return 0; }
void ChangeNothing(PictureRecord*, uint32_t) {}
bool RealizeAnyGlyph(ScreenRecord*, RenderGlyphRecord*) { return true; }
void UnrealizeNothing(ScreenRecord*, RenderGlyphRecord*) {}

}  // namespace

bool ResourceTypeStillOurs(ResourceType type, ResourceDeleteFunc deleteFunc) {
    // Zero and numbers past the last type are turned away before the lookup, so a type that was
    // never registered counts as gone.
    ResourceTypeRecord* record = type && type <= LastResourceType() ? GetResourceTypeRecord(type) : nullptr;
    return record && record->deleteFunc == deleteFunc;
}

PictureScreen* GetPictureScreen(ScreenRecord* screen) {
    PictureScreen** slot = ScreenSlot(screen);
    return slot ? *slot : nullptr;
}

PictureScreen* PictureScreenOf(const PictureRecord* picture) {
    return picture && picture->drawable ? GetPictureScreen(picture->drawable->screen) : nullptr;
}

bool InitPictureScreen(ScreenRecord* screen) {
    if (!RegisterTypes()) return false;
    if (!RegisterPrivate(&PictureScreenKey, PrivateScreen, 0) || !RegisterPrivate(&PictureWindowKey, PrivateWindow, 0))
        return false;
    PictureScreen** slot = ScreenSlot(screen);
    if (!slot) return false;
    // Zero filling leaves the operation slots null until SetDefaultPictureOps, which is why
    // callers test a slot before using it.
    auto* picture = static_cast<PictureScreen*>(std::calloc(1, sizeof(PictureScreen)));
    if (!picture) return false;
    if (!InitPictureFormats(screen, picture)) {
        std::free(picture);
        return false;
    }
    for (int i = 0; i < picture->formatCount; ++i) {
        if (!AddResource(picture->formats[i].id, PictFormatType, &picture->formats[i])) {
            // Each resource points into the format array, so those already added go before the
            // array is freed. A failure at i = 3 removes formats 0, 1 and 2.
            for (int k = 0; k < i; ++k) RemoveResourceOfType(picture->formats[k].id, PictFormatType, true);
            ClosePictureFormats(screen, picture);
            std::free(picture);
            return false;
        }
    }
    // The old hooks are saved before they are overwritten, or the wrappers would end up calling
    // themselves. This comes after the last step that can fail, so a failed set-up leaves the
    // screen's hooks as they were.
    picture->savedWindowDestroyed = screen->procs.windowDestroyed;
    picture->savedShutdownScreen = screen->procs.shutdownScreen;
    screen->procs.windowDestroyed = PictureDestroyWindow;
    screen->procs.shutdownScreen = PictureCloseScreen;
    *slot = picture;
    return true;
}

void SetDefaultPictureOps(PictureScreen* picture) {
    picture->createPicture = ReturnZero;
    picture->changePictureTransform = ReturnZeroTransform;
    picture->changePictureFilter = ReturnZeroFilter;
    picture->changePicture = ChangeNothing;
    picture->unrealizeGlyph = UnrealizeNothing;
    picture->realizeGlyph = RealizeAnyGlyph;
    picture->destroyPicture = DestroyCompositeClip;
    picture->changePictureClip = ChangePictureClip;
    picture->destroyPictureClip = DestroyPictureClip;
    picture->validatePicture = ValidatePictureClip;
    picture->compositeRects = CompositeRects;
    picture->triStrip = TriStripToTriangles;
    picture->triFan = TriFanToTriangles;
    picture->glyphs = DefaultCompositeGlyphs;
    picture->closeIndexed = CloseIndexedFormatOf;
}

bool InstallPictureLayers(ScreenRecord* screen) {
    if (!InitPictureScreen(screen)) return false;
    PictureScreen* picture = GetPictureScreen(screen);
    SetDefaultPictureOps(picture);
    // The order matters: the software layer replaces defaults where it has its own operation, and
    // the composite is stored last so that nothing overwrites it.
    InstallSoftwarePictureOps(picture);
    picture->composite = CompositeWithFastPaths;
    return true;
}

void CloseIndexedFormatOf(ScreenRecord*, PictFormatRecord* format) { CloseIndexedFormat(format); }

bool PictureDestroyWindow(WindowRecord* window) {
    ScreenRecord* screen = window->drawable.screen;
    if (PictureWindowKey.initialized && window->privateArea) {
        auto* head = static_cast<PictureRecord**>(PrivateSlice(window->privateArea, &PictureWindowKey));
        // Each picture leaves the list before it is released, so the loop advances even when
        // another reference keeps the picture alive, and Unlink inside FreePicture no longer finds
        // it.
        while (PictureRecord* picture = *head) {
            *head = picture->next;
            picture->next = nullptr;
            if (picture->id) RemoveResource(picture->id, PictureType);
            FreePicture(picture, picture->id);
        }
    }
    PictureScreen* ps = GetPictureScreen(screen);
    if (!ps) return true;
    // The saved hook is put back for the length of the call and read again afterwards, so a hook
    // that replaces itself during the call is kept. Then the wrapper goes back on top.
    screen->procs.windowDestroyed = ps->savedWindowDestroyed;
    const bool result = screen->procs.windowDestroyed ? screen->procs.windowDestroyed(window) : true;
    ps->savedWindowDestroyed = screen->procs.windowDestroyed;
    screen->procs.windowDestroyed = PictureDestroyWindow;
    return result;
}

bool PictureCloseScreen(ScreenRecord* screen) {
    PictureScreen* ps = GetPictureScreen(screen);
    if (!ps) return true;
    // Unlike the window hook, this one is not wrapped again, as the record holding the saved
    // pointer is freed below.
    screen->procs.shutdownScreen = ps->savedShutdownScreen;
    const bool result = screen->procs.shutdownScreen ? screen->procs.shutdownScreen(screen) : true;
    if (ps->closeIndexed)
        for (int i = 0; i < ps->formatCount; ++i)
            if (ps->formats[i].type == PictTypeIndexed) ps->closeIndexed(screen, &ps->formats[i]);
    ReleaseScreenGlyphs(screen, ps);
    // The ids are read from the format array, so this has to come before ClosePictureFormats frees
    // it.
    for (int i = 0; i < ps->formatCount; ++i) RemoveResourceOfType(ps->formats[i].id, PictFormatType, true);
    ClosePictureFormats(screen, ps);
    *ScreenSlot(screen) = nullptr;
    // The slot is already null here, so a picture freed later takes the branch of FreePicture that
    // destroys its clips directly.
    std::free(ps);
    return result;
}

void PictureResourceSize(void* value, ResourceId, ResourceSizes* out) {
    auto* picture = static_cast<PictureRecord*>(value);
    ResourceSizes pixmap{0, 0, 0};
    // Only a pixmap has bytes to report; window and source pictures give zero there, along with
    // their reference count.
    if (picture->drawable && picture->drawable->type == DrawablePixmap)
        PixmapResourceSize(picture->drawable, 0, &pixmap);
    *out = ResourceSizes{0, pixmap.pixmapBytes, picture->refCount};
}

}  // namespace kvlc::render
