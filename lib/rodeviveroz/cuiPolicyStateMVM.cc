// The managed-VM answers of a VM's policy state, read from the VM's entry that the VM
// process fills: the engine's own record and its effects. The password rules are the
// engine's, run over that record in this process; nothing is kept between questions.
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

#include "cuiDlgAuth.h"
#include "cuiError.h"
#include "cuiPolicyState.h"
#include "policy.h"
#include "policyAuth.h"
#include "vmdb.h"
#include "vmdbCtx.h"

namespace cui {
namespace policy {

namespace {

const char kState[] = "mvm/policyState/val/";
const char kEffect[] = "mvm/policyEffect/";

bool
Truth(const utf::string &v)
{
   return v == "1" || v == "TRUE" || v == "true";
}

// An engine state over the VM's record, destroyed with the guard.
struct RecordEngine {
   ::PolicyState *s = nullptr;
   RecordEngine(vmdb::Ctx *ctx, const utf::string &vmPath)
   {
      if (ctx != nullptr &&
          Policy_CreateState(ctx->Raw(), (vmPath + kState).c_str(), nullptr, &s) != 0) {
         s = nullptr;
      }
   }
   ~RecordEngine() { Policy_DestroyState(s); }
   RecordEngine(const RecordEngine &) = delete;
   RecordEngine &operator=(const RecordEngine &) = delete;
};

} // namespace

utf::string
PolicyState::GetEntry(const utf::string &rel) const
{
   return ctx_ != nullptr ? ctx_->Get(vmPath_ + rel) : utf::string();
}

bool
PolicyState::HaveUserAndDomainInfo() const
{
   return !GetLastAuthUsername().empty() && !GetLastAuthDomain().empty();
}

utf::string
PolicyState::GetLastAuthUsername() const
{
   return GetEntry(utf::string(kState) + "metadata/lastADUser");
}

utf::string
PolicyState::GetLastAuthDomain() const
{
   return GetEntry(utf::string(kState) + "metadata/lastADDomain");
}

bool
PolicyState::NeedsFirstTimePassword() const
{
   return Truth(GetEntry(utf::string(kEffect) + "needsFirstTimePW"));
}

bool
PolicyState::NeedsPasswordChange() const
{
   return Truth(GetEntry(utf::string(kEffect) + "needsPWChange"));
}

bool
PolicyState::AllowPasswordResetRequest() const
{
   return Truth(GetEntry(utf::string(kEffect) + "passwordReset"));
}

utf::string
PolicyState::GetLegacyPassword() const
{
   return GetEntry(utf::string(kEffect) + "legacyPassword");
}

void
PolicyState::CheckPasswordStrength(const utf::string &password) const
{
   RecordEngine engine(ctx_, vmPath_);
   if (engine.s == nullptr) {
      throw vmdb::Error(VMDB_E_FAIL, "The virtual machine's password rules cannot be read.");
   }
   PolicyAuthData *creds = PolicyAuthData_NewPassword(password.c_str());
   char *message = nullptr;
   PolicyError err = Policy_CheckPasswordStrength(engine.s, creds, &message);
   PolicyAuthData_Free(creds);
   utf::string text(message != nullptr ? message : "");
   free(message);
   if (err == POLICY_ERROR_AUTH_FAILED) {
      throw vmdb::Error(VMDB_E_NEED_KEY,
                        text.empty() ? utf::string("The password is not strong enough.") : text);
   }
   if (err != 0) {
      throw vmdb::Error(VMDB_E_FAIL, text.empty()
                                        ? utf::string("The password rules could not be checked.")
                                        : text);
   }
}

utf::string
PolicyState::GetCustomEULA() const
{
   RecordEngine engine(ctx_, vmPath_);
   char *path = nullptr;
   if (engine.s == nullptr || Policy_CheckCustomEULA(engine.s, &path) != 0 || path == nullptr ||
       *path == '\0') {
      free(path);
      return utf::string();
   }
   utf::string file(path);
   free(path);
   if (file[0] != '/') {
      size_t slash = cfgPath_.rfind('/');
      file = (slash == std::string::npos ? utf::string(".") : utf::string(cfgPath_.substr(0, slash))) +
             "/Quv Resources/" + file;
   }
   FILE *f = fopen(file.c_str(), "rb");
   if (f == nullptr) {
      throw Error("The custom end-user agreement '" + file + "' cannot be read.");
   }
   // The user agrees to all of it, so all of it is shown; a file far beyond any
   // agreement's size, or one that is not text, is refused rather than cut or shown blank.
   const size_t limit = size_t(64) << 20;
   std::string text;
   char buf[65536];
   size_t n;
   bool tooLarge = false;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      if (text.size() + n > limit) {
         tooLarge = true;
         break;
      }
      text.append(buf, n);
   }
   bool readError = ferror(f) != 0;
   fclose(f);
   if (tooLarge) {
      throw Error("The custom end-user agreement '" + file +
                  "' is larger than 64 MB and cannot be shown.");
   }
   if (readError) {
      throw Error("The custom end-user agreement '" + file + "' cannot be read.");
   }
   if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      throw Error("The custom end-user agreement '" + file + "' is not UTF-8 text.");
   }
   return text;
}

} // namespace policy
} // namespace cui
