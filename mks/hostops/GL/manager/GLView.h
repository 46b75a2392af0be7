/*
 * GLSurfaceView: converted copies of one element stream of a buffer surface, for vertex
 * and index data that OpenGL cannot take as the guest lays it out (pre-divided
 * positions, colours in the other byte order, a byte as a float, half floats on hosts
 * without them, indices that need a base vertex added).
 *
 * A view is a derived buffer surface that belongs to its parent: the parent keeps its
 * views in a list (GLSurface.views), a DMA upload into the parent refreshes them, and
 * freeing the parent's storage or changing its representation drops them all. The
 * draw code asks for a view by key and gets the pointer for the GL array calls.
 *
 * The parent's bytes come from the guest: element counts never reach past the parent,
 * so no conversion reads outside it. Main thread only.
 */
#ifndef GLVIEW_H
#define GLVIEW_H

#include "GLManagerInt.h"

/* View types. */
enum {
   GLVIEW_POSITION_RHW = 1, /* four f32, divided by w: (x/w, y/w, z/w, 1/w) */
   GLVIEW_COLOUR_SWAP = 2,  /* bytes 0 and 2 of a packed colour exchanged */
   GLVIEW_BYTE_FLOAT = 3,   /* the most significant byte as an f32 */
   GLVIEW_REBASE = 4,       /* indices of `stride` bytes plus the parameter */
   GLVIEW_HALF_FLOAT = 5,   /* up to four binary16 to binary32 */
};

struct GLSurfaceViewKey {
   uint32 type;
   uint32 offset;    /* of the element inside each vertex */
   uint32 stride;    /* bytes from one element to the next */
   uint32 parameter; /* the index bias of type 4; 0 for the others */
};

struct GLSurfaceView {
   GLSurfaceViewKey key;
   GLSurfaceView *next; /* the next view of the same parent */
   GLSurface surface;   /* the converted copy, a one-image buffer surface */
};

/* Bytes one converted element takes in the view (the stride the GL array calls get). */
uint32 GLSurfaceView_ElementSize(uint32 type, uint32 stride);
/* Bytes one element takes in the parent. */
uint32 GLSurfaceView_SourceSize(uint32 type, uint32 stride);
/* The whole elements of a view over a parent of `total` bytes: none ends past it. */
uint64 GLSurfaceView_ElementCount(uint32 type, uint32 offset, uint32 stride, uint64 total);
/* Converts `count` elements, element i read at src + i * stride (the element's offset
 * already added) and written at dst + i * ElementSize. The caller has checked that
 * every source element lies inside its buffer. */
void GLSurfaceView_ConvertElements(const GLSurfaceViewKey *key, const uint8 *src, uint8 *dst,
                                   uint64 count);

/* Finds or makes the view of `parent` for `key` and answers GLSurface_VertexData of the
 * view's surface for `target` at `offset` (bytes into the view). */
const void *GLSurfaceView_VertexData(GLManager *m, ManagerContext *c, GLSurface *parent,
                                     const GLSurfaceViewKey *key, GLenum target,
                                     uint64 offset);
/* Frees every view of `parent`; its list becomes empty. */
void GLSurfaceView_DropAll(GLManager *m, GLSurface *parent);
/* After a DMA into `img`: uploads into face 0, level 0 refresh the parent's views from
 * the guest's bytes, row by row. */
void GLSurfaceView_AfterDMA(GLManager *m, const GLSurfaceImage *img,
                            const Svga3dGuestImageRef *guest, uint32 type, uint32 count,
                            const Svga3dCopyRegion *regions);
/* Refreshes the elements of `view` that bytes [start, start + length) of the parent
 * touch; `data` holds the parent's first `total` bytes. */
void GLSurfaceView_Convert(GLManager *m, GLSurface *parent, GLSurfaceView *view,
                           const uint8 *data, uint64 start, uint64 length, uint64 total);

#endif /* GLVIEW_H */
