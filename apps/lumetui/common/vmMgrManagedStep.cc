// The managed-VM step decision: every combination of fields gets exactly one handler.
#include "vmMgrManagedStep.h"

namespace lumet {
namespace common {
namespace mvm {

namespace {

// Accepts the three authentication kinds an update may name, for its old and its new side alike.
// An empty string is not among them, so a field left unset fails the check.
bool
IsKind(const std::string &k)
{
   return k == "password" || k == "ad" || k == "none";
}

Decision
Bad(const std::string &why)
{
   return {Handler::BAD_FIELDS, why};
}

} // namespace

// Tests run from general to specific: an unknown step goes to the base before its path is looked
// at, then a known step must name a VM path, and only then are the fields of that one step read.
Decision
Decide(const StepFields &f)
{
   bool known = f.nextStep == "setupMVM" || f.nextStep == "unlockMVM" ||
                f.nextStep == "updateMVM" || f.nextStep == "requestHotfix";
   if (!known) {
      return {Handler::BASE, ""};
   }
   if (f.vmPath.empty()) {
      return Bad("step '" + f.nextStep + "' names no VM path");
   }
   if (f.nextStep == "setupMVM") {
      if (f.setupKind == "legacyUnlock") {
         return {Handler::SETUP_LEGACY, ""};
      }
      if (f.setupKind != "authenticate") {
         return Bad("unknown set-up kind '" + f.setupKind + "'");
      }
      if (f.setupAuth == "password") {
         return {Handler::SETUP_PASSWORD, ""};
      }
      if (f.setupAuth == "ad") {
         return {Handler::SETUP_AD, ""};
      }
      if (f.setupAuth == "none") {
         return {Handler::SETUP_NONE, ""};
      }
      return Bad("unknown set-up authentication kind '" + f.setupAuth + "'");
   }
   if (f.nextStep == "unlockMVM") {
      if (f.unlockAuth == "password") {
         return {Handler::UNLOCK_PASSWORD, ""};
      }
      if (f.unlockAuth == "ad") {
         return {Handler::UNLOCK_AD, ""};
      }
      return Bad("unknown unlock kind '" + f.unlockAuth + "'");
   }
   if (f.nextStep == "updateMVM") {
      if (!IsKind(f.oldAuth) || !IsKind(f.newAuth)) {
         return Bad("unknown update kinds '" + f.oldAuth + "' to '" + f.newAuth + "'");
      }
      // An update keeps its authentication when the new kind repeats the old one or is "none". So
      // "ad" to "none" gives UPDATE_AUTH_AD, "none" to "password" falls through to
      // UPDATE_NEW_PASSWORD, and "password" to "ad" ends as UPDATE_REFUSED.
      bool keeps = f.newAuth == "none" || f.newAuth == f.oldAuth;
      if (keeps && f.oldAuth == "ad") {
         return {Handler::UPDATE_AUTH_AD, ""};
      }
      if (keeps && f.oldAuth == "password") {
         return {Handler::UPDATE_AUTH_PASSWORD, ""};
      }
      if (keeps && f.oldAuth == "none") {
         return {Handler::UPDATE_NONE, ""};
      }
      if (f.newAuth == "password" && f.oldAuth == "none") {
         return {Handler::UPDATE_NEW_PASSWORD, ""};
      }
      return {Handler::UPDATE_REFUSED, ""};
   }
   // Only requestHotfix can reach this point, as the other three known steps have returned above.
   if (f.hotfixType.empty()) {
      return Bad("hot-fix step names no kind");
   }
   return {Handler::HOTFIX, ""};
}

} // namespace mvm
} // namespace common
} // namespace lumet
