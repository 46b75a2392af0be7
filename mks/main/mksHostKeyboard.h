/*
 * The host keyboard of the MKS core: a keyboard object with a table of operations (the
 * X keyboard is the one this program has) behind a small front end, and the ring of
 * host key events waiting for the core's tick.
 *
 * The front end owns the one keyboard object. Main thread only.
 */
#ifndef MKS_HOST_KEYBOARD_H
#define MKS_HOST_KEYBOARD_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KEYQUEUE_CAPACITY 32

typedef struct KeyQueueEntry {
   uint16 scanCode;
   uint8 down;
} KeyQueueEntry;

typedef struct KeyQueue {
   KeyQueueEntry entries[KEYQUEUE_CAPACITY];
   int head, tail, count, capacity;
} KeyQueue;

void KeyQueue_Init(KeyQueue *q);
/* FALSE when full: the event is dropped. */
Bool KeyQueue_Push(KeyQueue *q, uint16 scanCode, Bool down);
/* FALSE when empty. */
Bool KeyQueue_Pop(KeyQueue *q, uint16 *scanCode, Bool *down);

typedef struct MKSHostKeyboard MKSHostKeyboard;

/* The keyboard's operations; every slot must be set. */
typedef struct MKSHostKeyboardOps {
   const char *name;
   void (*destroy)(MKSHostKeyboard *kb);          /* frees the object */
   Bool (*init)(MKSHostKeyboard *kb);             /* handlers and key maps; FALSE fails */
   void (*exit)(MKSHostKeyboard *kb);             /* undoes init */
   Bool (*acquire)(MKSHostKeyboard *kb);          /* start of a grab */
   void (*release)(MKSHostKeyboard *kb);          /* end of a grab: put everything back */
   void (*setLEDs)(MKSHostKeyboard *kb, int bits);/* bit 0 Scroll, 1 Num, 2 Caps Lock */
   Bool (*nextKey)(MKSHostKeyboard *kb, uint16 *scanCode, Bool *down);
} MKSHostKeyboardOps;

struct MKSHostKeyboard {
   const MKSHostKeyboardOps *ops;
};

/*
 * The constructor of the keyboard the front end creates (NULL result: no keyboard).
 * The X keyboard installs itself; tests may install another.
 */
typedef MKSHostKeyboard *(*MKSHostKeyboardFactory)(void);
void MKSHostKeyboard_SetFactory(MKSHostKeyboardFactory factory);

/* The core's "grabOnKeyPress" preference, set by the VM-database mirror. */
void MKSHostKeyboard_SetGrabOnKeyPress(Bool on);
Bool MKSHostKeyboard_GrabOnKeyPress(void);

Bool MKSHostKeyboard_Init(void);
void MKSHostKeyboard_Exit(void);
Bool MKSHostKeyboard_Acquire(void);
void MKSHostKeyboard_Release(void);
Bool MKSHostKeyboard_IsAcquired(void);
void MKSHostKeyboard_SetLEDs(int bits);
void MKSHostKeyboard_ProcessKeys(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_HOST_KEYBOARD_H */
