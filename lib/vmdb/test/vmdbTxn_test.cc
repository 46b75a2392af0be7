// Transactions and the commit: ending results, the order of the operation list, stale
// data from a concurrent change, the checks of the commit itself, and the subtree copies.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "vmdbArray.h"
#include "vmdbDb.h"
#include "vmdbInt.h"
#include "vmdbTestSchema.h"

namespace {

// Records every committed list through the security interface's list check.
struct Recorder {
   struct Op {
      int kind;
      std::string path, value;
      uint64 version;
      bool local, testAndSet;
   };
   VmdbSecurityOps ops;
   std::vector<std::vector<Op>> lists;

   static Recorder *Of(VmdbSecurityOps *o) { return (Recorder *)o; }
   static void Nop(VmdbSecurityOps *) {}
   static void Lock(VmdbSecurityOps *, Bool) {}
   static VmdbError CheckOp(VmdbSecurityOps *, const char *, const char *, int, const char *,
                            uint64 *, uint32 *)
   {
      return 0;
   }
   static VmdbError CheckList(VmdbSecurityOps *o, const char *, uint64 *, VmdbOp *first)
   {
      std::vector<Op> list;
      for (VmdbOp *op = first; op != nullptr; op = op->next) {
         list.push_back({op->kind, op->path, op->value != nullptr ? op->value : "",
                         op->version, op->local != 0, op->testAndSet != 0});
      }
      Of(o)->lists.push_back(list);
      return 0;
   }
   Recorder() { ops = {Nop, Nop, Lock, CheckOp, CheckList}; }
};

class VmdbTxnTest : public VmdbFixture {
protected:
   void SetUp() override
   {
      VmdbFixture::SetUp();
      ASSERT_EQ(VmdbDb_SetSecurityOps(db, &rec.ops), 0);
   }
   Recorder rec;
};

TEST_F(VmdbTxnTest, EndingResults)
{
   EXPECT_EQ(Vmdb_EndTransaction(ctx, TRUE), -24);
   EXPECT_EQ(Vmdb_EndTransaction(ctx, FALSE), 1);
   EXPECT_TRUE(Vmdb_NotInTransaction(ctx));
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   EXPECT_EQ(Vmdb_BeginTransaction(ctx), -21);
   EXPECT_FALSE(Vmdb_NotInTransaction(ctx));
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "discarded"), 0);
   EXPECT_EQ(Vmdb_EndTransaction(ctx, FALSE), 0);
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/s"), 1);
   EXPECT_TRUE(rec.lists.empty());
}

TEST_F(VmdbTxnTest, OperationOrder)
{
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#3/name", "three"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "s"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/cmd/##2_1/op", "c"), 0);
   rec.lists.clear();

   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_LocalArrayUnset(ctx, "/t/cmd/##2_1/", FALSE), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/b", "1"), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/arr/#3/"), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/s"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);

   ASSERT_EQ(rec.lists.size(), 1u);
   std::vector<std::pair<int, std::string>> got;
   for (auto &op : rec.lists[0]) {
      got.emplace_back(op.kind, op.path);
   }
   std::vector<std::pair<int, std::string>> expect = {
      {VMDB_OP_UNSET, "/t/arr/#3/name/"},   // plain unsets first, in path order
      {VMDB_OP_UNSET, "/t/s/"},
      {VMDB_OP_UNSET, "/t/arr/#3/"},        // then removed array elements
      {VMDB_OP_SET, "/t/b/"},               // then sets and reads
      {VMDB_OP_UNSET, "/t/cmd/##2_1/"},     // local operations last
   };
   EXPECT_EQ(got, expect);
   EXPECT_TRUE(rec.lists[0].back().local);
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/cmd/##2_1/"), 1);
   EXPECT_EQ(VmdbDb_CountEntries(db, "/t/arr/", FALSE), 0);
}

TEST_F(VmdbTxnTest, RepeatedAccessesMakeOneOperation)
{
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "v1"), 0);   // version 1
   rec.lists.clear();
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "first"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "second"), 0);
   char buf[32];
   ASSERT_EQ(Vmdb_Get(ctx, "/t/e", buf, sizeof buf), 1);   // a read, then a set
   ASSERT_EQ(Vmdb_Set(ctx, "/t/e", "green"), 0);
   EXPECT_EQ(Get("/t/s"), "second");                       // the transaction's own view
   ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);

   ASSERT_EQ(rec.lists.size(), 1u);
   auto &ops = rec.lists[0];
   ASSERT_EQ(ops.size(), 2u);
   EXPECT_EQ(ops[0].path, "/t/e/");
   EXPECT_TRUE(ops[0].testAndSet);
   EXPECT_EQ(ops[0].version, 1u);
   EXPECT_EQ(ops[1].path, "/t/s/");
   EXPECT_EQ(ops[1].value, "second");
   EXPECT_EQ(ops[1].version, 2u);   // the version of the first access
   EXPECT_FALSE(ops[1].testAndSet);
}

// A read and a set where the value differs, made as one access, commits what the two
// calls commit: the same results, the same operations (a read that became a set keeps
// its test-and-set mark and the version it read) and the same values. The cases go
// through cross references, the enumeration's own spelling, a refused value, a one-of
// switch that removes the old branch and a path the one-of rule refuses.
TEST(VmdbSetIfChanged, OneAccessCommitsWhatAReadAndASetCommit)
{
   const std::pair<const char *, const char *> cases[] = {
      {"/t/s", "same"},        // unchanged: a read alone
      {"/t/i", "7"},           // the default: unchanged too
      {"/t/i", "8"},
      {"/t/e", "GREEN"},       // stored as declared
      {"/t/n", "not a number"},
      {"/t/fixed/#1/name", "through the fixed reference"},
      {"/t/ref/name", "through the reference's value"},
      {"/t/loop1/x", "v"},     // a circular reference
      {"/t/mode/b/y", "refused: mode is a"},
      {"/t/mode", "b"},        // removes /t/mode/a/x
      {"/t/mode/b/y", "now allowed"},
      {"/t/arr/#1/val", "0"},  // the default again, now in a new element
      {"/t/ref", "/t/arr/#1/"},   // a reference's new target, stored relative to it
   };
   struct Outcome {
      std::vector<VmdbError> results;
      std::vector<std::vector<Recorder::Op>> lists;
      std::vector<std::string> values;
   };
   auto run = [&](bool oneAccess) {
      Outcome out;
      VmdbDb *db = nullptr;
      VmdbCtx *ctx = nullptr;
      Recorder rec;
      EXPECT_EQ(Vmdb_AllocDb(&db), 0);
      EXPECT_EQ(DeclareTestSchema(db), 0);
      EXPECT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
      EXPECT_EQ(Vmdb_Set(ctx, "/t/s", "same"), 0);
      EXPECT_EQ(Vmdb_Set(ctx, "/t/ref", "/t/arr/#3/"), 0);
      EXPECT_EQ(Vmdb_Set(ctx, "/t/mode", "a"), 0);
      EXPECT_EQ(Vmdb_Set(ctx, "/t/mode/a/x", "old branch"), 0);
      EXPECT_EQ(VmdbDb_SetSecurityOps(db, &rec.ops), 0);
      EXPECT_EQ(Vmdb_BeginTransaction(ctx), 0);
      for (const auto &[path, value] : cases) {
         if (oneAccess) {
            out.results.push_back(VmdbCtxSetStringIfChanged(ctx, path, value));
            continue;
         }
         char *cur = nullptr;
         VmdbError err = Vmdb_GetAlloc(ctx, NULL, path, &cur);
         bool same = err >= 0 && strcmp(cur != nullptr ? cur : "", value) == 0;
         free(cur);
         out.results.push_back(same ? 0 : Vmdb_Set(ctx, path, value));
      }
      out.results.push_back(Vmdb_EndTransaction(ctx, TRUE));
      // Outside a transaction the same step commits on its own.
      out.results.push_back(oneAccess ? VmdbCtxSetStringIfChanged(ctx, "/t/b", "1")
                                      : Vmdb_Set(ctx, "/t/b", "1"));
      out.lists = rec.lists;
      for (const char *p : {"/t/s", "/t/i", "/t/e", "/t/n", "/t/arr/#1/name", "/t/arr/#3/name",
                            "/t/mode", "/t/mode/a/x", "/t/mode/b/y", "/t/arr/#1/val", "/t/b",
                            "/t/ref"}) {
         char buf[VMDB_PATH_SIZE];
         VmdbError err = Vmdb_Get(ctx, p, buf, sizeof buf);
         out.values.push_back(err < 0 ? "<" + std::to_string(err) + ">" : std::string(buf));
      }
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
      return out;
   };
   Outcome two = run(false), one = run(true);
   EXPECT_EQ(one.results, two.results);
   EXPECT_EQ(one.values, two.values);
   ASSERT_EQ(one.lists.size(), two.lists.size());
   for (size_t l = 0; l < one.lists.size(); l++) {
      ASSERT_EQ(one.lists[l].size(), two.lists[l].size()) << "list " << l;
      for (size_t i = 0; i < one.lists[l].size(); i++) {
         const Recorder::Op &a = one.lists[l][i], &b = two.lists[l][i];
         EXPECT_EQ(std::tie(a.kind, a.path, a.value, a.version, a.local, a.testAndSet),
                   std::tie(b.kind, b.path, b.value, b.version, b.local, b.testAndSet))
            << "list " << l << " operation " << i << " " << a.path << " / " << b.path;
      }
   }
   // The composition itself did what the cases say.
   EXPECT_EQ(two.values[1], "8");
   EXPECT_EQ(two.values[2], "green");
   EXPECT_EQ(two.values[7], "<" + std::to_string(VMDB_E_ONEOF) + ">");   // the old branch
   EXPECT_EQ(two.values[8], "now allowed");
   EXPECT_LT(two.results[4], 0);            // not a number
   EXPECT_LT(two.results[7], 0);            // circular
   EXPECT_LT(two.results[8], 0);            // the one-of rule
   EXPECT_EQ(two.values[11], "/t/arr/#1/");
}

// Elements removed in one commit, neighbours in key order ("#1", "#10", "#1x") among
// them, one set again below: each removal takes exactly its own element.
TEST_F(VmdbTxnTest, ElementsRemovedTogetherTakeOnlyThemselves)
{
   const char *const elements[] = {"#1", "#10", "#1x", "#2", "#3", "#30"};
   for (const char *e : elements) {
      for (const char *f : {"name", "val"}) {
         std::string p = std::string("/t/arr/") + e + "/" + f;
         ASSERT_EQ(Vmdb_Set(ctx, p.c_str(), f[0] == 'n' ? e : "1"), 0) << p;
      }
   }
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   for (const char *e : {"/t/arr/#1/", "/t/arr/#10/", "/t/arr/#2/", "/t/arr/#30/"}) {
      ASSERT_EQ(Vmdb_Unset(ctx, e), 0) << e;
   }
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#10/name", "again"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);
   const struct {
      const char *path;
      int unset;   // Vmdb_IsUnset
      const char *value;
   } expect[] = {
      {"/t/arr/#1/name", 1, ""},     {"/t/arr/#1/val", 1, "0"},
      {"/t/arr/#10/name", 0, "again"}, {"/t/arr/#10/val", 1, "0"},
      {"/t/arr/#1x/name", 0, "#1x"}, {"/t/arr/#1x/val", 0, "1"},
      {"/t/arr/#2/name", 1, ""},     {"/t/arr/#2/val", 1, "0"},
      {"/t/arr/#3/name", 0, "#3"},   {"/t/arr/#3/val", 0, "1"},
      {"/t/arr/#30/name", 1, ""},    {"/t/arr/#30/val", 1, "0"},
   };
   for (const auto &e : expect) {
      EXPECT_EQ(Vmdb_IsUnset(ctx, e.path), e.unset) << e.path;
      EXPECT_EQ(Get(e.path), e.value) << e.path;
   }
}

// A subtree's unset in a transaction that holds nothing yet takes the committed values
// and the elements they lie in; elements of sibling arrays (one plain, one ordered) with
// names of one length each keep to their own array.
TEST_F(VmdbTxnTest, SubtreeUnsetTakesTheElementsOfEachArray)
{
   for (const char *p : {"/t/arr/#1/name", "/t/arr/#2/val", "/t/cmd/##1/op", "/t/cmd/##2/op",
                         "/t/s"}) {
      ASSERT_EQ(Vmdb_Set(ctx, p, "1"), 0) << p;
   }
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);
   ASSERT_FALSE(rec.lists.empty());
   std::vector<std::string> elements;
   for (const auto &op : rec.lists.back()) {
      if (op.kind == VMDB_OP_UNSET && op.path.find('#') != std::string::npos &&
          op.path.find('/', op.path.rfind('#')) + 1 == op.path.size()) {
         elements.push_back(op.path);
      }
   }
   EXPECT_EQ(elements, (std::vector<std::string>{"/t/arr/#1/", "/t/arr/#2/", "/t/cmd/##1/",
                                                 "/t/cmd/##2/"}));
   int32 count = -1;
   ASSERT_EQ(Vmdb_GetArrayCount(ctx, "/t/arr/#/", &count), 0);
   EXPECT_EQ(count, 0);
   ASSERT_EQ(Vmdb_GetArrayCount(ctx, "/t/cmd/##/", &count), 0);
   EXPECT_EQ(count, 0);
   for (const char *p : {"/t/arr/#2/val", "/t/cmd/##1/op", "/t/s"}) {
      EXPECT_EQ(Vmdb_IsUnset(ctx, p), 1) << p;
   }
}

// An element's unset takes the tuples from its path up to its subtree's end key, with the
// path given with or without its final slash: neighbours whose names go on past it in
// either direction (a byte below '0', '0' itself, one above) stay.
TEST_F(VmdbTxnTest, ElementUnsetTakesItsRangeWithOrWithoutTheSlash)
{
   const char *const tuples[] = {"/t/arr/#0/", "/t/arr/#1", "/t/arr/#1!", "/t/arr/#1/",
                                 "/t/arr/#1/name/", "/t/arr/#10/", "/t/arr/#1x/", "/t/arr/#2/"};
   const struct {
      const char *element;
      const char *gone;   // the tuples the unset takes, by their first letters' places
   } cases[] = {
      {"/t/arr/#1/", "---XX---"},
      {"/t/arr/#1", "-XXXX---"},
   };
   for (const auto &c : cases) {
      VmdbDbLock(db);
      for (const char *p : tuples) {
         ASSERT_EQ(VmdbDb_SetTuple(db, VMDB_OP_SET, p, 1, "v"), 0) << p;
      }
      EXPECT_EQ(VmdbDb_SetTuple(db, VMDB_OP_UNSET, c.element, 2, nullptr), 0) << c.element;
      std::string gone;
      for (const char *p : tuples) {
         gone += VmdbDbFindTuple(db, p) == nullptr ? 'X' : '-';
      }
      VmdbDbUnlock(db);
      EXPECT_EQ(gone, c.gone) << c.element;
   }
}

TEST_F(VmdbTxnTest, ReadsAloneCommitNothing)
{
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   char buf[32];
   Vmdb_Get(ctx, "/t/s", buf, sizeof buf);
   VmdbCtx *other;
   ASSERT_EQ(Vmdb_AllocCtx(db, &other), 0);
   ASSERT_EQ(Vmdb_Set(other, "/t/s", "changed meanwhile"), 0);
   Vmdb_FreeCtx(other);
   rec.lists.clear();
   EXPECT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);
   EXPECT_TRUE(rec.lists.empty());
}

// A value read in a transaction and changed by another thread before the commit: the
// commit fails and changes nothing, whatever else it held.
// An array unset and partly set again in one commit: what is set again holds its new
// value, the rest of each element is gone, and a reader of the old values is stale.
TEST_F(VmdbTxnTest, ArrayUnsetThenSetBelowKeepsOnlyWhatIsSetAgain)
{
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "one"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/val", "1"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#2/name", "two"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#3/val", "3"), 0);
   VmdbCtx *reader;
   ASSERT_EQ(Vmdb_AllocCtx(db, &reader), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(reader), 0);
   EXPECT_EQ(Vmdb_IsUnset(reader, "/t/arr/#1/name"), 0);
   char buf[64];
   ASSERT_GE(Vmdb_Get(reader, "/t/arr/#1/name", buf, sizeof buf), 0);

   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/arr/"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "uno"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#3/val", "3"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);

   EXPECT_EQ(Get("/t/arr/#1/name"), "uno");
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/arr/#1/val"), 1);
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/arr/#2/name"), 1);
   EXPECT_EQ(Get("/t/arr/#3/val"), "3");
   int32 count = 0;
   ASSERT_EQ(Vmdb_GetArrayCount(ctx, "/t/arr/#/", &count), 0);
   EXPECT_EQ(count, 2);

   // The values were replaced: the reader's view of them is out of date.
   ASSERT_EQ(Vmdb_Set(reader, "/t/s", "after"), 0);
   EXPECT_EQ(Vmdb_EndTransaction(reader, TRUE), -20);
   Vmdb_FreeCtx(reader);

   // And the kept values take ordinary changes and unsets afterwards.
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "eins"), 0);
   EXPECT_EQ(Get("/t/arr/#1/name"), "eins");
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/arr/#1/"), 0);
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/arr/#1/name"), 1);
   ASSERT_EQ(Vmdb_GetArrayCount(ctx, "/t/arr/#/", &count), 0);
   EXPECT_EQ(count, 1);
}

// Values set again in the commit that unsets their elements: the commit keeps a held value
// the set repeats rather than copying it anew, so each must end as the set gave it (the
// same, another, empty), one version on, and listed as a set of that value.
TEST_F(VmdbTxnTest, ValuesSetAgainAfterTheirElementsUnsetHoldWhatTheSetGave)
{
   const struct {
      const char *path, *before, *after;
   } cases[] = {
      {"/t/arr/#1/name/", "same", "same"},
      {"/t/arr/#2/name/", "short", "shorter"},
      {"/t/arr/#3/name/", "longer", "long"},
      {"/t/arr/#4/name/", "gone", ""},
   };
   std::vector<uint64> versions;
   for (const auto &c : cases) {
      ASSERT_EQ(Vmdb_Set(ctx, c.path, c.before), 0) << c.path;
      ASSERT_EQ(Vmdb_Set(ctx, c.path, c.before), 0) << c.path;   // a version past the first
      VmdbTuple *t = VmdbDbFindTuple(db, c.path);
      ASSERT_NE(t, nullptr) << c.path;
      versions.push_back(t->version);
   }
   rec.lists.clear();
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/arr/"), 0);
   for (const auto &c : cases) {
      ASSERT_EQ(Vmdb_Set(ctx, c.path, c.after), 0) << c.path;
   }
   ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);
   ASSERT_EQ(rec.lists.size(), 1u);
   for (size_t i = 0; i < std::size(cases); i++) {
      const auto &c = cases[i];
      EXPECT_EQ(Vmdb_IsUnset(ctx, c.path), 0) << c.path;
      EXPECT_EQ(Get(c.path), c.after) << c.path;
      VmdbTuple *t = VmdbDbFindTuple(db, c.path);
      ASSERT_NE(t, nullptr) << c.path;
      EXPECT_EQ(t->version, versions[i] + 1) << c.path;
      bool listed = false;
      for (const auto &op : rec.lists[0]) {
         listed |= op.kind == VMDB_OP_SET && op.path == c.path && op.value == c.after;
      }
      EXPECT_TRUE(listed) << c.path;
   }
}

// A subtree's unset keeps its entries out of the tree until something meets them: a
// look-up of an element, a scan of the entries, a set below, sets of new values among
// them; so do the reads of values that have none, in the order they come. Whatever met
// them, each path is in the list once, in its place, and reads as unset meanwhile.
TEST_F(VmdbTxnTest, ElementsOfASubtreeUnsetAreListedOnceWhateverMetThem)
{
   enum Meet {
      kNothing, kGetElement, kIsUnsetElement, kCountElements, kSetBelow, kUnsetElement,
      kSetAround, kSetAfterMet, kReadsOutOfOrder, kReadThenSet, kReadsThenScan,
      kReadThenElement
   };
   const Meet meets[] = {kNothing,     kGetElement,      kIsUnsetElement, kCountElements,
                         kSetBelow,    kUnsetElement,    kSetAround,      kSetAfterMet,
                         kReadsOutOfOrder, kReadThenSet, kReadsThenScan,  kReadThenElement};
   std::vector<std::pair<int, std::string>> plain = {
      {VMDB_OP_UNSET, "/t/arr/#1/name/"}, {VMDB_OP_UNSET, "/t/arr/#2/name/"},
      {VMDB_OP_UNSET, "/t/arr/#3/val/"},  {VMDB_OP_UNSET, "/t/arr/#1/"},
      {VMDB_OP_UNSET, "/t/arr/#2/"},      {VMDB_OP_UNSET, "/t/arr/#3/"},
   };
   for (Meet meet : meets) {
      (void)Vmdb_Unset(ctx, "/t/arr/");   // nothing left by the row before
      ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "one"), 0);
      ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#2/name", "two"), 0);
      ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#3/val", "3"), 0);
      rec.lists.clear();
      ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
      ASSERT_EQ(Vmdb_Unset(ctx, "/t/arr/"), 0);
      auto expect = plain;
      std::vector<std::string> reads;   // the values read that have none, in list order
      char buf[64];
      int32 count = -1;
      switch (meet) {
      case kNothing:
         break;
      case kGetElement:
         EXPECT_GE(Vmdb_Get(ctx, "/t/arr/#2/", buf, sizeof buf), 0);
         break;
      case kIsUnsetElement:
         EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/arr/#1/"), 1);
         break;
      case kCountElements:
         ASSERT_EQ(Vmdb_GetArrayCount(ctx, "/t/arr/#/", &count), 0);
         EXPECT_EQ(count, 0);
         break;
      case kSetBelow:
         ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#3/val", "4"), 0);
         expect.erase(expect.begin() + 2);
         expect.push_back({VMDB_OP_SET, "/t/arr/#3/val/"});
         break;
      case kUnsetElement:
         ASSERT_EQ(Vmdb_Unset(ctx, "/t/arr/#2/"), 0);
         break;
      case kSetAround:   // new values on either side of one set again: sets in path order
         ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#3/val", "4"), 0);
         ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#2/val", "2"), 0);
         ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/val", "1"), 0);
         expect.erase(expect.begin() + 2);
         expect.push_back({VMDB_OP_SET, "/t/arr/#1/val/"});
         expect.push_back({VMDB_OP_SET, "/t/arr/#2/val/"});
         expect.push_back({VMDB_OP_SET, "/t/arr/#3/val/"});
         break;
      case kSetAfterMet:   // a new value right after one set again, as a file read goes
         ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "one"), 0);
         ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/val", "1"), 0);
         expect.erase(expect.begin());
         expect.push_back({VMDB_OP_SET, "/t/arr/#1/name/"});
         expect.push_back({VMDB_OP_SET, "/t/arr/#1/val/"});
         break;
      case kReadsOutOfOrder:   // listed in path order, not in the order read
         EXPECT_EQ(Vmdb_Get(ctx, "/t/s", buf, sizeof buf), 1);
         EXPECT_EQ(Vmdb_Get(ctx, "/t/arr/#3/name", buf, sizeof buf), 1);
         EXPECT_EQ(Vmdb_Get(ctx, "/t/arr/#1/val", buf, sizeof buf), 1);
         EXPECT_EQ(Vmdb_Get(ctx, "/t/arr/#2/val", buf, sizeof buf), 1);
         reads = {"/t/arr/#1/val/", "/t/arr/#2/val/", "/t/arr/#3/name/", "/t/s/"};
         break;
      case kReadThenSet:   // the read's entry becomes the set
         EXPECT_EQ(Vmdb_Get(ctx, "/t/arr/#2/val", buf, sizeof buf), 1);
         ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#2/val", "2"), 0);
         EXPECT_EQ(Get("/t/arr/#2/val"), "2");
         expect.push_back({VMDB_OP_SET, "/t/arr/#2/val/"});
         break;
      case kReadsThenScan:   // the scan links them in; a new value goes after them
         EXPECT_EQ(Vmdb_Get(ctx, "/t/s", buf, sizeof buf), 1);
         EXPECT_EQ(Vmdb_Get(ctx, "/t/arr/#2/val", buf, sizeof buf), 1);
         EXPECT_EQ(Vmdb_Get(ctx, "/t/arr/#1/val", buf, sizeof buf), 1);
         ASSERT_EQ(Vmdb_GetArrayCount(ctx, "/t/arr/#/", &count), 0);
         EXPECT_EQ(count, 0);
         ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/val", "1"), 0);
         ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#3/name", "three"), 0);
         expect.push_back({VMDB_OP_SET, "/t/arr/#1/val/"});
         expect.push_back({VMDB_OP_SET, "/t/arr/#3/name/"});
         reads = {"/t/arr/#2/val/", "/t/s/"};
         break;
      case kReadThenElement:   // an element taken in beside a read the tree does not hold
         EXPECT_EQ(Vmdb_Get(ctx, "/t/arr/#2/val", buf, sizeof buf), 1);
         EXPECT_GE(Vmdb_Get(ctx, "/t/arr/#2/", buf, sizeof buf), 0);
         ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#2/val", "2"), 0);
         ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/val", "1"), 0);
         expect.push_back({VMDB_OP_SET, "/t/arr/#1/val/"});
         expect.push_back({VMDB_OP_SET, "/t/arr/#2/val/"});
         break;
      }
      EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/arr/#2/name"), 1) << meet;
      ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0) << meet;
      ASSERT_EQ(rec.lists.size(), 1u) << meet;
      std::vector<std::pair<int, std::string>> got;
      std::vector<std::string> gotReads;
      for (auto &op : rec.lists[0]) {
         if (op.kind != VMDB_OP_GET) {
            got.emplace_back(op.kind, op.path);
         } else {
            gotReads.push_back(op.path);
         }
      }
      EXPECT_EQ(got, expect) << meet;
      EXPECT_EQ(gotReads, reads) << meet;
   }

   // A discarded unset leaves none of them to the next transaction.
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "one"), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/arr/"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, FALSE), 0);
   rec.lists.clear();
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/arr/#1/"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "s"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);
   ASSERT_EQ(rec.lists.size(), 1u);
   ASSERT_EQ(rec.lists[0].size(), 1u);
   EXPECT_EQ(rec.lists[0][0].path, "/t/s/");
   EXPECT_EQ(Get("/t/arr/#1/name"), "one");
}

TEST_F(VmdbTxnTest, ConcurrentChangeBetweenReadAndCommitIsStale)
{
   ASSERT_EQ(Vmdb_Set(ctx, "/t/i", "1"), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   int32_t v;
   ASSERT_EQ(Vmdb_GetInt(ctx, "/t/i", &v), 0);
   ASSERT_EQ(Vmdb_SetInt(ctx, "/t/i", v + 1), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "with it"), 0);
   std::thread other([this] {
      VmdbCtx *c;
      ASSERT_EQ(Vmdb_AllocCtx(db, &c), 0);
      ASSERT_EQ(Vmdb_SetInt(c, "/t/i", 100), 0);
      Vmdb_FreeCtx(c);
   });
   other.join();
   EXPECT_EQ(Vmdb_EndTransaction(ctx, TRUE), -20);
   EXPECT_TRUE(Vmdb_NotInTransaction(ctx));
   EXPECT_EQ(Get("/t/i"), "100");
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/s"), 1);   // nothing of the failed commit applied

   // ReadTree makes every value below a path part of the check.
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "n"), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_ReadTree(ctx, "/t/arr/"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "x"), 0);
   VmdbCtx *c;
   ASSERT_EQ(Vmdb_AllocCtx(db, &c), 0);
   ASSERT_EQ(Vmdb_Set(c, "/t/arr/#1/name", "changed"), 0);
   Vmdb_FreeCtx(c);
   EXPECT_EQ(Vmdb_EndTransaction(ctx, TRUE), -20);
   EXPECT_EQ(Vmdb_ReadTree(ctx, "/t/"), -24);
}

// A transaction that saw no value at a path is stale when another context made one there
// before the commit, whatever else was made or removed meanwhile.
TEST_F(VmdbTxnTest, ANewValueMadeMeanwhileByAnotherIsStale)
{
   struct {
      const char *mine;   // no value there before
      std::vector<std::pair<const char *, const char *>> other;   // value nullptr: unset
      VmdbError result;
   } cases[] = {
      {"/t/arr/#11/val", {}, 0},
      {"/t/arr/#12/val", {{"/t/arr/#12/val", "7"}}, -20},
      {"/t/arr/#13/val", {{"/t/i", "5"}}, 0},
      {"/t/arr/#14/val", {{"/t/i", "6"}, {"/t/i", nullptr}}, 0},
      {"/t/arr/#15/val", {{"/t/arr/#16/val", "7"}, {"/t/arr/#15/val", "7"}}, -20},
      {"/t/arr/#17/val", {{"/t/arr/#17/val", "7"}, {"/t/arr/#17/", nullptr}}, 0},
      {"/t/arr/#18/val", {{"/t/arr/#1/name", "theirs"}}, -20},   // the copy's target
   };
   for (auto &c : cases) {
      ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "before"), 0);
      ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#2/name", "source"), 0);
      VmdbCtx *src;
      ASSERT_EQ(Vmdb_AllocCtx(db, &src), 0);
      ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
      ASSERT_EQ(Vmdb_Set(ctx, c.mine, "9"), 0);
      ASSERT_EQ(Vmdb_CopyTuplesToCtx(src, "/t/arr/#2/", ctx, "/t/arr/#1/"), 0);
      VmdbCtx *o;
      ASSERT_EQ(Vmdb_AllocCtx(db, &o), 0);
      for (auto &s : c.other) {
         ASSERT_EQ(s.second != nullptr ? Vmdb_Set(o, s.first, s.second) : Vmdb_Unset(o, s.first),
                   0) << s.first;
      }
      Vmdb_FreeCtx(o);
      EXPECT_EQ(Vmdb_EndTransaction(ctx, TRUE), c.result) << c.mine;
      if (c.result == 0) {
         EXPECT_EQ(Get(c.mine), "9");
         EXPECT_EQ(Get("/t/arr/#1/name"), "source");
      }
      Vmdb_FreeCtx(src);
      ASSERT_EQ(Vmdb_Unset(ctx, "/t/arr/"), 0);
   }
}

// The commit's own checks, on hand-made operation lists.
TEST_F(VmdbTxnTest, CommitChecksVersionsPathsAndValues)
{
   MemPool *pool = VmdbDb_GetPool(db);
   auto commit = [&](int kind, const char *path, const char *value, uint64 version) {
      VmdbOp *op = (VmdbOp *)MemPool_Calloc(pool, 1, sizeof *op);
      op->kind = kind;
      op->pathOff = MemPool_Off(pool, VmdbUtil_PoolStrdup(pool, path));
      op->valueOff = MemPool_Off(pool, VmdbUtil_PoolStrdup(pool, value));
      op->version = version;
      Bool applied = FALSE;
      VmdbError err = VmdbDb_Commit(db, op, nullptr, nullptr, FALSE, &applied);
      EXPECT_EQ(applied, err == 0);
      MemPool_Free(pool, MemPool_Ptr(pool, op->pathOff));
      MemPool_Free(pool, MemPool_Ptr(pool, op->valueOff));
      MemPool_Free(pool, op);
      return err;
   };
   EXPECT_EQ(commit(VMDB_OP_SET, "/t/s/", "a", 2), -20);    // no tuple: must be 1
   EXPECT_EQ(commit(VMDB_OP_SET, "/t/s/", "a", 1), 0);
   EXPECT_EQ(commit(VMDB_OP_SET, "/t/s/", "b", 1), -20);    // stored version plus one
   EXPECT_EQ(Get("/t/s"), "a");
   EXPECT_EQ(commit(VMDB_OP_SET, "/t/s/", "b", 2), 0);
   EXPECT_EQ(commit(VMDB_OP_SET, "/t/nothing/", "b", 1), -2);
   EXPECT_EQ(commit(VMDB_OP_SET, "/t/i/", "not a number", 1), -11);
   EXPECT_EQ(commit(VMDB_OP_UNSET, "/t/s/", nullptr, 3), 0);
   EXPECT_EQ(commit(VMDB_OP_SET, "/t/s/", "c", 3), -20);    // the marker kept version 3
   EXPECT_EQ(commit(VMDB_OP_SET, "/t/s/", "c", 4), 0);
   EXPECT_EQ(VmdbDb_SetTuple(db, VMDB_OP_GET, "/t/s/", 1, nullptr), 1);

   // Operations under two different mounts are refused before anything happens.
   VmdbDbLock(db);
   PathTree_Insert(&db->mounts, "/t/arr/#1/", 1);
   PathTree_Insert(&db->mounts, "/t/arr/#2/", 2);
   VmdbDbUnlock(db);
   VmdbOp *a = (VmdbOp *)MemPool_Calloc(pool, 2, sizeof *a);
   a[0].kind = a[1].kind = VMDB_OP_SET;
   a[0].pathOff = MemPool_Off(pool, VmdbUtil_PoolStrdup(pool, "/t/arr/#1/name/"));
   a[1].pathOff = MemPool_Off(pool, VmdbUtil_PoolStrdup(pool, "/t/arr/#2/name/"));
   a[0].version = a[1].version = 1;
   a[0].nextOff = MemPool_Off(pool, &a[1]);
   Bool applied = TRUE;
   EXPECT_EQ(VmdbDb_Commit(db, a, nullptr, nullptr, FALSE, &applied), -30);
   EXPECT_FALSE(applied);
   EXPECT_EQ(VmdbDb_CountEntries(db, "/t/arr/", FALSE), 0);
   VmdbDbLock(db);
   PathTree_Clear(&db->mounts);
   VmdbDbUnlock(db);
   MemPool_Free(pool, MemPool_Ptr(pool, a[0].pathOff));
   MemPool_Free(pool, MemPool_Ptr(pool, a[1].pathOff));
   MemPool_Free(pool, a);
}

// In a list of several operations a stale one wins over any other check's failure
// before it, and the value checks go on past a value whose type needs the full check.
TEST_F(VmdbTxnTest, CommitOfSeveralOperationsReportsTheFaultThatWins)
{
   struct Set {
      const char *path, *value;
      uint64 version;
   };
   struct {
      std::vector<Set> list;
      VmdbError result;
   } cases[] = {
      {{{"/t/b/", "2", 1}, {"/t/s/", "a", 5}}, -20},         // stale after a bad value
      {{{"/t/b/", "2", 1}, {"/t/nothing/", "a", 1}}, -2},    // unknown path after it
      {{{"/t/i/", "3", 1}, {"/t/b/", "2", 1}}, -11},         // bad value after an int
      {{{"/t/i/", "3", 1}, {"/t/s/", "x", 1}, {"/t/b/", "yes", 1}}, -11},
      {{{"/t/i/", "x", 1}, {"/t/s/", "x", 1}}, -11},
      {{{"/t/i/", "3", 1}, {"/t/b/", "1", 1}, {"/t/s/", "x", 1}}, 0},
   };
   MemPool *pool = VmdbDb_GetPool(db);
   for (auto &c : cases) {
      size_t n = c.list.size();
      VmdbOp *ops = (VmdbOp *)MemPool_Calloc(pool, n, sizeof *ops);
      for (size_t i = 0; i < n; i++) {
         ops[i].kind = VMDB_OP_SET;
         ops[i].pathOff = MemPool_Off(pool, VmdbUtil_PoolStrdup(pool, c.list[i].path));
         ops[i].valueOff = MemPool_Off(pool, VmdbUtil_PoolStrdup(pool, c.list[i].value));
         ops[i].version = c.list[i].version;
         ops[i].nextOff = i + 1 < n ? MemPool_Off(pool, &ops[i + 1]) : 0;
      }
      Bool applied = FALSE;
      EXPECT_EQ(VmdbDb_Commit(db, ops, nullptr, nullptr, FALSE, &applied), c.result)
         << c.list[0].path << " " << c.list[0].value;
      EXPECT_EQ(applied, c.result == 0);
      EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/s"), c.result != 0);   // all or nothing
      for (size_t i = 0; i < n; i++) {
         MemPool_Free(pool, MemPool_Ptr(pool, ops[i].pathOff));
         MemPool_Free(pool, MemPool_Ptr(pool, ops[i].valueOff));
      }
      MemPool_Free(pool, ops);
   }
}

TEST_F(VmdbTxnTest, DuplicateTreeCopiesCommittedValues)
{
   EXPECT_EQ(Vmdb_DuplicateTree(ctx, "/t/arr/#1/", "/t/arr/#2/"), 0);   // empty: empty list
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "one"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/val", "11"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#2/name", "old"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "one"), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "/t/arr/#1/val"), 0);   // a marker is not a value
   ASSERT_EQ(Vmdb_DuplicateTree(ctx, "/t/arr/#1/", "/t/arr/#2/"), 0);
   EXPECT_EQ(Get("/t/arr/#2/name"), "one");            // replaces the existing value
   EXPECT_EQ(Vmdb_IsUnset(ctx, "/t/arr/#2/val"), 1);
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   EXPECT_EQ(Vmdb_DuplicateTree(ctx, "/t/arr/#1/", "/t/arr/#3/"), -21);
   Vmdb_EndTransaction(ctx, FALSE);
}

// A transaction's entries and their values last until it ends: one path set over and over
// (shorter, empty, longer values) reads and commits its last value, and thousands of
// entries with values of many lengths, some longer than most transactions ever hold,
// come out whole and in path order, in one transaction after another on one context.
TEST_F(VmdbTxnTest, EntriesKeepTheirValuesUntilTheEnd)
{
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   for (const char *v : {"a longer first value", "short", "", "longer than the first value", "x"}) {
      ASSERT_EQ(Vmdb_Set(ctx, "/t/s", v), 0);
      EXPECT_EQ(Get("/t/s"), v);
   }
   ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);
   EXPECT_EQ(Get("/t/s"), "x");
   ASSERT_EQ(rec.lists.back().size(), 1u);
   EXPECT_EQ(rec.lists.back()[0].value, "x");

   // A value larger than any block a transaction's entries take together.
   std::string huge(600 * 1024, 'h');
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", huge.c_str()), 0);
   for (bool committed : {false, true}) {
      char *got = nullptr;
      ASSERT_GE(Vmdb_GetAlloc(ctx, nullptr, "/t/s", &got), 0);
      EXPECT_TRUE(got != nullptr && got == huge) << committed;
      free(got);
      if (!committed) {
         ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);
      }
   }

   auto value = [](int round, int i) {
      return std::string((size_t)((i * 37 + round * 11) % 1500), (char)('a' + (i + round) % 26));
   };
   for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
      for (int i = 0; i < 3000; i++) {
         std::string path = "/t/arr/#" + std::to_string(i) + "/name";
         ASSERT_EQ(Vmdb_Set(ctx, path.c_str(), value(round, i).c_str()), 0) << path;
      }
      ASSERT_EQ(Vmdb_EndTransaction(ctx, TRUE), 0);
      const auto &ops = rec.lists.back();
      ASSERT_EQ(ops.size(), 3000u);
      for (size_t k = 1; k < ops.size(); k++) {
         ASSERT_LT(ops[k - 1].path, ops[k].path);
      }
      for (int i = 0; i < 3000; i++) {
         std::string path = "/t/arr/#" + std::to_string(i) + "/name";
         char *got = nullptr;
         ASSERT_GE(Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &got), 0) << path;
         EXPECT_EQ(std::string(got != nullptr ? got : ""), value(round, i)) << path;
         free(got);
      }
   }
}

// Values copied into another context's transaction are written by its commit.
TEST_F(VmdbTxnTest, CopyTuplesMarksTheDestinationChanged)
{
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/name", "one"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#1/val", "1"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/arr/#2/name", "old"), 0);
   VmdbCtx *dst;
   ASSERT_EQ(Vmdb_AllocCtx(db, &dst), 0);
   EXPECT_EQ(Vmdb_CopyTuplesToCtx(ctx, "/t/arr/#1/", dst, "/t/arr/#2/"), -24);
   ASSERT_EQ(Vmdb_BeginTransaction(dst), 0);
   char buf[32];
   ASSERT_EQ(Vmdb_Get(dst, "/t/arr/#2/name", buf, sizeof buf), 0);   // an entry already there
   ASSERT_EQ(Vmdb_CopyTuplesToCtx(ctx, "/t/arr/#1/", dst, "/t/arr/#2/"), 0);
   EXPECT_EQ(Get("/t/arr/#2/name", dst), "one");   // visible inside the transaction
   ASSERT_EQ(Vmdb_EndTransaction(dst, TRUE), 0);
   EXPECT_EQ(Get("/t/arr/#2/name"), "one");
   EXPECT_EQ(Get("/t/arr/#2/val"), "1");
   Vmdb_FreeCtx(dst);
}

TEST_F(VmdbTxnTest, QueuedModeCommitsThroughTheSamePath)
{
   Vmdb_SetDbMode(db, 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "queued"), 0);
   EXPECT_EQ(Get("/t/s"), "queued");
   int data;
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "with data"), 0);
   ASSERT_EQ(Vmdb_EndTransactionWithData(ctx, TRUE, &data), 0);
   EXPECT_EQ(Vmdb_SetAsync(ctx, "/t/e", "green"), 0);
   EXPECT_EQ(Get("/t/e"), "green");
   Vmdb_SetDbMode(db, 1);
}

} // namespace
