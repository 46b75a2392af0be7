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

#include <gtkmm/actiongroup.h>
#include <gtkmm/iconfactory.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/window.h>

#include <string>

#include "utfString.h"

namespace cui {
class DlgMgr;
}

namespace lui {
namespace Utils {

void InitUtils();
// Removes "<prefix>*.log" files of the safe temporary directory, except the open log
// and files another process still holds locked: only logs of programs that are gone.
void CleanTmpLogs(const std::string &prefix);
// Holds a lock on the program's own open log for as long as it runs (until
// ReleaseLogLock), so that the CleanTmpLogs of a program started later leaves it.
void HoldLogLock();
void ReleaseLogLock();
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
// The same for the dialogs of dlgMgr.
void OpenHelp(cui::DlgMgr *dlgMgr, const utf::string &topic);


// The stock icon of a device kind (floppy, CD/DVD, network, others), in its connected or
// disconnected form; the disconnected form is the connected one greyed.
Gtk::StockID GetDeviceIcon(int type, bool notConnected);   // type: a cui::DeviceType
// The icon name of a USB device in its connected or disconnected form.
Glib::ustring GetUSBDeviceIconName(const utf::string &name, bool notConnected);
// The text with every underscore doubled, so that a label shows it and makes no mnemonic.
utf::string EscapeUnderscoresForLabel(const utf::string &text);
// A hot key as policies and preferences write it ("<virtual key>,<modifiers>", each
// decimal or 0x-hexadecimal) in the form the console hooks keys by: "<key code>,
// <modifiers>" as the console reports a hooked key pressed ("%#x,%#x"), the modifier
// bits unchanged. Empty for an empty text, a malformed one or a key the keyboard map
// has no code for (nothing can then be hooked).
utf::string VirtualHotkeyToScanCodeHotkey(const utf::string &hotkey);
// Removes every action of the group.
void ClearActionGroup(const Glib::RefPtr<Gtk::ActionGroup> &group);

} // namespace Utils
} // namespace lui

#endif
