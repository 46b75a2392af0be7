// Helpers of the connection tests: a poll adapter over the simple poll loop that knows
// both descriptor classes and periodic calls, and a database with the test schema.
#ifndef VMDB_CNX_TEST_UTIL_H
#define VMDB_CNX_TEST_UTIL_H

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

#endif // VMDB_CNX_TEST_UTIL_H
