// Callbacks: what fires for which change, batches per array element, coalescing, list
// registrations, changes of the registrations from inside their own delivery, delivery
// through the poll loop, and deliveries asked for from two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vmdbCallback.h"
#include "vmdbCbInt.h"
#include "vmdbTestPoll.h"
#include "vmdbTestSchema.h"

namespace {

void FnA() {}
void FnB() {}
void FnC() {}
const VmdbGenericFn A = FnA, B = FnB, C = FnC;

std::string
Name(VmdbGenericFn fn)
{
   return fn == A ? "A" : fn == B ? "B" : fn == C ? "C" : "?";
}

// Records every call as one line: the function, then "kind path=value" per record.
struct Recorder {
   std::vector<std::string> calls;
   std::function<void(VmdbGenericFn)> during;   // runs inside the callback

   static void OnCallback(void *data, VmdbGenericFn fn, VmdbOp *ops)
   {
      Recorder *r = static_cast<Recorder *>(data);
      std::string line = Name(fn);
      for (VmdbOp *op = ops; op != nullptr; op = op->next) {
         line += std::string(" ") + (op->kind == VMDB_OP_SET ? "set " : "unset ") + op->path +
                 "=" + (op->value != nullptr ? op->value : "(null)");
      }
      r->calls.push_back(line);
      if (r->during) {
         r->during(fn);
      }
   }
   static void OnCompletion(void *data, VmdbGenericFn fn, void *commitData, VmdbError err)
   {
      Recorder *r = static_cast<Recorder *>(data);
      r->calls.push_back(Name(fn) + " done " + std::to_string((long)(intptr_t)commitData) +
                         " " + std::to_string(err));
   }
   void Attach(VmdbCtx *ctx)
   {
      ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)OnCallback), 0);
      ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_CTX, (uintptr_t)this), 0);
      ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_COMPLETION_FN, (uintptr_t)OnCompletion),
                0);
   }
   std::vector<std::string> Take()
   {
      std::vector<std::string> out;
      out.swap(calls);
      return out;
   }
};

class VmdbCallbackTest : public VmdbFixture {
protected:
   void SetUp() override
   {
      VmdbFixture::SetUp();
      ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
      rec.Attach(ctx);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(writer);
      VmdbFixture::TearDown();
   }
   // Sets every (path, value) pair in one commit of the writer.
   void Commit(std::vector<std::pair<const char *, const char *>> sets, VmdbCtx *c = nullptr)
   {
      c = c != nullptr ? c : writer;
      ASSERT_EQ(Vmdb_BeginTransaction(c), 0);
      for (auto &s : sets) {
         ASSERT_EQ(s.second != nullptr ? Vmdb_Set(c, s.first, s.second)
                                        : Vmdb_Unset(c, s.first), 0) << s.first;
      }
      ASSERT_EQ(Vmdb_EndTransaction(c, TRUE), 0);
   }
   std::vector<std::string> Deliver()
   {
      EXPECT_EQ(VmdbCtxDeliver(ctx), 1);
      return rec.Take();
   }
   using Calls = std::vector<std::string>;

   VmdbCtx *writer = nullptr;
   Recorder rec;
};

TEST_F(VmdbCallbackTest, PlaceholderRegistrationFiresForEveryElement)
{
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/arr/#/val/", 0, A), 0);
   Commit({{"/t/arr/#7/val", "1"}});   // #7 has no node of its own in the tree
   EXPECT_EQ(Deliver(), (Calls{"A"}));

   // Without collecting, a registration fires once per delivery however many changed.
   Commit({{"/t/arr/#1/val", "1"}, {"/t/arr/#2/val", "2"}});
   EXPECT_EQ(Deliver(), (Calls{"A"}));

   // An element registration made afterwards sees its own element only.
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/arr/#7/val/", 0, B), 0);
   Commit({{"/t/arr/#7/val", "2"}});
   EXPECT_EQ(Deliver(), (Calls{"B", "A"}));   // newest registration first
   Commit({{"/t/arr/#8/val", "2"}});
   EXPECT_EQ(Deliver(), (Calls{"A"}));

   // Unregistering the element's own registration leaves the placeholder's working there.
   ASSERT_EQ(Vmdb_UnregisterCallback(ctx, "/t/arr/#7/val/", B), 0);
   Commit({{"/t/arr/#7/val", "3"}});
   EXPECT_EQ(Deliver(), (Calls{"A"}));
   EXPECT_EQ(Deliver(), (Calls{}));   // nothing left over
}

TEST_F(VmdbCallbackTest, WhatMatchesWhichChange)
{
   struct {
      const char *reg;
      uint32 flags;
      const char *set;
      bool fires;
   } cases[] = {
      {"/t/arr/", 0, "/t/arr/#1/val", false},
      {"/t/arr/", VMDB_CB_SUBTREE, "/t/arr/#1/val", true},
      {"/t/arr/#/", VMDB_CB_SUBTREE, "/t/arr/#1/val", true},
      {"/t/arr/#2/", VMDB_CB_SUBTREE, "/t/arr/#1/val", false},
      {"/t/arr/#/name/", 0, "/t/arr/#1/val", false},
      {"/t/s/", 0, "/t/s", true},
      {"/", VMDB_CB_SUBTREE, "/t/s", true},
      {"/", 0, "/t/s", false},
      {"/t/", VMDB_CB_SUBTREE, "/t/arr/#4/name", true},
   };
   for (auto &c : cases) {
      ASSERT_EQ(Vmdb_RegisterCallback(ctx, c.reg, c.flags, A), 0) << c.reg;
      Commit({{c.set, "5"}});
      EXPECT_EQ(Deliver().size(), c.fires ? 1u : 0u) << c.reg << " flags " << c.flags
                                                     << " for " << c.set;
      ASSERT_EQ(Vmdb_UnregisterCallback(ctx, c.reg, A), 0) << c.reg;
   }
}

TEST_F(VmdbCallbackTest, CollectedChangesComeInBatchesPerElement)
{
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/arr/#/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT, A), 0);
   Commit({{"/t/arr/#1/name", "a"}, {"/t/arr/#2/name", "c"}, {"/t/arr/#1/val", "1"}});
   EXPECT_EQ(Deliver(), (Calls{"A set /t/arr/#1/name/=a set /t/arr/#1/val/=1",
                               "A set /t/arr/#2/name/=c"}));

   // Two commits before one delivery: one record per path, with the later value.
   Commit({{"/t/arr/#1/name", "x"}});
   Commit({{"/t/arr/#1/name", "y"}, {"/t/arr/#10/val", "3"}});
   EXPECT_EQ(Deliver(), (Calls{"A set /t/arr/#1/name/=y", "A set /t/arr/#10/val/=3"}));

   // A registration on the root sees a whole commit in one batch.
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT, B), 0);
   Commit({{"/t/arr/#3/name", "p"}, {"/t/s", "q"}});
   EXPECT_EQ(Deliver(), (Calls{"B set /t/arr/#3/name/=p set /t/s/=q",
                               "A set /t/arr/#3/name/=p"}));
}

TEST_F(VmdbCallbackTest, UnsetsAreReportedAsSuch)
{
   Commit({{"/t/s", "v"}});
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/s/", VMDB_CB_COLLECT, A), 0);
   Commit({{"/t/s", nullptr}});
   Calls calls = Deliver();
   ASSERT_EQ(calls.size(), 1u);
   EXPECT_EQ(calls[0].rfind("A unset /t/s/=", 0), 0u) << calls[0];
}

TEST_F(VmdbCallbackTest, OwnChangesAreIgnoredOnlyWhenAsked)
{
   ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_IGNORE_OWN_CHANGES, 1), 0);
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/s/", 0, A), 0);
   Commit({{"/t/s", "own"}}, ctx);
   EXPECT_EQ(Deliver(), (Calls{}));
   Commit({{"/t/s", "other"}});
   EXPECT_EQ(Deliver(), (Calls{"A"}));
   ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_IGNORE_OWN_CHANGES, 0), 0);
   Commit({{"/t/s", "own again"}}, ctx);
   EXPECT_EQ(Deliver(), (Calls{"A"}));
}

TEST_F(VmdbCallbackTest, RegistrationErrorsLeaveNothingBehind)
{
   EXPECT_EQ(Vmdb_RegisterCallback(ctx, "/t/nothing/", 0, A), VMDB_E_NOT_FOUND);
   EXPECT_EQ(Vmdb_RegisterCallback(ctx, "/t/arr/#/bogus/", 0, A), VMDB_E_NOT_FOUND);
   std::string tooLong = "/t/" + std::string(300, 'x');
   EXPECT_EQ(Vmdb_RegisterCallback(ctx, tooLong.c_str(), 0, A), VMDB_E_BAD_PATH);
   EXPECT_EQ(ctx->state->registrations, 0u);
   Cbtree tree;
   VmdbCbTreeView(db, &tree);
   EXPECT_EQ(Cbtree_GetNodeCount(&tree), 0u);
}

TEST_F(VmdbCallbackTest, ListRegistrationsReportCommitDataAndOnlyMatchTheirOwnKind)
{
   ASSERT_EQ(Vmdb_RegisterListCallback(ctx, "/t/arr/#/", VMDB_CB_SUBTREE, A), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(writer), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/t/arr/#1/name", "n"), 0);
   ASSERT_EQ(Vmdb_EndTransactionWithData(writer, TRUE, (void *)(intptr_t)42), 0);
   EXPECT_EQ(Deliver(), (Calls{"A done 42 0"}));

   EXPECT_EQ(Vmdb_UnregisterCallback(ctx, "/t/arr/#/", A), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_UnregisterListCallback(ctx, "/t/arr/#/", B), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_UnregisterListCallback(ctx, "/t/arr/#/", A), 0);
   EXPECT_EQ(Vmdb_UnregisterListCallback(ctx, "/t/arr/#/", A), VMDB_S_FALSE);
}

TEST_F(VmdbCallbackTest, SameFunctionTwiceIsTwoRegistrations)
{
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/s/", 0, A), 0);
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/s/", 0, A), 0);
   Commit({{"/t/s", "1"}});
   EXPECT_EQ(Deliver(), (Calls{"A", "A"}));
   ASSERT_EQ(Vmdb_UnregisterCallback(ctx, "/t/s/", A), 0);
   Commit({{"/t/s", "2"}});
   EXPECT_EQ(Deliver(), (Calls{"A"}));
}

TEST_F(VmdbCallbackTest, UnregisteringFromInsideTheDeliveryIsSafe)
{
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/s/", 0, B), 0);
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/arr/#/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT, A), 0);
   std::vector<VmdbError> results;
   rec.during = [&](VmdbGenericFn fn) {
      if (fn == A) {
         results.push_back(Vmdb_UnregisterCallback(ctx, "/t/arr/#/", A));
         results.push_back(Vmdb_UnregisterCallback(ctx, "/t/s/", B));   // older: not yet run
      }
   };
   Commit({{"/t/arr/#1/name", "a"}, {"/t/arr/#2/name", "b"}, {"/t/s", "s"}});
   // The first batch unregisters both: the second batch and B are not delivered.
   EXPECT_EQ(Deliver(), (Calls{"A set /t/arr/#1/name/=a"}));
   EXPECT_EQ(results, (std::vector<VmdbError>{0, 0}));
   EXPECT_EQ(ctx->state->registrations, 0u);
   Cbtree tree;
   VmdbCbTreeView(db, &tree);
   EXPECT_EQ(Cbtree_GetNodeCount(&tree), 0u);
   Commit({{"/t/arr/#1/name", "c"}, {"/t/s", "t"}});
   EXPECT_EQ(Deliver(), (Calls{}));
}

TEST_F(VmdbCallbackTest, FreeingTheContextFromItsCallbackEndsTheDelivery)
{
   VmdbCtx *victim;
   ASSERT_EQ(Vmdb_AllocCtx(db, &victim), 0);
   Recorder r;
   r.Attach(victim);
   ASSERT_EQ(Vmdb_RegisterCallback(victim, "/t/s/", 0, A), 0);
   ASSERT_EQ(Vmdb_RegisterCallback(victim, "/t/arr/#/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT, B),
             0);
   r.during = [&](VmdbGenericFn) { Vmdb_FreeCtx(victim); };   // returns at once
   Commit({{"/t/s", "1"}, {"/t/arr/#1/val", "1"}, {"/t/arr/#2/val", "2"}});
   EXPECT_EQ(VmdbCtxDeliver(victim), 0);   // it finished the free
   EXPECT_EQ(r.calls.size(), 1u);          // nothing after the free
   // The database lost the context and its registrations.
   Cbtree tree;
   VmdbCbTreeView(db, &tree);
   EXPECT_EQ(Cbtree_GetNodeCount(&tree), 0u);
   Commit({{"/t/s", "2"}});
}

TEST_F(VmdbCallbackTest, UnrelatedRegistrationsDoNotChangeWhatFires)
{
   auto scenario = [&]() {
      std::vector<std::string> all;
      ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/arr/#/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT, A),
                0);
      ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/arr/#3/val/", 0, B), 0);
      Commit({{"/t/arr/#3/val", "1"}, {"/t/arr/#4/name", "x"}, {"/t/s", "s"}});
      for (auto &c : Deliver()) all.push_back(c);
      Commit({{"/t/arr/#3/name", "y"}});
      for (auto &c : Deliver()) all.push_back(c);
      ASSERT_EQ(Vmdb_UnregisterCallback(ctx, "/t/arr/#/", A), 0);
      ASSERT_EQ(Vmdb_UnregisterCallback(ctx, "/t/arr/#3/val/", B), 0);
      Commit({{"/t/arr/#3/val", nullptr}, {"/t/arr/#4/name", nullptr}});
      rec.Take();
      EXPECT_EQ(all, (Calls{"B", "A set /t/arr/#3/val/=1", "A set /t/arr/#4/name/=x",
                            "A set /t/arr/#3/name/=y"}));
   };
   scenario();

   // The same with registrations of other contexts and of this one on other paths, also
   // on the same placeholder's other elements.
   VmdbCtx *other;
   ASSERT_EQ(Vmdb_AllocCtx(db, &other), 0);
   const char *paths[] = {"/t/b/", "/t/arr/#9/", "/t/arr/#/name/", "/t/cmd/##/"};
   for (int i = 0; i < 50; i++) {
      for (const char *p : paths) {
         ASSERT_EQ(Vmdb_RegisterCallback(other, p, VMDB_CB_SUBTREE, C), 0);
      }
   }
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/arr/#8/", VMDB_CB_SUBTREE, C), 0);
   scenario();
   Vmdb_FreeCtx(other);
}

// A run of changes below one branch of the tree is matched once: a path that only shares
// the run's leading bytes ("#1" and "#10"), a registration on the run's branch, and one
// below an element the run has no node for must each still see their changes.
TEST_F(VmdbCallbackTest, RunsOfChangesBelowOneBranch)
{
   const unsigned kCollect = VMDB_CB_SUBTREE | VMDB_CB_COLLECT;
   struct {
      std::vector<std::pair<const char *, unsigned>> regs;   // to A, B in turn
      Calls fired;
   } cases[] = {
      {{{"/t/arr/#10/", kCollect}}, {"A set /t/arr/#10/val/=3"}},
      {{{"/t/arr/#1/val/", VMDB_CB_COLLECT}}, {"A set /t/arr/#1/val/=1"}},
      {{{"/t/arr/#2/", kCollect}, {"/t/s/", VMDB_CB_COLLECT}},
       {"B set /t/s/=s", "A set /t/arr/#2/name/=c"}},
      {{{"/t/", kCollect}, {"/t/arr/#/name/", VMDB_CB_COLLECT}},
       {"B set /t/arr/#1/name/=a", "B set /t/arr/#2/name/=c",
        "A set /t/arr/#1/name/=a set /t/arr/#1/val/=1 set /t/arr/#10/val/=3 "
        "set /t/arr/#2/name/=c set /t/s/=s"}},
   };
   const VmdbGenericFn fns[] = {A, B};
   for (auto &c : cases) {
      for (size_t i = 0; i < c.regs.size(); i++) {
         ASSERT_EQ(Vmdb_RegisterCallback(ctx, c.regs[i].first, c.regs[i].second, fns[i]), 0);
      }
      Commit({{"/t/arr/#1/name", "a"}, {"/t/arr/#1/val", "1"}, {"/t/arr/#10/val", "3"},
              {"/t/arr/#2/name", "c"}, {"/t/s", "s"}});
      EXPECT_EQ(Deliver(), c.fired) << c.regs[0].first;
      for (size_t i = 0; i < c.regs.size(); i++) {
         ASSERT_EQ(Vmdb_UnregisterCallback(ctx, c.regs[i].first, fns[i]), 0);
      }
      Commit({{"/t/arr/", nullptr}, {"/t/s", nullptr}});
   }
}

TEST_F(VmdbCallbackTest, HeldCallbacksWaitForTheRelease)
{
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/s/", VMDB_CB_HOLDABLE | VMDB_CB_COLLECT, A), 0);
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/b/", 0, B), 0);
   Vmdb_SetCallbacksHeld(ctx, TRUE);
   Commit({{"/t/s", "1"}, {"/t/b", "1"}});
   EXPECT_EQ(Deliver(), (Calls{"B"}));
   Commit({{"/t/s", "2"}});
   EXPECT_EQ(Deliver(), (Calls{}));
   Vmdb_SetCallbacksHeld(ctx, FALSE);
   EXPECT_EQ(Deliver(), (Calls{"A set /t/s/=2"}));
}

TEST_F(VmdbCallbackTest, DeliveryThroughThePollLoop)
{
   Poll_InitSimple();
   LoopPoll poll;
   ASSERT_EQ(Vmdb_PollRegister(ctx, &poll), 0);
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/s/", VMDB_CB_COLLECT, A), 0);
   IVmdbPoll *got = Vmdb_GetPoll(ctx);
   EXPECT_EQ(got, &poll);
   got->Release(got);

   // A commit on another thread is delivered by this thread's loop.
   std::thread([&] { Commit({{"/t/s", "from a thread"}}); }).join();
   for (int i = 0; i < 100 && rec.calls.empty(); i++) {
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 100000);
   }
   EXPECT_EQ(rec.Take(), (Calls{"A set /t/s/=from a thread"}));

   // A clone with the poll flag is delivered from the same loop.
   VmdbCtx *clone;
   ASSERT_EQ(Vmdb_CloneCtx(ctx, VMDB_CLONE_CALLBACKS | VMDB_CLONE_POLL, &clone), 0);
   got = Vmdb_GetPoll(clone);
   EXPECT_EQ(got, &poll);
   got->Release(got);
   Vmdb_FreeCtx(clone);

   Vmdb_PollUnregister(ctx);
   EXPECT_EQ(Vmdb_GetPoll(ctx), nullptr);
   EXPECT_EQ(poll.refs.load(), 1);   // the queue went with its last item
   Poll_Exit();
}

// Changes that came before the context had a poll registration, and a registration made
// again while a delivery was queued, are delivered by the loop, and so are later ones.
TEST_F(VmdbCallbackTest, ARegistrationMadeAfterChangesDeliversThem)
{
   Poll_InitSimple();
   LoopPoll poll;
   auto loopUntil = [&](size_t n) {
      for (int i = 0; i < 50 && rec.calls.size() < n; i++) {
         Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 100000);
      }
   };
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/s/", VMDB_CB_COLLECT, A), 0);
   Commit({{"/t/s", "before the poll"}});
   ASSERT_EQ(Vmdb_PollRegister(ctx, &poll), 0);
   loopUntil(1);
   EXPECT_EQ(rec.Take(), (Calls{"A set /t/s/=before the poll"}));
   Commit({{"/t/s", "after"}});
   ASSERT_EQ(Vmdb_PollRegister(ctx, &poll), 0);   // the queued signal goes with the old item
   loopUntil(1);
   EXPECT_EQ(rec.Take(), (Calls{"A set /t/s/=after"}));
   Commit({{"/t/s", "later"}});
   loopUntil(1);
   EXPECT_EQ(rec.Take(), (Calls{"A set /t/s/=later"}));
   Vmdb_PollUnregister(ctx);
   Poll_Exit();
}

// The mend: a delivery asked for on a second thread while one runs on the first does not
// run inside it; the running one queues another delivery for the changes.
TEST_F(VmdbCallbackTest, SecondThreadDoesNotNestIntoARunningDelivery)
{
   ManualPoll poll;
   ASSERT_EQ(Vmdb_PollRegister(ctx, &poll), 0);
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/s/", VMDB_CB_COLLECT, A), 0);

   std::mutex mu;
   std::condition_variable cv;
   bool inside = false, go = false;
   std::atomic<int> running{0}, maxRunning{0};
   rec.during = [&](VmdbGenericFn) {
      int now = ++running;
      maxRunning = std::max(maxRunning.load(), now);
      std::unique_lock<std::mutex> l(mu);
      if (!inside) {
         inside = true;
         cv.notify_all();
         cv.wait(l, [&] { return go; });
      }
      running--;
   };
   Commit({{"/t/s", "first"}});
   std::thread loop([&] { EXPECT_EQ(poll.Fire(), 1); });
   {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return inside; });
   }
   Commit({{"/t/s", "second"}});
   EXPECT_EQ(VmdbCtxDeliver(ctx), 1);   // left to the running delivery
   {
      std::lock_guard<std::mutex> l(mu);
      go = true;
      cv.notify_all();
   }
   loop.join();
   EXPECT_EQ(poll.Fire(), 1);   // the delivery the first one queued
   EXPECT_EQ(maxRunning.load(), 1);
   EXPECT_EQ(rec.Take(), (Calls{"A set /t/s/=first", "A set /t/s/=second"}));
   Vmdb_PollUnregister(ctx);
}

TEST(VmdbIdRegistry, IdsAreNeverZeroAndSkipThoseInUse)
{
   VmdbIdRegistry *reg = VmdbIdRegistry_Create();
   ASSERT_NE(reg, nullptr);
   int objs[4];
   int32 id;
   VmdbIdRegistry_Lock(reg);
   ASSERT_TRUE(VmdbIdRegistry_Add(reg, &objs[0], &id));
   EXPECT_EQ(id, 1);
   ASSERT_TRUE(VmdbIdRegistry_Add(reg, &objs[1], &id));
   EXPECT_EQ(id, 2);
   reg->lastId = -2;   // just before the counter wraps through 0
   ASSERT_TRUE(VmdbIdRegistry_Add(reg, &objs[2], &id));
   EXPECT_EQ(id, -1);
   ASSERT_TRUE(VmdbIdRegistry_Add(reg, &objs[3], &id));
   EXPECT_EQ(id, 3);   // 0 is never used, 1 and 2 still are
   EXPECT_EQ(VmdbIdRegistry_Lookup(reg, 2), &objs[1]);
   EXPECT_TRUE(VmdbIdRegistry_Remove(reg, 2));
   EXPECT_FALSE(VmdbIdRegistry_Remove(reg, 2));
   EXPECT_EQ(VmdbIdRegistry_Lookup(reg, 2), nullptr);
   EXPECT_EQ(VmdbIdRegistry_Lookup(reg, 0), nullptr);
   VmdbIdRegistry_Unlock(reg);
   EXPECT_EQ(VmdbIdRegistry_Lookup(nullptr, 1), nullptr);
   EXPECT_FALSE(VmdbIdRegistry_Add(nullptr, &objs[0], &id));
   VmdbIdRegistry_Destroy(reg);
}

} // namespace
