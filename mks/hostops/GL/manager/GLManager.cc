/*
 * The GL manager record, its creation and destruction, the 3D contexts and the GL
 * context switching, surface definitions, occlusion queries and device capabilities.
 */
#include "GLManagerInt.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include "glUtil.h"
#include "log.h"
#include "vm_assert.h"
#include "mksCaps.h"
#include "mksHostOps.h"
#include "preference.h"
#include "sparseArray.h"
#include "svga3d_surface.h"
#include "svga3d_util.h"

// Carries out a guest's 3D commands on the host's GL through a table of operations, most of which
// take a command as a word pointer and a word count. Contexts and surfaces sit in id-indexed
// sparse arrays and are charged to one byte budget. An operation checks its words, makes a
// suitable GL context current, then does its work; gCurrent and lastContext track the switches, so
// GL contexts should change through GLManager_MakeCurrent. Queries outlive their command in the
// pending map, and this counter stamps each new context record, so a query can tell its own
// context from a later one with the same id.
static uint64 gGeneration;

/* The record current on the thread: a ManagerContext, the host context, or NULL. */
static void *gCurrent;

// GLManagerCreate hands the whole table to GLUtil_InstallExtensionLists and gives up on 3D if that
// call fails. The entry count is taken with sizeof, so a new row needs no other edit.
static const GLUtilExtension kExtensions[] = {
   {"GL_ARB_multitexture", 1},          {"GL_ARB_texture_env_combine", 1},
   {"GL_ARB_imaging", 0},               {"GL_ARB_texture_compression", 1},
   {"GL_ARB_vertex_buffer_object", 1},  {"GL_ARB_vertex_program", 0},
   {"GL_ARB_fragment_program", 0},      {"GL_ARB_shader_objects", 0},
   {"GL_ARB_vertex_shader", 0},         {"GL_EXT_fog_coord", 1},
   {"GL_EXT_secondary_color", 1},       {"GL_EXT_texture_compression_s3tc", 1},
   {"GL_NV_texture_shader", 0},         {"GL_EXT_framebuffer_object", 1},
   {"GL_ARB_texture_rectangle", 1},     {"GL_EXT_texture_filter_anisotropic", 0},
   {"GL_EXT_texture_mirror_clamp", 0},  {"GL_ARB_texture_non_power_of_two", 0},
   {"GL_ARB_vertex_blend", 0},          {"GL_ARB_point_parameters", 0},
   {"GL_EXT_texture3D", 1},             {"GL_EXT_stencil_two_side", 0},
   {"GL_ARB_occlusion_query", 0},       {"GL_ARB_shader_texture_lod", 0},
   {"GL_EXT_framebuffer_blit", 0},      {"GL_EXT_packed_depth_stencil", 0},
   {"GL_ATI_shader_texture_lod", 0},    {"GL_EXT_gpu_shader4", 0},
   {"GL_NV_packed_depth_stencil", 0},   {"GL_APPLE_fence", 0},
   {"GL_NV_fence", 0},                  {"GL_NV_half_float", 0},
   {"GL_APPLE_flush_buffer_range", 0},
};

// Gives NULL for an id without a record. The loops over SparseArray_Count rely on this to step
// over empty slots.
static ManagerContext *
LookupContext(GLManager *m, uint32 id)
{
   return static_cast<ManagerContext *>(SparseArray_Get(&m->contexts, id));
}

ManagerContext *
GLManagerLookupContext(GLManager *m, uint32 id)
{
   return LookupContext(m, id);
}

/* The context a context operation names, or NULL with the warning. */
static ManagerContext *
CheckedContext(GLManager *m, const char *op, uint32 id)
{
   ManagerContext *c = LookupContext(m, id);
   if (c == nullptr) {
      Warning("%s: bad context id %u\n", op, id);
   }
   return c;
}

// Submits the outgoing context's queued commands before another one becomes current. With gCurrent
// NULL nothing is known to be bound, so there is nothing to flush.
static void
FlushCurrent(void)
{
   if (gCurrent != nullptr) {
      VMGL_glFlush();
   }
}

// Switching to the host context leaves lastContext alone, so a later GLManager_EnsureCurrent can
// return to the guest context used before. An id without a record makes no GL switch: both
// gCurrent and lastContext become NULL, and the next call then does a real switch.
void
GLManager_MakeCurrent(GLManager *m, uint32 contextId, Bool useContext)
{
   if (!useContext) {
      if (gCurrent != m->hostContext) {
         FlushCurrent();
         GLHost_MakeHostCurrent(m->hostContext);
         gCurrent = m->hostContext;
      }
      return;
   }
   ManagerContext *c = LookupContext(m, contextId);
   // The NULL test matters: an unknown id while gCurrent is also NULL would otherwise match and
   // return early, leaving lastContext unchanged.
   if (c != nullptr && gCurrent == c) {
      return;
   }
   FlushCurrent();
   if (c != nullptr) {
      GLHost_MakeContextCurrent(m->hostContext, &c->gl);
   }
   gCurrent = c;
   m->lastContext = c;
}

// For work that needs some context but not a particular one, as surface operations do. It prefers
// the last guest context, then the lowest defined id, then the host context. The result is 64 bits
// wide so that -1, meaning the host context, cannot be mistaken for a uint32 id.
int64
GLManager_EnsureCurrent(GLManager *m)
{
   if (m->lastContext != nullptr) {
      GLManager_MakeCurrent(m, m->lastContext->id, TRUE);
      return m->lastContext->id;
   }
   uint32 count = SparseArray_Count(&m->contexts);
   for (uint32 id = 0; id < count; id++) {
      if (LookupContext(m, id) != nullptr) {
         GLManager_MakeCurrent(m, id, TRUE);
         return id;
      }
   }
   GLManager_MakeCurrent(m, 0, FALSE);
   return -1;
}

// Query objects belong to one GL context and are not shared, so the caller must have made c
// current. Finished queries collect in the list and are deleted here in one call, at a repeated
// begin, at an end, or when the context is destroyed.
static void
DeleteRetired(ManagerContext *c)
{
   if (!c->retiredQueries->empty()) {
      VMGL_glDeleteQueries((GLsizei)c->retiredQueries->size(), c->retiredQueries->data());
      c->retiredQueries->clear();
   }
}

// Tears down in dependency order: the context is made current, its GL objects are deleted, then
// the GL context itself goes, and the slot is cleared last because c points into it. An id without
// a record is a no-op, so redefinition and GLManagerDestroy can call it for any slot.
static void
DestroyContext(GLManager *m, uint32 id)
{
   ManagerContext *c = LookupContext(m, id);
   if (c == nullptr) {
      return;
   }
   GLManager_MakeCurrent(m, id, TRUE);
   // Some drivers lose renderbuffer contents with the context whose framebuffers used
   // them: those surfaces move to a buffer object first.
   const char *vendor = reinterpret_cast<const char *>(VMGL_glGetString(GL_VENDOR));
   if (vendor != nullptr && strstr(vendor, "ATI") != nullptr) {
      uint32 count = SparseArray_Count(&m->surfaces);
      for (uint32 sid = 0; sid < count; sid++) {
         GLSurface *s = GLSurface_Lookup(m, sid);
         if (s != nullptr && s->fboContext == id && s->renderbufferSets != nullptr) {
            GLSurface_ChangeBacking(m, s, GLSURFACE_BUFFER, 0);
            // Changing the backing may leave another context current, and both the next round and
            // the deletions below need this one.
            GLManager_MakeCurrent(m, id, TRUE);
         }
      }
   }
   // A query still open has not reached the pending map, so only the context owns it. Putting it
   // on the retired list lets the next call delete it with the rest.
   if (c->query != 0) {
      c->retiredQueries->push_back(c->query);
      c->query = 0;
   }
   DeleteRetired(c);
   if (m->shadersEnabled) {
      GLShader_DestroyContext(m, c);
   }
   // The framebuffer records have to go while the cache that holds them still exists and the
   // context is current.
   GLFBO_DestroyAll(m, c);
   SparseArray_Destroy(&c->fboCache);
   Context3D_Destroy(&c->renderState);
   delete c->retiredQueries;
   GLHost_DestroyContext(m->hostContext, &c->gl);
   SparseArray_SetPresent(&m->contexts, id, FALSE);
   GLManager_Uncharge(m, sizeof(ManagerContext));
   // Both pointers refer to the slot just cleared. If they stayed, a new context in the same slot
   // could compare equal to gCurrent, and GLManager_MakeCurrent would skip the switch to it.
   gCurrent = nullptr;
   m->lastContext = nullptr;
}

// Adds to the guest's total only if the sum stays within the limit; a refusal changes nothing. A
// successful charge has to be matched by GLManager_Uncharge with the same size when the record
// goes.
Bool
GLManager_Charge(GLManager *m, uint64 bytes, const char *op, const char *what, uint32 id)
{
   // Comparing with the room left avoids the overflow that adding bytes to the total could cause.
   // The subtraction cannot wrap, since a charge never takes the total past the limit.
   if (bytes > GLMANAGER_MAX_GUEST_BYTES - m->guestBytes) {
      Warning("%s: %s %u not defined: the guest's 3D records would take more than %llu "
              "MiB\n", op, what, id, (unsigned long long)(GLMANAGER_MAX_GUEST_BYTES >> 20));
      return FALSE;
   }
   m->guestBytes += bytes;
   return TRUE;
}

void
GLManager_Uncharge(GLManager *m, uint64 bytes)
{
   // Clamped at zero: giving back 100 bytes from a total of 60 leaves 0 instead of wrapping to a
   // huge total that would refuse later charges.
   m->guestBytes -= std::min(bytes, m->guestBytes);
}

uint64
GLManager_GuestBytes(GLManager *m)
{
   return m->guestBytes;
}

/* An id the guest names for a new record: below the cap, else refused. */
static Bool
IdAccepted(const char *op, const char *what, uint32 id)
{
   if (id >= GLMANAGER_MAX_ID) {
      Warning("%s: %s id %u is too large\n", op, what, id);
      return FALSE;
   }
   return TRUE;
}

// Makes room for slot id by doubling, so that rising ids do not resize the table each time. With 8
// slots, id 8 gives 16 and id 20 gives 32; an empty table starts from 8. Callers pass the id
// through IdAccepted first, which bounds the doubling.
static Bool
Grow(SparseArray *a, uint32 id)
{
   uint32 count = SparseArray_Count(a);
   if (id < count) {
      return TRUE;
   }
   uint32 want = count == 0 ? 8 : count;
   while (want <= id) {
      want *= 2;
   }
   return SparseArray_SetCount(a, want);
}

/* Whether the command holds at least n words; warns when it does not. */
static Bool
HasWords(const char *op, uint32 have, uint32 n)
{
   if (have < n) {
      Warning("%s: short command (%u of %u words)\n", op, have, n);
      return FALSE;
   }
   return TRUE;
}

// These macros work together by name: WORDS and NWORDS read parameters called a0 and a1, so a
// function that uses them must keep those names, even when it spells out its own parameter list as
// EndQuery3d does.
#define OP_ARGS GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t
#define WORDS reinterpret_cast<const uint32 *>(a0)
#define NWORDS static_cast<uint32>(a1)

// Words: {context id}. Returns 1 once the context exists and is current. The old definition is
// destroyed before the new one is tried, so a failure after that point leaves the id undefined.
static uintptr_t
DefineContext3d(OP_ARGS)
{
   static const char *op = "GLManagerDefineContext3d";
   if (!HasWords(op, NWORDS, 1) || !IdAccepted(op, "context", WORDS[0])) {
      return 0;
   }
   uint32 id = WORDS[0];
   // A redefined id releases what the old definition held first.
   DestroyContext(m, id);
   // Only the slot table grows with the id; the record is made for this id alone, and a
   // record past the guest's budget fails the definition as a context the host refused.
   GLM_ALLOC_CHECK(Grow(&m->contexts, id) ? &m->contexts : nullptr);
   // Charged before the slot is marked present, so a refusal has no record to undo.
   if (!GLManager_Charge(m, sizeof(ManagerContext), op, "context", id)) {
      Log("GLContext: Failed to create render context.\n");
      gCurrent = nullptr;
      m->lastContext = nullptr;
      MKSHostOps_3DDisplayChanged();
      return 0;
   }
   GLM_ALLOC_CHECK(SparseArray_SetPresent(&m->contexts, id, TRUE) ? &m->contexts : nullptr);
   ManagerContext *c = LookupContext(m, id);
   c->id = id;
   // A redefined id gets a new number. If context 3 had generation 5 and is defined again as
   // generation 9, a pending query stamped 5 no longer matches and is treated as lost.
   c->generation = gGeneration++;
   c->transformMode = 1;
   c->dirty = 0x7F;
   c->fixedFunctionArrays = TRUE;
   c->maxAttribute = -1;
   GLManager_MakeCurrent(m, 0, FALSE);
   // On failure the slot and the charge are given back. The query list, render state and
   // framebuffer cache are made only after this point, so there is nothing more to release.
   if (!GLHostCreateContext(m->hostContext, &c->gl)) {
      Log("GLContext: Failed to create render context.\n");
      gCurrent = nullptr;
      m->lastContext = nullptr;
      SparseArray_SetPresent(&m->contexts, id, FALSE);
      GLManager_Uncharge(m, sizeof(ManagerContext));
      MKSHostOps_3DDisplayChanged();
      return 0;
   }
   c->retiredQueries = new std::vector<uint32>();
   // The guest sees the configured limits; lights past the host's share its last one.
   int32 limits[2] = {32, 8};
   MKSHostOps_GetMaxTextureUnits(limits);
   // The lower bound of 1 is applied while the values are still signed; a limit of -1 cast
   // directly would become 4294967295.
   Context3D_Init(&c->renderState, id, (uint32)std::max(limits[0], 1),
                  (uint32)std::max(limits[1], 1));
   GLM_ALLOC_CHECK(SparseArray_Init(&c->fboCache, 8, sizeof(GLFBORecord)) ? c : nullptr);
   // Forgets what was current, so the call below performs a real switch whatever creating the
   // context left bound.
   gCurrent = nullptr;
   m->lastContext = nullptr;
   GLManager_MakeCurrent(m, id, TRUE);
   if (m->shadersEnabled) {
      GLShader_InitContext(m, c);
   }
   return 1;
}

static uintptr_t
DestroyContext3d(OP_ARGS)
{
   static const char *op = "GLManagerDestroyContext3d";
   if (!HasWords(op, NWORDS, 1) || CheckedContext(m, op, WORDS[0]) == nullptr) {
      return 0;
   }
   DestroyContext(m, WORDS[0]);
   return 1;
}

// Chooses the first backing of a surface as a bit mask. Format 37 gets 0x10 if flag 4 is set and
// 0x02 if not. Formats 7 to 10 combine a bit per channel flag, so a format with both gets 0x0C.
// Everything else starts as 0x01. The caller stores the mask in validMask and allocates from it.
static uint32
InitialKind(uint32 format, uint32 flags, const Svga3dFormatDesc *desc)
{
   if (format == 37) {
      return (flags & 4) != 0 ? 0x10 : 0x02;
   }
   if (format >= 7 && format <= 10) {
      return ((desc->flags & SVGA3D_FMT_CHANNEL1) != 0 ? 0x04 : 0) |
             ((desc->flags & SVGA3D_FMT_CHANNEL2) != 0 ? 0x08 : 0);
   }
   return 0x01;
}

// The checks run in a fixed order: id, mipmap counts, room in the command, image sizes, then
// budget. The record is created only after all of them pass, so a refused command leaves no
// half-built surface.
static uintptr_t
DefineSurface3d(OP_ARGS)
{
   static const char *op = "GLManagerDefineSurface3d";
   // {id, flags, format, six mipmap counts}, then the sizes.
   if (!HasWords(op, NWORDS, 9)) {
      return 0;
   }
   const uint32 *w = WORDS;
   uint32 id = w[0];
   if (id == 0xFFFFFFFF || !IdAccepted(op, "surface", id)) {
      return 0;
   }
   GLManager_EnsureCurrent(m);
   uint32 format = w[2];
   const Svga3dFormatDesc *desc = Svga3dSurface_GetFormatDesc(format);
   // The previous surface goes before the new counts are checked. A definition with zero mipmaps
   // therefore acts as a deletion, and a refused redefinition does not bring the old surface back.
   GLSurface_Destroy(m, id);
   uint32 mipmaps = w[3];
   if (mipmaps == 0) {
      return 0;
   }
   uint32 faces = (w[1] & 1) != 0 ? 6 : 1;
   // Every used face has face 0's mipmap count; sizes follow face by face.
   for (uint32 f = 1; f < faces; f++) {
      if (w[3 + f] != mipmaps) {
         Warning("%s: face %u has %u mipmaps, face 0 %u\n", op, f, w[3 + f], mipmaps);
         return 0;
      }
   }
   uint64 images = (uint64)faces * mipmaps;
   // Dividing the words that are present avoids multiplying a guest count. A six-faced surface
   // with 2 mipmaps has 12 images and needs 9 + 36 = 45 words; with 44, (44 - 9) / 3 is 11 and the
   // command is refused.
   if (mipmaps > 32 || (NWORDS - 9) / 3 < images) {
      Warning("%s: %u mipmaps do not fit the command\n", op, mipmaps);
      return 0;
   }
   const Svga3dExtent *sizes = reinterpret_cast<const Svga3dExtent *>(w + 9);
   for (uint64 i = 0; i < images; i++) {
      if (!Svga3dSurface_ImageSizeValid(desc, &sizes[i], 0)) {
         Warning("%s: invalid size %ux%ux%u\n", op, sizes[i].width, sizes[i].height,
                 sizes[i].depth);
         return 0;
      }
   }
   GLM_ALLOC_CHECK(Grow(&m->surfaces, id) ? &m->surfaces : nullptr);
   // The record and its size list count against the guest's budget (GLSurface_Destroy
   // gives them back); the images themselves live in the host's GL.
   if (!GLManager_Charge(m, GLSurface_RecordBytes(faces, mipmaps), op, "surface", id)) {
      return 0;
   }
   GLM_ALLOC_CHECK(SparseArray_SetPresent(&m->surfaces, id, TRUE) ? &m->surfaces : nullptr);
   GLSurface *s = GLSurface_Lookup(m, id);
   // The guest's own bits 2 and 4 are dropped, and only the two preferences can set them. With
   // both on, dynamic wins because it is applied last: flags 7 become 1, then 3, then 5.
   // InitialKind sees the result, so format 37 starts as 0x10 only under the dynamic preference.
   uint32 flags = w[1] & ~6u;
   if (m->forceStaticHint) {
      flags = (flags | 2) & ~4u;
   }
   if (m->forceDynamicHint) {
      flags = (flags | 4) & ~2u;
   }
   s->id = id;
   s->format = format;
   s->flags = flags;
   // All ones stands for no context here, since IdAccepted refuses ids that large; DestroyContext
   // compares this field with a real context id.
   s->fboContext = 0xFFFFFFFFu;
   s->fboLists[0] = s->fboLists[1] = s->fboLists[2] = 0xFFFFFFFFu;
   s->validMask = InitialKind(format, flags, desc);
   s->faces = faces;
   s->mipmaps = mipmaps;
   s->sizes = static_cast<Svga3dExtent *>(malloc(images * sizeof(Svga3dExtent)));
   GLM_ALLOC_CHECK(s->sizes);
   // The sizes lie in the command's memory, so the surface keeps its own copy.
   memcpy(s->sizes, sizes, images * sizeof(Svga3dExtent));
   GLSurface_AllocateBackings(m, s, s->validMask, 0);
   return 1;
}

static uintptr_t
DestroySurface3d(OP_ARGS)
{
   if (!HasWords("GLManagerDestroySurface3d", NWORDS, 1)) {
      return 0;
   }
   GLManager_EnsureCurrent(m);
   GLSurface_Destroy(m, WORDS[0]);
   uint32 count = SparseArray_Count(&m->contexts);
   for (uint32 id = 0; id < count; id++) {
      ManagerContext *c = LookupContext(m, id);
      if (c != nullptr) {
         // Any context may have had the surface bound to a texture stage, so every defined one is
         // flagged to set its stages up again.
         c->restageAll = TRUE;
      }
   }
   return 1;
}

static uintptr_t
Present3d(OP_ARGS)
{
   return 0; // the GL primary presents through its own two halves
}

/* The texture stages and the draw command take their words and count. */
static uintptr_t
SetTextureState3d(OP_ARGS)
{
   return GLManagerSetTextureState3d(m, WORDS, NWORDS);
}

static uintptr_t
DrawPrimitives3d(OP_ARGS)
{
   return GLManagerDrawPrimitives3d(m, WORDS, NWORDS);
}

/* Resolves an image id {surface id, face, mipmap} of the command, warning when it names
 * no image. */
static Bool
ResolveImage(GLManager *m, const char *op, const uint32 *w, GLSurfaceImage *img)
{
   Svga3dImageId id = {w[0], w[1], w[2]};
   if (!GLSurface_LookupImage(m, &id, img)) {
      Warning("%s: bad image %u/%u/%u\n", op, w[0], w[1], w[2]);
      return FALSE;
   }
   return TRUE;
}

/*
 * Words: {source image id, destination image id}, box count, copy boxes.
 */
static uintptr_t
SurfaceCopy3d(OP_ARGS)
{
   static const char *op = "GLManagerSurfaceCopy3d";
   if (!HasWords(op, NWORDS, 7)) {
      return 0;
   }
   const uint32 *w = WORDS;
   uint32 count = w[6];
   // The 7 words checked above keep the subtraction from wrapping, and dividing keeps the count
   // honest. In 32 bits, 477218589 boxes of 9 words would multiply to just 5 and seem to fit.
   if (count > (NWORDS - 7) / 9) {
      Warning("%s: %u boxes do not fit the command\n", op, count);
      return 0;
   }
   GLSurfaceImage src, dst;
   if (!ResolveImage(m, op, w, &src) || !ResolveImage(m, op, w + 3, &dst)) {
      return 0;
   }
   GLManager_EnsureCurrent(m);
   GLSurface_Copy(m, &src, &dst, count,
                  reinterpret_cast<const Svga3dCopyRegion *>(w + 7));
   return 1;
}

/*
 * Words: {source image id, destination image id, source box, destination box, mode}.
 */
static uintptr_t
SurfaceStretchBlt3d(OP_ARGS)
{
   static const char *op = "GLManagerSurfaceStretchBlt3d";
   // Two image ids of 3 words, two boxes of 6 and the mode make 19.
   if (!HasWords(op, NWORDS, 19)) {
      return 0;
   }
   const uint32 *w = WORDS;
   GLSurfaceImage src, dst;
   if (!ResolveImage(m, op, w, &src) || !ResolveImage(m, op, w + 3, &dst)) {
      return 0;
   }
   GLManager_EnsureCurrent(m);
   GLSurface_StretchBlt(m, &src, &dst, reinterpret_cast<const Svga3dImageBox *>(w + 6),
                        reinterpret_cast<const Svga3dImageBox *>(w + 12), w[18]);
   return 1;
}

/*
 * Words: {guest region, offset, pitch, surface id, face, mipmap, direction}, box count,
 * copy boxes {x, y, z, width, height, depth, guest x, guest y, guest z}.
 */
static uintptr_t
SurfaceDMA3d(OP_ARGS)
{
   static const char *op = "GLManagerSurfaceDMA3d";
   if (!HasWords(op, NWORDS, 8)) {
      return 0;
   }
   const uint32 *w = WORDS;
   uint32 count = w[7];
   // Unlike the surface copy, a transfer with no boxes is refused. The command needs 8 + 9 * count
   // words, so 2 boxes take 26.
   if (count == 0 || count > (NWORDS - 8) / 9) {
      Warning("%s: %u boxes do not fit the command\n", op, count);
      return 0;
   }
   GLSurfaceImage img;
   if (!ResolveImage(m, op, w + 3, &img)) {
      return 0;
   }
   uint32 direction = w[6];
   if (direction != SVGA3D_TRANSFER_UPLOAD && direction != SVGA3D_TRANSFER_DOWNLOAD) {
      Warning("%s: bad transfer direction %u\n", op, direction);
      return 0;
   }
   Svga3dGuestImageRef ref = {w[0], w[1], w[2]};
   GLManager_EnsureCurrent(m);
   GLSurface_DMA(m, &img, &ref, direction, count,
                 reinterpret_cast<const Svga3dCopyRegion *>(w + 8));
   return 1;
}

/*
 * Present readback: mipmap 0 of face 0 into the guest frame buffer (region -2).
 * Words: {surface id, offset, pitch, depth in bits, reserved, width, height, rectangle
 * count}, rectangles {destination x, y, width, height, source x, y}. A depth without a
 * layout, a pitch too short for the width, or a rectangle off width x height refuses
 * the whole command.
 */
static uintptr_t
PresentReadback3d(OP_ARGS)
{
   static const char *op = "GLManagerPresentReadback3d";
   if (!HasWords(op, NWORDS, 8)) {
      return 0;
   }
   const uint32 *w = WORDS;
   uint32 count = w[7], width = w[5], height = w[6], pitch = w[2];
   if (count > (NWORDS - 8) / 6) {
      Warning("%s: %u rectangles do not fit the command\n", op, count);
      return 0;
   }
   const Svga3dFormatDesc *fbDesc = Svga3dSurface_DescForDepth(w[3]);
   if (fbDesc == nullptr) {
      Warning("%s: no layout for frame-buffer depth %u\n", op, w[3]);
      return 0;
   }
   // Computed in 64 bits because width comes from the guest and the product can pass 32 bits. At 4
   // bytes a pixel, a width of 1024 needs a pitch of at least 4096.
   if ((uint64)pitch < (uint64)width * fbDesc->bytesPerBlock) {
      Warning("%s: pitch %u is below %u pixels\n", op, pitch, width);
      return 0;
   }
   const uint32 *r = w + 8;
   // Every rectangle is checked before the surface is read or guest memory mapped, so a bad one
   // late in the list cannot leave a partly drawn frame. The 64-bit sums matter: x 4294967295 with
   // width 2 gives 4294967297, where 32 bits would wrap to 1 and pass.
   for (uint32 i = 0; i < count; i++, r += 6) {
      if ((uint64)r[0] + r[2] > width || (uint64)r[1] + r[3] > height) {
         Warning("%s: rectangle %u is off the %ux%u frame buffer\n", op, i, width, height);
         return 0;
      }
   }
   GLSurfaceImage img;
   Svga3dImageId id = {w[0], 0, 0};
   if (!GLSurface_LookupImage(m, &id, &img)) {
      return 0;
   }
   GLSurface *s = img.surface;
   // The buffer returned here belongs to this function, which must free it on each way out from
   // now on.
   uint8 *shadow = GLSurfaceTexture_ReadPresentable(m, &img);
   if (shadow == nullptr) {
      return 0;
   }
   Svga3dGuestImageRef ref = {0xFFFFFFFEu, w[1], pitch};
   uint8 *fb = static_cast<uint8 *>(MKSRole_MapGuestMemory(&ref, (uint64)pitch * height, 2));
   if (fb == nullptr) {
      free(shadow);
      return 0;
   }
   const Svga3dFormatDesc *desc = Svga3dSurface_GetFormatDesc(s->format);
   // The shadow's pitch counts whole blocks, rounded up. For a width of 10 with blocks 4 wide and
   // 16 bytes each, (10 + 3) / 4 is 3 blocks, or 48 bytes a row.
   Svga3dHostImage host = {desc, img.extent,
                           (img.extent->width + desc->blockWidth - 1) / desc->blockWidth *
                              desc->bytesPerBlock,
                           shadow};
   Svga3dExtent fbExtent = {width, height, 1};
   Svga3dHostImage fbImage = {fbDesc, &fbExtent, pitch, fb};
   r = w + 8;
   for (uint32 i = 0; i < count; i++, r += 6) {
      // The rectangle becomes a copy box of depth 1 at z 0, with the destination corner first,
      // then the size, then the source corner.
      Svga3dCopyRegion region = {r[0], r[1], 0, r[2], r[3], 1, r[4], r[5], 0};
      Svga3dUtil_CopyImage(&host, &fbImage, 1, &region);
   }
   free(shadow);
   return 1;
}

/* Query record layout: word 0 unread, context id at 4, wait flag at 8, the result
 * block {size, state, result} at 9, the pending-record key at 24. */
static void
PutWord(uint8 *rec, size_t at, uint32 v)
{
   // Result fields sit at odd offsets such as 13 and 17, where a direct uint32 store could be
   // misaligned; a byte copy works at any offset.
   memcpy(rec + at, &v, 4);
}

static uint32
GetWord(const uint8 *rec, size_t at)
{
   uint32 v;
   memcpy(&v, rec + at, 4);
   return v;
}

// Shared by begin and end: needs a context id and a query type, and accepts type 0 alone. The
// context is meaningful to the caller only when this returns TRUE.
static Bool
QueryArgs(GLManager *m, const char *op, uintptr_t a0, uintptr_t a1, ManagerContext **c)
{
   if (!HasWords(op, NWORDS, 2) || (*c = CheckedContext(m, op, WORDS[0])) == nullptr) {
      return FALSE;
   }
   if (WORDS[1] != 0) {
      Warning("%s: bad query type %u\n", op, WORDS[1]);
      return FALSE;
   }
   return TRUE;
}

static uintptr_t
BeginQuery3d(OP_ARGS)
{
   ManagerContext *c;
   if (!QueryArgs(m, "GLManagerBeginQuery3d", a0, a1, &c)) {
      return 0;
   }
   GLManager_MakeCurrent(m, c->id, TRUE);
   // A begin while a query is open restarts it. The open one has to end first, since GL allows one
   // active query per target, and beginning the same object again resets its count.
   if (c->query != 0) {
      VMGL_glEndQuery(GL_SAMPLES_PASSED);
      DeleteRetired(c);
   } else {
      GLuint q = 0;
      VMGL_glGenQueries(1, &q);
      // Zero in c->query means that no query is open, and GL does not accept it as a query name,
      // so a generated 0 is replaced by 1.
      c->query = q == 0 ? 1 : q;
   }
   VMGL_glBeginQuery(GL_SAMPLES_PASSED, c->query);
   return 1;
}

/*
 * Fences let a poll ask whether a query is done without stalling the pipeline (NV
 * preferred, then APPLE). A fence lives in its record's context: once that context is
 * gone, or was defined again, the fence counts as done.
 */
static ManagerContext *
FenceContext(GLManager *m, const PendingQuery &q)
{
   ManagerContext *c = LookupContext(m, q.contextId);
   if (c == nullptr || c->generation != q.generation) {
      return nullptr;
   }
   // Callers issue their fence calls straight after this, so a non-NULL result also means that the
   // record's context is now current.
   GLManager_MakeCurrent(m, c->id, TRUE);
   return c;
}

// Places a fence after the commands issued so far, so that it completes no earlier than the query
// that was just ended. The extension test comes first and spares a context switch on hosts without
// fences, where the query itself is polled instead.
static void
SetFence(GLManager *m, PendingQuery *q)
{
   if ((!m->hasNvFence && !m->hasAppleFence) || FenceContext(m, *q) == nullptr) {
      return;
   }
   if (q->fence == 0) {
      GLuint f = 0;
      if (m->hasNvFence) {
         VMGL_glGenFencesNV(1, &f);
      } else {
         VMGL_glGenFencesAPPLE(1, &f);
      }
      q->fence = f;
   }
   if (m->hasNvFence) {
      VMGL_glSetFenceNV(q->fence, GL_ALL_COMPLETED_NV);
   } else {
      VMGL_glSetFenceAPPLE(q->fence);
   }
   q->fenceSet = TRUE;
}

// TRUE means that there is nothing left to wait for, which covers a record with no fence set and
// one whose context is gone. Success clears fenceSet, so later tests return at once.
static Bool
TestFence(GLManager *m, PendingQuery *q)
{
   if (!q->fenceSet || FenceContext(m, *q) == nullptr) {
      return TRUE;
   }
   Bool done = m->hasNvFence ? VMGL_glTestFenceNV(q->fence) : VMGL_glTestFenceAPPLE(q->fence);
   if (done) {
      q->fenceSet = FALSE;
   }
   return done;
}

// The fence can be deleted in GL only through its own context. If that is gone or was redefined,
// the name is simply forgotten, as using it in another context could hit an unrelated fence.
static void
DeleteFence(GLManager *m, PendingQuery *q)
{
   if (q->fence != 0 && FenceContext(m, *q) != nullptr) {
      if (m->hasNvFence) {
         VMGL_glDeleteFencesNV(1, &q->fence);
      } else {
         VMGL_glDeleteFencesAPPLE(1, &q->fence);
      }
   }
   q->fence = 0;
   q->fenceSet = FALSE;
}

/* a0/a1 the {context id, type} words, a2 the query result record. */
static uintptr_t
EndQuery3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t a2)
{
   ManagerContext *c;
   if (!QueryArgs(m, "GLManagerEndQuery3d", a0, a1, &c) || a2 == 0) {
      return 0;
   }
   uint8 *rec = reinterpret_cast<uint8 *>(a2);
   GLManager_MakeCurrent(m, c->id, TRUE);
   uint32 object = c->query;
   // An end without a begin still has to produce a record that can be waited for, so an empty
   // query is opened here and closed at once.
   if (object == 0) {
      GLuint q = 0;
      VMGL_glGenQueries(1, &q);
      object = q == 0 ? 1 : q;
      VMGL_glBeginQuery(GL_SAMPLES_PASSED, object);
   }
   VMGL_glEndQuery(GL_SAMPLES_PASSED);
   DeleteRetired(c);
   // Ownership of the query object passes from the context to the pending record below; the next
   // begin generates a new one.
   c->query = 0;
   // Key 0 is skipped when the counter wraps, because WaitForQuery3d writes 0 into a record to
   // mark it as finished.
   uint32 key = ++m->nextQueryRecord;
   if (key == 0) {
      key = ++m->nextQueryRecord;
   }
   PendingQuery &q = (*m->pending)[key];
   q = {c->id, c->generation, object, 0, FALSE};
   SetFence(m, &q);
   PutWord(rec, 24, key);
   return 1;
}

/* a0 the query result record. */
static uintptr_t
WaitForQuery3d(GLManager *m, uintptr_t a0, uintptr_t, uintptr_t)
{
   static const char *op = "GLManagerWaitForQuery3d";
   if (a0 == 0) {
      return 0;
   }
   uint8 *rec = reinterpret_cast<uint8 *>(a0);
   uint32 key = GetWord(rec, 24);
   auto it = m->pending->find(key);
   // Also reached by waiting again on a finished record, whose key is 0 and is not in the map. The
   // caller gets state 2 and result 0.
   if (it == m->pending->end()) {
      Warning("%s: unknown query record %u\n", op, key);
      PutWord(rec, 13, 2);
      PutWord(rec, 17, 0);
      return 0;
   }
   PendingQuery &q = it->second;
   ManagerContext *c = LookupContext(m, q.contextId);
   // Existence alone is not enough: the id may have been defined again, and the query object's
   // name would then mean nothing in the new context.
   Bool live = c != nullptr && c->generation == q.generation;
   // State 1 goes with a real sample count, state 2 with a result of 0 because none could be read.
   uint32 state = 1;
   uint32 result = 0;
   if (!live) {
      state = 2; // its context went away: nothing left to read
   } else {
      GLManager_MakeCurrent(m, c->id, TRUE);
      if (VMGL_GetPanicMessage() != nullptr) {
         // A zero wait flag asks for a poll. If the query is not ready, the function returns 0 and
         // leaves the record and the pending entry as they were, so the caller can ask again. With
         // the flag set, the result read below blocks until GL has finished.
         state = 2;
      } else if (rec[8] == 0) {
         GLuint ready = 0;
         if (m->hasNvFence || m->hasAppleFence) {
            ready = TestFence(m, &q);
            GLManager_MakeCurrent(m, c->id, TRUE);
         } else {
            VMGL_glGetQueryObjectuiv(q.object, GL_QUERY_RESULT_AVAILABLE, &ready);
         }
         if (!ready) {
            return 0;
         }
      }
      GLuint r = 0;
      if (state == 1) {
         VMGL_glGetQueryObjectuiv(q.object, GL_QUERY_RESULT, &r);
         if (VMGL_GetPanicMessage() != nullptr) {
            state = 2; // the driver faulted reading it: no result to give
         }
      }
      result = r;
      // Queued instead of deleted here; DeleteRetired removes it later together with others.
      c->retiredQueries->push_back(q.object);
   }
   // The fence must go before the erase, because q refers to the map entry that the erase
   // destroys.
   DeleteFence(m, &q);
   m->pending->erase(it);
   PutWord(rec, 24, 0);
   PutWord(rec, 13, state);
   PutWord(rec, 17, result);
   return 1;
}

// An error makes the capability invalid. This is reliable only if no older error is waiting, which
// is why GetDevCap3d empties the error queue first.
static void
ReadInt(GLenum pname, GLDevCap *cap)
{
   GLint v = 0;
   VMGL_glGetIntegerv(pname, &v);
   cap->value = (uint32)v;
   cap->valid = VMGL_glGetError() == GL_NO_ERROR;
}

// Answers one capability in place and returns 1 even for an index it does not know, so callers
// must look at valid as well as the return value. Valid starts as 1, and single cases withdraw it.
static uintptr_t
GetDevCap3d(GLManager *m, uintptr_t a0, uintptr_t, uintptr_t)
{
   GLDevCap *cap = reinterpret_cast<GLDevCap *>(a0);
   if (cap == nullptr) {
      return 0;
   }
   cap->valid = 1;
   GLManager_MakeCurrent(m, 0, FALSE);
   // Discards errors left by earlier commands so that they are not blamed on the reads below. The
   // panic test ends the loop if the driver has failed and the errors would not run out.
   while (VMGL_glGetError() != GL_NO_ERROR && VMGL_GetPanicMessage() == nullptr) {
   }
   Bool sm30 = Preference_GetBool(TRUE, "mks.enableSM30");
   switch (cap->index) {
   case 0: case 12: case 13: case 14: cap->value = 1; break;
   case 1: cap->value = m->maxLights; break;
   case 2: cap->value = m->maxTextureUnits; break;
   case 3: ReadInt(GL_MAX_CLIP_PLANES, cap); break;
   case 4: cap->value = !m->shadersEnabled ? 0 : sm30 ? 7 : 5; break;
   case 5: case 7: cap->value = m->shadersEnabled; break;
   case 6: {
      const Bool *lod = m->shader.caps.lodProbes;
      Bool gradient = lod[1] || lod[2] || lod[3] || lod[4];
      // The higher value needs the preference, the first probe and at least one of probes 1 to 4.
      // With the preference on and the first probe passed but the other four failed, the answer is
      // 11.
      cap->value = !m->shadersEnabled ? 0 : sm30 && lod[0] && gradient ? 13 : 11;
      break;
   }
   case 9: cap->value = VMGL_HasExtension("GL_ARB_texture_float"); break;
   case 10:
      cap->value = VMGL_HasExtension("GL_ARB_texture_float") &&
                   VMGL_HasExtension("GL_ARB_half_float_pixel");
      break;
   case 11:
      // Without vertex blending the answer is a valid 0, unlike case 24, where a missing extension
      // makes the capability invalid.
      cap->value = 0;
      if (m->hasVertexBlend) {
         ReadInt(GL_MAX_VERTEX_UNITS_ARB, cap);
      }
      break;
   case 15: cap->value = VMGL_HasExtension("GL_ARB_occlusion_query") ? 1 : 0; break;
   case 16: {
      const Bool *lod = m->shader.caps.lodProbes;
      cap->value = sm30 && (lod[1] || lod[2] || lod[3] || lod[4]);
      break;
   }
   case 17: {
      float f = 1.0f;
      if (m->hasPointSprites) {
         GLfloat range[2] = {0, 0};
         VMGL_glGetFloatv(GL_ALIASED_POINT_SIZE_RANGE, range);
         f = range[1];
         cap->valid = VMGL_glGetError() == GL_NO_ERROR;
      }
      // The value travels as raw float bits in an integer field; the fallback 1.0f becomes
      // 0x3F800000.
      memcpy(&cap->value, &f, 4);
      break;
   }
   case 18: cap->value = 20; break;
   case 19: case 20: case 22: case 23: ReadInt(GL_MAX_TEXTURE_SIZE, cap); break;
   case 21: ReadInt(GL_MAX_3D_TEXTURE_SIZE, cap); break;
   case 24:
      if (VMGL_HasExtension("GL_EXT_texture_filter_anisotropic")) {
         ReadInt(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, cap);
      } else {
         cap->valid = 0;
      }
      break;
   case 29: case 30: {
      const char *ext = cap->index == 29 ? "GL_ARB_vertex_program" : "GL_ARB_fragment_program";
      if (VMGL_HasExtension(ext)) {
         GLint v = 0;
         VMGL_glGetProgramivARB(cap->index == 29 ? GL_VERTEX_PROGRAM_ARB
                                                 : GL_FRAGMENT_PROGRAM_ARB,
                                GL_MAX_PROGRAM_NATIVE_TEMPORARIES_ARB, &v);
         cap->value = (uint32)v;
         cap->valid = VMGL_glGetError() == GL_NO_ERROR;
      } else {
         cap->valid = 0;
      }
      break;
   }
   case 31: cap->value = 0x01817DFF; break;
   case 57: case 61:
      cap->value = 0;
      if (VMGL_HasExtension("GL_ARB_texture_float")) {
         GLint vtu = 0;
         VMGL_glGetIntegerv(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS, &vtu);
         // Bit 23 is added only if the preference is on and the vertex stage has texture units,
         // which turns 0x0010801F into 0x0090801F.
         cap->value = 0x0010801F | (sm30 && vtu > 0 ? 1u << 23 : 0);
      }
      break;
   case 63:
      ReadInt(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS, cap);
      cap->valid = cap->valid && sm30;
      break;
   default: cap->valid = 0; break;
   }
   uint32 v;
   // Applied last, so a configured value replaces whatever the host reported and makes valid even
   // an index that the switch rejected.
   if (MKSCaps_ConfigOverride(cap->index, &v)) {
      cap->value = v;
      cap->valid = 1;
   }
   return 1;
}

/* Words {surface id}; a2 the uint32 that gets the packed size (0 when it does not fit). */
static uintptr_t
GetSerializedSurfaceLength3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t a2)
{
   static const char *op = "GLManagerGetSerializedSurfaceLength3d";
   uint32 *length = reinterpret_cast<uint32 *>(a2);
   if (!HasWords(op, NWORDS, 1)) {
      return 0;
   }
   GLSurface *s = GLSurface_Lookup(m, WORDS[0]);
   // The total is kept in 64 bits so that a size beyond 32 bits is noticed and reported as 0
   // instead of being cut short. The return value tells that case from an unknown surface: 1 with
   // length 0 means the surface exists but is too large.
   uint64 total = s != nullptr ? GLSurface_TotalSize(s) : 0;
   if (s == nullptr) {
      Warning("%s: bad surface id %u\n", op, WORDS[0]);
   }
   if (length != nullptr) {
      *length = total <= 0xFFFFFFFFu ? (uint32)total : 0;
   }
   return s != nullptr;
}

/* Words {surface id, transfer type, buffer length}; a2 the buffer, which must hold the
 * packed surface (the length a caller takes from the length operation). */
static uintptr_t
SerializeSurface3d(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t a2)
{
   static const char *op = "GLManagerSerializeSurface3d";
   if (!HasWords(op, NWORDS, 1)) {
      return 0;
   }
   GLSurface *s = GLSurface_Lookup(m, WORDS[0]);
   if (s == nullptr) {
      Warning("%s: bad surface id %u\n", op, WORDS[0]);
      return 0;
   }
   if (!HasWords(op, NWORDS, 3) || a2 == 0) {
      return 0;
   }
   uint32 type = WORDS[1];
   // The transfer covers the whole surface, so a buffer shorter than its packed size is refused
   // before any byte moves. Types other than 1 and 2 are refused too.
   if ((type != 1 && type != 2) || WORDS[2] < GLSurface_TotalSize(s)) {
      Warning("%s: transfer %u into %u bytes refused\n", op, type, WORDS[2]);
      return 0;
   }
   GLManager_EnsureCurrent(m);
   GLSurface_TransferAll(m, s, reinterpret_cast<uint8 *>(a2), (int)type);
   return 1;
}

/* a0: the in-out record {surface id, valid, texture, target, width, height, depth}. */
static uintptr_t
GetSurfaceTexture3d(GLManager *m, uintptr_t a0, uintptr_t, uintptr_t)
{
   uint32 *rec = reinterpret_cast<uint32 *>(a0);
   if (rec == nullptr) {
      return 0;
   }
   GLSurface *s = GLSurface_Lookup(m, rec[0]);
   // On failure only the valid word is written; the other words keep what the caller had in them.
   if (s == nullptr || s->texture == 0) {
      rec[1] = 0;
      return 0;
   }
   // Before its first present a surface is shown from its own texture.
   rec[1] = 1;
   rec[2] = s->presentableTexture != 0 ? s->presentableTexture : s->texture;
   rec[3] = s->target;
   rec[4] = s->sizes[0].width;
   rec[5] = s->sizes[0].height;
   rec[6] = s->sizes[0].depth;
   return 1;
}

/*
 * The state tracker's apply callbacks: each hands its record, as the words of the
 * command, to the manager's operation of the same name.
 */
static void
Forward(void *user, uint32 slot, const void *record, size_t bytes)
{
   GLManager *m = static_cast<GLManager *>(user);
   // Goes through the manager's own table, so slot must be the operation's index in FillOps. The
   // size is turned into words: a 20-byte record arrives as 5.
   m->ops.op[slot](m, reinterpret_cast<uintptr_t>(record), bytes / 4, 0);
}

template <typename Entry>
static void
ForwardList(void *user, uint32 slot, const Context3DCmdHeader *header, uint32 count,
            const Entry *entries)
{
   // The operation expects the context id and the entries in one run of words, while the tracker
   // passes them separately, so they are joined here. Three entries of 8 bytes give 1 + 3 * 2 = 7
   // words. The buffer lasts only for the call.
   std::vector<uint32> words(1 + (size_t)count * (sizeof(Entry) / 4));
   words[0] = header->cid;
   memcpy(words.data() + 1, entries, (size_t)count * sizeof(Entry));
   Forward(user, slot, words.data(), words.size() * 4);
}

// Initialised by position, so the order must follow State3DCallbacks. The numbers are FillOps
// slots: 7, for instance, reaches GLManagerSetRenderState3d. The first member is the user pointer,
// left NULL here and set in GLManagerCreate's copy.
static const State3DCallbacks kApply = {
   nullptr,
   [](void *u, const Context3DCmdHeader *h, uint32 n, const Context3DRenderState *e) {
      ForwardList(u, 7, h, n, e);
   },
   [](void *u, const Context3DCmdHeader *h, uint32 n, const Context3DTextureState *e) {
      ForwardList(u, 12, h, n, e);
   },
   [](void *u, const Context3DCmdSetRenderTarget *c) { Forward(u, 8, c, sizeof *c); },
   [](void *u, const Context3DCmdSetLightData *c) { Forward(u, 16, c, sizeof *c); },
   [](void *u, const Context3DCmdSetLightEnabled *c) { Forward(u, 17, c, sizeof *c); },
   [](void *u, const Context3DCmdSetMaterial *c) { Forward(u, 15, c, sizeof *c); },
   [](void *u, const Context3DCmdSetTransform *c) { Forward(u, 13, c, sizeof *c); },
   [](void *u, const Context3DCmdSetClipPlane *c) { Forward(u, 19, c, sizeof *c); },
   [](void *u, const Context3DCmdSetZRange *c) { Forward(u, 14, c, sizeof *c); },
   [](void *u, const Context3DCmdSetRect *c) { Forward(u, 18, c, sizeof *c); },
   [](void *u, const Context3DCmdSetRect *c) { Forward(u, 26, c, sizeof *c); },
   [](void *u, const Context3DCmdSetShader *c) { Forward(u, 22, c, sizeof *c); },
   [](void *u, const Context3DCmdSetShaderConst *c) { Forward(u, 23, c, sizeof *c); },
};

// The index is what callers use to pick an operation, and the callbacks in kApply name slots by
// number, so moving an entry means changing both.
static void
FillOps(GLManagerOps *ops)
{
   GLManagerOp *o = ops->op;
   o[0] = DefineContext3d;
   o[1] = DestroyContext3d;
   o[2] = DefineSurface3d;
   o[3] = DestroySurface3d;
   o[4] = GLManagerClear3d;
   o[5] = Present3d;
   o[6] = PresentReadback3d;
   o[7] = GLManagerSetRenderState3d;
   o[8] = GLManagerSetRenderTarget3d;
   o[9] = SurfaceCopy3d;
   o[10] = SurfaceStretchBlt3d;
   o[11] = SurfaceDMA3d;
   o[12] = SetTextureState3d;
   o[13] = GLManagerSetTransform3d;
   o[14] = GLManagerSetZRange3d;
   o[15] = GLManagerSetMaterial3d;
   o[16] = GLManagerSetLightData3d;
   o[17] = GLManagerSetLightEnabled3d;
   o[18] = GLManagerSetViewport3d;
   o[19] = GLManagerSetClipPlane3d;
   o[20] = GLManagerShaderDefine3d;
   o[21] = GLManagerShaderDestroy3d;
   o[22] = GLManagerSetShader3d;
   o[23] = GLManagerSetShaderConst3d;
   o[24] = GetDevCap3d;
   o[25] = DrawPrimitives3d;
   o[26] = GLManagerSetScissorRect3d;
   o[27] = BeginQuery3d;
   o[28] = EndQuery3d;
   o[29] = WaitForQuery3d;
   o[30] = GetSerializedSurfaceLength3d;
   o[31] = SerializeSurface3d;
   o[32] = GetSurfaceTexture3d;
}

// Releases host memory only; the GL objects must be gone already, because the arrays that list
// them are destroyed here. Each piece is released the way it was made: delete for the map and
// vector, free for the calloc'd record.
static void
FreeRecord(GLManager *m)
{
   SparseArray_Destroy(&m->contexts);
   SparseArray_Destroy(&m->surfaces);
   if (m->stateTracker != nullptr) {
      State3D_Destroy(m->stateTracker);
   }
   delete m->pending;
   delete m->probed;
   free(m);
}

// Returns NULL if the host cannot serve 3D. The host context must be current before versions and
// extensions are asked for, and the feature flags must be known before limits and textures are set
// up. The new manager does not take over the host context: GLManagerDestroy leaves it in place.
GLManager *
GLManagerCreate(const MKSHostOpsBackingStore *, GLHostContext *host)
{
   if (host == nullptr) {
      return nullptr;
   }
   // Zeroed memory matters: flags that are not set below, such as shadersEnabled when shaders are
   // turned off, must read as FALSE.
   GLManager *m = static_cast<GLManager *>(calloc(1, sizeof(GLManager)));
   GLM_ALLOC_CHECK(m);
   m->hostContext = host;
   // Forgets anything an earlier manager left here, so that the call below really makes this host
   // context current.
   gCurrent = nullptr;
   GLManager_MakeCurrent(m, 0, FALSE);
   VMGL_UpdateConnection();
   if (!VMGL_VersionAtLeast(1, 4)) {
      Log("GLManager: Your host does not have OpenGL %d.%d support. 3D will be disabled.\n",
          1, 4);
      free(m);
      return nullptr;
   }
   if (!GLUtil_InstallExtensionLists(kExtensions, sizeof kExtensions / sizeof kExtensions[0])) {
      free(m);
      return nullptr;
   }
   if (!Preference_GetBool(TRUE, "mks.gl.enableShaders")) {
      Log("GLManager: Shader support disabled by config file.\n");
   } else if (VMGL_VersionAtLeast(2, 0) || (VMGL_HasExtension("GL_ARB_vertex_shader") &&
                                             VMGL_HasExtension("GL_ARB_fragment_shader"))) {
      m->shadersEnabled = TRUE;
      // The index in this list is the index in caps.extensions, so reordering the names changes
      // what each flag stands for.
      static const char *const shaderExtensions[5] = {
         "GL_ARB_draw_buffers", "GL_ATI_draw_buffers", "GL_ARB_shader_texture_lod",
         "GL_ATI_shader_texture_lod", "GL_EXT_gpu_shader4"};
      for (int i = 0; i < 5; i++) {
         m->shader.caps.extensions[i] = VMGL_HasExtension(shaderExtensions[i]);
      }
      GLint varying = 0;
      VMGL_glGetIntegerv(GL_MAX_VARYING_FLOATS, &varying);
      // A negative answer is raised to 0 before it becomes unsigned and would read as a very large
      // limit.
      m->shader.caps.maxVaryingFloats = (uint32)std::max(varying, 0);
      GLShader_ProbeLodFunctions(m);
   } else {
      Log("GLManager: Shaders not supported by host.\n");
   }
   m->forceDynamicHint = Preference_GetBool(FALSE, "mks.gl.useSurfaceHintDynamic");
   m->forceStaticHint = Preference_GetBool(FALSE, "mks.gl.useSurfaceHintStatic");
   m->downloadByReadPixels = Preference_GetBool(TRUE, "mks.gl.downloadsurface.readpixel");
   m->fboMaxPerContext = Preference_GetLong(32, "mks.gl.fboMaxPerContext");
   m->hasNonPowerOfTwo = Preference_GetBool(TRUE, "mks.gl.nonpow2") &&
                         VMGL_HasExtension("GL_ARB_texture_non_power_of_two");
   m->hasVertexBlend = VMGL_HasExtension("GL_ARB_vertex_blend");
   m->hasCombine4 = VMGL_HasExtension("GL_NV_texture_env_combine4");
   m->hasStencilTwoSide = VMGL_HasExtension("GL_EXT_stencil_two_side");
   m->hasPointSprites = VMGL_VersionAtLeast(2, 0) ||
                        (VMGL_HasExtension("GL_ARB_point_parameters") &&
                         VMGL_HasExtension("GL_ARB_point_sprite"));
   m->hasFramebufferBlit = VMGL_HasExtension("GL_EXT_framebuffer_blit");
   m->hasNvFence = VMGL_HasExtension("GL_NV_fence");
   m->hasAppleFence = VMGL_HasExtension("GL_APPLE_fence");
   // The last point at which creation is refused. The sparse arrays, the map, the vector and the
   // state tracker are made after it, so the early exits need not release them.
   if (!GLHost_CanServeManager()) {
      free(m);
      return nullptr;
   }
   FillOps(&m->ops);
   GLM_ALLOC_CHECK(SparseArray_Init(&m->contexts, 8, sizeof(ManagerContext)) ? m : nullptr);
   GLM_ALLOC_CHECK(SparseArray_Init(&m->surfaces, 32, sizeof(GLSurface)) ? m : nullptr);
   m->pending = new std::map<uint32, PendingQuery>();
   m->probed = new std::vector<GLFBOCombination>();

   GLint v = 0;
   VMGL_glGetIntegerv(GL_MAX_TEXTURE_UNITS, &v);
   m->maxTextureUnits = v;
   // The fixed-function unit count is the starting value. With fragment shaders it becomes the
   // fragment stage's count, and then the combined count if the preference is on and GL reports no
   // error for the queries.
   m->maxTextureImageUnits = v;
   if (VMGL_HasExtension("GL_ARB_fragment_shader")) {
      GLUtil_CheckError("GLManager_Create");
      GLint image = 0, combined = 0;
      VMGL_glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &image);
      VMGL_glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &combined);
      m->maxTextureImageUnits = image;
      if (Preference_GetBool(TRUE, "mks.enableSM30") && VMGL_glGetError() == GL_NO_ERROR) {
         m->maxTextureImageUnits = combined;
      }
   }
   v = 0;
   VMGL_glGetIntegerv(GL_MAX_LIGHTS, &v);
   m->maxLights = v;
   // kApply is constant and shared, so the manager pointer goes into a local copy. Forward casts
   // it back to reach the operations.
   State3DCallbacks apply = kApply;
   apply.userData = m;
   int32 limits[2] = {32, 8};
   MKSHostOps_GetMaxTextureUnits(limits);
   m->stateTracker = State3D_Create(&apply, (uint32)std::max(limits[0], 1),
                                    (uint32)std::max(limits[1], 1));
   GLM_ALLOC_CHECK(m->stateTracker);

   // The null texture is made in the host context, and GLManagerDestroy returns there to delete
   // it.
   GLManager_MakeCurrent(m, 0, FALSE);
   GLuint t = 0;
   VMGL_glGenTextures(1, &t);
   m->nullTexture = t == 0 ? 1 : t;
   static const uint8 zero[4] = {0, 0, 0, 0};
   VMGL_glActiveTexture(GL_TEXTURE0);
   VMGL_glBindTexture(GL_TEXTURE_2D, m->nullTexture);
   // Each row is 2 bytes. With GL's default alignment of 4, the second row would be read from
   // offset 4, beyond the 4-byte array.
   VMGL_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
   VMGL_glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE8, 2, 2, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                     zero);
   VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
   VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
   // GL's default minifying filter uses mipmaps, and a texture with level 0 alone would then be
   // incomplete.
   VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
   VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
   VMGL_glBindTexture(GL_TEXTURE_2D, 0);
   return m;
}

// Surfaces go first, while the contexts they may depend on still exist, then the null texture,
// then the contexts, and the record last. NULL is accepted.
void
GLManagerDestroy(GLManager *m)
{
   if (m == nullptr) {
      return;
   }
   uint32 count = SparseArray_Count(&m->surfaces);
   for (uint32 id = 0; id < count; id++) {
      GLSurface_Destroy(m, id);
   }
   GLManager_MakeCurrent(m, 0, FALSE);
   VMGL_glDeleteTextures(1, &m->nullTexture);
   count = SparseArray_Count(&m->contexts);
   for (uint32 id = 0; id < count; id++) {
      DestroyContext(m, id);
   }
   // DestroyContext leaves no context recorded as current, so the host context is bound again
   // before the record is freed.
   GLManager_MakeCurrent(m, 0, FALSE);
   FreeRecord(m);
   // gCurrent outlives the manager, so it is cleared to keep a later one from matching an old
   // pointer.
   gCurrent = nullptr;
}

const GLManagerOps *
GLManager_Ops(GLManager *m)
{
   return m != nullptr ? &m->ops : nullptr;
}

Bool
GLManager_ContextDefined(GLManager *m, uint32 id)
{
   return LookupContext(m, id) != nullptr;
}

// Returns the surface's backing mask, with the bits InitialKind starts from, or 0 for an unknown
// id. The flags pointer may be NULL; they are the stored flags, after the hint preferences were
// applied.
uint32
GLManager_SurfaceKind(GLManager *m, uint32 id, uint32 *flags)
{
   GLSurface *s = GLSurface_Lookup(m, id);
   if (flags != nullptr) {
      *flags = s != nullptr ? s->flags : 0;
   }
   return s != nullptr ? s->validMask : 0;
}

uint32
GLManager_NullTexture(GLManager *m)
{
   return m->nullTexture;
}

/*
 * The first half of a present, once per display backend below the GL primary. No
 * backend here offers a 3D-surface present of its own, so each keeps showing the frame
 * buffer the present readback fills: a defined surface is brought up to date in its
 * texture and the backend counts as done.
 */
static Bool
PresentToWindow(GLManager *m, MKSHostOpsBackend *, void *present, uint32, const void *)
{
   const uint32 *w = static_cast<const uint32 *>(present);
   GLSurface *s = w != nullptr ? GLSurface_Lookup(m, w[0]) : nullptr;
   if (s != nullptr) {
      GLManager_EnsureCurrent(m);
      // Only the texture is refreshed here. TRUE is returned even for a missing surface, so the
      // backend is not counted as failed.
      GLSurface_EnsureBacking(m, s, GLSURFACE_TEXTURE, 0);
   }
   return TRUE;
}

/* The role's hook for presented 3D surfaces; a role that records them defines it. */
extern "C" __attribute__((weak)) void
MKSRole_GLSurfacesUpdated(void *, uint32, uint32, const uint32 *)
{
}

// Held in a pointer so that the check for an active recording can be replaced;
// GLManager_PresentDone calls it without a NULL test.
static Bool (*gMovieActive)(void) = MKSHostOps_IsMovieActive;

// Takes a new query function and returns the one it replaces, so a caller can put it back later.
// NULL restores the default, which keeps the pointer callable.
Bool (*GLManager_SetMovieQuery(Bool (*query)(void)))(void)
{
   Bool (*old)(void) = gMovieActive;
   gMovieActive = query != nullptr ? query : MKSHostOps_IsMovieActive;
   return old;
}

/* The second half: the presented colour image is copied into the surface's resolved
 * texture, which presentation reads from now on; a surface that cannot be bound as a
 * colour target is presented from its own texture. */
void
GLManager_PresentDone(GLManager *m, void *present, uint32 count, const void *rects,
                      Bool anyFailed)
{
   const uint32 *w = static_cast<const uint32 *>(present);
   Svga3dImageId id = {w != nullptr ? w[0] : 0xFFFFFFFFu, 0, 0};
   GLSurfaceImage img;
   if (w == nullptr || !GLSurface_LookupImage(m, &id, &img)) {
      return;
   }
   GLSurface *s = img.surface;
   GLManager_EnsureCurrent(m);
   // The texture is brought up to date first, since it is what gets shown if resolving fails.
   GLSurface_EnsureBacking(m, s, GLSURFACE_TEXTURE, 0);
   s->presentableTexture = GLSurfaceTexture_Resolve(m, &img) ? s->resolvedTexture : s->texture;
   // A backend that did not show the surface itself has reported it already; otherwise a
   // recording hears of the present here, so that it hears of each one exactly once.
   if (!anyFailed && gMovieActive()) {
      // A present without a rectangle list is reported with count 0, so the receiver does not read
      // through a NULL pointer.
      MKSRole_GLSurfacesUpdated(nullptr, w[0], rects != nullptr ? count : 0,
                                static_cast<const uint32 *>(rects));
   }
}

// Filled by position. It is static because GLBackend_SetManagerSeam is given its address, which
// must stay valid after GLManager_Install returns.
static const GLManagerSeam kSeam = {GLManagerCreate, GLManagerDestroy, GLManager_Ops,
                                    PresentToWindow, GLManager_PresentDone};

void
GLManager_Install(void)
{
   // A manager already installed (a test's stand-in) stays.
   const GLManagerSeam *old = GLBackend_SetManagerSeam(&kSeam);
   // Installing is the way to learn what was there before, so the new seam goes in first and an
   // existing one is then put back.
   if (old != nullptr) {
      GLBackend_SetManagerSeam(old);
   }
}
