/*
 * The start-up's view, window and dialog host made of the GUI's own classes: the main
 * view (lumet::View) seen both as the start-up's ShellView and as the window's
 * WindowView, inside the main window (lumet::Window). The window's own dialog manager
 * takes the cui dialogs; the plain GTK dialogs of the start-up (About, Preferences, the
 * chooser, errors) go to a plain host parented to that window.
 */
#ifndef LUMET_SHELL_H
#define LUMET_SHELL_H

#include "shellSeam.h"

namespace lumet {

ShellFactory GetShellFactory();

} // namespace lumet

#endif
