// The thread registry. The registry is process-wide, so each scenario runs in a child
// process of its own (a death-test fork) and reports failed checks through its exit code.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "sig.h"
#include "vthread.h"

// Runs registry scenarios in forked children and turns a failed check into exit code 2, which the
// parent compares with the expected 0. Because the check leaves through _exit, it works from any
// thread of the child. Scenarios that must hit a fatal assertion expect code 255 instead, and the
// table of priority levels is compared directly in the parent. Thread bodies are lambdas without
// captures, as they must convert to plain function pointers, so they share results through static
// variables.
#define CHECK(cond) \
   do { if (!(cond)) { fprintf(stderr, "check failed: %s line %d\n", #cond, __LINE__); \
                       _exit(2); } } while (0)
// The block is a single macro argument: a comma outside parentheses would split it, and braces do
// not protect it. Standard output is pointed at standard error, the stream a death test captures.
#define IN_CHILD(body) \
   EXPECT_EXIT({ dup2(2, 1); body; _exit(0); }, testing::ExitedWithCode(0), "")

namespace {
void Noop(void *) {}
// Keeps a thread alive, and its id taken, until the flag behind arg turns true.
void Sleeper(void *arg) { while (!*(volatile bool *)arg) { usleep(1000); } }
}

TEST(VThread, InitClaimsTheMainIdOnce)
{
   // Passing -1 leaves the choice of id to the registry, which gives the main thread 3. The second
   // Init asks for 0 and must change nothing.
   IN_CHILD({
      CHECK(strcmp(VThread_CurName(), "unknown") == 0);
      VThread_Init(-1, NULL);
      CHECK(VThread_CurID() == 3);
      CHECK(strcmp(VThread_CurName(), "vthread-3") == 0);
      CHECK(vthreadInfo[3].isMain);
      CHECK(vthreadInfo[3].hostThreadId == gettid());
      VThread_Init(0, "again");
      CHECK(VThread_CurID() == 3);
   });
}

TEST(VThread, UnknownThreadsAreAdoptedOnFirstUse)
{
   IN_CHILD({
      VThread_Init(1, "main");
      std::string name;
      int id = -1;
      std::thread([&] {
         // The name is read first on purpose: it is still "unknown" here, and the CurID call that
         // follows is what adopts the thread as 36.
         name = VThread_CurName();
         id = VThread_CurID();
      }).join();
      CHECK(name == "unknown");
      CHECK(id == 36);
      CHECK(vthreadInfo[36].isAdopted);
      // The main thread's reaper destroys the dead adopted record, once the kernel
      // has stopped listing the joined thread (which can lag pthread_join a little).
      for (int i = 0; i < 2000 && vthreadInfo[36].state != 0; i++) {
         // A single pass could come too early, so up to 2000 passes a millisecond apart are
         // allowed for the record to reach state 0.
         VThread_ReapThreads();
         usleep(1000);
      }
      CHECK(vthreadInfo[36].state == 0);
   });
}

TEST(VThread, DynamicIdsAreReusedLowestFirst)
{
   // Ids 36 and 37 are handed out first. Once 36 is destroyed the next thread gets 36 again,
   // although 37 is still taken.
   IN_CHILD({
      VThread_Init(-1, "main");
      int a = VThread_CreateThread(Noop, NULL, -1, NULL);
      int b = VThread_CreateThread(Noop, NULL, -1, "second");
      CHECK(a == 36 && b == 37);
      CHECK(strcmp(vthreadInfo[36].name, "vthread-36") == 0);
      CHECK(vthreadInfo[37].parentID == 3);
      VThread_DestroyThread(a);
      CHECK(vthreadInfo[36].state == 0 && vthreadInfo[36].parentID == -1);
      int c = VThread_CreateThread(Noop, NULL, -1, NULL);
      CHECK(c == 36);
      VThread_DestroyThread(b);
      VThread_DestroyThread(c);
   });
}

TEST(VThread, The61stDynamicIdIsFatal)
{
   EXPECT_EXIT({
      dup2(2, 1);
      static volatile bool stop = false;
      VThread_Init(-1, "main");
      for (int i = 0; i < 60; i++) {
         // The 60 sleepers take ids 36 to 95 and none finishes, so the next request finds no free
         // id. Code 3 keeps a wrong id apart from the expected 255.
         if (VThread_CreateThread(Sleeper, (void *)&stop, -1, NULL) != 36 + i) {
            _exit(3);
         }
      }
      VThread_CreateThread(Sleeper, (void *)&stop, -1, NULL);
      _exit(0);
   }, testing::ExitedWithCode(255), "ASSERT");
}

TEST(VThread, NamesAndVcpuIds)
{
   // Two virtual CPUs give a highest id of 6, one gives 5. After the reduction slot 5 is free
   // (state 0) while slot 4 stays reserved (state 1). A 40-character name is cut to its first 31.
   IN_CHILD({
      VThread_Init(0, "vmx");
      VThread_SetNumVCPUs(2);
      CHECK(vthreadMaxVCPUID == 6);
      int id = VThread_CreateThread(Noop, NULL, 5, NULL);
      CHECK(id == 5);
      CHECK(strcmp(vthreadInfo[5].name, "vthread-5") == 0);
      VThread_DestroyThread(5);
      const char *longName = "0123456789012345678901234567890123456789";
      id = VThread_CreateThread(Noop, NULL, -1, longName);
      CHECK(std::string(vthreadInfo[id].name) == std::string(longName, 31));
      VThread_DestroyThread(id);
      VThread_SetNumVCPUs(1);
      CHECK(vthreadMaxVCPUID == 5 && vthreadInfo[5].state == 0 && vthreadInfo[4].state == 1);
   });
}

TEST(VThread, NewThreadsBlockTheAsynchronousSignals)
{
   // Sig_Init comes before the thread is created, as the mask depends on it. With a NULL set,
   // pthread_sigmask changes nothing and only reports the current mask, and the join makes the
   // result ready to read.
   IN_CHILD({
      VThread_Init(-1, "main");
      CHECK(Sig_Init());
      static sigset_t seen;
      int id = VThread_CreateThread([](void *) { pthread_sigmask(SIG_BLOCK, NULL, &seen); },
                                    NULL, -1, NULL);
      VThread_JoinThread(id);
      for (int s : { SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGURG,
                     SIGVTALRM, SIGIO, SIGTERM }) {
         CHECK(sigismember(&seen, s));
      }
      for (int s : { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT }) {
         // Faults raised by the thread's own instructions must stay unblocked: Linux kills the
         // process when such a signal is blocked, without running its handler.
         CHECK(!sigismember(&seen, s));
      }
   });
}

// Without the signal layer nobody routes these signals to the main thread, so a new
// thread keeps its creator's mask.
TEST(VThread, WithoutTheSignalLayerNewThreadsKeepTheCreatorsMask)
{
   IN_CHILD({
      VThread_Init(-1, "main");
      static sigset_t seen;
      int id = VThread_CreateThread([](void *) { pthread_sigmask(SIG_BLOCK, NULL, &seen); },
                                    NULL, -1, NULL);
      VThread_JoinThread(id);
      for (int s : { SIGHUP, SIGUSR1, SIGTERM }) {
         // The creator blocks none of these, so finding one blocked would mean that thread
         // creation altered the mask.
         CHECK(!sigismember(&seen, s));
      }
   });
}

TEST(VThread, ExitHookRunsOnceEvenWhenItExits)
{
   IN_CHILD({
      VThread_Init(-1, "main");
      static int calls;
      int id = VThread_CreateThread([](void *) {
         VThread_SetExitHook([](int) {
            calls++;
            // Exiting from inside the hook enters the exit path a second time. The hook must not
            // run again, so calls stays at 1 while exitCount reaches 2.
            VThread_ExitThread(FALSE);
         });
         VThread_ExitThread(TRUE);
      }, NULL, -1, NULL);
      VThread_JoinThread(id);
      CHECK(calls == 1);
      CHECK(vthreadInfo[id].exitCount == 2 && vthreadInfo[id].exited);
   });
}

TEST(VThread, WatcherLeavesWhenItsWatchedChildDies)
{
   // A child that leaves unclean counts as died; a clean exit clears its watched flag.
   for (const bool childClean : { false, true }) {
      IN_CHILD({
         VThread_Init(-1, "main");
         static bool clean;
         static volatile bool watching = false;
         static volatile bool reaped = false;
         clean = childClean;
         int parent = VThread_CreateThread([](void *) {
            int child = VThread_CreateThread([](void *) {
               // The child waits until it is marked as watched; leaving earlier could clear or
               // miss the flag before the parent sets it.
               while (!watching) {
                  usleep(1000);
               }
               VThread_ExitThread(clean);
            }, NULL, -1, "child");
            VThread_SetIsWatched(child, TRUE);
            watching = true;
            VThread_JoinThread(child);
            // The kernel may still list the joined thread for a moment after
            // pthread_join returns, so keep reaping for a while as a watcher would.
            for (int i = 0; i < 200; i++) {
               // After an unclean exit of the child, one of these calls ends the parent thread, so
               // reaped stays false and the join yields 1. After a clean exit all 200 return and
               // the join yields 0.
               VThread_ReapThreads();
               usleep(1000);
            }
            reaped = true;
         }, NULL, -1, "parent");
         void *ret = NULL;
         pthread_join(vthreadInfo[parent].pthread, &ret);
         CHECK(reaped == clean);
         CHECK(ret == (void *)(intptr_t)(clean ? 0 : 1));
      });
   }
}

TEST(VThread, PriorityLevels)
{
   // The first three numbers are the arguments, the last the expected level; for example (1, 1, 0)
   // gives -15.
   struct { int c1, c2, c3, want; } cases[] = {
      { 0, 5, 5, 0 }, { -1, 0, 1, 0 }, { 1, 0, 1, -19 }, { 1, 1, 0, -15 }, { 1, 1, 1, -19 },
      { 2, 0, 0, -10 },
   };
   for (auto &c : cases) {
      EXPECT_EQ(VThread_PriorityLevel(c.c1, c.c2, c.c3), c.want);
   }
   // With limits of -12 to 0, the level -15 for (1, 1, 0) is stored as -12.
   IN_CHILD({
      VThread_Init(-1, "main");
      VThread_SetPriorityLimits(-12, 0);
      static volatile bool stop = false;
      int id = VThread_CreateThread(Sleeper, (void *)&stop, -1, NULL);
      bool ok = VThread_AdjustPriority(id, 1, 1, 0);
      CHECK(vthreadInfo[id].priority == -12);   // clamped
      if (ok) {
         // Raising priority needs a privilege the test run may lack, so the kernel's value is
         // compared only after a reported success. It is relative to the main thread's own nice
         // value.
         CHECK(getpriority(PRIO_PROCESS, vthreadInfo[id].hostThreadId) ==
               -12 + getpriority(PRIO_PROCESS, 0));
      }
      stop = true;
      VThread_DestroyThread(id);
      CHECK(!VThread_AdjustPriority(id, 0, 0, 0) || vthreadInfo[id].priority == 0);
   });
}
