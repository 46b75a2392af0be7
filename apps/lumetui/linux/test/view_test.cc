// The main view on a private Xvfb: its widget tree after construction, attaching and
// detaching VMs (kiosk mode included), the tool-bar slots, the modes and their edge
// cases, the action sensitivity, the status text, the grab requests, the hot keys and
// the network-quarantine icon. GLib warnings are fatal, as under G_DEBUG=fatal-warnings.
#include <gtest/gtest.h>

#include <gtkmm/main.h>
#include <gtkmm/menubar.h>
#include <gtkmm/toolbar.h>
#include <gtkmm/toolbutton.h>
#include <gtkmm/uimanager.h>
#include <gtkmm/window.h>

#include <functional>

#include <memory>

#include "gtkSanitizerDefaults.h"
#include "view.h"
#include "viewTestUtil.h"

// Xlib comes after every gtkmm header.
#include <gdk/gdkx.h>

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

using lumet::View;

// The display and the GTK main object are shared by the whole process, while each test gets its
// own preferences, window and view. The view is declared after the preferences it points to, so it
// is destroyed before them.
class LumetViewTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      std::string why;
      if (!viewtest::StartXvfb(&why)) {
         // A failed start leaves ready false, and each test then skips with this reason instead of
         // failing.
         skipWhy = why;
         return;
      }
      // GTK connects to the display here, so DISPLAY must be set by then. Static, because this
      // function runs once for each suite built on the fixture, the death test's included, and GTK
      // must be initialised just once and stay until the process ends.
      static Gtk::Main kit(nullptr, nullptr, false);
      g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING |
                                                         G_LOG_LEVEL_CRITICAL));
      ready = true;
   }

   void SetUp() override
   {
      if (!ready) {
         GTEST_SKIP() << skipWhy;
      }
      view = std::make_unique<View>(&prefs);
      // Connected after the constructor, so the counters miss what construction emits. Tests that
      // compare counts set them to zero first.
      view->vmChanged.connect([this]() { vmChanges++; });
      view->viewModeChanged.connect([this]() { modeChanges++; });
      window.add(*view);
      view->show();
      window.show();
      Flush();
   }

   void TearDown() override
   {
      // The view is null when SetUp skipped or when a test destroyed it itself. Otherwise it
      // leaves the window first, so that the window does not hold a destroyed child.
      if (view) {
         window.remove();
         view.reset();
      }
   }

   static void Flush()
   {
      // Handles what is pending without ever blocking. The limit of 1000 rounds keeps a source
      // that always has more work from hanging the test.
      for (int i = 0; i < 1000 && Gtk::Main::events_pending(); i++) {
         Gtk::Main::iteration(false);
      }
   }

   Gtk::VBox &Content() { return *view->GetContentBox(); }
   // These accessors search anew on each call, so they stay right after a test replaces the view.
   // They dereference the result and so need a child of that type to exist.
   Gtk::Notebook &Notebook() { return *FindChild<Gtk::Notebook>(Content()); }
   Gtk::Image &Splash() { return *FindChild<Gtk::Image>(Content()); }
   Gtk::Statusbar &StatusBarWidget() { return *FindChild<Gtk::Statusbar>(Content()); }

   template <typename T>
   static T *FindChild(Gtk::Container &c)
   {
      // Looks at direct children only and returns the first match in the container's order, or
      // null.
      for (Gtk::Widget *w : c.get_children()) {
         if (auto *t = dynamic_cast<T *>(w)) {
            return t;
         }
      }
      return nullptr;
   }

   std::string StatusText()
   {
      // The text is the first child of the message area; with no child, or another kind of widget
      // there, the result is empty. Freeing the list leaves the widgets themselves alone, and the
      // text has been copied by then.
      GtkWidget *area = gtk_statusbar_get_message_area(StatusBarWidget().gobj());
      GList *kids = gtk_container_get_children(GTK_CONTAINER(area));
      std::string text = kids != nullptr && GTK_IS_LABEL(kids->data)
                            ? gtk_label_get_text(GTK_LABEL(kids->data))
                            : "";
      g_list_free(kids);
      return text;
   }

   // The widgets the status bar holds inside its content boxes (the per-VM ones).
   int StatusWidgets()
   {
      int n = 0;
      for (Gtk::Widget *w : StatusBarWidget().get_children()) {
         auto *box = dynamic_cast<Gtk::Container *>(w);
         // Skips plain widgets and the bar's own frame, which holds the message and not anything
         // of the VM.
         if (box == nullptr || dynamic_cast<Gtk::Frame *>(w) != nullptr) {
            continue;
         }
         for (Gtk::Widget *inner : box->get_children()) {
            if (auto *frame = dynamic_cast<Gtk::Frame *>(inner)) {
               // A frame is a slot that may stand empty: it adds 1 with a child and 0 without. Any
               // other inner widget adds 1, so empty frames left after a detach do not count.
               n += frame->get_child() != nullptr;
            } else {
               n++;
            }
         }
      }
      return n;
   }

   // is_sensitive also takes the action group's state into account, unlike get_sensitive, which
   // reads the action alone.
   bool Sensitive(const char *action) { return view->actionGroup->get_action(action)->is_sensitive(); }

   static bool ready;
   static std::string skipWhy;
   viewtest::Prefs prefs;
   Gtk::Window window;
   std::unique_ptr<View> view;
   int vmChanges = 0;
   int modeChanges = 0;
};

bool LumetViewTest::ready = false;
std::string LumetViewTest::skipWhy;

TEST_F(LumetViewTest, AfterConstructionShowsTheWelcomePageOnly)
{
   EXPECT_EQ(view->GetViewMode(), View::VIEW_MODE_WELCOME);
   EXPECT_TRUE(Notebook().is_visible());
   EXPECT_FALSE(Splash().is_visible());
   // Only the welcome page exists without a VM; the others come with an attach.
   EXPECT_EQ(Notebook().get_n_pages(), 1);
   EXPECT_EQ(StatusText(), "");
   EXPECT_EQ(StatusWidgets(), 0);
   EXPECT_EQ(view->GetVM(), nullptr);
   EXPECT_EQ(view->GetMKS(), nullptr);
   for (const char *a : {"ApplianceView", "ConsoleView", "TuvexView", "CurrentViewMenu"}) {
      EXPECT_FALSE(Sensitive(a)) << a;
   }
   // The view's actions in their order, then the welcome page's own.
   for (const char *a : {"Stick", "Spinner", "ExtensionsSpinner", "Grab", "VMOpenAction",
                         "VMPlayAction"}) {
      // The lookup is by name and gives an empty pointer for an unknown one, so this proves
      // presence, not order.
      EXPECT_TRUE(view->actionGroup->get_action(a)) << a;
   }
   EXPECT_EQ(view->actionGroup->get_name(), "WindowActions");
}

TEST_F(LumetViewTest, AttachAndDetachInNormalAndKioskMode)
{
   // A normal detach leaves the welcome page alone. In kiosk mode the console page stays as well,
   // which makes two.
   struct Case {
      bool kiosk;
      int pagesAfter;
   } cases[] = {{false, 1}, {true, 2}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.kiosk ? "kiosk" : "normal");
      vmChanges = 0;
      auto vm = std::make_unique<viewtest::VM>();
      view->SetVM(vm.get());
      Flush();
      // Welcome, console, appliance and Tuvex, at the indexes 0 to 3 that the other tests use.
      EXPECT_EQ(Notebook().get_n_pages(), 4);
      EXPECT_EQ(view->GetVM(), vm.get());
      EXPECT_EQ(StatusWidgets(), 4);   // jobs, stream spinner, LEDs, notification item
      EXPECT_TRUE(vm->popups);
      if (c.kiosk) {
         view->SetViewMode(View::VIEW_MODE_KIOSK);
      }
      view->SetVM(nullptr);
      Flush();
      EXPECT_EQ(Notebook().get_n_pages(), c.pagesAfter);
      EXPECT_EQ(StatusWidgets(), 0);
      EXPECT_EQ(view->GetMKS(), nullptr);
      // One for the attach and one for the detach. The second VM adds two more below, so its end
      // must emit just as an explicit detach does.
      EXPECT_EQ(vmChanges, 2);
      // A second VM after it: in kiosk mode the kept console page is used again.
      auto next = std::make_unique<viewtest::VM>();
      view->SetVM(next.get());
      Flush();
      EXPECT_EQ(Notebook().get_n_pages(), 4);
      EXPECT_EQ(next->console->scrolled.get_parent() != nullptr, true);
      // The VM going away detaches it by itself.
      next.reset();
      Flush();
      EXPECT_EQ(view->GetVM(), nullptr);
      EXPECT_EQ(vmChanges, 4);
      // Puts the mode back, so the next row does not start in the mode this one ended in.
      view->SetViewMode(View::VIEW_MODE_WELCOME);
   }
}

TEST_F(LumetViewTest, AttachingOverAnAttachedVMEmitsTwice)
{
   // The VMs are locals and die before the fixture's view, so the test detaches before it returns.
   viewtest::VM a, b;
   view->SetVM(&a);
   vmChanges = 0;
   view->SetVM(&b);
   // One emission for the first VM leaving and one for the second arriving.
   EXPECT_EQ(vmChanges, 2);
   EXPECT_EQ(view->GetVM(), &b);
   view->SetVM(nullptr);
   vmChanges = 0;
   view->SetVM(nullptr);   // nothing attached: nothing emitted
   EXPECT_EQ(vmChanges, 0);
}

TEST_F(LumetViewTest, HookedKeyTextAndKioskUngrab)
{
   viewtest::VM plain;
   view->SetVM(&plain);
   // The full-screen key, then the previous and next VM keys, each followed by "; ". The kiosk key
   // comes last with nothing after it, so without one the text ends in the separator.
   EXPECT_EQ(plain.console->hooked, "0x1c,0x6; 0x49,0x6; 0x51,0x6; ");
   plain.stateChanged.emit();
   // Without a kiosk key a state change does not touch the keyboard ungrab setting.
   EXPECT_EQ(plain.console->ungrabCalls, 0);

   viewtest::VM kiosk;
   kiosk.kioskHotkey = "0x26,0x2";
   view->SetVM(&kiosk);
   EXPECT_EQ(kiosk.console->hooked, "0x1c,0x6; 0x49,0x6; 0x51,0x6; 0x26,0x2");
   kiosk.stateChanged.emit();
   EXPECT_EQ(kiosk.console->ungrabCalls, 1);
   // The console starts with true here, so false can only come from the view's call.
   EXPECT_FALSE(kiosk.console->allowUngrab);
   view->SetVM(nullptr);
}

TEST_F(LumetViewTest, OnlyTheEqualKeyActs)
{
   // Stored texts empty or partial must never make another key count (the mend).
   struct Case {
      // The last column is the names of the signals that fired, joined together, so a key that
      // sets off two of them fails as clearly as one that sets off none.
      const char *name, *previous, *next, *kiosk, *key;
      bool kioskMode;
      const char *expected;
   } cases[] = {
      {"full screen", "0x49,0x6", "0x51,0x6", "", "0x1c,0x6", false, "full"},
      {"full screen in kiosk", "0x49,0x6", "0x51,0x6", "", "0x1c,0x6", true, ""},
      {"empty key outside kiosk", "0x49,0x6", "0x51,0x6", "", "", false, ""},
      {"empty key in kiosk", "0x49,0x6", "0x51,0x6", "", "", true, ""},
      {"partial of next", "0x49,0x6", "0x51,0x6", "", "0x51", false, ""},
      {"empty cycle keys", "", "", "", "0x51,0x6", false, ""},
      {"next", "0x49,0x6", "0x51,0x6", "", "0x51,0x6", false, "next"},
      {"previous", "0x49,0x6", "0x51,0x6", "", "0x49,0x6", false, "previous"},
      {"kiosk key", "", "", "0x26,0x2", "0x26,0x2", true, "kiosk"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      prefs.previous = c.previous;
      prefs.next = c.next;
      // The handlers below refer to this row's local text. A new view for each row drops the old
      // view's handlers, and it is built after the row's preferences are in place.
      window.remove();
      view = std::make_unique<View>(&prefs);
      window.add(*view);
      std::string got;
      view->fullscreenKeyPressed.connect([&]() { got += "full"; });
      view->nextVMKeyPressed.connect([&]() { got += "next"; });
      view->previousVMKeyPressed.connect([&]() { got += "previous"; });
      view->kioskKeyPressed.connect([&]() { got += "kiosk"; });
      viewtest::VM vm;
      vm.kioskHotkey = c.kiosk;
      view->SetVM(&vm);
      if (c.kioskMode) {
         view->SetViewMode(View::VIEW_MODE_KIOSK);
      }
      // Emitted straight from the console, without real typing. In the partial row "0x51" is the
      // start of the next key "0x51,0x6", and must still do nothing.
      vm.console->hookedKey.emit(c.key);
      EXPECT_EQ(got, c.expected);
      view->SetVM(nullptr);
   }
}

TEST_F(LumetViewTest, ModesWithoutAVM)
{
   modeChanges = 0;
   view->SetViewMode(View::VIEW_MODE_WELCOME);   // the current one
   // Asking for the mode already set is no change and emits nothing; the splash and console steps
   // below then make two.
   EXPECT_EQ(modeChanges, 0);
   view->SetViewMode(View::VIEW_MODE_SPLASH);
   EXPECT_TRUE(Splash().is_visible());
   EXPECT_FALSE(Notebook().is_visible());
   view->SetViewMode(View::VIEW_MODE_CONSOLE);
   EXPECT_FALSE(Splash().is_visible());
   EXPECT_TRUE(Notebook().is_visible());
   // Console mode without a VM has no console page to show, so the notebook stays on the welcome
   // page.
   EXPECT_EQ(Notebook().get_current_page(), 0);
   EXPECT_EQ(modeChanges, 2);
}

TEST_F(LumetViewTest, ModesWithAVM)
{
   viewtest::VM vm;
   vm.canTuvex = true;
   view->SetVM(&vm);
   EXPECT_EQ(view->GetViewMode(), View::VIEW_MODE_CONSOLE);
   EXPECT_EQ(Notebook().get_current_page(), 1);

   modeChanges = 0;
   view->SetViewMode(View::VIEW_MODE_TUVEX);
   EXPECT_EQ(Notebook().get_current_page(), 3);
   // Switching to Tuvex turns to its page without a viewModeChanged; the way back to the console
   // below emits one.
   EXPECT_EQ(modeChanges, 0);
   EXPECT_FALSE(Splash().is_visible());

   // Set by hand as if Tuvex were running, so going back to the console has something to switch
   // off.
   vm.tuvexOn = true;
   view->SetViewMode(View::VIEW_MODE_CONSOLE);
   // Stops the test here on an empty list, since back() needs at least one element. Only the last
   // request matters: it must be off.
   ASSERT_FALSE(vm.tuvexRequests.empty());
   EXPECT_FALSE(vm.tuvexRequests.back());
   EXPECT_EQ(modeChanges, 1);

   // Kiosk hides every bar; the console view brings the chrome back, hidden or not.
   view->SetMKSPadding(5, 6, 7, 8);
   view->SetViewMode(View::VIEW_MODE_KIOSK);
   EXPECT_EQ(Notebook().get_current_page(), 1);
   EXPECT_FALSE(StatusBarWidget().is_visible());
   EXPECT_FALSE(view->GetToolbar()->is_visible());
   EXPECT_FALSE(vm.console->border);
   view->SetViewMode(View::VIEW_MODE_CONSOLE);
   EXPECT_TRUE(StatusBarWidget().is_visible());
   EXPECT_TRUE(view->GetToolbar()->is_visible());
   auto *align = dynamic_cast<Gtk::Alignment *>(vm.console->scrolled.get_parent());
   ASSERT_NE(align, nullptr);
   guint t, b, l, r;
   align->get_padding(t, b, l, r);
   // The padding was 5, 6, 7 and 8 before kiosk mode. The values are unsigned, so a sum of 0 means
   // that all four were cleared.
   EXPECT_EQ(t + b + l + r, 0u);

   view->SetChromeVisible(false);
   // Leaves the console mode first, so that the next call is a real change and not a repeat of the
   // current mode.
   view->SetViewMode(View::VIEW_MODE_APPLIANCE);
   view->SetViewMode(View::VIEW_MODE_CONSOLE);
   EXPECT_TRUE(StatusBarWidget().is_visible());

   // The Tuvex manager reports its change: page 3 and the console hidden, then back.
   vm.tuvexOn = true;
   vm.tuvexChanged.emit();
   EXPECT_EQ(Notebook().get_current_page(), 3);
   // The page alone is not enough: the console widget itself is hidden while Tuvex is shown.
   EXPECT_FALSE(vm.console->scrolled.is_visible());
   vm.tuvexOn = false;
   vm.tuvexChanged.emit();
   EXPECT_EQ(Notebook().get_current_page(), 1);
   EXPECT_TRUE(vm.console->scrolled.is_visible());
   view->SetVM(nullptr);
}

TEST_F(LumetViewTest, FirstPageAndActionSensitivity)
{
   // The first flags and numbers go into the VM, the page and the last four flags are what the
   // view must show. In these rows the menu is sensitive when the VM offers an appliance view or
   // can run Tuvex, unless it is always in appliance view. Power 1 or busy 4 turns off the
   // appliance and Tuvex actions but leaves the console's.
   struct Case {
      const char *name;
      bool always, enabled, fields, atPowerOn, canTuvex;
      int power, busy;
      int page;
      bool menu, console, appliance, tuvex;
   } cases[] = {
      {"plain", false, false, false, false, false, 0, 0, 1, false, true, false, true},
      {"always appliance", true, false, false, false, false, 0, 0, 2, false, false, false, false},
      {"appliance at power-on", false, true, true, true, false, 0, 0, 2, true, true, true, true},
      {"appliance not at power-on", false, true, true, false, true, 0, 0, 1, true, true, true, true},
      {"not powered on", false, false, false, false, true, 1, 0, 1, true, true, false, false},
      {"busy", false, false, false, false, false, 0, 4, 1, false, true, false, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      viewtest::VM vm;
      vm.alwaysAppliance = c.always;
      vm.applianceEnabled = c.enabled;
      vm.applianceFields = c.fields;
      vm.applianceAtPowerOn = c.atPowerOn;
      vm.canTuvex = c.canTuvex;
      vm.power = c.power;
      vm.busy = c.busy;
      int shown = 0;
      // The handler refers to a local of this row, so it is disconnected before the row ends.
      sigc::connection cnx = view->vmShown.connect([&]() { shown++; });
      // Attached only after every member is set, because the first page is chosen during the
      // attach.
      view->SetVM(&vm);
      EXPECT_EQ(shown, 1);
      EXPECT_EQ(Notebook().get_current_page(), c.page);
      EXPECT_EQ(Sensitive("CurrentViewMenu"), c.menu);
      EXPECT_EQ(Sensitive("ConsoleView"), c.console);
      // In the plain row Tuvex is sensitive although canTuvex is false: in this table its action
      // follows power, busy and the appliance-only flag.
      EXPECT_EQ(Sensitive("ApplianceView"), c.appliance);
      EXPECT_EQ(Sensitive("TuvexView"), c.tuvex);
      view->SetVM(nullptr);
      // As the application does once a VM has closed.
      view->SetViewMode(View::VIEW_MODE_SPLASH);
      cnx.disconnect();
   }
}

TEST_F(LumetViewTest, ToolBarSlotsByOrderOfArrival)
{
   std::vector<Gtk::Toolbar *> bars;
   int added = 0;
   view->widgetAdded.connect([&]() { added++; });
   auto *menu = Gtk::manage(new Gtk::MenuBar());
   // Widgets are told apart by the order they arrive in, counted from 1, so slot n is found at
   // bars[n - 1].
   for (int n = 1; n <= 7; n++) {
      if (n == 2) {
         view->AddWidget(menu);
         // Keeps the indexes in step with the slots; the menu bar is no tool bar but takes slot 2.
         bars.push_back(nullptr);
         continue;
      }
      auto *bar = Gtk::manage(new Gtk::Toolbar());
      // Shown beforehand, so a bar found hidden later was hidden by the view.
      bar->show();
      bars.push_back(bar);
      view->AddWidget(bar);
   }
   // The ignored seventh bar and the menu bar are announced too.
   EXPECT_EQ(added, 7);
   EXPECT_TRUE(menu->is_visible());
   EXPECT_FALSE(bars[0]->is_visible());   // Sticky: full screen only
   EXPECT_TRUE(bars[2]->is_visible());    // Devices
   EXPECT_FALSE(bars[3]->is_visible());   // DevicesDummy
   EXPECT_FALSE(bars[4]->is_visible());   // Extensions: fewer than three items
   EXPECT_FALSE(bars[5]->is_visible());   // WM: full screen only
   EXPECT_FALSE(bars[6]->is_visible());   // a seventh is ignored
   EXPECT_EQ(bars[0]->get_toolbar_style(), Gtk::TOOLBAR_ICONS);
   EXPECT_EQ(bars[2]->get_toolbar_style(), Gtk::TOOLBAR_BOTH_HORIZ);
   EXPECT_FALSE(bars[2]->get_show_arrow());   // both device bars arrived
   // Later changes of the preferences (a window position stored at the close) come again.
   prefs.lumetPrefsChanged.emit();
   prefs.lumetPrefsChanged.emit();
   // Handling the same signal again must leave the arrow off, as after the first time.
   EXPECT_FALSE(bars[2]->get_show_arrow());

   // The extensions bar: two items keep it hidden, a third shows it and hides spinners.
   Gtk::Toolbar *ext = bars[4];
   auto spinner = view->actionGroup->get_action("Spinner");
   for (int i = 0; i < 2; i++) {
      ext->append(*Gtk::manage(new Gtk::ToolButton()));
   }
   Flush();
   EXPECT_FALSE(ext->is_visible());
   // The spinner and the extensions bar are never shown together: with two items the spinner is
   // visible, with a third the bar takes over, and removing it swaps them back.
   EXPECT_TRUE(spinner->is_visible());
   auto *third = Gtk::manage(new Gtk::ToolButton());
   ext->append(*third);
   Flush();
   EXPECT_TRUE(ext->is_visible());
   EXPECT_FALSE(spinner->is_visible());
   ext->remove(*third);
   Flush();
   EXPECT_FALSE(ext->is_visible());
   EXPECT_TRUE(spinner->is_visible());

   // Only the sticky bar in slot 1 and the bar in slot 6 come with full screen, while the status
   // bar goes. Leaving full screen reverses all three.
   view->SetFullscreen(true);
   EXPECT_TRUE(bars[0]->is_visible());
   EXPECT_TRUE(bars[5]->is_visible());
   EXPECT_FALSE(StatusBarWidget().is_visible());
   view->SetFullscreen(false);
   EXPECT_FALSE(bars[0]->is_visible());
   EXPECT_FALSE(bars[5]->is_visible());
   EXPECT_TRUE(StatusBarWidget().is_visible());

   // A menu bar in another slot is the menu bar all the same, and still counts.
   window.remove();
   // A new view starts its count of arrivals again, and here the menu bar takes slot 1 instead of
   // 2.
   view = std::make_unique<View>(&prefs);
   window.add(*view);
   auto *first = Gtk::manage(new Gtk::MenuBar());
   view->AddWidget(first);
   std::vector<Gtk::Toolbar *> later;
   for (int n = 2; n <= 3; n++) {
      auto *bar = Gtk::manage(new Gtk::Toolbar());
      bar->show();
      later.push_back(bar);
      view->AddWidget(bar);
   }
   EXPECT_TRUE(first->is_visible());
   EXPECT_FALSE(later[0]->is_visible());   // slot 2 is no bar's
   EXPECT_TRUE(later[1]->is_visible());    // slot 3, the devices bar
   EXPECT_EQ(later[1]->get_toolbar_style(), Gtk::TOOLBAR_BOTH_HORIZ);
}

TEST_F(LumetViewTest, StatusTextAndGrab)
{
   viewtest::VM vm;
   view->SetVM(&vm);
   // The console starts with grab 1, which gives the hint for grabbing; 2 gives the hint for
   // releasing, with the key sequence from the preferences.
   EXPECT_EQ(StatusText(), "To grab input, press Ctrl+G");
   int grabChanges = 0;
   view->grabStateChanged.connect([&]() { grabChanges++; });
   vm.console->grab = 2;
   // The signal carries no value, so grab has to be changed before it is emitted.
   vm.console->grabChanged.emit();
   EXPECT_EQ(StatusText(), "To release input, press Ctrl+Alt");
   EXPECT_EQ(grabChanges, 1);   // the window hears of it too
   view->SetStatusMessage("Starting...");
   EXPECT_EQ(StatusText(), "Starting...");
   // An empty message gives the line back to the hint for the current grab state.
   view->SetStatusMessage("");
   EXPECT_EQ(StatusText(), "To release input, press Ctrl+Alt");

   // A grab only on the console page of a VM that is not busy.
   struct Case {
      View::ViewMode mode;
      int busy;
      int requests;
   } cases[] = {{View::VIEW_MODE_CONSOLE, 0, 1},  {View::VIEW_MODE_WELCOME, 0, 0},
                {View::VIEW_MODE_APPLIANCE, 0, 0}, {View::VIEW_MODE_CONSOLE, 8, 0},
                {View::VIEW_MODE_KIOSK, 0, 1}};
   for (const Case &c : cases) {
      view->SetViewMode(c.mode);
      vm.busy = c.busy;
      // Cleared after the mode change, so a request made by the change itself does not count
      // towards the row.
      vm.console->grabRequests = 0;
      view->actionGroup->get_action("Grab")->activate();
      EXPECT_EQ(vm.console->grabRequests, c.requests) << c.mode << " busy " << c.busy;
   }
   vm.busy = 0;
   view->SetViewMode(View::VIEW_MODE_CONSOLE);
   vm.console->grabRequests = 0;
   // Full screen leaves the pointer free for the bar at the top edge: no grab.
   view->SetFullscreen(true);
   EXPECT_EQ(vm.console->grabRequests, 0);
   view->SetFullscreen(false);
   view->SetVM(nullptr);
}

// Keys typed through XTEST reach the view's accelerators as the UI definitions bind them.
TEST_F(LumetViewTest, TypedKeysGrabAndStick)
{
   if (system("command -v xdotool >/dev/null") != 0) {
      GTEST_SKIP() << "xdotool is not installed";
   }
   // Ties the view's actions to their keys. The keys work only once the manager's accelerator
   // group is added to the window below.
   auto ui = Gtk::UIManager::create();
   ui->insert_action_group(view->actionGroup);
   ui->add_ui_from_string("<ui><accelerator action='Grab'/><accelerator action='Stick'/></ui>");
   window.add_accel_group(ui->get_accel_group());
   window.present();
   Flush();
   // No window manager runs on the private display, so the focus is given to the window by its X
   // id.
   std::string xid = std::to_string(GDK_WINDOW_XID(window.get_window()->gobj()));
   auto type = [&](const char *keys) {
      std::string cmd = "xdotool windowfocus --sync " + xid + " key --clearmodifiers " + keys;
      // A fatal check inside a lambda leaves only the lambda; the test goes on and fails at its
      // next wait.
      ASSERT_EQ(system(cmd.c_str()), 0);
   };
   // Until a key has gone through the server and the loop, nothing changes.
   auto until = [](const std::function<bool()> &pred) {
      // Polls for up to 5 seconds, handling events and then sleeping 2 ms. The condition is read
      // once more at the end, so a success right at the deadline still counts.
      gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
      while (!pred() && g_get_monotonic_time() < end) {
         Flush();
         g_usleep(2000);
      }
      return pred();
   };

   viewtest::VM vm;
   view->SetVM(&vm);
   view->SetViewMode(View::VIEW_MODE_WELCOME);
   type("ctrl+g");
   type("F9");   // F9 reached the loop after ctrl+g did: the grab had its chance
   EXPECT_TRUE(until([&]() { return prefs.sticky; }));
   // The welcome page is up, so Ctrl+G was delivered but asked for no grab.
   EXPECT_EQ(vm.console->grabRequests, 0);
   auto stick = Glib::RefPtr<Gtk::ToggleAction>::cast_dynamic(view->actionGroup->get_action("Stick"));
   EXPECT_TRUE(stick->get_active());

   view->SetViewMode(View::VIEW_MODE_CONSOLE);
   type("ctrl+g");
   EXPECT_TRUE(until([&]() { return vm.console->grabRequests == 1; }));
   // 2 is the state for which the status line tells how to release the input.
   EXPECT_EQ(vm.console->requested, 2);
   type("F9");
   EXPECT_TRUE(until([&]() { return !prefs.sticky; }));
   EXPECT_FALSE(stick->get_active());
   view->SetVM(nullptr);
}

TEST_F(LumetViewTest, QuarantineIcon)
{
   // Finds the first event box inside the status bar's boxes and returns its picture. It searches
   // on each call because the box exists only while a managed VM is attached; null means no icon.
   auto nqImage = [this]() -> Gtk::Image * {
      for (Gtk::Widget *w : StatusBarWidget().get_children()) {
         auto *box = dynamic_cast<Gtk::Container *>(w);
         if (box == nullptr) {
            continue;
         }
         for (Gtk::Widget *inner : box->get_children()) {
            if (auto *eb = dynamic_cast<Gtk::EventBox *>(inner)) {
               return dynamic_cast<Gtk::Image *>(eb->get_child());
            }
         }
      }
      return nullptr;
   };
   viewtest::VM plain;
   view->SetVM(&plain);
   EXPECT_EQ(nqImage(), nullptr);

   viewtest::VM managed;
   managed.managed = true;
   view->SetVM(&managed);
   Gtk::Image *img = nqImage();
   ASSERT_NE(img, nullptr);
   // A managed VM brings the widget, but it stays hidden until quarantine is enabled.
   EXPECT_FALSE(img->is_visible());
   // The signal has no arguments, so the flags must be set before it; the active flag then picks
   // the icon name.
   managed.gqEnabled = managed.gqActive = true;
   managed.nqChanged.emit();
   EXPECT_TRUE(img->is_visible());
   EXPECT_EQ(img->get_storage_type(), Gtk::IMAGE_ICON_NAME);
   EXPECT_EQ(std::string(img->property_icon_name().get_value()), "network-quarantine-active");
   managed.gqActive = false;
   managed.nqChanged.emit();
   EXPECT_EQ(std::string(img->property_icon_name().get_value()),
             "network-quarantine-inactive");

   Gtk::Widget *box = img->get_parent();
   // Button 3 comes first on purpose: the counter adds up, so it must still be 0 after that and
   // exactly 1 after button 1.
   for (guint button : {3u, 1u}) {
      // Zeroed and kept on the stack. The window is only lent to it, without a reference of its
      // own, which is fine because the event is never freed through GDK.
      GdkEventButton ev = {};
      ev.window = box->get_window()->gobj();
      ev.button = button;
      ev.type = GDK_BUTTON_PRESS;
      // Delivered directly to the widget, so the result can be checked without running the main
      // loop.
      gtk_widget_event(GTK_WIDGET(box->gobj()), reinterpret_cast<GdkEvent *>(&ev));
      ev.type = GDK_BUTTON_RELEASE;
      gtk_widget_event(GTK_WIDGET(box->gobj()), reinterpret_cast<GdkEvent *>(&ev));
      EXPECT_EQ(managed.quvInfo, button == 1 ? 1 : 0) << "button " << button;
   }
   view->SetVM(nullptr);
   EXPECT_EQ(nqImage(), nullptr);
}

TEST_F(LumetViewTest, DrawerFollowsStickyPreferenceAndHiddenBar)
{
   ViewAutoDrawer *d = view->GetDrawer()->gobj_drawer();
   // Goes through the setter because that emits the signal the view listens to; writing the member
   // alone would tell nobody.
   prefs.SetStickyFullscreenControls(true);
   EXPECT_TRUE(ViewAutoDrawer_GetPinned(d));
   EXPECT_EQ(ViewAutoDrawer_GetOverlapPixels(d), 1u);
   auto stick = Glib::RefPtr<Gtk::ToggleAction>::cast_dynamic(view->actionGroup->get_action("Stick"));
   EXPECT_TRUE(stick->get_active());
   // The pin's tooltip says what a press does next.
   EXPECT_EQ(stick->property_tooltip().get_value(), "Hide toolbar");

   // A policy that hides the bar: no overlap and no pin, whatever the preference says;
   // the toggle going off stores false.
   viewtest::VM vm;
   // Set before the attach, so the policy applies from the first moment of this VM.
   vm.hideBar = true;
   view->SetVM(&vm);
   EXPECT_EQ(ViewAutoDrawer_GetOverlapPixels(d), 0u);
   EXPECT_FALSE(ViewAutoDrawer_GetPinned(d));
   EXPECT_FALSE(stick->get_active());
   // The preference was true above. The toggle going off writes it back, so it stays false after
   // this VM is detached.
   EXPECT_FALSE(prefs.sticky);
   EXPECT_EQ(stick->property_tooltip().get_value(), "Always show toolbar");
   view->SetVM(nullptr);

   view->SetFullscreen(true);
   EXPECT_TRUE(ViewAutoDrawer_GetActive(d));
   // In full screen the drawer is active and its box no longer fills; both turn back on leaving.
   EXPECT_FALSE(ViewOvBox_GetFill(VIEW_OV_BOX(d)));
   view->SetFullscreen(false);
   EXPECT_FALSE(ViewAutoDrawer_GetActive(d));
   EXPECT_TRUE(ViewOvBox_GetFill(VIEW_OV_BOX(d)));
}

TEST_F(LumetViewTest, FitGuestOnlyWhenAllowed)
{
   viewtest::VM vm;
   view->SetVM(&vm);
   // The attach already fits the guest at least once, so the later checks compare with this count
   // and not with a fixed number.
   int before = vm.fits;
   EXPECT_GT(before, 0);
   view->SetMayFitGuest(false);
   vm.fitChanged.emit();
   EXPECT_EQ(vm.fits, before);
   view->SetMayFitGuest(true);
   vm.fitChanged.emit();
   EXPECT_EQ(vm.fits, before + 1);
   view->SetVM(nullptr);
   // The VM is still alive and emits, but after the detach the view must not react.
   vm.fitChanged.emit();
   EXPECT_EQ(vm.fits, before + 1);
}

TEST_F(LumetViewTest, AlwaysApplianceChangeWarnsAndNotifies)
{
   // Keeps the first text of each warning and opens no dialog, so nothing waits for an answer.
   struct Warnings : lumet::ViewDlgMgr {
      void NewWarning(const utf::string &text, const utf::string &) override
      {
         texts.push_back(text);
      }
      std::vector<utf::string> texts;
   } warnings;
   view->SetDlgMgr(&warnings);
   EXPECT_EQ(view->GetDlgMgr(), &warnings);
   viewtest::VM vm;
   view->SetVM(&vm);
   modeChanges = 0;
   vm.alwaysAppliance = true;
   vm.alwaysApplianceViewChanged.emit();
   ASSERT_EQ(warnings.texts.size(), 1u);
   EXPECT_NE(warnings.texts[0].find("appliance view"), std::string::npos);
   // The page turns to the appliance view, while the mode stays at console and no mode change is
   // announced.
   EXPECT_EQ(Notebook().get_current_page(), 2);
   EXPECT_EQ(view->GetViewMode(), View::VIEW_MODE_CONSOLE);
   EXPECT_EQ(modeChanges, 0);
   EXPECT_FALSE(Sensitive("ConsoleView"));
   vm.alwaysAppliance = false;
   vm.alwaysApplianceViewChanged.emit();
   // Each of the two changes leaves one notification, and the first belongs to the switch to
   // appliance view. The size is checked first because the entry is read by index.
   ASSERT_EQ(vm.notes.size(), 2u);
   EXPECT_EQ(vm.notes[0], "This Quv instance must run in appliance view.");
   EXPECT_TRUE(Sensitive("ConsoleView"));
   view->SetVM(nullptr);
}

// The notice a person sees next to the LEDs: the shown balloon's text, else empty.
std::string
DeviceNotice()
{
   std::string text;
   // The list holds hidden windows as well, so visibility is checked along with the name.
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      if (w->get_name() == "removableDeviceNotice" && w->is_visible()) {
         if (auto *label = dynamic_cast<Gtk::Label *>(w->get_child())) {
            text = label->get_text();
         }
      }
   }
   return text;
}

TEST_F(LumetViewTest, DeviceNoticeWhileAttachedOnly)
{
   viewtest::VM vm;
   // Each entry is an id, the name shown to the user and whether it is connected.
   vm.devices = {{"dev:ide1:0", "CD/DVD Drive", false}, {"usb:path:1/2", "Stick", false}};
   view->SetVM(&vm);
   Flush();
   // The first report is the starting point, and a notice that changes nothing says nothing.
   vm.removableDevicesChanged.emit();
   Flush();
   EXPECT_EQ(DeviceNotice(), "");
   vm.devices[1].connected = true;
   vm.removableDevicesChanged.emit();
   Flush();
   EXPECT_EQ(DeviceNotice(), "Stick is connected");
   vm.devices[1].connected = false;
   vm.devices[0].connected = true;
   vm.removableDevicesChanged.emit();
   Flush();
   // The lines follow the VM's device list and not the order of the changes: the drive is entry 0
   // and comes first, although the stick was altered first. The new text replaces the earlier one.
   EXPECT_EQ(DeviceNotice(), "CD/DVD Drive is connected\nStick is disconnected");

   // Detached: the balloon goes with the notifier, and later changes reach nobody.
   view->SetVM(nullptr);
   Flush();
   EXPECT_EQ(DeviceNotice(), "");
   // An unchanged count proves that the detached view does not even ask, which an empty notice
   // alone would not show.
   int asks = vm.deviceAsks;
   vm.devices[0].connected = false;
   vm.removableDevicesChanged.emit();
   Flush();
   EXPECT_EQ(vm.deviceAsks, asks);
   EXPECT_EQ(DeviceNotice(), "");

   // A VM attached again starts from its devices as they are then.
   view->SetVM(&vm);
   Flush();
   vm.removableDevicesChanged.emit();
   Flush();
   // The drive was connected at the detach and is not now. Comparing with the old list would
   // report it as disconnected, so the attach must take a fresh starting point.
   EXPECT_EQ(DeviceNotice(), "");
   // The view going away while attached takes the notifier with it.
   window.remove();
   // Destroyed while attached, unlike in the other tests. The VM outlives it and emits again, so
   // no connection to the view may be left; TearDown finds the pointer null and does nothing.
   view.reset();
   vm.devices[0].connected = true;
   vm.removableDevicesChanged.emit();
   Flush();
   EXPECT_EQ(DeviceNotice(), "");
}

TEST(RemovableDeviceNotifier, Describe)
{
   using L = lui::RemovableDeviceNotifier::DeviceList;
   // Devices are matched by id, and only one found in both lists with a different state gives a
   // line. So a device that appears or goes says nothing, and "Stick" with id "b" and then "c"
   // counts as two devices.
   struct Case {
      const char *what;
      L before, after;
      std::string text;
   } cases[] = {
      {"unchanged", {{"a", "Floppy", true}, {"b", "Stick", false}},
       {{"a", "Floppy", true}, {"b", "Stick", false}}, ""},
      {"disconnected", {{"a", "Floppy", true}}, {{"a", "Floppy", false}}, "Floppy is disconnected"},
      {"both ways, in the VM's order",
       {{"a", "Floppy", true}, {"b", "Stick", false}},
       {{"a", "Floppy", false}, {"b", "Stick", true}},
       "Floppy is disconnected\nStick is connected"},
      {"appears connected (the VM powered on)", {}, {{"b", "Stick", true}}, ""},
      {"goes while connected (the VM powered off)", {{"b", "Stick", true}}, {}, ""},
      {"same name, other device", {{"b", "Stick", true}}, {{"c", "Stick", false}}, ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(std::string(lui::RemovableDeviceNotifier::Describe(c.before, c.after)), c.text)
         << c.what;
   }
}

TEST_F(LumetViewTest, MissingSplashLeavesAnEmptyPicture)
{
   // No library directory holds the pictures here.
   EXPECT_EQ(Splash().get_storage_type(), Gtk::IMAGE_EMPTY);
   // Changing the style looks for another picture; not finding it must leave the image empty and
   // raise no GLib warning, which would end the process.
   view->SwitchStyle(View::STYLE_QUV);
   EXPECT_EQ(view->GetStyle(), View::STYLE_QUV);
   EXPECT_EQ(Splash().get_storage_type(), Gtk::IMAGE_EMPTY);
}

using LumetViewDeathTest = LumetViewTest;

// The alias gives this test a suite name ending in DeathTest, which GoogleTest runs ahead of the
// others, with the same fixture.
TEST_F(LumetViewDeathTest, UnknownStyleOrWidgetEndsTheProcess)
{
   // This style runs the test program anew for each death check instead of only forking, so the
   // child has its own display connection and does not share the one GTK opened here.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The statement runs in the child only, so the view in this process stays as it was. 3 is a
   // value the view has no style for, and the message must match as well as the death.
   EXPECT_DEATH(view->SwitchStyle(static_cast<View::Style>(3)),
                "NOT_IMPLEMENTED apps/lumetui/linux/view:265");
   EXPECT_DEATH(view->AddWidget(Gtk::manage(new Gtk::Label("x"))),
                "NOT_IMPLEMENTED apps/lumetui/linux/view:949");
   // A null widget ends the same way as one of an unsupported type, with the same message.
   EXPECT_DEATH(view->AddWidget(nullptr), "NOT_IMPLEMENTED apps/lumetui/linux/view:949");
}

} // namespace
