/*
 * modconfig::Module, one entry of the module list file, and the queries over the list
 * that decide what the module tool has to do: which modules are missing for the
 * running kernel and which of them have to be compiled. The queries keep no state and
 * look at the system again on every call.
 */
#ifndef MODCONFIG_MODULE_H
#define MODCONFIG_MODULE_H

#include <list>
#include <string>

#include "modconf.h"

namespace modconfig {

class Module {
public:
   explicit Module(const ModConfModule &record);
   Module(std::string name, std::string description, std::string key, bool required);

   const std::string &GetName() const { return mName; }
   const std::string &GetDescription() const { return mDescription; }
   const std::string &GetKey() const { return mKey; }
   bool IsRequired() const { return mRequired; }

   /* The installer answer named by the key is "yes"; without a key, the required flag. */
   bool IsSelected() const;
   bool IsInstalled() const;
   bool HasPrebuilt() const;
   bool InstallPrebuilt() const;
   bool Compile(const std::string &gccPath, const std::string &includeDir) const;

private:
   std::string mName;
   std::string mDescription;
   std::string mKey;
   bool mRequired;
};

typedef std::list<Module> ModuleList;

/* Appends the modules of the file; false (list unchanged) when it yields none. */
bool LoadModuleList(ModuleList &list, const std::string &path);
/* Selected and not installed; the installed state is asked of selected modules only. */
ModuleList GetMissingModules(const ModuleList &list);
bool HasMissingModules(const ModuleList &list);
/* The missing modules without a pre-built object for the running kernel. */
ModuleList GetModulesToBuild(const ModuleList &list);
bool AllModulesPrebuilt(const ModuleList &list);

} // namespace modconfig

#endif /* MODCONFIG_MODULE_H */
