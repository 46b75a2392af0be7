/*
 * modconfig::ModConfig: the tool's one top-level window. It says which modules must be
 * loaded or compiled, shows the compiler and kernel-header rows when one needs the
 * user, and offers Cancel and Install. Install checks both requirements, relaunches the
 * tool as root when it is not, and otherwise runs the build page with the window
 * hidden. Its result is the tool's exit status; the module list stays the caller's.
 */
#ifndef MODCONFIG_MOD_CONFIG_H
#define MODCONFIG_MOD_CONFIG_H

#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include "module.h"
#include "requirement.h"

namespace modconfig {

class ModConfig : public Gtk::Window {
public:
   ModConfig(const Glib::ustring &gcc, const Glib::ustring &headers,
             const Glib::ustring &appName, const Glib::ustring &relaunch,
             bool gccIgnoreMinor, const ModuleList *modules);
   virtual ~ModConfig();

   int GetResult() const { return mResult; }
   void SetResult(int result) { mResult = result; }
   void Finish(int result);

   void OnInstallClicked(bool clicked);
   /* 0 installed, 2 a requirement is not met, 4 the build failed, 5 it was cancelled
    * or closed, 6 not running as root. */
   int Install();
   /* 0 when every requirement is met, 2 otherwise. */
   int CheckRequirements(bool interactive);
   void RelaunchAsRoot();
   void OnRealize();
   void OnHelpClicked();
   void OnCompilerProbed();

   GCC &GetGCC() { return mGCC; }
   Headers &GetHeaders() { return mHeaders; }

protected:
   bool on_delete_event(GdkEventAny *event) override;
   bool on_key_press_event(GdkEventKey *event) override;

private:
   Glib::ustring mRelaunch;
   int mResult;
   GCC mGCC;
   Headers mHeaders;
   const ModuleList *mModules;
   Gtk::VBox mLayout;
   bool mChecking = false;
};

} // namespace modconfig

#endif /* MODCONFIG_MOD_CONFIG_H */
