/* Internals shared by the GL chain, its video overlays and the GL primary. */
#ifndef GL_BACKEND_INT_H
#define GL_BACKEND_INT_H

#include "glBackend.h"

Bool GLBackendShotPending(void);
/* Takes over image->pixels: a registered sink receives them, and without one they are freed, so
   the caller must not use them afterwards. */
void GLBackendShotTake(MKSHostOpsFrame *image);
/* Null when no manager seam is registered, so the result needs a check before use. */
const GLManagerOps *GLBackendManagerOps(GLManager *m);
Bool GLBackendPresentToWindow(GLManager *m, MKSHostOpsBackend *b, void *present,
                              uint32 count, const void *rects);
void GLBackendPresentDone(GLManager *m, void *present, uint32 count, const void *rects,
                          Bool failed);

#endif

#include "mksModeInfo.h"

#define GLCHAIN_NUM_STREAMS 32

typedef struct GLChainVideoProgram {
   GLhandleARB program;
   GLint colorKey;
   GLint pixelSize;
} GLChainVideoProgram;

typedef struct GLChainPackedFormat {
   GLenum format;
   GLenum type;
   GLint filter;
   uint32 divisor;
} GLChainPackedFormat;

typedef struct GLChainVideoBox {
   int32 x1, y1, x2, y2;
} GLChainVideoBox;

typedef struct GLChainVideoStream {
   uint32 format;
   GLuint textures[2][3];
   uint32 current;
   float keyRed, keyGreen, keyBlue;
   uint32 width, height;
   const GLChainPackedFormat *packed;
   const GLChainVideoProgram *program;
   GLChainVideoBox src, dst;
} GLChainVideoStream;

typedef struct GLChain {
   /* Must stay the first member: the chain is handed out as a pointer to this base and cast back,
      and ChainDestroy clears what lies after it. */
   MKSHostOpsBackend base;
   MKSHostOpsBackingStore fb;
   MKSModeInfo mode;
   uint32 reqDepth, reqBpp;
   Bool reqPseudoColor;
   GLenum pixelFormat, pixelType;
   GLint internalFormat;
   /* 0 marks a mode whose depth has no transfer format; ChainSetMode then creates no texture and a
      draw clears the window. */
   uint32 bytesPerPixel;
   MKSScaleParams scale;
   double zoomX, zoomY;
   /* 0 means no texture. The texture may be larger than the mode, because ChainSetMode rounds its
      size up. */
   GLuint texture;
   uint32 texWidth, texHeight;
   GLenum target;
   Bool usePBO;
   GLuint pbo;
   Bool dirty;
   /* Union of the updates since the last upload, in guest pixels with x2 and y2 exclusive;
      meaningful only while dirty is set. */
   int32 dirtyX1, dirtyY1, dirtyX2, dirtyY2;
   int32 areaWidth, areaHeight;
   /* Borrowed from the caller of defineCursor and read again when the cursor is drawn. */
   const SVGACursorData *cursor;
   Bool cursorChanged, cursorShown;
   int32 cursorX, cursorY, cursorWidth, cursorHeight, cursorSrcX, cursorSrcY;
   GLuint alphaTexture;
   uint32 alphaWidth, alphaHeight;
   uint32 wmWidth, wmHeight;
   const uint32 *wmPixels;
   int32 wmX, wmY;
   Bool compose;
   /* video overlays */
   Bool videoActive, videoConfigured, shadersAvailable, packedShaders, softwareVideo;
   GLChainVideoStream *streams[GLCHAIN_NUM_STREAMS];
   GLChainVideoProgram programs[4];
   GLChainPackedFormat packedFormats[2]; /* UYVY, YUY2 */
   GLHostContext host;
} GLChain;

void GLChainMakeCurrent(GLChain *c);
/* State groups around drawing. */
#define GLCHAIN_STATE_TEXTURE 1
#define GLCHAIN_STATE_ZOOM 2
#define GLCHAIN_STATE_UNPACK 4
#define GLCHAIN_STATE_PBO 8
void GLChainSetState(GLChain *c, uint32 groups);
void GLChainRestoreState(GLChain *c, uint32 groups);

Bool GLChainVideo_Flush(MKSHostOpsBackend *b, const MKSVideoFrame *frame);
void GLChainVideo_DrawStream(GLChain *c, GLChainVideoStream *s);
void GLChainVideo_FreeStreams(GLChain *c);
void GLChainVideo_FreeAll(GLChain *c);
