// The main window's pure rules (the closing power state, screen overlap, the decoration
// offset), and, with LUMET_WINDOW_DRIVE set, the window itself on the display of the
// GUI check window_test.py: a view and a VM of this file stand in for the real ones and
// take one command a line on standard input; the window's answers go to standard
// output, one a line.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <sstream>
#include <string>

#include "closingState.h"
#include "cuiDlg.h"
#include "log.h"
#include "luiDlg.h"
#include "productState.h"
#include "window.h"

using lumet::common::ClosingVMFacts;
using lumet::common::GetClosingVMPowerState;

namespace {

// The arguments follow the column order of the rows below: four flags, then exit policy, portable
// session operation and roaming behaviour. Facts(true, false, false, true, 2, 2, 1) is thus a
// local, portable VM with policy 2, operation 2 and roaming 1.
ClosingVMFacts
Facts(bool local, bool streamed, bool offline, bool pocket, int exitB, int op, int roaming)
{
   ClosingVMFacts f;
   f.local = local;
   f.streamed = streamed;
   f.savedOffline = offline;
   f.pocketQuv = pocket;
   f.exitBehavior = exitB;
   f.pocketQuvSessionOp = op;
   f.roamingExitBehavior = roaming;
   return f;
}

// The two number scales differ. The rows without a VM show it: quit 0 gives state 2 (suspend), 1
// gives 1 (power off) and 2 gives 0 (leave running). Several rows make two rules disagree to pin
// down which one wins: "portable keep" has a policy and a quit action that both say power off, yet
// expects 2, because a portable VM's session operation outranks them.
TEST(ClosingState, RulesInOrder)
{
   struct Row {
      const char *what;
      bool vm;
      ClosingVMFacts facts;
      int quit;
      int want;
   } rows[] = {
      {"no VM, leave running", false, {}, 2, 0},
      {"no VM, suspend", false, {}, 0, 2},
      {"no VM, power off", false, {}, 1, 1},
      {"local, user's choice, power off", true, Facts(true, false, false, false, 0, 0, 0), 1, 1},
      {"policy suspend beats leave running", true, Facts(true, false, false, false, 1, 0, 0), 2, 2},
      {"policy power off", true, Facts(true, false, false, false, 2, 0, 0), 0, 1},
      {"server VM whatever its policy", true, Facts(false, true, false, true, 2, 1, 0), 1, 0},
      {"streamed, saved offline, by quit", true, Facts(true, true, true, false, 0, 0, 0), 0, 2},
      {"streamed, not saved: off over policy", true, Facts(true, true, false, false, 1, 0, 0), 2, 1},
      {"streamed, not saved, portable", true, Facts(true, true, false, true, 0, 2, 1), 2, 1},
      {"portable commit", true, Facts(true, false, false, true, 1, 1, 1), 2, 1},
      {"portable keep", true, Facts(true, false, false, true, 2, 2, 1), 1, 2},
      {"portable discard", true, Facts(true, false, false, true, 1, 3, 1), 0, 1},
      {"portable none, go mobile", true, Facts(true, false, false, true, 1, 0, 0), 2, 1},
      {"portable none, ask: quit action", true, Facts(true, false, false, true, 1, 0, 1), 2, 0},
      {"portable none, ask: suspend", true, Facts(true, false, false, true, 0, 0, 7), 0, 2},
   };
   for (const Row &r : rows) {
      // A row with vm false passes a null pointer, so its empty facts are never read and the quit
      // action alone decides.
      EXPECT_EQ(GetClosingVMPowerState(r.vm ? &r.facts : nullptr, r.quit), r.want) << r.what;
   }
}

// Quit actions are kept from 0 to 2 and session operations from 0 to 3; whatever lies outside
// becomes 0. That is why 3 gives 0 in one column and 3 in the other. The last row, which relies on
// a 64-bit long, covers a value too wide for an int.
TEST(ClosingState, BadFileValuesAreMendedBeforeTheRules)
{
   struct Row {
      long in;
      int quit, op;
   } rows[] = {{0, 0, 0}, {2, 2, 2}, {3, 0, 3}, {9, 0, 0}, {-1, 0, 0}, {1L << 40, 0, 0}};
   for (const Row &r : rows) {
      EXPECT_EQ(lumet::common::SanitizeQuitAction(r.in), r.quit) << r.in;
      EXPECT_EQ(lumet::common::SanitizePocketQuvSessionOp(r.in), r.op) << r.in;
   }
   // A quit action of 9 in the file: suspended, no stop.
   EXPECT_EQ(GetClosingVMPowerState(nullptr, lumet::common::SanitizeQuitAction(9)), 2);
}

// Operation 4 and quit action 3 are each one past what the sanitizers let through, so a value that
// skipped them ends the process instead of picking a state. The facts describe a local portable VM
// because only there is the operation consulted.
TEST(ClosingStateDeathTest, InvariantsStop)
{
   // This style runs the test binary again for the dying child rather than going on from a bare
   // fork, which matters once a library has started threads.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   ClosingVMFacts pocket = Facts(true, false, false, true, 0, 4, 0);
   EXPECT_DEATH(GetClosingVMPowerState(&pocket, 0), "NOT_REACHED apps/lumetui/common/lumet");
   EXPECT_DEATH(GetClosingVMPowerState(nullptr, 3), "NOT_IMPLEMENTED apps/lumetui/common/lumet");
}

// The window has to share area with every listed screen, and a common edge is not area. At x 1023
// and width 2 it covers columns 1023 and 1024, one on each screen, so the answer is true; at x 0
// and width 1024 it ends at column 1023 and misses the second. An empty list leaves nothing to
// fail, hence true.
TEST(WindowRules, OverlapIsStrict)
{
   std::vector<Gdk::Rectangle> two = {Gdk::Rectangle(0, 0, 1024, 768),
                                      Gdk::Rectangle(1024, 0, 1024, 768)};
   struct Row {
      Gdk::Rectangle win;
      std::vector<Gdk::Rectangle> screens;
      bool want;
   } rows[] = {
      {Gdk::Rectangle(0, 0, 2048, 768), two, true},
      {Gdk::Rectangle(0, 0, 1024, 768), two, false},      // touches the second only
      {Gdk::Rectangle(1023, 0, 2, 10), two, true},        // one pixel on each
      {Gdk::Rectangle(1024, 0, 1024, 768), two, false},
      {Gdk::Rectangle(10, 10, 100, 100), {}, true},       // no screens listed
      {Gdk::Rectangle(0, 768, 2048, 10), two, false},     // below both
      {Gdk::Rectangle(0, 767, 2048, 10), two, true},
   };
   for (const Row &r : rows) {
      EXPECT_EQ(lumet::Window::OverlapsAll(r.win, r.screens), r.want)
         << r.win.get_x() << "," << r.win.get_y() << " " << r.win.get_width() << "x"
         << r.win.get_height();
   }
}

// For "KWin" the offset is the origin minus the frame origin: 110 - 100 = 10 and 140 - 120 = 20.
// Another name yields the inner position 4, 22 instead, unless origin and frame origin coincide,
// which gives 0, 0.
TEST(WindowRules, DecorationOffset)
{
   struct Row {
      int ox, oy, fx, fy, ix, iy;
      const char *wm;
      int dx, dy;
   } rows[] = {
      {110, 140, 100, 120, 4, 22, "KWin", 10, 20},     // origin minus frame origin
      {110, 140, 100, 120, 4, 22, "Openbox", 4, 22},   // the place inside the frame
      {110, 140, 100, 120, 4, 22, "kwin", 4, 22},      // exactly "KWin"
      {100, 120, 100, 120, 4, 22, "Openbox", 0, 0},    // no offset stays none
   };
   for (const Row &r : rows) {
      // No row expects -1, so an output that the call leaves unwritten shows up as a failure.
      int dx = -1, dy = -1;
      lumet::Window::DecorationOffset(r.ox, r.oy, r.fx, r.fy, r.ix, r.iy, r.wm, dx, dy);
      EXPECT_EQ(dx, r.dx) << r.wm;
      EXPECT_EQ(dy, r.dy) << r.wm;
   }
}

// ---- The driven window --------------------------------------------------------------

void
Say(const std::string &s)
{
   // The flush of std::endl matters: standard output to a pipe is block buffered, and a reader
   // waiting for the answer would otherwise not see it yet.
   std::cout << s << std::endl;
}

// A passive VM: the driver writes the public fields and then emits the matching signal itself, so
// a field changed without its signal goes unannounced to the window.
class TestVM : public lumet::WindowVM {
public:
   cui::VM *GetCuiVM() override { return reinterpret_cast<cui::VM *>(this); }
   utf::string GetName() const override { return name; }
   utf::string GetServerHost() const override { return host; }
   utf::string GetConfigPath() const override { return "/vms/" + name + ".kyrn"; }
   int GetPowerState() const override { return power; }
   bool AlwaysRunMaximized() const override { return alwaysMax; }
   bool IsTuvexOn() const override { return tuvexOn; }
   bool GetCanGuestRunTuvex() const override { return false; }
   void TurnTuvexOn() override {}
   bool GetGuestResolution(int &w, int &h) const override
   {
      w = guestW, h = guestH;
      return true;
   }
   cui::MultiMonCaps GetMultiMonCaps() const override { return caps; }
   void AddNotification(int, const utf::string &heading, const utf::string &text) override
   {
      Say("notification " + heading + ": " + text);
   }
   void SetNotificationPopupsVisible(bool) override {}

   std::string name, host;
   int power = 1;
   bool alwaysMax = false;
   bool tuvexOn = false;
   int guestW = 640, guestH = 480;
   cui::MultiMonCaps caps;
};

// A box holding the tool bars, the content box and a notebook, with either the content box or the
// notebook shown according to the mode. It keeps only a raw pointer to the VM, which the driver
// owns.
class TestView : public lumet::WindowView, public Gtk::VBox {
public:
   TestView()
   {
      pack_start(bars, false, false, 0);
      pack_start(content, true, true, 0);
      pages.append_page(start, "start");
      pages.append_page(console, "console");
      pages.set_show_tabs(false);
      pages.set_show_border(false);
      pack_start(pages, true, true, 0);
      start.set_size_request(300, 200);
      console.modify_bg(Gtk::STATE_NORMAL, Gdk::Color("#3366cc"));
      show_all();
      // show_all() has just shown the content box too; it is hidden again to agree with the
      // initial mode, VIEW_START.
      content.hide();
   }
   // The toolbars of the application's UI definition, once the window's actions exist.
   void AttachToolbars(const Glib::RefPtr<Gtk::UIManager> &ui)
   {
      // The UI manager shows each tool item as its action's visibility says.
      bars.pack_start(*ui->get_widget("/Devices"), false, false, 0);
      bars.pack_start(*ui->get_widget("/WM"), false, false, 0);
      bars.show();
   }

   Gtk::Widget &GetWidget() override { return *this; }
   lumet::WindowVM *GetVM() const override { return vm; }
   bool HasMKS() const override { return vm != nullptr; }
   int GetGrabState() const override { return grab; }
   void SetFitLocked(bool) override {}
   int GetViewMode() const override { return mode; }
   // Page 0 is the start page and page 1 the console, in the order the constructor appended them;
   // a mode that is neither content nor start selects the console. Setting the current mode again
   // does nothing and emits nothing.
   void SetViewMode(int m) override
   {
      if (m == mode) {
         return;
      }
      // Stored before the signal, so a handler that calls GetViewMode() reads the new mode.
      mode = m;
      if (m == VIEW_CONTENT) {
         pages.hide();
         content.show();
      } else {
         content.hide();
         pages.show();
         pages.set_current_page(m == VIEW_START ? 0 : 1);
      }
      viewModeChanged.emit();
   }
   void ShowVM() override
   {
      // vmShown follows even when the console was already the current mode and SetViewMode()
      // returned early.
      SetViewMode(VIEW_CONSOLE);
      vmShown.emit();
   }
   void SetFullscreen(bool on) override { Say(std::string("view fullscreen ") + (on ? "1" : "0")); }
   void SetMayFitGuest(bool) override {}
   Gtk::Widget *GetToolbar() const override { return nullptr; }
   Gtk::Widget *GetDrawer() const override { return nullptr; }
   Gtk::Box &GetContentBox() override { return content; }
   void SetDlgMgr(lui::DlgMgr *) override {}
   void AddWidget(Gtk::Widget *w) override
   {
      pack_end(*w, false, false, 0);
      widgetAdded.emit();
   }
   Glib::ustring GetGrabString(bool) const override { return "To release input, press Ctrl+Alt"; }

   // The pointer is set before any signal, so handlers of viewModeChanged and vmShown already find
   // the new VM through GetVM(); vmChanged comes last, when the page is sized and chosen. Null
   // leads back to the start page.
   void SetVM(TestVM *v)
   {
      // The console's page first, then the news of the VM.
      vm = v;
      if (v != nullptr) {
         console.set_size_request(v->guestW, v->guestH);
         ShowVM();
      } else {
         SetViewMode(VIEW_START);
      }
      vmChanged.emit();
   }

   TestVM *vm = nullptr;
   int grab = 2;
   int mode = VIEW_START;
   Gtk::VBox bars;
   Gtk::VBox content;
   Gtk::Notebook pages;
   Gtk::Label start{"Home"};
   Gtk::EventBox console;
};

// The toolbar names become the paths "/Devices" and "/WM" that AttachToolbars() looks up, so
// renaming one here means changing it there as well.
const char *kUI =
   "<ui><toolbar name='Devices'><toolitem action='PreviousVM'/><toolitem action='NextVM'/>"
   "<toolitem action='AddMonitor'/></toolbar>"
   "<toolbar name='WM'><toolitem action='Iconify'/><toolitem action='Fullscreen'/>"
   "<toolitem action='Delete'/></toolbar></ui>";

// Writes size before position: 640 by 480 at 10, 20 becomes "640x480+10+20".
std::string
Rect(const Gdk::Rectangle &r)
{
   std::ostringstream o;
   o << r.get_width() << "x" << r.get_height() << "+" << r.get_x() << "+" << r.get_y();
   return o.str();
}

// Set by the reply handlers of the hint and the question, and polled by RunUntilReplied().
bool sReplied = false;

// One command of window_test.py.
class Driver {
public:
   Driver(TestView &view, lumet::Window &win) : view(view), win(win) {}

   // Answers a command with its own lines first and "ok" plus its name last, so that line marks
   // the end of the answer. An unknown command gets "unknown" instead, and quit gets no line at
   // all.
   void Run(const std::string &line)
   {
      std::istringstream in(line);
      std::string cmd;
      in >> cmd;
      if (cmd == "vm") {
         // vm NAME [WIDTH HEIGHT [HOST]]
         auto *v = new TestVM();
         in >> v->name >> v->guestW >> v->guestH >> v->host;
         // A width of 0, or text that is no number, falls back to 640x480. "vm a 0 0 host"
         // therefore names a host while keeping the default size.
         if (v->guestW <= 0) {
            v->guestW = 640, v->guestH = 480;
         }
         // The driver keeps these settings between VMs, so caps and policy-max may be sent before
         // there is a VM; they are copied in before the view announces it.
         v->caps = caps;
         v->alwaysMax = alwaysMax;
         vm.reset();
         view.SetVM(nullptr);
         vm.reset(v);
         view.SetVM(v);
      } else if (cmd == "novm") {
         // The view lets go of the VM and emits vmChanged while the object still exists; only then
         // is it destroyed.
         view.SetVM(nullptr);
         vm.reset();
      } else if (cmd == "position") {
         // position GEOMETRY FULLSCREEN: what the preferences hold for the next VM
         in >> savedGeometry >> savedFullscreen;
      } else if (cmd == "power-on") {
         // Needs a VM from an earlier vm command, as tuvex does.
         vm->power = 0;
         vm->stateChanged.emit();
      } else if (cmd == "policy-max") {
         int on = 0;
         in >> on;
         alwaysMax = on != 0;
         if (vm) {
            vm->alwaysMax = alwaysMax;
            vm->policyChanged.emit();
         }
      } else if (cmd == "tuvex") {
         int on = 0;
         in >> on;
         vm->tuvexOn = on != 0;
         vm->tuvexChanged.emit();
      } else if (cmd == "caps") {
         // caps KNOWN CAN-SET-RESOLUTION DISPLAYS
         int known = 0, can = 0;
         in >> known >> can >> caps.maxDisplays;
         caps.known = known != 0, caps.canSetResolution = can != 0;
         if (vm) {
            vm->caps = caps;
            vm->multiMonChanged.emit();
         }
      } else if (cmd == "progress") {
         unsigned int percent = 0;
         in >> percent;
         std::string text;
         // The rest of the line is the text, spaces included: "progress 40 Saving state" gives 40
         // and "Saving state".
         std::getline(in >> std::ws, text);
         progress = win.NewProgress(text);
         progress->SetProgress(percent);
      } else if (cmd == "end-progress") {
         // Clearing the pointer after DeleteDlg() makes a repeated end-progress do nothing but
         // answer ok.
         if (progress != nullptr) {
            progress->DeleteDlg();
            progress = nullptr;
         }
      } else if (cmd == "hint") {
         bool returned = false;
         cui::DlgHint *h = win.NewHint("a hint", "hint.id");
         h->replied.connect([h, &returned]() {
            Say(std::string("hint replied ") + (returned ? "after" : "inside") + " the call");
            sReplied = true;
            return cui::Dlg::REPLIED_END;
         });
         // Set once the dialog is made and its handler connected, so a reply that the main loop
         // delivers later is reported as "after".
         returned = true;
         Say("hint asked");
         // The flag lives until the reply: the loop turns only after this command.
         RunUntilReplied();
      } else if (cmd == "squestion") {
         int first = 0, second = 0;
         in >> first >> second;
         bool returned = false;
         cui::DlgSQuestion *q = win.NewSQuestion("Go on?", {"_No", "_Yes"}, first, second, "q");
         q->replied.connect([q, &returned]() {
            Say("squestion choice " + std::to_string(q->GetChoice()) + " suppress " +
                std::to_string(q->GetSuppress()) + " " + (returned ? "after" : "inside") +
                " the call");
            sReplied = true;
            return cui::Dlg::REPLIED_END;
         });
         returned = true;
         Say("squestion asked");
         RunUntilReplied();
      } else if (cmd == "deiconify-next") {
         win.SetDeiconifyOnNextChild();
      } else if (cmd == "iconify") {
         win.iconify();
      } else if (cmd == "error") {
         std::string title;
         std::getline(in >> std::ws, title);
         // Unlike the hint and the question, this does not wait: the command finishes at once, and
         // the reply line comes whenever the dialog is answered.
         auto *d = new lui::DlgError(title, "Something went wrong.");
         d->replied.connect([d]() {
            Say("error replied " + std::to_string(d->GetChoice()));
            return cui::Dlg::REPLIED_END;
         });
         win.AddManagedDlg(d);
      } else if (cmd == "grab") {
         in >> view.grab;
         // The new value is in place before the signal, so a listener calling GetGrabState() reads
         // it.
         view.grabStateChanged.emit();
      } else if (cmd == "widget") {
         std::string path;
         in >> path;
         Gtk::Widget *w = ui ? ui->get_widget(path) : nullptr;
         // A path that names no widget produces just the ok line, which is how absence is told
         // from being hidden.
         if (w != nullptr) {
            Gtk::Allocation a = w->get_allocation();
            // Visible is the widget's own flag, while mapped also depends on its parents: an item
            // in a hidden tool bar can report visible 1 and mapped 0.
            Say("widget " + path + " visible " + std::to_string(w->get_visible()) + " mapped " +
                std::to_string(w->get_mapped()) + " at " + Rect(a));
         }
      } else if (cmd == "dlgs") {
         Say("dlgs " + std::to_string(win.GetDlgsSize()));
      } else if (cmd == "state") {
         Say("state monitors " + std::to_string(win.GetMonitors().size()) + " mode " + std::to_string(win.GetWindowMode()) + " fullscreen " +
             std::to_string(win.GetFullscreen()) + " topology " +
             std::to_string(win.GetFullscreenMgr()->GetTopology().size()) + " allscreens " +
             std::to_string(win.GetOnAllScreens()) + " normal " +
             Rect(win.GetNormalGeometry()) + " viewmode " + std::to_string(view.mode));
      } else if (cmd == "quit") {
         Gtk::Main::quit();
         return;
      } else {
         Say("unknown " + cmd);
         return;
      }
      Say("ok " + cmd);
   }

   // Turns the loop until the reply of the hint or question came (bounded).
   void RunUntilReplied()
   {
      // Cleared on entry, so only a reply that arrives while this loop turns will end it.
      sReplied = false;
      for (int i = 0; i < 5000 && !sReplied; i++) {
         // iteration(false) does not block, so each idle pass sleeps a millisecond; 5000 passes
         // bound the wait at about five seconds plus the time spent in handlers.
         if (!Gtk::Main::iteration(false)) {
            g_usleep(1000);
         }
      }
      if (!sReplied) {
         Say("no reply");
      }
   }

   TestView &view;
   lumet::Window &win;
   std::unique_ptr<TestVM> vm;
   cui::DlgProgress *progress = nullptr;
   cui::MultiMonCaps caps;
   bool alwaysMax = false;
   // Empty means that nothing is saved: the position source then returns false.
   std::string savedGeometry;
   bool savedFullscreen = false;
   Glib::RefPtr<Gtk::UIManager> ui;
};

TEST(WindowDrive, Run)
{
   // The variable both enables the test and carries the start mode as a number; text that is no
   // number counts as 0. Without it the test is skipped, so an ordinary run needs no display.
   const char *drive = getenv("LUMET_WINDOW_DRIVE");
   if (drive == nullptr) {
      GTEST_SKIP() << "run by window_test.py on a display of its own";
   }
   int argc = 1;
   // Gtk::Main takes argc and argv by reference and may change them, hence a writable array and a
   // char ** variable instead of a literal.
   char arg0[] = "lumetui";
   char *argvv[] = {arg0, nullptr};
   char **argv = argvv;
   Glib::set_prgname("lumetui");
   Gtk::Main kit(argc, argv);
   ProductState_Set(PRODUCT_LUMET, "Zorvik Lumet", "1.0", 1, 0);
   // The window's warnings go to the process log, as in the program.
   const char *logPath = getenv("LUMET_WINDOW_LOG");
   // Opened before the window is built, so warnings from its construction are logged as well.
   if (logPath != nullptr) {
      Log_Init(logPath, nullptr, "lumetui");
   }

   TestView view;
   lumet::Window win(&view, static_cast<lumet::StartMode>(atoi(drive)));
   Driver driver(view, win);
   // As the application does: the window's actions first in its UI manager, its
   // accelerators on the window.
   Glib::RefPtr<Gtk::UIManager> ui = Gtk::UIManager::create();
   ui->insert_action_group(win.GetActionGroup(), 0);
   ui->add_ui_from_string(kUI);
   win.add_accel_group(ui->get_accel_group());
   win.SetUIManager(ui);
   driver.ui = ui;
   // Looking up the tool bars makes the UI manager build its pending widgets, so the action group
   // and the definition have to be in it by now.
   view.AttachToolbars(ui);
   // The VM's name is ignored, and the driver's values are read at the time of the call: a
   // position command counts for whatever VM the window asks about next.
   win.SetVMPositionSource([&driver](const utf::string &, utf::string &geometry, bool &fs) {
      geometry = driver.savedGeometry;
      fs = driver.savedFullscreen;
      return !driver.savedGeometry.empty();
   });
   // The handler merely reports the request; the run ends by the quit command or at the end of
   // input.
   win.SetCloseHandler([]() { Say("close requested"); });
   win.property_is_active().signal_changed().connect(
      [&win]() { Say(std::string("active ") + (win.property_is_active() ? "1" : "0")); });
   // The state is printed as GDK's bit mask in decimal, so a window that is only maximized reads 4
   // and one that is only fullscreen 16. Returning false lets the other handlers see the event.
   win.signal_window_state_event().connect(
      [](GdkEventWindowState *e) {
         Say("wm-state " + std::to_string(e->new_window_state));
         return false;
      },
      false);
   win.signal_map_event().connect([](GdkEventAny *) {
      Say("mapped");
      return false;
   });
   // Comes after the handlers above are connected, so the first mapping and activation are
   // reported too.
   win.PresentIfNotIconified();

   Glib::signal_io().connect(
      [&driver](Glib::IOCondition cond) {
         std::string line;
         // A hang-up with input still readable goes on reading lines; the loop ends when there is
         // nothing to read or getline() fails.
         if ((cond & Glib::IO_IN) == 0 || !std::getline(std::cin, line)) {
            Gtk::Main::quit();
            return false;
         }
         driver.Run(line);
         return true;
      },
      0, Glib::IO_IN | Glib::IO_HUP);
   Gtk::Main::run();
   if (logPath != nullptr) {
      Log_Exit();
   }
}

} // namespace
