// The single-thread identity, alone and installed in the thread registry. The module is
// process-wide, so each scenario runs in a child process of its own.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vthread.h"
#include "vthreadSingle.h"

#define CHECK(cond) \
   do { if (!(cond)) { fprintf(stderr, "check failed: %s line %d\n", #cond, __LINE__); \
                       _exit(2); } } while (0)
#define IN_CHILD(body) \
   EXPECT_EXIT({ dup2(2, 1); body; _exit(0); }, testing::ExitedWithCode(0), "")

TEST(VThreadSingle, RegistrationsAndNames)
{
   const std::string forty(40, 'n');
   const struct {
      const char *what;
      int id;            /* -2: no registration */
      const char *name;
      int wantId;
      std::string wantName;
   } cases[] = {
      {"before any registration", -2, nullptr, 3, "app"},
      {"default id without a name", -1, nullptr, 3, "vthread-3"},
      {"id 7 with a name", 7, "worker", 7, "worker"},
      {"a 40-character name is cut to 31", 5, forty.c_str(), 5, std::string(31, 'n')},
      {"id 95, the last slot", 95, nullptr, 95, "vthread-95"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      IN_CHILD({
         if (c.id != -2) {
            VThread_InitCurrentThread(c.id, c.name);
         }
         CHECK(VThread_GetCurrentId() == c.wantId);
         CHECK(c.wantName == VThread_GetCurrentName());
      });
   }
}

// The library's calls answer from the module once it is installed: the policy engine's
// worker registration (id -1, "policy") renames the one thread, and the registry's own
// records stay untouched.
TEST(VThreadSingle, InstalledTheRegistryAnswersFromIt)
{
   IN_CHILD({
      VThreadSingle_Install();
      CHECK(VThread_CurID() == 3);
      CHECK(strcmp(VThread_CurName(), "app") == 0);
      CHECK(VThread_InitThread(VTHREAD_INVALID_ID, "policy") == 3);
      CHECK(strcmp(VThread_CurName(), "policy") == 0);
      CHECK(strcmp(VThread_GetCurrentName(), "policy") == 0);
      VThread_DestroyThread(3);   /* the worker gives its id back: a no-op here */
      CHECK(strcmp(VThread_CurName(), "policy") == 0);
      CHECK(vthreadInfo[3].name[0] == '\0');
      VThread_SetExiting(3, TRUE);
      CHECK(VThread_GetCurrentExiting());
      CHECK(!vthreadInfo[3].exited);
      VThread_SetIdentity(nullptr);
      CHECK(strcmp(VThread_CurName(), "unknown") == 0);
   });
}

TEST(VThreadSingle, ExitEndsTheProcessWithItsStatus)
{
   EXPECT_EXIT(VThread_ExitCurrentThread(FALSE), testing::ExitedWithCode(1), "");
   EXPECT_EXIT(VThread_ExitCurrentThread(TRUE), testing::ExitedWithCode(0), "");
   EXPECT_EXIT({ VThreadSingle_Install(); VThread_ExitThread(FALSE); },
               testing::ExitedWithCode(1), "");
}
