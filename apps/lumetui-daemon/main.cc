// lumetui-daemon: one per X display and user; the GUIs of the display reach each other
// through it. Exit status 0 after the main loop, 1 when another daemon already answers.
#include <gdkmm/display.h>
#include <glibmm/main.h>
#include <glibmm/miscutils.h>
#include <gtkmm/main.h>

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ipcDaemon.h"
#include "log.h"
#include "luiDaemonSocket.h"
#include "pollGtk.h"
#include "preference.h"
#include "unicodeTypes.h"
#include "utilSafeTmp.h"
#include "vm_atomic.h"

namespace {

/*
 * The daemon keeps no log file: its lines go to the standard error it was given. What
 * it logs may hold a peer's bytes: control bytes are written escaped (\xNN), so that no
 * escape sequence reaches a terminal and no text forges a line of its own. A line that
 * repeats (the same format) more than kBurst times a second is counted, not written; the
 * count follows once the second is over.
 */
constexpr unsigned int kBurst = 64;

struct Repeats {
   const char *fmt = nullptr;
   gint64 since = 0;
   unsigned int written = 0;
   unsigned int held = 0;
};

void
WriteEscaped(const char *text)
{
   std::string out;
   size_t n = strlen(text);
   bool newline = n > 0 && text[n - 1] == '\n';
   for (size_t i = 0; i < n - (newline ? 1 : 0); i++) {
      unsigned char c = (unsigned char)text[i];
      if (c < 0x20 || c == 0x7f) {
         char esc[8];
         snprintf(esc, sizeof esc, "\\x%02x", c);
         out += esc;
      } else {
         out += (char)c;
      }
   }
   if (newline) {
      out += '\n';
   }
   fputs(out.c_str(), stderr);
   fflush(stderr);
}

Repeats gRecent[32];

// The count of the lines a format had left out, once its second is over (or at the end).
void
SayHeld(Repeats &r, gint64 now, bool atEnd)
{
   if (r.held > 0 && (atEnd || now - r.since >= G_USEC_PER_SEC)) {
      char tail[160];
      snprintf(tail, sizeof tail, "lumetui-daemon: %u more lines like the one before were "
                                  "not written.\n", r.held);
      WriteEscaped(tail);
      r.held = 0;
   }
}

void
SayAllHeld()
{
   for (Repeats &r : gRecent) {
      SayHeld(r, 0, true);
   }
}

void
LogToStderr(const char *fmt, va_list ap)
{
   static unsigned int next = 0;
   gint64 now = g_get_monotonic_time();
   Repeats *r = nullptr;
   for (Repeats &x : gRecent) {
      SayHeld(x, now, false);
      if (x.fmt == fmt) {
         r = &x;
      }
   }
   if (r == nullptr) {
      r = &gRecent[next++ % G_N_ELEMENTS(gRecent)];
      SayHeld(*r, now, true);
      *r = Repeats();
      r->fmt = fmt;
      r->since = now;
   }
   if (now - r->since >= G_USEC_PER_SEC) {
      r->since = now;
      r->written = 0;
   }
   if (r->written >= kBurst) {
      r->held++;
      return;
   }
   r->written++;
   char *text = g_strdup_vprintf(fmt, ap);
   WriteEscaped(text);
   g_free(text);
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
   dispatch->quit.connect(sigc::mem_fun(socket, &lui::ipc::DaemonSocket::Quit));
   dispatch->idle.connect(sigc::mem_fun(socket, &lui::ipc::DaemonSocket::Quit));
   socket.QuitOnSignals(sigc::mem_fun(socket, &lui::ipc::DaemonSocket::Quit));

   Gtk::Main::run();
   dispatch.reset();
   SayAllHeld();
   return 0;
}
