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
#include "msg.h"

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

bool
Prefs::Load()
{
   Dictionary *d = Dictionary_Create();
   struct stat sb;
   if (stat(path_.c_str(), &sb) == 0 && !Dictionary_Load(d, path_.c_str(), kLoadLevel)) {
      // A file that cannot be read is left alone; what was read before stays.
      const char *why = Msg_GetMessagesAndReset();
      Log("Prefs: unable to read %s: %s\n", path_.c_str(),
          why != nullptr && *why != '\0' ? why : "no reason given");
      if (dict_ != nullptr) {
         Dictionary_Free(d);
         return false;
      }
      Dictionary_Clear(d);
      dict_ = d;
      return false;
   }
   Dictionary_Free(dict_);
   dict_ = d;
   return true;
}

void
Prefs::OnFileChanged(const Glib::RefPtr<Gio::File> &, const Glib::RefPtr<Gio::File> &,
                     Gio::FileMonitorEvent event)
{
   if (event == Gio::FILE_MONITOR_EVENT_CHANGES_DONE_HINT ||
       event == Gio::FILE_MONITOR_EVENT_CREATED || event == Gio::FILE_MONITOR_EVENT_DELETED ||
       event == Gio::FILE_MONITOR_EVENT_CHANGED) {
      Load();
      OnReloaded();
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

bool
Prefs::SetValue(const char *name, const std::string &text)
{
   return SetValues({{name, text}});
}

bool
Prefs::SetValues(const std::vector<std::pair<std::string, std::string>> &values)
{
   /*
    * Written from a fresh read, so that entries another process added since are kept.
    * A file that cannot be read is never written: what was read of it (maybe nothing)
    * is not all it holds, and the write would drop the rest.
    */
   if (!Load()) {
      Log("Prefs: %s is not written: it cannot be read back\n", path_.c_str());
      return false;
   }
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
LumetPrefs::SetWebUpdateOnStartup(bool check)
{
   return SetValue("pref.lumetui.webUpdateOnStartup", check ? "TRUE" : "FALSE");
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

bool
LumetPrefs::GetStickyFullscreenControls() const
{
   return GetBool("pref.lumetui.fullscreen.stickyControls", false);
}

bool
LumetPrefs::SetStickyFullscreenControls(bool sticky)
{
   if (sticky == GetStickyFullscreenControls()) {
      return true;
   }
   if (!SetValue("pref.lumetui.fullscreen.stickyControls", sticky ? "TRUE" : "FALSE")) {
      return false;
   }
   // Told at once (the caller's own change included); the re-read that the write
   // causes later finds nothing new.
   seen_.stickyControls = sticky;
   stickyControlsChanged.emit();
   return true;
}

utf::string
Prefs::GetMKSKeySequence() const
{
   return GetString("pref.hotkey.mksKeySequence");
}

void
Prefs::GetCycleVMKeys(utf::string &previous, utf::string &next) const
{
   previous = GetString("pref.hotkey.previousVM");
   next = GetString("pref.hotkey.nextVM");
}

namespace {

constexpr int kVMPositions = 32;

std::string
PositionKey(int i, const char *field)
{
   return "pref.lumetui.vmPosition" + std::to_string(i) + "." + field;
}

} // namespace

std::string
Prefs::GetString(const char *name) const
{
   const char *v = Dictionary_NotSet(dict_, name) ? nullptr : Dictionary_GetAsString(dict_, name);
   return v != nullptr ? std::string(v) : std::string();
}

LumetPrefs::LumetPrefs(const std::string &path) : Prefs(path), seen_(Read())
{
}

LumetPrefs::Seen
LumetPrefs::Read() const
{
   Seen s{GetQuitAction(), GetConfirmQuit(), GetWebUpdateOnStartup(), std::string(),
          GetStickyFullscreenControls()};
   for (int i = 0; i < kVMPositions; i++) {
      for (const char *field : {"path", "geometry", "fullscreen"}) {
         s.positions += GetString(PositionKey(i, field).c_str());
         s.positions += '\n';
      }
   }
   return s;
}

void
LumetPrefs::OnReloaded()
{
   // All values are compared before any signal runs, so that a handler that stores a
   // value (and so re-reads the file) sees no half-updated record.
   Seen now = Read();
   Seen was = seen_;
   seen_ = now;
   if (now.quitAction != was.quitAction) {
      quitActionChanged.emit();
   }
   if (now.confirmQuit != was.confirmQuit) {
      confirmQuitChanged.emit();
   }
   if (now.webUpdate != was.webUpdate) {
      webUpdateOnStartupChanged.emit();
   }
   if (now.positions != was.positions) {
      vmPositionsChanged.emit();
   }
   if (now.stickyControls != was.stickyControls) {
      stickyControlsChanged.emit();
   }
}

bool
LumetPrefs::GetVMPosition(const utf::string &cfgPath, VMPosition &pos) const
{
   for (int i = 0; i < kVMPositions; i++) {
      if (!cfgPath.empty() && GetString(PositionKey(i, "path").c_str()) == cfgPath) {
         pos.geometry = GetString(PositionKey(i, "geometry").c_str());
         pos.fullscreen = GetBool(PositionKey(i, "fullscreen").c_str(), false);
         return true;
      }
   }
   return false;
}

bool
LumetPrefs::AddVMPosition(const utf::string &cfgPath, const VMPosition &pos)
{
   if (cfgPath.empty()) {
      return false;
   }
   // The entries are kept oldest first: the VM's own entry, or the oldest when all are
   // taken, leaves, and the new one goes last.
   std::vector<std::string> paths, geometries, fullscreens;
   for (int i = 0; i < kVMPositions; i++) {
      std::string p = GetString(PositionKey(i, "path").c_str());
      if (p.empty() || p == static_cast<const std::string &>(cfgPath)) {
         continue;
      }
      paths.push_back(p);
      geometries.push_back(GetString(PositionKey(i, "geometry").c_str()));
      fullscreens.push_back(GetString(PositionKey(i, "fullscreen").c_str()));
   }
   if (paths.size() >= static_cast<size_t>(kVMPositions)) {
      paths.erase(paths.begin());
      geometries.erase(geometries.begin());
      fullscreens.erase(fullscreens.begin());
   }
   paths.push_back(cfgPath);
   geometries.push_back(pos.geometry);
   fullscreens.push_back(pos.fullscreen ? "TRUE" : "FALSE");
   std::vector<std::pair<std::string, std::string>> values;
   for (size_t i = 0; i < static_cast<size_t>(kVMPositions); i++) {
      bool used = i < paths.size();
      values.emplace_back(PositionKey(int(i), "path"), used ? paths[i] : "");
      values.emplace_back(PositionKey(int(i), "geometry"), used ? geometries[i] : "");
      values.emplace_back(PositionKey(int(i), "fullscreen"), used ? fullscreens[i] : "");
   }
   return SetValues(values);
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

bool
Prefs::GetUSBDeviceShowInStatusbar(int64_t devNum) const
{
   return GetBool(("pref.usb.showInStatusbar." + std::to_string(devNum)).c_str(), false);
}

bool
Prefs::ToggleUSBDeviceShowInStatusbar(int64_t devNum)
{
   bool now = GetUSBDeviceShowInStatusbar(devNum);
   return SetValue(("pref.usb.showInStatusbar." + std::to_string(devNum)).c_str(),
                   now ? "FALSE" : "TRUE");
}

} // namespace cui
