// A VM process of the benchmark's own: a forked child that declares the VM tree in its
// database and publishes it over a socket pair until the subscriber's connection goes,
// then reaped by the parent. The Release tree has no stand-in VM process, and a fork
// keeps the publisher's cost out of the figures' process.
#ifndef BENCH_VM_PUBLISHER_H
#define BENCH_VM_PUBLISHER_H

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "vmSchema.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"

namespace benchpub {

// A new database holding the VM tree, and a context on it; the child exits 10 if not.
inline void
DeclareVMTree(VmdbDb **db, VmdbCtx **ctx)
{
   VmdbSchemaDeclState state;
   if (Vmdb_AllocDb(db) != 0) {
      _exit(10);
   }
   VmdbSchema_BeginRun(&state, *db, "/", 1);
   VmSchema_Declare(&state);
   if (VmdbSchema_EndRun(&state, __FILE__, __LINE__) < 0 || Vmdb_AllocCtx(*db, ctx) != 0) {
      _exit(10);
   }
}

// Publishes db on fd, turning the loop one step at a time until the subscriber has gone.
[[noreturn]] inline void
ServeUntilGone(VmdbDb *db, VmdbCtx *ctx, int fd, IVmdbPoll *poll,
               const std::function<void()> &step)
{
   char cnxPath[VMDB_PATH_SIZE];
   VmdbPipe *pipe = VmdbPipe_CreateOnFds(fd, fd);
   if (Vmdb_ConnectOnPipe(db, VMDB_CNX_PUBLISHER, pipe, poll, cnxPath) != 0) {
      _exit(11);
   }
   pipe->Release(pipe);
   while (Vmdb_IsUnset(ctx, cnxPath) != 1) {
      step();
   }
   _exit(0);
}

// A child running publisherMain on its end of a new socket pair: its pid, our end in *fd.
inline pid_t
Start(const std::function<void(int fd)> &publisherMain, int *fd)
{
   int sp[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
      return -1;
   }
   pid_t pid = fork();
   if (pid == 0) {
      close(sp[0]);
      publisherMain(sp[1]);
      _exit(0);
   }
   close(sp[1]);
   *fd = sp[0];
   return pid;
}

// The publisher ends once our side disconnects; one that does not within 2 s is killed.
// Only an unreaped child is signalled: a reaped one's pid may be another process's by now.
inline void
Reap(pid_t pid)
{
   if (pid <= 0) {
      return;
   }
   int status;
   for (int i = 0; i < 200; i++) {
      if (waitpid(pid, &status, WNOHANG) != 0) {
         return;
      }
      usleep(10000);
   }
   kill(pid, SIGKILL);
   waitpid(pid, &status, 0);
}

} // namespace benchpub

#endif
