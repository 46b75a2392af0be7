/*
 * The GUI's preferences as the UI classes keep them, in the user's preferences file
 * ("~/.zorvik/preferences", the file the core library's preference layers read):
 * cui::Prefs holds what every product shares (the EULA acceptance per product name),
 * cui::LumetPrefs what the GUI program adds (update on start, the quit action, the window
 * position each VM was last shown at, for the 32 VMs stored last, the close
 * confirmation). Both read the file when made and again whenever it changes on disk
 * (another process may write it, and so does every setter), then emit their change
 * signal; cui::LumetPrefs then also names what changed through one signal per kind of
 * value. A setter writes the file at once, keeping every other line; a failed write is
 * logged and the old file stays.
 *
 * The application object owns both and registers them with SetPrefs / SetLumetPrefs.
 */
#ifndef RODEVIVEROZ_CUI_PREFS_H
#define RODEVIVEROZ_CUI_PREFS_H

#include <giomm/filemonitor.h>
#include <sigc++/sigc++.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utfString.h"

struct Dictionary;

namespace cui {

class Prefs : public sigc::trackable {
public:
   // path: the preferences file; empty means the user's own.
   explicit Prefs(const std::string &path = std::string());
   virtual ~Prefs();
   Prefs(const Prefs &) = delete;
   Prefs &operator=(const Prefs &) = delete;

   bool GetEULAAccepted(const utf::string &productName) const;
   bool SetEULAAccepted(const utf::string &productName);

   // Whether a USB device (by its device number) shows an icon in the status bar.
   bool GetUSBDeviceShowInStatusbar(int64_t devNum) const;
   // Flips that choice and writes it at once.
   bool ToggleUSBDeviceShowInStatusbar(int64_t devNum);

   // The user's hot keys: the console's release sequence as the user reads it
   // ("pref.hotkey.mksKeySequence", empty when unset) and the previous-VM and next-VM
   // keys in their virtual-key form.
   utf::string GetMKSKeySequence() const;
   void GetCycleVMKeys(utf::string &previous, utf::string &next) const;

   const std::string &GetPath() const { return path_; }

   // After every re-read of the file (also one this process caused).
   sigc::signal<void> changed;

protected:
   // After each re-read caused by a change on disk, before `changed`.
   virtual void OnReloaded() {}
   bool GetBool(const char *name, bool defaultValue) const;
   int GetLong(const char *name, int defaultValue) const;
   bool SetValue(const char *name, const std::string &text);
   // The entry's text, empty when unset.
   std::string GetString(const char *name) const;
   // Several values in one write; an empty text removes the entry. false, and nothing
   // written, when the file cannot be read back first.
   bool SetValues(const std::vector<std::pair<std::string, std::string>> &values);
   Dictionary *dict_ = nullptr;

private:
   // false when the file is there but cannot be read (dict_ then holds the last good read).
   bool Load();
   void OnFileChanged(const Glib::RefPtr<Gio::File> &, const Glib::RefPtr<Gio::File> &,
                      Gio::FileMonitorEvent event);

   std::string path_;
   Glib::RefPtr<Gio::FileMonitor> monitor_;
};

class LumetPrefs : public Prefs {
public:
   // The user's close preference: what happens to a local VM when the GUI quits.
   enum QuitAction { QUIT_SUSPEND = 0, QUIT_POWER_OFF = 1, QUIT_LEAVE_RUNNING = 2 };

   explicit LumetPrefs(const std::string &path = std::string());

   int GetQuitAction() const;
   bool SetQuitAction(int action);
   bool GetWebUpdateOnStartup() const;
   bool SetWebUpdateOnStartup(bool check);
   // Whether closing a running VM asks first (default yes).
   bool GetConfirmQuit() const;
   bool SetConfirmQuit(bool confirm);
   // Whether the full-screen bar stays pinned out (default no); a change is told through
   // stickyControlsChanged at once.
   bool GetStickyFullscreenControls() const;
   bool SetStickyFullscreenControls(bool sticky);

   // Each after a re-read in which its value changed (`changed` follows every re-read).
   sigc::signal<void> quitActionChanged;
   sigc::signal<void> confirmQuitChanged;
   sigc::signal<void> webUpdateOnStartupChanged;
   sigc::signal<void> vmPositionsChanged;
   sigc::signal<void> stickyControlsChanged;

   // Where the window showed a VM when it was last closed: an X geometry text
   // ("%ux%u%+d%+d": width, height, x, y) and whether the window was in full screen.
   struct VMPosition {
      utf::string geometry;
      bool fullscreen = false;
   };
   // false when none is stored for the VM's configuration path.
   bool GetVMPosition(const utf::string &cfgPath, VMPosition &pos) const;
   // Replaces the VM's stored position; with 32 stored, the one stored first goes.
   bool AddVMPosition(const utf::string &cfgPath, const VMPosition &pos);

protected:
   void OnReloaded() override;

private:
   // What the signals compare against: the values of the last read.
   struct Seen {
      int quitAction;
      bool confirmQuit;
      bool webUpdate;
      std::string positions;
      bool stickyControls;
   };
   Seen Read() const;
   Seen seen_;
};

void SetPrefs(Prefs *prefs);
Prefs *GetPrefs();
void SetLumetPrefs(LumetPrefs *prefs);
LumetPrefs *GetLumetPrefs();

} // namespace cui

#endif
