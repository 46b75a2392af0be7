/*
 * The display backend record of the remote console. Every output (the local console
 * window, VNC viewers, the movie recorder, the thumbnail writer, plug-ins) and every
 * forwarding node (the primary, convert filters) is one MKSHostOpsBackend: 24 operation
 * slots in a fixed order, then either the leaf properties the chain reads when it places
 * the leaf, or the part every forwarding node carries. The primary adds the saved
 * forwarding table and the 3D block behind that.
 *
 * Records are allocated zeroed by their constructors (calloc) and owned by the chain
 * from the moment they are added: it calls destroy and then free()s the record. A slot
 * left NULL means "not offered" and is skipped, except setMode, updateRect, showCursor,
 * backingStore (every child) and flush (every leaf), which are called without a check.
 * Drawing slots answer "handled": FALSE asks the forwarding node to bring its own
 * pixels up to date and send the child an updateRect instead.
 *
 * These records hold pointers and never leave the process, so they are native structs.
 * Everything here runs on the remote console's main thread.
 */
#ifndef MKS_HOSTOPS_BACKEND_H
#define MKS_HOSTOPS_BACKEND_H

#include "vm_basic_types.h"
#include "mksModeInfo.h"
#include "raster.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MKSHostOpsBackend MKSHostOpsBackend;
typedef struct MKSHostOpsChain MKSHostOpsChain;
typedef struct MKSHostOpsChainNode MKSHostOpsChainNode;

/* Leaf flags. */
#define MKSHOSTOPS_ANY_FORMAT        0x01   /* accepts any guest pixel format */
#define MKSHOSTOPS_DRAWS_CURSOR      0x02   /* shows the cursor itself: none is drawn into pixels for it */
#define MKSHOSTOPS_SCALES_ITSELF     0x04   /* applies its scale parameters itself */
#define MKSHOSTOPS_COLORMAP_OK       0x08   /* accepts colour-mapped guest modes */
#define MKSHOSTOPS_COPY_KEEPS_CURSOR 0x10   /* a copy it handles needs no cursor repair */

/* setColormap flags word. */
#define MKSHOSTOPS_CMAP_FULLSCREEN 0x1   /* the MKS core is in full screen */
#define MKSHOSTOPS_CMAP_NOT_NEW    0x2   /* set by every caller but the new-mode announcement */
#define MKSHOSTOPS_CMAP_STORE      0x4   /* the entries are valid and are to be stored */

/* Node kinds. 2 to 6 are leaves. */
enum {
   MKSHOSTOPS_KIND_PRIMARY = 0,
   MKSHOSTOPS_KIND_FILTER = 1,
   MKSHOSTOPS_KIND_LOCAL_CONSOLE = 2,
   MKSHOSTOPS_KIND_VNC = 3,
   MKSHOSTOPS_KIND_MOVIE = 4,
   MKSHOSTOPS_KIND_THUMBNAIL = 5,
   MKSHOSTOPS_KIND_PLUGIN = 6,
};

/* Scale modes. */
enum {
   MKSSCALE_NONE = 0,
   MKSSCALE_FACTOR = 1,
   MKSSCALE_TARGET_WIDTH = 2,
   MKSSCALE_TARGET_HEIGHT = 3,
};

/*
 * A leaf's scaling: mode 1 keeps a double factor in the value; modes 2 and 3 a target
 * width or height in its first four bytes (the other four travel along).
 */
typedef struct MKSScaleParams {
   uint32 mode;
   union {
      double factor;
      struct {
         uint32 target;
         uint32 extra;
      } t;
      uint8 bytes[8];
   } value;
} MKSScaleParams;

/* The store's flags word: the VM's segment, which no software drawing may write. */
#define MKSHOSTOPS_STORE_READONLY 0x1

/* The guest frame-buffer store, copied by value. */
typedef struct MKSHostOpsBackingStore {
   uint8 *base;       /* NULL: no store */
   uint32 size;       /* bytes */
   void *segment;     /* the allocation handle (XCanvasMemory), or NULL */
   int32 shmId;       /* -1 unless System V shared memory */
   uint32 flags;      /* MKSHOSTOPS_STORE_*; 0 for the stores made here */
} MKSHostOpsBackingStore;

/* A screenshot frame, laid out as the image record of the image writer. */
typedef struct MKSHostOpsFrame {
   uint32 width;
   uint32 height;
   uint32 depth;
   uint32 bpp;
   uint32 bytesPerLine;
   uint32 flags;
   uint32 numColors;        /* true colour: the red mask */
   uint32 palette[256];     /* true colour: [0] blue mask, [1] green mask */
   uint8 *pixels;
} MKSHostOpsFrame;

/* One guest palette entry. */
typedef struct MKSHostOpsColor {
   uint16 red, green, blue;
} MKSHostOpsColor;

/* A video overlay stream as the VNC decoder keeps it; forwarding nodes read enabled. */
typedef struct MKSVideoOverlay {
   uint32 enabled;
   uint32 flags;
   uint32 dataOffset;
   uint32 format;
   int32 colorKey;
   uint32 dataSize;
   uint32 width, height;
   uint32 srcX, srcY, srcWidth, srcHeight;
   int32 dstX, dstY;
   uint32 dstWidth, dstHeight;
   uint32 pitch[3];
} MKSVideoOverlay;

typedef struct MKSVideoFrame {
   uint32 streamId;
   const uint8 *data;
   const MKSVideoOverlay *overlay;
} MKSVideoFrame;

/*
 * The 24 common slots; the first argument is always the record itself. Rectangles
 * given as (x1, y1, x2, y2) are exclusive on the right and bottom; offsets and pitches
 * are bytes in the store named by the last backingStore.
 */
#define MKSHOSTOPS_COMMON_SLOTS                                                        \
   /* 0: release everything owned; the chain frees the record afterwards */            \
   void (*destroy)(MKSHostOpsBackend *b);                                              \
   /* 1: once, when the chain creates the node */                                      \
   void (*attach)(MKSHostOpsBackend *b, MKSHostOpsChain *chain,                        \
                  MKSHostOpsChainNode *node);                                          \
   /* 2: new guest mode (copy it to keep it); mandatory */                             \
   void (*setMode)(MKSHostOpsBackend *b, const MKSModeInfo *mode);                     \
   /* 3: guest palette; clearing *flags ends the walk over later siblings */           \
   void (*setColormap)(MKSHostOpsBackend *b, const MKSHostOpsColor *entries,          \
                       uint32 count, uint32 *flags);                                   \
   /* 4: this area of the store changed; mandatory */                                  \
   void (*updateRect)(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2, int32 y2);   \
   /* 5: push what was reported since the last flush; mandatory for leaves */          \
   void (*flush)(MKSHostOpsBackend *b);                                                \
   /* 6: finish reading the store before it is written */                              \
   void (*sync)(MKSHostOpsBackend *b);                                                 \
   /* 7 */                                                                             \
   Bool (*fillRect)(MKSHostOpsBackend *b, uint32 dstOffset, uint32 dstPitch,           \
                    uint32 pixel, uint32 rop, uint32 x, uint32 y, uint32 width,        \
                    uint32 height);                                                    \
   /* 8 */                                                                             \
   Bool (*copyRect)(MKSHostOpsBackend *b, uint32 srcOffset, uint32 srcPitch,           \
                    uint32 srcX, uint32 srcY, uint32 rop, uint32 dstOffset,            \
                    uint32 dstPitch, uint32 dstX, uint32 dstY, uint32 width,           \
                    uint32 height);                                                    \
   /* 9: depth 1 draws palette[1] for set bits, palette[0] (-1: none) for clear ones */ \
   Bool (*drawImage)(MKSHostOpsBackend *b, uint8 *pixels, uint32 pitch, uint32 depth,  \
                     uint32 bpp, uint32 x, uint32 y, uint32 width, uint32 height,      \
                     uint32 clipX, uint32 clipY, uint32 clipWidth, uint32 clipHeight,  \
                     const uint32 *palette, uint32 paletteSize);                       \
   /* 10 */                                                                            \
   Bool (*alphaBlend)(MKSHostOpsBackend *b, uint32 srcOffset, uint32 srcPitch,         \
                      uint32 srcX, uint32 srcY, uint32 op, uint32 flags,               \
                      uint32 srcAlpha, uint32 dstAlpha, uint32 dstOffset,              \
                      uint32 dstPitch, uint32 dstX, uint32 dstY, uint32 width,         \
                      uint32 height);                                                  \
   /* 11: not owned; valid until the next defineCursor */                              \
   void (*defineCursor)(MKSHostOpsBackend *b, const SVGACursorData *cursor);           \
   /* 12: the clipped cursor rectangle; mandatory */                                   \
   void (*showCursor)(MKSHostOpsBackend *b, int32 x, int32 y, int32 width,             \
                      int32 height, int32 srcX, int32 srcY);                           \
   /* 13: the values of the last showCursor */                                         \
   void (*hideCursor)(MKSHostOpsBackend *b, int32 x, int32 y, int32 width,             \
                      int32 height, int32 srcX, int32 srcY);                           \
   /* 14: rows of (width + 7) / 8 bytes, copied if kept */                             \
   void (*defineMonoBitmap)(MKSHostOpsBackend *b, const uint8 *bits, uint32 width,     \
                            uint32 height);                                            \
   /* 15: src x in whole bytes (src x / 8) */                                          \
   Bool (*drawMonoBitmap)(MKSHostOpsBackend *b, uint32 srcX, uint32 srcY, uint32 dstX, \
                          uint32 dstY, uint32 width, uint32 height, uint32 fg,         \
                          uint32 bg);                                                  \
   /* 16: NULL picture with zero size removes it; not owned */                         \
   void (*setWatermark)(MKSHostOpsBackend *b, uint32 reserved, uint32 width,           \
                        uint32 height, const uint32 *pixels);                          \
   /* 17 */                                                                            \
   void (*drawWatermark)(MKSHostOpsBackend *b, uint32 reserved, int32 x, int32 y,      \
                         float alpha);                                                 \
   /* 18: scale of a leaf on the current branch changed */                             \
   void (*setScale)(MKSHostOpsBackend *b, const MKSScaleParams *scale, uint32 flags);  \
   /* 19: yes/no question; forwarding: TRUE unless a child says FALSE */               \
   Bool (*probe)(MKSHostOpsBackend *b, uint32 a, uint32 b2, uint32 c, uint32 d);       \
   /* 20: one frame of a video overlay */                                              \
   Bool (*videoFlush)(MKSHostOpsBackend *b, const MKSVideoFrame *frame);               \
   /* 21: the part of the guest screen the user's view shows */                        \
   void (*setViewClip)(MKSHostOpsBackend *b, int32 x, int32 y, int32 width,            \
                       int32 height);                                                  \
   /* 22: passed down unchanged */                                                     \
   void (*extendedOp)(MKSHostOpsBackend *b, uint32 a, uint32 b2, uint32 c);            \
   /* 23: leaf: the store (in); forwarding node: its current store (out) */            \
   void (*backingStore)(MKSHostOpsBackend *b, MKSHostOpsBackingStore *store);

/* The common slots alone: what getOverlayOps hands out. */
typedef struct MKSHostOpsOps {
   MKSHOSTOPS_COMMON_SLOTS
} MKSHostOpsOps;

/* What the chain reads of a leaf. */
typedef struct MKSHostOpsLeaf {
   uint32 flags;          /* MKSHOSTOPS_* */
   uint32 depth;          /* wanted without ANY_FORMAT */
   uint32 bpp;
   uint8 colorMapped;     /* the leaf's own display is colour-mapped */
   MKSScaleParams scale;
   uint8 needsConversion; /* cannot show video frames itself */
} MKSHostOpsLeaf;

/* The part of every forwarding node. */
typedef struct MKSHostOpsForwarding {
   /* 24: install a store, hand it to every child, then free the previous one */
   void (*setBackingStore)(MKSHostOpsBackend *b, const MKSHostOpsBackingStore *store);
   /* 25: slots drawing for the children without touching this node's pixels */
   const MKSHostOpsOps *(*getOverlayOps)(MKSHostOpsBackend *b);
   /* 26: the node's frame buffer for screenshots; NULL when it has none */
   MKSHostOpsFrame (*getFrame)(MKSHostOpsBackend *b);
   /* Hooks bringing this node's own pixels up to date; NULL when not needed. */
   void (*prepareRect)(MKSHostOpsBackend *b, int32 x, int32 y, int32 width, int32 height);
   void (*drawCursorArea)(MKSHostOpsBackend *b, int32 x, int32 y, int32 width,
                          int32 height);
   void (*drawMonoArea)(MKSHostOpsBackend *b, uint32 srcX, uint32 srcY, uint32 dstX,
                        uint32 dstY, uint32 width, uint32 height, uint32 fg, uint32 bg);
   MKSModeInfo mode;
   uint32 bytesPerPixel;
   uint16 paletteCount;
   MKSHostOpsColor palette[256];
   const SVGACursorData *cursor;   /* not owned */
   RasterCursorClip cursorClip;    /* width or height 0: no cursor drawn */
   uint8 *monoBits;                /* owned */
   uint32 monoWidth, monoHeight, monoCapacity;
   uint32 wmReserved, wmWidth, wmHeight;
   const uint32 *wmPixels;         /* not owned */
   MKSHostOpsBackingStore store;
   MKSHostOpsChain *chain;
   MKSHostOpsChainNode *node;
} MKSHostOpsForwarding;

struct MKSHostOpsBackend {
   MKSHOSTOPS_COMMON_SLOTS
   union {
      MKSHostOpsLeaf leaf;
      MKSHostOpsForwarding fwd;
   } u;
};

/* The 27 forwarding slots as PrimaryHostOpsImpl_Init fills them. */
typedef struct MKSHostOpsSavedOps {
   MKSHOSTOPS_COMMON_SLOTS
   void (*setBackingStore)(MKSHostOpsBackend *b, const MKSHostOpsBackingStore *store);
   const MKSHostOpsOps *(*getOverlayOps)(MKSHostOpsBackend *b);
   MKSHostOpsFrame (*getFrame)(MKSHostOpsBackend *b);
} MKSHostOpsSavedOps;

/*
 * The primary's 3D block: slots 0 to 32 forward, one to one, to the GL manager's
 * operations (arguments as 32-bit values or pointers, see the wrappers), then the seven
 * named slots. The software primary leaves it all NULL.
 */
typedef uintptr_t (*MKSHostOps3DSlot)(MKSHostOpsBackend *b, uintptr_t a0, uintptr_t a1,
                                      uintptr_t a2);
#define MKSHOSTOPS_3D_GL_SLOTS 33
#define MKSHOSTOPS_3D_DEVCAP_SLOT 24
#define MKSHOSTOPS_3D_SURFACE_TEXTURE_SLOT 32
typedef struct MKSHostOps3DOps {
   MKSHostOps3DSlot gl[MKSHOSTOPS_3D_GL_SLOTS];
   void (*enter3D)(MKSHostOpsBackend *b, uint32 window);                    /* 33 */
   void (*exit3D)(MKSHostOpsBackend *b, Bool a, Bool b2);                   /* 34 */
   Bool (*is3DEnabled)(MKSHostOpsBackend *b);                               /* 35 */
   Bool (*is3DActive)(MKSHostOpsBackend *b);                                /* 36 */
   void *(*getLocalConsoleContext)(MKSHostOpsBackend *b);                   /* 37 */
   Bool (*windowNeeds3D)(MKSHostOpsBackend *b, uint32 window);              /* 38 */
   void (*displayChanged)(MKSHostOpsBackend *b);                            /* 39 */
} MKSHostOps3DOps;

/* A primary: a forwarding node, its saved forwarding table, then the 3D block. */
typedef struct MKSHostOpsPrimary {
   MKSHostOpsBackend base;
   MKSHostOpsSavedOps saved;
   MKSHostOps3DOps ops3D;
} MKSHostOpsPrimary;

#ifdef __cplusplus
static_assert(sizeof(MKSHostOps3DOps) == 40 * sizeof(void *), "40 3D slots");
static_assert(sizeof(MKSHostOpsOps) == 24 * sizeof(void *), "24 common slots");
static_assert(sizeof(MKSHostOpsSavedOps) == 27 * sizeof(void *), "27 forwarding slots");
static_assert(sizeof(MKSHostOpsBackingStore) == 32, "five store words, native widths");
#endif

/*
 * The horizontal and vertical factors of scale parameters for a guest mode; a mode
 * above 3 is an internal error (NOT_REACHED).
 */
void MKSHostOps_ScaleFactors(const MKSScaleParams *scale, uint32 guestWidth,
                             uint32 guestHeight, double *h, double *v);

#ifdef __cplusplus
}
#endif

#endif /* MKS_HOSTOPS_BACKEND_H */
