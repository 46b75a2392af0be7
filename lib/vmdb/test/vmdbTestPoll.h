// Poll adapters for the VM database tests: one over the process's simple poll loop, and
// one whose registrations a test fires by hand from any thread.
#ifndef VMDB_TEST_POLL_H
#define VMDB_TEST_POLL_H

#include <poll.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "pollInterface.h"
#include "vmdbPoll.h"

// Registers descriptors on the simple poll loop (one-shot, main class).
struct LoopPoll : IVmdbPoll {
   std::atomic<int> refs{1};

   LoopPoll() : IVmdbPoll{AddRef, Release, Register, Unregister, nullptr, nullptr} {}

   static void AddRef(IVmdbPoll *p) { Self(p)->refs++; }
   static void Release(IVmdbPoll *p) { Self(p)->refs--; }
   static int Register(IVmdbPoll *, int, VmdbPollFn fn, void *data, int fd)
   {
      return Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ, fn, data, POLL_DEVICE, fd,
                           nullptr) == POLL_OK ? 0 : -1;
   }
   static void Unregister(IVmdbPoll *, int, VmdbPollFn fn, void *data)
   {
      Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_READ, fn, data, POLL_DEVICE);
   }
   static LoopPoll *Self(IVmdbPoll *p) { return static_cast<LoopPoll *>(p); }
};

// Keeps registrations in a list; Fire() runs those whose descriptor is readable (or all),
// one-shot, from the calling thread.
struct ManualPoll : IVmdbPoll {
   struct Reg {
      VmdbPollFn fn;
      void *data;
      int fd;
   };
   std::atomic<int> refs{1};
   std::mutex mu;
   std::vector<Reg> regs;

   ManualPoll() : IVmdbPoll{AddRef, Release, Register, Unregister, nullptr, nullptr} {}

   size_t Count()
   {
      std::lock_guard<std::mutex> g(mu);
      return regs.size();
   }
   // Runs the registrations; onlyReady: those whose descriptor polls readable now;
   // those on skipFd stay (a test that orders two ready events fires one first).
   int Fire(bool onlyReady = true, int skipFd = -1)
   {
      std::vector<Reg> due;
      {
         std::lock_guard<std::mutex> g(mu);
         for (size_t i = 0; i < regs.size();) {
            struct pollfd p = {regs[i].fd, POLLIN, 0};
            if (regs[i].fd != skipFd && (!onlyReady || poll(&p, 1, 0) > 0)) {
               due.push_back(regs[i]);
               regs.erase(regs.begin() + (long)i);
            } else {
               i++;
            }
         }
      }
      for (auto &r : due) {
         r.fn(r.data);
      }
      return (int)due.size();
   }

   static void AddRef(IVmdbPoll *p) { Self(p)->refs++; }
   static void Release(IVmdbPoll *p) { Self(p)->refs--; }
   static int Register(IVmdbPoll *p, int, VmdbPollFn fn, void *data, int fd)
   {
      std::lock_guard<std::mutex> g(Self(p)->mu);
      Self(p)->regs.push_back({fn, data, fd});
      return 0;
   }
   static void Unregister(IVmdbPoll *p, int, VmdbPollFn fn, void *data)
   {
      std::lock_guard<std::mutex> g(Self(p)->mu);
      auto &v = Self(p)->regs;
      for (size_t i = 0; i < v.size(); i++) {
         if (v[i].fn == fn && v[i].data == data) {
            v.erase(v.begin() + (long)i);
            return;
         }
      }
   }
   static ManualPoll *Self(IVmdbPoll *p) { return static_cast<ManualPoll *>(p); }
};

#endif // VMDB_TEST_POLL_H
