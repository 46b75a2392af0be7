// lumetui-daemon: one per X display and user; the GUIs of the display reach each other
// through it. Exit status 0 after the main loop, 1 when another daemon already answers.
#include <gdkmm/display.h>
#include <glibmm/main.h>
#include <glibmm/miscutils.h>
#include <gtkmm/main.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ipcDaemon.h"
#include "log.h"
#include "luiDaemonSocket.h"
#include "pollGtk.h"
#include "preference.h"
#include "unicodeTypes.h"
#include "utilSafeTmp.h"
#include "vm_atomic.h"

namespace {

// The daemon keeps no log file: its lines go to the standard error it was given.
void
LogToStderr(const char *fmt, va_list ap)
{
   vfprintf(stderr, fmt, ap);
   fflush(stderr);
}

} // namespace

int
main(int argc, char **argv)
{
   Unicode_Init(argc, &argv, nullptr);
   if (!atomicFenceInitialized) {
      AtomicInitFence();
   }
   Log_RegisterCallbacks(LogToStderr, LogToStderr);
   Gtk::Main kit(argc, argv);
   Poll_InitGtk();
   // Nothing here changes while the daemon runs: no timer that re-reads the preferences,
   // so that a daemon that serves nobody sleeps.
   Preference_IDontWantPoll();
   Preference_Init();

   auto dispatch = std::make_unique<lumetDaemon::IPCDispatch>();

   char *dir = Util_GetSafeTmpDir(TRUE);
   if (dir == nullptr) {
      Warning("lumetui-daemon: no private temporary directory for the socket; exiting.\n");
      return 1;
   }
   utf::string path = Glib::build_filename(
      dir, "lumetui-daemon-" + Gdk::Display::get_default()->get_name());
   free(dir);
   Log("Listening on socket %s\n", path.c_str());

   lui::ipc::DaemonSocket socket(path);
   if (socket.OtherDaemonAnswers()) {
      return 1;
   }

   Glib::signal_timeout().connect(
      [&dispatch, path]() { return dispatch->Init(path); }, 10);
   dispatch->lastGUIClosed.connect(sigc::mem_fun(socket, &lui::ipc::DaemonSocket::Quit));
   dispatch->idle.connect(sigc::mem_fun(socket, &lui::ipc::DaemonSocket::Quit));
   socket.QuitOnSignals(sigc::mem_fun(socket, &lui::ipc::DaemonSocket::Quit));

   Gtk::Main::run();
   dispatch.reset();
   return 0;
}
