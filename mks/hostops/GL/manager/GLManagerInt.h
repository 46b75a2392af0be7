/*
 * The GL manager's records as its own sources share them: the manager, its 3D contexts
 * and the guest surfaces with their host representations. Private to the manager's
 * directory (and to its tests, which look inside).
 */
#ifndef GLMANAGERINT_H
#define GLMANAGERINT_H

#include <map>
#include <vector>

#include "GLManager.h"
#include "GLState.h"
#include "GLDraw.h"
#include "GLTexStage.h"
#include "glUtil.h"
#include "vm_assert.h"
#include "sparseArray.h"
#include "state3d.h"
#include "svga3d_surface.h"
#include "svga3d_util.h"
#include "GLShader.h"

struct GLSurfaceView;

struct ManagerContext {
   GLManagerContext gl; // what the host windows keep; first, so the record casts to it
   uint32 id;
   uint64 generation;
   uint32 transformMode;
   uint32 dirty;
   Bool fixedFunctionArrays;
   int maxAttribute;
   Bool restageAll;
   uint32 query; // the running occlusion query object, 0 when none
   std::vector<uint32> *retiredQueries;
   SparseArray fboCache; // GLFBORecord by id, ids from 1
   Context3D renderState; // the context's recorded guest state
   GLStateContext state;  // the state operations' own (GLState.h)
   GLShaderContext shader; // shaders, constants and programs
   GLTexStageContext stages;
   GLDrawContext draw;
};

/* Framebuffer attachment slots. */
enum { GLFBO_DEPTH = 0, GLFBO_STENCIL = 1, GLFBO_COLOUR = 2 };

struct GLFBOFormat {
   GLenum format; // GL internal format, 0 for "none"
   const char *name;
   int rank;
   GLenum base;
};

struct GLFBOCombination {
   const GLFBOFormat *colour, *depth, *stencil;
   bool depthTexture;
};

struct GLFBORecord {
   GLuint framebuffer;
   Svga3dImageId attachments[3];
   Svga3dExtent size;
   struct {
      uint32 kind;
      GLenum format;
   } attached[3];
   GLuint dummyTexture;
   uint32 next[3];
   uint32 useCount;
};

/* Representation kinds: the bits of a surface's valid mask. */
enum {
   GLSURFACE_TEXTURE = 0x01,
   GLSURFACE_BUFFER = 0x02,
   GLSURFACE_STENCIL = 0x04,
   GLSURFACE_DEPTH = 0x08,
   GLSURFACE_SYSMEM = 0x10,
};

/* The depth and stencil renderbuffers of one size; packed depth-stencil formats share
 * one renderbuffer between the halves. */
struct GLRenderbufferSet {
   GLuint depthName;
   GLenum depthFormat;
   GLuint stencilName;
   GLenum stencilFormat;
   uint32 width, height;
   GLRenderbufferSet *next;
};

struct GLSurface {
   uint32 id; // its position in the manager's surface array
   uint32 format;
   uint32 flags;     // bit 0 cube map, bit 1 static hint, bit 2 dynamic hint
   uint32 validMask; // the representations holding the current contents
   uint32 faces;
   uint32 mipmaps;
   Svga3dExtent *sizes; // faces * mipmaps extents, face by face
   uint32 uploadCount;
   uint32 downloadCount;
   uint32 fboContext;  // the context whose framebuffers use this surface, 0xFFFFFFFF none
   uint32 fboLists[3]; // chain heads per slot, 0xFFFFFFFF none
   // Texture representation.
   GLuint texture;
   GLenum target;
   GLenum internalFormat;
   GLuint resolvedTexture;    // the colour image as last presented, made on first resolve
   GLuint presentableTexture; // what presentation reads: resolvedTexture or texture, 0 none
   // Buffer-object representation.
   GLuint bufferName;
   uint64 bufferSize;
   // System-memory representation: page-aligned data inside the allocation.
   uint8 *sysmemData;
   uint8 *sysmemAlloc;
   uint64 sysmemSize;
   uint64 sysmemAllocSize;
   // Renderbuffer representation: the current set and every set made, newest first.
   GLRenderbufferSet *renderbufferSet;
   GLRenderbufferSet *renderbufferSets;
   GLSurfaceView *views; // converted copies of this buffer's element streams
};

/* One image of a surface, built on the stack. */
struct GLSurfaceImage {
   uint32 sid, face, level;
   GLSurface *surface;
   const Svga3dExtent *extent;
};

struct PendingQuery {
   uint32 contextId;
   uint64 generation;
   uint32 object;
   uint32 fence; // 0 none
   Bool fenceSet;
};

struct GLManager {
   SparseArray contexts;
   SparseArray surfaces;
   State3D *stateTracker; // re-emits changed state through the manager's own slots
   GLHostContext *hostContext;
   ManagerContext *lastContext;
   int maxTextureUnits;
   int maxTextureImageUnits;
   int maxLights;
   Bool hasNonPowerOfTwo;
   Bool hasVertexBlend;
   Bool hasCombine4;   // four-term combiners: the alpha half of a dot product
   Bool hasStencilTwoSide;
   Bool hasPointSprites;
   Bool hasFramebufferBlit;
   Bool hasNvFence;
   Bool hasAppleFence;
   Bool shadersEnabled;
   Bool forceDynamicHint;
   Bool forceStaticHint;
   Bool downloadByReadPixels;
   Bool scalerLoaded;
   Bool drawing; // representations forget their GL names instead of deleting them
   int fboMaxPerContext;
   GLuint nullTexture;
   GLManagerOps ops;
   // Pending queries stay host-side: the guest's record carries only the key.
   std::map<uint32, PendingQuery> *pending;
   uint32 nextQueryRecord;
   std::vector<GLFBOCombination> *probed; // the framebuffer combinations the host takes
   // The one image mapped for CPU access.
   uint32 mapAccess;
   uint8 *mapBuffer;
   GLShaderManager shader; // what the shader translator is told of the host
   uint64 guestBytes;      // held for the guest's records, at most GLMANAGER_MAX_GUEST_BYTES
};

#define GLM_ALLOC_CHECK(p)                                                              \
   do {                                                                              \
      if ((p) == nullptr) {                                                          \
         Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__); \
      }                                                                              \
   } while (0)

/* The surface layer (GLSurface.cc). */
GLSurface *GLSurface_Lookup(GLManager *m, uint32 sid);
Bool GLSurface_LookupImage(GLManager *m, const Svga3dImageId *id, GLSurfaceImage *out);
void GLSurface_MakeImage(GLManager *m, uint32 sid, uint32 face, uint32 level,
                         GLSurfaceImage *out);
GLenum GLSurface_ImageTarget(const GLSurface *s, uint32 face);
Bool GLSurface_IsNonPowerOfTwo(const GLSurface *s);
/* The host's GL format, type and internal format of a guest format (repack: the bytes
 * are converted between the two layouts on every transfer). */
void GLSurface_FormatInfo(uint32 format, GLUtilFormatInfo *info);
Bool GLSurface_HostLayoutMatches(uint32 format);
/* Copies the rendered colour image of mipmap 0 into the surface's resolved texture;
 * FALSE when the image cannot be bound as a colour target. */
/* The second half of a present (the GL primary's seam): present record {surface id}. */
void GLManager_PresentDone(GLManager *m, void *present, uint32 count, const void *rects,
                           Bool anyFailed);
/* Whether a movie is being recorded (MKSHostOps_IsMovieActive unless replaced; NULL
 * restores it); answers the previous query. */
Bool (*GLManager_SetMovieQuery(Bool (*query)(void)))(void);
Bool GLSurfaceTexture_Resolve(GLManager *m, const GLSurfaceImage *img);
/* The presentable texture read into a packed host image of the guest's layout (free()
 * it); NULL when there is none or its layout is not the guest's. */
uint8 *GLSurfaceTexture_ReadPresentable(GLManager *m, const GLSurfaceImage *img);
uint64 GLSurface_ImageSize(const GLSurface *s, const Svga3dExtent *extent);
/* What a surface's record and size list take. */
uint64 GLSurface_RecordBytes(uint32 faces, uint32 mipmaps);
uint64 GLSurface_TotalSize(const GLSurface *s);
/* The byte offset of an image inside the packed surface. */
uint64 GLSurface_ImageOffset(const GLSurface *s, uint32 face, uint32 level);
void GLSurface_AllocateBackings(GLManager *m, GLSurface *s, uint32 kinds, GLenum format);
void GLSurface_FreeStorage(GLManager *m, GLSurface *s);
void GLSurface_Destroy(GLManager *m, uint32 sid);
/* type 1 writes the buffer into the image, 2 reads the image into it. */
void GLSurface_TransferImage(GLManager *m, const GLSurfaceImage *img, uint8 *buffer,
                             int type);
uint8 *GLSurface_ReadImage(GLManager *m, const GLSurfaceImage *img);
uint8 *GLSurface_ReadAll(GLManager *m, GLSurface *s);
void GLSurface_TransferAll(GLManager *m, GLSurface *s, uint8 *buffer, int type);
/* access: bit 0 read, bit 1 write. NULL when the range leaves the image or the
 * representation has no storage. One mapping at a time. */
uint8 *GLSurface_MapImage(GLManager *m, const GLSurfaceImage *img, uint32 access,
                          uint64 offset, uint64 length);
void GLSurface_UnmapImage(GLManager *m, const GLSurfaceImage *img, uint8 *ptr);
void GLSurface_EnsureBacking(GLManager *m, GLSurface *s, uint32 kind, GLenum format);
uint32 GLSurface_ChangeBacking(GLManager *m, GLSurface *s, uint32 kind, GLenum format);
void GLSurface_DMA(GLManager *m, const GLSurfaceImage *img, const Svga3dGuestImageRef *guest,
                   uint32 type, uint32 count, const Svga3dCopyRegion *regions);
void GLSurface_Copy(GLManager *m, const GLSurfaceImage *src, const GLSurfaceImage *dst,
                    uint32 count, const Svga3dCopyRegion *regions);
void GLSurface_StretchBlt(GLManager *m, const GLSurfaceImage *src, const GLSurfaceImage *dst,
                          const Svga3dImageBox *srcBox, const Svga3dImageBox *dstBox,
                          uint32 mode);
/* What the draw code hands to the GL array-pointer calls: an offset into the buffer now
 * bound to `target`, or a host address with buffer 0 bound. */
const void *GLSurface_VertexData(GLManager *m, ManagerContext *c, GLSurface *s,
                                 GLenum target, uint64 offset);

/* Renderbuffers (GLSurfaceRenderBuffer.cc). */
GLRenderbufferSet *GLSurfaceRenderBuffer_FindSet(GLSurface *s, uint32 width, uint32 height);
void GLSurfaceRenderBuffer_Resize(GLManager *m, GLSurface *s, uint32 width, uint32 height,
                                  Bool discard);
/* Bit 0 the current set has a depth renderbuffer, bit 1 a stencil one. */
uint32 GLSurfaceRenderBuffer_Slots(const GLSurface *s);
/* TRUE when the image is larger than the current set in width or height. */
Bool GLSurfaceRenderBuffer_ClipToSet(const GLSurfaceImage *img, Svga3dExtent *out);
void GLSurfaceRenderBuffer_Allocate(GLManager *m, GLSurface *s, uint32 kind, GLenum format);
void GLSurfaceRenderBuffer_Free(GLManager *m, GLSurface *s);
Bool GLSurfaceRenderBuffer_TransferImage(GLManager *m, const GLSurfaceImage *img,
                                         uint8 *buffer, int type);
void GLSurfaceRenderBuffer_DMA(GLManager *m, const GLSurfaceImage *img,
                               const Svga3dGuestImageRef *ref, uint8 *guest, uint32 type,
                               uint32 count, const Svga3dCopyRegion *regions);
GLenum GLSurfaceRenderBuffer_StorageFormat(GLManager *m, GLSurface *s, uint32 kind);

/* Framebuffer objects (GLFBO.cc). Bind flags: 0x01 wildcards, 0x02 existing storage
 * only, 0x04 bind only; attachment flags 0x02/0x04 depth/stencil contents overwritten. */
GLFBORecord *GLFBO_Bind(GLManager *m, ManagerContext *c, const Svga3dImageId att[3],
                        uint32 attachFlags, uint32 bindFlags, GLenum target);
/* slots: bit 0 depth, bit 1 stencil, bit 2 colour. */
GLFBORecord *GLFBO_BindImage(GLManager *m, const GLSurfaceImage *img, uint32 slots,
                             GLenum target);
void GLFBO_Destroy(GLManager *m, ManagerContext *c, uint32 id);
void GLFBO_DestroyForSurface(GLManager *m, GLSurface *s);
void GLFBO_DestroyAll(GLManager *m, ManagerContext *c);
void GLFBO_Size(GLManager *m, const Svga3dImageId att[3], uint32 bindFlags, Svga3dExtent *out);
Bool GLFBOProbeFormat(GLManager *m, const GLFBOCombination *combo);
void GLFBO_ProbeAll(GLManager *m);

/* The manager's own (GLManager.cc). */
ManagerContext *GLManagerLookupContext(GLManager *m, uint32 id);
/* Takes `bytes` more for a guest record: FALSE (with the warning naming op and what)
 * when that would pass GLMANAGER_MAX_GUEST_BYTES, and nothing is taken. */
Bool GLManager_Charge(GLManager *m, uint64 bytes, const char *op, const char *what,
                      uint32 id);
void GLManager_Uncharge(GLManager *m, uint64 bytes);

#endif /* GLMANAGERINT_H */
