#include "prefs.h"

#include <glibmm/miscutils.h>

#include <unistd.h>

#include <cstdlib>

#include "launcherWindow.h"
#include "log.h"
#include "msg.h"

namespace tuvexHelper {

Prefs::Prefs()
   : dict_(Dictionary_Create()),
     path_(Glib::build_filename(Glib::get_home_dir(), ".zorvik", "tuvex-helper.conf"))
{
}

Prefs::~Prefs()
{
   Dictionary_Free(dict_);
}

void
Prefs::Load(LauncherWindow &window)
{
   if (!Dictionary_Load(dict_, path_.c_str(), DICT_LEVEL_FILE)) {
      Msg_Reset(FALSE);
      Log("Failed to load prefs from %s\n", path_.c_str());
      unreadable_ = access(path_.c_str(), F_OK) == 0;
      return;
   }
   unreadable_ = false;
   char *text = Dict_GetString(dict_, "", "tuvexHelper.positionMode");
   PositionMode mode = StringToMode(text != nullptr ? text : "");
   free(text);
   int monitor = -1;
   if (mode == FLOATING) {
      int x = Dict_GetLong(dict_, -1, "tuvexHelper.positionX");
      int y = Dict_GetLong(dict_, -1, "tuvexHelper.positionY");
      if (x < 0 || y < 0) {
         mode = TOP_LEFT;
      } else {
         window.move(x, y);
      }
   } else {
      monitor = Dict_GetLong(dict_, -1, "tuvexHelper.monitorNumber");
   }
   window.SetPosition(mode, monitor);
}

void
Prefs::Save(LauncherWindow &window)
{
   if (unreadable_) {
      Log("Prefs file cannot be read back, position not saved.\n");
      return;
   }
   PositionMode mode = window.GetPositionMode();
   Dict_SetString(dict_, ModeToString(mode).c_str(), "tuvexHelper.positionMode");
   Dict_SetLong(dict_, window.GetMonitor(), "tuvexHelper.monitorNumber");
   if (mode == FLOATING) {
      int x = 0, y = 0;
      window.get_position(x, y);
      Dict_SetLong(dict_, x, "tuvexHelper.positionX");
      Dict_SetLong(dict_, y, "tuvexHelper.positionY");
   }
   if (!Dictionary_Write(dict_, path_.c_str())) {
      Msg_Reset(FALSE);
      Log("Prefs file couldn't be written, position not saved.\n");
   }
}

} // namespace tuvexHelper
