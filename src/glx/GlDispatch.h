// The GL dispatch table: one entry point per slot of GlSlots.def, called with the Windows x64
// convention of opengl32's exports. Every GL call of the GLX server goes through
// CurrentGlDispatch, the table of the context made current last.
// Threads: the notifier thread only. The entry points belong to the driver; nothing is freed.
// Neutral header (GL types are fixed-width integers here, as on 64-bit Windows).
#pragma once

#include <cstddef>
#include <cstdint>

#define GLAPIENTRY __attribute__((ms_abi))

namespace kvlc::glx {

typedef uint32_t GLenum;
typedef uint32_t GLbitfield;
typedef uint32_t GLuint;
typedef int32_t GLint;
typedef int32_t GLsizei;
typedef uint8_t GLboolean;
typedef int8_t GLbyte;
typedef int16_t GLshort;
typedef uint8_t GLubyte;
typedef uint16_t GLushort;
typedef float GLfloat;
typedef float GLclampf;
typedef double GLdouble;
typedef double GLclampd;
typedef char GLchar;
typedef char GLcharARB;
typedef uint32_t GLhandleARB;
typedef ptrdiff_t GLintptrARB;
typedef ptrdiff_t GLsizeiptrARB;
typedef int64_t GLint64;
typedef uint64_t GLuint64;

struct GlDispatchTable {
#define GL_SLOT(index, name, noop, result, params, args) result(GLAPIENTRY* name) params;
#include "glx/GlSlots.def"
#undef GL_SLOT
};

constexpr int kGlSlotCount = 773;
constexpr int kGlRequiredSlots = GL_REQUIRED_SLOTS;
static_assert(sizeof(GlDispatchTable) == kGlSlotCount * sizeof(void*));

// The GL entry name of each slot.
extern const char* const kGlSlotNames[kGlSlotCount];

// The table of the context made current last (null before the first fill or make-current).
extern GlDispatchTable* CurrentGlDispatch;

// Points CurrentGlDispatch at the table, then looks every slot's name up in order. A missing
// required slot gets its no-op entry and ends the fill with false (later slots keep what they
// held); a missing optional slot gets its no-op entry. True when every required slot was found.
bool FillGlDispatchTable(GlDispatchTable* table);
// The no-op entry of a slot (ignores its arguments; returns nothing, 1, GL_TRUE, or null for the
// one pointer result).
void* GlNoopEntry(int slot);
// A slot's entry point, read or written by index.
void* GlSlotEntry(const GlDispatchTable* table, int slot);
void SetGlSlotEntry(GlDispatchTable* table, int slot, void* entry);

// The entry point of the GL function of that name for the WGL context current on the calling
// thread (the WGL lookup, then opengl32's own export), or null; null for a null or empty name
// (the lookup is not asked). The lookup is a seam: the Win32 side installs opengl32's at start
// (InstallGlEntryLookupWin32), tests install their own; none installed finds nothing.
void* LookupGlEntry(const char* name);
typedef void* (*GlEntryLookupFn)(const char* name);
void SetGlEntryLookup(GlEntryLookupFn lookup);

}  // namespace kvlc::glx
