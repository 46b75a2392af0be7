/*
 * The launcher's place, kept per user in ~/.zorvik/tuvex-helper.conf: the position mode,
 * the monitor, and in FLOATING mode the window's position. Read at every show, written
 * at every placement.
 */
#ifndef TUVEX_HELPER_PREFS_H
#define TUVEX_HELPER_PREFS_H

#include <string>

#include "dictionary.h"

namespace tuvexHelper {

class LauncherWindow;

class Prefs {
public:
   Prefs();
   ~Prefs();
   Prefs(const Prefs &) = delete;
   Prefs &operator=(const Prefs &) = delete;

   void Load(LauncherWindow &window);
   void Save(LauncherWindow &window);

private:
   Dictionary *dict_;
   std::string path_;
   // The file is there but was not read whole: a save would drop what was not read.
   bool unreadable_ = false;
};

} // namespace tuvexHelper

#endif
