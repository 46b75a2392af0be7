/*
 * lumet::Welcome: the welcome page, the main view's notebook page 0. It offers opening
 * a VM (the "VMOpenAction" action and its button) and playing one of the recently used
 * VMs (the "VMPlayAction" action, on the selected row of its list); both only ask, by
 * their request signals, and the view passes the requests on. Its actions live in the
 * action group it is given (the view's).
 */
#ifndef LUMET_VIEW_WELCOME_H
#define LUMET_VIEW_WELCOME_H

#include <gtkmm/actiongroup.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/liststore.h>
#include <gtkmm/treeview.h>

namespace lumet {

class ViewDlgMgr;

class Welcome : public Gtk::VBox {
public:
   enum Style { STYLE_STANDARD = 1, STYLE_QUV = 2 };

   Welcome(ViewDlgMgr *dlgMgr, const Glib::RefPtr<Gtk::ActionGroup> &group);
   ~Welcome() override;

   void SwitchStyle(int style);
   void SetOpenControlsSensitive(bool sensitive);
   void SetDlgMgr(ViewDlgMgr *dlgMgr) { dlgMgr_ = dlgMgr; }
   // Adds a VM to the recent list (most recent first).
   void AddRecent(const Glib::ustring &path);

   sigc::signal<void> openRequested;
   sigc::signal<void, Glib::ustring> openPathRequested;

private:
   struct Columns : Gtk::TreeModelColumnRecord {
      Columns() { add(path); }
      Gtk::TreeModelColumn<Glib::ustring> path;
   };
   void UpdatePlaySensitive();
   void OnPlay();

   ViewDlgMgr *dlgMgr_;
   int style_ = STYLE_STANDARD;
   bool openSensitive_ = true;
   Columns columns_;
   Glib::RefPtr<Gtk::ListStore> recentStore_;
   Glib::RefPtr<Gtk::Action> openAction_, playAction_;
   Gtk::Label title_;
   Gtk::Button openButton_, playButton_;
   Gtk::TreeView recentView_;
   Gtk::HBox buttons_;
};

} // namespace lumet

#endif
