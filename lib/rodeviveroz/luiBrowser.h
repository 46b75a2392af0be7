/*
 * lui::Browser: opens a URL in the user's web browser, the program named by $BROWSER or
 * else xdg-open. The URL is handed over as the program's one argument (no shell sees
 * it); the program is not waited for. When nothing can be started (no such program, or
 * the launcher ends with a failure because it found no browser) the user is told in an
 * error dialog over the parent.
 */
#ifndef RODEVIVEROZ_LUI_BROWSER_H
#define RODEVIVEROZ_LUI_BROWSER_H

#include <gtkmm/window.h>

#include "utfString.h"

namespace lui {
namespace Browser {

// parent (may be null) is the window the browser opens for; false when nothing started.
bool OpenURL(Gtk::Window *parent, const utf::string &url, bool inNewWindow);

} // namespace Browser
} // namespace lui

#endif
