/*
 * What the start-up asks of the main view, the main window and the dialog manager,
 * which are classes of their own (lumet::View, lumet::Window, lui::DlgMgr): the
 * application object reaches them only through these interfaces, made by the factory it
 * is given, so that the start-up does not depend on how they are built.
 *
 * The view and window are GTK widgets owned by their containers; the application keeps
 * plain pointers. A dialog handed to AddManagedDlg belongs to the dialog host from then on
 * and is deleted once it hides.
 */
#ifndef LUMET_SHELL_SEAM_H
#define LUMET_SHELL_SEAM_H

#include <gtkmm/actiongroup.h>
#include <gtkmm/dialog.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <sigc++/sigc++.h>

#include <functional>

#include "utfString.h"

namespace lumet {

class VM;

class DialogHost {
public:
   virtual ~DialogHost() = default;
   virtual void AddManagedDlg(Gtk::Dialog *dlg) = 0;
   virtual void Present(Gtk::Dialog *dlg) = 0;
   virtual void NewError(const utf::string &text, const utf::string &detail) = 0;
   // The window dialogs are parented to, or null.
   virtual Gtk::Window *GetParent() = 0;
};

class ShellView {
public:
   virtual ~ShellView() = default;
   virtual Gtk::Widget &GetWidget() = 0;
   virtual Glib::RefPtr<Gtk::ActionGroup> GetActionGroup() = 0;
   // Every widget the UI manager makes (menu bar, tool bars), in order of arrival.
   virtual void AddWidget(Gtk::Widget *widget) = 0;
   virtual void SetChromeVisible(bool visible) = 0;
   virtual void SetSplashMode() = 0;
   // 0 standard, 1 plug-in, 2 managed-VM look.
   virtual void SwitchStyle(int style) = 0;
   // The VM the view and its window show from now on (its console, status, menus), or
   // none (nullptr): the welcome page again. The VM outlives its showing: it is set to
   // nullptr before the VM object goes.
   virtual void ShowVM(VM *vm) = 0;

   sigc::signal<void> openClicked;
   sigc::signal<void, utf::string> openPath;
};

class ShellWindow : public DialogHost {
public:
   virtual Gtk::Window &GetWindow() = 0;
   virtual Glib::RefPtr<Gtk::ActionGroup> GetActionGroup() = 0;
};

struct ShellFactory {
   std::function<ShellView *()> makeView;
   std::function<ShellWindow *(ShellView *view, int startMode)> makeWindow;
   // The dialog manager of embedded mode, where there is no window.
   std::function<DialogHost *()> makeDialogHost;
};

// A host of plain GTK dialogs made transient for parent (none when null); it deletes
// the dialogs it still holds when it goes.
DialogHost *NewBasicDialogHost(Gtk::Window *parent);
// The same, transient for what parentOf gives when a dialog comes (none when null).
DialogHost *NewBasicDialogHost(std::function<Gtk::Window *()> parentOf);

} // namespace lumet

#endif
