// What the view's checks share: a private Xvfb for the process (-displayfd, -noreset,
// stopped at exit), and a VM and console that keep their state in plain members and
// make real gtkmm widgets for the view.
#ifndef LUMET_VIEW_TEST_UTIL_H
#define LUMET_VIEW_TEST_UTIL_H

#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "viewPeers.h"

namespace viewtest {

// Starts Xvfb once per process and points DISPLAY at it; false when it cannot start.
inline bool
StartXvfb(std::string *why)
{
   // Static so that it outlives the call and the captureless exit handler below can read it. It is
   // -1 until a server runs; after a success a second call returns true at once and keeps the same
   // DISPLAY.
   static pid_t pid = -1;
   if (pid > 0) {
      return true;
   }
   int fds[2];
   if (pipe(fds) != 0) {
      *why = "pipe failed";
      return false;
   }
   pid = fork();
   if (pid == 0) {
      // The child keeps only the write end, whose number goes to Xvfb as the -displayfd argument.
      // A descriptor from pipe() stays open across exec, so the server can write its display
      // number there.
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      // The server goes with the check, however the check ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp",
             "-screen", "0", "1024x768x24", (char *)nullptr);
      // Reached only when exec fails. _exit skips the exit handlers copied from the parent, and
      // closing the pipe this way gives the parent an end of file instead of a wait.
      _exit(127);
   }
   // The parent drops its copy of the write end. While it stayed open, a server that died early
   // would give no end of file, and the loop below would run to its full limit.
   close(fds[1]);
   if (pid < 0) {
      // The kill below would take -1 as "every process".
      close(fds[0]);
      *why = "fork failed";
      return false;
   }
   std::string display;
   struct pollfd p = {fds[0], POLLIN, 0};
   // Bounded: Xvfb names its display once it accepts connections.
   for (int i = 0; i < 200 && display.find('\n') == std::string::npos; i++) {
      // At most 200 waits of 100 ms, about 20 seconds. The number may come in pieces, so the text
      // is collected until a newline shows that it is complete.
      if (poll(&p, 1, 100) > 0) {
         char buf[32];
         ssize_t n = read(fds[0], buf, sizeof buf);
         if (n <= 0) {
            break;
         }
         display.append(buf, n);
      }
   }
   close(fds[0]);
   if (display.find('\n') == std::string::npos) {
      // No complete number arrived: the server is stopped and reaped, and pid goes back to -1 so
      // that a later call tries again instead of reporting a server that is gone.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
      *why = "Xvfb did not start";
      return false;
   }
   // Cuts at the newline: "5\n" becomes "5", and DISPLAY becomes ":5". This must come before GTK
   // is started, which reads DISPLAY to connect.
   display.resize(display.find('\n'));
   setenv("DISPLAY", (":" + display).c_str(), 1);
   // Registered only after a successful start. A process that leaves through _exit does not run
   // this, and there the parent-death signal set in the child ends the server.
   atexit([]() {
      if (pid > 0) {
         kill(pid, SIGTERM);
         waitpid(pid, nullptr, 0);
      }
   });
   return true;
}

// Stands in for the VM's screen. Calls from the view are recorded in plain members; in the other
// direction a test sets a member and then emits the matching signal, since no setter here emits
// one.
class Console : public lumet::ViewConsole {
public:
   Console() { scrolled.add(area); area.show(); }
   Gtk::Widget *GetScrolled() override { return &scrolled; }
   void SetShowBorderWhenNoScrollbars(bool show) override { border = show; }
   int GetGrabState() const override { return grab; }
   // Only notes the request and leaves grab alone. A test that wants the grab to happen sets grab
   // itself and emits grabChanged.
   void SetGrabState(int state) override { grabRequests++; requested = state; }
   void SetHookedKeys(const utf::string &keys) override { hooked = keys; }
   void SetAllowKeyboardUngrab(bool allow) override { allowUngrab = allow; ungrabCalls++; }
   const utf::string &GetFullScreenKey() const override { return fullKey; }
   sigc::signal<void> &GrabStateChanged() override { return grabChanged; }
   sigc::signal<void, const utf::string &> &HookedKeyPressed() override { return hookedKey; }
   sigc::signal<void> &ScrolledChanged() override { return scrolledChanged; }

   Gtk::ScrolledWindow scrolled;
   Gtk::Label area{"console"};
   bool border = false;
   int grab = 1;
   int grabRequests = 0;
   int requested = -1;
   utf::string hooked;
   bool allowUngrab = true;
   int ungrabCalls = 0;
   utf::string fullKey = "0x1c,0x6";
   sigc::signal<void> grabChanged;
   sigc::signal<void, const utf::string &> hookedKey;
   sigc::signal<void> scrolledChanged;
};

// Tests fill in the members before SetVM or before emitting one of the signals, because the view
// learns the VM's state by calling the getters.
class VM : public lumet::ViewVM {
public:
   ~VM() override
   {
      // Runs in the destructor's body, while the members are still alive, so a listener can still
      // detach from a whole set of widgets and signals.
      if (!goingAway.empty()) {
         goingAway.emit();
      }
   }
   lumet::ViewConsole *NewConsole() override
   {
      // The VM remembers the console so that tests can reach it, but does not delete it. A further
      // call replaces the pointer.
      console = new Console();
      console->fullKey = fullKey;
      return console;
   }
   // These three widgets are not managed, so a container does not delete them; the appliance and
   // Tuvex pages below are managed and go with their container.
   Gtk::Widget *MakeJobWidget() override { return new Gtk::Label("jobs"); }
   Gtk::Widget *MakeStreamSpinner() override { return new Gtk::Label("stream"); }
   Gtk::Widget *MakeLedWidget(const Glib::RefPtr<Gtk::UIManager> &) override
   {
      return new Gtk::Label("leds");
   }
   Gtk::Widget *GetNotificationItem() override { return &note; }
   void SetNotificationPopupsVisible(bool visible) override { popups = visible; }
   void AddNotification(int type, const utf::string &title, const utf::string &text) override
   {
      (void)type;
      (void)title;
      notes.push_back(text);
   }
   Gtk::Widget *MakeApplianceView() override { return Gtk::manage(new Gtk::Label("appliance")); }
   Gtk::Widget *MakeTuvexPane() override { return Gtk::manage(new Gtk::Label("tuvex")); }
   Glib::RefPtr<Gtk::Action> GetSpinnerAction() override { return spinner; }
   void OnQuvInfo() override
   {
      quvInfo++;
      if (onQuvInfo) {
         onQuvInfo();
      }
   }
   bool IsManagedVM() const override { return managed; }
   utf::string GetKioskHotkey() const override { return kioskHotkey; }
   bool AlwaysApplianceView() const override { return alwaysAppliance; }
   bool HideFullscreenBar() const override { return hideBar; }
   void GetGQInfo(bool &enabled, bool &active) const override
   {
      enabled = gqEnabled;
      active = gqActive;
   }
   bool GetApplianceEnabled() const override { return applianceEnabled; }
   bool GetApplianceHasRequiredFields() const override { return applianceFields; }
   bool GetApplianceShowAtPowerOn() const override { return applianceAtPowerOn; }
   bool GetCanGuestRunTuvex() const override { return canTuvex; }
   int GetPowerState() const override { return power; }
   // A bit test: busy 4 answers true to a mask of 4 or 12 and false to 8, and busy 0 is false for
   // every mask.
   bool GetBusy(int mask) const override { return (busy & mask) != 0; }
   bool GetCanFitGuest() const override { return canFit; }
   void UiFitGuest() override { fits++; }
   bool IsTuvexOn() const override { return tuvexOn; }
   // Answers at once, as the devices stand.
   void GetRemovableDeviceStates(
      const sigc::slot<void, const lui::RemovableDeviceNotifier::DeviceList &> &result) override
   {
      // Counted before answering, so a test can tell from the count alone whether anyone still
      // asks. The slot runs inside this call, with no trip through the main loop.
      deviceAsks++;
      result(devices);
   }
   void SetTuvex(bool on) override
   {
      // Keeps repeated requests too, in order. The state follows at once, but tuvexChanged is left
      // for the test to emit.
      tuvexRequests.push_back(on);
      tuvexOn = on;
   }

   Console *console = nullptr;
   utf::string fullKey = "0x1c,0x6";
   Gtk::Label note{"note"};
   bool popups = false;
   std::vector<utf::string> notes;
   Glib::RefPtr<Gtk::Action> spinner = Gtk::Action::create("VMSpinner");
   int quvInfo = 0;
   std::function<void()> onQuvInfo;
   bool managed = false;
   utf::string kioskHotkey;
   bool alwaysAppliance = false, hideBar = false, gqEnabled = false, gqActive = false;
   bool applianceEnabled = false, applianceFields = false, applianceAtPowerOn = false;
   bool canTuvex = false;
   int power = 0;
   int busy = 0;
   bool canFit = true;
   int fits = 0;
   bool tuvexOn = false;
   std::vector<bool> tuvexRequests;
   lui::RemovableDeviceNotifier::DeviceList devices;
   int deviceAsks = 0;
};

class Prefs : public lumet::ViewPrefs {
public:
   bool GetStickyFullscreenControls() const override { return sticky; }
   void SetStickyFullscreenControls(bool s) override
   {
      // Stored before the signal, so that a listener reading the preference back sees the new
      // value. The signal goes out even when the value is the same.
      sticky = s;
      stickyControlsChanged.emit();
   }
   void GetCycleVMKeys(utf::string &p, utf::string &n) const override
   {
      p = previous;
      n = next;
   }
   utf::string GetMKSKeySequence() const override { return "Ctrl+Alt"; }
   // Gives the text back unchanged, so tests write kiosk keys in scan code form already, such as
   // "0x26,0x2".
   utf::string ToScanCodeHotkey(const utf::string &hotkey) const override { return hotkey; }

   bool sticky = false;
   utf::string previous = "0x49,0x6", next = "0x51,0x6";
};

} // namespace viewtest

#endif
