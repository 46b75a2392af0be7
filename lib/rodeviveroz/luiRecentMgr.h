/*
 * lui::RecentMgr: the recently used VMs from GTK's recent-files store of the user: the
 * "file://" entries whose path ends in ".kyrn", most recently used first. GetVMs hands
 * them to its slot later, from the main loop; the manager object may be gone by then.
 * AddVM records a VM just opened (GTK writes the store shortly after, from the main
 * loop), making the user's data folder when it is missing.
 */
#ifndef RODEVIVEROZ_LUI_RECENT_MGR_H
#define RODEVIVEROZ_LUI_RECENT_MGR_H

#include <gtkmm/recentinfo.h>
#include <sigc++/sigc++.h>

#include <list>
#include <string>

namespace lui {

class RecentMgr {
public:
   using VMList = std::list<Glib::RefPtr<Gtk::RecentInfo>>;

   void GetVMs(const sigc::slot<void, VMList> &done);
   // name: what the list shows; path: the configuration file (relative to the current
   // folder when not absolute). False when the store refused it.
   bool AddVM(const Glib::ustring &name, const std::string &path);
};

} // namespace lui

#endif
