/*
 * What the seamless-window helper takes from the UI class library beside the transport:
 * the product's library directory (the "libdir" preference) that its programs are
 * started from, the helper daemon's socket path, the client's connect-or-start of a
 * companion daemon, the EWMH work area of one monitor, and the two images the launcher
 * draws. Everything runs on the GTK main loop; the pixbufs returned are new references
 * of the caller's.
 */
#ifndef RODEVIVEROZ_LUI_TUVEX_SUPPORT_H
#define RODEVIVEROZ_LUI_TUVEX_SUPPORT_H

#include <gdkmm/pixbuf.h>
#include <gdkmm/rectangle.h>
#include <gdkmm/screen.h>
#include <gtkmm/enums.h>
#include <sigc++/sigc++.h>

#include <vector>

#include "cuiError.h"
#include "cuiIpc.h"
#include "utfString.h"

namespace lui {

namespace Utils {

// The "libdir" preference, "/usr/lib/zorvik" by default.
utf::string GetLibDir();

} // namespace Utils

namespace ipc {

namespace TuvexHelper {

// "tuvex-helper-<display>" in the user's private (0700) temporary directory: only the
// user can push command lines through it into a guest. Empty when there is no such
// directory.
utf::string GetDaemonSocketPath();

} // namespace TuvexHelper

/*
 * Connects cnx to the daemon at socketPath. When nobody answers, starts program with
 * argv (detached, in the current directory) and tries again, a bounded number of times,
 * from the main loop. Exactly one of the callbacks runs, from the main loop; onError
 * gets the reason. Give up by destroying the returned connection before it fires.
 */
sigc::connection ConnectToDaemon(ClientConnection &cnx, const utf::string &socketPath,
                                 const utf::string &program,
                                 const std::vector<std::string> &argv,
                                 const sigc::slot<void, const cui::Error &> &onError,
                                 const sigc::slot<void> &onConnected);

} // namespace ipc

namespace XUtils {

// The monitor's geometry clipped to the desktop's _NET_WORKAREA (the whole monitor when
// the window manager gives none, or the clip leaves nothing).
Gdk::Rectangle GetMonitorWorkArea(const Glib::RefPtr<Gdk::Screen> &screen, int monitor);

} // namespace XUtils

namespace pixbuf {

enum Image { sVm, sWmPin };

// The image drawn at the pixel size of the GTK icon size.
Glib::RefPtr<Gdk::Pixbuf> Get(Image image, Gtk::IconSize size);

} // namespace pixbuf

} // namespace lui

#endif
