/*
 * The application's three UI-manager definitions, added in this order: the "Sticky"
 * tool bar, the menu bar (full, or reduced for the remote-console plug-in), and the
 * tool bars with the accelerators. Their element names are the paths other classes
 * merge into ("/menubar/Quv/Snapshot/", "/ui/menubar/ExtHolder/", "/Devices/Usb" ...).
 */
#ifndef LUMET_MENUS_H
#define LUMET_MENUS_H

namespace lumet {
namespace menus {

const char *StickyUI();
const char *MenuBarUI(bool reduced);
const char *ToolbarsUI();

} // namespace menus
} // namespace lumet

#endif
