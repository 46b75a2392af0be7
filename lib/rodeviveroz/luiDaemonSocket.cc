#include "luiDaemonSocket.h"

#include <glibmm/fileutils.h>
#include <gtkmm/main.h>

#include <csignal>

#include "cuiIpc.h"
#include "posix.h"
#include "sig.h"

namespace lui {
namespace ipc {

bool
DaemonSocket::OtherDaemonAnswers()
{
   if (Glib::file_test(path_, Glib::FILE_TEST_EXISTS)) {
      bool answers;
      {
         ClientConnection probe;
         answers = probe.ConnectSocketClient(path_);
      }
      if (answers) {
         return true;
      }
      // Left by a daemon that died; when it cannot go (a directory, say), listening
      // fails and says so, attempt after attempt, until it has gone.
      Posix_Unlink(path_.c_str());
   }
   owned_ = true;
   return false;
}

void
DaemonSocket::QuitOnSignals(const sigc::slot<void> &onQuit)
{
   onQuit_ = onQuit;
   Sig_Init();
   Sig_Callback(SIGTERM, SIG_SERIAL, &DaemonSocket::OnSignal, this);
   Sig_Callback(SIGINT, SIG_SERIAL, &DaemonSocket::OnSignal, this);
}

void
DaemonSocket::OnSignal(int s, siginfo_t *, void *data)
{
   auto *self = static_cast<DaemonSocket *>(data);
   Sig_Continue(s);
   if (!self->quitting_) {
      if (!self->onQuit_.empty()) {
         self->onQuit_();
      } else {
         self->Quit();
      }
   }
}

void
DaemonSocket::Quit()
{
   if (Gtk::Main::level() != 0) {
      Gtk::Main::quit();
   }
   if (owned_ && !quitting_) {
      Posix_Unlink(path_.c_str());
   }
   // The handlers stay installed but do nothing from here on: a signal during the
   // shutdown is as good as ignored, without a moment in which its default would kill.
   quitting_ = true;
}

} // namespace ipc
} // namespace lui
