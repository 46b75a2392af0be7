/*
 * A small single-threaded implementation of the poll interface over poll(2), for tools
 * and tests: descriptor callbacks, one-shot and periodic timers on the monotonic clock.
 * Callbacks may register and remove callbacks (their own included) while they run.
 */
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <memory>
#include <vector>

#include "log.h"
#include "pollInterface.h"

namespace {

const int kMaxDevicesPerClass = 512;

struct Registration {
   uint32 classSet;
   int flags;
   PollerFunction f;
   void *clientData;
   int type;
   intptr_t info;       // delay (timers) or descriptor
   int64 deadlineUS;    // timers
   bool removed = false;
};

std::vector<std::shared_ptr<Registration>> gRegs;

int64 NowUS()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int Normalised(int type, int flags)
{
   // A descriptor registration that names neither direction waits for input.
   if (type == POLL_DEVICE && !(flags & (POLL_FLAG_READ | POLL_FLAG_WRITE))) {
      flags |= POLL_FLAG_READ;
   }
   return flags;
}

bool InClass(const Registration &r, int classNum)
{
   return (r.classSet & (1u << classNum)) != 0;
}

void Forget(const std::shared_ptr<Registration> &r)
{
   r->removed = true;
   for (auto it = gRegs.begin(); it != gRegs.end(); ++it) {
      if (*it == r) {
         gRegs.erase(it);
         return;
      }
   }
}

void SimpleExit(void)
{
   for (auto &r : gRegs) {
      r->removed = true;
   }
   gRegs.clear();
}

int SimpleCallback(uint32 classSet, int flags, PollerFunction f, void *clientData, int type,
                   intptr_t info, void *lock)
{
   if (lock != nullptr || f == nullptr || !(classSet & POLL_CS_BIT) ||
       (type != POLL_REALTIME && type != POLL_DEVICE)) {
      return POLL_REFUSED;
   }
   flags = Normalised(type, flags);
   if (type == POLL_DEVICE) {
      for (int c = 0; c < POLL_CLASS_COUNT; c++) {
         if (!(classSet & (1u << c))) {
            continue;
         }
         int n = 0;
         for (auto &r : gRegs) {
            n += r->type == POLL_DEVICE && InClass(*r, c);
         }
         if (n >= kMaxDevicesPerClass) {
            Log("POLL: reached limit of %d events in class %d\n", kMaxDevicesPerClass, c);
            return POLL_REFUSED;
         }
      }
   }
   auto r = std::make_shared<Registration>();
   r->classSet = classSet;
   r->flags = flags;
   r->f = f;
   r->clientData = clientData;
   r->type = type;
   r->info = info;
   r->deadlineUS = type == POLL_REALTIME ? NowUS() + (info < 0 ? 0 : info) : 0;
   gRegs.push_back(r);
   return POLL_OK;
}

Bool SimpleCallbackRemove(uint32 classSet, int flags, PollerFunction f, void *clientData,
                          int type)
{
   flags = Normalised(type, flags);
   for (auto &r : gRegs) {
      if (r->classSet == classSet && r->flags == flags && r->f == f &&
          r->clientData == clientData && r->type == type) {
         Forget(std::shared_ptr<Registration>(r));
         return TRUE;
      }
   }
   return FALSE;
}

/* Runs what is due now or becomes due within the timeout; true when anything ran. */
bool RunOnce(int classNum, int64 timeoutUS)
{
   std::vector<std::shared_ptr<Registration>> regs;
   std::vector<struct pollfd> fds;
   std::vector<std::shared_ptr<Registration>> fdRegs;
   int64 now = NowUS();
   int64 wait = timeoutUS < 0 ? 0 : timeoutUS;

   for (auto &r : gRegs) {
      if (!InClass(*r, classNum)) {
         continue;
      }
      if (r->type == POLL_REALTIME) {
         wait = MIN(wait, MAX(r->deadlineUS - now, (int64)0));
      } else {
         short ev = 0;
         ev |= (r->flags & POLL_FLAG_READ) ? POLLIN : 0;
         ev |= (r->flags & POLL_FLAG_WRITE) ? POLLOUT : 0;
         fds.push_back({ (int)r->info, ev, 0 });
         fdRegs.push_back(r);
      }
   }
   int n = poll(fds.data(), fds.size(), (int)((wait + 999) / 1000));
   if (n < 0 && errno != EINTR) {
      Log("POLL: poll failed: %d\n", errno);
   }
   now = NowUS();
   for (size_t i = 0; n > 0 && i < fds.size(); i++) {
      if (fds[i].revents != 0) {
         regs.push_back(fdRegs[i]);
      }
   }
   for (auto &r : gRegs) {
      if (InClass(*r, classNum) && r->type == POLL_REALTIME && r->deadlineUS <= now) {
         regs.push_back(r);
      }
   }
   for (auto &r : regs) {
      if (r->removed) {
         continue;  // an earlier callback of this round removed it
      }
      if (r->flags & POLL_FLAG_PERIODIC) {
         if (r->type == POLL_REALTIME) {
            r->deadlineUS = now + r->info;
         }
      } else {
         Forget(r);
      }
      r->f(r->clientData);
   }
   return !regs.empty();
}

void SimpleLoopTimeout(Bool loop, Bool *exitFlag, int classNum, int timeoutUS)
{
   if (classNum < 0 || classNum >= POLL_CLASS_COUNT) {
      return;
   }
   if (!loop) {
      RunOnce(classNum, timeoutUS);
      return;
   }
   while (exitFlag == nullptr || *exitFlag != 1) {
      RunOnce(classNum, timeoutUS);
   }
}

const PollImpl kSimpleImpl = {
   nullptr, SimpleExit, SimpleLoopTimeout, SimpleCallback, SimpleCallbackRemove, "simple",
};

} // namespace

void Poll_InitSimple(void)
{
   Poll_InstallImpl(&kSimpleImpl);
}
