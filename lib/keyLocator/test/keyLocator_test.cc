// Key locators: the type table, list editing, deep copies, resolution through the
// callback (pass phrases derived with the locator's own parameters, indirect locators
// answered with locator strings), the cache (eviction, exact unique ids, enable and
// disable, export and import) and pair data.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cryptoDict.h"
#include "cryptoPass2Key.h"
#include "keyLocatorTestUtil.h"

using namespace kltest;

namespace {

// The caller owns the returned locator through LocPtr. EXPECT is used instead of ASSERT because
// gtest's ASSERT macros return void from the enclosing function and cannot sit in one that returns
// a value.
LocPtr
Role(int role = KEYLOCATOR_ROLE_SERVER)
{
   KeyLocator *l = nullptr;
   EXPECT_EQ(KeyLocator_CreateRole(role, &l), 0);
   return LocPtr(l);
}

LocPtr
RawKey(CryptoKey *k)
{
   KeyLocator *l = nullptr;
   EXPECT_EQ(KeyLocator_CreateRawKey(k, &l), 0);
   return LocPtr(l);
}

// A null answerer gives a state with no callback at all, so with such a state a lookup can succeed
// only from the cache or through a callback passed to GetKey.
StatePtr
NewState(Answerer *a = nullptr, bool cache = true)
{
   KeyLocatorState *s = nullptr;
   EXPECT_TRUE(KeyLocator_AllocState(a ? Answerer::Callback : nullptr, a, &s));
   if (cache) {
      KeyLocator_EnableKeyCache(s);
   }
   return StatePtr(s);
}

// Wraps KeyLocator_GetKey so that each call in these tests also checks the failure contract. The
// result pointer starts as the bogus address 1, and a nonzero return code must have replaced it
// with null.
int
GetKey(KeyLocatorState *s, const KeyLocator *l, Bool useCache, KeyPtr *out,
       Answerer *a = nullptr)
{
   CryptoKey *k = reinterpret_cast<CryptoKey *>(1);
   int rc = KeyLocator_GetKey(s, l, useCache, a ? Answerer::Callback : nullptr, a, &k);
   if (rc != 0) {
      EXPECT_EQ(k, nullptr);
   }
   // The reset also drops the key of an earlier call, so after a failure out is empty and no test
   // can compare against a stale key by mistake.
   out->reset(rc == 0 ? k : nullptr);
   return rc;
}

} // namespace

// Locators are created in the order of their type numbers, so slot i must report type i + 1 and
// one loop can check all eight against the class table.
TEST(KeyLocator, TypesClassesAndUniqueIds)
{
   KeyPtr key = NewKey();
   KeyLocator *l[8] = {};
   ASSERT_EQ(KeyLocator_AllocNull(&l[0]), 0);
   ASSERT_EQ(KeyLocator_CreateRawKey(key.get(), &l[1]), 0);
   ASSERT_EQ(KeyLocator_CreatePhrase(&l[2]), 0);
   ASSERT_EQ(KeyLocator_CreateLdap(nullptr, "ldap.example.com", 389, FALSE, "cn=k", &l[3]), 0);
   // The size 3 counts the terminating NUL of "ab", which makes the script data binary bytes with
   // a length and not a C string.
   ASSERT_EQ(KeyLocator_CreateScript("/bin/key", (const uint8 *)"ab", 3, &l[4]), 0);
   ASSERT_EQ(KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_IDENT, &l[5]), 0);
   ASSERT_EQ(KeyLocator_AllocList(&l[6]), 0);
   ASSERT_EQ(KeyLocator_CreatePair(l[5], key.get(), (const uint8 *)"x", 1, &l[7]), 0);
   // Class 1 holds null and raw key, class 2 the four indirect types (phrase, ldap, script, role),
   // class 3 list and pair. Only class 2 carries a unique id, so the same table drives the id
   // checks.
   const int classes[8] = { 1, 1, 2, 2, 2, 2, 3, 3 };
   std::vector<std::string> ids;
   for (int i = 0; i < 8; i++) {
      EXPECT_EQ(KeyLocator_GetType(l[i]), i + 1);
      EXPECT_EQ(KeyLocator_GetClass(l[i]), classes[i]);
      EXPECT_EQ(KeyLocator_HasUniqueId(l[i]), classes[i] == 2);
      EXPECT_EQ(KeyLocator_GetIndirect(l[i]) != nullptr, classes[i] == 2);
      EXPECT_EQ(KeyLocator_GetPair(l[i]) != nullptr, i == 7);
      CryptoKey *k = reinterpret_cast<CryptoKey *>(1);
      EXPECT_EQ(KeyLocator_GetRawKey(l[i], &k), i == 1 ? 0 : 6);
      EXPECT_EQ(k == key.get(), i == 1);
      // This runs for all eight types, so a failed KeyLocator_GetRawKey must have overwritten the
      // 1 in k, or address 1 would be freed here. For the raw key it gives back the reference that
      // the call handed out, while key keeps its own.
      CryptoKey_Free(k);
      if (classes[i] == 2) {
         const char *id = KeyLocator_GetIndirect(l[i])->uniqueId;
         // Twelve characters with exactly one "=" at the end is the base-64 form of 8 bytes: two
         // full groups of 3 bytes give 8 characters, and the last 2 bytes give 3 characters and
         // one "=".
         ASSERT_EQ(strlen(id), 12u);
         EXPECT_EQ(id[11], '=');
         EXPECT_NE(id[10], '=');
         ids.push_back(id);
         EXPECT_EQ(KeyLocator_GetIndirect(l[i])->type, i + 1);
      }
   }
   // Compares each id with those after it, so the four indirect locators give six comparisons.
   for (size_t i = 0; i < ids.size(); i++) {
      for (size_t j = i + 1; j < ids.size(); j++) {
         EXPECT_NE(ids[i], ids[j]);
      }
   }
   // The range reaches past both ends, so -1, 0 and 9 must be refused.
   for (int t = -1; t <= 9; t++) {
      EXPECT_EQ(KeyLocator_IsValidType(t), t >= 1 && t <= 8) << t;
   }
   // The ldap first text stays absent; the script data is a copy of its size.
   EXPECT_EQ(KeyLocator_GetIndirect(l[3])->ldapFirst, nullptr);
   EXPECT_EQ(KeyLocator_GetIndirect(l[4])->scriptDataSize, 3u);
   // Fresh phrase parameters in their order.
   const KeyLocatorIndirect *ph = KeyLocator_GetIndirect(l[2]);
   // The string is built from the stored length, so the check does not depend on a terminating NUL
   // in phraseData.
   std::string params((const char *)ph->phraseData, ph->phraseDataLength);
   EXPECT_EQ(params.rfind("pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:salt=", 0),
             0u) << params;
   // The 5 skips "salt=". Base-64 of 16 bytes is 22 characters and two "=", and each "=" takes
   // three characters once escaped, so 22 + 6 = 28. The sum works only while the salt is the last
   // entry.
   EXPECT_EQ(params.size() - params.find("salt=") - 5, 28u);  // 16 bytes, "=" as %3D twice
   const KeyLocatorPair *pair = KeyLocator_GetPair(l[7]);
   EXPECT_STREQ(CryptoKeyedHash_ToString(pair->keyedHash), "HMAC-SHA-1");
   EXPECT_EQ(KeyLocator_GetType(pair->locator), KEYLOCATOR_TYPE_ROLE);
   EXPECT_NE(pair->locator, l[5]);  // a copy
   // Both l[5] and the pair built from it are destroyed here, which is correct only because the
   // pair holds its own copy of the inner locator.
   for (KeyLocator *x : l) {
      KeyLocator_Destroy(x);
   }
   KeyLocator_Destroy(nullptr);
}

// The list links the very locators it is given and takes ownership of them. The order is therefore
// checked by pointer, and only a locator that was removed or refused is destroyed separately.
TEST(KeyLocator, ListEditing)
{
   KeyLocator *list;
   ASSERT_EQ(KeyLocator_AllocList(&list), 0);
   EXPECT_TRUE(KeyLocator_IsEmptyList(list));
   EXPECT_EQ(KeyLocator_GetFirstListItem(list), nullptr);
   EXPECT_EQ(KeyLocator_GetLastListItem(list), nullptr);
   KeyLocator *r[5];
   for (int i = 0; i < 5; i++) {
      // The roles come out as 0, 1, 2, 3, 0. That r[4] repeats the role of r[0] does not matter,
      // since the comparisons below are of addresses.
      ASSERT_EQ(KeyLocator_CreateRole(i % 4, &r[i]), 0);
   }
   // Step by step the list becomes 2, then 0 2, then 0 1 2, then 3 0 1 2, then 3 0 1 2 4. The
   // insert calls take the item already in the list before the new one.
   EXPECT_TRUE(KeyLocator_AppendToList(list, r[2]));
   EXPECT_TRUE(KeyLocator_PrependToList(list, r[0]));
   EXPECT_TRUE(KeyLocator_InsertAfterInList(list, r[0], r[1]));
   EXPECT_TRUE(KeyLocator_InsertBeforeInList(list, r[0], r[3]));
   EXPECT_TRUE(KeyLocator_AppendToList(list, r[4]));
   // 3 0 1 2 4, both ways.
   std::vector<KeyLocator *> want = { r[3], r[0], r[1], r[2], r[4] }, got, back;
   for (KeyLocator *i = KeyLocator_GetFirstListItem(list); i; i = KeyLocator_GetNextListItem(list, i)) {
      got.push_back(i);
   }
   for (KeyLocator *i = KeyLocator_GetLastListItem(list); i; i = KeyLocator_GetPrevListItem(list, i)) {
      // Inserting at the front turns the backward walk into forward order, so both walks can be
      // compared with the same expected vector.
      back.insert(back.begin(), i);
   }
   EXPECT_EQ(got, want);
   EXPECT_EQ(back, want);
   EXPECT_TRUE(KeyLocator_RemoveFromList(list, r[1]));
   // Removal has to join the neighbours: with r[1] gone, r[0] is followed directly by r[2].
   EXPECT_EQ(KeyLocator_GetNextListItem(list, r[0]), r[2]);
   KeyLocator_Destroy(r[1]);  // ours again after removal
   EXPECT_FALSE(KeyLocator_IsEmptyList(list));

   // Editing anything but a list does nothing.
   KeyLocator *other = r[0];
   KeyLocator *extra;
   ASSERT_EQ(KeyLocator_AllocNull(&extra), 0);
   // Here other is a role locator that still sits in the list. Each refused call must leave extra
   // with the caller, which destroys it below; had one of them taken it, it would be freed twice.
   EXPECT_FALSE(KeyLocator_AppendToList(other, extra));
   EXPECT_FALSE(KeyLocator_PrependToList(other, extra));
   EXPECT_FALSE(KeyLocator_InsertAfterInList(other, extra, extra));
   EXPECT_FALSE(KeyLocator_RemoveFromList(other, r[2]));
   // False here means "not an empty list", not "has items": a locator of another type also answers
   // false.
   EXPECT_FALSE(KeyLocator_IsEmptyList(other));
   EXPECT_EQ(KeyLocator_GetFirstListItem(other), nullptr);
   KeyLocator_Destroy(extra);
   KeyLocator_Destroy(list);  // and its four items
}

TEST(KeyLocator, CloneIsDeep)
{
   KeyPtr key = NewKey();
   KeyLocator *list, *ldap, *script, *c;
   ASSERT_EQ(KeyLocator_AllocList(&list), 0);
   // One text is null and two are set, so the copy has to keep an absent field absent and not turn
   // it into an empty string.
   ASSERT_EQ(KeyLocator_CreateLdap("ou=a", nullptr, 636, TRUE, "cn=b", &ldap), 0);
   // The NUL in the middle shows whether the data is copied by its size; a string copy would stop
   // after the "d".
   ASSERT_EQ(KeyLocator_CreateScript("run", (const uint8 *)"d\0e", 3, &script), 0);
   KeyLocator_AppendToList(list, ldap);
   KeyLocator_AppendToList(list, script);
   // release() hands the locator over to the list; without it the LocPtr would destroy a locator
   // that the list still links.
   KeyLocator_AppendToList(list, RawKey(key.get()).release());
   ASSERT_EQ(KeyLocator_Clone(list, &c), 0);
   KeyLocator *cl = KeyLocator_GetFirstListItem(c);
   ASSERT_NE(cl, ldap);
   const KeyLocatorIndirect *a = KeyLocator_GetIndirect(ldap), *b = KeyLocator_GetIndirect(cl);
   EXPECT_STREQ(b->uniqueId, a->uniqueId);
   // The line above compares the texts, this one the addresses: the id has the same characters but
   // its own storage.
   EXPECT_NE(b->uniqueId, a->uniqueId);
   EXPECT_STREQ(b->ldapFirst, "ou=a");
   EXPECT_EQ(b->ldapServer, nullptr);
   EXPECT_EQ(b->ldapPort, 636);
   EXPECT_TRUE(b->ldapSecure);
   EXPECT_STREQ(b->ldapLast, "cn=b");
   const KeyLocatorIndirect *s = KeyLocator_GetIndirect(KeyLocator_GetNextListItem(c, cl));
   ASSERT_EQ(s->scriptDataSize, 3u);
   EXPECT_EQ(memcmp(s->scriptData, "d\0e", 3), 0);
   CryptoKey *shared;
   ASSERT_EQ(KeyLocator_GetRawKey(KeyLocator_GetLastListItem(c), &shared), 0);
   // The copy is deep for the locators but not for the key object, which the original and the
   // clone share by reference.
   EXPECT_EQ(shared, key.get());
   CryptoKey_Free(shared);
   // Equal up to the raw key, whose export is wrapped under a fresh salt each time.
   std::string sc = ExportString(c), sl = ExportString(list);
   // The raw key is the last item of the list, so cutting at "rawkey" still compares the whole
   // ldap and script parts.
   EXPECT_EQ(sc.substr(0, sc.find("rawkey")), sl.substr(0, sl.find("rawkey")));
   // The original goes first, so any pointer the clone still shared with it would dangle in the
   // check below.
   KeyLocator_Destroy(list);
   // The copy lives on its own.
   EXPECT_STREQ(KeyLocator_GetIndirect(KeyLocator_GetFirstListItem(c))->ldapLast, "cn=b");
   KeyLocator_Destroy(c);
}

TEST(KeyLocator, ResolvingBasicAndCompoundLocators)
{
   KeyPtr key = NewKey();
   // This callback says yes without giving an answer. It is there for its call counter, which must
   // stay at 0 because none of these locator types is indirect.
   Answerer a{ [](const KeyLocatorIndirect *, std::string *) { return true; } };
   StatePtr st = NewState(&a);
   KeyPtr got;
   // The temporary locator dies at the end of this statement, yet got stays usable because it
   // holds its own reference to the key.
   EXPECT_EQ(GetKey(st.get(), RawKey(key.get()).get(), TRUE, &got), 0);
   EXPECT_EQ(got.get(), key.get());
   EXPECT_EQ(a.calls, 0);

   KeyLocator *n, *list, *pair;
   ASSERT_EQ(KeyLocator_AllocNull(&n), 0);
   ASSERT_EQ(KeyLocator_AllocList(&list), 0);
   ASSERT_EQ(KeyLocator_CreatePair(n, key.get(), (const uint8 *)"p", 1, &pair), 0);
   // Null, list and pair locators have no key of their own to give and return 6, with or without a
   // state. Destroying n before the pair is used relies on the pair having copied it.
   for (KeyLocator *l : { n, list, pair }) {
      EXPECT_EQ(GetKey(st.get(), l, TRUE, &got), 6);
      EXPECT_EQ(GetKey(nullptr, l, FALSE, &got), 6);
      KeyLocator_Destroy(l);
   }
   EXPECT_EQ(a.calls, 0);
}

TEST(KeyLocator, PhraseDerivesWithItsOwnParameters)
{
   KeyLocator *ph;
   ASSERT_EQ(KeyLocator_CreatePhrase(&ph), 0);
   Answerer a{ [](const KeyLocatorIndirect *ind, std::string *s) {
      EXPECT_EQ(ind->type, KEYLOCATOR_TYPE_PHRASE);
      *s = "my pass phrase";
      return true;
   } };
   KeyPtr k1, k2;
   ASSERT_EQ(GetKey(nullptr, ph, FALSE, &k1, &a), 0);
   // The same as PBKDF2 with the salt and rounds of the parameters.
   const KeyLocatorIndirect *ind = KeyLocator_GetIndirect(ph);
   CryptoDict *d;
   ASSERT_EQ(CryptoDict_Import((const char *)ind->phraseData, ind->phraseDataLength, &d), 0);
   uint8 *salt;
   size_t saltLen;
   ASSERT_EQ(CryptoDict_GetBase64(d, "salt", &salt, &saltLen), 0);
   EXPECT_EQ(saltLen, 16u);
   CryptoKey *want;
   // The scheme, cipher and 1000 rounds repeat what KeyLocator_CreatePhrase writes into fresh
   // parameters, so a change of those defaults has to be made here too. The 14 is the length of
   // the phrase without its NUL.
   ASSERT_EQ(CryptoPass2Key_MakeKey(CryptoPass2Key_PBKDF2_HMAC_SHA_1, CryptoCipherAES_128,
                                    1000, "my pass phrase", 14, &salt, &saltLen, &want), 0);
   EXPECT_EQ(Material(k1.get()), Material(want));
   CryptoKey_Free(want);
   Crypto_Free(salt, saltLen);
   CryptoDict_Free(d);

   // Another phrase locator (another salt) gives another key from the same phrase.
   KeyLocator *ph2;
   ASSERT_EQ(KeyLocator_CreatePhrase(&ph2), 0);
   ASSERT_EQ(GetKey(nullptr, ph2, FALSE, &k2, &a), 0);
   EXPECT_NE(Material(k1.get()), Material(k2.get()));
   // Damaged parameters fail as a cryptographic step.
   KeyLocator_GetIndirect(ph2)->phraseData[0] = 'X';
   EXPECT_EQ(GetKey(nullptr, ph2, FALSE, &k2, &a), 10);
   KeyLocator_Destroy(ph);
   KeyLocator_Destroy(ph2);
}

TEST(KeyLocator, IndirectAnswersAndCallbackChoice)
{
   KeyPtr key = NewKey();
   std::string raw = ExportString(RawKey(key.get()).get());
   LocPtr role = Role();
   // Each case gives the callback's text, its verdict and the expected code. An answer that cannot
   // be used gives 7, while a refusal gives 2 even though the text itself is good.
   struct Case {
      std::string answer;
      bool ok;
      int rc;
   } cases[] = {
      { raw, true, 0 },
      { raw + std::string(1, '\0'), true, 7 },   // the NUL counted in the length
      { "", true, 7 },
      { "zorvik:key/bogus/x", true, 7 },
      { raw, false, 2 },                          // the callback said no
   };
   for (const Case &c : cases) {
      Answerer a{ [&](const KeyLocatorIndirect *ind, std::string *s) {
         EXPECT_EQ(ind->role, KEYLOCATOR_ROLE_SERVER);
         *s = c.answer;
         return c.ok;
      } };
      KeyPtr got;
      EXPECT_EQ(GetKey(nullptr, role.get(), FALSE, &got, &a), c.rc) << c.answer;
      if (c.rc == 0) {
         // The key was rebuilt from a locator string, so it is another object and only its bytes
         // can be compared.
         EXPECT_EQ(Material(got.get()), Material(key.get()));
      }
   }

   // No callback anywhere: 12, even for a cached id when the cache is not asked.
   Answerer fromState{ [&](const KeyLocatorIndirect *, std::string *s) { *s = raw; return true; } };
   StatePtr bare = NewState(nullptr);
   KeyPtr got;
   // Asking for the cache without having a state is allowed and simply finds nothing, which leaves
   // the missing callback as the error.
   EXPECT_EQ(GetKey(nullptr, role.get(), TRUE, &got), 12);
   EXPECT_EQ(GetKey(bare.get(), role.get(), TRUE, &got), 12);
   // The callback passed for this one call fills the cache of a state that has none. The next
   // lookup then succeeds without any callback, and the one after it fails again only because it
   // does not ask for the cache.
   EXPECT_EQ(GetKey(bare.get(), role.get(), TRUE, &got, &fromState), 0);  // now cached
   EXPECT_EQ(GetKey(bare.get(), role.get(), TRUE, &got), 0);
   EXPECT_EQ(GetKey(bare.get(), role.get(), FALSE, &got), 12);
   EXPECT_EQ(fromState.calls, 1);

   // The callback argument wins over the state's.
   Answerer other{ [](const KeyLocatorIndirect *, std::string *) { return false; } };
   // The cache is off so that the id, already resolved above, cannot be answered from there and
   // hide which callback was asked.
   StatePtr st = NewState(&fromState, false);
   // A refusal by the argument is final: the state's callback would have answered, but it is not
   // tried as a fallback.
   EXPECT_EQ(GetKey(st.get(), role.get(), FALSE, &got, &other), 2);
   EXPECT_EQ(GetKey(st.get(), role.get(), FALSE, &got), 0);
   EXPECT_EQ(other.calls, 1);
   // One call came from filling the cache of the bare state, the other from the lookup just above
   // that had no callback argument.
   EXPECT_EQ(fromState.calls, 2);

   // A callback that only ever points at another indirect locator is given up on.
   Answerer loop{ [](const KeyLocatorIndirect *, std::string *s) {
      *s = "zorvik:key/role/abc/server";
      return true;
   } };
   EXPECT_EQ(GetKey(nullptr, role.get(), FALSE, &got, &loop), 7);
   // More than one call shows that an answer is itself resolved through the same callback. The
   // upper bound only demands that this ends, so the exact limit may change without breaking the
   // test.
   EXPECT_GT(loop.calls, 1);
   EXPECT_LT(loop.calls, 100);
}

TEST(KeyLocator, CacheEvictionAndExactIds)
{
   std::vector<KeyPtr> keys;
   std::vector<LocPtr> roles;
   // The vectors are captured by reference and still empty here. Keys and roles added later, and
   // the swap further down, are therefore seen by the callback.
   Answerer a{ [&](const KeyLocatorIndirect *ind, std::string *s) {
      for (size_t i = 0; i < roles.size(); i++) {
         if (strcmp(KeyLocator_GetIndirect(roles[i].get())->uniqueId, ind->uniqueId) == 0) {
            *s = ExportString(RawKey(keys[i].get()).get());
            return true;
         }
      }
      return false;
   } };
   // The first 51 pairs overflow the cache of 50 by one; the last key is kept for the twin id
   // below.
   for (int i = 0; i < 52; i++) {
      keys.push_back(NewKey());
      roles.push_back(Role());
   }
   StatePtr st = NewState(&a);
   KeyPtr got;
   for (int i = 0; i < 51; i++) {
      ASSERT_EQ(GetKey(st.get(), roles[i].get(), TRUE, &got), 0);
      EXPECT_EQ(Material(got.get()), Material(keys[i].get()));
   }
   EXPECT_EQ(a.calls, 51);
   // Entries 1..50 are cached; the first was evicted by the 51st.
   ASSERT_EQ(GetKey(st.get(), roles[50].get(), TRUE, &got), 0);
   // This is the oldest entry left after the eviction. The call count staying at 51 shows that it
   // and the newest entry were both answered from the cache.
   ASSERT_EQ(GetKey(st.get(), roles[1].get(), TRUE, &got), 0);
   EXPECT_EQ(a.calls, 51);
   ASSERT_EQ(GetKey(st.get(), roles[0].get(), TRUE, &got), 0);
   EXPECT_EQ(a.calls, 52);
   EXPECT_EQ(Material(got.get()), Material(keys[0].get()));

   // Unique ids are base-64: one that differs only in case is another id.
   LocPtr twin = Role();
   char *id = KeyLocator_GetIndirect(twin.get())->uniqueId;
   strcpy(id, KeyLocator_GetIndirect(roles[5].get())->uniqueId);
   // Flips the case of the first letter, since 0x20 is the bit between the two cases in ASCII: "a"
   // is 0x61 and "A" is 0x41. Digits and signs are passed over.
   for (char *p = id; *p; p++) {
      if (isalpha((unsigned char)*p)) {
         *p ^= 0x20;
         break;
      }
   }
   // After the swap the edited locator sits at index 51. The callback tries index 5 first, so its
   // own comparison has to be exact too, or the twin would get keys[5].
   roles[51].swap(twin);  // the callback answers for it with keys[51]
   ASSERT_EQ(GetKey(st.get(), roles[51].get(), TRUE, &got), 0);
   EXPECT_EQ(Material(got.get()), Material(keys[51].get()));
   // Asks for the original after the twin, so a cache that confused the two ids would now return
   // keys[51].
   ASSERT_EQ(GetKey(st.get(), roles[5].get(), TRUE, &got), 0);
   EXPECT_EQ(Material(got.get()), Material(keys[5].get()));

   // Disabled: lookups miss (the callback runs) and nothing is added; clearing a disabled
   // cache keeps it; enabled again, the entries are there.
   int before = a.calls;
   // The lookup just above made sure roles[5] is in the cache. Any callback run counted from here
   // is therefore due to the disabling or clearing, not to an earlier eviction.
   KeyLocator_DisableKeyCache(st.get());
   KeyLocator_ClearKeyCache(st.get());
   ASSERT_EQ(GetKey(st.get(), roles[5].get(), TRUE, &got), 0);
   EXPECT_EQ(a.calls, before + 1);
   char *text;
   size_t len;
   EXPECT_EQ(KeyLocator_ExportCache(st.get(), &text, &len), 3);
   EXPECT_EQ(text, nullptr);
   EXPECT_EQ(KeyLocator_ImportCache(st.get(), "size=0", 6), 3);
   KeyLocator_EnableKeyCache(st.get());
   // The count has not moved, so the old entry outlived both the disabling and the clear that came
   // while disabled.
   ASSERT_EQ(GetKey(st.get(), roles[5].get(), TRUE, &got), 0);
   EXPECT_EQ(a.calls, before + 1);
   // The same call on an enabled cache does empty it, so the next lookup has to ask the callback
   // again.
   KeyLocator_ClearKeyCache(st.get());
   ASSERT_EQ(GetKey(st.get(), roles[5].get(), TRUE, &got), 0);
   EXPECT_EQ(a.calls, before + 2);
}

TEST(KeyLocator, CacheExportAndImport)
{
   std::vector<KeyPtr> keys;
   std::vector<LocPtr> roles;
   for (int i = 0; i < 3; i++) {
      keys.push_back(NewKey());
      roles.push_back(Role());
   }
   Answerer a{ [&](const KeyLocatorIndirect *ind, std::string *s) {
      for (size_t i = 0; i < roles.size(); i++) {
         if (strcmp(KeyLocator_GetIndirect(roles[i].get())->uniqueId, ind->uniqueId) == 0) {
            *s = ExportString(RawKey(keys[i].get()).get());
            return true;
         }
      }
      return false;
   } };
   StatePtr st = NewState(&a);
   KeyPtr got;
   // The order matters: roles[2] is resolved last and so becomes entry 0 of the export, while
   // roles[0] becomes entry 2.
   for (auto &r : roles) {
      ASSERT_EQ(GetKey(st.get(), r.get(), TRUE, &got), 0);
   }
   char *text;
   size_t len;
   ASSERT_EQ(KeyLocator_ExportCache(st.get(), &text, &len), 0);
   // The exported length counts the terminating NUL; t leaves it out, and the import below is
   // given the text without it.
   std::string t(text, len - 1);
   EXPECT_EQ(strlen(text) + 1, len);
   Crypto_Free(text, len);
   // Most recent first; no key material in the clear.
   EXPECT_EQ(t.rfind("size=3:uniqueId0=", 0), 0u) << t;
   std::string id2 = KeyLocator_GetIndirect(roles[2].get())->uniqueId;
   // Only the first 11 characters are compared because the twelfth, "=", is escaped in the
   // exported text.
   EXPECT_EQ(t.find(id2.substr(0, 11)), strlen("size=3:uniqueId0="));
   for (auto &k : keys) {
      char *b64;
      std::string m = Material(k.get());
      ASSERT_EQ(CryptoDict_Create(reinterpret_cast<CryptoDict **>(&b64)), 0);
      CryptoDict *d = reinterpret_cast<CryptoDict *>(b64);
      CryptoDict_SetBase64(d, "k", (const uint8 *)m.data(), m.size());
      // Storing the bytes through a dictionary gives their base-64 form, copied into enc before
      // the dictionary is freed. Its first 12 characters stand for the first 9 bytes of the key.
      std::string enc = CryptoDict_Get(d, "k");
      CryptoDict_Free(d);
      EXPECT_EQ(t.find(enc.substr(0, 12)), std::string::npos);
   }

   // Imported into a state without the callback, every id resolves from the cache.
   StatePtr other = NewState(nullptr);
   ASSERT_EQ(KeyLocator_ImportCache(other.get(), t.data(), t.size()), 0);
   for (size_t i = 0; i < roles.size(); i++) {
      // This state has no callback, so an id missing from the import would show up as 12.
      ASSERT_EQ(GetKey(other.get(), roles[i].get(), TRUE, &got), 0);
      EXPECT_EQ(Material(got.get()), Material(keys[i].get()));
   }

   // Bad texts leave the cache empty.
   std::string noId = t;
   // The new name has the same 9 characters in length, so only the name changes: entry 1 then has
   // no id and the import fails with 5.
   noId.replace(noId.find("uniqueId1="), 9, "uniqueIdX");
   std::string noKey = t;
   noKey.replace(noKey.find("expKey2="), 7, "expKeyX");
   std::string dupId = t;
   // The 10 skips "uniqueId1=". An id is written as 11 characters and "%3D", so copying 12 takes
   // the 11 and the "%", while the "3D" already in place completes it: entry 1 now repeats the id
   // of entry 0, which gives 4.
   size_t p1 = dupId.find("uniqueId1=") + 10;
   dupId.replace(p1, 12, t.substr(t.find("uniqueId0=") + 10, 12));
   struct Case {
      std::string text;
      int rc;
   } cases[] = {
      { "size=51", 5 }, { "nothing=here", 10 }, { "size=x", 10 }, { noId, 5 },
      { noKey, 10 },    { dupId, 4 },           { "size=0", 0 },
   };
   for (const Case &c : cases) {
      // A good import comes first in each round, so the 12 below proves that the second import
      // emptied the cache. The "size=0" case does the same while succeeding, and "size=51" is one
      // above the capacity.
      ASSERT_EQ(KeyLocator_ImportCache(other.get(), t.data(), t.size()), 0);
      EXPECT_EQ(KeyLocator_ImportCache(other.get(), c.text.data(), c.text.size()), c.rc)
         << c.text;
      EXPECT_EQ(GetKey(other.get(), roles[0].get(), TRUE, &got), 12) << c.text;
   }
}

TEST(KeyLocator, PairData)
{
   KeyPtr key = NewKey(), wrong = NewKey();
   LocPtr role = Role(KEYLOCATOR_ROLE_ADMIN_RECOVERY);
   KeyLocator *pair;
   const char payload[] = "the payload";
   ASSERT_EQ(KeyLocator_CreatePair(role.get(), key.get(), (const uint8 *)payload, 11, &pair), 0);
   // The stored data is binary, so the search goes by length with memmem and would not stop at a
   // zero byte.
   EXPECT_EQ(memmem(KeyLocator_GetPair(pair)->data, KeyLocator_GetPair(pair)->dataLength,
                    "payload", 7), nullptr);
   // The values 1 and 9 are placeholders that a failed call must clear; a caller can then rely on
   // null and 0 after any of these errors.
   uint8 *data = reinterpret_cast<uint8 *>(1);
   size_t len = 9;
   EXPECT_EQ(KeyLocator_UnwrapPairData(nullptr, pair, wrong.get(), TRUE, &data, &len), 10);
   EXPECT_EQ(data, nullptr);
   EXPECT_EQ(len, 0u);
   EXPECT_EQ(KeyLocator_UnwrapPairData(nullptr, role.get(), key.get(), TRUE, &data, &len), 6);

   // Opening it with a state and caching puts the key under the inner locator's id.
   StatePtr st = NewState(nullptr);
   ASSERT_EQ(KeyLocator_UnwrapPairData(st.get(), pair, key.get(), TRUE, &data, &len), 0);
   ASSERT_EQ(len, 11u);
   // Twelve bytes are compared although len is 11: the twelfth is the NUL of the payload array,
   // matched by a zero byte that the returned length does not count.
   EXPECT_EQ(memcmp(data, payload, 12), 0);  // with the extra zero byte
   Crypto_Free(data, len);
   KeyPtr got;
   ASSERT_EQ(GetKey(st.get(), role.get(), TRUE, &got), 0);
   // The same pointer, not just equal bytes: the cache took a reference to the key that opened the
   // pair. With no callback in this state, the key can only have come from there.
   EXPECT_EQ(got.get(), key.get());
   KeyLocator_Destroy(pair);
}

TEST(KeyLocator, ExportPasswordSetting)
{
   // Rawkey strings and cache exports are protected by the setting; what one value
   // wrote, another does not read.
   EXPECT_WITH_SETTINGS("keyLocator.exportPassword=first value", []() {
      KeyPtr key = NewKey();
      std::string s = ExportString(RawKey(key.get()).get());
      int rc;
      KL_CHECK(1, ImportString(s, &rc) && rc == 0);
      KeyLocatorState *st;
      KL_CHECK(2, KeyLocator_AllocState(nullptr, nullptr, &st));
      KeyLocator_EnableKeyCache(st);
      LocPtr role = Role();
      Answerer a{ [&](const KeyLocatorIndirect *, std::string *out) { *out = s; return true; } };
      CryptoKey *k;
      KL_CHECK(3, KeyLocator_GetKey(st, role.get(), TRUE, Answerer::Callback, &a, &k) == 0);
      CryptoKey_Free(k);
      char *text;
      size_t len;
      // The string s and this cache text are both written under the first value and kept until the
      // end, so the later imports differ only in the setting in force.
      KL_CHECK(4, KeyLocator_ExportCache(st, &text, &len) == 0);

      Preference_SetFromString("keyLocator.exportPassword=second value", TRUE);
      KL_CHECK(5, !ImportString(s, &rc) && rc == 10);
      KL_CHECK(6, KeyLocator_ImportCache(st, text, len - 1) == 10);

      Preference_SetFromString("keyLocator.exportPassword=first value", TRUE);
      // Success with the same text shows that the failure before came from the setting alone, and
      // that a failed import leaves the state fit for another one.
      KL_CHECK(7, KeyLocator_ImportCache(st, text, len - 1) == 0);
      // And the built-in default is not what protected them.
      std::string deflt = "{3D9A0B2E-61C8-4F5D-9E07-B1C42A6D8E53}";
      std::string line = "keyLocator.exportPassword=" + deflt;
      Preference_SetFromString(line.c_str(), TRUE);
      // The string was written under the first value, so reading it under the default must fail;
      // if it worked, the setting would have been ignored when writing.
      KL_CHECK(8, !ImportString(s, &rc) && rc == 10);
      Crypto_Free(text, len);
      KeyLocator_FreeState(st);
      return 0;
   });
}
