// The managed-VM commands of the VM's tree, carried out by the policy engine as the VM
// process does: the VM's policy state lives in the served tree itself (at
// "mvm/policyState/val/"), so that what the engine records there and the effects it sets
// beside it ("mvm/policyEffect/...") reach the user interface's copy of the VM.
//
//   manageVM    the next step the engine asks of the user, under op/manageVM/out/:
//               "nextStep" (setupMVM, unlockMVM, updateMVM or none) and its fields
//               ("nextStep/setupMVM" authenticate|legacyUnlock,
//               "nextStep/setupMVM/authenticate/runtimeAuth", "nextStep/unlockMVM/
//               runtimeAuth", "nextStep/updateMVM/oldRuntimeAuth" and ".../newRuntimeAuth").
//               The configuration's standin.mvmStep = "<step> [<type> <message...>]"
//               answers that step instead, once (a hot fix, a step no client knows).
//   setupMVM    Policy_SetupMVM with the typed credentials (a clear package's password is
//               its package password too); with "upgrade", Policy_UnlockLegacyMVM and
//               Policy_UpgradeMVM with the current (and first-time) password
//   unlockMVM   Policy_AuthenticateMVM
//   updateMVM   Policy_UpdateMVM with the old credentials, or the new password
//   changePwd   Policy_ChangePassword; an encrypted VM without a server is re-sealed for
//               the new password as the package tool's setPassword does
//
// A rejected credential ends the command with VMDB_E_NEED_KEY and the engine's text, any
// other failure with VMDB_E_FAIL. Credential values are taken out of the tree as soon as
// they are read and wiped from memory after use; mvm-commands.log beside the
// configuration gets one line per command with the names of the arguments it carried
// (never their values) and its result.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary.h"
#include "keyLocator.h"
#include "log.h"
#include "keySafe.h"
#include "obfuskey.h"
#include "policyAuth.h"
#include "policyInt.h"
#include "policyLegacy.h"
#include "policyScript.h"
#include "policyServerInt.h"
#include "policySetup.h"
#include "quv.h"
#include "snapshot.h"
#include "quvsclib.h"
#include "standin.h"
#include "util.h"
#include "vmEncryptor.h"
#include "vmdb.h"

namespace standin {

namespace {

struct Managed {
   VmdbCtx *ctx = nullptr;
   Process *process = nullptr;
   std::string vm;                   // "/vm/#1/"
   std::string logPath;
   PolicyState *state = nullptr;
   KeyLocatorState *locator = nullptr;
   std::string error;                // why no state could be loaded
   bool stepForced = false;          // standin.mvmStep was answered
};

Managed gMvm;

// A value read from the tree that must not outlive its use.
struct Secret {
   std::string text;
   ~Secret()
   {
      volatile char *p = text.empty() ? nullptr : &text[0];
      for (size_t i = 0; p != nullptr && i < text.size(); i++) {
         p[i] = 0;
      }
   }
};

struct Creds {
   PolicyAuthData *p = nullptr;
   Creds() = default;
   explicit Creds(PolicyAuthData *d) : p(d) {}
   ~Creds() { PolicyAuthData_Free(p); }
   Creds(const Creds &) = delete;
   Creds &operator=(const Creds &) = delete;
};

// One command's arguments: which were set, read through the command's "in/".
struct Args {
   std::string in;                   // "<cmd>op/<name>/in/"
   std::vector<std::string> seen;    // names of the arguments that were set

   bool Has(const std::string &key)
   {
      bool set = Vmdb_IsUnset(gMvm.ctx, (in + key).c_str()) == 0;
      if (set && std::find(seen.begin(), seen.end(), key) == seen.end()) {
         seen.push_back(key);
      }
      return set;
   }
   std::string Get(const std::string &key)
   {
      if (!Has(key)) {
         return std::string();
      }
      char *v = nullptr;
      std::string out;
      if (Vmdb_GetAlloc(gMvm.ctx, nullptr, (in + key).c_str(), &v) >= 0 && v != nullptr) {
         out = v;
      }
      free(v);
      return out;
   }
   // A credential: read, then taken out of the tree.
   void Take(const std::string &key, Secret *out)
   {
      out->text = Get(key);
      Vmdb_Unset(gMvm.ctx, (in + key).c_str());
   }
};

void LogLine(const std::string &line)
{
   if (gMvm.logPath.empty()) {
      return;
   }
   std::string l = line;
   for (char &c : l) {
      if (c == '\n') {
         c = ' ';
      }
   }
   l += "\n";
   int fd = open(gMvm.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
   if (fd >= 0) {
      ssize_t w = write(fd, l.data(), l.size());
      (void)w;
      close(fd);
   }
}

void Progress(void *, char *, int) {}

bool Load()
{
   if (gMvm.state != nullptr) {
      return true;
   }
   if (!gMvm.error.empty()) {
      return false;
   }
   if (gMvm.process == nullptr || gMvm.process->cfgPath.empty()) {
      gMvm.error = "The virtual machine process holds no configuration.";
      return false;
   }
   const std::string &cfg = gMvm.process->cfgPath;
   std::string root = gMvm.vm + "mvm/policyState/val/";
   if (Vmdb_IsUnset(gMvm.ctx, (gMvm.vm + "cfgPath").c_str()) != 0) {
      Vmdb_Set(gMvm.ctx, (gMvm.vm + "cfgPath").c_str(), cfg.c_str());
   }
   char *policy = Util_DeriveFileName(cfg.c_str(), NULL, "vmpl");
   KeySafeUserRing *ring = nullptr;
   PolicyState *first = nullptr;
   bool ok = policy != nullptr && access(policy, R_OK) == 0 && Quv_UseVM(cfg.c_str()) &&
             Obfuskey_CreateObfusRing(policy, &ring) &&
             Policy_CreateState(gMvm.ctx, root.c_str(), nullptr, &first) == 0 &&
             Policy_ReadPolicyFile(first, policy, nullptr, ring) == 0;
   Policy_DestroyState(first);
   KeySafeUserRing_Destroy(ring);
   free(policy);
   // The use-server flag is taken when a state is made: a second one sees the file's.
   if (!ok || Policy_CreateState(gMvm.ctx, root.c_str(), nullptr, &gMvm.state) != 0) {
      gMvm.state = nullptr;
      gMvm.error = "The virtual machine is not a managed virtual machine.";
      return false;
   }
   if (gMvm.state->useServer) {
      // A server-managed VM talks to its server from the first step on.
      char *msg = nullptr;
      PolicyError err = QuvSC_Init(nullptr) ? PolicyServerStartSession(gMvm.state, &msg)
                                             : POLICY_ERROR_SERVER;
      if (err != 0) {
         gMvm.error = std::string("The management server cannot be reached") +
                      (msg != nullptr ? std::string(": ") + msg : std::string("."));
         free(msg);
         Policy_DestroyState(gMvm.state);
         gMvm.state = nullptr;
         return false;
      }
      free(msg);
      // As the VM process starts: the server's policies and what it says of the
      // instance (a password reset it allows among them). Without them the VM goes on
      // with what its policy file holds, as it does offline.
      msg = nullptr;
      PolicyServerGetAllPolicies(gMvm.state, &msg);
      free(msg);
   }
   if (!KeyLocator_AllocState(nullptr, nullptr, &gMvm.locator)) {
      gMvm.error = "No key locator.";
      return false;
   }
   // As the launcher's: keys found once are kept for the operations that follow.
   KeyLocator_EnableKeyCache(gMvm.locator);
   return true;
}

const char *AuthName(int type)
{
   const char *n = PolicyAuthTypeName(type);
   return n != nullptr ? n : "unknown";
}

// The engine's result as the command's: rejected credentials ask for a key again.
int Code(PolicyError err)
{
   switch (err) {
   case POLICY_ERROR_SUCCESS:
      return 0;
   case POLICY_ERROR_AUTH_FAILED:
   case POLICY_ERROR_NEEDS_PW_CHANGE:
   case POLICY_ERROR_NO_UNLOCK_KEY:
   case POLICY_ERROR_LOCKED_OUT:
      return VMDB_E_NEED_KEY;
   default:
      return VMDB_E_FAIL;
   }
}

std::string Text(PolicyError err, char *message, int authType)
{
   std::string out;
   if (message != nullptr && *message != '\0') {
      out = message;
   } else if (Code(err) == VMDB_E_NEED_KEY) {
      char *m = PolicyAuthFailureMessage(authType);
      out = m != nullptr ? m : "The password is not correct.";
      free(m);
   } else if (err != 0) {
      out = "The managed virtual machine could not be set up (policy error " +
            std::to_string(err) + ").";
   }
   free(message);
   return out;
}

// The credentials below prefix ("password" or "ad" at the prefix itself); a kind that is
// neither gives false with *kind set.
bool ReadCreds(Args &a, const std::string &prefix, Creds *out, std::string *kind)
{
   *kind = a.Get(prefix);
   if (*kind == "password") {
      Secret pw;
      a.Take(prefix + "/password", &pw);
      out->p = PolicyAuthData_NewPassword(pw.text.c_str());
      return true;
   }
   if (*kind == "ad") {
      Secret pw;
      std::string user = a.Get(prefix + "/ad/username");
      std::string domain = a.Get(prefix + "/ad/domain");
      a.Take(prefix + "/ad/password", &pw);
      out->p = PolicyAuthData_NewAD(user.c_str(), pw.text.c_str(), domain.c_str());
      return true;
   }
   return false;
}

int ManageVM(const std::string &cmd, std::string *text)
{
   std::string out = cmd + "op/manageVM/out/";
   auto set = [&](const std::string &key, const std::string &value) {
      Vmdb_Set(gMvm.ctx, (out + key).c_str(), value.c_str());
   };
   char *forced = gMvm.stepForced || gMvm.process == nullptr || gMvm.process->config == nullptr
                     ? nullptr
                     : Dict_GetString(gMvm.process->config, "", "standin.mvmStep");
   if (forced != nullptr && *forced != '\0') {
      gMvm.stepForced = true;
      std::istringstream words(forced);
      std::string step, type, message, w;
      words >> step >> type;
      while (words >> w) {
         message += (message.empty() ? "" : " ") + w;
      }
      free(forced);
      set("nextStep", step);
      if (step == "requestHotfix") {
         set("nextStep/requestHotfix/type", type);
         set("nextStep/requestHotfix/message", message);
      }
      return 0;
   }
   free(forced);
   if (!Load()) {
      *text = gMvm.error;
      return VMDB_E_FAIL;
   }
   PolicyMVMAction *a = Policy_GetMVMAction(gMvm.state);
   if (a == nullptr) {
      *text = "The managed virtual machine's policy could not be read.";
      return VMDB_E_FAIL;
   }
   if (a->upgrade) {
      set("nextStep", "setupMVM");
      set("nextStep/setupMVM", "legacyUnlock");
   } else if (PolicyFirstRunSetupPending(gMvm.state) || a->any) {
      set("nextStep", "setupMVM");
      set("nextStep/setupMVM", "authenticate");
      set("nextStep/setupMVM/authenticate/runtimeAuth",
          AuthName(PolicyGetPolicyAuthType(gMvm.state)));
   } else if (a->policyUpdate) {
      set("nextStep", "updateMVM");
      // The update authenticates as the engine will check it; the new kind is the policy's.
      set("nextStep/updateMVM/oldRuntimeAuth", AuthName(PolicyGetUpdateAuthType(gMvm.state)));
      set("nextStep/updateMVM/newRuntimeAuth", AuthName(PolicyGetPolicyAuthType(gMvm.state)));
   } else {
      int current = PolicyCurrentAuthType(gMvm.state);
      if (current == POLICY_AUTH_PASSWORD || current == POLICY_AUTH_AD) {
         set("nextStep", "unlockMVM");
         set("nextStep/unlockMVM/runtimeAuth", AuthName(current));
      } else {
         set("nextStep", "none");
      }
   }
   free(a);
   return 0;
}

// Once the engine holds the keys, a sealed configuration becomes the process's own, as
// the VM process reads it after the unlock: its version and team membership for the
// user interface, its record for the snapshot commands. The sealed dictionary the
// process started with is kept: other threads may still hold it.
void TakeUnlockedConfig()
{
   static std::vector<Dictionary *> sealed;
   Process *p = gMvm.process;
   if (p == nullptr || p->config == nullptr || p->snapshots) {
      return;
   }
   char *version = Dict_GetString(p->config, "", "config.version");
   bool clear = version != nullptr && version[0] != '\0';
   free(version);
   if (clear) {
      return;   // readable as it is (a VM of the first format, say)
   }
   Dictionary *open = Dictionary_Create();
   if (!Dictionary_LoadAndUnlock(open, p->cfgPath.c_str(), gMvm.locator, nullptr, 0)) {
      Log("kyrn-standin: the configuration does not open with the engine's keys\n");
      Dictionary_Free(open);
      return;
   }
   sealed.push_back(p->config);
   p->config = open;
   SnapshotError e = Snapshot_KyrnInit(p->cfgPath.c_str(), gMvm.locator, nullptr, TRUE);
   p->snapshots = Snapshot_IsSuccess(e);
   if (!p->snapshots) {
      Snapshot_SetInKyrnProcess(FALSE);
   }
   RepublishConfigFacts(p->config);
}

int SetupMVM(Args &a, std::string *text)
{
   const std::string &cfg = gMvm.process->cfgPath;
   char *message = nullptr;
   PolicyError err;
   if (a.Has("upgrade") && a.Get("upgrade") == "1") {
      std::string action = a.Get("action");
      std::string authType = a.Get("action/legacyAuthenticate/authType");
      if (action != "legacyAuthenticate" || (authType != "password" && authType != "none")) {
         *text = "The upgrade names no legacy authentication.";
         return VMDB_E_INVALID_ARG;
      }
      Creds current, first;
      const std::string base = "action/legacyAuthenticate/authType/password/";
      if (authType == "password") {
         Secret cur, ftp;
         a.Take(base + "currentPassword", &cur);
         current.p = PolicyAuthData_NewPassword(cur.text.c_str());
         if (a.Has(base + "firstTimePassword")) {
            a.Take(base + "firstTimePassword", &ftp);
            first.p = PolicyAuthData_NewPassword(ftp.text.c_str());
         }
      } else {
         current.p = PolicyAuthData_New(POLICY_AUTH_NONE);
      }
      // What the upgrade asked for before is answered by this one.
      Vmdb_Unset(gMvm.ctx, (gMvm.vm + "mvm/policyEffect/legacyPassword").c_str());
      err = Policy_UnlockLegacyMVM(gMvm.state, cfg.c_str(), gMvm.locator, current.p, first.p,
                                   &message);
      if (err == 0) {
         Creds none(PolicyAuthData_New(POLICY_AUTH_NONE));
         err = Policy_UpgradeMVM(gMvm.state, cfg.c_str(), gMvm.locator, none.p, current.p,
                                 Progress, nullptr, &message);
      }
      int code = Code(err);
      *text = Text(err, message, POLICY_AUTH_PASSWORD);
      Bool needsFirst = FALSE;
      Policy_GetProperties(gMvm.state, POLICY_PROP_EFFECT_NEEDS_FIRST_TIME_PW, &needsFirst,
                           POLICY_PROP_END);
      if (code != 0 && needsFirst && current.p->password != nullptr) {
         // The client sends the current password again with the first-time one; it is
         // taken out of the tree with that command.
         Vmdb_Set(gMvm.ctx, (gMvm.vm + "mvm/policyEffect/legacyPassword").c_str(),
                  current.p->password);
         code = VMDB_E_NEED_KEY;
      }
      return code;
   }
   if (a.Get("action") != "authenticate") {
      *text = "The set-up names no authentication.";
      return VMDB_E_INVALID_ARG;
   }
   Creds creds;
   std::string kind;
   const std::string prefix = "action/authenticate/runtimeAuth";
   if (!ReadCreds(a, prefix, &creds, &kind)) {
      if (!kind.empty() && kind != "none") {
         *text = "Unknown authentication kind '" + kind + "'.";
         return VMDB_E_INVALID_ARG;
      }
      creds.p = PolicyAuthData_New(POLICY_AUTH_NONE);
   }
   // A package protected by a password is opened with the password the user sets up.
   Creds package(creds.p->type == POLICY_AUTH_PASSWORD
                    ? PolicyAuthData_Copy(creds.p)
                    : PolicyAuthData_New(POLICY_AUTH_NONE));
   err = Policy_SetupMVM(gMvm.state, cfg.c_str(), gMvm.locator, package.p, creds.p, Progress,
                         nullptr, &message);
   *text = Text(err, message, creds.p->type);
   if (err == 0) {
      TakeUnlockedConfig();
   }
   return Code(err);
}

int UnlockMVM(Args &a, std::string *text)
{
   Creds creds;
   std::string kind;
   if (!ReadCreds(a, "runtimeAuth", &creds, &kind)) {
      *text = "Unknown authentication kind '" + kind + "'.";
      return VMDB_E_INVALID_ARG;
   }
   char *message = nullptr;
   PolicyError err = Policy_AuthenticateMVM(gMvm.state, gMvm.process->cfgPath.c_str(),
                                            gMvm.locator, creds.p, Progress, nullptr, &message);
   *text = Text(err, message, creds.p->type);
   if (err == 0) {
      TakeUnlockedConfig();
   }
   return Code(err);
}

int UpdateMVM(Args &a, std::string *text)
{
   Creds creds, fresh;
   std::string kind;
   if (a.Has("oldRuntimeAuth")) {
      if (!ReadCreds(a, "oldRuntimeAuth", &creds, &kind)) {
         *text = "Unknown authentication kind '" + kind + "'.";
         return VMDB_E_INVALID_ARG;
      }
   } else {
      creds.p = PolicyAuthData_New(POLICY_AUTH_NONE);
   }
   if (a.Has("newRuntimeAuth")) {
      if (a.Get("newRuntimeAuth") != "password") {
         *text = "A new authentication can only be a password.";
         return VMDB_E_INVALID_ARG;
      }
      Secret pw;
      a.Take("newRuntimeAuth/password", &pw);
      fresh.p = PolicyAuthData_NewPassword(pw.text.c_str());
   }
   char *message = nullptr;
   PolicyError err = Policy_UpdateMVM(gMvm.state, gMvm.process->cfgPath.c_str(), gMvm.locator,
                                      creds.p, fresh.p, Progress, nullptr, &message);
   *text = Text(err, message, creds.p->type);
   return Code(err);
}

// The configuration and its disks sealed again for the new password's ring.
PolicyError Reseal(const Creds &old, const Creds &fresh)
{
   KeySafeUserRing *oldRing = nullptr, *newRing = nullptr;
   PolicyError err = POLICY_ERROR_CRYPTO;
   if (KeySafeUserRing_Create(&oldRing) == KEYSAFE_SUCCESS &&
       KeySafeUserRing_AddPassphrase(oldRing, old.p->password) == KEYSAFE_SUCCESS &&
       KeySafeUserRing_Create(&newRing) == KEYSAFE_SUCCESS &&
       KeySafeUserRing_AddPassphrase(newRing, fresh.p->password) == KEYSAFE_SUCCESS) {
      err = VMEncryptor_SetVMCryptoState(gMvm.process->cfgPath.c_str(),
                                         VMENCRYPTOR_STATE_ENCRYPTED, nullptr, gMvm.locator,
                                         oldRing, newRing, nullptr, nullptr) == 0
               ? POLICY_ERROR_SUCCESS
               : POLICY_ERROR_AUTH_FAILED;
   }
   KeySafeUserRing_Destroy(oldRing);
   KeySafeUserRing_Destroy(newRing);
   return err;
}

int ChangePwd(Args &a, std::string *text)
{
   Secret oldPw, newPw;
   bool ad = a.Get("ad") == "1";
   std::string user = a.Get("username"), domain = a.Get("domain");
   a.Take("oldPwd", &oldPw);
   a.Take("newPwd", &newPw);
   Creds old(ad ? PolicyAuthData_NewAD(user.c_str(), oldPw.text.c_str(), domain.c_str())
                : PolicyAuthData_NewPassword(oldPw.text.c_str()));
   Creds fresh(ad ? PolicyAuthData_NewAD(user.c_str(), newPw.text.c_str(), domain.c_str())
                  : PolicyAuthData_NewPassword(newPw.text.c_str()));
   Bool rekey = FALSE;
   char *message = nullptr;
   PolicyError err = Policy_ChangePassword(gMvm.state, old.p, fresh.p, &rekey, &message);
   if (err == 0 && rekey) {
      err = Reseal(old, fresh);
   }
   *text = Text(err, message, ad ? POLICY_AUTH_AD : POLICY_AUTH_PASSWORD);
   return Code(err);
}

} // namespace

VmdbError AttachManaged(VmdbDb *db, const std::string &vmPath, Process *process)
{
   gMvm = Managed();
   gMvm.vm = vmPath;
   gMvm.process = process;
   if (process != nullptr) {
      size_t slash = process->cfgPath.rfind('/');
      gMvm.logPath = (slash == std::string::npos ? std::string(".")
                                                 : process->cfgPath.substr(0, slash)) +
                     "/mvm-commands.log";
   }
   return Vmdb_AllocCtx(db, &gMvm.ctx);
}

void DetachManaged()
{
   Policy_DestroyState(gMvm.state);
   if (gMvm.locator != nullptr) {
      KeyLocator_FreeState(gMvm.locator);
   }
   if (gMvm.ctx != nullptr) {
      Vmdb_FreeCtx(gMvm.ctx);
   }
   gMvm = Managed();
}

bool ManagedCommand(const std::string &cmd, const std::string &op, int *code,
                    std::string *text)
{
   static const char *const kOps[] = {"manageVM", "setupMVM", "unlockMVM", "updateMVM",
                                      "changePwd"};
   bool known = false;
   for (const char *k : kOps) {
      known = known || op == k;
   }
   if (!known || gMvm.ctx == nullptr) {
      return false;
   }
   Args a;
   a.in = cmd + "op/" + op + "/in/";
   text->clear();
   if (op == "manageVM") {
      *code = ManageVM(cmd, text);
   } else if (!Load()) {
      *code = VMDB_E_FAIL;
      *text = gMvm.error;
   } else if (op == "setupMVM") {
      *code = SetupMVM(a, text);
   } else if (op == "unlockMVM") {
      *code = UnlockMVM(a, text);
   } else if (op == "updateMVM") {
      *code = UpdateMVM(a, text);
   } else {
      *code = ChangePwd(a, text);
   }
   std::string line = op;
   for (const std::string &k : a.seen) {
      line += " " + k;
   }
   line += " result " + std::to_string(*code);
   LogLine(line);
   return true;
}

} // namespace standin
