/*
 * lui::RecentMgr: the recently used VMs from GTK's recent-files store of the user: the
 * "file://" entries whose path ends in ".kyrn", most recently used first. GetVMs hands
 * them to its slot later, from the main loop; the manager object may be gone by then.
 */
#ifndef RODEVIVEROZ_LUI_RECENT_MGR_H
#define RODEVIVEROZ_LUI_RECENT_MGR_H

#include <gtkmm/recentinfo.h>
#include <sigc++/sigc++.h>

#include <list>

namespace lui {

class RecentMgr {
public:
   using VMList = std::list<Glib::RefPtr<Gtk::RecentInfo>>;

   void GetVMs(const sigc::slot<void, VMList> &done);
};

} // namespace lui

#endif
