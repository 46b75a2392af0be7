/*
 * lumet::extension::Manager: the GUI's plug-ins (lumetExtension.h). LoadAll loads the
 * plug-ins of both folders, keyed and walked by full path; AddActions asks each for its
 * actions once a VM's start is confirmed and merges them into the main window's UI
 * manager; QueryShutdown and Shutdown take part in the close. The destructor leaves
 * plug-ins that are still loaded in the process (their code may still be referenced);
 * Shutdown closes them. lumet::extension::Module is one loaded plug-in.
 */
#ifndef LUMET_EXTENSION_MANAGER_H
#define LUMET_EXTENSION_MANAGER_H

#include <glibmm/module.h>
#include <gtkmm/accelkey.h>
#include <gtkmm/action.h>
#include <gtkmm/actiongroup.h>
#include <gtkmm/uimanager.h>

#include <map>
#include <vector>

#include "lumetExtension.h"
#include "utfString.h"
#include "vmActions.h"

namespace lumet {
namespace extension {

class Module : public Glib::Module {
public:
   struct Action {
      Glib::RefPtr<Gtk::Action> action;
      bool inMenu;
      bool inToolbar;
      Gtk::AccelKey accel;
   };

   // A new module, or null when the shared object does not open.
   static Module *Create(const utf::string &path, bool resident);
   Module(const utf::string &path, bool resident);
   ~Module() override;

   int GetVersion() const;
   std::vector<Action> Init(int vmHandle) const;
   bool QueryShutdown() const;
   void Shutdown() const;

private:
   LumetExtensionGetVersionFn getVersion_ = nullptr;
   LumetExtensionInitFn init_ = nullptr;
   LumetExtensionQueryShutdownFn queryShutdown_ = nullptr;
   LumetExtensionShutdownFn shutdown_ = nullptr;
};

class Manager {
public:
   Manager();
   ~Manager();
   Manager(const Manager &) = delete;
   Manager &operator=(const Manager &) = delete;

   void LoadAll();
   void LoadFromDirectory(const utf::string &dir);
   void AddActions(Glib::RefPtr<Gtk::UIManager> ui, int vmHandle);
   bool QueryShutdown();
   void Shutdown();
   void UnloadAll();
   void RemoveActions();

   size_t GetModuleCount() const { return modules_.size(); }

private:
   std::map<utf::string, Module *> modules_;
   Glib::RefPtr<Gtk::UIManager> ui_;
   Glib::RefPtr<Gtk::ActionGroup> group_;
   VMUIGroup uiGroup_;
   guint mergeId_ = 0;
};

} // namespace extension
} // namespace lumet

#endif
