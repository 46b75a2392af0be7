/*
 * The VNC server backend's reader of client messages, apart from the socket: how many
 * bytes the message that starts a buffer takes, and its fields once it is whole. The
 * backend (vncBackend.cc) reads through these; so does its fuzz target.
 *
 * Nothing here allocates; a decoded message points into the caller's bytes.
 */
#ifndef VNC_BACKEND_H
#define VNC_BACKEND_H

#include "vm_basic_types.h"
#include "vnc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Product extension message subtypes. */
enum { VNC_BACKEND_ZRK_SCANCODE = 0, VNC_BACKEND_ZRK_POINTER = 1 };

typedef struct VNCBackendMessage {
   uint8 type;
   uint8 subtype;                 /* message 127 */
   VNCPixelFormat pixelFormat;    /* SetPixelFormat */
   uint32 numEncodings;           /* SetEncodings */
   const uint8 *encodings;        /* 4 big-endian bytes each */
   uint8 incremental;             /* FramebufferUpdateRequest */
   uint16 x, y, width, height;
   uint8 down;                    /* KeyEvent, scan-code event */
   uint32 key;                    /* keysym, or scan code */
   uint8 buttonMask;              /* PointerEvent */
   int32 px, py, dx, dy;          /* pointer positions (and relative motion) */
   int16 dz;
   uint16 flags;                  /* relative pointer: buttons and control bits */
   uint32 textLength;             /* ClientCutText */
   const char *text;
} VNCBackendMessage;

/*
 * The length of the message that starts at data, from the have bytes read so far:
 * VNC_SUCCESS with the total in *need when have covers it; VNC_IN_PROGRESS with the
 * total known so far in *need (at least have + 1) when more bytes are needed; or the
 * VNC error that ends the connection (190, 191, 192, 193).
 */
VNCError VNCBackend_MessageLength(const uint8 *data, size_t have, size_t *need);
/* Fields of one whole message of length bytes (as VNCBackend_MessageLength measured). */
void VNCBackend_DecodeMessage(const uint8 *data, size_t length, VNCBackendMessage *msg);
/* The acceptance rule for a client's pixel format. */
Bool VNCBackend_PixelFormatAccepted(const VNCPixelFormat *pf);

#ifdef __cplusplus
}
#endif

#endif /* VNC_BACKEND_H */
