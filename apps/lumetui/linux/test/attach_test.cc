// A VM shown in the GUI's real main view and window, on the real road: in a private mount
// and network namespace (a private /etc with /etc/zorvik/config naming a staged libdir,
// a tmpfs /run and /tmp, HOME and TMPDIR of its own, its own Xvfb), the application
// object builds the view and window through its shell factory and its menus as at
// start-up; the VM manager opens a VM through zorvik-rivur (-n -p), which starts the
// stand-in VM process; powered on and shown, the VM's console widget starts
// zorvik-remotemks. Judged from outside: import's picture of the console's X window
// equals the stand-in's own picture (vnc-ppm), also once the guest echoed a key typed
// with xdotool after a click, which reaches the VM (its vnc-events.log), while the
// console's full-screen key reaches the window instead. The VM's "Power Off and Quit"
// entry is in the window's menu while the VM is shown (a group it refills replaces its
// entries there) and gone, with the VM's actions, once it is not, also when the VM goes
// while shown; they give way to another VM's when that one is shown instead. A VM shown
// powered off gets its console at its power-on, and a new one at a later power-on when
// the first died; a saved position of the VM places the window.
// Each case runs in a process of its own. Skipped (with the reason) where the machine
// refuses root, the namespaces or a tool.
#include <gtest/gtest.h>

#include <glib.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gtkmm/action.h>
#include <gtkmm/menuitem.h>

#include "cuiCnx.h"
#include "cuiPrefs.h"
#include "cuiRegistry.h"
#include "freshProcess.h"
#include "logCapture.h"
#include "lumet.h"
#include "onPoll.h"
#include "oracle.h"
#include "pollGtk.h"
#include "productState.h"
#include "view.h"
#include "vm.h"
#include "vmConsole.h"
#include "vmMgr.h"
#include "vmdb.h"
#include "window.h"
#include "xvfb.h"

// Last: Xlib's macros must come after the core library's types.
#include <gdk/gdkx.h>

extern "C" const char *
__lsan_default_suppressions()
{
   return "leak:libfontconfig.so\nleak:Gtk::Object::disconnect_cpp_wrapper\n";
}

namespace {

const char kVmDir[] = "/run/vms/sample";
const char kCfg[] = "/run/vms/sample/sample.kyrn";
const char kCommands[] = "/run/vms/sample/commands";
const char kOffPath[] = "/menubar/Quv/Troubleshoot/Off";

bool
Sh(const std::string &cmd)
{
   int status = 0;
   std::string out = oracle::Shell(cmd + " 2>&1", &status);
   EXPECT_EQ(status, 0) << cmd << ": " << out;
   return status == 0;
}

// Runs the main loop until pred holds (at most 30 s), then what is already queued.
bool
LoopUntil(const std::function<bool()> &pred, int seconds = 30)
{
   gint64 end = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
   guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
   while (!pred() && g_get_monotonic_time() < end) {
      g_main_context_iteration(nullptr, TRUE);
   }
   g_source_remove(tick);
   for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
   return pred();
}

// Keeps the main loop turning for ms milliseconds.
void
Spin(int ms)
{
   gint64 end = g_get_monotonic_time() + ms * 1000;
   LoopUntil([end] { return g_get_monotonic_time() >= end; }, 1 + ms / 1000);
}

// One command line to the stand-in's command socket; its answer ("" when none).
std::string
Steer(const std::string &line, const char *commands = kCommands)
{
   int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_un a = {};
   a.sun_family = AF_UNIX;
   snprintf(a.sun_path, sizeof a.sun_path, "%s", commands);
   std::string reply;
   struct timeval tv = {10, 0};
   setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
   if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      std::string l = line + "\n";
      if (write(s, l.data(), l.size()) == static_cast<ssize_t>(l.size())) {
         char c;
         while (read(s, &c, 1) == 1 && c != '\n') {
            reply += c;
         }
      }
   }
   close(s);
   return reply;
}

// The private root: everything below lives in this process's namespaces only.
// named: the VM's configuration gives its name; else its file's name is the name. The
// guest echoes each key on its screen.
bool
EnterPrivateRoot(std::string *why, bool named = true)
{
   if (geteuid() != 0) {
      *why = "needs root for a private mount namespace and a set-uid VM program";
      return false;
   }
   for (const char *tool : {"Xvfb", "xdotool", "xwininfo", "import", "convert", "compare", "ip"}) {
      if (oracle::Shell(std::string("command -v ") + tool + " >/dev/null && echo y") != "y\n") {
         *why = std::string(tool) + " is not installed";
         return false;
      }
   }
   if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
       mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      *why = "the machine refuses a private mount and network namespace";
      return false;
   }
   // The console program's leaks are its own checks' business, not this one's.
   setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
   const std::string remotemks = ZV_REMOTEMKS, rivur = ZV_RIVUR, standin = ZV_STANDIN;
   // A /tmp of its own too: the X server's socket and lock files live there. A tree
   // built below /tmp (a clean clone there) stays at its place inside it: its programs
   // and the core library are run from it.
   std::string kept;
   if (standin.rfind("/tmp/", 0) == 0) {
      kept = standin.substr(5, standin.find('/', 5) - 5);
   }
   bool ok = Sh("ip link set lo up") && Sh("mount -t tmpfs -o mode=0755 tmpfs /run") &&
             (kept.empty() || Sh("mkdir /run/oldtmp && mount --bind /tmp /run/oldtmp")) &&
             Sh("mount -t tmpfs -o mode=1777 tmpfs /tmp") &&
             (kept.empty() || Sh("mkdir '/tmp/" + kept + "' && mount --bind '/run/oldtmp/" +
                                 kept + "' '/tmp/" + kept + "'")) &&
             Sh("mkdir -m 0755 /run/zorvik /run/t /run/t/etc /run/t/home /run/t/tmp") &&
             Sh("cp -a /etc/. /run/t/etc/ && mount --bind /run/t/etc /etc") &&
             Sh("mkdir -p /etc/zorvik /run/zlib/bin " + std::string(kVmDir)) &&
             Sh("cp '" + standin + "' /run/zlib/bin/zorvik-kyrn && chmod 4755 "
                "/run/zlib/bin/zorvik-kyrn && cp '" + remotemks + "' /run/zlib/bin/") &&
             oracle::WriteFile("/etc/zorvik/config",
                               "libdir = /run/zlib\nrivur.fullpath = " + rivur + "\n") &&
             oracle::WriteFile(kCfg, std::string("config.version = \"8\"\n") +
                                        (named ? "displayName = \"sample\"\n" : "") +
                                        "standin.execState = \"poweredOff\"\n"
                                        "standin.echoKeys = \"TRUE\"\n"
                                        "standin.commands = \"" + kCommands + "\"\n");
   setenv("HOME", "/run/t/home", 1);
   setenv("TMPDIR", "/run/t/tmp", 1);
   if (!ok) {
      *why = "";
   }
   return ok;
}

// The case in the private root; false when it cannot be: the case is skipped with the
// reason, or has failed with the step that failed.
bool
InPrivateRoot(bool named = true)
{
   std::string why;
   if (EnterPrivateRoot(&why, named)) {
      return true;
   }
   if (!why.empty()) {
      [&why] { GTEST_SKIP() << why; }();
   }
   return false;
}

// The GUI as the program has it after its start-up: the application object, its
// preferences, the view and window made through the shell factory with the menus
// merged, the window on the screen; a VM manager over a database of its own.
class Gui {
public:
   bool Start(std::string *why)
   {
      if (!xvfb_.Start("1024x768x24")) {
         *why = "Xvfb did not start";
         return false;
      }
      setenv("DISPLAY", xvfb_.Display().c_str(), 1);
      static char name[] = "lumetui";
      static char *argv[] = {name, nullptr};
      app_ = std::make_unique<lumet::Lumet>(1, argv, argv);
      app_->prefs = new cui::Prefs();
      cui::SetPrefs(app_->prefs);
      app_->lumetPrefs = new cui::LumetPrefs();
      cui::SetLumetPrefs(app_->lumetPrefs);
      app_->OnEULAAccepted(utf::string());
      if (app_->view == nullptr || app_->window == nullptr || app_->shellView == nullptr) {
         *why = "the start-up made no view and window";
         return false;
      }

      poll_ = VmdbPoll_AllocOnGtk();
      Vmdb_AllocDb(&db_);
      ctx_ = std::make_unique<vmdb::Ctx>(db_, poll_);
      cnxMgr_ = std::make_unique<cui::CnxMgr>();
      vmMgr_ = std::make_unique<lumet::VMMgr>(*ctx_);
      cui::SetCnxMgr(cnxMgr_.get());
      cui::SetVMMgr(vmMgr_.get());
      return LoopUntil([this] { return app_->window->get_mapped(); });
   }

   // Start, the case skipped with the reason when the GUI cannot start.
   bool StartOrSkip()
   {
      std::string why;
      if (Start(&why)) {
         return true;
      }
      [&why] { GTEST_SKIP() << why; }();
      return false;
   }

   ~Gui()
   {
      cui::SetVMMgr(nullptr);
      cui::SetCnxMgr(nullptr);
      vmMgr_.reset();
      cnxMgr_.reset();
      ctx_.reset();
      if (db_ != nullptr) {
         Vmdb_ReleaseDb(db_);
      }
      if (poll_ != nullptr) {
         OnPoll_Release(poll_);
      }
      // The application object stays, as it does until the program ends: the case's
      // process ends right after.
      (void)app_.release();
   }

   // Opens the sample VM through the local daemon (powered off) and powers it on.
   lumet::VM *OpenAndPowerOn()
   {
      lumet::VM *vm = Open();
      if (vm != nullptr) {
         PowerOn(vm);
      }
      return vm;
   }

   lumet::VM *Open(const char *cfg = kCfg)
   {
      lumet::VM *vm = nullptr;
      bool ended = false;
      std::string error;
      vmMgr_->OpenVM(cfg, [&](cui::VM *v, bool) {
         vm = dynamic_cast<lumet::VM *>(v);
         ended = true;
      }, [&](bool, const cui::Error &e) {
         error = e.what();
         ended = true;
      });
      EXPECT_TRUE(LoopUntil([&] { return ended; })) << "the open never ended";
      EXPECT_NE(vm, nullptr) << "the open failed: " << error;
      return vm;
   }

   void PowerOn(lumet::VM *vm, const char *commands = kCommands)
   {
      std::string error;
      bool failed = false;
      vm->SetPowerState(cui::power::STATE_ON, cui::power::OPTION_ORDINARY,
                        [&](bool, const cui::Error &e) {
                           failed = true;
                           error = e.what();
                        });
      EXPECT_TRUE(LoopUntil([&] { return failed || vm->GetPowerState() == 0; }));
      EXPECT_FALSE(failed) << error;
      EXPECT_EQ(Steer("power state", commands), "ok poweredOn");
   }

   void Close(lumet::VM *vm)
   {
      bool closed = false;
      vmMgr_->CloseVM(vm, [&] { closed = true; }, [&](bool, const cui::Error &) { closed = true; });
      EXPECT_TRUE(LoopUntil([&] { return closed; }));
   }

   lumet::Lumet &App() { return *app_; }
   const Glib::RefPtr<Gtk::UIManager> &UI() { return app_->uiManager; }

   // Whether any action group of the UI manager is one of a VM's.
   bool HasVMActions()
   {
      for (const Glib::RefPtr<Gtk::ActionGroup> &g : UI()->get_action_groups()) {
         if (g->get_name() == "VMActions" || g->get_name() == "RemDevActions" ||
             g->get_name() == "USBDevActions") {
            return true;
         }
      }
      return false;
   }

private:
   XvfbServer xvfb_;
   std::unique_ptr<lumet::Lumet> app_;
   IVmdbPoll *poll_ = nullptr;
   VmdbDb *db_ = nullptr;
   std::unique_ptr<vmdb::Ctx> ctx_;
   std::unique_ptr<cui::CnxMgr> cnxMgr_;
   std::unique_ptr<lumet::VMMgr> vmMgr_;
};

// The label of the menu item at path of the UI manager, "" when there is none.
std::string
MenuLabel(const Glib::RefPtr<Gtk::UIManager> &ui, const char *path)
{
   auto *item = dynamic_cast<Gtk::MenuItem *>(ui->get_widget(path));
   if (item == nullptr) {
      return "";
   }
   GtkAction *action = gtk_activatable_get_related_action(GTK_ACTIVATABLE(item->gobj()));
   return action != nullptr ? std::string(gtk_action_get_name(action)) + " " +
                                 gtk_action_get_label(action)
                            : std::string("(no action)");
}

// The number of pixels in which two pictures differ (compare's AE); -1 on an error.
long
Apart(const std::string &a, const std::string &b)
{
   int status = 0;
   std::string out = oracle::Shell("compare -metric AE " + a + " " + b + " null: 2>&1", &status);
   // compare says 1 when the pictures differ, 2 on an error.
   return out.empty() || status > 1 ? -1 : atol(out.c_str());
}

// The number of pixels in which import's picture of the window (cut to the guest's
// screen) and the stand-in's own picture differ; -1 when either is missing.
long
PixelsApart(unsigned long xid, const std::string &tag)
{
   const std::string dir = "/run/t/tmp/", ppm = dir + "vm" + tag + ".ppm";
   if (Steer("vnc-ppm " + ppm) != "ok") {
      return -1;
   }
   char id[32];
   snprintf(id, sizeof id, "0x%lx", xid);
   int status = 0;
   oracle::Shell("import -window " + std::string(id) + " " + dir + "shot.png && convert " +
                    dir + "shot.png -crop 320x200+0+0 +repage " + dir + "cut.png 2>&1",
                 &status);
   if (status != 0) {
      return -1;
   }
   return Apart(dir + "cut.png", ppm);
}

void
ShownConsoleBody()
{
   if (!InPrivateRoot()) {
      return;
   }
   Gui gui;
   if (!gui.StartOrSkip()) {
      return;
   }
   lumet::View *view = gui.App().view;
   EXPECT_EQ(gui.App().window->get_title(), ProductState_GetName());
   lumet::VM *vm = gui.OpenAndPowerOn();
   ASSERT_NE(vm, nullptr);

   gui.App().shellView->ShowVM(vm);
   EXPECT_EQ(view->GetVM(), static_cast<lumet::ViewVM *>(vm));
   EXPECT_EQ(view->GetViewMode(), lumet::View::VIEW_MODE_CONSOLE);
   EXPECT_EQ(gui.App().window->get_title(), "sample");
   // The VM's own entries are in the window's menu, its actions ahead of the view's.
   EXPECT_EQ(MenuLabel(gui.UI(), kOffPath), "PowerOff Power _Off and Quit");
   EXPECT_EQ((*gui.UI()->get_action_groups().begin())->get_name(), "VMActions");

   // A group the VM refills (its device menus do) replaces its entries on screen.
   lumet::VMUIGroup *devices = vm->GetUIGroups()[0];
   vm->GetActionGroups()[0]->add(Gtk::Action::create("Floppy", "_Floppy"));
   devices->AddUI("/menubar/Devices/Removable", "Floppy", "Floppy", Gtk::UI_MANAGER_AUTO, false);
   devices->EmitChanged();
   EXPECT_EQ(MenuLabel(gui.UI(), "/menubar/Devices/Removable/Floppy"), "Floppy _Floppy");
   devices->Clear();
   devices->EmitChanged();
   EXPECT_EQ(MenuLabel(gui.UI(), "/menubar/Devices/Removable/Floppy"), "");
   EXPECT_EQ(MenuLabel(gui.UI(), kOffPath), "PowerOff Power _Off and Quit");

   auto *console = dynamic_cast<lumet::VMConsole *>(view->GetMKS());
   ASSERT_NE(console, nullptr);
   int w = 0, h = 0;
   ASSERT_TRUE(LoopUntil([&] {
      return console->GetMKS() != nullptr && console->GetGuestResolution(w, h) &&
             console->GetMKS()->GetConsoleArea()->get_realized();
   })) << "the console never reported the guest's screen";
   EXPECT_EQ(w, 320);
   EXPECT_EQ(h, 200);
   pid_t consolePid = console->GetMKS()->GetConsolePid();
   EXPECT_GT(consolePid, 0);
   unsigned long xid = GDK_WINDOW_XID(console->GetMKS()->GetConsoleArea()->get_window()->gobj());

   // The guest paints; the console's window must come to show exactly what it served.
   EXPECT_EQ(Steer("vnc-paint 40 30 100 60 00ff00"), "ok");
   long apart = -1;
   for (int i = 0; i < 100 && apart != 0; i++) {
      Spin(200);
      apart = PixelsApart(xid, "1");
   }
   EXPECT_EQ(apart, 0) << "the console's window and the VM's screen differ";

   // A click grabs the input; a key then reaches the VM as its scan code.
   char id[32];
   snprintf(id, sizeof id, "0x%lx", xid);
   Sh(std::string("xdotool mousemove --window ") + id + " 100 80 click 1");
   EXPECT_TRUE(LoopUntil([&] { return console->GetGrabState() == 2; }))
      << "the click did not grab the input";
   Sh("xdotool key --delay 20 a");
   const std::string events = std::string(kVmDir) + "/vnc-events.log";
   EXPECT_TRUE(LoopUntil([&] {
      std::string log = oracle::ReadFile(events);
      return log.find("scancode down code 0x1e") != std::string::npos &&
             log.find("scancode up code 0x1e") != std::string::npos;
   })) << "the VM's events: " << oracle::ReadFile(events);
   // The guest echoed the key on its screen, and the console shows that too.
   apart = -1;
   for (int i = 0; i < 100 && apart != 0; i++) {
      Spin(200);
      apart = PixelsApart(xid, "2");
   }
   EXPECT_EQ(apart, 0) << "the console does not show the echoed key";
   EXPECT_GT(Apart("/run/t/tmp/vm1.ppm", "/run/t/tmp/vm2.ppm"), 0) << "the guest echoed nothing";
   // The console's full-screen key is the window's, not the guest's.
   Sh("xdotool key --delay 20 ctrl+alt+Return");
   EXPECT_TRUE(LoopUntil([&] { return gui.App().window->GetFullscreen(); }))
      << "the full-screen key did not reach the window";
   EXPECT_EQ(oracle::ReadFile(events).find("code 0x1c"), std::string::npos);
   gui.App().window->SetFullscreen(false);

   // No longer shown: back to the welcome page, the VM's entries and actions gone.
   gui.App().shellView->ShowVM(nullptr);
   EXPECT_EQ(view->GetVM(), nullptr);
   EXPECT_EQ(view->GetMKS(), nullptr);
   EXPECT_EQ(view->GetViewMode(), lumet::View::VIEW_MODE_WELCOME);
   EXPECT_EQ(MenuLabel(gui.UI(), kOffPath), "");
   EXPECT_FALSE(gui.HasVMActions());
   // The console went with the view's console object.
   EXPECT_TRUE(LoopUntil([&] { return kill(consolePid, 0) != 0; }));

   gui.Close(vm);
   gui.UI()->ensure_update();
   EXPECT_EQ(MenuLabel(gui.UI(), kOffPath), "");
   EXPECT_FALSE(gui.HasVMActions());
   EXPECT_EQ(gui.App().window->get_title(), ProductState_GetName());
}

void
ClosedWhileShownBody()
{
   // What the console widget logged, shown when a console does not come.
   LogCapture log;
   if (!InPrivateRoot(false)) {
      return;
   }
   Gui gui;
   if (!gui.StartOrSkip()) {
      return;
   }
   lumet::VM *vm = gui.Open();
   ASSERT_NE(vm, nullptr);
   EXPECT_EQ(Steer("power state"), "ok poweredOff");
   // Where the VM was shown last time: the window comes back there (its size then
   // follows the guest's screen as the console reports it).
   ASSERT_TRUE(gui.App().lumetPrefs->AddVMPosition(kCfg, {"800x600+10+20", false}));
   gui.App().shellView->ShowVM(vm);
   EXPECT_NE(MenuLabel(gui.UI(), kOffPath), "");
   // Without a name of its own the VM is called after its file.
   EXPECT_EQ(gui.App().window->get_title(), "sample");
   char id[32];
   snprintf(id, sizeof id, "0x%lx",
            (unsigned long)GDK_WINDOW_XID(gui.App().window->get_window()->gobj()));
   std::string info;
   EXPECT_TRUE(LoopUntil([&] {
      info = oracle::Shell(std::string("xwininfo -id ") + id);
      return info.find("Map State: IsViewable\n") != std::string::npos &&
             info.find("Absolute upper-left X:  10\n") != std::string::npos &&
             info.find("Absolute upper-left Y:  20\n") != std::string::npos;
   })) << info;
   // Powered off, the console page waits without a console; the power-on starts it.
   auto *console = dynamic_cast<lumet::VMConsole *>(gui.App().view->GetMKS());
   ASSERT_NE(console, nullptr);
   EXPECT_EQ(gui.App().view->GetViewMode(), lumet::View::VIEW_MODE_CONSOLE);
   EXPECT_EQ(console->GetMKS(), nullptr);
   EXPECT_EQ(console->GetGrabState(), 3);
   gui.PowerOn(vm);
   ASSERT_TRUE(LoopUntil([&] {
      return console->GetMKS() != nullptr && console->GetMKS()->GetConsolePid() > 0;
   }));
   pid_t consolePid = console->GetMKS()->GetConsolePid();
   // Bound to its console's state: from here on a screen unknown is the console's end.
   int w = 0, h = 0;
   ASSERT_TRUE(LoopUntil([&] { return console->GetGuestResolution(w, h); }))
      << "the console never reported the guest's screen; the GUI's log:\n" << log.text();

   // A console that died is made again at the VM's next power-on.
   ASSERT_EQ(kill(consolePid, SIGKILL), 0);
   EXPECT_TRUE(LoopUntil([&] {
      return console->GetGrabState() == 3 && !console->GetGuestResolution(w, h);
   })) << "the console's end was not noticed";
   EXPECT_EQ(Steer("power guest-off"), "ok");
   EXPECT_TRUE(LoopUntil([&] { return vm->GetPowerState() == cui::power::STATE_OFF; }));
   gui.PowerOn(vm);
   ASSERT_TRUE(LoopUntil([&] {
      return console->GetMKS() != nullptr && console->GetMKS()->GetConsolePid() > 0 &&
             console->GetMKS()->GetConsolePid() != consolePid;
   })) << "no new console after the power-on; the GUI's log:\n" << log.text();
   consolePid = console->GetMKS()->GetConsolePid();

   // The other order: the VM is off and on again before the console of its earlier run
   // ends (a console's end is noticed on a road of its own); that end still gets the
   // new run its console.
   ASSERT_TRUE(LoopUntil([&] { return console->GetGuestResolution(w, h); }))
      << "the new console never reported the guest's screen; the GUI's log:\n" << log.text();
   EXPECT_EQ(Steer("power guest-off"), "ok");
   EXPECT_TRUE(LoopUntil([&] { return vm->GetPowerState() == cui::power::STATE_OFF; }));
   gui.PowerOn(vm);
   EXPECT_EQ(console->GetMKS()->GetConsolePid(), consolePid);
   ASSERT_EQ(kill(consolePid, SIGKILL), 0);
   ASSERT_TRUE(LoopUntil([&] {
      return console->GetMKS() != nullptr && console->GetMKS()->GetConsolePid() > 0 &&
             console->GetMKS()->GetConsolePid() != consolePid;
   })) << "no console for the run after the earlier run's console ended; the GUI's log:\n"
       << log.text();
   consolePid = console->GetMKS()->GetConsolePid();

   // The VM goes while it is shown: its removal takes it off the view and the menus
   // first, and the shell forgets it (showing nothing again is no second removal).
   gui.Close(vm);
   EXPECT_EQ(gui.App().view->GetVM(), nullptr);
   EXPECT_EQ(gui.App().view->GetViewMode(), lumet::View::VIEW_MODE_WELCOME);
   EXPECT_EQ(MenuLabel(gui.UI(), kOffPath), "");
   EXPECT_FALSE(gui.HasVMActions());
   gui.App().shellView->ShowVM(nullptr);
   EXPECT_TRUE(LoopUntil([&] { return kill(consolePid, 0) != 0; }));
   EXPECT_EQ(gui.App().window->get_title(), ProductState_GetName());
}

void
SwitchBody()
{
   if (!InPrivateRoot()) {
      return;
   }
   const char otherCfg[] = "/run/vms/other/other.kyrn";
   const char otherCommands[] = "/run/vms/other/commands";
   ASSERT_TRUE(Sh("mkdir -p /run/vms/other"));
   ASSERT_TRUE(oracle::WriteFile(otherCfg, std::string("config.version = \"8\"\n"
                                                       "displayName = \"other\"\n"
                                                       "standin.execState = \"poweredOff\"\n"
                                                       "standin.commands = \"") +
                                              otherCommands + "\"\n"));
   Gui gui;
   if (!gui.StartOrSkip()) {
      return;
   }
   lumet::VM *first = gui.OpenAndPowerOn();
   ASSERT_NE(first, nullptr);
   lumet::VM *second = gui.Open(otherCfg);
   ASSERT_NE(second, nullptr);
   gui.PowerOn(second, otherCommands);

   gui.App().shellView->ShowVM(first);
   auto *console = dynamic_cast<lumet::VMConsole *>(gui.App().view->GetMKS());
   ASSERT_NE(console, nullptr);
   ASSERT_TRUE(LoopUntil([&] {
      return console->GetMKS() != nullptr && console->GetMKS()->GetConsolePid() > 0;
   }));
   pid_t firstConsole = console->GetMKS()->GetConsolePid();
   auto offAction = [&gui]() {
      Gtk::Widget *w = gui.UI()->get_widget(kOffPath);
      GtkAction *a = w != nullptr ? gtk_activatable_get_related_action(GTK_ACTIVATABLE(w->gobj()))
                                  : nullptr;
      return a;
   };
   EXPECT_EQ(offAction(), first->GetActions().GetActionGroup()->get_action("PowerOff")->gobj());

   // Another VM shown instead: the first one's console, entries and actions go, the
   // second one's come, under its name.
   gui.App().shellView->ShowVM(second);
   EXPECT_EQ(gui.App().view->GetVM(), static_cast<lumet::ViewVM *>(second));
   EXPECT_TRUE(LoopUntil([&] { return kill(firstConsole, 0) != 0; }));
   EXPECT_EQ(offAction(), second->GetActions().GetActionGroup()->get_action("PowerOff")->gobj());
   int groups = 0;
   for (const Glib::RefPtr<Gtk::ActionGroup> &g : gui.UI()->get_action_groups()) {
      groups += g->get_name() == "VMActions";
   }
   EXPECT_EQ(groups, 1);
   EXPECT_EQ(gui.App().window->get_title(), "other");
   console = dynamic_cast<lumet::VMConsole *>(gui.App().view->GetMKS());
   ASSERT_NE(console, nullptr);
   EXPECT_TRUE(LoopUntil([&] {
      return console->GetMKS() != nullptr && console->GetMKS()->GetConsolePid() > 0;
   })) << "the second VM's console did not start";

   // The VM no longer shown goes without touching what is shown.
   gui.Close(first);
   EXPECT_EQ(gui.App().view->GetVM(), static_cast<lumet::ViewVM *>(second));
   EXPECT_EQ(offAction(), second->GetActions().GetActionGroup()->get_action("PowerOff")->gobj());
   gui.App().shellView->ShowVM(nullptr);
   gui.Close(second);
   EXPECT_FALSE(gui.HasVMActions());
}

// Where a widget of the window lies on the screen: its middle, in root coordinates.
bool
ScreenPoint(Gtk::Widget *w, int *x, int *y)
{
   if (w == nullptr || !w->get_mapped() || !w->get_window()) {
      return false;
   }
   int ox = 0, oy = 0;
   w->get_window()->get_origin(ox, oy);
   Gtk::Allocation a = w->get_allocation();
   *x = ox + a.get_x() + a.get_width() / 2;
   *y = oy + a.get_y() + a.get_height() / 2;
   return true;
}

bool
ClickOn(Gtk::Widget *w, bool click = true)
{
   int x = 0, y = 0;
   if (!ScreenPoint(w, &x, &y)) {
      return false;
   }
   return Sh("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
             (click ? " click 1" : ""));
}

// The Devices menu lists the VM's removable devices from its configuration, and a click
// on a device's "Connect" entry connects it in the VM; the menu then offers to disconnect.
void
DevicesMenuBody()
{
   if (!InPrivateRoot()) {
      return;
   }
   std::string cfg = oracle::ReadFile(kCfg);
   ASSERT_TRUE(oracle::WriteFile(kCfg, cfg + "floppy0.present = \"TRUE\"\n"
                                       "floppy0.fileName = \"boot.flp\"\n"
                                       "sound.present = \"TRUE\"\n"
                                       "sound.displayName = \"Sound_Card\"\n"
                                       "sound.startConnected = \"FALSE\"\n"));
   Gui gui;
   if (!gui.StartOrSkip()) {
      return;
   }
   lumet::VM *vm = gui.OpenAndPowerOn();
   ASSERT_NE(vm, nullptr);
   gui.App().shellView->ShowVM(vm);
   const char *soundItem = "/menubar/Devices/Removable/RemItem1";
   ASSERT_TRUE(LoopUntil([&] { return MenuLabel(gui.UI(), soundItem) != ""; }));
   EXPECT_EQ(MenuLabel(gui.UI(), "/menubar/Devices/Removable/RemItem0"), "RemAction0 Floppy");
   EXPECT_EQ(MenuLabel(gui.UI(), soundItem), "RemAction1 Sound__Card");
   EXPECT_EQ(MenuLabel(gui.UI(), "/menubar/Devices/Removable/RemItem0/RemItem0connect"),
             "RemAction0connect _Disconnect boot.flp");

   // Opened and chosen with the mouse, as a user does.
   ASSERT_TRUE(ClickOn(gui.UI()->get_widget("/menubar/Devices")));
   Gtk::Widget *sound = gui.UI()->get_widget(soundItem);
   ASSERT_TRUE(LoopUntil([&] { return sound->get_mapped(); })) << "the Devices menu did not open";
   ASSERT_TRUE(ClickOn(sound, false));
   Gtk::Widget *connect = gui.UI()->get_widget("/menubar/Devices/Removable/RemItem1/RemItem1connect");
   ASSERT_NE(connect, nullptr);
   ASSERT_TRUE(LoopUntil([&] { return connect->get_mapped(); })) << "the device's submenu did not open";
   EXPECT_EQ(MenuLabel(gui.UI(), "/menubar/Devices/Removable/RemItem1/RemItem1connect"),
             "RemAction1connect _Connect");
   ASSERT_TRUE(ClickOn(connect));
   const std::string log = std::string(kVmDir) + "/device-commands.log";
   EXPECT_TRUE(LoopUntil([&] {
      return oracle::ReadFile(log).find("connect sound result done") != std::string::npos;
   })) << "the VM's device log: " << oracle::ReadFile(log);
   EXPECT_TRUE(LoopUntil([&] {
      return MenuLabel(gui.UI(), "/menubar/Devices/Removable/RemItem1/RemItem1connect") ==
             "RemAction1connect _Disconnect";
   }));
   gui.App().shellView->ShowVM(nullptr);
   gui.Close(vm);
}

// A VM process that reports a running operation (status "busy") makes the VM busy:
// "Power Off" and "Reset" are held back until it ends, and its notices reach the VM's
// message log rather than only the program's log.
void
BusyBody()
{
   if (!InPrivateRoot()) {
      return;
   }
   Gui gui;
   if (!gui.StartOrSkip()) {
      return;
   }
   lumet::VM *vm = gui.OpenAndPowerOn();
   ASSERT_NE(vm, nullptr);
   gui.App().shellView->ShowVM(vm);
   Glib::RefPtr<Gtk::ActionGroup> actions = vm->GetActions().GetActionGroup();
   auto sensitive = [&](const char *name) { return actions->get_action(name)->get_sensitive(); };
   ASSERT_TRUE(LoopUntil([&] { return sensitive("PowerOff") && sensitive("PowerReset"); }));
   EXPECT_FALSE(vm->GetBusy(1));

   EXPECT_EQ(Steer("mks set status busy"), "ok");
   EXPECT_EQ(Steer("mks set status/busy/op createSnapshot"), "ok");
   EXPECT_TRUE(LoopUntil([&] { return vm->GetBusy(1); })) << "the busy operation was not seen";
   EXPECT_FALSE(sensitive("PowerOff"));
   EXPECT_FALSE(sensitive("PowerReset"));
   EXPECT_EQ(Steer("mks set status running"), "ok");
   EXPECT_TRUE(LoopUntil([&] { return !vm->GetBusy(1); }));
   EXPECT_TRUE(sensitive("PowerOff"));
   EXPECT_TRUE(sensitive("PowerReset"));

   // The view's notice (a policy's demand) lands in the VM's notices.
   static_cast<lumet::ViewVM *>(vm)->AddNotification(0, "Quv Policy Update", "now");
   ASSERT_EQ(vm->GetNotificationMgr().GetNotices().size(), 1u);
   EXPECT_EQ(vm->GetNotificationMgr().GetNotices()[0].heading, "Quv Policy Update");
   EXPECT_NE(vm->GetNotificationItem(), nullptr);
   EXPECT_TRUE(LoopUntil([&] { return vm->GetNotificationItem()->get_mapped(); }))
      << "the notices' item is not on the status bar";

   gui.App().shellView->ShowVM(nullptr);
   gui.Close(vm);
}

TEST(Attach, BusyVMHoldsPowerActions)
{
   freshprocess::Run(BusyBody);
}

TEST(Attach, ShownConsoleMenusAndKeys)
{
   freshprocess::Run(ShownConsoleBody);
}

TEST(Attach, VMClosedWhileShown)
{
   freshprocess::Run(ClosedWhileShownBody);
}

TEST(Attach, SwitchesBetweenVMs)
{
   freshprocess::Run(SwitchBody);
}

TEST(Attach, DevicesMenuConnectsADevice)
{
   freshprocess::Run(DevicesMenuBody);
}

} // namespace
