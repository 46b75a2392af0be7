/*
 * cui::policy::PolicyState: what a VM's managed-VM policy says, read from the policy
 * file beside its configuration (the same path ending in ".vmpl") each time it is
 * asked, so that a policy changed on disk is followed. A VM without such a file is not
 * managed: nothing is forced on it and every choice is the user's. An unreadable policy
 * answers as its defaults do.
 */
#ifndef RODEVIVEROZ_CUI_POLICY_STATE_H
#define RODEVIVEROZ_CUI_POLICY_STATE_H

#include "cuiSlots.h"
#include "utfString.h"

namespace vmdb {
class Ctx;
}

namespace cui {
class VM;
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

   // Roaming VMs (cuiPolicyStateRoaming.cc).
   // Whether the policy wants a portable VM run from the roaming cache; a VM without a
   // policy leaves the cache as its configuration sets it (true).
   bool GetRoamingVMCache() const;
   // What the policy does with a portable VM's session on exit: 0 the user's choice,
   // 1 commit, 2 keep, 3 discard.
   int GetPocketQuvSessionOp() const;
   // Brings the roaming VM's session into its master copy, away from the main loop:
   // endSession commits and ends the session (the cache goes); otherwise the changes are
   // committed and the session goes on, in full (full) or as pending links; policyFiles
   // also copies a managed VM's policy files back. done or aborted (not cancelled, with
   // the library's text) runs later, from the main loop.
   void CommitRoamingVMCache(VM *vm, const AbortSlot &aborted, const EmptySlot &done,
                             bool endSession, bool full, bool policyFiles);
   // Throws the session's changes away: endSession ends the session as well; otherwise
   // the caches are emptied and the session goes on. The second flag is the callers'
   // and changes nothing here. Reports as CommitRoamingVMCache.
   void DiscardRoamingVMCache(VM *vm, const AbortSlot &aborted, const EmptySlot &done,
                              bool endSession, bool flag);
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
