// The main view in a window of its own for the GUI harness's check (view_test.py), which
// runs this program inside its session with LUMET_VIEW_SERVE set and reads the view
// through AT-SPI. One command a line on standard input ("attach", "attach-managed",
// "detach", "kiosk", "console", "quit"); "shown" once the window is up and "done" after
// each command, on standard output, and "quv-info" whenever the VM is asked for its
// managed-VM information dialog. Without the variable there is nothing to serve.
#include <gtest/gtest.h>

#include <glibmm/iochannel.h>
#include <glibmm/main.h>
#include <gtkmm/main.h>
#include <gtkmm/uimanager.h>
#include <gtkmm/window.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "view.h"
#include "viewTestUtil.h"

namespace {

TEST(LumetViewServe, ForTheHarness)
{
   if (getenv("LUMET_VIEW_SERVE") == nullptr) {
      GTEST_SKIP() << "served only to view_test.py";
   }
   g_set_prgname("lumet-view-check");
   Gtk::Main kit(nullptr, nullptr, false);
   viewtest::Prefs prefs;
   Gtk::Window window;
   window.set_title("Lumet view check");
   window.set_default_size(640, 480);
   lumet::View view(&prefs);
   // The view-mode actions in a menu, as the application's definitions place them.
   auto ui = Gtk::UIManager::create();
   ui->insert_action_group(view.actionGroup);
   ui->signal_add_widget().connect(sigc::mem_fun(view, &lumet::View::AddWidget));
   ui->add_ui_from_string("<ui><menubar name='MenuBar'><menu action='CurrentViewMenu'>"
                          "<menuitem action='ApplianceView'/><menuitem action='ConsoleView'/>"
                          "<menuitem action='TuvexView'/></menu></menubar></ui>");
   ui->ensure_update();
   window.add(view);
   view.show();
   window.show();
   std::unique_ptr<viewtest::VM> vm;

   auto channel = Glib::IOChannel::create_from_fd(0);
   Glib::signal_io().connect(
      [&](Glib::IOCondition) {
         Glib::ustring cmd;
         if (channel->read_line(cmd) != Glib::IO_STATUS_NORMAL) {
            Gtk::Main::quit();
            return false;
         }
         cmd = cmd.substr(0, cmd.find_last_not_of("\r\n") + 1);
         if (cmd == "attach" || cmd == "attach-managed") {
            view.SetVM(nullptr);
            vm = std::make_unique<viewtest::VM>();
            vm->managed = cmd == "attach-managed";
            vm->gqEnabled = vm->gqActive = vm->managed;
            vm->onQuvInfo = []() {
               printf("quv-info\n");
               fflush(stdout);
            };
            view.SetVM(vm.get());
         } else if (cmd == "detach") {
            view.SetVM(nullptr);
            vm.reset();
         } else if (cmd == "busy" && vm) {
            vm->busy = 4;
            vm->stateChanged.emit();
         } else if (cmd == "kiosk") {
            view.SetViewMode(lumet::View::VIEW_MODE_KIOSK);
         } else if (cmd == "console") {
            view.SetViewMode(lumet::View::VIEW_MODE_CONSOLE);
         } else if (cmd == "quit") {
            Gtk::Main::quit();
            return false;
         }
         printf("done\n");
         fflush(stdout);
         return true;
      },
      channel, Glib::IO_IN | Glib::IO_HUP);
   Glib::signal_idle().connect_once([]() {
      printf("shown\n");
      fflush(stdout);
   });
   Gtk::Main::run();
   view.SetVM(nullptr);
   window.remove();
}

} // namespace
