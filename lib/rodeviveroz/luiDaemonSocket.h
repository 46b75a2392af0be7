/*
 * What the GUI's companion daemons share about their one listening socket: the check for
 * a daemon that already answers at the path (a file that nobody answers is stale and is
 * removed), the flag that says the path is now this process's to remove, and the end of
 * the process on SIGTERM or SIGINT, carried onto the main loop through the signal layer's
 * serial callbacks so that nothing unsafe runs inside a signal handler.
 *
 * Quit is the one way out: it leaves the GTK main loop, removes the socket file only
 * when it is owned, and makes every later SIGTERM or SIGINT do nothing. One per process.
 */
#ifndef RODEVIVEROZ_LUI_DAEMON_SOCKET_H
#define RODEVIVEROZ_LUI_DAEMON_SOCKET_H

#include <sigc++/sigc++.h>

#include "utfString.h"

namespace lui {
namespace ipc {

class DaemonSocket {
public:
   explicit DaemonSocket(const utf::string &path) : path_(path) {}

   const utf::string &GetPath() const { return path_; }
   bool IsOwned() const { return owned_; }

   /*
    * True when a daemon of this user answers at the path: the caller ends without
    * touching the file. Otherwise whatever is there has been removed (when it could be)
    * and the path is owned from now on.
    */
   bool OtherDaemonAnswers();

   // SIGTERM and SIGINT call onQuit once, on the main loop; later ones do nothing.
   void QuitOnSignals(const sigc::slot<void> &onQuit);

   void Quit();

private:
   static void OnSignal(int s, siginfo_t *info, void *data);

   utf::string path_;
   bool owned_ = false;
   bool quitting_ = false;
   sigc::slot<void> onQuit_;
};

} // namespace ipc
} // namespace lui

#endif
