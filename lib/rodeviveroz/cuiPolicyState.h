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

namespace vmdb {
class Ctx;
}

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

   // Over a VM's entry in a context's database (cuiPolicyStateMVM.cc): what the VM
   // process's policy engine holds there (its state below "mvm/policyState/val/", its
   // effects below "mvm/policyEffect/"), read when asked.
   PolicyState(vmdb::Ctx &ctx, const utf::string &vmPath);
   // The directory account last used, when the policy recorded one.
   bool HaveUserAndDomainInfo() const;
   utf::string GetLastAuthUsername() const;
   utf::string GetLastAuthDomain() const;
   bool NeedsFirstTimePassword() const;
   bool NeedsPasswordChange() const;
   bool AllowPasswordResetRequest() const;
   // The VM's current password while a first-time password is asked for; the caller
   // wipes its copy (cui::WipeString) once used.
   utf::string GetLegacyPassword() const;
   // Throws vmdb::Error: VMDB_E_NEED_KEY with the policy's rule text when the policy
   // refuses the password, another code when the rules cannot be checked.
   void CheckPasswordStrength(const utf::string &password) const;
   // The custom agreement's text; empty when the policy has none.
   utf::string GetCustomEULA() const;

private:
   // The policy's text at key, empty when unset or not managed.
   utf::string GetString(const char *key) const;
   // A value below the VM's entry, empty when unset or not over a database.
   utf::string GetEntry(const utf::string &rel) const;

   utf::string cfgPath_;
   vmdb::Ctx *ctx_ = nullptr;
   utf::string vmPath_;
};

} // namespace policy
} // namespace cui

#endif
