// The extension manager over real plug-ins (shared objects built as modules) in the two
// folders of a private home and library directory, merged into a UI manager that holds
// the main window's own menu and toolbar definitions, on a private Xvfb.
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <gtkmm/main.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/separatormenuitem.h>
#include <gtkmm/toolbar.h>
#include <gtkmm/window.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "extensionManager.h"
#include "featuredWeb.h"
#include "gtkSanitizerDefaults.h"
#include "logCapture.h"
#include "menus.h"
#include "preference.h"
#include "viewTestUtil.h"

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

using featuredtest::ReadFile;
using featuredtest::WriteFile;

void
Copy(const std::string &from, const std::string &to, mode_t mode = 0755)
{
   WriteFile(to, ReadFile(from));
   chmod(to.c_str(), mode);
}

// The name of the action a menu item or tool item stands for, or "".
std::string
ActionOf(Gtk::Widget *w)
{
   if (w == nullptr || !GTK_IS_ACTIVATABLE(w->gobj())) {
      return "";
   }
   GtkAction *a = gtk_activatable_get_related_action(GTK_ACTIVATABLE(w->gobj()));
   return a != nullptr ? gtk_action_get_name(a) : "";
}

// What a toolbar or menu shows, in order: the UI manager keeps hidden separators at the
// edges of every placeholder.
std::vector<Gtk::Widget *>
Shown(Gtk::Container *c)
{
   std::vector<Gtk::Widget *> shown;
   for (Gtk::Widget *w : c->get_children()) {
      if (w->get_visible()) {
         shown.push_back(w);
      }
   }
   return shown;
}

class Extensions : public ::testing::Test {
protected:
   void SetUp() override
   {
      std::string why;
      if (!viewtest::StartXvfb(&why)) {
         GTEST_SKIP() << why;
      }
      char tmpl[] = "/tmp/lumetExt.XXXXXX";
      root = g_mkdtemp(tmpl);
      home = root + "/home";
      libDir = root + "/lib";
      g_mkdir_with_parents((home + "/.zorvik").c_str(), 0700);
      g_mkdir_with_parents(libDir.c_str(), 0755);
      WriteFile(home + "/.zorvik/config", "libdir = \"" + libDir + "\"\n");
      setenv("HOME", home.c_str(), 1);
      marker = root + "/marker";
      setenv("LUMET_EXT_MARKER", marker.c_str(), 1);
      Preference_Init();
      static Gtk::Main *kit = new Gtk::Main(nullptr, nullptr, false);
      (void)kit;
   }
   void TearDown() override
   {
      if (!root.empty()) {
         std::string cmd = "rm -rf '" + root + "'";
         if (system(cmd.c_str()) != 0) {
         }
      }
   }

   std::string LibExt() { return MakeDir(libDir + "/extensions"); }
   std::string HomeExt() { return MakeDir(home + "/.zorvik/extensions"); }
   static std::string MakeDir(const std::string &d)
   {
      g_mkdir_with_parents(d.c_str(), 0755);
      chmod(d.c_str(), 0755);
      return d;
   }

   // The main window's UI definitions, with an action for each name they use.
   Glib::RefPtr<Gtk::UIManager> WindowUI(bool reduced = false)
   {
      auto ui = Gtk::UIManager::create();
      auto group = Gtk::ActionGroup::create("WindowActions");
      std::string text = std::string(lumet::menus::MenuBarUI(reduced)) +
                         lumet::menus::ToolbarsUI();
      std::set<std::string> names;
      std::regex re("action='([^']+)'");
      for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
         names.insert((*it)[1]);
      }
      for (const std::string &n : names) {
         group->add(Gtk::Action::create(n, n));
      }
      ui->insert_action_group(group);
      ui->add_ui_from_string(lumet::menus::MenuBarUI(reduced));
      ui->add_ui_from_string(lumet::menus::ToolbarsUI());
      ui->ensure_update();
      return ui;
   }

   std::string root, home, libDir, marker;
};

TEST_F(Extensions, BothFoldersMissing)
{
   LogCapture logs;
   lumet::extension::Manager mgr;
   mgr.LoadAll();
   EXPECT_EQ(logs.Count("Lumet Extension Manager: No extensions directory found.\n"), 2)
      << logs.text();
   EXPECT_EQ(mgr.GetModuleCount(), 0u);
   EXPECT_TRUE(mgr.QueryShutdown());
   auto ui = WindowUI();
   mgr.AddActions(ui, 7);
   GList *groups = gtk_ui_manager_get_action_groups(ui->gobj());
   ASSERT_NE(groups, nullptr);
   EXPECT_STREQ(gtk_action_group_get_name(GTK_ACTION_GROUP(groups->data)), "Extensions");
}

// What counts in a folder, and what is refused with which line.
TEST_F(Extensions, FolderContents)
{
   std::string lib = LibExt(), mine = HomeExt();
   Copy(ZV_EXT_MENU, lib + "/menu.so");
   Copy(ZV_EXT_MENU, mine + "/menu.so");
   Copy(ZV_EXT_EMPTY, lib + "/empty.so");
   Copy(ZV_EXT_EMPTY, lib + "/libx.so.1");
   Copy(ZV_EXT_EMPTY, lib + "/upper.SO");
   WriteFile(lib + "/bad.so", "not a shared object\n");
   MakeDir(lib + "/also");
   Copy(ZV_EXT_EMPTY, mine + "/open.so", 0666);
   LogCapture logs;
   lumet::extension::Manager mgr;
   mgr.LoadAll();
   // menu.so from both folders, empty.so; not libx.so.1, upper.SO, bad.so, also, open.so.
   EXPECT_EQ(mgr.GetModuleCount(), 3u) << logs.text();
   EXPECT_EQ(logs.Count("Error while loading extension: "), 2) << logs.text();
   EXPECT_EQ(logs.Count("bad.so"), 1) << logs.text();
   EXPECT_EQ(logs.Count("also"), 1) << logs.text();
   EXPECT_EQ(logs.Count("Skipping extension " + mine + "/open.so"), 1) << logs.text();
   EXPECT_TRUE(mgr.QueryShutdown());
   mgr.Shutdown();
   EXPECT_EQ(ReadFile(marker), "shutdown\nshutdown\n");
   EXPECT_EQ(mgr.GetModuleCount(), 0u);
}

TEST_F(Extensions, OpenFolderIsSkipped)
{
   std::string mine = HomeExt();
   Copy(ZV_EXT_MENU, mine + "/menu.so");
   chmod(mine.c_str(), 0777);
   LogCapture logs;
   lumet::extension::Manager mgr;
   mgr.LoadAll();
   EXPECT_EQ(mgr.GetModuleCount(), 0u);
   EXPECT_EQ(logs.Count("Skipping extensions directory " + mine), 1) << logs.text();
}

TEST_F(Extensions, ActionsInMenuToolbarAndAccelerator)
{
   Copy(ZV_EXT_MENU, LibExt() + "/menu.so");
   LogCapture logs;
   lumet::extension::Manager mgr;
   mgr.LoadAll();
   auto ui = WindowUI();
   Gtk::Window window;
   window.add_accel_group(ui->get_accel_group());
   mgr.AddActions(ui, 42);
   EXPECT_EQ(logs.Count("without an action or an accelerator"), 1) << logs.text();

   // The toolbar: the plug-in's button ahead of the resting spinner.
   auto *toolbar = dynamic_cast<Gtk::Toolbar *>(ui->get_widget("/Extensions"));
   ASSERT_NE(toolbar, nullptr);
   std::vector<Gtk::Widget *> tools = Shown(toolbar);
   ASSERT_EQ(tools.size(), 2u);
   EXPECT_EQ(ActionOf(tools[0]), "ExtTestAction");
   EXPECT_EQ(ActionOf(tools[1]), "ExtensionsSpinner");

   // The first menu: the entry between its two separators, ahead of Work Offline.
   auto *quv = dynamic_cast<Gtk::MenuItem *>(ui->get_widget("/menubar/Quv"));
   ASSERT_NE(quv, nullptr);
   std::vector<Gtk::Widget *> items = Shown(quv->get_submenu());
   int at = -1;
   for (size_t i = 0; i < items.size(); i++) {
      auto *mi = dynamic_cast<Gtk::MenuItem *>(items[i]);
      if (mi != nullptr && ActionOf(mi) == "ExtTestAction") {
         at = static_cast<int>(i);
      }
   }
   ASSERT_GT(at, 0);
   ASSERT_LT(at + 2, static_cast<int>(items.size()));
   EXPECT_NE(dynamic_cast<Gtk::SeparatorMenuItem *>(items[at - 1]), nullptr);
   EXPECT_NE(dynamic_cast<Gtk::SeparatorMenuItem *>(items[at + 1]), nullptr);
   EXPECT_EQ(ActionOf(items[at + 2]),
             "WorkOffline");

   // The accelerator, through the window's accelerator group as a key press goes.
   EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window.gobj()), GDK_x,
                                         GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
   EXPECT_EQ(ReadFile(marker), "activated\n");

   // The next VM's start: the plug-in gives its action anew (this plug-in numbers its
   // actions), and only the new one stands in the menu, the toolbar and the manager.
   mgr.AddActions(ui, 43);
   auto ours = [](const Glib::ustring &name) { return name.find("ExtTestAction") == 0; };
   tools = Shown(toolbar);
   ASSERT_EQ(tools.size(), 2u);
   EXPECT_EQ(ActionOf(tools[0]), "ExtTestAction2");
   std::vector<Glib::ustring> entries;
   for (Gtk::Widget *w : Shown(quv->get_submenu())) {
      if (dynamic_cast<Gtk::MenuItem *>(w) != nullptr && ours(ActionOf(w))) {
         entries.push_back(ActionOf(w));
      }
   }
   EXPECT_EQ(entries, std::vector<Glib::ustring>{"ExtTestAction2"});
   size_t groups = 0;
   for (const auto &g : ui->get_action_groups()) {
      for (const auto &a : g->get_actions()) {
         groups += ours(a->get_name()) ? 1 : 0;
      }
   }
   EXPECT_EQ(groups, 1u);

   mgr.RemoveActions();
   EXPECT_EQ(Shown(toolbar).size(), 1u);
   EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(window.gobj()), GDK_x,
                                          GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
}

TEST_F(Extensions, ReducedMenuBarGetsNoMenuEntry)
{
   Copy(ZV_EXT_MENU, LibExt() + "/menu.so");
   LogCapture logs;
   lumet::extension::Manager mgr;
   mgr.LoadAll();
   auto ui = WindowUI(true);
   mgr.AddActions(ui, 1);
   EXPECT_EQ(logs.Count("no menu entry for ExtTestAction"), 1) << logs.text();
   auto *toolbar = dynamic_cast<Gtk::Toolbar *>(ui->get_widget("/Extensions"));
   ASSERT_NE(toolbar, nullptr);
   ASSERT_FALSE(Shown(toolbar).empty());
   EXPECT_EQ(ActionOf(Shown(toolbar)[0]), "ExtTestAction");
}

// The other shapes a plug-in's records may take: no list at all, an action with neither a
// menu entry nor a button (its accelerator alone reaches it), one with an empty
// accelerator text (no accelerator entry).
TEST_F(Extensions, RecordsWithoutPlacesOrAccelerators)
{
   Copy(ZV_EXT_SHAPES, LibExt() + "/shapes.so");
   struct Row {
      const char *shapes;
      std::vector<std::string> actions, menu, accelerators;
   } rows[] = {
      {"none", {}, {}, {}},
      {"records", {"ExtKeyOnly", "ExtNoKey"}, {"ExtNoKey"}, {"ExtKeyOnly"}},
   };
   for (const Row &r : rows) {
      SCOPED_TRACE(r.shapes);
      setenv("LUMET_EXT_SHAPES", r.shapes, 1);
      g_unlink(marker.c_str());
      lumet::extension::Manager mgr;
      mgr.LoadAll();
      ASSERT_EQ(mgr.GetModuleCount(), 1u);
      auto ui = WindowUI();
      Gtk::Window window;
      window.add_accel_group(ui->get_accel_group());
      mgr.AddActions(ui, 1);

      std::set<std::string> got, want(r.actions.begin(), r.actions.end());
      for (const auto &g : ui->get_action_groups()) {
         if (g->get_name() == "Extensions") {
            for (const auto &a : g->get_actions()) {
               got.insert(a->get_name());
            }
         }
      }
      EXPECT_EQ(got, want);
      // No button of the plug-in's: the bar holds the resting spinner only.
      auto *toolbar = dynamic_cast<Gtk::Toolbar *>(ui->get_widget("/Extensions"));
      ASSERT_NE(toolbar, nullptr);
      ASSERT_EQ(Shown(toolbar).size(), 1u);
      EXPECT_EQ(ActionOf(Shown(toolbar)[0]), "ExtensionsSpinner");
      std::vector<std::string> menu;
      auto *quv = dynamic_cast<Gtk::MenuItem *>(ui->get_widget("/menubar/Quv"));
      ASSERT_NE(quv, nullptr);
      for (Gtk::Widget *w : Shown(quv->get_submenu())) {
         if (ActionOf(w).rfind("Ext", 0) == 0) {
            menu.push_back(ActionOf(w));
         }
      }
      EXPECT_EQ(menu, r.menu);
      std::vector<std::string> accelerators;
      std::string text = ui->get_ui();
      std::regex re("<accelerator name=\"(Ext[^\"]*)\"");
      for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
         accelerators.push_back((*it)[1]);
      }
      EXPECT_EQ(accelerators, r.accelerators) << text;
      EXPECT_EQ(gtk_accel_groups_activate(G_OBJECT(window.gobj()), GDK_y,
                                          GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)),
                !r.accelerators.empty());
      EXPECT_EQ(featuredtest::Exists(marker) ? ReadFile(marker) : "",
                r.accelerators.empty() ? "" : "hidden\n");
      mgr.Shutdown();
   }
   unsetenv("LUMET_EXT_SHAPES");
}

// A folder that cannot be opened as one (here a plain file of that name) is reported
// with the reason; the other folder still loads.
TEST_F(Extensions, FolderThatCannotBeOpened)
{
   WriteFile(libDir + "/extensions", "not a folder\n");
   Copy(ZV_EXT_EMPTY, HomeExt() + "/empty.so");
   LogCapture logs;
   lumet::extension::Manager mgr;
   mgr.LoadAll();
   EXPECT_EQ(logs.Count("Lumet Extension Manager: Error while opening extensions directory: "),
             1) << logs.text();
   EXPECT_EQ(logs.Count("No extensions directory found"), 0) << logs.text();
   EXPECT_EQ(mgr.GetModuleCount(), 1u);
}

// The first plug-in in path order refuses (256: its low byte is 0): the second is not
// asked and no Shutdown runs; without the refuser the close goes on.
TEST_F(Extensions, RefusalStopsTheClose)
{
   std::string lib = LibExt();
   Copy(ZV_EXT_REFUSE, lib + "/a-refuse.so");
   Copy(ZV_EXT_MENU, lib + "/b-menu.so");
   {
      lumet::extension::Manager mgr;
      mgr.LoadAll();
      ASSERT_EQ(mgr.GetModuleCount(), 2u);
      EXPECT_FALSE(mgr.QueryShutdown());
      EXPECT_FALSE(featuredtest::Exists(marker));
   }
   g_unlink((lib + "/a-refuse.so").c_str());
   lumet::extension::Manager mgr;
   mgr.LoadAll();
   EXPECT_TRUE(mgr.QueryShutdown());
   mgr.Shutdown();
   EXPECT_EQ(ReadFile(marker), "shutdown\n");
}

} // namespace
