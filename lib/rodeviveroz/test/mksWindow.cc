/*
 * mks-window: a small gtkmm window with the console widget (lui::MKS) of one VM, as a
 * view attaches it: the VM is opened through the VM manager (the local daemon starts
 * the VM process), the widget's scrolled window is the window's only child. It reports
 * on standard output, one line each: "opened", "started 0x<console area's X window> <console pid>",
 * "screen WxH", "grab N", "hooked KEY", "leds KEY:TYPE=STATE...", "request done|aborted TEXT", "ended [TEXT]",
 * "gone PID" or "alive PID" (whether the console process is gone after the widget);
 * it takes lines on standard input: "grab N" (a grab-state request), "hooked KEYS",
 * "quit" (destroys the widget, reports, ends).
 *
 *   mks-window <configuration file> <window title>
 *
 * With MKS_WINDOW_SERVER (host[:port]) and MKS_WINDOW_USER set, the VM is one of that
 * server's, reached after a login with the password in MKS_WINDOW_PASSWORD.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <memory>
#include <string>

#include "cuiCnx.h"
#include "cuiRegistry.h"
#include "luiMKS.h"
#include "luiVM.h"
#include "onPoll.h"
#include "pollGtk.h"
#include "preference.h"
#include "vmdb.h"

// Last: Xlib's Bool macro must come after the core library's Bool type.
#include <gdk/gdkx.h>

namespace {

void
Say(const std::string &line)
{
   printf("%s\n", line.c_str());
   fflush(stdout);
}

} // namespace

int
main(int argc, char **argv)
{
   if (argc != 3) {
      fprintf(stderr, "usage: mks-window <configuration file> <window title>\n");
      return 2;
   }
   Gtk::Main kit(argc, argv);
   Preference_Init();
   Poll_InitGtk();
   IVmdbPoll *poll = VmdbPoll_AllocOnGtk();
   VmdbDb *db = nullptr;
   Vmdb_AllocDb(&db);
   int rc = 0;
   {
      vmdb::Ctx ctx(db, poll);
      cui::CnxMgr cnxMgr;
      lui::VMMgr vmMgr(ctx);
      cui::SetCnxMgr(&cnxMgr);
      cui::SetVMMgr(&vmMgr);
      Gtk::Window window;
      window.set_title(argv[2]);
      std::unique_ptr<lui::MKS> mks;
      auto quit = [&] {
         if (!mks) {
            Gtk::Main::quit();
            return;
         }
         pid_t pid = mks->GetConsolePid();
         if (window.get_child() != nullptr) {
            window.remove();
         }
         mks.reset();
         bool gone = pid <= 0 || kill(pid, 0) != 0;
         Say((gone ? "gone " : "alive ") + std::to_string(pid));
         Gtk::Main::quit();
      };
      cui::VMMgr::OpenedSlot opened = [&](cui::VM *vm, bool) {
         Say("opened");
         mks = std::make_unique<lui::MKS>(nullptr, static_cast<lui::VM *>(vm));
         lui::MKS *m = mks.get();
         m->started.connect([m] {
            char id[32];
            snprintf(id, sizeof id, "0x%lx",
                     (unsigned long)GDK_WINDOW_XID(m->GetConsoleArea()->get_window()->gobj()));
            Say(std::string("started ") + id + " " + std::to_string(m->GetConsolePid()));
         });
         m->ended.connect([](const utf::string &why) { Say("ended " + why); });
         m->screenChanged.connect([m] {
            auto size = m->GetGuestResolution();
            Say("screen " + std::to_string(size.first) + "x" + std::to_string(size.second));
         });
         m->grabStateChanged.connect([m] { Say("grab " + std::to_string(m->GetGrabState())); });
         m->messagePosted.connect([](const utf::string &type, const utf::string &) {
            Say("message " + type);
         });
         m->ledsChanged.connect([m] {
            std::string t;
            for (const cui::MKS::Led &l : m->GetLeds()) {
               t += " " + l.key + ":" + l.type + "=" + l.state;
            }
            Say("leds" + t);
         });
         m->hookedKeyPressed.connect([](const utf::string &k) { Say("hooked " + k); });
         // As a window fits itself to the guest: the scrolled widget asks for the screen.
         m->GetScrolled()->SetFitLocked(true);
         window.add(*m->GetScrolled());
         window.show_all();
      };
      cui::AbortSlot failed = [&](bool, const cui::Error &e) {
         Say(std::string("open failed ") + e.what());
         rc = 1;
         Gtk::Main::quit();
      };
      const char *server = getenv("MKS_WINDOW_SERVER");
      const char *user = getenv("MKS_WINDOW_USER");
      const char *password = getenv("MKS_WINDOW_PASSWORD");
      if (server != nullptr && user != nullptr) {
         std::string cfg = argv[1];
         cnxMgr.OpenCnx(server, user, password != nullptr ? password : "", false,
                        [&, cfg](cui::Cnx *cnx) {
                           vmMgr.MakeOpenSlot("", cfg, opened, failed)(cnx);
                        },
                        failed);
      } else {
         vmMgr.OpenVM(argv[1], opened, failed);
      }
      // Commands from standard input, a line at a time.
      auto in = Glib::IOChannel::create_from_fd(0);
      Glib::signal_io().connect([&](Glib::IOCondition) {
         Glib::ustring line;
         if (in->read_line(line) != Glib::IO_STATUS_NORMAL) {
            quit();
            return false;
         }
         std::string l = line.raw();
         while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) {
            l.pop_back();
         }
         if (l == "quit") {
            quit();
            return false;
         }
         if (l.rfind("grab ", 0) == 0 && mks) {
            mks->SetGrabState(cui::MKS::GrabState(atoi(l.c_str() + 5)),
                              [] { Say("request done"); },
                              [](bool, const cui::Error &e) {
                                 Say(std::string("request aborted ") + e.what());
                              });
         } else if (l.rfind("hooked ", 0) == 0 && mks) {
            mks->SetHookedKeys(l.substr(7));
         }
         return true;
      }, in, Glib::IO_IN | Glib::IO_HUP);
      kit.run();
      if (window.get_child() != nullptr) {
         window.remove();
      }
      mks.reset();
      cui::SetVMMgr(nullptr);
      cui::SetCnxMgr(nullptr);
   }
   Vmdb_ReleaseDb(db);
   OnPoll_Release(poll);
   Poll_Exit();
   Preference_Exit();
   return rc;
}
