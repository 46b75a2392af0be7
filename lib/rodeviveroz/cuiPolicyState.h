/*
 * cui::policy::PolicyState: what a VM's managed-VM policy says, read from the policy
 * file beside its configuration (the same path ending in ".vmpl") each time it is
 * asked, so that a policy changed on disk is followed. A VM without such a file is not
 * managed: nothing is forced on it and every choice is the user's. An unreadable policy
 * answers as its defaults do.
 */
#ifndef RODEVIVEROZ_CUI_POLICY_STATE_H
#define RODEVIVEROZ_CUI_POLICY_STATE_H

#include "utfString.h"

namespace cui {
namespace policy {

struct RuntimePreferences {
   // What closing the window does to the VM: the user's own choice, or forced.
   enum ExitBehavior { EXIT_USER = 0, EXIT_SUSPEND = 1, EXIT_POWER_OFF = 2 };
};

class PolicyState {
public:
   explicit PolicyState(const utf::string &cfgPath) : cfgPath_(cfgPath) {}

   bool IsManagedVM() const;
   // A managed VM that runs from a portable device.
   bool IsPocketQuv() const;
   RuntimePreferences::ExitBehavior GetExitBehavior() const;
   // Whether the user may choose what a roaming VM does on exit: the policy leaves it to
   // the user unless it fixes what becomes of the session.
   bool AllowEditOfRoamingVMExitBehavior() const;

private:
   // The policy's text at key, empty when unset or not managed.
   utf::string GetString(const char *key) const;

   utf::string cfgPath_;
};

} // namespace policy
} // namespace cui

#endif
