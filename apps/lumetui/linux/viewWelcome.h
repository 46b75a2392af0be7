/*
 * lumet::Welcome: the start page, the main view's notebook page 0, shown while no VM is
 * open. It offers the commands (open a VM, download an appliance from the web), the
 * recently used VMs with Play, and the featured appliance that its BrisalMgr keeps. It
 * opens nothing itself: Open emits openClicked, Play (or a double click on a row) emits
 * playClicked with the chosen VM's path, and the view passes both on. Its actions live
 * in the action group it is given (the view's); the page lives as long as the view.
 */
#ifndef LUMET_VIEW_WELCOME_H
#define LUMET_VIEW_WELCOME_H

#include <gtkmm/actiongroup.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/liststore.h>
#include <gtkmm/recentinfo.h>
#include <gtkmm/stockid.h>
#include <gtkmm/textview.h>
#include <gtkmm/treeview.h>

#include <list>

#include "brisalMgr.h"
#include "luiSummaryAction.h"
#include "widgoPageParts.h"

namespace lumet {

class ViewDlgMgr;

class Welcome : public view::BaseBGBox {
public:
   enum Style { STYLE_NONE = 0, STYLE_STANDARD = 1, STYLE_QUV = 2 };

   Welcome(ViewDlgMgr *dlgMgr, const Glib::RefPtr<Gtk::ActionGroup> &group);
   ~Welcome() override;

   void SwitchStyle(int style);
   void SetOpenControlsSensitive(bool sensitive);
   void SetDlgMgr(ViewDlgMgr *dlgMgr) { dlgMgr_ = dlgMgr; }

   sigc::signal<void> openClicked;
   // The path of the chosen recent VM.
   sigc::signal<void, Glib::ustring> playClicked;

private:
   struct Columns : Gtk::TreeModelColumnRecord {
      Columns()
      {
         add(icon);
         add(displayName);
         add(uri);
      }
      Gtk::TreeModelColumn<Gtk::StockID> icon;
      Gtk::TreeModelColumn<Glib::ustring> displayName;
      Gtk::TreeModelColumn<Glib::ustring> uri;
   };

   void OnDownloadActivate();
   void OnBrisalDownloadActivate();
   void OnGetRecentVMsDone(std::list<Glib::RefPtr<Gtk::RecentInfo>> vms);
   void OnRecentSelectionChanged();
   void OnPlayActivate();
   void OnBrisalContentChanged();
   void OpenInBrowser(const utf::string &url);
   bool HasSelection();

   Columns columns_;
   ViewDlgMgr *dlgMgr_;
   Gtk::Button openButton_;
   Gtk::VBox recentSection_;
   Glib::RefPtr<Gtk::ListStore> recentStore_;
   Gtk::TreeView *recentList_ = nullptr;
   Gtk::Button playButton_;
   common::BrisalMgr brisalMgr_;
   Gtk::VBox featuredSection_;
   Gtk::Image featuredImage_;
   Gtk::TextView featuredText_;
   Gtk::VBox *normalStrip_ = nullptr;
   Gtk::VBox *managedStrip_ = nullptr;
   int style_ = STYLE_NONE;
   Glib::RefPtr<Gtk::Action> openAction_, playAction_;
};

} // namespace lumet

#endif
