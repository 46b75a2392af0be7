// Ordered containers: differential runs against std::multimap with red-black invariants
// checked along the way, the path order, value freeing, position independence of a
// stored tree, clean failure with a pool that runs dry, and the sorted array's sizing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rbtree.h"

namespace {

// Black height of the subtree at off, or -1 when a rule is broken.
int CheckSubtree(const StrTree *t, uint32_t off, uint32_t parent)
{
   uint32_t s = t->body->sentinel;
   // The sentinel stands for every missing child and counts as one black level. Its parent field
   // is not checked, because one node shared by so many places cannot name a single parent.
   if (off == s) {
      return 1;
   }
   const StrTreeNode *n = (const StrTreeNode *)MemPool_Ptr(&t->pool, off);
   if (n->parent != parent) {
      return -1;
   }
   // Color 1 is red and 0 is black. A red node may not have a red child. Both children can be read
   // without a test for absence, since a missing child is the sentinel, itself a real node.
   if (n->color == 1) {
      const StrTreeNode *l = (const StrTreeNode *)MemPool_Ptr(&t->pool, n->left);
      const StrTreeNode *r = (const StrTreeNode *)MemPool_Ptr(&t->pool, n->right);
      if (l->color == 1 || r->color == 1) {
         return -1;
      }
   }
   int lh = CheckSubtree(t, n->left, off);
   int rh = CheckSubtree(t, n->right, off);
   // The comparison also catches a failure on the right alone: with lh at 1 or more and rh at -1
   // the two differ, so -1 travels up to the root.
   if (lh < 0 || lh != rh) {
      return -1;
   }
   // Only a black node adds a level. A black root with two missing children gives 1 + 1 = 2;
   // giving it one red child changes nothing, as that child returns 1, the same as the sentinel on
   // the other side.
   return lh + (n->color == 0);
}

// Checks shape and colors only, never keys, which is why the IdTree test can use it too; key order
// is for the callers to compare. The assertions return from this function alone, so callers wrap
// it in ASSERT_NO_FATAL_FAILURE to stop as well.
void CheckRb(const StrTree *t)
{
   const StrTreeNode *s = (const StrTreeNode *)MemPool_Ptr(&t->pool, t->body->sentinel);
   ASSERT_EQ(s->color, 0u);
   uint32_t root = t->body->root;
   if (root != t->body->sentinel) {
      ASSERT_EQ(((const StrTreeNode *)MemPool_Ptr(&t->pool, root))->color, 0u);
   }
   // The root must name the sentinel as its parent. An empty tree passes, since its root is the
   // sentinel and the height is then 1.
   ASSERT_GT(CheckSubtree(t, root, t->body->sentinel), 0);
}

// Values are listed along with keys so that a comparison also shows the order among equal keys,
// which the keys alone would hide.
std::vector<std::pair<std::string, uint32_t>> Contents(const StrTree *t)
{
   std::vector<std::pair<std::string, uint32_t>> out;
   for (StrTreeNode *n = StrTree_First(t); n != nullptr; n = StrTree_Next(t, n)) {
      out.emplace_back(StrTree_Key(t, n), n->value);
   }
   return out;
}

// Insertion order of equal keys is kept, as a multimap keeps it.
TEST(StrTree, DifferentialAgainstMultimap)
{
   StrTree *t = StrTree_Create();
   ASSERT_NE(t, nullptr);
   std::multimap<std::string, uint32_t> model;
   std::mt19937 rng(11);
   auto randomKey = [&] {
      std::string k;
      // One to three letters out of five give only 5 + 25 + 125 = 155 different keys, so 6000
      // steps meet equal keys, hits and misses often.
      int len = 1 + rng() % 3;
      for (int i = 0; i < len; i++) {
         k += (char)('a' + rng() % 5);
      }
      return k;
   };
   for (int step = 0; step < 6000; step++) {
      int op = rng() % 10;
      std::string k = randomKey();
      if (op < 5) {
         // The value differs at each step and so identifies one entry among equal keys, which the
         // removal below relies on.
         uint32_t v = step + 1;
         ASSERT_NE(StrTree_Insert(t, k.c_str(), v), nullptr);
         model.emplace(k, v);
      } else if (op == 5) {
         StrTreeNode *n = StrTree_Find(t, k.c_str());
         ASSERT_EQ(n != nullptr, model.count(k) > 0) << k;
         if (n != nullptr) {
            // Only the key is compared: with equal keys present, Find is not held to a particular
            // one of them. The bounds below are, so there the value is compared too.
            EXPECT_EQ(StrTree_Key(t, n), k);
         }
      } else if (op == 6 || op == 7) {
         bool upper = op == 7;
         StrTreeNode *n = upper ? StrTree_UpperBound(t, k.c_str())
                                : StrTree_LowerBound(t, k.c_str());
         auto it = upper ? model.upper_bound(k) : model.lower_bound(k);
         if (it == model.end()) {
            ASSERT_EQ(n, nullptr) << k;
         } else {
            ASSERT_NE(n, nullptr) << k;
            ASSERT_EQ(StrTree_Key(t, n), it->first);
            ASSERT_EQ(n->value, it->second);
         }
      } else if (op == 8) {
         // Remove the range [lower bound of k, lower bound of k2).
         std::string k2 = randomKey();
         // The range must not run backwards. With k equal to k2 both bounds are the same node and
         // nothing is removed.
         if (k2 < k) {
            std::swap(k, k2);
         }
         StrTreeNode *first = StrTree_LowerBound(t, k.c_str());
         // NULL here means that no key is at or after k2, and the removal then runs to the end of
         // the tree, just as model.end() does for the model.
         StrTreeNode *end = StrTree_LowerBound(t, k2.c_str());
         StrTree_RemoveRange(t, first, end);
         model.erase(model.lower_bound(k), model.lower_bound(k2));
      } else {
         StrTreeNode *n = StrTree_Find(t, k.c_str());
         if (n != nullptr) {
            // Remove exactly the node found: the model drops the entry with that value.
            uint32_t v = n->value;
            // The value was saved before this call because the node is not to be read once it has
            // been removed.
            StrTree_Remove(t, n);
            auto range = model.equal_range(k);
            for (auto it = range.first; it != range.second; ++it) {
               if (it->second == v) {
                  model.erase(it);
                  // The erase invalidated the iterator, so the loop may not advance it.
                  break;
               }
            }
         }
      }
      // The count is cheap enough for every step; the full walks below run only at every
      // hundredth.
      ASSERT_EQ(StrTree_Count(t), (int32_t)model.size());
      if (step % 100 == 0) {
         ASSERT_NO_FATAL_FAILURE(CheckRb(t));
         std::vector<std::pair<std::string, uint32_t>> expect(model.begin(), model.end());
         ASSERT_EQ(Contents(t), expect);
         // Backwards with Prev from NULL gives the reverse order.
         size_t i = expect.size();
         for (StrTreeNode *n = StrTree_Prev(t, nullptr); n != nullptr; n = StrTree_Prev(t, n)) {
            // Checked before the index is lowered, so a walk that yields too many nodes fails here
            // instead of reading before the start of expect. The check for 0 after the loop
            // catches a walk that yields too few.
            ASSERT_GT(i, 0u);
            ASSERT_EQ(n->value, expect[--i].second);
         }
         ASSERT_EQ(i, 0u);
      }
   }
   StrTree_Destroy(t);
}

// Keys in order (a transaction's paths, a commit's new tuples) take the short way to the
// end of the tree, and keys inserted near the last one (indices that sort as text, not as
// numbers) the short way from it; the tree must come out as any other order would leave it.
TEST(StrTree, KeysInOrderAndAgainstIt)
{
   const struct {
      const char *name;
      int stride;         // 1 ascending, -1 descending
      int repeats;        // each key this many times in a row
      bool jumpBack;      // every tenth key one that sorts before the largest
      const char *form;   // of the index
   } cases[] = {
      {"ascending", 1, 1, false, "%05d"},
      {"ascending with equal keys", 1, 3, false, "%05d"},
      {"ascending with keys before the largest", 1, 1, true, "%05d"},
      {"descending", -1, 2, false, "%05d"},
      {"indices as text", 1, 2, true, "%d"},
   };
   for (const auto &c : cases) {
      // Each case runs three times: 0 uses the plain insert, 1 inserts near the previous node, and
      // 2 also separates making a node from linking it.
      for (int how : {0, 1, 2}) {
         bool near = how > 0;
         bool prepared = how == 2;   // nodes made first and linked one insertion later
         SCOPED_TRACE(std::string(c.name) + (near ? ", near the last" : "") +
                      (prepared ? ", made before linked" : ""));
         StrTree *t = StrTree_Create();
         ASSERT_NE(t, nullptr);
         std::multimap<std::string, uint32_t> model;
         uint32_t v = 0;
         StrTreeNode *last = nullptr;
         // Belongs to last: TRUE claims that last is the final node of the tree. It must be reset
         // whenever last changes through a call that does not report it, or the claim would pass
         // to another node.
         Bool lastIsLast = FALSE;
         StrTreeNode *pending = nullptr;
         auto linkPending = [&]() {   // among equal keys it goes after those in the tree
            if (pending != nullptr) {
               // The model gets the entry when the node is linked, not when it is made, since
               // linking decides its place among equal keys. With three repeats of the first key,
               // values 1 and 3 are in the tree before 2 is linked, so the order is 1, 3, 2.
               model.emplace(StrTree_Key(t, pending), pending->value);
               last = StrTree_LinkNear(t, pending, last, &lastIsLast);
               pending = nullptr;
            }
         };
         auto insert = [&](const char *key) {
            // Near the last one, every other node in room the caller gives (here one pool
            // block each, which the tree's destruction frees as its own).
            StrTreeNode *n;
            if (!near) {
               n = StrTree_Insert(t, key, ++v);
            } else if (v % 2 == 0) {
               // v is tested before it is raised, so the first insertion comes here, with last
               // still NULL: a missing hint has to be accepted.
               n = StrTree_InsertNear(t, key, ++v, last);
               lastIsLast = FALSE;   // not known
            } else if (prepared) {
               // Only one node can wait at a time, so the earlier one is linked before its pointer
               // is overwritten. By then one other insertion has changed the tree since it was
               // made.
               linkPending();
               pending = StrTree_PrepareIn(t, key, ++v,
                                           MemPool_Alloc(&t->pool, StrTree_NodeSize(key)));
               // Leaves before last and the model are updated, as the node is not in the tree yet.
               // Find may return another node with an equal key, or NULL, but not this one.
               return pending != nullptr && StrTree_Find(t, key) != pending;
            } else {
               n = StrTree_InsertNearIn(t, key, ++v, last,
                                        MemPool_Alloc(&t->pool, StrTree_NodeSize(key)),
                                        &lastIsLast);
               // Only a TRUE answer is checked. FALSE for a node that is in fact the last is
               // accepted, as it means no more than not known.
               if (lastIsLast && StrTree_Next(t, n) != nullptr) {
                  // ADD_FAILURE is used because an ASSERT macro returns void, which a lambda
                  // returning bool cannot do.
                  ADD_FAILURE() << "said to be the last: " << key;
               }
            }
            last = n;
            model.emplace(key, v);
            return n != nullptr;
         };
         for (int i = 0; i < 2000; i++) {
            // Descending keys run from 2000 down to 1, so the index is never negative.
            int k = c.stride > 0 ? i : 2000 - i;
            char index[16], key[64];
            snprintf(index, sizeof index, c.form, k);
            snprintf(key, sizeof key, "/vm/#1/policy/devices/#%s/lastConnected", index);
            for (int r = 0; r < c.repeats; r++) {
               ASSERT_TRUE(insert(key));
            }
            // At i = 9 the index is 4, and the shorter key ending in "#00004/" sorts just before
            // the longer one with that index. It also becomes last, so the next insertion starts
            // from a hint far from the end.
            if (c.jumpBack && i % 10 == 9) {
               snprintf(index, sizeof index, c.form, i / 2);
               snprintf(key, sizeof key, "/vm/#1/policy/devices/#%s/", index);
               ASSERT_TRUE(insert(key));
            }
         }
         // A node made by the final insertions may still be waiting. Linking it adds it to both
         // sides of the comparison and lets the tree's destruction free it.
         linkPending();
         ASSERT_NO_FATAL_FAILURE(CheckRb(t));
         std::vector<std::pair<std::string, uint32_t>> expect(model.begin(), model.end());
         ASSERT_EQ(Contents(t), expect);
         StrTree_Destroy(t);
      }
   }
}

TEST(IdTree, DifferentialAgainstMultimap)
{
   IdTree *t = IdTree_Create();
   std::multimap<int32_t, uint32_t> model;
   std::mt19937 rng(5);
   for (int step = 0; step < 5000; step++) {
      // Keys run from -100 to 99, which mixes signs and gives many equal keys over 5000 steps. The
      // key field is unsigned, so it is cast back before each comparison with the model.
      int32_t k = (int32_t)(rng() % 200) - 100;
      int op = rng() % 4;
      if (op < 2) {
         IdTree_Insert(t, k, step);
         model.emplace(k, step);
      } else if (op == 2) {
         IdTreeNode *n = IdTree_LowerBound(t, k);
         auto it = model.lower_bound(k);
         ASSERT_EQ(n == nullptr, it == model.end());
         if (n != nullptr) {
            ASSERT_EQ((int32_t)n->key, it->first);
            // The lower bound must be the earliest inserted of the equal keys, so its value has to
            // match as well.
            ASSERT_EQ(n->value, it->second);
         }
      } else {
         IdTreeNode *n = IdTree_Find(t, k);
         ASSERT_EQ(n != nullptr, model.count(k) > 0);
         if (n != nullptr) {
            uint32_t v = n->value;
            IdTree_Remove(t, n);
            auto range = model.equal_range(k);
            for (auto it = range.first; it != range.second; ++it) {
               if (it->second == v) {
                  model.erase(it);
                  break;
               }
            }
         }
      }
      if (step % 250 == 0) {
         ASSERT_NO_FATAL_FAILURE(CheckRb(t));
      }
   }
   std::vector<int32_t> keys;
   for (IdTreeNode *n = IdTree_First(t); n != nullptr; n = IdTree_Next(t, n)) {
      keys.push_back((int32_t)n->key);
   }
   std::vector<int32_t> expect;
   for (auto &e : model) {
      expect.push_back(e.first);
   }
   EXPECT_EQ(keys, expect);
   IdTree_Destroy(t);
}

// Read as unsigned, -3 would be 4294967293 and sort after 5; the order has to be that of signed
// numbers.
TEST(IdTree, NegativeKeysOrderFirst)
{
   IdTree *t = IdTree_Create();
   IdTree_Insert(t, 5, 1);
   IdTree_Insert(t, -3, 2);
   EXPECT_EQ((int32_t)IdTree_First(t)->key, -3);
   EXPECT_EQ(IdTree_Next(t, IdTree_First(t))->key, 5u);
   IdTree_Destroy(t);
}

// Two keys are equal when one ends in "/" and is a prefix of the other, whichever side it is on.
// This is not transitive: "/a/b/" equals both "/a/b/c" and "/a/b/d", which differ from each other.
TEST(PathTree, CompareTreatsATrailingSlashAsAPrefix)
{
   struct { const char *a, *b; int sign; } cases[] = {
      {"/a/b/", "/a/b/c", 0},
      {"/a/b/", "/a/b/c/d/", 0},
      {"/a/b/c/d/", "/a/b/", 0},
      {"/a/b", "/a/b/", -1},
      {"/a/b/", "/a/bc", -1},
      {"", "", 0},
      {"", "/", -1},
      {"/a", "/a", 0},
      {"/a/\x80", "/a/", 0},        // covered by the shorter key ending in "/"
      {"/a\x80", "/a", -1},         // bytes are signed: 0x80 sorts before the NUL
      {"/a\x80", "/aa", -1},
   };
   for (auto &c : cases) {
      int r = PathTree_Compare(c.a, c.b);
      // Only the sign of the result is defined for callers, so it is reduced to -1, 0 or 1 before
      // comparing.
      int sign = (r > 0) - (r < 0);
      EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b;
   }
}

TEST(PathTree, FindCoversTheSubtreeOfANodeKey)
{
   PathTree *t = PathTree_Create();
   // Neither stored key covers the other, and no key looked up below matches both, so each lookup
   // has one possible answer.
   PathTree_Insert(t, "/vm/#/", 7);
   PathTree_Insert(t, "/db/", 8);
   struct { const char *key; bool found; } cases[] = {
      {"/vm/#/cfg/", true}, {"/vm/#/cfg", true}, {"/vm/#/", true},
      {"/vm/#", false}, {"/vm/", true /* equality is symmetric */}, {"/v", false}, {"/db/connection/#1/", true}, {"/dbx/", false},
   };
   for (auto &c : cases) {
      PathTreeNode *n = PathTree_Find(t, c.key);
      EXPECT_EQ(n != nullptr, c.found) << c.key;
   }
   EXPECT_EQ(PathTree_Find(t, "/vm/#/x")->value, 7u);
   // Bounds honour the same equality.
   EXPECT_EQ(PathTree_LowerBound(t, "/vm/#/x/y")->value, 7u);
   // The upper bound skips the node that covers the key. "/db/" sorts before it, so nothing is
   // left.
   EXPECT_EQ(PathTree_UpperBound(t, "/vm/#/x/y"), nullptr);
   PathTree_Destroy(t);
}

TEST(StrTree, EqualKeysAndEmptyTreeEdges)
{
   StrTree *t = StrTree_Create();
   EXPECT_EQ(StrTree_First(t), nullptr);
   EXPECT_EQ(StrTree_Prev(t, nullptr), nullptr);
   // A NULL key is refused with NULL and adds no node.
   EXPECT_EQ(StrTree_Insert(t, nullptr, 1), nullptr);

   StrTreeNode *one = StrTree_Insert(t, "x", 1);
   StrTreeNode *two = StrTree_Insert(t, "x", 2);
   EXPECT_EQ(StrTree_First(t), one);
   EXPECT_EQ(StrTree_Next(t, one), two);
   EXPECT_EQ(StrTree_LowerBound(t, "x"), one);
   EXPECT_EQ(StrTree_UpperBound(t, "x"), nullptr);
   StrTreeNode *y = StrTree_Insert(t, "y", 3);
   EXPECT_EQ(StrTree_UpperBound(t, "x"), y);

   StrTree_RemoveRange(t, one, one);   // first = end removes nothing
   EXPECT_EQ(StrTree_Count(t), 3);
   // A NULL end means up to and including the last node, so both the second "x" and "y" go and the
   // count falls from 3 to 1.
   StrTree_RemoveRange(t, two, nullptr);
   EXPECT_EQ(StrTree_Count(t), 1);
   EXPECT_EQ(StrTree_First(t), one);
   StrTree_Clear(t);
   EXPECT_EQ(StrTree_Count(t), 0);
   EXPECT_EQ(StrTree_First(t), nullptr);
   StrTree_Destroy(t);
   StrTree_Destroy(nullptr);
}

// Global because the free callbacks get no context argument. Tests that use it clear it first, and
// the method adds 1000 so that a record shows which of the two callbacks ran.
std::vector<uint32_t> gFreed;
void RecordFree(uint32_t v) { gFreed.push_back(v); }
void RecordFreeMethod(StrTree *, uint32_t v) { gFreed.push_back(v + 1000); }

TEST(StrTree, ValuesAreFreedOnceInKeyOrder)
{
   gFreed.clear();
   StrTree *t = StrTree_Create();
   EXPECT_EQ(StrTree_SetValueFreeFn(t, RecordFree), nullptr);
   for (const char *k : {"c", "a", "b", "d"}) {
      StrTree_Insert(t, k, (uint32_t)k[0]);
   }
   StrTree_Remove(t, StrTree_Find(t, "d"));
   EXPECT_EQ(gFreed, std::vector<uint32_t>({'d'}));
   // Setting the method clears the function, and the reverse.
   EXPECT_EQ(StrTree_SetValueFreeMethod(t, RecordFreeMethod), nullptr);
   EXPECT_EQ(t->valueFreeFn, nullptr);
   StrTree_Destroy(t);
   // "d" was freed by the function at its removal and must not appear again. The rest come from
   // the method in key order, not in insertion order: 1097, 1098, 1099.
   EXPECT_EQ(gFreed, std::vector<uint32_t>({'d', 'a' + 1000, 'b' + 1000, 'c' + 1000}));
}

// A tree built in one region works unchanged from a byte copy at another address.
TEST(StrTree, StoredTreeIsPositionIndependent)
{
   std::vector<unsigned char> a(1 << 16), b(1 << 16);
   MemPool pa;
   MemPoolSharedHeap_Init(&pa, a.data(), (uint32_t)a.size(), nullptr);
   StrTree view;
   // The view lives on the stack and is filled in by hand; StrTree_Init then makes the body in the
   // pool. The pool and callbacks must be set before that call.
   view.pool = pa;
   view.valueFreeFn = nullptr;
   view.valueFreeMethod = nullptr;
   view.owned = 0;
   ASSERT_TRUE(StrTree_Init(&view));
   for (int i = 0; i < 200; i++) {
      StrTree_Insert(&view, ("/k/" + std::to_string(i)).c_str(), i);
   }
   // The body is kept as an offset from the region's start, the one form of reference that still
   // holds in the copy.
   uint32_t body = MemPool_Off(&pa, view.body);
   memcpy(b.data(), a.data(), a.size());
   // Overwriting the source makes any absolute pointer left in the copy lead to garbage, where
   // intact old data would let the test pass by luck.
   std::fill(a.begin(), a.end(), 0xEE);

   MemPool pb;
   // Size 0 takes up the heap already present in the copied bytes instead of laying out a new one.
   MemPoolSharedHeap_Init(&pb, b.data(), 0, nullptr);
   StrTree other;
   StrTree_View(&other, &pb, nullptr, nullptr, body);
   EXPECT_EQ(StrTree_Count(&other), 200);
   StrTreeNode *n = StrTree_Find(&other, "/k/77");
   ASSERT_NE(n, nullptr);
   EXPECT_EQ(n->value, 77u);
   // Inserting shows that the copy can be changed too: it allocates from the copied heap and
   // rebalances through copied offsets.
   StrTree_Insert(&other, "/k/new", 1);
   ASSERT_NO_FATAL_FAILURE(CheckRb(&other));
   StrTree_Destroy(&other);
   // Everything went back to the region's heap: one free block remains.
   EXPECT_EQ(MemPool_Alloc(&pb, (1 << 16) - 32), b.data() + 32);
}

TEST(Containers, FailingPoolLeavesThemUnchanged)
{
   // The heap pool never fails; wrap it so that it fails on demand.
   static MemPool inner;
   MemPoolStdHeap_Init(&inner);
   // The number of allocations that may still succeed. It is static, like inner, because the
   // lambdas below become plain function pointers and so cannot capture.
   static int budget;
   MemPool pool = inner;
   pool.allocFn = [](MemPool *, size_t n) -> void * {
      return budget-- > 0 ? MemPool_Alloc(&inner, n) : nullptr;
   };
   pool.callocFn = [](MemPool *, size_t c, size_t n) -> void * {
      return budget-- > 0 ? MemPool_Calloc(&inner, c, n) : nullptr;
   };
   pool.reallocFn = [](MemPool *, void *q, size_t n) -> void * {
      // Size 0 passes through without using the budget, so releasing memory works even when the
      // budget is spent.
      if (n == 0) {
         return MemPool_Realloc(&inner, q, 0);
      }
      return budget-- > 0 ? MemPool_Realloc(&inner, q, n) : nullptr;
   };

   for (int b = 0; b < 3; b++) {
      budget = b;   // view, body, sentinel: every earlier failure gives NULL
      EXPECT_EQ(StrTree_CreateInPool(&pool), nullptr) << b;
   }
   budget = 3;
   StrTree *t = StrTree_CreateInPool(&pool);
   ASSERT_NE(t, nullptr);
   budget = 0;
   EXPECT_EQ(StrTree_Insert(t, "a", 1), nullptr);
   EXPECT_EQ(StrTree_Count(t), 0);
   StrTree_Destroy(t);

   budget = 1;   // view only: the body fails
   EXPECT_EQ(SortedStrArray_CreateInPool(&pool, 2, 2), nullptr);
   budget = 3;
   SortedStrArray *a = SortedStrArray_CreateInPool(&pool, 2, 2);
   ASSERT_NE(a, nullptr);
   budget = 10;
   EXPECT_TRUE(SortedStrArray_Insert(a, "b", 1));
   EXPECT_TRUE(SortedStrArray_Insert(a, "d", 2));
   budget = 0;   // growing fails
   // Both places are taken, so a third entry needs growth first, and the refusal must come before
   // anything moves.
   EXPECT_FALSE(SortedStrArray_Insert(a, "c", 3));
   budget = 1;   // growing succeeds, the key copy fails: entries move back
   // "a" sorts first, so both entries have to make way for it. The checks below show them back at
   // positions 0 and 1.
   EXPECT_FALSE(SortedStrArray_Insert(a, "a", 3));
   EXPECT_EQ(SortedStrArray_Count(a), 2);
   EXPECT_STREQ(SortedStrArray_KeyAt(a, 0), "b");
   EXPECT_STREQ(SortedStrArray_KeyAt(a, 1), "d");
   SortedStrArray_Destroy(a);
}

TEST(SortedStrArray, GrowsAndShrinksByWholeSteps)
{
   SortedStrArray *a = SortedStrArray_Create(10, 10);
   for (int i = 0; i < 10; i++) {
      SortedStrArray_Insert(a, std::to_string(i).c_str(), i);
   }
   EXPECT_EQ(SortedStrArray_Capacity(a), 10);
   SortedStrArray_Insert(a, "10", 10);
   // The eleventh entry adds one whole step of 10, not a single place.
   EXPECT_EQ(SortedStrArray_Capacity(a), 20);
   EXPECT_TRUE(SortedStrArray_RemoveAt(a, 0));
   EXPECT_EQ(SortedStrArray_Capacity(a), 10);   // 20 - 10 >= 10
   EXPECT_TRUE(SortedStrArray_RemoveAt(a, 0));
   EXPECT_EQ(SortedStrArray_Capacity(a), 10);   // 10 - 9 < 10

   int32_t count = SortedStrArray_Count(a);
   // The arguments are a start and an end that is not included, so 3 to 3 is empty and count + 1
   // is too far. Both are refused, and nothing is removed, rather than the range being cut to fit.
   EXPECT_FALSE(SortedStrArray_RemoveRange(a, 3, 3));
   EXPECT_FALSE(SortedStrArray_RemoveRange(a, 0, count + 1));
   EXPECT_FALSE(SortedStrArray_RemoveRange(a, -1, 2));
   EXPECT_FALSE(SortedStrArray_RemoveAt(a, count));
   EXPECT_EQ(SortedStrArray_Count(a), count);
   EXPECT_EQ(SortedStrArray_KeyAt(a, -1), nullptr);
   EXPECT_EQ(SortedStrArray_KeyAt(a, count), nullptr);
   // An index out of range reads as 0, which a caller cannot tell from a stored 0.
   EXPECT_EQ(SortedStrArray_ValueAt(a, count), 0u);
   EXPECT_FALSE(SortedStrArray_SetValueAt(a, count, 1));

   EXPECT_TRUE(SortedStrArray_RemoveAll(a));
   EXPECT_EQ(SortedStrArray_Capacity(a), 0);   // a whole step free: storage released
   EXPECT_FALSE(SortedStrArray_RemoveAll(a));  // nothing left to remove
   // The array stays usable after its storage was released and allocates again on demand.
   EXPECT_TRUE(SortedStrArray_Insert(a, "again", 1));
   SortedStrArray_Destroy(a);
}

TEST(SortedStrArray, KeepsStrcmpOrderWithEqualKeysAfterEarlierOnes)
{
   gFreed.clear();
   SortedStrArray *a = SortedStrArray_Create(1, 3);
   SortedStrArray_SetValueFreeFn(a, RecordFree);
   std::multimap<std::string, uint32_t> model;
   std::mt19937 rng(3);
   for (uint32_t i = 1; i <= 300; i++) {
      // One or two copies of the same letter give just 12 different keys, so most of the 300
      // insertions land behind equal ones.
      std::string k(1 + rng() % 2, (char)('a' + rng() % 6));
      ASSERT_TRUE(SortedStrArray_Insert(a, k.c_str(), i));
      model.emplace(k, i);
      if (i % 7 == 0) {
         int32_t at = (int32_t)(rng() % SortedStrArray_Count(a));
         auto it = model.begin();
         // An array index and a position in the model name the same entry only while equal keys
         // keep their insertion order, so a misplaced one shows up here as a wrong value.
         std::advance(it, at);
         ASSERT_EQ(SortedStrArray_ValueAt(a, at), it->second);
         ASSERT_TRUE(SortedStrArray_RemoveAt(a, at));
         // The freed value is compared before the model drops its entry, as the iterator is needed
         // for it.
         ASSERT_EQ(gFreed.back(), it->second);
         model.erase(it);
      }
   }
   ASSERT_EQ(SortedStrArray_Count(a), (int32_t)model.size());
   int32_t i = 0;
   for (auto &e : model) {
      ASSERT_EQ(SortedStrArray_KeyAt(a, i), e.first);
      ASSERT_EQ(SortedStrArray_ValueAt(a, i), e.second);
      i++;
   }
   int32_t at = -1;
   ASSERT_TRUE(SortedStrArray_Find(a, model.begin()->first.c_str(), &at));
   EXPECT_EQ(SortedStrArray_KeyAt(a, at), model.begin()->first);
   EXPECT_FALSE(SortedStrArray_Find(a, "zzz", &at));

   // Replacing a value never frees the old one.
   size_t freed = gFreed.size();
   EXPECT_TRUE(SortedStrArray_SetValueAt(a, 0, 4242));
   EXPECT_EQ(gFreed.size(), freed);
   EXPECT_EQ(SortedStrArray_ValueAt(a, 0), 4242u);
   SortedStrArray_Destroy(a);
   // Destruction frees the value stored now, 4242, and not the one it replaced. The 42 removals
   // above leave 300 - 42 = 258 entries, so 258 frees are added.
   EXPECT_EQ(gFreed.size(), freed + model.size());
}

} // namespace
