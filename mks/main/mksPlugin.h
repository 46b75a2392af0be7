/*
 * The display plug-in interface of the remote console: what a plug-in shared object
 * exports and the two tables it exchanges with the host. A plug-in lives in the
 * "mksPlugins" directory of the installation's library directory as <name>.so and
 * exports:
 *
 *   void ZorvikMKSPlugin_Init(void);                      optional, once after loading
 *   void ZorvikMKSPlugin_Exit(void);                      optional, before unloading
 *   int  ZorvikMKSPlugin_GetVersion(const char *args);    the interface version wanted
 *   Bool ZorvikMKSPlugin_Construct(const char *args, const MKSPluginHostInterface *host,
 *                                  const MKSPluginOps **ops, void **data);
 *
 * args is the whole specification text ("name,arguments"). The host interface stays
 * valid until the instance's destroy; the operation table and the data belong to the
 * plug-in. Both tables are native structs (they hold pointers and never leave the
 * process): a version word, a size word, then pointers. A table's size says which
 * entries exist: entry e exists when size >= offsetof(table, e) + sizeof(void *).
 *
 * Every operation runs on the remote console's main thread. The host's pointer and key
 * functions may be called from any thread but are served only on the main thread; from
 * others the event is dropped with a log line.
 */
#ifndef MKS_PLUGIN_H
#define MKS_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MKS_PLUGIN_VERSION 1

/* The guest mode: thirteen 32-bit words (width, height, depth, bits per pixel, bytes per
 * line, kind 1 colour-mapped / 2 true colour, red, green and blue masks, frame-buffer
 * offset in bytes, x and y origin, reserved). */
typedef struct MKSPluginModeInfo {
   uint32_t width, height, depth, bpp, bytesPerLine;
   int32_t kind;
   uint32_t redMask, greenMask, blueMask;
   uint32_t fbOffset, xOrigin, yOrigin, reserved;
} MKSPluginModeInfo;

/* Leaf properties a plug-in may give (32 bytes). Flags: 1 any pixel format, 2 draws the
 * cursor itself, 4 scales itself, 8 accepts colour-mapped modes, 16 a copy it handles
 * needs no cursor repair. Scale mode 0 none, 1 factor (a double in scaleValue), 2 target
 * width, 3 target height (a 32-bit value in the first four bytes). */
typedef struct MKSPluginProperties {
   uint32_t flags;
   uint32_t depth;
   uint32_t bpp;
   uint8_t colorMapped, pad0[3];
   uint32_t scaleMode;
   uint8_t scaleValue[8];
   uint8_t needsConversion, pad1[3];
} MKSPluginProperties;

typedef struct MKSPluginHostInterface {
   uint32_t version;   /* the negotiated version */
   uint32_t size;      /* sizeof(MKSPluginHostInterface) */
   void (*log)(const char *fmt, ...);
   /* Pointer position and motion, then buttons 1 to 4 and two further flags. */
   void (*pointerEvent)(int32_t x, int32_t y, int32_t dx, int32_t dy, int32_t dz,
                        uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5,
                        uint8_t b6);
   void (*keyEvent)(uint16_t scanCode, uint8_t down);
   void *roleData;     /* NULL in the remote console */
   /* Guest memory access: not offered by the remote console (NULL). */
   void (*guestMemWrite)(uint64_t address, const void *data, size_t length);
   void (*guestMemRead)(uint64_t address, void *data, size_t length);
} MKSPluginHostInterface;

typedef struct MKSPluginOps {
   uint32_t version;   /* the interface version the plug-in implements */
   uint32_t size;      /* bytes of this table the plug-in fills */
   void (*getProperties)(void *data, MKSPluginProperties *out);           /* optional */
   void (*destroy)(void *data);
   void (*updateRect)(void *data, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
   void (*flush)(void *data);
   /* The guest frame buffer: base address, size, segment handle, System V id, flags. */
   void (*backingStore)(void *data, uint8_t *base, uint32_t size, void *segment,
                        int32_t shmId, uint32_t flags);
   void (*setMode)(void *data, const MKSPluginModeInfo *mode);
   void (*defineCursor)(void *data, const void *cursor);
   void (*showCursor)(void *data, int32_t x, int32_t y, int32_t width, int32_t height,
                      int32_t srcX, int32_t srcY);
   void (*hideCursor)(void *data, int32_t x, int32_t y, int32_t width, int32_t height,
                      int32_t srcX, int32_t srcY);
   /* Drawing it handles answers 1; 0 makes the host send the area as an update. */
   uint8_t (*fillRect)(void *data, uint32_t dstOffset, uint32_t dstPitch, uint32_t pixel,
                       uint32_t rop, uint32_t x, uint32_t y, uint32_t width,
                       uint32_t height);
   uint8_t (*copyRect)(void *data, uint32_t srcOffset, uint32_t srcPitch, uint32_t srcX,
                       uint32_t srcY, uint32_t rop, uint32_t dstOffset, uint32_t dstPitch,
                       uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height);
   /* The next run in microseconds; negative stops the timer. First run at once. */
   int64_t (*timer)(void *data);
   void (*extendedOp)(void *data, uint32_t a, uint32_t b, uint32_t c);
   uint8_t (*videoFlush)(void *data, const void *frame);
} MKSPluginOps;

/* Whether a table of this size reaches the entry. */
#define MKS_PLUGIN_HAS(ops, entry) \
   ((ops)->size >= offsetof(MKSPluginOps, entry) + sizeof(void *) && (ops)->entry != NULL)

#ifdef __cplusplus
}
#endif

#endif /* MKS_PLUGIN_H */
