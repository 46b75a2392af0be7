// Hash tables: key kinds, insert forms, iteration, ownership of keys and values, and
// lock-free concurrent inserts into atomic tables.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hashTable.h"

namespace {
std::vector<void *> freed;
// Stands in for a free function. The values are small integers cast to pointers, so they can only
// be recorded, not really freed.
void RecordFree(void *p) { freed.push_back(p); }
}

TEST(HashTable, BucketCountMustBeAPowerOfTwo)
{
   // Zero needs its own case: the usual test n & (n - 1) is 0 for it as well.
   for (uint32 n : { 3u, 100u, 0u }) {
      // The check runs in a child process. Its standard output is redirected to standard error
      // because that is the stream the expected text is matched against.
      EXPECT_EXIT({ dup2(2, 1); HashTable_Alloc(n, HASH_STRING_KEY, NULL); },
                  testing::ExitedWithCode(255), "HashTable_Alloc only takes powers of 2 \n");
   }
   for (uint32 n : { 1u, 128u, 4096u }) {
      HashTable *ht = HashTable_Alloc(n, HASH_STRING_KEY, NULL);
      EXPECT_TRUE(HashTable_Insert(ht, "k", (void *)1));
      EXPECT_TRUE(HashTable_Lookup(ht, "k", NULL));
      HashTable_Free(ht);
   }
}

TEST(HashTable, HashFoldsIntoTheBucketRange)
{
   EXPECT_EQ(HashTable_HashString("a", HASH_STRING_KEY, 9), 38u);
   EXPECT_EQ(HashTable_HashString("", HASH_STRING_KEY, 9), 0u);
   // Keys that compare equal must hash alike, so "A" in the case-insensitive kind gives the same
   // 38 as "a" above.
   EXPECT_EQ(HashTable_HashString("A", HASH_ISTRING_KEY, 9), 38u);
}

TEST(HashTable, InsertFormsAndKeyKinds)
{
   HashTable *ht = HashTable_Alloc(128, HASH_STRING_KEY, NULL);
   void *v = nullptr;

   EXPECT_TRUE(HashTable_Insert(ht, "ABC", (void *)1));
   // A plain insert refuses an existing key and keeps the first value, as the lookup confirms.
   EXPECT_FALSE(HashTable_Insert(ht, "ABC", (void *)2));
   EXPECT_TRUE(HashTable_Lookup(ht, "ABC", &v));
   EXPECT_EQ(v, (void *)1);
   EXPECT_FALSE(HashTable_Lookup(ht, "abc", NULL));
   // Returns the value the table holds after the call: the old 1 for a known key, the given 4 for
   // a new one.
   EXPECT_EQ(HashTable_LookupOrInsert(ht, "ABC", (void *)3), (void *)1);
   EXPECT_EQ(HashTable_LookupOrInsert(ht, "new", (void *)4), (void *)4);
   // The result tells whether a value was replaced, so FALSE here still means the key went in.
   EXPECT_FALSE(HashTable_ReplaceOrInsert(ht, "other", (void *)5));
   EXPECT_TRUE(HashTable_ReplaceOrInsert(ht, "other", (void *)6));
   // Replaces only when the stored value matches the expected one: 6 is stored, so expecting 5
   // changes nothing.
   EXPECT_FALSE(HashTable_ReplaceIfEqual(ht, "other", (void *)5, (void *)7));
   EXPECT_TRUE(HashTable_ReplaceIfEqual(ht, "other", (void *)6, (void *)7));
   HashTable_Lookup(ht, "other", &v);
   EXPECT_EQ(v, (void *)7);
   EXPECT_EQ(HashTable_GetNumElements(ht), 3u);
   EXPECT_TRUE(HashTable_Delete(ht, "new"));
   EXPECT_FALSE(HashTable_Delete(ht, "new"));
   EXPECT_EQ(HashTable_GetNumElements(ht), 2u);
   HashTable_Free(ht);

   ht = HashTable_Alloc(128, HASH_ISTRING_KEY, NULL);
   EXPECT_TRUE(HashTable_Insert(ht, "ABC", (void *)1));
   EXPECT_FALSE(HashTable_Insert(ht, "abc", (void *)2));
   EXPECT_TRUE(HashTable_Lookup(ht, "aBc", NULL));
   HashTable_Free(ht);

   ht = HashTable_Alloc(128, HASH_INT_KEY, NULL);
   // Equal text at two addresses. Integer keys compare the pointer value itself, so these are two
   // separate keys, and the 2 cast to a pointer below is not dereferenced.
   char a[] = "same", b[] = "same";
   EXPECT_TRUE(HashTable_Insert(ht, a, (void *)1));
   EXPECT_TRUE(HashTable_Insert(ht, b, (void *)2));
   EXPECT_TRUE(HashTable_Insert(ht, (void *)(intptr_t)2, (void *)3));
   EXPECT_TRUE(HashTable_Lookup(ht, (void *)(intptr_t)2, NULL));
   EXPECT_EQ(HashTable_GetNumElements(ht), 3u);
   HashTable_Free(ht);
}

TEST(HashTable, ForEachToArrayAndOwnership)
{
   freed.clear();
   // Ten keys in four buckets force several to share one, so iteration and deletion have to follow
   // chains.
   HashTable *ht = HashTable_Alloc(4, HASH_STRING_KEY | HASH_FLAG_COPYKEY, RecordFree);
   void **array;
   size_t n;

   HashTable_ToArray(ht, &array, &n);
   EXPECT_EQ(array, nullptr);
   EXPECT_EQ(n, 0u);

   char key[8];
   for (intptr_t i = 1; i <= 10; i++) {
      snprintf(key, sizeof key, "k%d", (int)i);
      HashTable_Insert(ht, key, (void *)i);   // the table copies the key
   }
   // Overwrites the buffer the keys were built in; the lookup would miss if the table had kept a
   // pointer to it.
   strcpy(key, "zz");
   EXPECT_TRUE(HashTable_Lookup(ht, "k10", NULL));

   std::vector<void *> order;
   EXPECT_EQ(HashTable_ForEach(ht, [](const char *, void *v, void *cd) {
                ((std::vector<void *> *)cd)->push_back(v);
                return 0;
             }, &order), 0);
   HashTable_ToArray(ht, &array, &n);
   ASSERT_EQ(n, 10u);
   // Both walks visit the entries in the same order. The array belongs to the caller, the values
   // in it do not.
   EXPECT_EQ(std::vector<void *>(array, array + n), order);
   free(array);

   int calls = 0;
   // A non-zero callback result ends the walk and becomes the return value, here 42 on the third
   // call.
   EXPECT_EQ(HashTable_ForEach(ht, [](const char *, void *, void *cd) {
                return ++*(int *)cd == 3 ? 42 : 0;
             }, &calls), 42);
   EXPECT_EQ(calls, 3);

   HashTable_Delete(ht, "k1");
   EXPECT_EQ(freed, std::vector<void *>{ (void *)1 });
   HashTable_ReplaceOrInsert(ht, "k2", (void *)20);
   EXPECT_EQ(freed.back(), (void *)2);
   HashTable_Free(ht);   // ASan would report leaked key copies
   // One value from the delete, one from the replacement and nine still in the table make 11.
   EXPECT_EQ(freed.size(), 11u);
}

TEST(HashTable, AtomicInsertsFromManyThreads)
{
   // Static, so it starts out null. The threads race to fill it, and all of them must come away
   // with the same table.
   static HashTable *volatile slot;
   std::vector<std::thread> threads;
   std::vector<HashTable *> seen(8);
   std::atomic<int> wins{0};

   for (int t = 0; t < 8; t++) {
      threads.emplace_back([t, &seen, &wins] {
         HashTable *ht = HashTable_AllocOnce(&slot, 512, HASH_STRING_KEY | HASH_FLAG_ATOMIC |
                                             HASH_FLAG_COPYKEY, NULL);
         // Each thread writes its own element, and the vector is read only after the joins, so no
         // lock is needed.
         seen[t] = ht;
         char key[16];
         for (int i = 0; i < 2000; i++) {
            snprintf(key, sizeof key, "key%d", i);
            // Eight threads try the same 2000 keys, 16000 attempts in total. Exactly one attempt
            // for each key may report success.
            if (HashTable_Insert(ht, key, (void *)(intptr_t)(i + 1))) {
               wins++;
            }
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   for (HashTable *ht : seen) {
      EXPECT_EQ(ht, seen[0]);
   }
   EXPECT_EQ(wins.load(), 2000);   // each key inserted exactly once
   void **array;
   size_t n;
   HashTable_ToArray(seen[0], &array, &n);
   EXPECT_EQ(n, 2000u);
   free(array);
   // Freed once, through any of the equal pointers, after every thread has finished.
   HashTable_Free(seen[0]);
}
