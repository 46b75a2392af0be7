// Kiosk mode's exit prompt on a fake clock: the main window over a managed kiosk VM (its
// policy sealed as a package has it, the VM served by the stand-in VM process), with a
// view of this file and the window's time-outs taken from a timer source the test
// fires. The five-minute time-out (restarted, held while an error is up, hiding the
// prompt and lowering the ungrab lock), the one-minute lock-out after the fifth wrong
// password, the binding prompt of a close request, and the discard by the daemon's
// switch that only the live prompt's binding acts on; notices that no longer pop up.
#include <gtest/gtest.h>

#include <gtkmm.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "cuiVM.h"
#include "luiNotificationMgr.h"
#include "luiVM.h"
#include "policyTestUtil.h"
#include "standinVMFixture.h"
#include "window.h"

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

class KioskVM : public lumet::WindowVM {
public:
   // The view lets the VM's notices pop up once it shows the VM.
   explicit KioskVM(cui::VM *vm) : vm_(vm) { notices.SetPopupsVisible(true); }
   cui::VM *GetCuiVM() override { return vm_; }
   utf::string GetName() const override { return "kiosk"; }
   utf::string GetServerHost() const override { return ""; }
   utf::string GetConfigPath() const override { return vm_->GetConfigPath(); }
   int GetPowerState() const override { return 0; }
   bool AlwaysRunMaximized() const override { return false; }
   bool IsTuvexOn() const override { return false; }
   bool GetCanGuestRunTuvex() const override { return false; }
   void TurnTuvexOn() override {}
   bool GetGuestResolution(int &w, int &h) const override
   {
      w = 640, h = 480;
      return true;
   }
   cui::MultiMonCaps GetMultiMonCaps() const override { return {}; }
   void AddNotification(int type, const utf::string &heading, const utf::string &text) override
   {
      notices.Add(type, heading, text);
   }
   void SetNotificationPopupsVisible(bool visible) override { notices.SetPopupsVisible(visible); }

   lui::NotificationMgr notices{"kiosk - Message Log"};

private:
   cui::VM *vm_;
};

class KioskView : public lumet::WindowView, public Gtk::VBox {
public:
   Gtk::Widget &GetWidget() override { return *this; }
   lumet::WindowVM *GetVM() const override { return vm; }
   bool HasMKS() const override { return vm != nullptr; }
   int GetGrabState() const override { return grab; }
   void SetFitLocked(bool) override {}
   int GetViewMode() const override { return mode; }
   void SetViewMode(int m) override { mode = m; }
   void ShowVM() override {}
   void SetFullscreen(bool) override {}
   void SetMayFitGuest(bool) override {}
   Gtk::Widget *GetToolbar() const override { return nullptr; }
   Gtk::Widget *GetDrawer() const override { return nullptr; }
   Gtk::Box &GetContentBox() override { return *this; }
   void SetDlgMgr(lui::DlgMgr *) override {}
   void AddWidget(Gtk::Widget *) override {}
   Glib::ustring GetGrabString(bool) const override { return ""; }
   void SetMKSPadding(unsigned int t, unsigned int b, unsigned int l, unsigned int r) override
   {
      padding = {t, b, l, r};
   }

   KioskVM *vm = nullptr;
   int grab = 2;
   int mode = VIEW_CONSOLE;
   std::vector<unsigned int> padding;
};

// The window's time-outs, fired by the test.
struct FakeClock {
   struct Timer {
      unsigned int ms;
      std::shared_ptr<sigc::signal<bool>> tick;
      sigc::connection cnx;
   };
   std::vector<Timer> timers;

   lumet::Window::KioskTimerSource Source()
   {
      return [this](unsigned int ms, const sigc::slot<bool> &slot) {
         auto tick = std::make_shared<sigc::signal<bool>>();
         sigc::connection c = tick->connect(slot);
         timers.push_back({ms, tick, c});
         return c;
      };
   }
   // The live timers of that length.
   std::vector<Timer *> Live(unsigned int ms)
   {
      std::vector<Timer *> out;
      for (Timer &t : timers) {
         if (t.ms == ms && t.cnx.connected()) {
            out.push_back(&t);
         }
      }
      return out;
   }
   // Fires the one live timer of that length as its time came: false when there is none
   // or it ends; a timer that ends is disconnected, as the main loop's would be.
   bool Fire(unsigned int ms)
   {
      std::vector<Timer *> live = Live(ms);
      if (live.size() != 1) {
         ADD_FAILURE() << live.size() << " live timers of " << ms << " ms";
         return false;
      }
      Timer *t = live[0];
      bool again = t->tick->emit();
      if (!again) {
         t->cnx.disconnect();
      }
      return again;
   }
};

Gtk::Dialog &
DialogOf(cui::Dlg *dlg)
{
   return dynamic_cast<lui::Dlg &>(*dlg).GetDialog();
}

// What Escape and the window manager's close deliver: a delete event, as GTK's main loop
// handles it (an unhandled one destroys the window).
void
SendDelete(Gtk::Dialog &d)
{
   ASSERT_TRUE(d.get_window());
   GdkEvent *ev = gdk_event_new(GDK_DELETE);
   ev->any.window = static_cast<GdkWindow *>(g_object_ref(d.get_window()->gobj()));
   ev->any.send_event = TRUE;
   gtk_main_do_event(ev);
   gdk_event_free(ev);
}

// Types text into the password prompt's entry and answers OK.
void
EnterPassword(cui::Dlg *prompt, const std::string &text)
{
   Gtk::Dialog &d = DialogOf(prompt);
   std::vector<Gtk::Widget *> todo{&d};
   Gtk::Entry *entry = nullptr;
   while (!todo.empty() && entry == nullptr) {
      Gtk::Widget *w = todo.back();
      todo.pop_back();
      entry = dynamic_cast<Gtk::Entry *>(w);
      if (auto *c = dynamic_cast<Gtk::Container *>(w)) {
         for (Gtk::Widget *child : c->get_children()) {
            todo.push_back(child);
         }
      }
   }
   ASSERT_NE(entry, nullptr);
   entry->set_text(text);
   d.response(1);
}

class WindowKiosk : public ::testing::Test, protected standinvm::StandinVM {
protected:
   static void SetUpTestSuite() { gtkReady_ = standinvm::StartGtkOnXvfb("1024x768x24"); }

   void SetUp() override
   {
      if (!gtkReady_) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      char tmpl[] = "/tmp/windowKiosk-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      ASSERT_TRUE(StartLoop());
      mgr_ = std::make_unique<lui::VMMgr>(*ctx_);
   }

   void TearDown() override
   {
      window_.reset();
      view_.reset();
      wvm_.reset();
      managed_.reset();
      mgr_.reset();
      StopStandinAndLoop();
      if (!dir_.empty()) {
         std::string rm = "rm -rf '" + dir_ + "'";
         EXPECT_EQ(system(rm.c_str()), 0);
      }
   }

   // A kiosk window over a managed VM with the policy's kiosk lines.
   // grab: the console's grab state as kiosk mode begins (2: it holds the input; 0: it
   // has not yet taken it, as while the VM still powers on).
   void Start(const std::string &kioskLines, int grab = 2)
   {
      managed_ = std::make_unique<policytest::ManagedVM>(
         dir_, "kiosk", "policySet.kioskMode.enabled = \"1\"\n" + kioskLines, false,
         "config.version = \"8\"\ndisplayName = \"kiosk\"\n");
      std::string vmsd = managed_->config.substr(0, managed_->config.size() - 5) + ".vmsd";
      FILE *f = fopen(vmsd.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fclose(f);
      std::string why;
      vm_ = OpenOnStandin(*mgr_, managed_->config, &why);
      ASSERT_NE(vm_, nullptr) << why;
      wvm_ = std::make_unique<KioskVM>(vm_);
      view_ = std::make_unique<KioskView>();
      view_->vm = wvm_.get();
      view_->grab = grab;
      window_ = std::make_unique<lumet::Window>(view_.get(), lumet::START_NORMAL);
      window_->SetKioskTimerSource(clock_.Source());
      window_->SetActiveVM(vm_);
      window_->SetKioskMode(true);
      ASSERT_EQ(window_->GetWindowMode(), lui::Window::WINDOW_KIOSK);
   }

   void Release()
   {
      view_->grab = 0;
      view_->grabStateChanged.emit();
   }

   std::string dir_;
   std::unique_ptr<lui::VMMgr> mgr_;
   std::unique_ptr<policytest::ManagedVM> managed_;
   cui::VM *vm_ = nullptr;
   std::unique_ptr<KioskVM> wvm_;
   std::unique_ptr<KioskView> view_;
   std::unique_ptr<lumet::Window> window_;
   FakeClock clock_;
   static bool gtkReady_;
};

bool WindowKiosk::gtkReady_ = false;

TEST(WindowKioskRules, PaddingPutsTheVMBoxInsideAllMonitors)
{
   struct Row {
      Gdk::Rectangle vm, all;
      int top, bottom, left, right;
   } rows[] = {
      {{0, 0, 1024, 768}, {0, 0, 1024, 768}, 0, 0, 0, 0},          // one monitor
      {{0, 0, 1024, 768}, {0, 0, 2048, 768}, 0, 0, 0, 1024},       // first of two
      {{1024, 0, 1024, 768}, {0, 0, 2048, 768}, 0, 0, 1024, 0},    // second of two
      {{1280, 0, 1024, 768}, {0, 0, 2304, 1024}, 0, 256, 1280, 0}, // taller left monitor
      {{0, 768, 800, 600}, {0, 0, 1024, 1368}, 768, 0, 0, 224},    // stacked
   };
   for (const Row &r : rows) {
      int t = -1, b = -1, l = -1, rt = -1;
      lumet::Window::KioskPadding(r.vm, r.all, t, b, l, rt);
      EXPECT_EQ(std::vector<int>({t, b, l, rt}), std::vector<int>({r.top, r.bottom, r.left, r.right}))
         << r.vm.get_x() << "," << r.vm.get_y();
   }
}

TEST_F(WindowKiosk, NoticesNoLongerPopUpOverTheKiosk)
{
   Start("");
   // A notice of the VM (as an open with shared folders gives one) is only counted.
   wvm_->AddNotification(0, "Shared folders are disabled", "a notice");
   EXPECT_EQ(wvm_->notices.GetPopup(), nullptr);
   EXPECT_EQ(wvm_->notices.GetNotices().size(), 1u);
}

TEST_F(WindowKiosk, TheTimeOutIsRestartedHeldUnderAnErrorAndHidesThePrompt)
{
   Start("policySet.kioskMode.password = \"open sesame\"\n");
   EXPECT_EQ(view_->mode, lumet::WindowView::VIEW_KIOSK);
   EXPECT_EQ(view_->padding, std::vector<unsigned int>({0, 0, 0, 0}));

   Release();
   cui::Dlg *prompt = window_->GetKioskPrompt();
   ASSERT_NE(prompt, nullptr);
   EXPECT_TRUE(window_->IsKioskPromptOpen());
   EXPECT_EQ(vm_->GetUngrabLockCount(), 1);
   EXPECT_EQ(clock_.Live(lumet::Window::kKioskPromptTimeoutMs).size(), 1u);

   // A second release: no second prompt, no second lock, the time-out starts again.
   size_t dlgs = window_->GetDlgsSize();
   Release();
   EXPECT_EQ(window_->GetDlgsSize(), dlgs);
   EXPECT_EQ(window_->GetKioskPrompt(), prompt);
   EXPECT_EQ(vm_->GetUngrabLockCount(), 1);
   EXPECT_EQ(clock_.timers.size(), 2u);
   EXPECT_EQ(clock_.Live(lumet::Window::kKioskPromptTimeoutMs).size(), 1u);

   // A wrong password: the error holds the time-out off.
   EnterPassword(prompt, "wrong");
   ASSERT_NE(window_->GetKioskErrorDlg(), nullptr);
   EXPECT_TRUE(clock_.Fire(lumet::Window::kKioskPromptTimeoutMs));
   EXPECT_TRUE(window_->IsKioskPromptOpen());
   EXPECT_FALSE(prompt->IsEnabled());
   DialogOf(window_->GetKioskErrorDlg()).response(0);
   EXPECT_EQ(window_->GetKioskErrorDlg(), nullptr);
   EXPECT_TRUE(prompt->IsEnabled());

   // Then the time-out hides the prompt (kept for the next time) and lowers the lock.
   EXPECT_FALSE(clock_.Fire(lumet::Window::kKioskPromptTimeoutMs));
   EXPECT_FALSE(window_->IsKioskPromptOpen());
   EXPECT_EQ(vm_->GetUngrabLockCount(), 0);
   EXPECT_EQ(window_->GetKioskPrompt(), prompt);
   EXPECT_FALSE(DialogOf(prompt).is_visible());

   // The next release presents the same prompt again.
   Release();
   EXPECT_EQ(window_->GetKioskPrompt(), prompt);
   EXPECT_TRUE(DialogOf(prompt).is_visible());
   EXPECT_EQ(vm_->GetUngrabLockCount(), 1);

   // Cancelled: the prompt ends, the lock is lowered, the time-out stops; kiosk mode stays.
   DialogOf(prompt).response(0);
   EXPECT_EQ(window_->GetKioskPrompt(), nullptr);
   EXPECT_FALSE(window_->IsKioskPromptOpen());
   EXPECT_EQ(vm_->GetUngrabLockCount(), 0);
   EXPECT_TRUE(clock_.Live(lumet::Window::kKioskPromptTimeoutMs).empty());
   EXPECT_EQ(window_->GetWindowMode(), lui::Window::WINDOW_KIOSK);
}

TEST_F(WindowKiosk, TheFifthWrongPasswordLocksForAMinuteAndTheCountStartsAgain)
{
   Start("policySet.kioskMode.password = \"open sesame\"\n");
   Release();
   cui::Dlg *prompt = window_->GetKioskPrompt();
   ASSERT_NE(prompt, nullptr);
   for (int i = 1; i <= 4; i++) {
      EnterPassword(prompt, "wrong " + std::to_string(i));
      ASSERT_NE(window_->GetKioskErrorDlg(), nullptr) << i;
      EXPECT_TRUE(clock_.Live(lumet::Window::kKioskLockoutMs).empty()) << i;
      DialogOf(window_->GetKioskErrorDlg()).response(0);
      EXPECT_EQ(window_->GetKioskErrorDlg(), nullptr) << i;
   }
   EnterPassword(prompt, "wrong 5");
   cui::Dlg *locked = window_->GetKioskErrorDlg();
   ASSERT_NE(locked, nullptr);
   // OK (Return), Escape and the window's close all leave it up for the minute.
   for (int response : {0, int(Gtk::RESPONSE_DELETE_EVENT)}) {
      DialogOf(locked).response(response);
      EXPECT_EQ(window_->GetKioskErrorDlg(), locked);
   }
   SendDelete(DialogOf(locked));
   EXPECT_EQ(window_->GetKioskErrorDlg(), locked);
   EXPECT_TRUE(DialogOf(locked).is_visible());
   EXPECT_FALSE(prompt->IsEnabled());
   EXPECT_FALSE(clock_.Fire(lumet::Window::kKioskLockoutMs));
   DialogOf(locked).response(0);
   EXPECT_EQ(window_->GetKioskErrorDlg(), nullptr);
   EXPECT_TRUE(prompt->IsEnabled());

   // The count started again: four more wrong ones give the short error only.
   for (int i = 1; i <= 4; i++) {
      EnterPassword(prompt, "again " + std::to_string(i));
      ASSERT_NE(window_->GetKioskErrorDlg(), nullptr) << i;
      EXPECT_TRUE(clock_.Live(lumet::Window::kKioskLockoutMs).empty()) << i;
      DialogOf(window_->GetKioskErrorDlg()).response(0);
   }
   EXPECT_TRUE(window_->IsKioskPromptOpen());
   EXPECT_EQ(vm_->GetUngrabLockCount(), 1);
}

TEST_F(WindowKiosk, ACloseRequestMakesTheQuestionBindingWithoutATimeOut)
{
   Start("");
   window_->PromptLeaveKiosk(true);
   cui::Dlg *prompt = window_->GetKioskPrompt();
   ASSERT_NE(prompt, nullptr);
   EXPECT_TRUE(clock_.timers.empty());
   // Cancel, Escape and the window's close cannot dismiss it.
   for (int response : {0, int(Gtk::RESPONSE_DELETE_EVENT)}) {
      DialogOf(prompt).response(response);
      EXPECT_EQ(window_->GetKioskPrompt(), prompt);
      EXPECT_TRUE(window_->IsKioskPromptOpen());
   }
   SendDelete(DialogOf(prompt));
   EXPECT_EQ(window_->GetKioskPrompt(), prompt);
   EXPECT_TRUE(DialogOf(prompt).is_visible());
   // A hot key or release later restarts no time-out for a binding prompt either way
   // but its own; the prompt stays the one prompt.
   EXPECT_EQ(vm_->GetUngrabLockCount(), 1);
}

TEST_F(WindowKiosk, OnlyTheLivePromptsDiscardLeavesKioskModeOnce)
{
   Start("");
   // A first prompt, cancelled: it is gone, input goes back, the lock is lowered.
   Release();
   cui::WeakPtr<cui::Dlg> first(window_->GetKioskPrompt());
   ASSERT_TRUE(first);
   DialogOf(first.Get()).response(0);
   EXPECT_FALSE(first);
   EXPECT_FALSE(window_->IsKioskPromptOpen());
   EXPECT_EQ(vm_->GetUngrabLockCount(), 0);
   EXPECT_TRUE(clock_.Live(lumet::Window::kKioskPromptTimeoutMs).empty());

   // The close request's prompt; the daemon's switch arrives for both bindings.
   window_->PromptLeaveKiosk(true);
   cui::WeakPtr<cui::Dlg> second(window_->GetKioskPrompt());
   ASSERT_TRUE(second);
   window_->DiscardExitKioskDlg(first);
   EXPECT_EQ(window_->GetWindowMode(), lui::Window::WINDOW_KIOSK);
   EXPECT_TRUE(window_->IsKioskPromptOpen());
   window_->DiscardExitKioskDlg(second);
   EXPECT_EQ(window_->GetWindowMode(), lui::Window::WINDOW_NORMAL);
   EXPECT_EQ(view_->mode, lumet::WindowView::VIEW_CONSOLE);
   EXPECT_FALSE(window_->IsKioskPromptOpen());
   EXPECT_EQ(vm_->GetUngrabLockCount(), 0);
   EXPECT_FALSE(DialogOf(second.Get()).is_visible());
}

TEST_F(WindowKiosk, InputGrabbedAgainEndsThePasswordPromptLikeEveryOtherEnd)
{
   Start("policySet.kioskMode.password = \"open sesame\"\n");
   Release();
   ASSERT_NE(window_->GetKioskPrompt(), nullptr);
   EnterPassword(window_->GetKioskPrompt(), "wrong");
   ASSERT_NE(window_->GetKioskErrorDlg(), nullptr);
   view_->grab = 2;
   view_->grabStateChanged.emit();
   EXPECT_EQ(window_->GetKioskPrompt(), nullptr);
   EXPECT_EQ(window_->GetKioskErrorDlg(), nullptr);
   EXPECT_FALSE(window_->IsKioskPromptOpen());
   EXPECT_EQ(vm_->GetUngrabLockCount(), 0);
   EXPECT_TRUE(clock_.Live(lumet::Window::kKioskPromptTimeoutMs).empty());
   // The next release makes a new prompt.
   Release();
   EXPECT_NE(window_->GetKioskPrompt(), nullptr);
   EXPECT_EQ(vm_->GetUngrabLockCount(), 1);
}

TEST_F(WindowKiosk, TheConsolesFirstGrabUnderThePromptLeavesThePromptOpen)
{
   // The prompt comes (the hot key, a close) before the console's start took the input;
   // that grab landing then is no click into the console.
   Start("policySet.kioskMode.password = \"open sesame\"\n", 0);
   view_->kioskKeyPressed.emit();
   ASSERT_NE(window_->GetKioskPrompt(), nullptr);
   view_->grab = 2;
   view_->grabStateChanged.emit();
   EXPECT_NE(window_->GetKioskPrompt(), nullptr);
   EXPECT_TRUE(window_->IsKioskPromptOpen());
   // A grab after that is the user's, and ends the prompt as before.
   view_->grab = 0;
   view_->grabStateChanged.emit();
   view_->grab = 2;
   view_->grabStateChanged.emit();
   EXPECT_EQ(window_->GetKioskPrompt(), nullptr);
   EXPECT_FALSE(window_->IsKioskPromptOpen());
}

} // namespace
