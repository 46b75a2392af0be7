/*
 * The identity of the one thread of a single-threaded program, behind the registry's hook.
 */
#include "vthreadSingle.h"

#include <stdlib.h>
#include <string.h>

#include "str.h"
#include "vthread.h"

namespace {

const int kSlots = VTHREAD_MAX_THREADS;
const int kNameSize = VTHREAD_NAME_SIZE;

// The constructor names the default slot, so VThread_GetCurrentName gives "app" even before the
// first init call; the other slots start as empty strings.
struct Identity {
   int current = VTHREAD_SINGLE_DEFAULT_ID;
   char names[kSlots][kNameSize] = {};
   Bool exiting = FALSE;

   Identity() { strcpy(names[VTHREAD_SINGLE_DEFAULT_ID], "app"); }
};

Identity gIdentity;

/* Ids outside the table are a caller's fault; they land on the default slot, not beyond. */
int
Slot(int id)
{
   return id >= 0 && id < kSlots ? id : VTHREAD_SINGLE_DEFAULT_ID;
}

VThreadID
HookInit(VThreadID id, const char *name)
{
   VThread_InitCurrentThread(id, name);
   // Returns the id really taken, which differs from the argument when that was -1 or outside the
   // table: both become 3.
   return gIdentity.current;
}

const VThreadIdentity kHook = {
   "single-thread",
   VThread_GetCurrentId,
   VThread_GetCurrentName,
   HookInit,
   VThread_SetCurrentExiting,
   VThread_ExitCurrentThread,
};

} // namespace

extern "C" int
VThread_GetCurrentId(void)
{
   return gIdentity.current;
}

extern "C" const char *
VThread_GetCurrentName(void)
{
   return gIdentity.names[Slot(gIdentity.current)];
}

extern "C" void
VThread_InitCurrentThread(int id, const char *name)
{
   if (id == -1) {
      id = VTHREAD_SINGLE_DEFAULT_ID;
   }
   id = Slot(id);
   gIdentity.current = id;
   char *slot = gIdentity.names[id];
   if (name != NULL) {
      strncpy(slot, name, kNameSize - 1);
      // strncpy writes no terminator when name has kNameSize - 1 or more characters, so the last
      // byte is set by hand and a longer name is cut.
      slot[kNameSize - 1] = '\0';
   } else {
      Str_Snprintf(slot, kNameSize, "vthread-%d", id);
   }
}

extern "C" void
VThread_SetCurrentExiting(int, Bool exiting)
{
   // The id is ignored: one flag serves whichever id is current.
   gIdentity.exiting = exiting;
}

extern "C" Bool
VThread_GetCurrentExiting(void)
{
   return gIdentity.exiting;
}

extern "C" void
VThread_ExitCurrentThread(Bool clean)
{
   // exit runs the atexit handlers and flushes stdio before the process ends.
   exit(clean ? 0 : 1);
}

extern "C" void
VThreadSingle_Install(void)
{
   VThread_SetIdentity(&kHook);
}
