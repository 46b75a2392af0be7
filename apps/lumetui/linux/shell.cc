// The start-up's view and window over lumet::View and lumet::Window. The view's
// notifications are passed on as the window's and the start-up's; the VM the window
// reads is the view's VM object when that object also speaks to windows. A VM shown
// brings its action groups and menu entries into the application's UI manager (ahead
// of the view's, so that its own actions win) for as long as it is shown.
#include "shell.h"

#include <gtkmm/plug.h>

#include <memory>
#include <vector>

#include "cuiPrefs.h"
#include "log.h"
#include "luiDlg.h"
#include "lumet.h"
#include "view.h"
#include "vm.h"
#include "vmConsole.h"
#include "vm_assert.h"
#include "window.h"
#include "windowContent.h"

namespace lumet {

namespace {

// The view's warnings as warning dialogs of the window's dialog manager.
class WarningsTo : public ViewDlgMgr {
public:
   explicit WarningsTo(lui::DlgMgr *mgr) : mgr_(mgr) {}
   void NewWarning(const utf::string &text, const utf::string &detail) override
   {
      if (mgr_ != nullptr) {
         mgr_->NewWarning(text, detail);
      } else {
         Log("lumetui: warning with no dialog manager: %s\n", text.c_str());
      }
   }

private:
   lui::DlgMgr *mgr_;
};

class MainView : public ShellView, public WindowView {
public:
   MainView() : view_(Gtk::manage(new View()))
   {
      auto pass = [](sigc::signal<void> &from, sigc::signal<void> &to) {
         from.connect([&to]() { to.emit(); });
      };
      pass(view_->vmChanged, vmChanged);
      pass(view_->vmShown, vmShown);
      pass(view_->fullscreenKeyPressed, fullscreenKeyPressed);
      pass(view_->grabStateChanged, grabStateChanged);
      pass(view_->widgetAdded, widgetAdded);
      pass(view_->viewModeChanged, viewModeChanged);
      pass(view_->kioskKeyPressed, kioskKeyPressed);
      pass(view_->openClicked, openClicked);
      view_->openPath.connect([this](Glib::ustring path) { openPath.emit(utf::string(path)); });
   }

   ~MainView() override
   {
      removedCnx_.disconnect();
      for (sigc::connection &c : groupCnx_) {
         c.disconnect();
      }
   }

   View *GetView() { return view_; }
   void SetWindow(Window *window) { window_ = window; }

   // Both interfaces.
   Gtk::Widget &GetWidget() override { return *view_; }
   void AddWidget(Gtk::Widget *widget) override { view_->AddWidget(widget); }

   // The start-up's.
   Glib::RefPtr<Gtk::ActionGroup> GetActionGroup() override { return view_->actionGroup; }
   void SetChromeVisible(bool visible) override { view_->SetChromeVisible(visible); }
   void SetSplashMode() override { view_->SetViewMode(View::VIEW_MODE_SPLASH); }
   void ShowVM(VM *vm) override
   {
      if (vm == shown_) {
         // Shown already: its page again (console or appliance, as it asks).
         if (vm != nullptr) {
            view_->ShowVM();
         }
         return;
      }
      if (shown_ != nullptr) {
         Unshow();
      }
      if (vm == nullptr) {
         Log("lumetui: the view shows no VM\n");
         return;
      }
      Log("lumetui: the view shows %s\n", vm->cui::VM::GetConfigPath().c_str());
      shown_ = vm;
      ui_ = GetUIManager();
      if (ui_) {
         for (const Glib::RefPtr<Gtk::ActionGroup> &g : vm->GetActionGroups()) {
            ui_->insert_action_group(g, 0);
         }
         for (VMUIGroup *g : vm->GetUIGroups()) {
            merged_.push_back({g, g->Merge(ui_)});
            groupCnx_.push_back(g->changed.connect(
               sigc::bind(sigc::mem_fun(*this, &MainView::OnUIGroupChanged), g)));
         }
         ui_->ensure_update();
      }
      // Whoever deletes the VM, the view and the menus let go of it first.
      removedCnx_ = vm->removed.connect([this]() { ShowVM(nullptr); });
      view_->SetVM(vm);
   }
   void SwitchStyle(int style) override
   {
      view_->SwitchStyle(style == 2   ? View::STYLE_QUV
                         : style == 1 ? View::STYLE_PLUGIN
                                      : View::STYLE_STANDARD);
   }

   // The window's.
   WindowVM *GetVM() const override { return dynamic_cast<WindowVM *>(view_->GetVM()); }
   bool HasMKS() const override { return view_->GetMKS() != nullptr; }
   int GetGrabState() const override
   {
      ViewConsole *mks = view_->GetMKS();
      return mks != nullptr ? mks->GetGrabState() : 0;
   }
   void SetFitLocked(bool locked) override
   {
      if (auto *console = dynamic_cast<VMConsole *>(view_->GetMKS())) {
         console->SetFitLocked(locked);
      }
   }
   int GetViewMode() const override { return static_cast<int>(view_->GetViewMode()); }
   void SetViewMode(int mode) override
   {
      if (mode >= VIEW_CONTENT && mode <= VIEW_KIOSK) {
         view_->SetViewMode(static_cast<View::ViewMode>(mode));
      }
   }
   void ShowVM() override { view_->ShowVM(); }
   void SetFullscreen(bool on) override { view_->SetFullscreen(on); }
   void SetMayFitGuest(bool may) override { view_->SetMayFitGuest(may); }
   Gtk::Widget *GetToolbar() const override { return view_->GetToolbar(); }
   Gtk::Widget *GetDrawer() const override { return view_->GetDrawer(); }
   Gtk::Box &GetContentBox() override { return *view_->GetContentBox(); }
   void SetDlgMgr(lui::DlgMgr *mgr) override
   {
      auto next = std::make_unique<WarningsTo>(mgr);
      view_->SetDlgMgr(next.get());
      warnings_ = std::move(next);
   }
   Glib::ustring GetGrabString(bool release) const override
   {
      return view_->GetGrabString(release);
   }
   void SetMKSPadding(unsigned int top, unsigned int bottom, unsigned int left,
                      unsigned int right) override
   {
      view_->SetMKSPadding(top, bottom, left, right);
   }

private:
   struct Merged {
      VMUIGroup *group;
      guint id;
   };

   // The window's UI manager, or the application's where there is no window.
   Glib::RefPtr<Gtk::UIManager> GetUIManager() const
   {
      if (window_ != nullptr && window_->GetUIManager()) {
         return window_->GetUIManager();
      }
      return Lumet::sLumet != nullptr ? Lumet::sLumet->uiManager
                                      : Glib::RefPtr<Gtk::UIManager>();
   }

   // The view lets go of the VM first, then its entries and actions leave the menus.
   void Unshow()
   {
      VM *vm = shown_;
      shown_ = nullptr;
      removedCnx_.disconnect();
      for (sigc::connection &c : groupCnx_) {
         c.disconnect();
      }
      groupCnx_.clear();
      view_->SetVM(nullptr);
      // The welcome page again, under the product's name.
      if (view_->GetViewMode() != View::VIEW_MODE_SPLASH) {
         view_->SetViewMode(View::VIEW_MODE_WELCOME);
      }
      if (window_ != nullptr) {
         window_->SetTitle();
      }
      if (ui_) {
         for (const Merged &m : merged_) {
            ui_->remove_ui(m.id);
         }
         for (const Glib::RefPtr<Gtk::ActionGroup> &g : vm->GetActionGroups()) {
            ui_->remove_action_group(g);
         }
         ui_->ensure_update();
      }
      merged_.clear();
      ui_.reset();
   }

   // A group refilled its entries: they replace the ones on screen.
   void OnUIGroupChanged(VMUIGroup *group)
   {
      for (Merged &m : merged_) {
         if (m.group == group && ui_) {
            ui_->remove_ui(m.id);
            ui_->ensure_update();
            m.id = group->Merge(ui_);
            ui_->ensure_update();
         }
      }
   }

   View *view_;
   std::unique_ptr<WarningsTo> warnings_;
   Window *window_ = nullptr;
   VM *shown_ = nullptr;
   Glib::RefPtr<Gtk::UIManager> ui_;
   std::vector<Merged> merged_;
   std::vector<sigc::connection> groupCnx_;
   sigc::connection removedCnx_;
};

class MainWindow : public ShellWindow {
public:
   MainWindow(MainView *view, StartMode mode)
      : view_(view), window_(new Window(view, mode)), host_(NewBasicDialogHost(window_))
   {
      window_->SetCloseHandler([]() {
         if (Lumet::sLumet != nullptr) {
            Lumet::sLumet->SetVMPowerStateAndClose();
         }
      });
      if (Lumet::sLumet != nullptr) {
         window_->SetUIManager(Lumet::sLumet->uiManager);
      }
      // Where each VM was last shown, as the close stored it.
      window_->SetVMPositionSource(
         [](const utf::string &path, utf::string &geometry, bool &fullscreen) {
            cui::LumetPrefs *prefs = cui::GetLumetPrefs();
            cui::LumetPrefs::VMPosition pos;
            if (prefs == nullptr || !prefs->GetVMPosition(path, pos)) {
               return false;
            }
            geometry = pos.geometry;
            fullscreen = pos.fullscreen;
            return true;
         });
   }

   // Only a window made for a while (the embedded view's full screen) is given up: the
   // view and the application stop pointing at it; its owner deletes the window itself.
   ~MainWindow() override
   {
      view_->SetWindow(nullptr);
      if (Lumet::sLumet != nullptr && Lumet::sLumet->window == window_) {
         Lumet::sLumet->window = nullptr;
      }
      if (Lumet::sLumet != nullptr && Lumet::sLumet->dlgMgr == window_) {
         Lumet::sLumet->dlgMgr = nullptr;
      }
   }

   Window *GetMainWindow() { return window_; }

   Gtk::Window &GetWindow() override { return *window_; }
   Glib::RefPtr<Gtk::ActionGroup> GetActionGroup() override
   {
      return window_->GetActionGroup();
   }
   void AddManagedDlg(Gtk::Dialog *dlg) override { host_->AddManagedDlg(dlg); }
   void Present(Gtk::Dialog *dlg) override { host_->Present(dlg); }
   void NewError(const utf::string &text, const utf::string &detail) override
   {
      host_->NewError(text, detail);
   }
   Gtk::Window *GetParent() override { return window_; }

private:
   MainView *view_;
   // The main window lives as long as the program: GTK holds every top-level window.
   Window *window_;
   std::unique_ptr<DialogHost> host_;
};

} // namespace

ShellFactory
GetShellFactory()
{
   ShellFactory f;
   f.makeView = []() -> ShellView * {
      auto *view = new MainView();
      if (Lumet::sLumet != nullptr) {
         Lumet::sLumet->view = view->GetView();
      }
      return view;
   };
   f.makeWindow = [](ShellView *shellView, int mode) -> ShellWindow * {
      auto *view = dynamic_cast<MainView *>(shellView);
      VERIFY(view != nullptr);
      auto *window = new MainWindow(view, static_cast<StartMode>(mode));
      view->SetWindow(window->GetMainWindow());
      if (Lumet::sLumet != nullptr) {
         Lumet::sLumet->window = window->GetMainWindow();
         Lumet::sLumet->dlgMgr = window->GetMainWindow();
      }
      return window;
   };
   // Embedded, a dialog stays with the plug the view is in, over the embedding window.
   f.makeDialogHost = []() -> DialogHost * {
      return NewBasicDialogHost(std::function<Gtk::Window *()>([]() -> Gtk::Window * {
         return Lumet::sLumet != nullptr ? Lumet::sLumet->plug : nullptr;
      }));
   };
   return f;
}

} // namespace lumet
