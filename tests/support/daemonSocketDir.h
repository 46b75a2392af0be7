// What the checks of the GUI daemon's socket share: a bounded wait on the GLib main loop
// and a private directory for the socket.
#ifndef ZV_DAEMON_SOCKET_DIR_H
#define ZV_DAEMON_SOCKET_DIR_H

#include <glib.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>

namespace daemonfix {

// Runs the default main context until pred holds or the seconds have passed; pred's last
// value. A tick keeps the loop from sleeping past the end.
inline bool
RunUntil(const std::function<bool()> &pred, int seconds = 5)
{
   guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return TRUE; }, nullptr);
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
   while (!pred() && std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(nullptr, TRUE);
   }
   g_source_remove(tick);
   return pred();
}

// A directory of the check's own below $TMPDIR (else /tmp), removed with all it holds.
class TempDir {
public:
   TempDir()
   {
      std::string t = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                      "/daemonSocket.XXXXXX";
      path_ = mkdtemp(&t[0]) ? t : "";
   }
   ~TempDir() { (void)!system(("rm -rf '" + path_ + "'").c_str()); }
   TempDir(const TempDir &) = delete;
   TempDir &operator=(const TempDir &) = delete;

   // The daemon's socket for display :9.
   std::string Sock() const { return path_ + "/lumetui-daemon-:9"; }
   const std::string &Path() const { return path_; }

private:
   std::string path_;
};

} // namespace daemonfix

#endif
