// The preferences file is read whole into a dictionary; a change on disk (a rename over
// it by another writer included) reloads it, so the GUI follows what other processes
// store without waiting for the core library's own slower re-read.
#include "cuiPrefs.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <giomm/file.h>
#include <glibmm/miscutils.h>

#include "dictionary.h"
#include "log.h"

namespace cui {

namespace {

constexpr int kLoadLevel = 2;

Prefs *gPrefs = nullptr;
LumetPrefs *gLumetPrefs = nullptr;

// A product name as one part of a preference name: letters and digits stay.
std::string
ProductKey(const utf::string &productName)
{
   std::string key;
   for (unsigned char c : static_cast<const std::string &>(productName)) {
      key += g_ascii_isalnum(c) ? static_cast<char>(c) : '_';
   }
   return key;
}

} // namespace

Prefs::Prefs(const std::string &path)
   : path_(path.empty() ? Glib::build_filename(Glib::get_home_dir(), ".zorvik", "preferences")
                        : path)
{
   Load();
   try {
      monitor_ = Gio::File::create_for_path(path_)->monitor_file();
      monitor_->signal_changed().connect(sigc::mem_fun(*this, &Prefs::OnFileChanged));
   } catch (const Glib::Error &e) {
      Log("Prefs: changes of %s are not followed: %s\n", path_.c_str(), e.what().c_str());
   }
}

Prefs::~Prefs()
{
   if (monitor_) {
      monitor_->cancel();
   }
   Dictionary_Free(dict_);
}

void
Prefs::Load()
{
   Dictionary *d = Dictionary_Create();
   struct stat sb;
   if (stat(path_.c_str(), &sb) == 0 && !Dictionary_Load(d, path_.c_str(), kLoadLevel)) {
      // A file that cannot be read is left alone; what was read before stays.
      Log("Prefs: unable to read %s\n", path_.c_str());
      if (dict_ != nullptr) {
         Dictionary_Free(d);
         return;
      }
      Dictionary_Clear(d);
   }
   Dictionary_Free(dict_);
   dict_ = d;
}

void
Prefs::OnFileChanged(const Glib::RefPtr<Gio::File> &, const Glib::RefPtr<Gio::File> &,
                     Gio::FileMonitorEvent event)
{
   if (event == Gio::FILE_MONITOR_EVENT_CHANGES_DONE_HINT ||
       event == Gio::FILE_MONITOR_EVENT_CREATED || event == Gio::FILE_MONITOR_EVENT_DELETED ||
       event == Gio::FILE_MONITOR_EVENT_CHANGED) {
      Load();
      changed.emit();
   }
}

bool
Prefs::GetBool(const char *name, bool defaultValue) const
{
   if (Dictionary_NotSet(dict_, name)) {
      return defaultValue;
   }
   return Dict_GetBool(dict_, defaultValue, "%s", name);
}

int
Prefs::GetLong(const char *name, int defaultValue) const
{
   if (Dictionary_NotSet(dict_, name)) {
      return defaultValue;
   }
   return Dict_GetLong(dict_, defaultValue, "%s", name);
}

std::string
Prefs::GetString(const char *name) const
{
   char *s = Dict_GetString(dict_, "", "%s", name);
   std::string out = s != nullptr ? s : "";
   free(s);
   return out;
}

bool
Prefs::SetValue(const char *name, const std::string &text)
{
   return SetValues({{name, text}});
}

bool
Prefs::SetValues(const std::vector<std::pair<std::string, std::string>> &values)
{
   // Written from a fresh read, so that entries another process added since are kept.
   Load();
   std::string dir = Glib::path_get_dirname(path_);
   if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
      Log("Prefs: unable to make %s: %s\n", dir.c_str(), strerror(errno));
      return false;
   }
   for (const auto &[name, text] : values) {
      if (text.empty()) {
         Dictionary_Unset(dict_, name.c_str());
      } else {
         Dict_SetUntyped(dict_, text.c_str(), "%s", name.c_str());
      }
   }
   if (!Dictionary_Write(dict_, path_.c_str())) {
      Log("Prefs: unable to write %s\n", path_.c_str());
      Load();
      return false;
   }
   return true;
}

bool
Prefs::GetEULAAccepted(const utf::string &productName) const
{
   return GetBool(("pref.eula." + ProductKey(productName)).c_str(), false);
}

bool
Prefs::SetEULAAccepted(const utf::string &productName)
{
   return SetValue(("pref.eula." + ProductKey(productName)).c_str(), "TRUE");
}

int
LumetPrefs::GetQuitAction() const
{
   return GetLong("pref.lumetui.quitAction", QUIT_SUSPEND);
}

bool
LumetPrefs::SetQuitAction(int action)
{
   return SetValue("pref.lumetui.quitAction", std::to_string(action));
}

bool
LumetPrefs::GetWebUpdateOnStartup() const
{
   return GetBool("pref.lumetui.webUpdateOnStartup", true);
}

bool
LumetPrefs::GetConfirmQuit() const
{
   return GetBool("pref.lumetui.confirmQuit", true);
}

bool
LumetPrefs::SetConfirmQuit(bool confirm)
{
   return SetValue("pref.lumetui.confirmQuit", confirm ? "TRUE" : "FALSE");
}

namespace {

std::string
PositionKey(int slot, const char *field)
{
   return "pref.lumetui.vmPosition" + std::to_string(slot) + "." + field;
}

} // namespace

int
LumetPrefs::FindVMPosition(const utf::string &vmPath) const
{
   for (int i = 0; i < kMaxVMPositions; i++) {
      if (GetString(PositionKey(i, "path").c_str()) == std::string(vmPath)) {
         return i;
      }
   }
   return -1;
}

bool
LumetPrefs::AddVMPosition(const utf::string &vmPath, const VMPosition &position)
{
   int slot = FindVMPosition(vmPath);
   if (slot < 0) {
      // The first free slot; with none free, the one written longest ago (the counter
      // of each entry tells its age).
      int oldest = 0;
      long oldestStamp = -1;
      for (int i = 0; i < kMaxVMPositions && slot < 0; i++) {
         if (GetString(PositionKey(i, "path").c_str()).empty()) {
            slot = i;
            break;
         }
         long stamp = GetLong(PositionKey(i, "stamp").c_str(), 0);
         if (oldestStamp < 0 || stamp < oldestStamp) {
            oldestStamp = stamp;
            oldest = i;
         }
      }
      if (slot < 0) {
         slot = oldest;
      }
   }
   long next = GetLong("pref.lumetui.vmPositionStamp", 0) + 1;
   return SetValue("pref.lumetui.vmPositionStamp", std::to_string(next)) &&
          SetValue(PositionKey(slot, "path").c_str(), vmPath) &&
          SetValue(PositionKey(slot, "geometry").c_str(), position.geometry) &&
          SetValue(PositionKey(slot, "fullscreen").c_str(), position.fullscreen ? "TRUE" : "FALSE") &&
          SetValue(PositionKey(slot, "stamp").c_str(), std::to_string(next));
}

bool
LumetPrefs::GetVMPosition(const utf::string &vmPath, VMPosition &position) const
{
   int slot = FindVMPosition(vmPath);
   if (slot < 0) {
      return false;
   }
   position.geometry = GetString(PositionKey(slot, "geometry").c_str());
   position.fullscreen = GetBool(PositionKey(slot, "fullscreen").c_str(), false);
   return !position.geometry.empty();
}

void
SetPrefs(Prefs *prefs)
{
   gPrefs = prefs;
}

Prefs *
GetPrefs()
{
   return gPrefs;
}

void
SetLumetPrefs(LumetPrefs *prefs)
{
   gLumetPrefs = prefs;
}

LumetPrefs *
GetLumetPrefs()
{
   return gLumetPrefs;
}

} // namespace cui
