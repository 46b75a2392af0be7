// The recent VMs: GTK keeps one store per user; only local configuration files count.
#include "luiRecentMgr.h"

#include <glibmm/fileutils.h>
#include <glib/gstdio.h>
#include <glibmm/convert.h>
#include <glibmm/miscutils.h>
#include <gtk/gtk.h>
#include <gtkmm/recentmanager.h>

#include <algorithm>
#include <vector>

#include "cuiSlots.h"

namespace lui {

namespace {

bool
IsLocalVM(const Glib::RefPtr<Gtk::RecentInfo> &info)
{
   Glib::ustring uri = info->get_uri();
   return uri.compare(0, 7, "file://") == 0 && uri.size() > 12 &&
          uri.compare(uri.size() - 5, 5, ".kyrn") == 0;
}

time_t
LastUse(const Glib::RefPtr<Gtk::RecentInfo> &info)
{
   return std::max(info->get_modified(), info->get_visited());
}

} // namespace

void
RecentMgr::GetVMs(const sigc::slot<void, VMList> &done)
{
   std::vector<Glib::RefPtr<Gtk::RecentInfo>> items;
   // Without a store GTK's manager would try to write an empty one into the home
   // folder; nothing to read means nothing to list.
   if (!Glib::file_test(Glib::build_filename(Glib::get_user_data_dir(), "recently-used.xbel"),
                        Glib::FILE_TEST_EXISTS)) {
      cui::PostToMainLoop(sigc::bind(done, VMList()));
      return;
   }
   // The list of the C call: gtkmm's own copy of it keeps a reference to every entry
   // that nothing releases.
   GList *all = gtk_recent_manager_get_items(Gtk::RecentManager::get_default()->gobj());
   for (GList *node = all; node != nullptr; node = node->next) {
      Glib::RefPtr<Gtk::RecentInfo> info =
         Glib::wrap(static_cast<GtkRecentInfo *>(node->data), false);
      if (IsLocalVM(info)) {
         items.push_back(info);
      }
   }
   g_list_free(all);
   std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) {
      return LastUse(a) > LastUse(b);
   });
   VMList list(items.begin(), items.end());
   cui::PostToMainLoop(sigc::bind(done, list));
}

bool
RecentMgr::AddVM(const Glib::ustring &name, const std::string &path)
{
   std::string absolute =
      Glib::path_is_absolute(path) ? path : Glib::build_filename(Glib::get_current_dir(), path);
   std::string uri;
   try {
      uri = Glib::filename_to_uri(absolute);
   } catch (const Glib::Error &) {
      return false;
   }
   // GTK writes its store into the user's data folder, which a fresh account lacks.
   g_mkdir_with_parents(Glib::get_user_data_dir().c_str(), 0700);
   Gtk::RecentManager::Data data;
   data.display_name = name;
   data.mime_type = "application/x-zorvik-kyrn";
   data.app_name = Glib::get_application_name();
   data.app_exec = Glib::get_prgname() + " %f";
   return Gtk::RecentManager::get_default()->add_item(uri, data);
}

} // namespace lui
