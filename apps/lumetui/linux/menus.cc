#include "menus.h"

namespace lumet {
namespace menus {

const char *
StickyUI()
{
   return "<ui>"
          "  <toolbar name='Sticky'>"
          "    <toolitem action='Stick'/>"
          "  </toolbar>"
          "</ui>";
}

#define LUMET_DEVICES_MENU                            \
   "    <menu name='Devices' action='DeviceMenu'>"    \
   "      <placeholder name='Removable'/>"            \
   "      <separator/>"                               \
   "      <placeholder name='Usb'/>"                  \
   "    </menu>"

const char *
MenuBarUI(bool reduced)
{
   static const char full[] =
      "<ui>"
      "  <menubar>"
      "    <menu name='Quv' action='QuvMenu'>"
      "      <menuitem name='Help' action='Help'/>"
      "      <menuitem name='Upgrade' action='Upgrade'/>"
      "      <menuitem name='About' action='About'/>"
      "      <separator/>"
      "      <menuitem name='ConsoleView' action='ConsoleView'/>"
      "      <menuitem name='ApplianceView' action='ApplianceView'/>"
      "      <menuitem name='TuvexView' action='TuvexView'/>"
      "      <separator/>"
      "      <menuitem name='Preferences' action='Preferences'/>"
      "      <menuitem name='Shared Folders' action='FolderSettings'/>"
      "      <separator/>"
      "      <menuitem name='Change Password' action='ChangePassword'/>"
      "      <menu name='Snapshot' action='SnapshotMenu'/>"
      "      <menu name='Troubleshoot' action='TroubleshootMenu'>"
      "        <menu name='AdminTools' action='AdminTools'/>"
      "      </menu>"
      "      <separator/>"
      "      <placeholder name='ExtHolder'/>"
      "      <separator/>"
      "      <menuitem name='Work Offline' action='WorkOffline'/>"
      "      <menuitem name='Quit' action='Quit'/>"
      "    </menu>"
      LUMET_DEVICES_MENU
      "  </menubar>"
      "</ui>";
   static const char small[] =
      "<ui>"
      "  <menubar>"
      "    <menu name='Quv' action='QuvMenu'>"
      "      <menuitem name='About' action='About'/>"
      "      <separator/>"
      "      <menu name='Troubleshoot' action='TroubleshootMenu'/>"
      "      <separator/>"
      "      <menuitem name='Quit' action='Quit'/>"
      "    </menu>"
      LUMET_DEVICES_MENU
      "  </menubar>"
      "</ui>";
   return reduced ? small : full;
}

#undef LUMET_DEVICES_MENU

#define LUMET_DEVICE_ITEMS                            \
   "    <toolitem name='PreviousVM' action='PreviousVM'/>" \
   "    <toolitem name='NextVM' action='NextVM'/>"    \
   "    <toolitem name='AddMonitor' action='AddMonitor'/>" \
   "    <placeholder name='Removable'/>"              \
   "    <placeholder name='Usb'/>"                    \
   "    <toolitem name='Spinner' action='Spinner'/>"

const char *
ToolbarsUI()
{
   return "<ui>"
          "  <toolbar name='Devices'>" LUMET_DEVICE_ITEMS "  </toolbar>"
          "  <toolbar name='DevicesDummy'>" LUMET_DEVICE_ITEMS "  </toolbar>"
          "  <toolbar name='Extensions'>"
          "    <placeholder name='ExtHolder'/>"
          "    <toolitem name='Spinner' action='ExtensionsSpinner'/>"
          "  </toolbar>"
          "  <toolbar name='WM'>"
          "    <toolitem name='Iconify' action='Iconify'/>"
          "    <toolitem name='Fullscreen' action='Fullscreen'/>"
          "    <toolitem name='Delete' action='Delete'/>"
          "  </toolbar>"
          "  <accelerator name='Grab' action='Grab'/>"
          "  <accelerator name='Fullscreen' action='Fullscreen'/>"
          "  <accelerator name='Stick' action='Stick'/>"
          "</ui>";
}

#undef LUMET_DEVICE_ITEMS

} // namespace menus
} // namespace lumet
