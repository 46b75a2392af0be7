/*
 * MKSCaps: the 3D device capabilities as the rest of the remote console reads them, and
 * the administrator's overrides of a few of them ("svga.3d." keys).
 *
 * The capability read goes through the host-operations front end, reached through the
 * MKSCapsFrontEnd record: the front end installs its own when it starts. Until then, and
 * for every empty slot, 3D is off and no capability is valid.
 */
#ifndef MKSCAPS_H
#define MKSCAPS_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* In-out record of one device-capability read. */
typedef struct MKSHostOps3DDevCap {
   uint32 index;
   uint32 value;
   Bool valid;
} MKSHostOps3DDevCap;

typedef struct MKSCapsFrontEnd {
   const char *name;  /* for log lines */
   /* Whether 3D rendering is enabled now. Empty: it is off. */
   Bool (*is3DEnabled)(void);
   /* Reads the capability named by cap->index into value and valid. Empty: invalid. */
   void (*getDevCap)(MKSHostOps3DDevCap *cap);
} MKSCapsFrontEnd;

/* Installs the front end's record (NULL: none); returns the previous one. */
const MKSCapsFrontEnd *MKSCaps_SetFrontEnd(const MKSCapsFrontEnd *frontEnd);

Bool MKSCaps_ConfigOverride(uint32 index, uint32 *value);
Bool MKSCaps_GetDevCap(uint32 index, uint32 *value);

#ifdef __cplusplus
}
#endif

#endif /* MKSCAPS_H */
