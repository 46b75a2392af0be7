// Helpers of the connection tests: a poll adapter over the simple poll loop that knows
// both descriptor classes and periodic calls, and a database with the test schema.
#ifndef VMDB_CNX_TEST_UTIL_H
#define VMDB_CNX_TEST_UTIL_H

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "pollInterface.h"
#include "vmdbArray.h"
#include "vmdbCallback.h"
#include "vmdbCnx.h"
#include "vmdbTestSchema.h"

struct SimplePoll : IVmdbPoll {
   int refs = 1;
   SimplePoll()
      : IVmdbPoll{AddRefFn, ReleaseFn, Reg, Unreg, RegPeriodic, UnregPeriodic} {}
   static int Flag(int cls) { return cls == VMDB_POLL_CLASS_OUTPUT ? POLL_FLAG_WRITE : POLL_FLAG_READ; }
   static void AddRefFn(IVmdbPoll *p) { static_cast<SimplePoll *>(p)->refs++; }
   static void ReleaseFn(IVmdbPoll *p) { static_cast<SimplePoll *>(p)->refs--; }
   static int Reg(IVmdbPoll *, int cls, VmdbPollFn fn, void *data, int fd)
   {
      return Poll_Callback(POLL_CS_MAIN, Flag(cls), fn, data, POLL_DEVICE, fd, nullptr) ==
                   POLL_OK ? 0 : -1;
   }
   static void Unreg(IVmdbPoll *, int cls, VmdbPollFn fn, void *data)
   {
      Poll_CallbackRemove(POLL_CS_MAIN, Flag(cls), fn, data, POLL_DEVICE);
   }
   static int RegPeriodic(IVmdbPoll *, VmdbPollFn fn, void *data, uint32 us)
   {
      return Poll_CallbackTimer(fn, data, us, TRUE, nullptr) == POLL_OK ? 0 : -1;
   }
   static void UnregPeriodic(IVmdbPoll *, VmdbPollFn fn, void *data)
   {
      Poll_CallbackRemoveTimer(fn, data, TRUE);
   }
};

// Socket buffers of a few KiB, so that a large message stays pending until the peer reads.
inline void
ShrinkBuffers(int fd)
{
   int size = 4096;
   setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
   setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Runs the poll loop until done() or about timeoutMs passed; whether done() held.
inline bool
RunLoopUntil(const std::function<bool()> &done, int timeoutMs = 5000)
{
   for (int i = 0; i < timeoutMs / 5; i++) {
      if (done()) {
         return true;
      }
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 5000);
   }
   return done();
}

inline std::string
GetStr(VmdbCtx *ctx, const std::string &path)
{
   char buf[1024];
   VmdbError err = Vmdb_Get(ctx, path.c_str(), buf, sizeof buf);
   if (err < 0) {
      return "<" + std::to_string(err) + ">";
   }
   return err == 1 ? "<unset>" : buf;
}

// Asks the subscriber connection at cnxPath to mount remote at local (or unmount).
inline VmdbError
RequestMount(VmdbCtx *ctx, const std::string &cnxPath, const char *local, const char *remote,
             bool present = true, bool doUnset = true, std::string *reqPath = nullptr)
{
   std::string type = cnxPath + "type/sub/";
   char elem[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_NewArrayIndex(ctx, (type + "mountState/req/#").c_str(), elem);
   if (err < 0) {
      return err;
   }
   Vmdb_GetAbsPath(ctx, elem, abs);
   std::string e = std::string(abs) + "val/path/#1/";
   Vmdb_BeginTransaction(ctx);
   Vmdb_Set(ctx, (type + "mountState/new").c_str(), abs);
   Vmdb_Set(ctx, (e + "local").c_str(), local);
   Vmdb_Set(ctx, (e + "remote").c_str(), remote);
   Vmdb_SetBool(ctx, (e + "present").c_str(), present);
   Vmdb_SetBool(ctx, (e + "doUnset").c_str(), doUnset);
   if (reqPath != nullptr) {
      *reqPath = abs;
   }
   return Vmdb_EndTransaction(ctx, TRUE);
}

// Mounts the peer's /p/ at /m/ through the subscriber connection at cnxPath; the
// request's final status.
inline std::string
MountP(VmdbCtx *ctx, const std::string &cnxPath)
{
   std::string req;
   if (RequestMount(ctx, cnxPath, "/m/", "/p/", true, true, &req) != 0) {
      return "<request failed>";
   }
   RunLoopUntil([&] { return GetStr(ctx, req + "status") != "<unset>"; });
   return GetStr(ctx, req + "status");
}

// The body of a publisher process on fd, bounded by an alarm of alarmSec: a database
// declared by declare and filled by fill, published on fd; turn runs after each turn of
// the poll loop (of up to loopUs). Exits 0 once the connection record is gone (the
// subscriber went away), 10 or 11 when setting up fails.
[[noreturn]] inline void
ServePublisher(int fd, unsigned alarmSec, uint32 loopUs, VmdbError (*declare)(VmdbDb *),
               const std::function<void(VmdbCtx *)> &fill,
               const std::function<void(VmdbDb *, VmdbCtx *, const char *cnxPath)> &turn)
{
   alarm(alarmSec);
   Poll_InitSimple();
   VmdbDb *db;
   VmdbCtx *ctx;
   if (Vmdb_AllocDb(&db) != 0 || declare(db) != 0 || Vmdb_AllocCtx(db, &ctx) != 0) {
      _exit(10);
   }
   fill(ctx);
   SimplePoll poll;
   char cnxPath[VMDB_PATH_SIZE];
   VmdbPipe *pipe = VmdbPipe_CreateOnFds(fd, fd);
   VmdbError err = Vmdb_ConnectOnPipe(db, VMDB_CNX_PUBLISHER, pipe, &poll, cnxPath);
   if (err != 0) {
      fprintf(stderr, "publisher set-up failed: %d\n", err);
      _exit(11);
   }
   pipe->Release(pipe);
   for (;;) {
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, loopUs);
      turn(db, ctx, cnxPath);
      if (Vmdb_IsUnset(ctx, cnxPath) == 1) {
         _exit(0);
      }
   }
}

// A subscriber here, connected over a socket pair to a publisher process forked from
// this one, which runs publisherMain on its end; TearDown ends both.
class PublisherProcessTest : public testing::Test {
protected:
   // declare: the subscriber's own schema, if any.
   void ForkAndConnect(void (*publisherMain)(int), VmdbError (*declare)(VmdbDb *) = nullptr)
   {
      Poll_InitSimple();
      int sp[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         close(sp[0]);
         publisherMain(sp[1]);
         _exit(99);   // it does not return
      }
      close(sp[1]);
      ASSERT_EQ(0, Vmdb_AllocDb(&db));
      if (declare != nullptr) {
         ASSERT_EQ(0, declare(db));
      }
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
      char path[VMDB_PATH_SIZE];
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      VmdbError err = Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, path);
      pipe->Release(pipe);
      ASSERT_EQ(0, err);
      cnxPath = path;
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx);
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
      Poll_Exit();
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
   }

   pid_t pid = -1;
   SimplePoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string cnxPath;
};

#endif // VMDB_CNX_TEST_UTIL_H
