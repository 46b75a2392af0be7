/*
 * The poll loop of programs that run a GLib main loop (the GUI): one table for the poll
 * front end (pollInterface.h) whose registrations are GLib sources, so that library code
 * registering descriptors and timers through the front end is served by the toolkit's
 * own loop (gtk_main, g_main_loop_run) as well as by Poll_Loop.
 *
 * The main class lives on GLib's default main context; each other class has a context of
 * its own that only Poll_LoopTimeout of that class iterates. A registration in several
 * classes gets one source per class; a one-shot registration is gone from all of them
 * once it has run in one. Timers are rounded up to whole milliseconds. Registrations
 * with a lock are refused (one thread), and each class keeps at most POLL_GTK_MAX_FDS
 * descriptors.
 *
 * GLib stays out of the core library: this is a library of its own that the GUI links.
 * Registration entries belong to the table; Poll_Exit removes every one still held.
 */
#ifndef POLL_GTK_H
#define POLL_GTK_H

#include "pollInterface.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef POLL_MAIN_LOOP
#define POLL_MAIN_LOOP 3        /* once per pass of the loop (an idle source); info ignored */
#endif

#define POLL_GTK_MAX_FDS 512    /* descriptors per class */

/* Installs the GLib loop as the process's poll implementation. */
void Poll_InitGtk(void);

/*
 * The VM database's poll interface on this loop (lib/vmdbpoll's OnPoll in the main
 * class), holding one reference, the caller's: release it with OnPoll_Release.
 */
struct IVmdbPoll *VmdbPoll_AllocOnGtk(void);

#ifdef __cplusplus
}
#endif

#endif /* POLL_GTK_H */
