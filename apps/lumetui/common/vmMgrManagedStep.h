/*
 * Which handler a finished managed-VM command goes to, decided from its step fields
 * alone (no dialogs, no database): the managed-VM steps of the VM manager dispatch
 * through it, and its fuzz target feeds it arbitrary fields.
 */
#ifndef LUMET_COMMON_VM_MGR_MANAGED_STEP_H
#define LUMET_COMMON_VM_MGR_MANAGED_STEP_H

#include <string>

namespace lumet {
namespace common {
namespace mvm {

// The fields of the command, as strings ("" when unset).
struct StepFields {
   std::string nextStep, vmPath;
   std::string setupKind;          // nextStep/setupMVM/
   std::string setupAuth;          // nextStep/setupMVM/authenticate/runtimeAuth/
   std::string unlockAuth;         // nextStep/unlockMVM/runtimeAuth/
   std::string oldAuth, newAuth;   // nextStep/updateMVM/{old,new}RuntimeAuth/
   std::string hotfixType;         // nextStep/requestHotfix/type/
};

enum class Handler {
   SETUP_PASSWORD,        // authentication dialog (password), "setupMVM" on reply
   SETUP_AD,              // authentication dialog (directory account)
   SETUP_NONE,            // "setupMVM" at once, without credentials
   SETUP_LEGACY,          // password dialog, "setupMVM" with the upgrade flag
   UNLOCK_PASSWORD,
   UNLOCK_AD,
   UPDATE_AUTH_PASSWORD,  // "updateMVM" with the old password
   UPDATE_AUTH_AD,        // "updateMVM" with the old directory account
   UPDATE_NEW_PASSWORD,   // new-password dialog, "updateMVM" with it
   UPDATE_NONE,           // "updateMVM" at once, without credentials (both kinds "none")
   UPDATE_REFUSED,        // the authentication kind changed: aborted(false)
   HOTFIX,                // the hot-fix question
   BASE,                  // a step this manager does not know: the base decides
   BAD_FIELDS,            // a known step with fields it cannot be: aborted(false)
};

struct Decision {
   Handler handler;
   std::string why;   // BAD_FIELDS: the text that is logged
};

Decision Decide(const StepFields &f);

} // namespace mvm
} // namespace common
} // namespace lumet

#endif
