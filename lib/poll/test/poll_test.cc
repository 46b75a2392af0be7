// The poll interface: what the forwarders hand the installed table, and the contract of
// the loops behind it: the simple poll(2) loop that tools and tests install, and (built
// with ZV_POLL_GTK) the GLib loop of the GUI.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <vector>

#include "pollInterface.h"
#ifdef ZV_POLL_GTK
#include "pollGtk.h"
#endif

namespace {

// The forwarders are the front end's own: their tests run in the simple loop's program.
#ifndef ZV_POLL_GTK
struct Call {
   const char *op;
   uint32 classSet;
   int flags;
   int type;
   intptr_t info;
   int timeout;
};

std::vector<Call> gCalls;
int gInits, gExits;

const PollImpl kRecorder = {
   [] { gInits++; },
   [] { gExits++; },
   [](Bool, Bool *, int cls, int timeout) {
      gCalls.push_back({ "loop", (uint32)cls, 0, 0, 0, timeout });
   },
   [](uint32 cs, int flags, PollerFunction, void *, int type, intptr_t info, void *) {
      gCalls.push_back({ "add", cs, flags, type, info, 0 });
      return 0;
   },
   [](uint32 cs, int flags, PollerFunction, void *, int type) -> Bool {
      gCalls.push_back({ "remove", cs, flags, type, 0, 0 });
      return TRUE;
   },
   "recorder",
};

void Nop(void *) {}

TEST(PollForwarders, PassTheContractValues)
{
   gCalls.clear();
   gInits = gExits = 0;
   Poll_InstallImpl(&kRecorder);
   EXPECT_EQ(gInits, 1);

   Poll_Loop(FALSE, nullptr, 2);
   Poll_CallbackDevice(Nop, nullptr, 9, FALSE);
   Poll_CallbackDevice(Nop, nullptr, 9, TRUE);
   Poll_CallbackRemoveDevice(Nop, nullptr, FALSE);
   Poll_CallbackRemoveDevice(Nop, nullptr, TRUE);
   Poll_CallbackTimer(Nop, nullptr, 1500, FALSE, nullptr);
   Poll_CallbackTimer(Nop, nullptr, 1500, TRUE, nullptr);
   Poll_CallbackRemoveTimer(Nop, nullptr, FALSE);
   Poll_CallbackRemoveTimer(Nop, nullptr, TRUE);
   Poll_Exit();
   EXPECT_EQ(gExits, 1);

   const Call want[] = {
      { "loop", 2, 0, 0, 0, 1000000 },
      { "add", 0x80000001, 6, 2, 9, 0 },
      { "add", 0x80000001, 7, 2, 9, 0 },
      { "remove", 0x80000001, 2, 2, 0, 0 },
      { "remove", 0x80000001, 3, 2, 0, 0 },
      { "add", 0x80000001, 2, 1, 1500, 0 },
      { "add", 0x80000001, 3, 1, 1500, 0 },
      { "remove", 0x80000001, 2, 1, 0, 0 },
      { "remove", 0x80000001, 3, 1, 0, 0 },
   };
   ASSERT_EQ(gCalls.size(), ARRAYSIZE(want));
   for (size_t i = 0; i < ARRAYSIZE(want); i++) {
      SCOPED_TRACE(i);
      EXPECT_STREQ(gCalls[i].op, want[i].op);
      EXPECT_EQ(gCalls[i].classSet, want[i].classSet);
      EXPECT_EQ(gCalls[i].flags, want[i].flags);
      EXPECT_EQ(gCalls[i].type, want[i].type);
      EXPECT_EQ(gCalls[i].info, want[i].info);
      EXPECT_EQ(gCalls[i].timeout, want[i].timeout);
   }
}

TEST(PollForwarders, RefuseWithoutATable)
{
   EXPECT_NE(Poll_CallbackTimer(Nop, nullptr, 10, FALSE, nullptr), 0);
   EXPECT_FALSE(Poll_CallbackRemoveTimer(Nop, nullptr, FALSE));
   Bool exitFlag = FALSE;
   Poll_Loop(TRUE, &exitFlag, 0);  // returns at once
}

#endif // ZV_POLL_GTK

struct Loop {
   const char *name;
   void (*install)(void);
};

void PrintTo(const Loop &l, std::ostream *os)
{
   *os << l.name;
}

class PollLoop : public testing::TestWithParam<Loop> {
protected:
   void SetUp() override { GetParam().install(); }
   void TearDown() override { Poll_Exit(); }
};

struct Counter {
   int runs = 0;
   int stopAfter = 0;
   Bool *exitFlag = nullptr;
};

void Count(void *data)
{
   Counter *c = (Counter *)data;
   c->runs++;
   if (c->exitFlag != nullptr && c->runs >= c->stopAfter) {
      *c->exitFlag = TRUE;
   }
}

TEST_P(PollLoop, OneShotTimerRunsOnceAndIsGone)
{
   Counter c;
   ASSERT_EQ(Poll_CallbackTimer(Count, &c, 1000, FALSE, nullptr), 0);
   for (int i = 0; i < 5 && c.runs == 0; i++) {
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 100000);
   }
   EXPECT_EQ(c.runs, 1);
   EXPECT_FALSE(Poll_CallbackRemoveTimer(Count, &c, FALSE));
   Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 5000);
   EXPECT_EQ(c.runs, 1);
}

TEST_P(PollLoop, PeriodicTimerFiresUntilRemoved)
{
   Bool exitFlag = FALSE;
   Counter c;
   c.stopAfter = 3;
   c.exitFlag = &exitFlag;
   ASSERT_EQ(Poll_CallbackTimer(Count, &c, 1000, TRUE, nullptr), 0);
   Poll_Loop(TRUE, &exitFlag, POLL_CLASS_MAIN);
   EXPECT_EQ(c.runs, 3);
   EXPECT_TRUE(Poll_CallbackRemoveTimer(Count, &c, TRUE));
   EXPECT_FALSE(Poll_CallbackRemoveTimer(Count, &c, TRUE));

   // An exit flag already set returns at once.
   Poll_CallbackTimer(Count, &c, 0, TRUE, nullptr);
   Poll_Loop(TRUE, &exitFlag, POLL_CLASS_MAIN);
   EXPECT_EQ(c.runs, 3);
}

TEST_P(PollLoop, DeviceCallbackRunsWhenReadableAndRemovesByWrapperFlags)
{
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   Counter c;
   ASSERT_EQ(Poll_CallbackDevice(Count, &c, p[0], TRUE), 0);
   Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 1000);
   EXPECT_EQ(c.runs, 0);
   ASSERT_EQ(write(p[1], "x", 1), 1);
   Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 1000000);
   EXPECT_EQ(c.runs, 1);
   Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 1000000);
   EXPECT_EQ(c.runs, 2);  // still readable, still registered
   EXPECT_TRUE(Poll_CallbackRemoveDevice(Count, &c, TRUE));

   // Registered with 6, removed with 2: the same registration.
   ASSERT_EQ(Poll_CallbackDevice(Count, &c, p[0], FALSE), 0);
   EXPECT_TRUE(Poll_CallbackRemoveDevice(Count, &c, FALSE));
   Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 1000);
   EXPECT_EQ(c.runs, 2);

   // Registered for class 1 only: the main class does not run it.
   ASSERT_EQ(Poll_Callback(0x80000002, 4, Count, &c, POLL_DEVICE, p[0], nullptr), 0);
   Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 1000);
   EXPECT_EQ(c.runs, 2);
   Poll_LoopTimeout(FALSE, nullptr, 1, 1000);
   EXPECT_EQ(c.runs, 3);
   close(p[0]);
   close(p[1]);
}

void RemoveOther(void *data)
{
   Counter *c = (Counter *)data;
   c->runs++;
   Poll_CallbackRemoveTimer(Count, c + 1, FALSE);
}

TEST_P(PollLoop, ACallbackMayRemoveAnotherDueInTheSameRound)
{
   Counter c[2];
   ASSERT_EQ(Poll_CallbackTimer(RemoveOther, &c[0], 0, FALSE, nullptr), 0);
   ASSERT_EQ(Poll_CallbackTimer(Count, &c[1], 0, FALSE, nullptr), 0);
   Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 1000);
   EXPECT_EQ(c[0].runs, 1);
   EXPECT_EQ(c[1].runs, 0);
}

TEST_P(PollLoop, RefusesBeyond512DescriptorsPerClass)
{
   Counter c;
   for (int i = 0; i < 512; i++) {
      ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, 4, Count, &c, POLL_DEVICE, 1000 + i, nullptr), 0);
   }
   EXPECT_NE(Poll_Callback(POLL_CS_MAIN, 4, Count, &c, POLL_DEVICE, 2000, nullptr), 0);
   EXPECT_EQ(Poll_Callback(0x80000002, 4, Count, &c, POLL_DEVICE, 2000, nullptr), 0);
}

#ifdef ZV_POLL_GTK
INSTANTIATE_TEST_SUITE_P(Loops, PollLoop, testing::Values(Loop{ "gtk", Poll_InitGtk }),
                         [](const testing::TestParamInfo<Loop> &i) { return i.param.name; });
#else
INSTANTIATE_TEST_SUITE_P(Loops, PollLoop, testing::Values(Loop{ "simple", Poll_InitSimple }),
                         [](const testing::TestParamInfo<Loop> &i) { return i.param.name; });
#endif

} // namespace
