// Plug-ins are code from two folders run inside the GUI: each is checked before it is
// opened, every report goes to the log only, and a record that breaks the interface is
// skipped rather than trusted.
#include "extensionManager.h"

#include <glibmm/fileutils.h>
#include <glibmm/miscutils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cuiText.h"
#include "log.h"
#include "luiTuvexSupport.h"
#include "msg.h"
#include "util.h"

namespace lumet {
namespace extension {

namespace {

// These paths name the same menu bar, menu and placeholder that HasMenuPlace searches for, so a
// rename has to be made in both places and in the UI definition.
const char kMenuPlace[] = "/ui/menubar/Quv/ExtHolder/";
const char kToolbarPlace[] = "/ui/Extensions/ExtHolder/";

// Names like "libx.so" pass and "libx.so.1" does not. The size test comes first because the
// subtraction would wrap around on a shorter name.
bool
EndsInSo(const std::string &name)
{
   return name.size() >= 2 && name.compare(name.size() - 2, 2, "so") == 0;
}

// Owned by the effective user or root and writable by nobody else.
bool
IsSafe(const std::string &path)
{
   struct stat st;
   if (stat(path.c_str(), &st) != 0) {
      return true; // the loader reports what is missing
   }
   bool owner = st.st_uid == geteuid() || st.st_uid == 0;
   // One write bit for group or others is enough to fail: mode 0755 passes, 0775 does not. stat
   // follows symbolic links, so owner and mode are those of the link's target.
   return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the menu bar has the place where extension entries go.
bool
HasMenuPlace(const Glib::RefPtr<Gtk::UIManager> &ui)
{
   // Works on the XML text the UI manager returns, without parsing it: the menu has to start after
   // the menu bar's opening tag, and the placeholder after the menu but before the closing menu
   // bar tag.
   std::string text = ui->get_ui();
   size_t bar = text.find("<menubar name=\"menubar\"");
   if (bar == std::string::npos) {
      return false;
   }
   size_t end = text.find("</menubar>", bar);
   size_t menu = text.find("<menu name=\"Quv\"", bar);
   if (menu == std::string::npos || menu > end) {
      return false;
   }
   size_t place = text.find("<placeholder name=\"ExtHolder\"", menu);
   return place != std::string::npos && place < end;
}

} // namespace

// A constructor cannot return failure, so the module is built first and then asked whether it
// opened. The caller owns the result.
Module *
Module::Create(const utf::string &path, bool resident)
{
   auto *module = new Module(path, resident);
   if (!*module) {
      delete module;
      return nullptr;
   }
   return module;
}

// Flags of 0 ask for neither lazy nor local binding, so a plug-in's unresolved functions show up
// as a failed load and not at a later call. An entry point that is not found leaves its pointer
// null, and each calling method has its own answer for that.
Module::Module(const utf::string &path, bool resident)
   : Glib::Module(path, Glib::ModuleFlags(0))
{
   if (!*this) {
      return;
   }
   if (resident) {
      make_resident();
   }
   void *sym = nullptr;
   if (get_symbol("LumetExtension_GetVersion", sym)) {
      getVersion_ = reinterpret_cast<LumetExtensionGetVersionFn>(sym);
   }
   if (get_symbol("LumetExtension_Init", sym)) {
      init_ = reinterpret_cast<LumetExtensionInitFn>(sym);
   }
   if (get_symbol("LumetExtension_QueryShutdown", sym)) {
      queryShutdown_ = reinterpret_cast<LumetExtensionQueryShutdownFn>(sym);
   }
   if (get_symbol("LumetExtension_Shutdown", sym)) {
      shutdown_ = reinterpret_cast<LumetExtensionShutdownFn>(sym);
   }
}

Module::~Module() = default;

int
Module::GetVersion() const
{
   return getVersion_ != nullptr ? getVersion_() : -1;
}

// Takes over everything the plug-in returns: the list, its records, their accelerator strings and
// one reference to each action. A plug-in without the entry point simply adds no actions.
std::vector<Module::Action>
Module::Init(int vmHandle) const
{
   std::vector<Action> actions;
   if (init_ == nullptr) {
      return actions;
   }
   GSList *list = init_(vmHandle);
   for (GSList *node = list; node != nullptr; node = node->next) {
      auto *record = static_cast<LumetExtensionAction *>(node->data);
      node->data = nullptr;
      if (record == nullptr) {
         continue;
      }
      // An incomplete record is still released in full. g_free accepts null, so only the action
      // needs a test before its reference is dropped.
      if (record->action == nullptr || record->accelerator == nullptr) {
         Log("Lumet Extension Manager: Skipping an action record of %s without an action "
             "or an accelerator.\n", get_name().c_str());
         if (record->action != nullptr) {
            g_object_unref(record->action);
         }
         g_free(record->accelerator);
         g_free(record);
         continue;
      }
      // Passing false makes the wrapper adopt the plug-in's reference without adding one, so there
      // is no unref on this path. Accelerator text that does not parse gives a null key, which
      // AddActions checks for.
      Action a{Glib::wrap(record->action, false), record->inMenu != 0, record->inToolbar != 0,
               Gtk::AccelKey(record->accelerator, "")};
      actions.push_back(a);
      g_free(record->accelerator);
      g_free(record);
   }
   g_slist_free(list);
   return actions;
}

bool
Module::QueryShutdown() const
{
   // A plug-in without this entry point has no objection to closing.
   return queryShutdown_ == nullptr || queryShutdown_() != 0;
}

void
Module::Shutdown() const
{
   if (shutdown_ != nullptr) {
      shutdown_();
   }
}

Manager::Manager()
   : group_(Gtk::ActionGroup::create(
        cui::GetLocalString(MSGID(lumet.linux.extensions) "Extensions")))
{
}

Manager::~Manager()
{
   // Loaded plug-ins stay in the process: actions or handlers of theirs may outlive us.
   // Resident objects are never unloaded, so only our records of them go.
   for (auto &[path, module] : modules_) {
      module->make_resident();
      delete module;
   }
   modules_.clear();
}

void
Manager::LoadAll()
{
   LoadFromDirectory(Glib::build_filename(lui::Utils::GetLibDir(), "extensions"));
   if (getuid() != geteuid()) {
      Log("Lumet Extension Manager: Not loading extensions of the user's folder while "
          "running with another effective user.\n");
      return;
   }
   char *home = Util_ExpandString("~/.zorvik");
   if (home != nullptr) {
      LoadFromDirectory(Glib::build_filename(home, "extensions"));
   }
   free(home);
}

void
Manager::LoadFromDirectory(const utf::string &dir)
{
   // Opening the folder comes before IsSafe, which returns true for a missing path; a folder that
   // does not exist therefore throws here and is logged below as not found.
   try {
      Glib::Dir folder(dir);
      if (!IsSafe(dir)) {
         Log("Lumet Extension Manager: Skipping extensions directory %s: it is writable by "
             "others or not owned by you or root.\n", dir.c_str());
         return;
      }
      for (const std::string &name : folder) {
         if (!EndsInSo(name)) {
            continue;
         }
         utf::string path = Glib::build_filename(dir, name);
         // The key is the full path, so loading a folder again skips what is already open, while
         // equal file names in the two folders are separate plug-ins.
         if (modules_.count(path) != 0) {
            continue;
         }
         if (!IsSafe(path)) {
            Log("Lumet Extension Manager: Skipping extension %s: it is writable by others "
                "or not owned by you or root.\n", path.c_str());
            continue;
         }
         // Not resident, so that deleting the module in UnloadAll can really close it.
         Module *module = Module::Create(path, false);
         if (module == nullptr) {
            Log("Error while loading extension: %s.\n", Glib::Module::get_last_error().c_str());
            continue;
         }
         modules_[path] = module;
      }
   } catch (const Glib::FileError &e) {
      if (e.code() == Glib::FileError::NO_SUCH_ENTITY) {
         Log("Lumet Extension Manager: No extensions directory found.\n");
      } else {
         Log("Lumet Extension Manager: Error while opening extensions directory: %s.\n",
             e.what().c_str());
      }
   } catch (const Glib::Error &e) {
      Log("Lumet Extension Manager: Error while enumerating extensions: %s.\n",
          e.what().c_str());
   }
}

void
Manager::AddActions(Glib::RefPtr<Gtk::UIManager> ui, int vmHandle)
{
   // Each VM start adds the plug-ins' actions anew: those of the VM before go first, so
   // that the group is in the UI manager once and no entry stands twice.
   RemoveActions();
   ui_ = ui;
   bool menuPlace = HasMenuPlace(ui_);
   for (const auto &[path, module] : modules_) {
      // The map is walked in path order, so when two plug-ins use the same action name, the one
      // with the later path keeps it.
      for (const Module::Action &a : module->Init(vmHandle)) {
         Glib::ustring name = a.action->get_name();
         // A later start gives new actions of the same names: the newest one counts.
         if (Glib::RefPtr<Gtk::Action> old = group_->get_action(name)) {
            group_->remove(old);
         }
         group_->add(a.action, a.accel);
         if (a.inMenu) {
            if (menuPlace) {
               uiGroup_.AddUI(kMenuPlace, name, name, Gtk::UI_MANAGER_AUTO, true);
            } else {
               Log("Lumet Extension Manager: The menu bar has no place for extensions; "
                   "no menu entry for %s.\n", name.c_str());
            }
         }
         if (a.inToolbar) {
            uiGroup_.AddUI(kToolbarPlace, name, name, Gtk::UI_MANAGER_AUTO, true);
         }
         // The UI manager serves only accelerators that appear in its UI, so this entry lets the
         // key work for an action that is in neither menu nor toolbar.
         if (!a.accel.is_null()) {
            uiGroup_.AddUI("/ui/", name, name, Gtk::UI_MANAGER_ACCELERATOR, true);
         }
      }
   }
   // At position 0 the group is searched first, so a plug-in's action hides one of the same name
   // in a later group.
   ui_->insert_action_group(group_, 0);
   if (mergeId_ != 0) {
      ui_->remove_ui(mergeId_);
   }
   mergeId_ = uiGroup_.Merge(ui_);
   ui_->ensure_update();
}

// Stops at the first refusal: plug-ins after it are not asked, and those before it have agreed to
// a close that does not happen and may be asked again.
bool
Manager::QueryShutdown()
{
   for (const auto &[path, module] : modules_) {
      if (!module->QueryShutdown()) {
         return false;
      }
   }
   return true;
}

void
Manager::Shutdown()
{
   // All plug-ins are told before any is unloaded, so none runs its shutdown after another's code
   // has gone.
   for (const auto &[path, module] : modules_) {
      module->Shutdown();
   }
   UnloadAll();
}

void
Manager::UnloadAll()
{
   // The actions have to leave the UI while the plug-ins' code is still loaded, since their
   // handlers may lie in it.
   RemoveActions();
   for (auto &[path, module] : modules_) {
      delete module;
   }
   modules_.clear();
}

void
Manager::RemoveActions()
{
   // A merge id of 0 means nothing is merged, which makes a call before the first AddActions, or a
   // second call in a row, do nothing.
   if (!ui_ || mergeId_ == 0) {
      return;
   }
   ui_->remove_action_group(group_);
   // get_actions returns a separate list, so removing from the group does not disturb the loop.
   for (const Glib::RefPtr<Gtk::Action> &a : group_->get_actions()) {
      group_->remove(a);
   }
   ui_->remove_ui(mergeId_);
   mergeId_ = 0;
   uiGroup_.Clear();
   // Applies the removal now instead of at the next idle turn, so the entries' widgets are gone
   // before UnloadAll deletes the modules.
   ui_->ensure_update();
}

} // namespace extension
} // namespace lumet
