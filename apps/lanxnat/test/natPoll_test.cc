// The daemon's timer list, clock and poll table with deferred destruction.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "natd.h"

namespace {

struct Rec {
   NatTimer t;
   std::vector<int> *log;
   int id;
};

void
Fire(NatTimer *, void *data)
{
   Rec *r = static_cast<Rec *>(data);
   r->log->push_back(r->id);
}

void
At(const struct timeval &base, long ms, struct timeval *out)
{
   long us = base.tv_usec + (ms % 1000) * 1000;
   out->tv_sec = base.tv_sec + ms / 1000 + us / 1000000;
   out->tv_usec = us % 1000000;
}

TEST(LanxNatTimer, OrderTimeoutsAndClockSetBack)
{
   struct timeval t0 = { 1000000, 0 };
   NatClock_Set(&t0);
   std::vector<int> log;
   Rec a{{}, &log, 1}, b{{}, &log, 2}, c{{}, &log, 3};
   for (Rec *r : { &a, &b, &c }) {
      NatTimer_Init(&r->t, Fire, r);
   }
   EXPECT_EQ(NatTimer_NextTimeout(), -1);
   NatTimer_AddIn(&c.t, 2500);
   EXPECT_EQ(NatTimer_NextTimeout(), 1000);
   NatTimer_AddIn(&a.t, 250);
   NatTimer_AddIn(&b.t, 250);   // same deadline: fires after a
   EXPECT_EQ(NatTimer_NextTimeout(), 250);

   struct timeval t;
   At(t0, 250, &t);
   NatClock_Set(&t);
   EXPECT_EQ(NatTimer_NextTimeout(), 0);
   NatTimer_RunExpired();
   EXPECT_EQ(log, (std::vector<int>{ 1, 2 }));
   EXPECT_FALSE(NatTimer_IsArmed(&a.t));
   EXPECT_TRUE(NatTimer_IsArmed(&c.t));

   // The clock goes back an hour: c is still due 2.25 s later.
   t.tv_sec -= 3600;
   NatClock_Set(&t);
   EXPECT_EQ(NatTimer_NextTimeout(), 1000);
   At(t, 2249, &t);
   NatClock_Set(&t);
   NatTimer_RunExpired();
   EXPECT_EQ(log.size(), 2u);
   At(t, 1, &t);
   NatClock_Set(&t);
   NatTimer_RunExpired();
   EXPECT_EQ(log, (std::vector<int>{ 1, 2, 3 }));
}

// Connections arm, re-arm and cancel timers of a few durations (the TIME-WAIT, 30-s, resend
// and ACK timers), with arbitrary deadlines among them, while time moves on; what fires
// must be exactly the order of a plain list sorted by deadline, equal deadlines in the
// order they were armed.
TEST(LanxNatTimer, FiringOrderMatchesSortedList)
{
   struct timeval now = { 2000000, 0 };
   NatClock_Set(&now);
   const int n = 400;
   std::vector<int> log;
   std::vector<Rec> recs(n);
   for (int i = 0; i < n; i++) {
      recs[i].log = &log;
      recs[i].id = i;
      NatTimer_Init(&recs[i].t, Fire, &recs[i]);
   }
   struct Model {
      long long at = -1;   // deadline in microseconds, -1 unarmed
      unsigned long order = 0;
   };
   std::vector<Model> model(n);
   unsigned long order = 0;
   const long durations[] = { 0, 10, 100, 250, 1000, 30000, 45000 };
   unsigned rng = 12345;
   auto next = [&rng](unsigned m) {
      rng = rng * 1103515245u + 12345u;
      return (rng >> 8) % m;
   };
   auto nowUs = [&now]() { return (long long)now.tv_sec * 1000000 + now.tv_usec; };
   std::vector<int> expected;
   auto fireModel = [&]() {
      for (;;) {
         int best = -1;
         for (int i = 0; i < n; i++) {
            if (model[i].at >= 0 && model[i].at <= nowUs() &&
                (best < 0 || model[i].at < model[best].at ||
                 (model[i].at == model[best].at && model[i].order < model[best].order))) {
               best = i;
            }
         }
         if (best < 0) {
            return;
         }
         model[best].at = -1;
         expected.push_back(best);
      }
   };
   for (int step = 0; step < 6000; step++) {
      int i = (int)next(n);
      unsigned what = next(10);
      if (what < 6) {
         long ms = durations[next(7)];
         NatTimer_AddIn(&recs[i].t, ms);
         model[i].at = nowUs() + ms * 1000;
         model[i].order = ++order;
      } else if (what < 7) {
         // A deadline given directly (the fragment and UDP idle timers' way).
         NatTimer_Remove(&recs[i].t);
         long long at = nowUs() + (long long)next(60) * 1000000 + next(3) * 500000;
         recs[i].t.deadline.tv_sec = at / 1000000;
         recs[i].t.deadline.tv_usec = at % 1000000;
         NatTimer_Add(&recs[i].t);
         model[i].at = at;
         model[i].order = ++order;
      } else if (what < 8) {
         NatTimer_Remove(&recs[i].t);
         model[i].at = -1;
      } else {
         long long t = nowUs() + (long long)next(3000) * 1000;
         if (next(50) == 0) {
            t -= 3600LL * 1000000;   // the clock is set back: remaining times stay
            long long back = nowUs() - t;
            for (Model &m : model) {
               if (m.at >= 0) {
                  m.at -= back;
               }
            }
         }
         now.tv_sec = t / 1000000;
         now.tv_usec = t % 1000000;
         NatClock_Set(&now);
         NatTimer_RunExpired();
         fireModel();
         ASSERT_EQ(log, expected) << "at step " << step;
      }
      ASSERT_EQ(NatTimer_IsArmed(&recs[i].t), model[i].at >= 0);
   }
   long long end = nowUs() + 120LL * 1000000;
   now.tv_sec = end / 1000000;
   now.tv_usec = end % 1000000;
   NatClock_Set(&now);
   NatTimer_RunExpired();
   fireModel();
   EXPECT_EQ(log, expected);
   EXPECT_EQ(NatTimer_NextTimeout(), -1);
}

struct PipeEntry {
   NatPollEntry e;
   int wr;
   int handled = 0;
   int destroyed = 0;
   PipeEntry *victim = nullptr;
};

void
Handle(NatPollEntry *e, struct pollfd *)
{
   PipeEntry *p = reinterpret_cast<PipeEntry *>(e);
   p->handled++;
   char b[16];
   ssize_t n = read(e->fd, b, sizeof b);
   (void)n;
   if (p->victim != nullptr) {
      NatPoll_Delete(&p->victim->e);
      // Still valid until the pass ends.
      EXPECT_EQ(p->victim->destroyed, 0);
   }
}

void
Destroy(NatPollEntry *e)
{
   PipeEntry *p = reinterpret_cast<PipeEntry *>(e);
   p->destroyed++;
   close(e->fd);
   close(p->wr);
}

PipeEntry *
MakeEntry(PipeEntry *p)
{
   int fds[2];
   EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
   NatPoll_InitEntry(&p->e, Handle, Destroy);
   p->e.fd = fds[0];
   p->wr = fds[1];
   EXPECT_EQ(NatPoll_Add(&p->e), 0);
   NatPoll_SetEvents(&p->e, POLLIN);
   return p;
}

TEST(LanxNatPoll, DeletionIsDeferredAndHappensOnce)
{
   // Each entry writes to its pipe; the first handler deletes both itself and the second.
   PipeEntry a, b;
   MakeEntry(&a);
   MakeEntry(&b);
   a.victim = &b;
   ASSERT_EQ(write(a.wr, "x", 1), 1);
   ASSERT_EQ(write(b.wr, "x", 1), 1);
   size_t before = NatPoll_Count();
   NatPoll_RunOnce();
   EXPECT_EQ(a.handled, 1);
   EXPECT_EQ(b.handled, 0);
   EXPECT_EQ(b.destroyed, 1);
   EXPECT_EQ(NatPoll_Count(), before - 1);
   NatPoll_Delete(&a.e);
   NatPoll_Delete(&a.e);
   NatPoll_ReapDeleted();
   EXPECT_EQ(a.destroyed, 1);
   EXPECT_EQ(NatPoll_Count(), before - 2);
}

TEST(LanxNatPoll, PendingEventsDispatchWithoutPoll)
{
   PipeEntry a;
   MakeEntry(&a);
   NatPoll_SetEvents(&a.e, 0);
   a.e.pending = POLLIN;   // e.g. data already buffered by the owner
   NatPoll_SetEvents(&a.e, POLLIN);
   // Nothing to read on the pipe, yet the handler runs at once (time-out 0).
   NatPoll_RunOnce();
   EXPECT_EQ(a.handled, 1);
   NatPoll_Delete(&a.e);
   NatPoll_ReapDeleted();
   EXPECT_EQ(a.destroyed, 1);
}

} // namespace
