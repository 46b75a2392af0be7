/*
 * The X keyboard: the host keyboard of the MKS core on X11. While acquired it holds the
 * X keyboard grab on the console window, turns key events into scan codes (through the
 * host key maps) and queues them, switches autorepeat off, installs an empty modifier
 * mapping (releasing held modifier keys with synthetic XTEST events around the change
 * and pressing them again afterwards), and drives the lock indicators from the guest's
 * LED state. Release puts all of it back; so does the emergency restore that runs when
 * the process ends while the keyboard is acquired.
 *
 * The X window layer attaches the display and console window and hands KeyPress,
 * KeyRelease and MappingNotify events to MKSXKeyboard_HandleEvent. Main thread only.
 */
#ifndef MKS_X_KEYBOARD_H
#define MKS_X_KEYBOARD_H

#include "vm_basic_types.h"
#include "mksHostKeyboard.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

typedef struct MKSXKeyboardDisplay {
   Display *display;
   unsigned long window;     /* the console window: grab and key events */
   unsigned long viewport;   /* carries "_NET_WM_USER_TIME" */
   Bool isXFree86;
   Bool isLocal;
} MKSXKeyboardDisplay;

/* NULL or a NULL display detaches. */
void MKSXKeyboard_Attach(const MKSXKeyboardDisplay *d);
/* The constructor for MKSHostKeyboard_SetFactory. */
MKSHostKeyboard *XKeyboard_New(void);
/* TRUE when the event was a key or keyboard-mapping event. */
Bool MKSXKeyboard_HandleEvent(const XEvent *event);
/* Whether the console holds the input grab / its local console is active (NULL: core). */
void MKSXKeyboard_SetQueries(Bool (*grabbed)(void), Bool (*consoleActive)(void));
/*
 * Undoes what an acquired keyboard changed on the X server (autorepeat, modifier
 * mapping, indicators) and writes 0 into "_ZORVIK_LOCK_0"; for the exit hook and the
 * program's fatal stop. Does nothing when the keyboard is not acquired.
 */
void MKSXKeyboard_EmergencyRestore(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_X_KEYBOARD_H */
