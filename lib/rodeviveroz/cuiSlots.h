/*
 * The slot types of long requests. Every long request (power operations, opening a VM
 * or a server connection, a VM-database command) takes a done slot and an abort slot and
 * ends in exactly one of them, later, from the main loop: never inside the call that
 * started it. The abort slot gets a cancelled flag and the error.
 */
#ifndef RODEVIVEROZ_CUI_SLOTS_H
#define RODEVIVEROZ_CUI_SLOTS_H

#include <sigc++/sigc++.h>

#include <utility>

#include "cuiError.h"

namespace cui {

using EmptySlot = sigc::slot<void>;
using AbortSlot = sigc::slot<void, bool, const Error &>;

// Runs fn once from the main loop (an idle source of GLib's default context): how every
// long request delivers its ending.
void PostToMainLoop(const sigc::slot<void> &fn);

// A done slot that reports a cancellation (true, an empty error) to aborted; Cancel
// reports it at once. An empty or blocked aborted slot is skipped.
EmptySlot MakeCancelSlot(const AbortSlot &aborted);
void Cancel(const AbortSlot &aborted);

// Runs slot with args unless it is empty or blocked: a caller's slot may have been left
// unset, or blocked while its owner goes.
template <typename Slot, typename... Args>
void
RunSlot(const Slot &slot, Args &&...args)
{
   if (slot && !slot.blocked()) {
      slot(std::forward<Args>(args)...);
   }
}

} // namespace cui

#endif
