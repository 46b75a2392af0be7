/*
 * The power state a VM is left in when the GUI closes: kept running (the GUI only
 * disconnects), powered off or suspended, from where the VM runs, its managed-VM policy
 * and the user's quit action. No state, no side effects.
 *
 * The facts are read by the caller from the VM's objects (its connection, stream
 * manager, policy state and roaming settings) and the user's preferences. Values that
 * come from files (the quit action of the preference file, the portable-session
 * operation of a policy file) go through the two Sanitize functions first, so a bad
 * file never reaches the invariants GetClosingVMPowerState stops the program on.
 */
#ifndef LUMET_COMMON_CLOSING_STATE_H
#define LUMET_COMMON_CLOSING_STATE_H

#include "cuiVM.h"

namespace lumet {
namespace common {

struct ClosingVMFacts {
   bool local = true;             // the VM's connection is the local client connection
   bool streamed = false;         // a streamed VM (its stream manager says so)
   bool savedOffline = false;     // ... kept for offline use
   bool pocketQuv = false;        // a managed VM running from a portable device
   int exitBehavior = 0;          // the policy's: 0 the user's choice, 1 suspend, 2 power off
   int pocketQuvSessionOp = 0;    // 0 none, 1 commit, 2 keep, 3 discard
   int roamingExitBehavior = 0;   // 0 go mobile, other: ask
};

// vm: null when no VM is open. quitAction: 0 suspend, 1 power off, 2 leave running.
cui::power::State GetClosingVMPowerState(const ClosingVMFacts *vm, int quitAction);

// The quit action as read from the preference file: outside 0 to 2 it is 0 (suspend),
// with a log line.
int SanitizeQuitAction(long value);
// The portable-session operation as read from a policy file: outside 0 to 3 it is 0,
// with a log line.
int SanitizePocketQuvSessionOp(long value);

} // namespace common
} // namespace lumet

#endif
