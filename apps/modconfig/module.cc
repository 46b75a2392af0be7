/*
 * The module list records of the module tool and the four queries over them.
 */
#include "module.h"

#include <stdlib.h>
#include <string.h>

#include "installerdb.h"

namespace modconfig {

Module::Module(const ModConfModule &record)
   : mName(record.name),
     mDescription(record.description),
     mKey(record.key != NULL ? record.key : ""),
     mRequired(record.required != 0)
{
}

Module::Module(std::string name, std::string description, std::string key, bool required)
   : mName(std::move(name)),
     mDescription(std::move(description)),
     mKey(std::move(key)),
     mRequired(required)
{
}

bool
Module::IsSelected() const
{
   if (mKey.empty()) {
      return mRequired;
   }
   char *answer = InstallerDB_GetAnswer(mKey.c_str());
   bool yes = answer != NULL && strcmp(answer, "yes") == 0;
   free(answer);
   return yes;
}

bool
Module::IsInstalled() const
{
   return ModConf_IsModuleInstalled(mName.c_str());
}

bool
Module::HasPrebuilt() const
{
   return ModConf_HasPrebuiltModule(mName.c_str());
}

bool
Module::InstallPrebuilt() const
{
   return ModConf_InstallPrebuiltModule(mName.c_str());
}

bool
Module::Compile(const std::string &gccPath, const std::string &includeDir) const
{
   return ModConf_BuildModule(mName.c_str(), gccPath.c_str(), includeDir.c_str());
}

bool
LoadModuleList(ModuleList &list, const std::string &path)
{
   GList *records = ModConf_ReadModuleList(path.c_str());
   if (records == NULL) {
      return false;
   }
   for (GList *l = records; l != NULL; l = l->next) {
      list.emplace_back(*(const ModConfModule *)l->data);
   }
   ModConf_FreeModuleList(records);
   return true;
}

ModuleList
GetMissingModules(const ModuleList &list)
{
   ModuleList missing;
   for (const Module &m : list) {
      if (m.IsSelected() && !m.IsInstalled()) {
         missing.push_back(m);
      }
   }
   return missing;
}

bool
HasMissingModules(const ModuleList &list)
{
   return !GetMissingModules(list).empty();
}

ModuleList
GetModulesToBuild(const ModuleList &list)
{
   ModuleList build;
   for (const Module &m : GetMissingModules(list)) {
      if (!m.HasPrebuilt()) {
         build.push_back(m);
      }
   }
   return build;
}

bool
AllModulesPrebuilt(const ModuleList &list)
{
   return GetModulesToBuild(list).empty();
}

} // namespace modconfig
