/*
 * lui::NotificationMgr: the notices of one VM for its user. Add keeps a notice in the
 * VM's message log (the newest kMaxNotices), shows the count on the status-bar item and,
 * while pop-ups are visible, shows the notice in a small pop-up window beside that item
 * for a few seconds (a click closes it). ShowMessageLog presents the log as a dialog,
 * one at a time. The notice texts are shown as plain text, never as markup. The manager
 * owns its item and windows; everything runs on the GTK main loop.
 */
#ifndef RODEVIVEROZ_LUI_NOTIFICATION_MGR_H
#define RODEVIVEROZ_LUI_NOTIFICATION_MGR_H

#include <gtkmm/dialog.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <sigc++/sigc++.h>

#include <deque>
#include <memory>

#include "luiBalloon.h"
#include "utfString.h"

namespace lui {

class NotificationMgr : public sigc::trackable {
public:
   static constexpr size_t kMaxNotices = 200;
   // How long a pop-up stays.
   static constexpr unsigned kPopupMs = 6000;

   struct Notice {
      int type = 0;
      utf::string heading;
      utf::string text;
   };

   // title: the log dialog's title.
   explicit NotificationMgr(const utf::string &title);
   ~NotificationMgr();

   // number and sticky are the caller's own tags, kept with nothing else to do here.
   void Add(int type, const utf::string &heading, const utf::string &text, int number = 0,
            bool sticky = true);
   Gtk::Widget *GetStatusBarItem() { return &item_; }
   void SetPopupsVisible(bool visible);
   void ShowMessageLog();

   const std::deque<Notice> &GetNotices() const { return notices_; }
   // The pop-up showing now, or null; the log dialog, or null.
   Gtk::Window *GetPopup() { return popup_.GetShown(); }
   Gtk::Dialog *GetMessageLog() { return log_.get(); }

private:
   void UpdateItem();
   void ShowPopup(const Notice &n);
   void HidePopup();
   void FillLog();

   utf::string title_;
   std::deque<Notice> notices_;
   Gtk::EventBox item_;
   Gtk::Label count_;
   bool popupsVisible_ = false;
   Balloon popup_;
   std::unique_ptr<Gtk::Dialog> log_;
};

} // namespace lui

#endif
