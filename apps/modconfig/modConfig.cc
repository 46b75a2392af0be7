#include "modConfig.h"

#include <stdlib.h>
#include <unistd.h>

#include <gdk/gdkkeysyms.h>
#include <gtkmm/button.h>
#include <gtkmm/buttonbox.h>
#include <glibmm/markup.h>
#include <gtkmm/image.h>
#include <gtkmm/main.h>
#include <gtkmm/stock.h>

#include "browser.h"
#include "build.h"
#include "log.h"
#include "modconf.h"
#include "relaunch.h"
#include "util.h"
#include "vm_assert.h"
#include "widgoWrapLabel.h"

namespace modconfig {

static std::string
Take(char *text)
{
   std::string result = text != NULL ? text : "";
   free(text);
   return result;
}

ModConfig::ModConfig(const Glib::ustring &gcc, const Glib::ustring &headers,
                     const Glib::ustring &appName, const Glib::ustring &relaunch,
                     bool gccIgnoreMinor, const ModuleList *modules)
   : Gtk::Window(Gtk::WINDOW_TOPLEVEL),
     mRelaunch(relaunch),
     mResult(-1),
     mModules(modules),
     mLayout(false, 20)
{
   set_title("Zorvik Kernel Module Updater");
   set_position(Gtk::WIN_POS_CENTER);
   set_border_width(10);
   signal_realize().connect(sigc::mem_fun(*this, &ModConfig::OnRealize), false);
   add(mLayout);
   mLayout.show();

   view::WrapLabel *intro = Gtk::manage(new view::WrapLabel(""));
   intro->show();
   mLayout.pack_start(*intro, Gtk::PACK_SHRINK, 0);

   Gtk::HButtonBox *buttons = Gtk::manage(new Gtk::HButtonBox(Gtk::BUTTONBOX_END, 10));
   buttons->show();

   // The manual is reached through OpenHelp; the button itself stays hidden.
   Gtk::Button *help = Gtk::manage(new Gtk::Button(Gtk::Stock::HELP));
   buttons->pack_start(*help, Gtk::PACK_EXPAND_WIDGET, 0);
   help->signal_clicked().connect(sigc::mem_fun(*this, &ModConfig::OnHelpClicked));

   Gtk::Button *cancel = Gtk::manage(new Gtk::Button(Gtk::Stock::CANCEL));
   cancel->show();
   buttons->pack_start(*cancel, Gtk::PACK_EXPAND_WIDGET, 0);
   cancel->signal_clicked().connect(sigc::bind(sigc::mem_fun(*this, &ModConfig::Finish), 5));

   Gtk::Button *install = Gtk::manage(new Gtk::Button("_Install", true));
   install->set_image(*Gtk::manage(new Gtk::Image(Gtk::Stock::OK, Gtk::ICON_SIZE_BUTTON)));
   install->show();
   buttons->pack_start(*install, Gtk::PACK_EXPAND_WIDGET, 0);
   install->signal_clicked().connect(
      sigc::bind(sigc::mem_fun(*this, &ModConfig::OnInstallClicked), true));

   mLayout.pack_start(mGCC, Gtk::PACK_EXPAND_PADDING, 0);
   mLayout.pack_start(mHeaders, Gtk::PACK_EXPAND_PADDING, 0);

   if (!AllModulesPrebuilt(*mModules)) {
      set_default_size(500, -1);
      intro->set_text(Format("Before you can run %s, several modules must be compiled and "
                             "loaded into the running kernel.", appName.c_str()));
      if (!gcc.empty()) {
         mGCC.SetPath(gcc);
      }
      mGCC.SetIgnoreMinor(gccIgnoreMinor);
      if (!headers.empty()) {
         mHeaders.SetPath(headers);
      }
   } else {
      intro->set_text(Format("Before you can run %s, several pre-built modules must be "
                             "loaded into the running kernel.", appName.c_str()));
      set_default_size(325, -1);
   }

   mLayout.pack_end(*buttons, Gtk::PACK_SHRINK, 0);
   buttons->set_child_secondary(*help, true);
   // Only a widget inside its window can take the focus.
   install->grab_focus();

   // The compiler row answers from its worker: the rows show what is missing once it has.
   mGCC.signal_probed().connect(sigc::mem_fun(*this, &ModConfig::OnCompilerProbed));
   CheckRequirements(false);
}

void
ModConfig::OnCompilerProbed()
{
   if (!mChecking) {
      CheckRequirements(false);
   }
}

ModConfig::~ModConfig()
{
}

void
ModConfig::Finish(int result)
{
   SetResult(result);
   // Gone at once, even where the process still waits for a compiler's answer.
   hide();
   Gtk::Main::quit();
}

// The wrapped texts settle their height only once they have a width: one pixel more
// makes the toolkit lay the window out again with the widths it has now.
void
ModConfig::OnRealize()
{
   int width = 0, height = 0;
   get_size(width, height);
   resize(width + 1, height);
}

void
ModConfig::OnHelpClicked()
{
   OpenHelp("help-manual/dv_install_linux.html");
}

int
ModConfig::CheckRequirements(bool interactive)
{
   if (AllModulesPrebuilt(*mModules)) {
      return 0;
   }
   int g = mGCC.Check(interactive);
   if (g < 0) {
      return 2;   // the compiler is still being asked: nothing to tell yet
   }
   if (g == 0 || g == 1) {
      std::string version = Take(ModConf_GetKernelGccVersion());
      if (mGCC.GetKernelKind() == MODCONF_COMPILER_CLANG) {
         std::string major = version.substr(0, version.find('.'));
         mGCC.SetMessage(Format(
            "The running kernel was built with clang version %s: its modules are built "
            "with clang %s (clang-%s or clang), which was not found.  If you installed it "
            "in a non-default path you can specify the path below.  Otherwise refer to "
            "your distribution's documentation for installation instructions and click "
            "Refresh to search again in default locations.",
            version.c_str(), major.c_str(), major.c_str()));
      } else {
         mGCC.SetMessage(Format(
            "GNU C Compiler (gcc) version %s was not found.  If you installed it in a "
            "non-default path you can specify the path below.  Otherwise refer to your "
            "distribution's documentation for installation instructors and click Refresh "
            "to search again in default locations.",
            version.empty() ? "(unknown)" : version.c_str()));
      }
      mGCC.show();
      if (interactive && !mGCC.GetError().empty()) {
         ShowError(Glib::Markup::escape_text(mGCC.GetError()));
      }
      return 2;
   }
   mGCC.SetMessage("");

   mHeaders.Refresh();
   if (mHeaders.IsValid()) {
      mHeaders.SetMessage("");
      return 0;
   }
   std::string release = Take(ModConf_GetKernelRelease());
   mHeaders.SetMessage(Format(
      "Kernel headers for version %s were not found.  If you installed them in a "
      "non-default path you can specify the path below.  Otherwise refer to your "
      "distribution's documentation for installation instructions and click Refresh to "
      "search again in default locations.",
      release.empty() ? "(unknown)" : release.c_str()));
   mHeaders.show();
   if (interactive) {
      ShowError(*this, Glib::Markup::escape_text(mHeaders.GetError()));
   }
   return 2;
}

int
ModConfig::Install()
{
   mChecking = true;
   int r = CheckRequirements(true);
   mChecking = false;
   if (mResult != -1) {
      return mResult;   // closed while the compiler was being asked
   }
   if (r != 0) {
      return r;
   }
   if (geteuid() != 0) {
      return 6;
   }
   hide();
   int response;
   {
      Build build(*this, *mModules, mGCC.GetPath(), mHeaders.GetPath());
      response = build.Run();
   }
   switch (response) {
   case Gtk::RESPONSE_YES:
      return 0;
   case Gtk::RESPONSE_NO:
      return 4;
   case Gtk::RESPONSE_CANCEL:
   case Gtk::RESPONSE_DELETE_EVENT:
      return 5;
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", "modConfig.cc", __LINE__);
   }
   return 4;
}

void
ModConfig::OnInstallClicked(bool clicked)
{
   (void)clicked;
   if (mChecking) {
      return;   // the first press is still waiting for the compiler's answer
   }
   int o = Install();
   if (mResult != -1) {
      return;
   }
   switch (o) {
   case 2:
   case 4:
      show();
      break;
   case 6:
      RelaunchAsRoot();
      break;
   default:
      Finish(o);
      break;
   }
}

void
ModConfig::RelaunchAsRoot()
{
   if (modconfig::RelaunchAsRoot(this, mRelaunch, mGCC.GetPath(), mHeaders.GetPath(),
                                 mGCC.GetIgnoreMinor(), *mModules) == 2) {
      Finish(2);
   }
}

bool
ModConfig::on_delete_event(GdkEventAny *event)
{
   (void)event;
   Finish(2);
   return true;
}

bool
ModConfig::on_key_press_event(GdkEventKey *event)
{
   if (event->keyval == GDK_Escape) {
      Finish(2);
      return true;
   }
   return Gtk::Window::on_key_press_event(event);
}

} // namespace modconfig
