// The roaming-VM settings of an open VM's editable copy: read from the entries Load
// took, changed in memory, and handed to the VM with the rest of the configuration.
#include <glib.h>

#include "cuiVMEditable.h"
#include "dictionary.h"

namespace cui {

bool
VMEditableVM::LoadedBool(const char *lowerKey, bool absent) const
{
   auto it = loaded_.find(lowerKey);
   if (it == loaded_.end()) {
      return absent;
   }
   const std::string &v = it->second.second;
   return g_ascii_strcasecmp(v.c_str(), "true") == 0 || g_ascii_strcasecmp(v.c_str(), "yes") == 0 ||
          v == "1";
}

bool
VMEditableVM::GetRoamingVMEnabled() const
{
   return roamingEnabled_ >= 0 ? roamingEnabled_ == 1 : LoadedBool("roamingvm.enabled", false);
}

void
VMEditableVM::SetRoamingVMEnabled(bool on)
{
   roamingEnabled_ = on ? 1 : 0;
}

bool
VMEditableVM::GetRoamingVMBackgroundSync() const
{
   // Unset, a commit synchronises in the background.
   return roamingBackgroundSync_ >= 0 ? roamingBackgroundSync_ == 1
                                      : LoadedBool("roamingvm.usebackgroundsync", true);
}

void
VMEditableVM::SetRoamingVMBackgroundSync(bool on)
{
   roamingBackgroundSync_ = on ? 1 : 0;
}

void
VMEditableVM::WriteRoaming(Dictionary *dict) const
{
   // The entry keeps the file's spelling of its name when it has one.
   auto put = [&](const char *lower, const char *name, int value) {
      if (value < 0) {
         return;
      }
      auto it = loaded_.find(lower);
      const std::string key = it != loaded_.end() ? it->second.first : name;
      Dict_SetString(dict, value == 1 ? "TRUE" : "FALSE", "%s", key.c_str());
   };
   put("roamingvm.enabled", "roamingVM.enabled", roamingEnabled_);
   put("roamingvm.usebackgroundsync", "roamingVM.useBackgroundSync", roamingBackgroundSync_);
}

} // namespace cui
