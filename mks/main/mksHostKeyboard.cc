/*
 * The host keyboard front end and the key queue.
 */
#include "mksHostKeyboard.h"

#include <string.h>

#include "mks.h"
#include "mksGrab.h"
#include "mksKeyboard.h"

void
KeyQueue_Init(KeyQueue *q)
{
   memset(q, 0, sizeof *q);
   q->capacity = KEYQUEUE_CAPACITY;
}

Bool
KeyQueue_Push(KeyQueue *q, uint16 scanCode, Bool down)
{
   if (q->count >= q->capacity) {
      return FALSE;
   }
   q->entries[q->tail].scanCode = scanCode;
   q->entries[q->tail].down = down ? 1 : 0;
   // The index wraps at the capacity of 32, so slot 31 is followed by slot 0. Head equals tail
   // both when the queue is empty and when it is full, so only count tells the two apart.
   q->tail = (q->tail + 1) % q->capacity;
   q->count++;
   return TRUE;
}

Bool
KeyQueue_Pop(KeyQueue *q, uint16 *scanCode, Bool *down)
{
   if (q->count <= 0) {
      return FALSE;
   }
   *scanCode = q->entries[q->head].scanCode;
   *down = q->entries[q->head].down != 0;
   q->head = (q->head + 1) % q->capacity;
   q->count--;
   return TRUE;
}

namespace {

MKSHostKeyboardFactory gFactory = nullptr;
MKSHostKeyboard *gKeyboard = nullptr;
Bool gAcquired = FALSE;
Bool gGrabOnKeyPress = FALSE;

}  // namespace

void
MKSHostKeyboard_SetFactory(MKSHostKeyboardFactory factory)
{
   gFactory = factory;
}

void
MKSHostKeyboard_SetGrabOnKeyPress(Bool on)
{
   gGrabOnKeyPress = on;
}

Bool
MKSHostKeyboard_GrabOnKeyPress(void)
{
   return gGrabOnKeyPress;
}

Bool
MKSHostKeyboard_Init(void)
{
   if (gKeyboard != nullptr) {
      return TRUE;
   }
   if (gFactory == nullptr) {
      return FALSE;
   }
   MKSHostKeyboard *kb = gFactory();
   if (kb == nullptr) {
      return FALSE;
   }
   if (!kb->ops->init(kb)) {
      // A keyboard whose init failed is destroyed without exit, which is kept for one that was
      // initialised.
      kb->ops->destroy(kb);
      return FALSE;
   }
   gKeyboard = kb;
   gAcquired = FALSE;
   return TRUE;
}

void
MKSHostKeyboard_Exit(void)
{
   if (gKeyboard == nullptr) {
      return;
   }
   gKeyboard->ops->exit(gKeyboard);
   gKeyboard->ops->destroy(gKeyboard);
   gKeyboard = nullptr;
   gAcquired = FALSE;
}

Bool
MKSHostKeyboard_Acquire(void)
{
   if (gKeyboard == nullptr) {
      return FALSE;
   }
   // A failed acquire leaves gAcquired FALSE, so the next call tries again; after a success the
   // operation is not repeated until a release.
   if (!gAcquired) {
      gAcquired = gKeyboard->ops->acquire(gKeyboard);
   }
   return gAcquired;
}

void
MKSHostKeyboard_Release(void)
{
   if (gKeyboard == nullptr || !gAcquired) {
      return;
   }
   // Cleared first, so a nested call returns early. The keys still down are released last, or the
   // guest would keep them pressed after the grab ends.
   gAcquired = FALSE;
   gKeyboard->ops->release(gKeyboard);
   MKSKB_ReleaseAllKeys();
}

Bool
MKSHostKeyboard_IsAcquired(void)
{
   return gAcquired;
}

void
MKSHostKeyboard_SetLEDs(int bits)
{
   if (gKeyboard != nullptr) {
      gKeyboard->ops->setLEDs(gKeyboard, bits);
   }
}

// Takes at most 129 keys per call (i runs from 0 to 128). gKeyboard is tested before each one
// because handling a key may remove the keyboard.
void
MKSHostKeyboard_ProcessKeys(void)
{
   if (gKeyboard == nullptr) {
      return;
   }
   uint16 code;
   Bool down;
   /* Bounded by the queue: nextKey only pops. */
   for (int i = 0; i <= KEYQUEUE_CAPACITY * 4 && gKeyboard != nullptr &&
                   gKeyboard->ops->nextKey(gKeyboard, &code, &down);
        i++) {
      if (!gAcquired && gGrabOnKeyPress && MKS_IsLocalConsoleActive()) {
         int32 x = 0, y = 0;
         if (!MKS_GetPointerPosition(&x, &y)) {
            x = y = 0;   // no window to ask: the guest origin
         }
         MKS_Grab(FALSE, x, y);
      }
      // Tested anew because the grab above may have acquired the keyboard; the key that started
      // the grab then reaches the guest too. A key read while not acquired is dropped.
      if (gAcquired) {
         MKS_KeyEvent(code, down);
      }
   }
}
