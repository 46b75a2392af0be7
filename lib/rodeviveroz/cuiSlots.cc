// Endings of long requests go through the main loop, never from inside the request.
#include "cuiSlots.h"

#include <glib.h>

namespace cui {

void
PostToMainLoop(const sigc::slot<void> &fn)
{
   auto *held = new sigc::slot<void>(fn);
   g_idle_add_full(G_PRIORITY_DEFAULT_IDLE,
                   [](gpointer data) -> gboolean {
                      (*static_cast<sigc::slot<void> *>(data))();
                      return G_SOURCE_REMOVE;
                   },
                   held, [](gpointer data) { delete static_cast<sigc::slot<void> *>(data); });
}

void
Cancel(const AbortSlot &aborted)
{
   if (aborted && !aborted.blocked()) {
      aborted(true, Error());
   }
}

EmptySlot
MakeCancelSlot(const AbortSlot &aborted)
{
   return sigc::bind(sigc::ptr_fun(&Cancel), aborted);
}

} // namespace cui
