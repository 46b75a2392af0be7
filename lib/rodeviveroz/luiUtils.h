/*
 * lui::Utils: the process-wide services a GTK program of this system sets up once at
 * start: stale temporary logs removed, GLib's messages routed into the process log,
 * message catalogs for the user's language, the icon factory and theme that stock and
 * themed icons are looked up in, and the accessibility bridge. The icon objects given to
 * SetIconFactory and SetIconTheme are kept (shared) for the life of the process.
 * OpenHelp shows a help topic's page in the user's web browser (luiHelp.cc).
 */
#ifndef RODEVIVEROZ_LUI_UTILS_H
#define RODEVIVEROZ_LUI_UTILS_H

#include <gtkmm/iconfactory.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/window.h>

#include <string>

namespace lui {
namespace Utils {

void InitUtils();
// Removes "<prefix>*.log" files of the safe temporary directory, except the open log
// and files another process still holds locked.
void CleanTmpLogs(const std::string &prefix);
void IntegrateGLibLogging();
void InitLocalization();
void SetIconFactory(const Glib::RefPtr<Gtk::IconFactory> &factory);
Glib::RefPtr<Gtk::IconFactory> GetIconFactory();
void SetIconTheme(const Glib::RefPtr<Gtk::IconTheme> &theme);
Glib::RefPtr<Gtk::IconTheme> GetIconTheme();
void RegisterStockIcons();
void InitAccessibility();
// The page of a help topic (an empty topic: the help's index) in the browser, for the
// window parent (may be null); false when no browser started.
bool OpenHelp(Gtk::Window *parent, const std::string &topic);

} // namespace Utils
} // namespace lui

#endif
