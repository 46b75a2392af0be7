/*
 * Key map of the VNC server: turns the X keysym of a VNC KeyEvent into the PC set-1 scan
 * code the VM's keyboard takes (keys that send an 0xE0 prefix have 0x100 added; Pause
 * and Break are 0x100).
 *
 * A map belongs to whoever created it (VNCKeyMap_CreateDefault, VNCKeyMap_Load) and is
 * freed with VNCKeyMap_Free. A map is read-only once built, so lookups from several
 * threads are safe.
 */
#ifndef VNC_KEYMAP_H
#define VNC_KEYMAP_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VNCKeyMapEntry {
   uint32 keysym;    /* X keysym, compared unsigned */
   uint32 scancode;  /* low 16 bits used */
} VNCKeyMapEntry;

typedef struct VNCKeyMap {
   uint32 numEntries;
   VNCKeyMapEntry *entries;  /* sorted by keysym, ascending */
} VNCKeyMap;

/* The built-in US 101-key map. */
VNCKeyMap *VNCKeyMap_CreateDefault(void);
/* A map read from a key-map file (dictionary format: keysym = "scan code"), or NULL when
 * the path is NULL or the file does not load (its queued messages are logged and dropped). */
VNCKeyMap *VNCKeyMap_Load(const char *path);
/* The 16-bit scan code of the keysym, or 0 when it is not in the map. */
uint16 VNCKeyMap_Lookup(const VNCKeyMap *map, uint32 keysym);
void VNCKeyMap_Free(VNCKeyMap *map);

#ifdef __cplusplus
}
#endif

#endif /* VNC_KEYMAP_H */
