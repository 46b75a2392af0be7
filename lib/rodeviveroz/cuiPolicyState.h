/*
 * cui::policy::PolicyState: what a VM's managed-VM policy says, read from the policy
 * file beside its configuration (the same path ending in ".vmpl") by the policy engine,
 * again whenever the file has changed on disk. A VM without such a file is not managed:
 * nothing is forced on it and every choice is the user's. An unreadable policy answers
 * as its defaults do.
 *
 * The writes (a snapshot's id, the customisation's end) go through the engine into the
 * policy file of the VM the process has primed (Quv_UseVM), which is the open one.
 */
#ifndef RODEVIVEROZ_CUI_POLICY_STATE_H
#define RODEVIVEROZ_CUI_POLICY_STATE_H

#include <sigc++/sigc++.h>
#include <sys/types.h>

#include <memory>

#include "cuiSlots.h"
#include "utfString.h"

namespace vmdb {
class Ctx;
}

namespace cui {

class DlgProgress;
class VM;
namespace vmdevice {
class RemovableDevice;
}

namespace policy {

struct RuntimePreferences {
   // What closing the window does to the VM: the user's own choice, or forced.
   enum ExitBehavior { EXIT_USER = 0, EXIT_SUSPEND = 1, EXIT_POWER_OFF = 2 };
};

// The snapshots a managed VM keeps besides the user's: its own and its reimage one.
enum PolicySnapshotType : int { SNAPSHOT_QUV = 0, SNAPSHOT_REIMAGE = 1 };

// The guest quarantine as the VM's information dialog shows it. condition: 0 none, 1
// version-based, 2 script-based, 3 one this program does not know; logLevel 0 mute, 1
// terse, 2 normal, 3 verbose.
struct GQInfo {
   bool enabled = false;
   bool outOfCompliance = false;
   bool blocking = false;
   utf::string zone;
   int logLevel = 2;
   int condition = 0;
};

class PolicyState : public sigc::trackable {
public:
   explicit PolicyState(const utf::string &cfgPath, VM *vm = nullptr);
   ~PolicyState();
   PolicyState(const PolicyState &) = delete;
   PolicyState &operator=(const PolicyState &) = delete;

   // Something the policy says may have changed: a value saved through this object, the
   // administrator mode, or the policy file read again after it changed on disk. Runs
   // from the main loop, never inside a getter.
   sigc::signal<void> changed;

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
   // The name of the master the managed VM was made from (empty when the policy names
   // none, or for a VM that is not managed). Throws vmdb::Error when the VM is managed
   // but its policy cannot be read.
   utf::string GetQuvMasterName() const;

   // Administrator mode: offered when the policy of a managed VM enables it; on only
   // after the administrator password was given, for the life of this object.
   bool IsAdminToolsEnabled() const;
   bool GetAdminMode() const { return adminMode_; }
   void SetAdminMode(bool on);
   // Whether password is the policy's administrator password (the policy keeps only a
   // verifier of it). The text is not kept.
   bool ValidateAdminToolsPassword(const utf::string &password) const;
   // What the policy lets the user change: the VM's memory, and the reset and power-off
   // commands. A VM without a policy allows both.
   bool CanEditMemory() const;
   bool AllowResetAndPowerOff() const;
   // The VM must always be shown full screen (policySet/uiExpose/general/alwaysMaximize).
   bool AlwaysRunMaximized() const;
   // Whether the user may reach a removable device (by its key) or a USB device (by its
   // vendor, product and family); everything without a policy, and where a policy that
   // cannot be read says nothing.
   bool IsDeviceAccessible(const vmdevice::RemovableDevice &dev) const;
   struct USBDevice {
      unsigned vendorID = 0, productID = 0, family = 0;
   };
   bool IsUSBDeviceAccessible(const USBDevice &dev) const;

   // Kiosk mode: whether the VM must run in it, its hot key ("0x%x,0x%x": virtual key,
   // modifier mask; empty when none) and its administrative password (empty when none).
   bool IsKioskModeEnabled() const;
   utf::string GetKioskHotkey() const;
   utf::string GetKioskPassword() const;
   // Whether text is the kiosk password (a policy without one takes no text).
   bool CheckKioskPassword(const utf::string &text) const;
   bool AlwaysApplianceView() const;
   // The user's password guards the VM (a password method is in force): it may be
   // changed.
   bool CanChangePassword() const;

   // Reimage is offered for the VM but its reimage snapshot has not been taken yet: the
   // next power-off takes it.
   bool NeedsReimageSnapshotTaken() const;
   // The snapshot of the given type taken of the powered-off VM by its process, its id
   // recorded in the policy; exactly one of the slots runs, later, from the main loop.
   void TakePoweredOffSnapshot(VM *vm, PolicySnapshotType type, const AbortSlot &aborted,
                               const EmptySlot &done);
   // What the policy lets the user do with the VM's snapshots, and the ids it recorded
   // (-1: none taken).
   bool AllowTakeSnapshot() const;
   bool AllowRevertToSnapshot() const;
   bool AllowTakeReimage() const;
   bool AllowRevertToReimage() const;
   int GetSnapshotUID(PolicySnapshotType type) const;

   // The instance customisation: still to run, and how (1 with a progress dialog while
   // the guest is hidden, 2 silently; 0 none).
   bool NeedsInstCust() const;
   int GetTypeOfInstanceCust() const;
   // Starts the customisation of the VM (its power state given): it runs once the VM is
   // on and ends with the policy saying it is done; then done gets the progress dialog
   // (or null), from the main loop. Throws cui::Error when it cannot start.
   void SetupNonInteractiveInstCust(DlgProgress *progress,
                                    const sigc::slot<void, DlgProgress *> &done, int powerState);

   // The guest quarantine (the engine's summary and the policy's condition); the log
   // level is stored in the VM's policy at once (false, logged, when it cannot be).
   GQInfo GetGQInfo() const;
   bool SetGQLogLevel(int level);
   // The connection the policy forces on the network adapter of the configuration key
   // ("ethernet0") in the current zone ("Bridged" for a NAT adapter in a zone the policy
   // names); empty when it forces none.
   utf::string GetForcedNICType(const utf::string &key) const;
   // The VM runs on an offline policy cache with a lease: when it was last brought up to
   // date, and how many days of the lease are left.
   bool IsCacheExpirationInEffect() const;
   utf::string GetLastCacheUpdate() const;
   utf::string GetCacheDaysLeft() const;

private:
   struct Engine;
   // Whether the process's primed VM is this one (the engine saves only into that one's
   // policy); error says why not.
   bool IsPrimed(utf::string *error) const;
   // The cache lease: lifetime in minutes (-1: none) and the expiry in seconds.
   bool GetCacheLease(int *lifetime, int *minutesLeft, int64_t *expireTime) const;
   // The policy as the engine read it, read again when the file changed; null when the
   // VM is not managed or its policy cannot be read.
   Engine *Load() const;
   utf::string GetString(const char *key) const;
   // A value below the VM's entry, empty when unset or not over a database.
   utf::string GetEntry(const utf::string &rel) const;


   vmdb::Ctx *ctx_ = nullptr;
   utf::string vmPath_;

   bool GetBool(const char *key, bool dflt) const;
   int GetInt(const char *key, int dflt) const;
   // Sets the value at key (a path below the policy, "/"-separated) and saves the policy.
   bool SaveValue(const char *key, const utf::string &value, utf::string *error);
   void FinishInstCust(DlgProgress *progress, const sigc::slot<void, DlgProgress *> &done);

   utf::string cfgPath_;
   VM *vm_ = nullptr;
   mutable std::unique_ptr<Engine> engine_;
   sigc::connection custCnx_;
   bool adminMode_ = false;
   // An announcement of changed is on its way to the main loop.
   mutable bool changePosted_ = false;
   void PostChanged() const;
};

} // namespace policy
} // namespace cui

#endif
