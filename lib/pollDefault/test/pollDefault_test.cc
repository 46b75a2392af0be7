// The default poll loop, installed through the front end: timer order and early firing
// on a clock the test drives, dispatch order on real socket pairs, removal during a
// pass, the descriptor limit, poll(2) calls seen by strace, and the bad-descriptor dump.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "log.h"
#include "oracle.h"
#include "pollDefault.h"
#include "pollDefaultInt.h"

namespace {

int64 gNow;
int64 FakeClock() { return gNow; }

std::vector<std::string> gOrder;

struct Tag {
   std::string name;
   int64 advanceBy = 0;   // moves the fake clock while the callback runs
   std::function<void()> extra;
};

void
Record(void *data)
{
   Tag *t = static_cast<Tag *>(data);
   gOrder.push_back(t->name);
   gNow += t->advanceBy;
   if (t->extra) {
      t->extra();
   }
}

class PollDefaultTest : public testing::Test {
protected:
   void SetUp() override
   {
      gNow = 1000000;
      gOrder.clear();
      PollDefaultSetClock(FakeClock);
      PollDefault_Install();
   }
   void TearDown() override
   {
      Poll_Exit();
      PollDefaultSetClock(nullptr);
   }
   static void Pass() { Poll_LoopTimeout(FALSE, nullptr, 0, 0); }
   static int Timer(Tag *t, int64 delay, bool periodic)
   {
      return Poll_CallbackTimer(Record, t, delay, periodic, nullptr);
   }
};

struct TimerCase {
   const char *what;
   std::vector<std::pair<int64, bool>> timers;   // delay, periodic (registered in order)
   int64 advance;                                // clock moved before the pass
   std::vector<std::string> first, second;       // fired in the pass, in the next one
};

TEST_F(PollDefaultTest, TimerRules)
{
   const TimerCase cases[] = {
      { "equal expiries run newest first", { { 100, false }, { 100, false } }, 100,
        { "t1", "t0" }, {} },
      { "earlier expiry first", { { 200, false }, { 100, false } }, 200, { "t1", "t0" }, {} },
      { "periodic 1.5 ms ahead runs now, one-shot waits",
        { { 1500, true }, { 1500, false } }, 0, { "t0" }, { "t0" } },
      { "periodic 2.5 ms ahead waits", { { 2500, true } }, 0, {}, {} },
   };
   for (const TimerCase &c : cases) {
      Poll_Exit();
      PollDefault_Install();
      gOrder.clear();
      std::vector<Tag> tags(c.timers.size());
      for (size_t i = 0; i < c.timers.size(); i++) {
         tags[i].name = "t" + std::to_string(i);
         ASSERT_EQ(Timer(&tags[i], c.timers[i].first, c.timers[i].second), 0);
      }
      gNow += c.advance;
      Pass();
      EXPECT_EQ(gOrder, c.first) << c.what;
      gOrder.clear();
      Pass();
      EXPECT_EQ(gOrder, c.second) << c.what;
   }

   // The one-shot of the 1.5 ms case runs once its expiry is reached.
   Poll_Exit();
   PollDefault_Install();
   gOrder.clear();
   Tag once{ "once" };
   Timer(&once, 1500, false);
   Pass();
   gNow += 1500;
   Pass();
   Pass();
   EXPECT_EQ(gOrder, std::vector<std::string>{ "once" });
}

TEST_F(PollDefaultTest, PeriodicTimerRearmsFromTheStepStart)
{
   // The callback takes 5 ms; the next expiry counts from the step's start, so it is due
   // 10 ms after the first run's step, not 10 ms after the callback returned.
   Tag t{ "p", 5000 };
   Timer(&t, 10000, true);
   gNow += 10000;
   Pass();
   ASSERT_EQ(gOrder.size(), 1u);
   gNow = 1000000 + 20000 - 2001;   // just outside the early window of the new expiry
   Pass();
   EXPECT_EQ(gOrder.size(), 1u);
   gNow += 1;
   Pass();
   EXPECT_EQ(gOrder.size(), 2u);
   EXPECT_TRUE(Poll_CallbackRemoveTimer(Record, &t, TRUE));
   EXPECT_FALSE(Poll_CallbackRemoveTimer(Record, &t, TRUE));
}

TEST_F(PollDefaultTest, ShortPeriodRunsOncePerStep)
{
   // A period inside the early window would be picked again at once; one run per step.
   Tag t{ "p" };
   Timer(&t, 1000, true);
   gNow += 1000;
   Pass();
   EXPECT_EQ(gOrder.size(), 1u);
   Pass();
   EXPECT_EQ(gOrder.size(), 2u);
}

TEST_F(PollDefaultTest, RemovalDuringAPassStopsTheCallAndRecyclesAfterThePass)
{
   Tag b{ "b" };
   int freeInside = -1;
   Tag a{ "a", 0, [&] {
      EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, 0, Record, &b, POLL_MAIN_LOOP));
      freeInside = PollDefaultFreeCount();
   } };
   // The newest once-per-pass callback runs first: a before b.
   ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, 0, Record, &b, POLL_MAIN_LOOP, 0, nullptr), 0);
   ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, 0, Record, &a, POLL_MAIN_LOOP, 0, nullptr), 0);
   int before = PollDefaultFreeCount();
   Pass();
   EXPECT_EQ(gOrder, std::vector<std::string>{ "a" });
   // a was one-shot and b removed: both stay held until the pass lets go.
   EXPECT_EQ(freeInside, before);
   EXPECT_EQ(PollDefaultFreeCount(), before + 2);
   // The next registration reuses an entry instead of allocating.
   Poll_Callback(POLL_CS_MAIN, 0, Record, &b, POLL_MAIN_LOOP, 0, nullptr);
   EXPECT_EQ(PollDefaultFreeCount(), before + 1);
}

struct Pair {
   int fd[2] = { -1, -1 };
   Pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
   ~Pair()
   {
      close(fd[0]);
      close(fd[1]);
   }
};

TEST_F(PollDefaultTest, ReadEntryFiresBeforeWriteEntry)
{
   for (int others : { 0, 1 }) {   // one ready descriptor, and two
      gOrder.clear();
      Pair p, q;
      ASSERT_EQ(write(p.fd[1], "x", 1), 1);   // p.fd[0]: readable and writable
      Tag r{ "read" }, w{ "write" }, o{ "other" };
      ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_WRITE, Record, &w,
                              POLL_DEVICE, p.fd[0], nullptr), 0);
      ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Record, &r,
                              POLL_DEVICE, p.fd[0], nullptr), 0);
      if (others) {
         write(q.fd[1], "y", 1);
         Poll_Callback(POLL_CS_MAIN, 0, Record, &o, POLL_DEVICE, q.fd[0], nullptr);
      }
      Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
      std::vector<std::string> expect{ "read", "write" };
      if (others) {
         expect.push_back("other");
      }
      EXPECT_EQ(gOrder, expect) << others;
      EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                                      Record, &r, POLL_DEVICE));
      EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_WRITE,
                                      Record, &w, POLL_DEVICE));
      // The one-shot "other" went when it fired.
      EXPECT_FALSE(Poll_CallbackRemove(POLL_CS_MAIN, 0, Record, &o, POLL_DEVICE));
   }

   // One entry for both directions fires once.
   gOrder.clear();
   Pair p;
   write(p.fd[1], "x", 1);
   Tag both{ "both" };
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_WRITE, Record, &both, POLL_DEVICE,
                 p.fd[0], nullptr);
   Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
   Poll_LoopTimeout(FALSE, nullptr, 0, 0);
   EXPECT_EQ(gOrder, std::vector<std::string>{ "both" });
}

TEST_F(PollDefaultTest, ClassesAndExitFlag)
{
   Pair p;
   write(p.fd[1], "x", 1);
   Tag c2{ "c2" }, c0{ "c0" };
   Poll_Callback(0x80000004u, POLL_FLAG_PERIODIC, Record, &c2, POLL_DEVICE, p.fd[0], nullptr);
   Poll_Callback(POLL_CS_MAIN, 0, Record, &c0, POLL_MAIN_LOOP, 0, nullptr);
   Poll_LoopTimeout(FALSE, nullptr, 2, 0);
   EXPECT_EQ(gOrder, std::vector<std::string>{ "c2" });

   // A callback that sets the exit flag ends a looping run after its step.
   Bool done = FALSE;
   gOrder.clear();
   Tag stop{ "stop", 0, [&] { done = TRUE; } };
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Record, &stop, POLL_MAIN_LOOP, 0, nullptr);
   Poll_LoopTimeout(TRUE, &done, 0, 0);
   EXPECT_EQ(gOrder, (std::vector<std::string>{ "stop", "c0" }));
   Poll_CallbackRemove(0x80000004u, POLL_FLAG_PERIODIC, Record, &c2, POLL_DEVICE);
}

TEST_F(PollDefaultTest, The513thDescriptorOfAClassIsRefused)
{
   std::vector<int> fds;
   std::vector<Tag> tags(POLL_DEFAULT_MAX_FDS + 1);
   for (int i = 0; i <= POLL_DEFAULT_MAX_FDS; i++) {
      int fd = open("/dev/null", O_RDONLY);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
   }
   Log_RegisterCallbacks(nullptr, [](const char *fmt, va_list ap) {
      char buf[256];
      vsnprintf(buf, sizeof buf, fmt, ap);
      gOrder.push_back(buf);
   });
   for (int i = 0; i < POLL_DEFAULT_MAX_FDS; i++) {
      ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, 0, Record, &tags[i], POLL_DEVICE, fds[i], nullptr),
                0);
   }
   EXPECT_EQ(Poll_Callback(POLL_CS_MAIN, 0, Record, &tags[512], POLL_DEVICE, fds[512], nullptr),
             POLL_DEFAULT_FULL);
   // Another direction on a descriptor the table already holds still fits, and so does
   // the 513th in another class.
   EXPECT_EQ(Poll_Callback(POLL_CS_MAIN, POLL_FLAG_WRITE, Record, &tags[512], POLL_DEVICE,
                           fds[0], nullptr), 0);
   EXPECT_EQ(Poll_Callback(0x80000002u, 0, Record, &tags[512], POLL_DEVICE, fds[512], nullptr),
             0);
   Log_RegisterCallbacks(nullptr, nullptr);
   ASSERT_FALSE(gOrder.empty());
   EXPECT_EQ(gOrder.back(), "POLL: reached limit of 512 events in class 0\n");
   Poll_Exit();
   for (int fd : fds) {
      close(fd);
   }
}

TEST(PollDefaultDeathTest, ClosedRegisteredDescriptorDumpsAndEnds)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         Log_RegisterCallbacks([](const char *fmt, va_list ap) { vfprintf(stderr, fmt, ap); },
                               nullptr);
         PollDefault_Install();
         int fd = open("/dev/null", O_RDONLY);
         Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, [](void *) {}, nullptr, POLL_DEVICE,
                       fd, nullptr);
         close(fd);
         Poll_LoopTimeout(FALSE, nullptr, 0, 1000);
      },
      "POLL fds [0-9]+: r-\n(.|\n)*POLL class 0 cs 0x1\n(.|\n)*"
      "flags 0x5 count 1 onQueue 1 handle [0-9]+ bad\n(.|\n)*NOT_REACHED .*bugNr=");
}

// Runs in a child under strace: bracketed by getppid markers.
TEST(PollDefaultStraceHelper, Run)
{
   if (getenv("ZV_POLL_STRACE_HELPER") == nullptr) {
      GTEST_SKIP() << "runs only under the strace test";
   }
   PollDefault_Install();
   syscall(SYS_getppid);
   Poll_LoopTimeout(FALSE, nullptr, 0, 0);   // nothing registered, no wait: no poll(2)
   syscall(SYS_getppid);
   Poll_LoopTimeout(FALSE, nullptr, 0, 1);   // 1 us rounds up to 1 ms
   syscall(SYS_getppid);
   Poll_CallbackTimer([](void *) {}, nullptr, 3000000, FALSE, nullptr);
   Poll_LoopTimeout(FALSE, nullptr, 0, 4000);   // the timeout is shorter than the timer
   syscall(SYS_getppid);
   Poll_CallbackRemoveTimer([](void *) {}, nullptr, FALSE);
   Poll_Exit();
   PollDefault_Install();
   Poll_CallbackTimer([](void *) {}, nullptr, 50000, FALSE, nullptr);
   Poll_LoopTimeout(FALSE, nullptr, 0, 10000000);   // the timer is sooner than the timeout
   syscall(SYS_getppid);
   Poll_Exit();
}

TEST(PollDefaultStrace, PollCallsAndWaits)
{
   int st = 0;
   oracle::Shell("strace -V >/dev/null 2>&1", &st);
   if (st != 0) {
      GTEST_SKIP() << "no strace on this machine";
   }
   char self[4096];
   ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
   ASSERT_GT(n, 0);
   self[n] = '\0';
   char tmpl[] = "/tmp/pollstraceXXXXXX";
   int tfd = mkstemp(tmpl);
   ASSERT_GE(tfd, 0);
   close(tfd);
   std::string cmd = std::string("ZV_POLL_STRACE_HELPER=1 timeout 60 strace -qq -o ") + tmpl +
                     " -e trace=poll,ppoll,getppid " + self +
                     " --gtest_filter=PollDefaultStraceHelper.Run >/dev/null 2>&1";
   oracle::Shell(cmd, &st);
   std::string out = oracle::Shell(std::string("cat ") + tmpl);
   unlink(tmpl);
   if (st != 0 && out.find("getppid") == std::string::npos) {
      GTEST_SKIP() << "strace cannot trace here (" << st << ")";
   }
   // Keep only the lines from the first marker on.
   std::vector<std::string> lines;
   bool started = false;
   for (const std::string &l : oracle::Lines(out)) {
      if (l.find("getppid") != std::string::npos) {
         started = true;
      }
      if (started && l.find("+++") == std::string::npos) {
         lines.push_back(l.substr(0, l.find(')') + 1));
      }
   }
   ASSERT_GE(lines.size(), 6u) << out;
   EXPECT_NE(lines[0].find("getppid"), std::string::npos);
   EXPECT_NE(lines[1].find("getppid"), std::string::npos) << "a poll(2) without need: " << out;
   EXPECT_NE(lines[2].find("poll([], 0, 1)"), std::string::npos) << out;
   EXPECT_NE(lines[3].find("getppid"), std::string::npos);
   EXPECT_NE(lines[4].find("poll([], 0, 4)"), std::string::npos) << out;
   ASSERT_GE(lines.size(), 8u) << out;
   EXPECT_NE(lines[5].find("getppid"), std::string::npos);
   int ms = -1;
   ASSERT_EQ(sscanf(lines[6].c_str(), "poll([], 0, %d)", &ms), 1) << out;
   EXPECT_LE(ms, 50);
   EXPECT_GT(ms, 40) << "slept for the timeout instead of until the timer";
}

// A reference loop of timers in the plainest form: an ordered list and the firing rules.
struct RefTimer {
   int id;
   int64 expiry;
   int64 period;   // 0 one-shot
};

TEST_F(PollDefaultTest, RandomTimersMatchAReferenceLoop)
{
   std::mt19937 rng(4711);
   for (int round = 0; round < 20; round++) {
      Poll_Exit();
      PollDefault_Install();
      gOrder.clear();
      std::vector<RefTimer> ref;   // ascending expiry, newest first among equals
      std::vector<std::string> refOrder;
      int n = 1 + rng() % 12;
      std::vector<Tag> tags(n);
      auto refInsert = [&](RefTimer t) {
         auto it = std::find_if(ref.begin(), ref.end(),
                                [&](const RefTimer &o) { return o.expiry >= t.expiry; });
         ref.insert(it, t);
      };
      for (int i = 0; i < n; i++) {
         tags[i].name = std::to_string(i);
         int64 delay = (rng() % 8) * 1000 + (rng() % 2) * 500;
         bool periodic = rng() % 2 == 0;
         int64 period = periodic ? 2500 + (rng() % 6) * 1000 : 0;
         ASSERT_EQ(Timer(&tags[i], periodic ? period : delay, periodic), 0);
         refInsert({ i, gNow + (periodic ? period : delay), period });
      }
      for (int pass = 0; pass < 30; pass++) {
         gNow += (rng() % 4) * 700;
         Pass();
         int64 now = gNow;
         std::vector<int> fired;
         for (;;) {
            auto it = std::find_if(ref.begin(), ref.end(), [&](const RefTimer &t) {
               return t.expiry <= now + 2000 &&
                      std::find(fired.begin(), fired.end(), t.id) == fired.end() &&
                      (t.expiry <= now || t.period != 0);
            });
            if (it == ref.end() || it->expiry > now + 2000) {
               break;
            }
            // Entries past the window end the walk even if a later one would qualify.
            auto first = std::find_if(ref.begin(), ref.end(),
                                      [&](const RefTimer &t) { return t.expiry > now + 2000; });
            if (first < it) {
               break;
            }
            RefTimer t = *it;
            ref.erase(it);
            fired.push_back(t.id);
            refOrder.push_back(std::to_string(t.id));
            if (t.period != 0) {
               t.expiry = now + t.period;
               refInsert(t);
            }
         }
      }
      EXPECT_EQ(gOrder, refOrder) << "round " << round;
   }
}

} // namespace
