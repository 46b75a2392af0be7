/*
 * Host keyboard maps: how an X keycode becomes the PC scan code the guest expects.
 * Either a fixed keycode table (the classic XFree86 keycodes or the evdev ones, chosen
 * from the server's XKB rules name) or a language table that maps the keycode's
 * unshifted keysym name to a scan code; the language is a preference or is detected
 * from the server's keyboard mapping. Preferences may override single keys
 * ("xkeymap.keycode.<n>", "xkeymap.keysym.<name>").
 *
 * Scan codes are 16-bit: a set-1 code in the low byte, 0x100 added for an 0xE0-prefixed
 * key, 0x100 alone for Pause, 0 for none. One process-wide state, main thread only; the
 * names returned by the detector are static.
 */
#ifndef XKEYMAP_H
#define XKEYMAP_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _XDisplay Display;

#define XKEYMAP_UNKNOWN 511

Bool XKeymap_IsAvailable(void);
/* Chooses the mode and loads what it needs; FALSE with pending messages on failure. */
Bool XKeymap_PowerOn(Bool isXFree86, Bool isLocal, Display *display);
void XKeymap_PowerOff(void);
void XKeymap_ResetCache(void);
/*
 * Keycode to scan code: the cache answers inline (a key event costs an array read); the
 * first lookup of a keycode after a reset goes through XKeymapLookup.
 */
extern uint16 xkeymapCache[256];
uint16 XKeymapLookup(Display *display, uint32 keycode);
static inline uint16
XKeymap_KeycodeToScancode(Display *display, uint32 keycode)
{
   if (keycode < 256 && xkeymapCache[keycode] != XKEYMAP_UNKNOWN) {
      return xkeymapCache[keycode];
   }
   return XKeymapLookup(display, keycode);
}

/* TRUE in keycode-map mode; *evdev says which table. */
Bool XKeymap_UsesKeycodeMap(Bool *evdev);
/* The built-in tables (256 entries each). */
const uint16 *XKeymap_XkbKeycodeMap(void);
const uint16 *XKeymap_EvdevKeycodeMap(void);

/*
 * The language of a keyboard mapping as XGetKeyboardMapping returns it (perKeycode
 * keysyms for each keycode from minKeycode to maxKeycode), or NULL.
 */
const char *XKeymap_DetectLanguage(const unsigned long *keysyms, int perKeycode,
                                   int minKeycode, int maxKeycode);

#ifdef __cplusplus
}
#endif

#endif /* XKEYMAP_H */
