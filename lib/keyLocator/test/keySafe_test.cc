// Key safes and user rings: sealing for several users (pass phrases and raw keys), each
// opening alone; wrong pass phrases and damaged stored forms failing cleanly; opening
// through a key-locator state; rings exported and imported with and without their pass
// phrases, under the key-safe export password setting.
#include <gtest/gtest.h>

#include <cctype>

#include <string.h>

#include <string>

#include "cryptoDict.h"
#include "keySafe.h"
#include "keyLocatorTestUtil.h"

using namespace kltest;

namespace {

struct RingDel {
   void operator()(KeySafeUserRing *r) const { KeySafeUserRing_Destroy(r); }
};
struct SafeDel {
   void operator()(KeySafe *s) const { KeySafe_Destroy(s); }
};
typedef std::unique_ptr<KeySafeUserRing, RingDel> RingPtr;
typedef std::unique_ptr<KeySafe, SafeDel> SafePtr;

RingPtr
NewRing()
{
   KeySafeUserRing *r = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&r), 0);
   return RingPtr(r);
}

RingPtr
PhraseRing(const char *pass)
{
   RingPtr r = NewRing();
   EXPECT_EQ(KeySafeUserRing_AddPassphrase(r.get(), pass), 0);
   return r;
}

RingPtr
KeyRing(CryptoKey *k)
{
   RingPtr r = NewRing();
   EXPECT_EQ(KeySafeUserRing_AddKey(r.get(), k), 0);
   return r;
}

/* The stored form of a safe sealed for the ring around a fresh key. */
std::string
SealText(KeySafeUserRing *ring, KeyPtr *key)
{
   CryptoKey *k = nullptr;
   char *text = nullptr;
   size_t len = 0;
   EXPECT_EQ(KeySafe_Seal(ring, &k, nullptr, &text, &len), 0);
   EXPECT_EQ(strlen(text) + 1, len);
   std::string s(text, len - 1);
   free(text);
   key->reset(k);
   return s;
}

/* 0 and the key when the text opens with the ring (or state). */
int
Open(const std::string &text, KeySafeUserRing *ring, KeyPtr *key,
     KeyLocatorState *state = nullptr)
{
   CryptoKey *k = reinterpret_cast<CryptoKey *>(1);
   KeySafe *safe = reinterpret_cast<KeySafe *>(1);
   int rc = KeySafe_ImportAndUnlock(state, text.data(), text.size(), ring, &safe, &k);
   if (rc != 0) {
      EXPECT_EQ(k, nullptr);
      EXPECT_EQ(safe, nullptr);
   }
   KeySafe_Destroy(rc == 0 ? safe : nullptr);
   key->reset(rc == 0 ? k : nullptr);
   return rc;
}

std::string
RingText(KeySafeUserRing *r, Bool withPass, int *rc = nullptr)
{
   char *t = nullptr;
   size_t n = 0;
   int r_ = KeySafeUserRing_Export(r, withPass, &t, &n);
   if (rc != nullptr) {
      *rc = r_;
   }
   std::string s = t ? std::string(t, n) : "";
   if (t != nullptr) {
      EXPECT_EQ(t[n], '\0');
   }
   Crypto_Free(t, n);
   return s;
}

} // namespace

TEST(KeySafe, SealedForTwoUsersEachOpensAlone)
{
   KeyPtr userKey = NewKey(), other = NewKey();
   RingPtr ring = NewRing();
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring.get(), "alice's phrase"), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(ring.get(), userKey.get()), 0);
   EXPECT_EQ(KeySafeUserRing_GetCount(ring.get()), 2);
   KeyPtr dataKey;
   std::string text = SealText(ring.get(), &dataKey);
   // Last added first; a null locator stands for the raw key, which is not in the text.
   EXPECT_EQ(text.rfind("zorvik:key/list/(pair/(null/%3cZORVIK%2dEMPTYSTRING%3e,HMAC%2dSHA%2d1,", 0),
             0u) << text;
   EXPECT_NE(text.find(",pair/(phrase/"), std::string::npos);
   for (const CryptoKey *k : { userKey.get(), dataKey.get() }) {
      std::string m = Material(k);
      EXPECT_EQ(text.find(m), std::string::npos);
   }

   KeyPtr got;
   // The pass phrase alone, through a new entry with another salt.
   EXPECT_EQ(Open(text, PhraseRing("alice's phrase").get(), &got), 0);
   EXPECT_EQ(Material(got.get()), Material(dataKey.get()));
   // The raw key alone.
   EXPECT_EQ(Open(text, KeyRing(userKey.get()).get(), &got), 0);
   EXPECT_EQ(Material(got.get()), Material(dataKey.get()));
   // Neither a wrong pass phrase nor another key; nor nothing at all.
   EXPECT_EQ(Open(text, PhraseRing("alice's phrasE").get(), &got), 3);
   EXPECT_EQ(Open(text, KeyRing(other.get()).get(), &got), 3);
   EXPECT_EQ(Open(text, nullptr, &got), 3);
   // A wrong pass phrase earlier in the ring does not stop a later entry.
   RingPtr mixed = PhraseRing("wrong");
   ASSERT_EQ(KeySafeUserRing_AddKey(mixed.get(), userKey.get()), 0);
   EXPECT_EQ(Open(text, mixed.get(), &got), 0);
   EXPECT_EQ(Material(got.get()), Material(dataKey.get()));
}

TEST(KeySafe, DamagedStoredFormsFailCleanly)
{
   KeyPtr userKey = NewKey(), dataKey;
   std::string text = SealText(KeyRing(userKey.get()).get(), &dataKey);
   // Flip one base-64 letter of the sealed data that is not part of a %XX escape, so
   // the text still decodes and only the MAC can notice.
   size_t pos = text.rfind(',') + 1;
   while (!isalnum((unsigned char)text[pos]) || text[pos - 1] == '%' || text[pos - 2] == '%') {
      pos++;
   }
   std::string flipped = text;
   flipped[pos] = flipped[pos] == 'A' ? 'B' : 'A';
   struct Case {
      std::string text;
      int rc;
   } cases[] = {
      { flipped, 3 },                                   // the MAC no longer matches
      { text.substr(0, text.size() - 1), 9 },           // the closing bracket lost
      { text.substr(0, 20), 9 },
      { "", 9 },
      { "zorvik:key/role/x/server", 9 },                // not a list of pairs
      { "zorvik:key/list/()", 7 },
      { "zorvik:key/list/(role/x/server)", 3 },        // no pair in it
      { std::string("zorvik:key/list/()\0junk", 23), 7 },
   };
   for (const Case &c : cases) {
      KeyPtr got;
      EXPECT_EQ(Open(c.text, KeyRing(userKey.get()).get(), &got), c.rc) << c.text;
   }
   // The text need not be NUL-terminated: only its length counts.
   std::string padded = text + "trailing bytes";
   KeySafe *safe;
   ASSERT_EQ(KeySafe_Import(padded.data(), text.size(), &safe), 0);
   EXPECT_EQ(KeySafe_Unlock(nullptr, safe, KeyRing(userKey.get()).get()), 0);
   KeySafe_Destroy(safe);
}

TEST(KeySafe, LockedAndUnlockedStates)
{
   KeyPtr userKey = NewKey();
   RingPtr ring = KeyRing(userKey.get());
   const uint8 payload[] = "opaque payload";
   KeySafe *safe;
   ASSERT_EQ(KeySafe_Create(ring.get(), payload, sizeof payload, &safe), 0);
   const uint8 *d;
   size_t n;
   ASSERT_EQ(KeySafe_GetData(safe, &d, &n), 0);
   EXPECT_EQ(n, sizeof payload);
   EXPECT_EQ(memcmp(d, payload, n), 0);
   // Unlocked: unlocking again needs nothing.
   EXPECT_EQ(KeySafe_Unlock(nullptr, safe, nullptr), 0);
   KeySafe *copy;
   ASSERT_EQ(KeySafe_Clone(safe, &copy), 0);
   EXPECT_EQ(KeySafe_GetData(copy, &d, &n), 0);

   EXPECT_EQ(KeySafe_Lock(safe), sizeof payload);
   EXPECT_EQ(KeySafe_GetData(safe, &d, &n), 6);
   EXPECT_EQ(d, nullptr);
   EXPECT_EQ(KeySafe_AddUserRing(safe, ring.get()), 6);
   KeySafe *lockedCopy;
   ASSERT_EQ(KeySafe_Clone(safe, &lockedCopy), 0);
   EXPECT_EQ(KeySafe_GetData(lockedCopy, &d, &n), 6);
   EXPECT_EQ(KeySafe_Unlock(nullptr, lockedCopy, ring.get()), 0);
   EXPECT_EQ(KeySafe_GetData(lockedCopy, &d, &n), 0);
   EXPECT_EQ(memcmp(d, payload, n), 0);

   // A second ring added to the unlocked copy opens it too.
   KeyPtr second = NewKey();
   RingPtr ring2 = KeyRing(second.get());
   ASSERT_EQ(KeySafe_AddUserRing(copy, ring2.get()), 0);
   char *text;
   size_t len;
   ASSERT_EQ(KeySafe_Export(copy, &text, &len), 0);
   KeySafe *again;
   ASSERT_EQ(KeySafe_Import(text, len - 1, &again), 0);
   EXPECT_EQ(KeySafe_Unlock(nullptr, again, ring2.get()), 0);
   EXPECT_EQ(KeySafe_GetData(again, &d, &n), 0);
   EXPECT_EQ(memcmp(d, payload, n), 0);
   free(text);

   // An empty safe has nothing to open it with.
   KeySafe *empty;
   ASSERT_EQ(KeySafe_Create(nullptr, payload, 3, &empty), 0);
   KeySafe_Lock(empty);
   EXPECT_EQ(KeySafe_Unlock(nullptr, empty, ring.get()), 7);
   EXPECT_TRUE(KeyLocator_IsEmptyList(KeySafe_GetLocators(empty)));
   for (KeySafe *s : { safe, copy, lockedCopy, again, empty }) {
      KeySafe_Destroy(s);
   }
   KeySafe_Destroy(nullptr);
}

TEST(KeySafe, OpensThroughAState)
{
   KeyPtr serverKey = NewKey(), dataKey;
   RingPtr ring = NewRing();
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring.get(), "phrase"), 0);
   ASSERT_EQ(KeySafeUserRing_AddServerRoleKey(ring.get(), serverKey.get(), nullptr), 0);
   std::string text = SealText(ring.get(), &dataKey);

   // The callback is asked for the role first, and answers with the server's raw key.
   std::string raw;
   {
      KeyLocator *l;
      ASSERT_EQ(KeyLocator_CreateRawKey(serverKey.get(), &l), 0);
      raw = ExportString(l);
      KeyLocator_Destroy(l);
   }
   std::vector<int> asked;
   Answerer a{ [&](const KeyLocatorIndirect *ind, std::string *s) {
      asked.push_back(ind->type);
      if (ind->type == KEYLOCATOR_TYPE_ROLE && ind->role == KEYLOCATOR_ROLE_SERVER) {
         *s = raw;
         return true;
      }
      return false;
   } };
   KeyLocatorState *st;
   ASSERT_TRUE(KeyLocator_AllocState(Answerer::Callback, &a, &st));
   KeyLocator_EnableKeyCache(st);
   KeyPtr got;
   EXPECT_EQ(Open(text, nullptr, &got, st), 0);
   EXPECT_EQ(Material(got.get()), Material(dataKey.get()));
   EXPECT_EQ(asked, std::vector<int>{ KEYLOCATOR_TYPE_ROLE });
   // Cached now: no more questions.
   EXPECT_EQ(Open(text, nullptr, &got, st), 0);
   EXPECT_EQ(asked.size(), 1u);

   // A ring of what the state can find.
   KeySafe *safe;
   ASSERT_EQ(KeySafe_Import(text.data(), text.size(), &safe), 0);
   KeySafeUserRing *found;
   ASSERT_EQ(KeySafe_CreateUserRing(safe, st, &found), 0);
   EXPECT_EQ(KeySafeUserRing_GetCount(found), 1);  // the phrase was refused
   CryptoKey *k;
   ASSERT_EQ(KeySafeUserRing_GetKey(found, 0, &k), 0);
   EXPECT_EQ(Material(k), Material(serverKey.get()));
   CryptoKey_Free(k);
   EXPECT_EQ(KeySafe_Unlock(nullptr, safe, found), 0);
   KeySafeUserRing_Destroy(found);
   KeySafe_Destroy(safe);

   // Refused everywhere: the phrase was asked for too, after the role.
   Answerer no{ [&](const KeyLocatorIndirect *ind, std::string *) {
      asked.push_back(ind->type);
      return false;
   } };
   KeyLocatorState *st2;
   ASSERT_TRUE(KeyLocator_AllocState(Answerer::Callback, &no, &st2));
   asked.clear();
   EXPECT_EQ(Open(text, nullptr, &got, st2), 3);
   EXPECT_EQ(asked, (std::vector<int>{ KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_TYPE_PHRASE }));

   // A server-role key given with a state is cached at once.
   RingPtr r2 = NewRing();
   KeyLocatorState *st3;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &st3));
   KeyLocator_EnableKeyCache(st3);
   ASSERT_EQ(KeySafeUserRing_AddServerRoleKey(r2.get(), serverKey.get(), st3), 0);
   std::string t2 = SealText(r2.get(), &dataKey);
   EXPECT_EQ(Open(t2, nullptr, &got, st3), 0);
   EXPECT_EQ(Material(got.get()), Material(dataKey.get()));
   KeyLocator_FreeState(st);
   KeyLocator_FreeState(st2);
   KeyLocator_FreeState(st3);
}

// A pass-phrase entry's own key is made only when needed; a ring that opened safes first
// still seals, copies and exports with one key throughout, and kept derivations open
// each safe again with its own salt.
TEST(KeySafeUserRing, OpensFirstThenSealsAndKeepsDerivations)
{
   RingPtr sealer = PhraseRing("phrase");
   KeyPtr key1, key2, got;
   std::string t1 = SealText(sealer.get(), &key1), t2 = SealText(sealer.get(), &key2);

   RingPtr ring = PhraseRing("phrase");
   KeySafeUserRing_KeepDerivedKeys(ring.get(), TRUE);
   for (const std::string *t : { &t1, &t1, &t2, &t1 }) {
      ASSERT_EQ(Open(*t, ring.get(), &got), 0);
      EXPECT_EQ(Material(got.get()), Material((t == &t1 ? key1 : key2).get()));
   }
   RingPtr wrong = PhraseRing("phrasE");
   KeySafeUserRing_KeepDerivedKeys(wrong.get(), TRUE);
   EXPECT_EQ(Open(t1, wrong.get(), &got), 3);
   EXPECT_EQ(Open(t1, wrong.get(), &got), 3);
   KeySafeUserRing_KeepDerivedKeys(ring.get(), FALSE);
   EXPECT_EQ(Open(t2, ring.get(), &got), 0);

   // Sealed after the opens: the safe names the ring's own locator and opens with the
   // pass phrase; the key taken out, the copy's and the exported one are that same key.
   KeyPtr key3;
   std::string t3 = SealText(ring.get(), &key3);
   ASSERT_EQ(Open(t3, PhraseRing("phrase").get(), &got), 0);
   EXPECT_EQ(Material(got.get()), Material(key3.get()));
   CryptoKey *own = nullptr, *copied = nullptr, *imported = nullptr;
   ASSERT_EQ(KeySafeUserRing_GetKey(ring.get(), 0, &own), 0);
   KeySafeUserRing *clone = nullptr, *back = nullptr;
   ASSERT_EQ(KeySafeUserRing_Clone(ring.get(), &clone), 0);
   ASSERT_EQ(KeySafeUserRing_GetKey(clone, 0, &copied), 0);
   std::string text = RingText(ring.get(), TRUE);
   ASSERT_EQ(KeySafeUserRing_Import(text.data(), text.size(), &back), 0);
   ASSERT_EQ(KeySafeUserRing_GetKey(back, 0, &imported), 0);
   EXPECT_EQ(Material(copied), Material(own));
   EXPECT_EQ(Material(imported), Material(own));
   ASSERT_EQ(Open(t3, back, &got), 0);
   EXPECT_EQ(Material(got.get()), Material(key3.get()));
   CryptoKey_Free(own);
   CryptoKey_Free(copied);
   CryptoKey_Free(imported);
   KeySafeUserRing_Destroy(clone);
   KeySafeUserRing_Destroy(back);
}

TEST(KeySafeUserRing, EntriesKeysAndPassphrases)
{
   KeyPtr k1 = NewKey(), k2 = NewKey();
   RingPtr ring = NewRing();
   EXPECT_TRUE(KeySafeUserRing_IsEmpty(ring.get()));
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring.get(), "p1"), 0);
   char *pass = nullptr;
   ASSERT_EQ(KeySafeUserRing_GetPassphrase(ring.get(), &pass), 0);
   EXPECT_STREQ(pass, "p1");
   Crypto_FreeString(pass);
   KeyLocator *raw;
   ASSERT_EQ(KeyLocator_CreateRawKey(k1.get(), &raw), 0);
   ASSERT_EQ(KeySafeUserRing_AddKeyWithLocator(ring.get(), raw, k1.get()), 0);
   KeyLocator_Destroy(raw);
   ASSERT_EQ(KeySafeUserRing_AddKey(ring.get(), k2.get()), 0);
   EXPECT_EQ(KeySafeUserRing_GetCount(ring.get()), 3);
   EXPECT_EQ(KeySafeUserRing_GetPassphrase(ring.get(), &pass), 10);

   CryptoKey *k;
   EXPECT_EQ(KeySafeUserRing_GetKey(ring.get(), 3, &k), 10);
   EXPECT_EQ(KeySafeUserRing_GetKey(ring.get(), -1, &k), 10);
   ASSERT_EQ(KeySafeUserRing_GetKey(ring.get(), 2, &k), 0);
   EXPECT_EQ(k, k2.get());
   CryptoKey_Free(k);

   // Copies share keys, keep the order and drop pass phrases.
   RingPtr both = KeyRing(k2.get());
   ASSERT_EQ(KeySafeUserRing_AddRing(both.get(), ring.get()), 0);
   EXPECT_EQ(KeySafeUserRing_GetCount(both.get()), 4);
   ASSERT_EQ(KeySafeUserRing_GetKey(both.get(), 2, &k), 0);
   EXPECT_EQ(k, k1.get());
   CryptoKey_Free(k);
   KeySafeUserRing *clone;
   ASSERT_EQ(KeySafeUserRing_Clone(PhraseRing("p2").get(), &clone), 0);
   ASSERT_EQ(KeySafeUserRing_GetPassphrase(clone, &pass), 0);
   EXPECT_EQ(pass, nullptr);
   KeySafeUserRing_Destroy(clone);

   // The rawkey locator was replaced by a null one: the key never reaches the safe.
   KeyPtr dataKey;
   std::string text = SealText(ring.get(), &dataKey);
   EXPECT_EQ(text.find("rawkey"), std::string::npos);
   EXPECT_EQ(text.find(Material(k1.get())), std::string::npos);
}

TEST(KeySafeUserRing, ExportAndImport)
{
   KeyPtr k1 = NewKey(), dataKey;
   RingPtr ring = PhraseRing("secret phrase");
   ASSERT_EQ(KeySafeUserRing_AddKey(ring.get(), k1.get()), 0);
   std::string safeText = SealText(ring.get(), &dataKey);

   std::string with = RingText(ring.get(), TRUE), without = RingText(ring.get(), FALSE);
   EXPECT_NE(with.find("userkey0="), std::string::npos);
   EXPECT_EQ(with.substr(with.size() - 10), ":numkeys=2");
   EXPECT_EQ(with.find("secret phrase"), std::string::npos);
   EXPECT_LT(without.size(), with.size());
   for (const std::string *t : { &with, &without }) {
      KeySafeUserRing *back;
      ASSERT_EQ(KeySafeUserRing_Import(t->data(), t->size(), &back), 0);
      EXPECT_EQ(KeySafeUserRing_GetCount(back), 2);
      CryptoKey *k;
      ASSERT_EQ(KeySafeUserRing_GetKey(back, 1, &k), 0);
      EXPECT_EQ(Material(k), Material(k1.get()));
      CryptoKey_Free(k);
      // The phrase entry's key opens the safe directly; its pass phrase only when kept.
      KeyPtr got;
      EXPECT_EQ(Open(safeText, back, &got), 0);
      KeySafeUserRing_Destroy(back);
   }
   // The pass phrase survives the export that keeps it.
   std::string single = RingText(PhraseRing("only me").get(), TRUE);
   KeySafeUserRing *one;
   ASSERT_EQ(KeySafeUserRing_Import(single.data(), single.size(), &one), 0);
   char *pass;
   ASSERT_EQ(KeySafeUserRing_GetPassphrase(one, &pass), 0);
   EXPECT_STREQ(pass, "only me");
   Crypto_FreeString(pass);
   KeySafeUserRing_Destroy(one);
   std::string bare = RingText(PhraseRing("only me").get(), FALSE);
   ASSERT_EQ(KeySafeUserRing_Import(bare.data(), bare.size(), &one), 0);
   ASSERT_EQ(KeySafeUserRing_GetPassphrase(one, &pass), 0);
   EXPECT_EQ(pass, nullptr);
   KeySafeUserRing_Destroy(one);

   // Damaged rings: the outer entries, then an entry's own fields.
   CryptoDict *outer;
   ASSERT_EQ(CryptoDict_Import(single.data(), single.size(), &outer), 0);
   uint8 *inner;
   size_t innerLen;
   ASSERT_EQ(CryptoDict_GetBase64(outer, "userkey0", &inner, &innerLen), 0);
   std::string innerText((char *)inner, innerLen);
   Crypto_Free(inner, innerLen);
   CryptoDict_Free(outer);
   auto withEntry = [](const std::string &entry, const char *numkeys = "1") {
      CryptoDict *d;
      CryptoDict_Create(&d);
      CryptoDict_SetBase64(d, "userkey0", (const uint8 *)entry.data(), entry.size());
      CryptoDict_Set(d, "numkeys", numkeys);
      char *t;
      size_t n;
      CryptoDict_Export(d, FALSE, &t, &n);
      std::string s(t, n);
      free(t);
      CryptoDict_Free(d);
      return s;
   };
   auto editEntry = [&](const char *name, const std::string *rawValue) {
      CryptoDict *d;
      CryptoDict_Import(innerText.data(), innerText.size(), &d);
      CryptoDict *e;
      CryptoDict_Create(&e);
      for (const char *n : { "locator", "key", "passdata", "passkey" }) {
         if (strcmp(n, name) != 0) {
            CryptoDict_Set(e, n, CryptoDict_Get(d, n));
         } else if (rawValue != nullptr) {
            CryptoDict_SetBase64(e, n, (const uint8 *)rawValue->data(), rawValue->size());
         }
      }
      char *t;
      size_t len;
      CryptoDict_Export(e, FALSE, &t, &len);
      std::string s(t, len);
      free(t);
      CryptoDict_Free(d);
      CryptoDict_Free(e);
      return withEntry(s);
   };
   std::string noNul = "zorvik:key/role/x/server";
   std::string badLoc = std::string("zorvik:key/role/x/king") + '\0';
   std::string junk = "junk";
   struct Case {
      std::string text;
      int rc;
   } cases[] = {
      { "nothing=here", 2 },
      { "numkeys=2", 2 },
      { withEntry(innerText, "0"), 0 },
      { withEntry("not a dictionary of entries"), 2 },
      { editEntry("locator", nullptr), 2 },
      { editEntry("locator", &noNul), 4 },
      { editEntry("locator", &badLoc), 9 },
      { editEntry("key", nullptr), 2 },
      { editEntry("key", &junk), 2 },
      { editEntry("passkey", nullptr), 2 },
      { editEntry("passdata", nullptr), 0 },   // no pass phrase is no error
      { withEntry(innerText), 0 },
   };
   for (const Case &c : cases) {
      KeySafeUserRing *r = reinterpret_cast<KeySafeUserRing *>(1);
      EXPECT_EQ(KeySafeUserRing_Import(c.text.data(), c.text.size(), &r), c.rc) << c.text;
      if (c.rc == 0) {
         KeySafeUserRing_Destroy(r);
      } else {
         EXPECT_EQ(r, nullptr);
      }
   }
}

TEST(KeySafe, ErrorTexts)
{
   EXPECT_STREQ(KeySafe_Err2MsgString(0),
                "@&!*@*@(msg.keysafe.success)The operation completed successfully");
   EXPECT_STREQ(KeySafe_Err2MsgString(3),
                "@&!*@*@(msg.keysafe.needKey)Required key was not supplied");
   EXPECT_STREQ(KeySafe_Err2MsgString(10), "@&!*@*@(msg.keysafe.param)Bad parameter");
   EXPECT_STREQ(KeySafe_Err2MsgString(11), "@&!*@*@(msg.keysafe.inval)Unknown KeySafe error");
   EXPECT_STREQ(KeySafe_Err2MsgString(-1), "@&!*@*@(msg.keysafe.inval)Unknown KeySafe error");
   EXPECT_STREQ(KeySafe_Err2String(7), "Key safe contains no locators");
   EXPECT_STREQ(KeySafe_Err2String(99), "Unknown KeySafe error");
}

TEST(KeySafeUserRing, ExportPasswordSetting)
{
   EXPECT_WITH_SETTINGS("keySafe.exportPassword=ring password one", []() {
      KeyPtr k = NewKey();
      RingPtr ring = KeyRing(k.get());
      std::string text = RingText(ring.get(), TRUE);
      KeySafeUserRing *back;
      KL_CHECK(1, KeySafeUserRing_Import(text.data(), text.size(), &back) == 0);
      KeySafeUserRing_Destroy(back);
      Preference_SetFromString("keySafe.exportPassword=ring password two", TRUE);
      KL_CHECK(2, KeySafeUserRing_Import(text.data(), text.size(), &back) == 2);
      Preference_SetFromString("keySafe.exportPassword={A6E1C947-0B3F-4D82-8C15-E7D20F9A3B64}",
                               TRUE);
      KL_CHECK(3, KeySafeUserRing_Import(text.data(), text.size(), &back) == 2);
      return 0;
   });
}
