// The registry's reaper reads other threads' records while those threads register, set
// their watch and parent fields, exit and are destroyed: under ThreadSanitizer every such
// read and write must be an atomic access, or the run stops with a report.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>

#include "vthread.h"

namespace {

std::atomic<bool> gStop{false};

void
Reaper(void *)
{
   // Bounded: the creator stops it after its rounds.
   for (int i = 0; i < 200000 && !gStop.load(); i++) {
      VThread_ReapThreads();
      sched_yield();
   }
}

void
Worker(void *)
{
   VThread_SetIsWatched(VThread_CurID(), TRUE);
   VThread_SetParent(VThread_CurID(), VThread_CurID());
   VThread_SetIsWatched(VThread_CurID(), FALSE);
   VThread_ExitThread(TRUE);
}

TEST(VThreadReaper, ReadsRecordsWhileThreadsComeAndGo)
{
   VThread_Init(0, "main");
   VThreadID reaper = VThread_CreateThread(Reaper, nullptr, VTHREAD_INVALID_ID, "reaper");
   ASSERT_NE(VTHREAD_INVALID_ID, reaper);
   for (int round = 0; round < 200; round++) {
      VThreadID id = VThread_CreateThread(Worker, nullptr, VTHREAD_INVALID_ID, "worker");
      ASSERT_NE(VTHREAD_INVALID_ID, id);
      VThread_DestroyThread(id);   // joins it, then frees its record
      VThread_ReapThreads();
   }
   gStop = true;
   VThread_DestroyThread(reaper);
   EXPECT_EQ(0, VThread_GetHostThreadId(reaper));
}

} // namespace
