// Callback delivery: the tree dump with a placeholder copy and its pruning, the release of
// a hold scheduling a delivery that the poll loop runs, failure lines of registering,
// deliveries nested on the delivering thread, a hold taken in the middle of a batch, and
// registering in a database that runs out of memory.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "log.h"
#include "vmdbCallback.h"
#include "vmdbCbInt.h"
#include "vmdbTestPoll.h"
#include "vmdbTestHeap.h"
#include "vmdbTestSchema.h"

namespace {

void FnA() {}
void FnB() {}
const VmdbGenericFn A = FnA, B = FnB;

std::string
Name(VmdbGenericFn fn)
{
   return fn == A ? "A" : fn == B ? "B" : "?";
}

// Warning lines while it lives.
struct Warnings {
   static std::string text;
   static void Take(const char *fmt, va_list ap)
   {
      char line[1024];
      vsnprintf(line, sizeof line, fmt, ap);
      text += line;
   }
   Warnings()
   {
      text.clear();
      Log_RegisterCallbacks(nullptr, Take);
   }
   ~Warnings() { Log_RegisterCallbacks(nullptr, nullptr); }
};
std::string Warnings::text;

// One line per call: the function, then "path=value" per record; during runs inside.
struct Recorder {
   std::vector<std::string> calls;
   std::function<void(VmdbGenericFn)> during;

   static void OnCallback(void *data, VmdbGenericFn fn, VmdbOp *ops)
   {
      Recorder *r = static_cast<Recorder *>(data);
      std::string line = Name(fn);
      for (VmdbOp *op = ops; op != nullptr; op = op->next) {
         line += std::string(" ") + op->path + "=" + (op->value != nullptr ? op->value : "");
      }
      r->calls.push_back(line);
      if (r->during) {
         r->during(fn);
      }
   }
   std::vector<std::string> Take()
   {
      std::vector<std::string> out;
      out.swap(calls);
      return out;
   }
};

class VmdbCallbackDelivery : public VmdbFixture {
protected:
   void SetUp() override
   {
      VmdbFixture::SetUp();
      ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
      ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_FN,
                                 (uintptr_t)Recorder::OnCallback), 0);
      ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_CTX, (uintptr_t)&rec), 0);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(writer);
      VmdbFixture::TearDown();
   }
   void Commit(std::vector<std::pair<const char *, const char *>> sets)
   {
      ASSERT_EQ(Vmdb_BeginTransaction(writer), 0);
      for (auto &s : sets) {
         ASSERT_EQ(Vmdb_Set(writer, s.first, s.second), 0) << s.first;
      }
      ASSERT_EQ(Vmdb_EndTransaction(writer, TRUE), 0);
   }
   std::vector<std::string> Deliver()
   {
      EXPECT_EQ(VmdbCtxDeliver(ctx), 1);
      return rec.Take();
   }
   std::string Dump()
   {
      Warnings w;
      VmdbCbPrintTree(db);
      return Warnings::text;
   }
   using Calls = std::vector<std::string>;

   VmdbCtx *writer = nullptr;
   Recorder rec;
};

// Blanks out the record addresses of a dump: " [ path,0x... ]" becomes " [ path,@ ]".
std::string
WithoutAddresses(std::string dump)
{
   for (size_t at = 0; (at = dump.find(",", at)) != std::string::npos; at++) {
      size_t end = dump.find(" ]", at);
      if (end != std::string::npos) {
         dump.replace(at + 1, end - at - 1, "@");
      }
   }
   return dump;
}

TEST_F(VmdbCallbackDelivery, DumpShowsThePlaceholderCopyAndItsPruning)
{
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/arr/#/val/", 0, A), 0);
   std::string before = Dump();
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/arr/#7/val/", 0, B), 0);
   std::string dump = Dump();
   EXPECT_EQ(WithoutAddresses(dump),
             "(3) \n"
             "  t(3) \n"
             "    arr(3) \n"
             "      #(1) \n"
             "        val(1)  [ /t/arr/#/val/,@ ]\n"
             "      #7(2) \n"
             "        val(2)  [ /t/arr/#7/val/,@ ] [ /t/arr/#/val/,@ ]\n"
             "Size = 6\n") << dump;
   // The copy names the placeholder's own record.
   size_t first = dump.find("[ /t/arr/#/val/,"), copy = dump.rfind("[ /t/arr/#/val/,");
   ASSERT_NE(first, copy);
   EXPECT_EQ(dump.substr(first, dump.find(" ]", first) - first),
             dump.substr(copy, dump.find(" ]", copy) - copy));

   Commit({{"/t/arr/#7/val", "1"}});
   EXPECT_EQ(Deliver(), (Calls{"B", "A"}));

   // Removing the element's registration prunes its node; the placeholder's stays and
   // still fires for the element.
   ASSERT_EQ(Vmdb_UnregisterCallback(ctx, "/t/arr/#7/val/", B), 0);
   EXPECT_EQ(Dump(), before);
   EXPECT_NE(before.find("Size = 4\n"), std::string::npos) << before;
   Commit({{"/t/arr/#7/val", "2"}});
   EXPECT_EQ(Deliver(), (Calls{"A"}));
}

TEST_F(VmdbCallbackDelivery, ReleasingTheHoldSchedulesADeliveryThePollLoopRuns)
{
   Poll_InitSimple();
   LoopPoll poll;
   ASSERT_EQ(Vmdb_PollRegister(ctx, &poll), 0);
   auto loopUntil = [&](size_t n) {
      for (int i = 0; i < 50 && rec.calls.size() < n; i++) {
         Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 100000);
      }
   };
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/s/", VMDB_CB_HOLDABLE | VMDB_CB_COLLECT, A), 0);
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/b/", 0, B), 0);
   Vmdb_SetCallbacksHeld(ctx, TRUE);
   Vmdb_SetCallbacksHeld(ctx, TRUE);
   Commit({{"/t/s", "1"}, {"/t/b", "1"}});
   loopUntil(1);
   EXPECT_EQ(rec.Take(), (Calls{"B"}));
   Vmdb_SetCallbacksHeld(ctx, FALSE);   // still held once
   Vmdb_SetCallbacksHeld(ctx, FALSE);
   loopUntil(1);
   EXPECT_EQ(rec.Take(), (Calls{"A /t/s/=1"}));
   Vmdb_PollUnregister(ctx);
   Poll_Exit();
}

TEST_F(VmdbCallbackDelivery, RegisteringFailuresAreLoggedAndBadPathsAreRefused)
{
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/s/", 0, A), 0);
   std::string tooLong = "/t/" + std::string(300, 'x');
   {
      Warnings w;
      EXPECT_EQ(Vmdb_RegisterCallback(ctx, "/t/nothing/", 0, B), VMDB_E_NOT_FOUND);
      EXPECT_EQ(Vmdb_RegisterListCallback(ctx, tooLong.c_str(), 0, B), VMDB_E_BAD_PATH);
      std::string expect = std::string("Vmdb_RegisterCallback failed: /t/nothing/ (") +
                           Vmdb_GetErrorText(VMDB_E_NOT_FOUND) + ")\n" +
                           "Vmdb_RegisterCallback failed: " + tooLong + " (" +
                           Vmdb_GetErrorText(VMDB_E_BAD_PATH) + ")\n";
      EXPECT_EQ(Warnings::text, expect);
   }
   EXPECT_EQ(Vmdb_UnregisterCallback(ctx, tooLong.c_str(), A), VMDB_E_BAD_PATH);
   EXPECT_EQ(Vmdb_UnregisterListCallback(ctx, tooLong.c_str(), A), VMDB_E_BAD_PATH);
   Commit({{"/t/s", "x"}});
   EXPECT_EQ(Deliver(), (Calls{"A"}));   // the registration is still there
   EXPECT_EQ(Vmdb_UnregisterCallback(ctx, "/t/s/", A), 0);
}

// A delivery asked for from inside a callback, on the delivering thread, runs at once
// and leaves the end of the delivery to the outer one.
TEST_F(VmdbCallbackDelivery, NestedDeliveryOnTheDeliveringThread)
{
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/b/", 0, B), 0);
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/s/", 0, A), 0);   // newest: delivered first
   int depth = 0;
   std::vector<VmdbError> nested;
   rec.during = [&](VmdbGenericFn fn) {
      rec.calls.back() += " depth " + std::to_string(depth);
      if (fn == A && nested.empty()) {
         Commit({{"/t/b", "0"}});
         // Unregistered inside the nested delivery: only marked until the outer one ends.
         EXPECT_EQ(Vmdb_UnregisterCallback(ctx, "/t/s/", A), 0);
         depth++;
         nested.push_back(VmdbCtxDeliver(ctx));
         depth--;
      }
   };
   Commit({{"/t/s", "1"}});
   EXPECT_EQ(Deliver(), (Calls{"A depth 0", "B depth 1"}));
   EXPECT_EQ(nested, (std::vector<VmdbError>{1}));

   // Both deliveries are over: the context is idle, A is gone, B still fires.
   Commit({{"/t/s", "2"}, {"/t/b", "1"}});
   EXPECT_EQ(Deliver(), (Calls{"B depth 0"}));
   EXPECT_EQ(Vmdb_UnregisterCallback(ctx, "/t/s/", A), VMDB_S_FALSE);
}

TEST_F(VmdbCallbackDelivery, HoldTakenDuringABatchLeavesTheRestForLater)
{
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/arr/#/",
                                   VMDB_CB_SUBTREE | VMDB_CB_COLLECT | VMDB_CB_HOLDABLE, A),
             0);
   bool holdNow = true;
   rec.during = [&](VmdbGenericFn) {
      if (holdNow) {
         holdNow = false;
         Vmdb_SetCallbacksHeld(ctx, TRUE);
      }
   };
   Commit({{"/t/arr/#1/val", "1"}, {"/t/arr/#2/val", "2"}, {"/t/arr/#3/val", "3"}});
   EXPECT_EQ(Deliver(), (Calls{"A /t/arr/#1/val/=1"}));
   EXPECT_EQ(Deliver(), (Calls{}));
   Commit({{"/t/arr/#3/val", "33"}});   // joins what waits
   EXPECT_EQ(Deliver(), (Calls{}));
   Vmdb_SetCallbacksHeld(ctx, FALSE);
   EXPECT_EQ(Deliver(), (Calls{"A /t/arr/#2/val/=2", "A /t/arr/#3/val/=33"}));
   EXPECT_EQ(Deliver(), (Calls{}));
}

// The same in a database of a small region of its own.
class VmdbCallbackDeliveryPool : public testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_NE(small.db, nullptr);
      db = small.db;
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
      ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_FN,
                                 (uintptr_t)Recorder::OnCallback), 0);
      ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_CTX, (uintptr_t)&rec), 0);
   }
   void TearDown() override
   {
      if (writer != nullptr) {
         Vmdb_FreeCtx(writer);
      }
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
   }

   SmallDb small{256 * 1024};
   Recorder rec;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbCtx *writer = nullptr;
};

TEST_F(VmdbCallbackDeliveryPool, RegisteringRunsOutOfMemoryCleanly)
{
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/arr/#/val/", 0, A), 0);
   auto dump = [&] {
      Warnings w;
      VmdbCbPrintTree(db);
      return WithoutAddresses(Warnings::text);
   };
   const std::string alone = dump();
   const std::string line = "Vmdb_RegisterCallback failed: /t/arr/#7/val/ (Not enough memory)\n";
   auto count = [&](const std::string &text) {
      size_t n = 0;
      for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) {
         n++;
      }
      return n;
   };

   // The element's node starts as a copy of the placeholder's: the copy, the new entry
   // and the registration's own records can each fail. The copy of the element's node
   // may stay behind (it holds nothing of B); nothing of B does.
   std::string warnings;
   auto registerB = [&] {
      Warnings w;
      VmdbError err = Vmdb_RegisterCallback(ctx, "/t/arr/#7/val/", VMDB_CB_COLLECT, B);
      warnings += Warnings::text;
      return err;
   };
   int failures = UntilItFits(
      &small.pool, registerB,
      [&] {
         std::string now = dump();
         EXPECT_EQ(now.find("[ /t/arr/#7/val/"), std::string::npos) << now;
      },
      [&] {}, false);
   EXPECT_GE(failures, 4);
   EXPECT_EQ(count(warnings), (size_t)failures) << warnings;
   EXPECT_NE(warnings.find("FAILED : CbtreeInsert for /t/arr/#7/val/\n"), std::string::npos)
      << warnings;
   ASSERT_EQ(Vmdb_BeginTransaction(writer), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/t/arr/#7/val", "7"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(writer, TRUE), 0);
   EXPECT_EQ(VmdbCtxDeliver(ctx), 1);
   EXPECT_EQ(rec.Take(), (std::vector<std::string>{"B /t/arr/#7/val/=7", "A"}));
   EXPECT_EQ(Vmdb_UnregisterCallback(ctx, "/t/arr/#7/val/", B), 0);
   EXPECT_EQ(Vmdb_UnregisterCallback(ctx, "/t/arr/#7/val/", B), VMDB_S_FALSE);
   EXPECT_EQ(dump(), alone);   // pruned back

   // With the element's node already there, a failure leaves no memory behind at all.
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/arr/#7/name/", 0, A), 0);
   const std::string before = dump();
   warnings.clear();
   failures = UntilItFits(&small.pool, registerB, [&] { EXPECT_EQ(dump(), before); },
                          [&] {});
   EXPECT_GE(failures, 4);
   EXPECT_EQ(count(warnings), (size_t)failures) << warnings;
   EXPECT_NE(warnings.find("FAILED : CbtreeInsert for /t/arr/#7/val/\n"), std::string::npos)
      << warnings;
   EXPECT_EQ(Vmdb_UnregisterCallback(ctx, "/t/arr/#7/val/", B), 0);
   EXPECT_EQ(Vmdb_UnregisterCallback(ctx, "/t/arr/#7/val/", B), VMDB_S_FALSE);
   EXPECT_EQ(dump(), before);

   // Nodes made on the way for a path that had none go again with the failure.
   failures = UntilItFits(
      &small.pool, [&] { return Vmdb_RegisterCallback(ctx, "/t/cmd/##/op/", 0, B); },
      [&] { EXPECT_EQ(dump(), before); }, [&] {});
   EXPECT_GE(failures, 4);
   EXPECT_EQ(Vmdb_UnregisterCallback(ctx, "/t/cmd/##/op/", B), 0);
   EXPECT_EQ(dump(), before);
}

// A commit whose collecting runs out of memory stops matching the rest of its changes.
TEST_F(VmdbCallbackDeliveryPool, FailingCollectEndsTheCommitsDispatch)
{
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/n/", VMDB_CB_COLLECT, A), 0);   // first change
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/s/", VMDB_CB_COLLECT, B), 0);   // second one

   bool stoppedAtTheFirst = false, stoppedAtTheSecond = false, done = false;
   for (int i = 1; i < 4096 && !done; i++) {
      std::string n = std::to_string(i), v = "value " + n;
      ASSERT_EQ(Vmdb_BeginTransaction(writer), 0);
      ASSERT_EQ(Vmdb_Set(writer, "/t/n", n.c_str()), 0);
      ASSERT_EQ(Vmdb_Set(writer, "/t/s", v.c_str()), 0);
      VmdbError err;
      {
         Squeeze squeeze(&small.pool, (size_t)(i - 1) * 8);
         err = Vmdb_EndTransaction(writer, TRUE);
      }
      char got[64];
      bool applied = Vmdb_Get(ctx, "/t/n", got, sizeof got) == 0 && n == got;
      EXPECT_EQ(VmdbCtxDeliver(ctx), 1);
      std::vector<std::string> calls = rec.Take();
      std::vector<std::string> both = {"B /t/s/=" + v, "A /t/n/=" + n};
      std::vector<std::string> first = {"A /t/n/=" + n};
      if (err == 0) {
         EXPECT_EQ(calls, both);
         done = true;
      } else if (applied) {
         EXPECT_EQ(err, VMDB_E_NO_MEMORY);
         // Never the second change without the first.
         EXPECT_TRUE(calls.empty() || calls == first) << "hole " << (i - 1) * 8;
         stoppedAtTheFirst = stoppedAtTheFirst || calls.empty();
         stoppedAtTheSecond = stoppedAtTheSecond || calls == first;
      } else {
         EXPECT_EQ(calls, std::vector<std::string>{}) << "hole " << (i - 1) * 8;
      }
   }
   EXPECT_TRUE(done);
   EXPECT_TRUE(stoppedAtTheFirst);
   EXPECT_TRUE(stoppedAtTheSecond);
}

} // namespace
