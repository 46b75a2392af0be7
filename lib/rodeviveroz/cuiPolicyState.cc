// The policy answers come from the policy engine: it reads the sealed policy file (with
// the package's obfuscation ring) into a VM-database tree of its own schema, where the
// values are looked up with their declared defaults; the tree is read again when the
// file on disk has changed.
#include "cuiPolicyState.h"

#include <sigc++/adaptors/track_obj.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include "cuiDlg.h"
#include "cuiError.h"
#include "cuiVM.h"
#include "cuiVMDevice.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "obfuskey.h"
#include "dictionary.h"
#include "policy.h"
#include "policyHost.h"
#include "quv.h"
#include "util.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbArray.h"
#include "vmdbUtil.h"
#include "vmdbSchemaFrame.h"

namespace cui {
namespace policy {

namespace {

// Where the engine's tree keeps the policy: the VM process's own place for it.
const char kRoot[] = "/vm/#1/mvm/policyState/val/";

// Resolves the configuration path before deriving the "vmpl" name, so a link to the configuration
// leads to the policy beside the real file. An empty result means the path could not be resolved
// or no name derived; Load treats it as no policy.
utf::string
PolicyPathOf(const utf::string &cfgPath)
{
   char *canonical = Util_GetCanonicalPath(cfgPath.c_str());
   if (canonical == nullptr) {
      return utf::string();
   }
   char *derived = Util_DeriveFileName(canonical, nullptr, "vmpl");
   free(canonical);
   utf::string path = derived != nullptr ? derived : "";
   free(derived);
   return path;
}

// Zeroes a string's bytes before it goes.
void
Wipe(std::string &s)
{
   // The writes go through a volatile pointer because ordinary stores into a string about to be
   // cleared may be dropped as dead. clear() has to come after the loop, which takes its bound
   // from size().
   if (!s.empty()) {
      volatile char *p = &s[0];
      for (size_t i = 0; i < s.size(); i++) {
         p[i] = 0;
      }
   }
   s.clear();
}

} // namespace

// One reading of one policy file: the database, its context, the engine's state over them, and the
// path, time and size that identify the file read. Load builds a new one for each reading instead
// of refreshing an old one.
struct PolicyState::Engine {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   ::PolicyState *state = nullptr;
   utf::string policyPath;
   struct timespec mtime = {0, 0};
   off_t size = -1;

   ~Engine()
   {
      // Released in the reverse order of Read: the state was made over the context, and the
      // context over the database.
      Policy_DestroyState(state);
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      if (db != nullptr) {
         Vmdb_ReleaseDb(db);
      }
   }

   // The engine's tree with the policy file read into it; false (logged) when it fails.
   bool Read(const utf::string &cfgPath)
   {
      // A failure at any step just returns. What was already made stays in the members, and the
      // destructor frees it when Load drops the object.
      if (Vmdb_AllocDb(&db) < 0) {
         return false;
      }
      VmdbSchemaDeclState st;
      VmdbSchema_BeginRun(&st, db, "/", 1);
      VmSchema_Declare(&st);
      // The chain stops at its first failure, so each step can count on the one before: the schema
      // is closed, then a context opened on it, then the VM's configuration path set, then the
      // engine's state made under kRoot.
      if (VmdbSchema_EndRun(&st, __FILE__, __LINE__) < 0 || Vmdb_AllocCtx(db, &ctx) < 0 ||
          Vmdb_Set(ctx, "/vm/#1/cfgPath", cfgPath.c_str()) < 0 ||
          Policy_CreateState(ctx, kRoot, nullptr, &state) != 0) {
         Log("PolicyState: the policy tree of %s cannot be made\n", cfgPath.c_str());
         return false;
      }
      // The ring is made from the policy file's path, so Load has to fill policyPath before it
      // calls Read. The ring is needed for this one read and destroyed straight after it.
      KeySafeUserRing *ring = nullptr;
      if (!Obfuskey_CreateObfusRing(policyPath.c_str(), &ring)) {
         Log("PolicyState: no obfuscation ring for %s\n", policyPath.c_str());
         Msg_Reset(FALSE);
         return false;
      }
      PolicyError err = Policy_ReadPolicyFile(state, policyPath.c_str(), nullptr, ring);
      KeySafeUserRing_Destroy(ring);
      Msg_Reset(FALSE);
      if (err != 0) {
         // The tree holds what could be read (an entry whose value its schema does not
         // take, or a missing signature list, leaves the rest); what is missing reads as
         // its default, as for a policy that cannot be read at all.
         Log("PolicyState: the policy of %s was read with error %d\n", cfgPath.c_str(), err);
      }
      return true;
   }

   // The key is relative to kRoot: "header/support/masterName" is looked up as
   // "/vm/#1/mvm/policyState/val/header/support/masterName". A failed lookup and an empty value
   // both come back as an empty string, so callers cannot tell them apart.
   utf::string Get(const char *key) const
   {
      char *v = nullptr;
      std::string path = std::string(kRoot) + key;
      if (Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &v) < 0 || v == nullptr) {
         free(v);
         return utf::string();
      }
      utf::string s(v);
      free(v);
      return s;
   }
};

// Nothing is read here; the first query that needs the policy reads it through Load.
PolicyState::PolicyState(const utf::string &cfgPath, VM *vm) : cfgPath_(cfgPath), vm_(vm) {}

// Over a VM's entry in a context's database: the configuration path is the one the VM
// process published there. Defined here, where the engine's type is complete.
PolicyState::PolicyState(vmdb::Ctx &ctx, const utf::string &vmPath)
   : ctx_(&ctx), vmPath_(vmPath)
{
   cfgPath_ = GetEntry("cfgPath");
}

// The power-state handler is a plain lambda holding this, with no tracking of the object's
// lifetime, so it has to be disconnected by hand.
PolicyState::~PolicyState()
{
   custCnx_.disconnect();
}

// Gives the engine for the file as it is on disk now, or null when the VM is not managed, has no
// policy file, or the tree cannot be made. engine_ owns the result, which dies when a later call
// replaces or drops it, or when a save resets it.
PolicyState::Engine *
PolicyState::Load() const
{
   if (!IsManagedVM()) {
      engine_.reset();
      return nullptr;
   }
   utf::string policyPath = PolicyPathOf(cfgPath_);
   struct stat sb;
   if (policyPath.empty() || stat(policyPath.c_str(), &sb) != 0) {
      engine_.reset();
      return nullptr;
   }
   // Each query costs a stat, but the file is read again only when path, size or time differs.
   // Comparing nanoseconds as well catches a rewrite of the same size within one second.
   if (engine_ && engine_->policyPath == policyPath && engine_->size == sb.st_size &&
       engine_->mtime.tv_sec == sb.st_mtim.tv_sec &&
       engine_->mtime.tv_nsec == sb.st_mtim.tv_nsec) {
      return engine_.get();
   }
   // Only a replaced reading counts as a change. The first load is silent, and so is the load
   // after a save, since SaveValue has reset engine_ and posts the signal itself.
   if (engine_) {
      // Someone else changed the policy file: what was read before may be stale.
      PostChanged();
   }
   // The stamp comes from the stat made before the read. If the file is rewritten in between, the
   // recorded stamp is the older one and the next query reads again.
   auto fresh = std::make_unique<Engine>();
   fresh->policyPath = policyPath;
   fresh->mtime = sb.st_mtim;
   fresh->size = sb.st_size;
   // The old reading goes too, so outdated values are not served. With nothing cached, the next
   // query tries again.
   if (!fresh->Read(cfgPath_)) {
      engine_.reset();
      return nullptr;
   }
   engine_ = std::move(fresh);
   return engine_.get();
}

utf::string
PolicyState::GetString(const char *key) const
{
   Engine *e = Load();
   return e != nullptr ? e->Get(key) : utf::string();
}

// The default stands in only for an empty value, which is also what a missing policy gives. Any
// other text that is not one of the three true words reads as false, even where dflt is true: "on"
// gives false.
bool
PolicyState::GetBool(const char *key, bool dflt) const
{
   utf::string v = GetString(key);
   if (v.empty()) {
      return dflt;
   }
   return v == "1" || strcasecmp(v.c_str(), "TRUE") == 0 || strcasecmp(v.c_str(), "yes") == 0;
}

int
PolicyState::GetInt(const char *key, int dflt) const
{
   utf::string v = GetString(key);
   if (v.empty()) {
      return dflt;
   }
   // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8. Text left over after the
   // number, as in "12a", gives the default.
   char *end = nullptr;
   long n = strtol(v.c_str(), &end, 0);
   return end != nullptr && *end == '\0' ? static_cast<int>(n) : dflt;
}

// Sets one value in the loaded tree and has the engine write the policy file. The error pointer
// must not be null, since every failure writes its reason there.
bool
PolicyState::SaveValue(const char *key, const utf::string &value, utf::string *error)
{
   Engine *e = Load();
   if (e == nullptr) {
      *error = "The virtual machine's policy cannot be read.";
      return false;
   }
   // Checked before the tree is touched, so a refused save leaves no unsaved value in the cached
   // engine.
   if (!IsPrimed(error)) {
      return false;
   }
   std::string path = std::string(kRoot) + key;
   if (Vmdb_Set(e->ctx, path.c_str(), value.c_str()) < 0) {
      *error = "The policy has no setting " + std::string(key) + ".";
      return false;
   }
   PolicyError err = Policy_SavePolicyFile(e->state);
   Msg_Reset(FALSE);
   // Read back from the file from now on, whatever the save did.
   engine_.reset();
   // Sent after a failed save as well, because the cached reading is gone either way. The engine
   // pointer e is dead from the reset on; only err is used below.
   PostChanged();
   if (err != 0) {
      *error = "The virtual machine's policy could not be saved (" + std::to_string(err) + ").";
      return false;
   }
   return true;
}

// Several changes before the main loop runs give one signal. It is posted rather than emitted here
// because Load calls this in the middle of const queries, whose callers would otherwise be
// re-entered by handlers; that is also why the const has to be cast away.
void
PolicyState::PostChanged() const
{
   if (changePosted_) {
      return;
   }
   changePosted_ = true;
   PolicyState *self = const_cast<PolicyState *>(this);
   PostToMainLoop(sigc::track_obj(
      [self]() {
         // Cleared before the signal goes out, so a change made by a handler can post another one.
         self->changePosted_ = false;
         self->changed.emit();
      },
      *self));
}

bool
PolicyState::IsPrimed(utf::string *error) const
{
   // The engine saves into the primed VM's policy: it must be this one.
   char *primed = nullptr;
   char *canonical = Util_GetCanonicalPath(cfgPath_.c_str());
   // Both sides must be known and equal byte for byte; if either path is missing the answer is no.
   // The result is worked out before the two paths are freed.
   bool same = Quv_GetPrimedPath(QUV_PATH_CONFIG, &primed) && primed != nullptr &&
               canonical != nullptr && strcmp(primed, canonical) == 0;
   free(primed);
   free(canonical);
   if (!same) {
      *error = "The virtual machine's policy belongs to another virtual machine of this "
               "process.";
   }
   return same;
}

bool
PolicyState::IsManagedVM() const
{
   return !cfgPath_.empty() && Quv_IsManagedVM(cfgPath_.c_str());
}

bool
PolicyState::IsPocketQuv() const
{
   // The managed-VM module's reading, which also takes a policy written with "TRUE".
   return IsManagedVM() && Quv_IsPocketQuv(cfgPath_.c_str());
}

// Only the two exact words choose a behaviour. Anything else, including the empty value of a VM
// without a policy, leaves the choice to the user.
RuntimePreferences::ExitBehavior
PolicyState::GetExitBehavior() const
{
   utf::string v = GetString("policySet/runtimePreferences/powerOp/exitBehavior");
   if (v == "suspend") {
      return RuntimePreferences::EXIT_SUSPEND;
   }
   if (v == "powerOff") {
      return RuntimePreferences::EXIT_POWER_OFF;
   }
   return RuntimePreferences::EXIT_USER;
}

bool
PolicyState::AllowEditOfRoamingVMExitBehavior() const
{
   if (!IsManagedVM()) {
      return true;
   }
   // An unset operation counts like "user". A managed VM whose policy cannot be read also gives an
   // empty value here, and so allows the edit.
   utf::string op = GetString("policySet/runtimePreferences/pocketQuvSessionOp");
   return op.empty() || op == "user";
}

utf::string
PolicyState::GetQuvMasterName() const
{
   if (!IsManagedVM()) {
      return utf::string();
   }
   Engine *e = Load();
   // Thrown rather than returned as an empty name, so the caller can tell an unreadable policy
   // from one that names no master.
   if (e == nullptr) {
      throw vmdb::Error(VMDB_E_FAIL, "The policy of " + cfgPath_ + " cannot be read.");
   }
   return e->Get("header/support/masterName");
}

bool
PolicyState::IsAdminToolsEnabled() const
{
   return IsManagedVM() && GetBool("policySet/adminOverride/enabled", false);
}

void
PolicyState::SetAdminMode(bool on)
{
   // A request to enter is narrowed to what the policy allows, so for a VM without administrator
   // tools it becomes a request to leave, which does nothing if the mode is already off. Leaving
   // does not consult the policy.
   on = on && IsAdminToolsEnabled();
   if (on == adminMode_) {
      return;
   }
   adminMode_ = on;
   Log("PolicyState: administrator mode %s for %s\n", on ? "entered" : "left", cfgPath_.c_str());
   PostChanged();
}

bool
PolicyState::ValidateAdminToolsPassword(const utf::string &password) const
{
   if (!IsAdminToolsEnabled()) {
      return false;
   }
   Engine *e = Load();
   if (e == nullptr) {
      return false;
   }
   // The check is the policy engine's, over the three entries it reads.
   Dictionary *d = Dictionary_Create();
   if (d == nullptr) {
      return false;
   }
   // The engine's check takes a dictionary, so the tree's entries are carried over under dotted
   // names. "enabled" can be a constant because IsAdminToolsEnabled has just confirmed it.
   std::string key = e->Get("policySet/adminOverride/key");
   Dict_SetBool(d, TRUE, "policySet.adminOverride.enabled");
   Dict_SetString(d, key.c_str(), "policySet.adminOverride.key");
   Dict_SetString(d, e->Get("policySet/adminOverride/salt").c_str(), "policySet.adminOverride.salt");
   Wipe(key);
   PolicyError err = Policy_CheckAdminPassword(d, password.c_str());
   Dictionary_Free(d);
   // A wrong password is an ordinary answer and is not logged. Any other error is logged and also
   // counts as not valid.
   if (err != POLICY_ERROR_SUCCESS && err != POLICY_ERROR_AUTH_FAILED) {
      Log("PolicyState: the administrator password of %s cannot be checked: %d\n",
          cfgPath_.c_str(), err);
   }
   return err == POLICY_ERROR_SUCCESS;
}

// The policy stores the opposite sense, read-only, so the default of false means memory can be
// edited when nothing is set.
bool
PolicyState::CanEditMemory() const
{
   return !GetBool("policySet/runtimePreferences/memory/readOnly", false);
}

// The default is also the answer for a VM without a policy, as GetString is then empty. The other
// one-line queries choose their defaults by the same rule.
bool
PolicyState::AllowResetAndPowerOff() const
{
   return GetBool("policySet/uiExpose/general/enableResetPowerOff", true);
}

bool
PolicyState::AlwaysRunMaximized() const
{
   return GetBool("policySet/uiExpose/general/alwaysMaximize", false);
}

bool
PolicyState::IsDeviceAccessible(const vmdevice::RemovableDevice &dev) const
{
   Engine *e = Load();
   Bool allowed = TRUE;
   utf::string key = dev.GetKey();
   // The tests run left to right, so the engine is asked only with a loaded policy and a device
   // that has a key. Where it cannot be asked or returns an error, the device counts as
   // accessible, unlike the USB check below.
   if (e == nullptr || key.empty() || Policy_GetDeviceAllowed(e->state, key.c_str(), &allowed) != 0) {
      return true;
   }
   return allowed != FALSE;
}

bool
PolicyState::IsUSBDeviceAccessible(const USBDevice &dev) const
{
   Engine *e = Load();
   if (e == nullptr) {
      return true;
   }
   Bool allowed = TRUE;
   // The vendor goes in the upper 16 bits and the product in the lower: vendor 0x1234 and product
   // 0xabcd give 0x1234abcd. The masks keep either number from spilling into the other's half.
   const uint32 id = (static_cast<uint32>(dev.vendorID & 0xffff) << 16) | (dev.productID & 0xffff);
   if (Policy_CheckUsbDevice(e->state, id, FALSE, dev.family, &allowed) != 0) {
      // A rule list that cannot be read lets nothing through.
      Log("PolicyState: the USB rules of %s cannot be read\n", cfgPath_.c_str());
      return false;
   }
   return allowed != FALSE;
}

bool
PolicyState::IsKioskModeEnabled() const
{
   return GetBool("policySet/kioskMode/enabled", false);
}

utf::string
PolicyState::GetKioskHotkey() const
{
   return GetString("policySet/kioskMode/hotkey");
}

utf::string
PolicyState::GetKioskPassword() const
{
   return GetString("policySet/kioskMode/password");
}

bool
PolicyState::CheckKioskPassword(const utf::string &text) const
{
   std::string want = GetKioskPassword();
   // Without this an empty text would match a policy that has no password, or a VM that has no
   // policy.
   if (want.empty()) {
      return false;
   }
   // Every byte is looked at, so the time taken tells nothing of where a guess went wrong.
   unsigned char diff = want.size() == text.size() ? 0 : 1;
   // Runs over the wanted length, with 0 in place of missing bytes. For "abc" against "ab", diff
   // starts at 1 and the last step adds 'c' ^ 0 = 0x63, so the result is no. A longer text with
   // the right beginning fails on the length alone.
   for (size_t i = 0; i < want.size(); i++) {
      diff |= static_cast<unsigned char>(want[i] ^ (i < text.size() ? text[i] : 0));
   }
   Wipe(want);
   return diff == 0;
}

bool
PolicyState::AlwaysApplianceView() const
{
   return GetBool("policySet/runtimePreferences/alwaysApplianceView", false);
}

bool
PolicyState::CanChangePassword() const
{
   utf::string auth = GetString("metadata/currentAuthentication/auth");
   return auth == "password" || auth == "token" || auth == "tokenList";
}

// True while the policy enables reimaging and no snapshot id is recorded; the default of -1 stands
// for none, and an id of 0 counts as taken. TakePoweredOffSnapshot records the id under this same
// key, which ends the need.
bool
PolicyState::NeedsReimageSnapshotTaken() const
{
   return GetBool("policySet/uiExpose/general/enableReimage", false) &&
          GetInt("metadata/revertToInstalledSnapshotUID", -1) < 0;
}

// Asks the VM's process for a snapshot and, once it has ended, records its id in the policy.
// Success therefore means both steps worked: a snapshot whose id cannot be saved is reported as
// aborted, and nothing here removes it.
void
PolicyState::TakePoweredOffSnapshot(VM *vm, PolicySnapshotType type, const AbortSlot &aborted,
                                    const EmptySlot &done)
{
   if (vm == nullptr || !IsManagedVM()) {
      cui::Error e("The virtual machine is not a managed virtual machine.");
      // Posted, so the caller's slot does not run before this call has returned.
      PostToMainLoop([aborted, e]() { aborted(false, e); });
      return;
   }
   // Points at a string literal, so the completion handler can keep the bare pointer after this
   // method has returned.
   const char *key = type == SNAPSHOT_REIMAGE ? "metadata/revertToInstalledSnapshotUID"
                                              : "metadata/lumetSnapshotUID";
   const char *name = type == SNAPSHOT_REIMAGE ? "Reimage Snapshot" : "Quv Snapshot";
   Log("PolicyState: taking the %s of %s\n", Policy_SnapshotTypeToString(type), cfgPath_.c_str());
   // The VM is off: its process takes the snapshot without memory.
   vmdbLayout::rpc::Cmd cmd = vm->GetRpcMgr().NewCmd(vm->GetVMPath() + "cmd/##", "createSnapshot");
   cmd->SetArg("displayName", name);
   cmd->SetArg("description", "Taken by the virtual machine's policy");
   cmd->SetArg("saveDeviceState", "0");
   // The command's ending is taken once, whatever else its status tells later.
   auto ended = std::make_shared<bool>(false);
   // Both handlers are connected before Invoke, so an early ending is not missed. They are tied to
   // this object: if it is destroyed first, neither of the caller's slots runs.
   cmd->completed.connect(sigc::track_obj(
      [this, key, aborted, done, ended](const vmdbLayout::rpc::Cmd &c) {
         if (*ended) {
            return;
         }
         *ended = true;
         utf::string uid = c->GetResult("snapshotUID");
         utf::string error;
         // SaveValue is skipped when there is no id, so error stays empty, and that is what
         // selects the "no id" text below.
         if (uid.empty() || !SaveValue(key, uid, &error)) {
            aborted(false, cui::Error(error.empty() ? utf::string("The snapshot has no id.")
                                                    : error));
            return;
         }
         done();
      },
      *this));
   cmd->aborted.connect(sigc::track_obj(
      [aborted, ended](const vmdb::Error &e) {
         if (*ended) {
            return;
         }
         *ended = true;
         // The first argument tells the caller a cancelled command from a failed one.
         aborted(e.RetCode() == VMDB_E_CANCELLED, e);
      },
      *this));
   cmd->Invoke();
}

bool
PolicyState::AllowTakeSnapshot() const
{
   return GetBool("policySet/snapshots/allowTake", true);
}

bool
PolicyState::AllowRevertToSnapshot() const
{
   return GetBool("policySet/snapshots/allowRevert", true);
}

bool
PolicyState::AllowTakeReimage() const
{
   return GetBool("policySet/snapshots/allowTakeReimage", false);
}

bool
PolicyState::AllowRevertToReimage() const
{
   return GetBool("policySet/snapshots/allowRevertToReimage", true);
}

// Reads the ids that TakePoweredOffSnapshot records; -1 means none is recorded or there is no
// policy.
int
PolicyState::GetSnapshotUID(PolicySnapshotType type) const
{
   return GetInt(type == SNAPSHOT_REIMAGE ? "metadata/revertToInstalledSnapshotUID"
                                          : "metadata/lumetSnapshotUID",
                 -1);
}

bool
PolicyState::NeedsInstCust() const
{
   return GetBool("metadata/imgCustData/requiredFlag", false);
}

// 0 means no customization is due, 1 that the guest is hidden while it runs, 2 that it stays
// visible.
int
PolicyState::GetTypeOfInstanceCust() const
{
   if (!NeedsInstCust()) {
      return 0;
   }
   return GetBool("metadata/imgCustData/hideGuestDuringCust", false) ? 1 : 2;
}

// Returns at once; FinishInstCust runs later and calls done. The dialog is kept as a bare pointer
// until then, so it must live that long. It is made non-cancellable for the wait.
void
PolicyState::SetupNonInteractiveInstCust(DlgProgress *progress,
                                         const sigc::slot<void, DlgProgress *> &done,
                                         int powerState)
{
   if (vm_ == nullptr || !NeedsInstCust()) {
      throw cui::Error("The virtual machine needs no instance customization.");
   }
   Log("PolicyState: instance customization of %s starts\n", cfgPath_.c_str());
   if (progress != nullptr) {
      progress->SetCancellable(false);
      progress->SetProgress(0);
   }
   // The customisation runs in the guest once the VM is on; what the host does is hand
   // it over and mark it done in the policy.
   custCnx_.disconnect();
   if (powerState == power::STATE_ON) {
      PostToMainLoop(sigc::track_obj([this, progress, done]() { FinishInstCust(progress, done); },
                                     *this));
      return;
   }
   // Other power states leave the connection in place. The first time the VM is on, it is cut, so
   // that later power-ons do not finish the customization again.
   custCnx_ = vm_->powerStateChanged.connect([this, progress, done]() {
      if (vm_->GetPowerState() == power::STATE_ON) {
         custCnx_.disconnect();
         FinishInstCust(progress, done);
      }
   });
}

void
PolicyState::FinishInstCust(DlgProgress *progress, const sigc::slot<void, DlgProgress *> &done)
{
   utf::string error;
   // A failed save is only logged, and done still runs, so the caller is not left waiting. done is
   // not told of the failure.
   if (!SaveValue("metadata/imgCustData/requiredFlag", "0", &error)) {
      Log("PolicyState: the end of the instance customization is not recorded: %s\n",
          error.c_str());
   } else {
      Log("PolicyState: instance customization of %s done\n", cfgPath_.c_str());
   }
   if (progress != nullptr) {
      progress->SetProgress(100);
   }
   done(progress);
}

// Without a policy the caller gets the structure's own defaults with the zone "Default Zone",
// which also stands in when the engine names no zone.
GQInfo
PolicyState::GetGQInfo() const
{
   GQInfo out;
   out.zone = "Default Zone";
   Engine *e = Load();
   if (e == nullptr) {
      return out;
   }
   PolicyGQInfo *info = nullptr;
   if (Policy_GetGQInfo(e->state, &info) == 0 && info != nullptr) {
      out.enabled = info->enabled;
      out.outOfCompliance = info->outOfCompliance;
      out.blocking = info->blocking;
      out.zone = info->zoneName != nullptr ? info->zoneName : "Default Zone";
      out.logLevel = info->logLevel;
      Policy_FreeGQInfo(info);
   }
   utf::string condition = e->Get("policySet/guestQuarantine/condition");
   // An empty condition counts as "none". Any word other than the three known ones becomes 3.
   out.condition = condition.empty() || condition == "none" ? 0
                   : condition == "version"                  ? 1
                   : condition == "script"                   ? 2
                                                             : 3;
   return out;
}

// Follows the order of SaveValue: the primed check comes first, and afterwards the reading is
// dropped and the change posted whatever the result. Here the reason for a failure goes to the log
// instead of to the caller.
bool
PolicyState::SetGQLogLevel(int level)
{
   utf::string error;
   Engine *e = Load();
   if (e == nullptr || !IsPrimed(&error)) {
      Log("PolicyState: the log level of %s cannot be set: %s\n", cfgPath_.c_str(),
          e == nullptr ? "no policy" : error.c_str());
      return false;
   }
   PolicyError err = Policy_SetLogLevelForGQ(e->state, level);
   Msg_Reset(FALSE);
   engine_.reset();
   PostChanged();
   if (err != 0) {
      Log("PolicyState: the log level of %s was not saved: %d\n", cfgPath_.c_str(), err);
      return false;
   }
   return true;
}

// The key is the adapter's prefix in the configuration file: "ethernet0" reads
// "ethernet0.connectionType". An empty result means no type is forced.
utf::string
PolicyState::GetForcedNICType(const utf::string &key) const
{
   Engine *e = Load();
   if (e == nullptr || e->Get("policySet/guestQuarantine/enabled") != "1") {
      return utf::string();
   }
   // Only a NAT adapter is forced, and only in a zone the policy lists.
   Dictionary *cfg = Dictionary_Create();
   char *type = nullptr;
   if (cfg != nullptr && Dictionary_Load(cfg, cfgPath_.c_str(), DICT_LEVEL_FILE)) {
      // An adapter without the entry reads as "bridged", which is not NAT, so nothing is forced on
      // it.
      type = Dict_GetString(cfg, "bridged", "%s.connectionType", key.c_str());
   }
   if (cfg != nullptr) {
      Dictionary_Free(cfg);
   }
   Msg_Reset(FALSE);
   bool nat = type != nullptr && strcasecmp(type, "nat") == 0;
   free(type);
   if (!nat) {
      return utf::string();
   }
   utf::string zone = GetGQInfo().zone;
   char at[VMDB_PATH_SIZE];
   snprintf(at, sizeof at, "%spolicySet/guestQuarantine/forceNATToBridgedInTheseZones/#", kRoot);
   // Starts at the list's "#" placeholder and steps through the siblings after it, with the one
   // buffer as both the current place and the next. The count bounds the walk at 256 elements.
   for (int n = 0; n < 256 && Vmdb_GetNextSibling(e->ctx, at, at) == 0; n++) {
      std::string element = at;
      if (element.back() != '/') {
         element += '/';
      }
      char *name = nullptr;
      // Zone names must match exactly, including case. The result is settled before name is freed,
      // and name is freed on every turn, match or not.
      bool match = Vmdb_GetAlloc(e->ctx, nullptr, (element + "descriptionName").c_str(), &name) >= 0 &&
                   name != nullptr && zone == name;
      free(name);
      if (match) {
         return "Bridged";
      }
   }
   return utf::string();
}

bool
PolicyState::GetCacheLease(int *lifetime, int *minutesLeft, int64_t *expireTime) const
{
   Engine *e = Load();
   if (e == nullptr) {
      return false;
   }
   // life starts at -1 and keeps that value if the engine reports no lease; that is how the return
   // value is decided. The three results are written even then, and left untouched only when there
   // is no policy.
   int32 life = -1, left = 0;
   int64 expire = 0;
   char *expireText = nullptr, *warningText = nullptr;
   Policy_CheckCacheExpiration(e->state, &expireText, &warningText, &life, &left, &expire);
   free(expireText);
   free(warningText);
   *lifetime = life;
   *minutesLeft = left;
   *expireTime = expire;
   return life != -1;
}

// Tells only that a lease exists; the time left is not looked at, so a lease that has run out can
// still count.
bool
PolicyState::IsCacheExpirationInEffect() const
{
   int lifetime = -1, left = 0;
   int64_t expire = 0;
   return GetCacheLease(&lifetime, &left, &expire);
}

utf::string
PolicyState::GetLastCacheUpdate() const
{
   int lifetime = -1, left = 0;
   int64_t expire = 0;
   // The lifetime is in minutes and the expiry in seconds since the epoch: an expiry of 1700000000
   // with a lifetime of 1440 gives 1700000000 - 86400 = 1699913600 as the last update, shown in
   // local time. An expiry of 0 or less gives no date.
   if (!GetCacheLease(&lifetime, &left, &expire) || expire <= 0) {
      return utf::string();
   }
   // The lease began at the last update and lasts the lifetime.
   time_t updated = static_cast<time_t>(expire - static_cast<int64_t>(lifetime) * 60);
   struct tm tm;
   char text[64] = "";
   if (localtime_r(&updated, &tm) != nullptr) {
      strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
   }
   return text;
}

// Adding 1439 before dividing by 1440 rounds minutes up to days: 1 and 1440 both give "1", 1441
// gives "2" and 0 gives "0". An empty string means no lease, which differs from "0".
utf::string
PolicyState::GetCacheDaysLeft() const
{
   int lifetime = -1, left = 0;
   int64_t expire = 0;
   if (!GetCacheLease(&lifetime, &left, &expire)) {
      return utf::string();
   }
   // Whole days, a part-day counted as a day.
   return std::to_string((left + 1439) / 1440);
}

} // namespace policy
} // namespace cui
