// The main view: its widget tree, the tool-bar slots and the attachment of a VM. The
// modes, styles, chrome and full screen are viewModes.cc; the actions, grab, hot keys
// and status viewActions.cc.
#include "view.h"

#include <gtkmm/messagedialog.h>

#include <cstdlib>

#include "cuiPrefs.h"
#include "cuiText.h"
#include "log.h"
#include "lumet.h"
#include "msg.h"
#include "luiUtils.h"
#include "preference.h"
#include "vm_assert.h"

namespace lumet {

namespace {

// The source path and lines the programming-error ends name, as the view's own.
constexpr const char *kViewSource = "apps/lumetui/linux/view";
constexpr int kAddWidgetLine = 949;

// The view's own dialog manager until the window gives it its own: a warning shows as
// a message dialog of its own that closes itself.
class OwnDlgMgr : public ViewDlgMgr {
public:
   void NewWarning(const utf::string &text, const utf::string &detail) override
   {
      auto *dlg = new Gtk::MessageDialog(text, false, Gtk::MESSAGE_WARNING, Gtk::BUTTONS_OK);
      if (!detail.empty()) {
         dlg->set_secondary_text(detail);
      }
      dlg->signal_response().connect([dlg](int) { delete dlg; });
      dlg->show();
   }
};

// The core library's preferences: the keys live in the in-memory layer once set.
class CorePrefs : public ViewPrefs {
public:
   bool GetStickyFullscreenControls() const override
   {
      return Preference_GetBool(FALSE, "pref.lumetui.fullscreen.stickyControls");
   }
   void SetStickyFullscreenControls(bool sticky) override
   {
      if (sticky == GetStickyFullscreenControls()) {
         return;
      }
      Preference_SetFromString(sticky ? "pref.lumetui.fullscreen.stickyControls=TRUE"
                                      : "pref.lumetui.fullscreen.stickyControls=FALSE",
                               TRUE);
      stickyControlsChanged.emit();
   }
   void GetCycleVMKeys(utf::string &previous, utf::string &next) const override
   {
      previous = Get("pref.hotkey.previousVM");
      next = Get("pref.hotkey.nextVM");
   }
   utf::string GetMKSKeySequence() const override
   {
      utf::string s = Get("pref.hotkey.mksKeySequence");
      return s.empty() ? utf::string("Ctrl+Alt") : s;
   }
   utf::string ToScanCodeHotkey(const utf::string &hotkey) const override
   {
      return lui::Utils::VirtualHotkeyToScanCodeHotkey(hotkey);
   }

private:
   static utf::string Get(const char *name)
   {
      char *v = Preference_GetString("", name);
      utf::string s(v != nullptr ? v : "");
      free(v);
      return s;
   }
};

// The program's own preference objects: what the user changes in the file (another
// process, an editor) reaches the view when the objects re-read it, and what the view
// stores is written there.
class AppPrefs : public ViewPrefs, public sigc::trackable {
public:
   AppPrefs(cui::Prefs &prefs, cui::LumetPrefs &lumetPrefs)
      : prefs_(prefs), lumetPrefs_(lumetPrefs)
   {
      // Tracked: the view (and these preferences with it) may go before the objects.
      prefs_.changed.connect(sigc::track_obj([this]() { prefsChanged.emit(); }, *this));
      lumetPrefs_.changed.connect(
         sigc::track_obj([this]() { lumetPrefsChanged.emit(); }, *this));
      lumetPrefs_.stickyControlsChanged.connect(
         sigc::track_obj([this]() { stickyControlsChanged.emit(); }, *this));
   }
   bool GetStickyFullscreenControls() const override
   {
      return lumetPrefs_.GetStickyFullscreenControls();
   }
   void SetStickyFullscreenControls(bool sticky) override
   {
      lumetPrefs_.SetStickyFullscreenControls(sticky);
   }
   // The user's own file first; what the host's layers say where it says nothing.
   void GetCycleVMKeys(utf::string &previous, utf::string &next) const override
   {
      prefs_.GetCycleVMKeys(previous, next);
      utf::string hostPrevious, hostNext;
      core_.GetCycleVMKeys(hostPrevious, hostNext);
      if (previous.empty()) {
         previous = hostPrevious;
      }
      if (next.empty()) {
         next = hostNext;
      }
   }
   utf::string GetMKSKeySequence() const override
   {
      utf::string s = prefs_.GetMKSKeySequence();
      return s.empty() ? core_.GetMKSKeySequence() : s;
   }
   utf::string ToScanCodeHotkey(const utf::string &hotkey) const override
   {
      return core_.ToScanCodeHotkey(hotkey);
   }

private:
   CorePrefs core_;
   cui::Prefs &prefs_;
   cui::LumetPrefs &lumetPrefs_;
};

Glib::ustring
Local(const char *literal)
{
   return cui::GetLocalString(literal);
}

} // namespace

std::unique_ptr<ViewPrefs>
NewCoreViewPrefs()
{
   // The program's preference objects once the start-up has made them; the core
   // library's layers before (and for a view without the program around it).
   if (cui::GetPrefs() != nullptr && cui::GetLumetPrefs() != nullptr) {
      return std::make_unique<AppPrefs>(*cui::GetPrefs(), *cui::GetLumetPrefs());
   }
   return std::make_unique<CorePrefs>();
}

Drawer::Drawer()
   : Gtk::Box(GTK_BOX(ViewAutoDrawer_New()))
{
}

View::View(ViewPrefs *prefs)
   : ownPrefs_(prefs == nullptr ? NewCoreViewPrefs() : nullptr),
     prefs_(prefs != nullptr ? prefs : ownPrefs_.get()),
     ownDlgMgr_(std::make_unique<OwnDlgMgr>()),
     toolbarBox(false, 0),
     contentBox(false, 0),
     mksAlignment(0.5, 0.5, 1.0, 1.0),
     toolbarHeightGroup(Gtk::SizeGroup::create(Gtk::SIZE_GROUP_VERTICAL)),
     toolbarWidthGroup(Gtk::SizeGroup::create(Gtk::SIZE_GROUP_HORIZONTAL)),
     actionGroup(Gtk::ActionGroup::create("WindowActions")),
     dlgMgr(ownDlgMgr_.get()),
     welcome(dlgMgr, actionGroup)
{
   drawer.show();
   ViewAutoDrawer_SetSlideDelay(drawer.gobj_drawer(), 300);
   ViewAutoDrawer_SetOverlapPixels(drawer.gobj_drawer(), GetHideFullscreenBar() ? 0 : 1);
   ViewAutoDrawer_SetNoOverlapPixels(drawer.gobj_drawer(), 0);

   contentBox.show();
   ViewOvBox_SetUnder(drawer.gobj_ovbox(), GTK_WIDGET(contentBox.gobj()));
   toolbarBox.show();
   ViewOvBox_SetOver(drawer.gobj_ovbox(), GTK_WIDGET(toolbarBox.gobj()));

   pack_start(drawer, true, true);

   splashImage = Gtk::manage(new Gtk::Image());
   splashImage->hide();
   contentBox.pack_start(*splashImage, true, true);

   Lumet *app = Lumet::sLumet;
   // The managed-VM look follows the primed VM, which the start-up chooses again with
   // SwitchStyle once it knows it.
   SwitchStyle(app != nullptr && app->remoteConsole ? STYLE_PLUGIN : STYLE_STANDARD);

   notebook.show();
   contentBox.pack_start(notebook, true, true);
   notebook.set_scrollable(false);
   notebook.set_show_border(false);
   notebook.set_show_tabs(false);

   welcome.show();
   notebook.insert_page(welcome, Local(MSGID(lumet.linux.welcome) "Welcome"), 0, false);

   welcome.openClicked.connect(sigc::mem_fun(openClicked, &sigc::signal<void>::emit));
   welcome.playClicked.connect(
      sigc::mem_fun(openPath, &sigc::signal<void, Glib::ustring>::emit));

   contentBox.pack_end(statusBar, false, false);
   statusBar.signal_style_changed().connect(
      sigc::mem_fun(*this, &View::OnStatusBarStyleChanged), true);

   ConnectActions();

   prefs_->stickyControlsChanged.connect(sigc::mem_fun(*this, &View::OnStickyControlsChanged));
   OnStickyControlsChanged();
   prefs_->lumetPrefsChanged.connect(sigc::mem_fun(*this, &View::OnDeviceBarChanged));

   SetViewMode(VIEW_MODE_WELCOME);
   UpdateChromeVisibility();

   auto *jobBox = Gtk::manage(new StatusContentBox());
   jobFrame.show();
   jobBox->add(jobFrame);
   jobBox->show();
   statusBar.pack_start(*jobBox, false, true);
   auto *spinnerBox = Gtk::manage(new StatusContentBox());
   spinnerFrame.show();
   spinnerBox->add(spinnerFrame);
   spinnerBox->show();
   statusBar.pack_start(*spinnerBox, false, true);
   for (StatusContentBox *box : {&notificationBox, &ledBox, &nqBox}) {
      box->show();
      statusBar.pack_end(*box, false, true);
   }

   prefs_->prefsChanged.connect(sigc::mem_fun(*this, &View::SetStatus));
   SetStatus();

   prefs_->GetCycleVMKeys(previousVMKey, nextVMKey);
   previousVMKey = prefs_->ToScanCodeHotkey(previousVMKey);
   nextVMKey = prefs_->ToScanCodeHotkey(nextVMKey);
}

View::~View()
{
   UpdateFitGuest();
   // The tool bars go after the action group: their children leaving must not reach it.
   extensionsToolbar = nullptr;
   extensionIdle_.disconnect();
   if (parentSetHook_ != 0) {
      g_signal_remove_emission_hook(g_signal_lookup("parent-set", GTK_TYPE_WIDGET),
                                    parentSetHook_);
   }
   for (sigc::connection &c : vmConnections_) {
      c.disconnect();
   }
   fitGuestConnection.disconnect();
   delete deviceNotifier;
   deviceNotifier = nullptr;
   // The per-VM widgets the view owns go with it as they go at a detachment.
   for (Gtk::Widget **w : {&jobMgr, &streamSpinner, &ledMgr}) {
      if (*w != nullptr) {
         if (Gtk::Container *parent = (*w)->get_parent()) {
            parent->remove(**w);
         }
         delete *w;
         *w = nullptr;
      }
   }
   if (mks != nullptr) {
      if (Gtk::Widget *scrolled = mks->GetScrolled(); scrolled->get_parent() != nullptr) {
         scrolled->get_parent()->remove(*scrolled);
      }
      delete mks;
      mks = nullptr;
   }
}

void
View::SetMKSPadding(unsigned int top, unsigned int bottom, unsigned int left,
                    unsigned int right)
{
   mksAlignment.set_padding(top, bottom, left, right);
}

void
View::AddWidget(Gtk::Widget *widget)
{
   auto *bar = dynamic_cast<Gtk::MenuBar *>(widget);
   auto *toolbar = dynamic_cast<Gtk::Toolbar *>(widget);
   if (bar == nullptr && toolbar == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kViewSource, kAddWidgetLine);
   }
   int n = ++widgetCount;
   toolbarBox.pack_start(*widget, n == 3, n == 3);
   toolbarHeightGroup->add_widget(*widget);

   if (bar != nullptr) {
      menuBar = bar;
      menuBar->show();
   } else {
      toolbar->set_icon_size(Gtk::ICON_SIZE_MENU);
      toolbar->hide();
      switch (n) {
      case 1:
         stickyToolbar = toolbar;
         toolbar->set_toolbar_style(Gtk::TOOLBAR_ICONS);
         toolbar->set_show_arrow(false);
         break;
      case 3:
         devicesToolbar = toolbar;
         toolbar->set_toolbar_style(Gtk::TOOLBAR_BOTH_HORIZ);
         toolbar->show();
         toolbarWidthGroup->add_widget(*toolbar);
         break;
      case 4:
         devicesDummyToolbar = toolbar;
         toolbar->set_toolbar_style(Gtk::TOOLBAR_BOTH_HORIZ);
         toolbar->set_show_arrow(false);
         toolbarWidthGroup->add_widget(*toolbar);
         OnDeviceBarChanged();
         break;
      case 5:
         extensionsToolbar = toolbar;
         toolbar->set_toolbar_style(Gtk::TOOLBAR_ICONS);
         toolbar->set_show_arrow(false);
         toolbar->signal_add().connect(sigc::mem_fun(*this, &View::OnExtensionChildChanged),
                                       true);
         // The UI manager inserts tool items without the container's add signal: their
         // parent-set tells that they arrived.
         if (parentSetHook_ == 0) {
            parentSetHook_ = g_signal_add_emission_hook(
               g_signal_lookup("parent-set", GTK_TYPE_WIDGET), 0, OnChildParentSet, this,
               nullptr);
         }
         toolbar->signal_remove().connect(
            sigc::mem_fun(*this, &View::OnExtensionChildChanged), true);
         OnShowExtensionBarChanged();
         break;
      case 6:
         wmToolbar = toolbar;
         toolbar->set_toolbar_style(Gtk::TOOLBAR_ICONS);
         toolbar->set_show_arrow(false);
         break;
      default:
         break;
      }
   }
   widgetAdded.emit();
}

void
View::OnStatusBarStyleChanged(const Glib::RefPtr<Gtk::Style> &)
{
   GtkShadowType shadow = GTK_SHADOW_IN;
   gtk_widget_style_get(GTK_WIDGET(statusBar.gobj()), "shadow-type", &shadow, nullptr);
   jobFrame.set_shadow_type(static_cast<Gtk::ShadowType>(shadow));
   spinnerFrame.set_shadow_type(static_cast<Gtk::ShadowType>(shadow));
}

void
View::OnDeviceBarChanged()
{
   if (devicesToolbar == nullptr || devicesDummyToolbar == nullptr) {
      return;
   }
   // Every later change of the preferences comes here again: the dummy bar left the
   // group at the first, and removing it once more is an error of GTK's.
   GtkSizeGroup *group = toolbarWidthGroup->gobj();
   if (g_slist_find(gtk_size_group_get_widgets(group), devicesDummyToolbar->gobj()) != nullptr) {
      toolbarWidthGroup->remove_widget(*devicesDummyToolbar);
   }
   devicesToolbar->set_show_arrow(false);
}

gboolean
View::OnChildParentSet(GSignalInvocationHint *, guint n, const GValue *params, gpointer data)
{
   auto *self = static_cast<View *>(data);
   if (n >= 1 && self->extensionsToolbar != nullptr) {
      auto *child = GTK_WIDGET(g_value_get_object(&params[0]));
      // The tool bar counts the item only once the insertion is over.
      if (gtk_widget_get_parent(child) == GTK_WIDGET(self->extensionsToolbar->gobj()) &&
          !self->extensionIdle_.connected()) {
         self->extensionIdle_ = Glib::signal_idle().connect([self]() {
            self->OnShowExtensionBarChanged();
            return false;
         });
      }
   }
   return TRUE;
}

void
View::OnShowExtensionBarChanged()
{
   if (extensionsToolbar == nullptr) {
      return;
   }
   // The UI manager bounds the definition's placeholder with separators of its own;
   // they are no items of the bar. Its own spinner is one: shown from two more on.
   int items = 0;
   for (int i = 0, n = extensionsToolbar->get_n_items(); i < n; i++) {
      if (!GTK_IS_SEPARATOR_TOOL_ITEM(extensionsToolbar->get_nth_item(i)->gobj())) {
         items++;
      }
   }
   bool show = items > 2;
   if (Glib::RefPtr<Gtk::Action> spinner = actionGroup->get_action("Spinner")) {
      spinner->set_visible(!show);
   }
   if (vm != nullptr) {
      if (Glib::RefPtr<Gtk::Action> own = vm->GetSpinnerAction()) {
         own->set_visible(!show);
      }
   }
   extensionsToolbar->property_visible() = show;
}

void
View::UpdateFitGuest()
{
   if (mayFitGuest && vm != nullptr && vm->GetCanFitGuest()) {
      vm->UiFitGuest();
   }
}

void
View::SetVM(ViewVM *newVM)
{
   if (vm != nullptr) {
      Detach();
   }
   if (newVM != nullptr) {
      Attach(newVM);
   }
}

void
View::Detach()
{
   fitGuestConnection.disconnect();
   for (sigc::connection &c : vmConnections_) {
      c.disconnect();
   }
   vmConnections_.clear();

   if (jobMgr != nullptr) {
      jobFrame.remove();
      delete jobMgr;
      jobMgr = nullptr;
   }
   if (streamSpinner != nullptr) {
      spinnerFrame.remove();
      delete streamSpinner;
      streamSpinner = nullptr;
   }
   if (notificationItem != nullptr) {
      notificationBox.remove(*notificationItem);
      notificationItem = nullptr;
   }
   if (ledMgr != nullptr) {
      ledBox.remove(*ledMgr);
      delete ledMgr;
      ledMgr = nullptr;
   }
   // Right after the LED widget it points at: no turn of the main loop comes between.
   delete deviceNotifier;
   deviceNotifier = nullptr;
   if (nqEventBox != nullptr) {
      nqBox.remove(*nqEventBox);   // managed: it goes, with the icon in it
      nqEventBox = nullptr;
      nqImage = nullptr;
   }
   // Pages 3 and 2 are managed and go with their removal.
   for (int page : {3, 2}) {
      if (notebook.get_n_pages() > page) {
         notebook.remove_page(page);
      }
   }
   tuvexPane = nullptr;
   applianceView = nullptr;
   if (viewMode != VIEW_MODE_KIOSK && mksAlignment.get_parent() != nullptr) {
      notebook.remove_page(mksAlignment);
   }
   if (mks != nullptr) {
      if (mksAlignment.get_child() != nullptr) {
         mksAlignment.remove();
      }
      delete mks;
      mks = nullptr;
   }
   vm = nullptr;
   vmChanged.emit();
}

void
View::Attach(ViewVM *newVM)
{
   vm = newVM;
   Lumet *app = Lumet::sLumet;
   mks = vm->NewConsole();

   jobMgr = vm->MakeJobWidget();
   jobMgr->show();
   jobFrame.add(*jobMgr);

   streamSpinner = vm->MakeStreamSpinner();
   spinnerFrame.add(*streamSpinner);

   ledMgr = vm->MakeLedWidget(app != nullptr ? app->uiManager : Glib::RefPtr<Gtk::UIManager>());
   ledMgr->show();
   ledBox.add(*ledMgr);

   deviceNotifier = new lui::RemovableDeviceNotifier(*vm, *ledMgr);

   notificationItem = vm->GetNotificationItem();
   if (notificationItem != nullptr) {
      notificationItem->show();
      notificationBox.add(*notificationItem);
   }
   vm->SetNotificationPopupsVisible(true);

   if (vm->IsManagedVM()) {
      nqEventBox = Gtk::manage(new Gtk::EventBox());
      nqEventBox->signal_button_press_event().connect(
         sigc::mem_fun(*this, &View::OnNQIconButtonPress), true);
      nqEventBox->signal_button_release_event().connect(
         sigc::mem_fun(*this, &View::OnNQIconButtonRelease), true);
      nqEventBox->show();
      nqBox.add(*nqEventBox);
      nqImage = Gtk::manage(new Gtk::Image());
      nqEventBox->add(*nqImage);
      vmConnections_.push_back(vm->nqChanged.connect(sigc::mem_fun(*this, &View::OnNQChanged)));
      OnNQChanged();
   }

   vmConnections_.push_back(
      mks->GrabStateChanged().connect(sigc::mem_fun(*this, &View::OnGrabStateChanged)));
   OnGrabStateChanged();

   kioskKey = vm->GetKioskHotkey();
   if (!kioskKey.empty()) {
      kioskKey = prefs_->ToScanCodeHotkey(kioskKey);
      ViewConsole *console = mks;
      vmConnections_.push_back(
         vm->stateChanged.connect([console]() { console->SetAllowKeyboardUngrab(false); }));
   }

   vmConnections_.push_back(
      mks->HookedKeyPressed().connect(sigc::mem_fun(*this, &View::OnMKSHookedKeyPressed)));

   mks->SetHookedKeys(cui::Format("%s; %s; %s; %s", mks->GetFullScreenKey(), previousVMKey,
                                  nextVMKey, kioskKey));

   if (mksAlignment.get_parent() == nullptr) {
      // In kiosk mode the page stayed from the last VM: it is reused, not inserted again.
      mksAlignment.show();
      notebook.insert_page(mksAlignment, Glib::ustring(), 1, false);
   }
   Gtk::Widget *scrolled = mks->GetScrolled();
   scrolled->show();
   mksAlignment.add(*scrolled);

   applianceView = vm->MakeApplianceView();
   applianceView->show();
   notebook.insert_page(*applianceView, Local(MSGID(lumet.linux.appliance) "Appliance"), 2,
                        false);
   tuvexPane = vm->MakeTuvexPane();
   tuvexPane->show();
   notebook.insert_page(*tuvexPane, Local(MSGID(lumet.linux.tuvex) "Tuvex"), 3, false);

   vmConnections_.push_back(
      vm->tuvexChanged.connect(sigc::mem_fun(*this, &View::OnTuvexChanged)));
   OnTuvexChanged();

   UpdateChromeVisibility();

   for (sigc::signal<void> *s : {&vm->stateChanged, &vm->changed, &vm->guestChanged}) {
      vmConnections_.push_back(s->connect(sigc::mem_fun(*this, &View::SetActionState)));
   }
   SetActionState();

   ShowVM();

   fitGuestConnection = vm->fitChanged.connect(sigc::mem_fun(*this, &View::UpdateFitGuest));
   vmConnections_.push_back(
      mks->ScrolledChanged().connect(sigc::mem_fun(*this, &View::UpdateFitGuest)));
   UpdateFitGuest();

   vmConnections_.push_back(vm->alwaysApplianceViewChanged.connect(
      sigc::mem_fun(*this, &View::OnAlwaysApplianceViewChanged)));
   vmConnections_.push_back(vm->hideFullscreenBarChanged.connect(
      sigc::mem_fun(*this, &View::OnHideFullscreenBarChanged)));
   OnHideFullscreenBarChanged();

   vmConnections_.push_back(
      vm->goingAway.connect(sigc::bind(sigc::mem_fun(*this, &View::SetVM), static_cast<ViewVM *>(nullptr))));

   vmChanged.emit();
}

} // namespace lumet
