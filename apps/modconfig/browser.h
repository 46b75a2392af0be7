/*
 * The help browser: picks the user's web browser, starts it through the shell, and
 * gives its processes the loader and GTK variables of whoever started the tool (saved
 * as "ZORVIK_" + name: "1" and the value, or "0" for unset). The tool's other children
 * keep the tool's own environment.
 */
#ifndef MODCONFIG_BROWSER_H
#define MODCONFIG_BROWSER_H

#include <string>

#include <glibmm/ustring.h>

namespace modconfig {

/* Child setup of the browser spawns: puts the saved variables back. */
void RestoreEnvironment();
/* Chooses the browser command and whether it takes -remote first. */
void DetectBrowser();
/* Opens the URL in the browser, or says in an error box that there is none. */
void OpenURL(const Glib::ustring &url);
/* Opens the page below the product's library directory. */
void OpenHelp(const std::string &path);

} // namespace modconfig

#endif /* MODCONFIG_BROWSER_H */
