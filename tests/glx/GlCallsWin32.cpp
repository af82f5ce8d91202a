// GL calls made straight through opengl32's exports.
#define NOMINMAX
#include <windows.h>

#include "GlCalls.h"

#include <sstream>

namespace glcalls {

namespace {

// One type per argument list, so entries with the same list share a cast. WINAPI has to stay: a
// call with the wrong convention would damage the stack on 32-bit Windows.
typedef void(WINAPI* U1)(unsigned);
typedef void(WINAPI* V0)();
typedef void(WINAPI* F3)(float, float, float);
typedef void(WINAPI* F4)(float, float, float, float);
typedef void(WINAPI* I4)(int, int, int, int);
typedef void(WINAPI* D6)(double, double, double, double, double, double);
typedef void(WINAPI* UUFv)(unsigned, unsigned, const float*);
typedef void(WINAPI* UU)(unsigned, unsigned);
typedef unsigned(WINAPI* GenLists)(int);

// The calls: name and opengl32 entry, in kind order.
const char* const kNames[][2] = {
    {"CallList", "glCallList"},
    {"Begin", "glBegin"},
    {"End", "glEnd"},
    {"Normal3f", "glNormal3f"},
    {"Vertex3f", "glVertex3f"},
    {"Lightfv", "glLightfv"},
    {"Materialfv", "glMaterialfv"},
    {"ShadeModel", "glShadeModel"},
    {"Clear", "glClear"},
    {"ClearColor", "glClearColor"},
    {"Disable", "glDisable"},
    {"Enable", "glEnable"},
    {"Frustum", "glFrustum"},
    {"LoadIdentity", "glLoadIdentity"},
    {"MatrixMode", "glMatrixMode"},
    {"PopMatrix", "glPopMatrix"},
    {"PushMatrix", "glPushMatrix"},
    {"Rotatef", "glRotatef"},
    {"Translatef", "glTranslatef"},
    {"Viewport", "glViewport"},
    {"NewList", "glNewList"},
    {"EndList", "glEndList"},
    {"GenLists", "glGenLists"},
};
// Values index kNames and Entries, so a new call goes at the same place in both lists. The last
// call is GenListsKind because GenLists already names a function type above.
enum Kind {
    CallList,
    Begin,
    End,
    Normal3f,
    Vertex3f,
    Lightfv,
    Materialfv,
    ShadeModel,
    Clear,
    ClearColor,
    Disable,
    Enable,
    Frustum,
    LoadIdentity,
    MatrixMode,
    PopMatrix,
    PushMatrix,
    Rotatef,
    Translatef,
    Viewport,
    NewList,
    EndList,
    GenListsKind,
    KindCount
};
// Compares only the counts; two rows in the wrong order would pass and call the wrong entry.
static_assert(sizeof kNames / sizeof kNames[0] == KindCount, "a name per kind");

// Filled by Load and indexed by Kind. Play casts each pointer back to its real type before the
// call.
void* Entries[KindCount];

// Finds every entry once. loaded turns true only after the last one is found, so a failed try is
// repeated by the next Play. The library is never freed, which keeps the pointers valid.
bool Load() {
    static bool loaded = false;
    if (loaded) return true;
    HMODULE gl = LoadLibraryA("opengl32.dll");
    if (!gl) return false;
    for (int k = 0; k < KindCount; ++k)
        if (!(Entries[k] = reinterpret_cast<void*>(GetProcAddress(gl, kNames[k][1])))) return false;
    return loaded = true;
}

}  // namespace

// Appends to *out without clearing it. On an unknown name the calls parsed before it stay there.
bool Parse(const std::string& text, std::vector<Call>* out, std::string* unknown) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name;
        if (!(words >> name)) continue;
        Call c;
        while (c.kind < KindCount && name != kNames[c.kind][0]) ++c.kind;
        // The search ran past the last name.
        if (c.kind == KindCount) {
            *unknown = name;
            return false;
        }
        // Stops at the first word that is not a number and ignores any after the sixth. Missing
        // arguments stay 0: "Rotatef 90 0 0 1" gives 90, 0, 0, 1, 0, 0.
        for (int i = 0; i < 6 && (words >> c.args[i]); ++i) {
        }
        out->push_back(c);
    }
    return true;
}

// Expects kinds below KindCount, as Parse makes them. No call is made unless all entries were
// found, so a failure draws nothing.
bool Play(const std::vector<Call>& calls) {
    if (!Load()) return false;
    for (const Call& c : calls) {
        const double* a = c.args;
        auto f = [&](int i) { return static_cast<float>(a[i]); };
        // Goes through long long because converting a negative double straight to unsigned is
        // undefined; this way -1 becomes 0xFFFFFFFF.
        auto u = [&](int i) { return static_cast<unsigned>(static_cast<long long>(a[i])); };
        void* e = Entries[c.kind];
        switch (c.kind) {
            case CallList:
            case Begin:
            case ShadeModel:
            case Clear:
            case Disable:
            case Enable:
            case MatrixMode: reinterpret_cast<U1>(e)(u(0)); break;
            case End:
            case LoadIdentity:
            case PopMatrix:
            case PushMatrix:
            case EndList: reinterpret_cast<V0>(e)(); break;
            case Normal3f:
            case Vertex3f:
            case Translatef: reinterpret_cast<F3>(e)(f(0), f(1), f(2)); break;
            case Lightfv:
            case Materialfv: {
                // The first two arguments are the enums and the other four the values. GL reads
                // the array during the call, so a local one is enough.
                const float v[4] = {f(2), f(3), f(4), f(5)};
                reinterpret_cast<UUFv>(e)(u(0), u(1), v);
                break;
            }
            case ClearColor:
            case Rotatef: reinterpret_cast<F4>(e)(f(0), f(1), f(2), f(3)); break;
            case Frustum: reinterpret_cast<D6>(e)(a[0], a[1], a[2], a[3], a[4], a[5]); break;
            case Viewport: reinterpret_cast<I4>(e)(int(a[0]), int(a[1]), int(a[2]), int(a[3])); break;
            case NewList: reinterpret_cast<UU>(e)(u(0), u(1)); break;
            // The returned list number is dropped, so NewList and CallList lines work with the
            // numbers written in the text.
            case GenListsKind: reinterpret_cast<GenLists>(e)(int(a[0])); break;
        }
    }
    return true;
}

}  // namespace glcalls
