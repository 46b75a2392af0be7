// Encrypted dictionaries: secret entries written sealed beside readable ones, reloaded
// and unlocked (with a user ring or through a key-locator state) to the same entries;
// the file never shows a secret in the clear; damaged or wrongly keyed files stay locked
// and untouched; re-keying, copying keys and the plain form.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dictionary.h"
#include "keySafe.h"

#include "dictTestUtil.h"

namespace {

std::string ReadAll(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

void WriteAll(const std::string &path, const std::string &bytes)
{
   std::ofstream f(path, std::ios::binary | std::ios::trunc);
   f << bytes;
}

class DictCrypt : public ::testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/dictcryptXXXXXX";
      dir = mkdtemp(tmpl);
      path = dir + "/vm.cfg";
      KeySafeUserRing_Create(&ring);
      KeySafeUserRing_AddPassphrase(ring, "the owner's phrase");
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(ring);
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   // A ring holding only the pass phrase, made afresh (another salt).
   KeySafeUserRing *Phrase(const char *pass)
   {
      KeySafeUserRing *r;
      KeySafeUserRing_Create(&r);
      KeySafeUserRing_AddPassphrase(r, pass);
      return r;
   }

   // The configuration every test starts from, written encrypted under the ring.
   void WriteSample()
   {
      DictPtr d;
      ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "# A virtual machine\n"
                                               "displayName = \"Build box\"\n"
                                               "\n"
                                               "# the disk\n"
                                               "disk.fileName = \"box.vmdk\"\n",
                                            DICT_LEVEL_FILE, FALSE));
      ASSERT_TRUE(Dictionary_Rekey(d, ring));
      Dict_SetStringPlain(d, "Build box", "displayName");
      Dict_SetString(d, "s3cr3t-t0ken", "guest.token");
      Dict_SetLong(d, 4242, "guest.pin");
      ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
   }

   std::string dir, path;
   KeySafeUserRing *ring = nullptr;
};

} // namespace

TEST_F(DictCrypt, WrittenReloadedAndUnlocked)
{
   WriteSample();
   std::string file = ReadAll(path);
   // Readable part first, then the two encryption pairs; no secret in the clear.
   EXPECT_EQ(file.rfind("# A virtual machine\n.encoding = \"", 0), 0u) << file;
   EXPECT_NE(file.find("displayName = \"Build box\"\n"), std::string::npos) << file;
   for (const char *secret : { "s3cr3t-t0ken", "guest.token", "4242", "box.vmdk", "the disk",
                               "the owner's phrase" }) {
      EXPECT_EQ(file.find(secret), std::string::npos) << secret;
   }
   size_t ks = file.find("\nencryption.keySafe = \"zorvik:key/list/(pair/(phrase/");
   size_t data = file.find("\nencryption.data = \"");
   ASSERT_NE(ks, std::string::npos);
   ASSERT_NE(data, std::string::npos);
   EXPECT_LT(ks, data);
   EXPECT_EQ(file.find('\n', data + 1), file.size() - 1);   // the last line
   EXPECT_TRUE(Dictionary_IsFileEncrypted(path.c_str()));

   DictPtr d;
   ASSERT_TRUE(Dictionary_Load(d, path.c_str(), DICT_LEVEL_FILE));
   EXPECT_TRUE(Dictionary_IsEncrypted(d));
   EXPECT_EQ(Dictionary_GetKeySafe(d), nullptr);
   EXPECT_FALSE(Dictionary_Unlock(d, NULL, NULL, DICT_LEVEL_FILE));
   KeySafeUserRing *other = Phrase("the owner's phrase");
   ASSERT_TRUE(Dictionary_Unlock(d, NULL, other, DICT_LEVEL_FILE));
   KeySafeUserRing_Destroy(other);
   EXPECT_NE(Dictionary_GetKeySafe(d), nullptr);
   EXPECT_FALSE(Dictionary_IsModified(d));
   EXPECT_FALSE(Dictionary_IsDefined(d, "encryption.keySafe"));
   EXPECT_FALSE(Dictionary_IsDefined(d, "encryption.data"));
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "guest.token")), "s3cr3t-t0ken");
   EXPECT_EQ(Dict_GetLong(d, 0, "guest.pin"), 4242);
   EXPECT_EQ(Str(Dict_GetString(d, NULL, "disk.fileName")), "box.vmdk");
   // The readable entry is seen by the plain getters only; the other getters make a
   // secret default of their own.
   EXPECT_EQ(Str(Dict_GetStringPlain(d, NULL, "displayName")), "Build box");
   EXPECT_EQ(Str(Dict_GetString(d, "fallback", "displayName")), "fallback");
   // Unlocked already: nothing more is needed.
   EXPECT_TRUE(Dictionary_Unlock(d, NULL, NULL, DICT_LEVEL_FILE));

   // Written again under the same keys and reloaded: the same entries, the comments of
   // the secret part included.
   ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
   std::string again = ReadAll(path);
   EXPECT_EQ(again.find("s3cr3t"), std::string::npos);
   EXPECT_EQ(again.substr(0, ks), file.substr(0, ks));
   DictPtr e;
   ASSERT_TRUE(Dictionary_LoadAndUnlock(e, path.c_str(), NULL, ring, DICT_LEVEL_FILE));
   EXPECT_EQ(Str(Dict_GetString(e, NULL, "guest.token")), "s3cr3t-t0ken");
   char *plain;
   size_t size;
   ASSERT_TRUE(Dictionary_WriteToBuffer(e, FALSE, &plain, &size));
   std::string text(plain, size - 1);
   free(plain);
   // The plain form has everything readable, in file order, and no encryption pairs.
   EXPECT_NE(text.find("# the disk\ndisk.fileName = \"box.vmdk\"\n"), std::string::npos) << text;
   EXPECT_NE(text.find("guest.token = \"s3cr3t-t0ken\"\n"), std::string::npos);
   EXPECT_EQ(text.find("encryption."), std::string::npos);
}

TEST_F(DictCrypt, DamageAndWrongKeysLeaveItLockedAndTheFileAlone)
{
   WriteSample();
   std::string file = ReadAll(path);
   size_t at = file.find("encryption.data = \"") + strlen("encryption.data = \"") + 30;
   std::string tampered = file;
   tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
   std::string badBase64 = file;
   badBase64[at] = '*';
   struct Case {
      const char *what;
      std::string text;
      const char *pass;
   } cases[] = {
      { "one character of encryption.data changed", tampered, "the owner's phrase" },
      { "encryption.data not base-64", badBase64, "the owner's phrase" },
      { "a wrong pass phrase", file, "the owner's phrasE" },
   };
   for (const Case &c : cases) {
      WriteAll(path, c.text);
      DictPtr d;
      ASSERT_TRUE(Dictionary_Load(d, path.c_str(), DICT_LEVEL_FILE)) << c.what;
      KeySafeUserRing *r = Phrase(c.pass);
      EXPECT_FALSE(Dictionary_Unlock(d, NULL, r, DICT_LEVEL_FILE)) << c.what;
      KeySafeUserRing_Destroy(r);
      EXPECT_TRUE(Dictionary_IsEncrypted(d));
      EXPECT_EQ(Dictionary_GetKeySafe(d), nullptr);
      EXPECT_TRUE(Dictionary_IsDefined(d, "encryption.data"));
      EXPECT_FALSE(Dictionary_IsDefined(d, "guest.token"));
      EXPECT_EQ(ReadAll(path), c.text) << c.what;
      // Written back while locked, the file keeps its sealed part as it was.
      ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
      EXPECT_EQ(ReadAll(path), c.text) << c.what;
   }
}

TEST_F(DictCrypt, LargeSecretPartsUnlockLoadAfterLoad)
{
   // A secret part of several of the dictionary's memory blocks, whose buffers one load
   // keeps for the next, a failed unlock's included, while another dictionary holds its own.
   const int kSecrets = 4000;
   {
      DictPtr d;
      ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "displayName = \"Build box\"\n",
                                            DICT_LEVEL_FILE, FALSE));
      ASSERT_TRUE(Dictionary_Rekey(d, ring));
      for (int i = 0; i < kSecrets; i++) {
         Dict_SetLong(d, i * 7, "guest.slot%d.value", i);
      }
      ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
   }
   std::string file = ReadAll(path);
   size_t data = file.find("encryption.data = \"");
   ASSERT_NE(data, std::string::npos);
   ASSERT_GT(file.size() - data, 2u * 65536);
   std::string tampered = file;
   size_t at = data + (file.size() - data) / 2;
   tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
   for (int round = 0; round < 3; round++) {
      WriteAll(path, tampered);
      DictPtr bad;
      ASSERT_TRUE(Dictionary_Load(bad, path.c_str(), DICT_LEVEL_FILE));
      EXPECT_FALSE(Dictionary_Unlock(bad, NULL, ring, DICT_LEVEL_FILE));
      EXPECT_FALSE(Dictionary_IsDefined(bad, "guest.slot0.value"));
      WriteAll(path, file);
      DictPtr e;
      ASSERT_TRUE(Dictionary_LoadAndUnlock(e, path.c_str(), NULL, ring, DICT_LEVEL_FILE));
      for (int i = 0; i < kSecrets; i += 37) {
         ASSERT_EQ(Dict_GetLong(e, -1, "guest.slot%d.value", i), i * 7) << round << " " << i;
      }
      EXPECT_EQ(Dict_GetLong(e, -1, "guest.slot%d.value", kSecrets - 1), (kSecrets - 1) * 7);
      EXPECT_EQ(Dict_GetLong(e, -1, "guest.slot%d.value", kSecrets), -1);
      // The locked one still writes back its sealed part as it read it.
      ASSERT_TRUE(Dictionary_Write(bad, path.c_str()));
      EXPECT_EQ(ReadAll(path), tampered) << round;
   }
}

TEST_F(DictCrypt, RekeyingALockedDictionaryIsRefused)
{
   WriteSample();
   std::string file = ReadAll(path);
   DictPtr d;
   ASSERT_TRUE(Dictionary_Load(d, path.c_str(), DICT_LEVEL_FILE));
   KeySafeUserRing *fresh = Phrase("new phrase");
   EXPECT_FALSE(Dictionary_Rekey(d, fresh));
   EXPECT_FALSE(Dictionary_Rekey(d, NULL));
   EXPECT_TRUE(Dictionary_IsDefined(d, "encryption.keySafe"));
   EXPECT_TRUE(Dictionary_IsDefined(d, "encryption.data"));
   ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
   EXPECT_EQ(ReadAll(path), file);

   // Once unlocked it moves to new keys: the old ring no longer opens it.
   ASSERT_TRUE(Dictionary_Unlock(d, NULL, ring, DICT_LEVEL_FILE));
   ASSERT_TRUE(Dictionary_Rekey(d, fresh));
   ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
   DictPtr e, f;
   ASSERT_TRUE(Dictionary_Load(e, path.c_str(), DICT_LEVEL_FILE));
   EXPECT_FALSE(Dictionary_Unlock(e, NULL, ring, DICT_LEVEL_FILE));
   ASSERT_TRUE(Dictionary_Unlock(e, NULL, fresh, DICT_LEVEL_FILE));
   EXPECT_EQ(Str(Dict_GetString(e, NULL, "guest.token")), "s3cr3t-t0ken");
   KeySafeUserRing_Destroy(fresh);

   // Without a ring it becomes plain: every entry readable in the file.
   ASSERT_TRUE(Dictionary_Rekey(e, NULL));
   EXPECT_FALSE(Dictionary_IsEncrypted(e));
   ASSERT_TRUE(Dictionary_Write(e, path.c_str()));
   std::string plain = ReadAll(path);
   EXPECT_NE(plain.find("guest.token = \"s3cr3t-t0ken\""), std::string::npos) << plain;
   EXPECT_EQ(plain.find("encryption."), std::string::npos);
   EXPECT_FALSE(Dictionary_IsFileEncrypted(path.c_str()));
   ASSERT_TRUE(Dictionary_Load(f, path.c_str(), DICT_LEVEL_FILE));
   EXPECT_TRUE(Dictionary_Unlock(f, NULL, NULL, DICT_LEVEL_FILE));   // plain: no key needed
}

TEST_F(DictCrypt, EncryptedWithoutSecrets)
{
   // A key safe but no encryption.data: it unlocks to an empty secret part, and writing
   // gives both pairs again.
   DictPtr d;
   ASSERT_TRUE(Dictionary_Rekey(d, ring));
   Dict_SetStringPlain(d, "v", "visible");
   ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
   std::string file = ReadAll(path);
   size_t data = file.find("encryption.data = ");
   ASSERT_NE(data, std::string::npos);
   WriteAll(path, file.substr(0, data));
   DictPtr e;
   ASSERT_TRUE(Dictionary_Load(e, path.c_str(), DICT_LEVEL_FILE));
   EXPECT_FALSE(Dictionary_IsEncrypted(e));  // a key safe alone is not the locked form
   ASSERT_TRUE(Dictionary_Unlock(e, NULL, ring, DICT_LEVEL_FILE));
   EXPECT_NE(Dictionary_GetKeySafe(e), nullptr);
   EXPECT_FALSE(Dictionary_IsDefined(e, "encryption.keySafe"));
   EXPECT_EQ(Str(Dict_GetStringPlain(e, NULL, "visible")), "v");
   Dict_SetString(e, "hidden value", "hidden");
   ASSERT_TRUE(Dictionary_Write(e, path.c_str()));
   std::string again = ReadAll(path);
   EXPECT_NE(again.find("encryption.keySafe = "), std::string::npos);
   EXPECT_NE(again.find("encryption.data = "), std::string::npos);
   EXPECT_EQ(again.find("hidden value"), std::string::npos);
   // A secret part that held nothing is a single line feed; it still opens.
   DictPtr g;
   ASSERT_TRUE(Dictionary_Rekey(g, ring));
   ASSERT_TRUE(Dictionary_Write(g, path.c_str()));
   DictPtr h;
   ASSERT_TRUE(Dictionary_LoadAndUnlock(h, path.c_str(), NULL, ring, DICT_LEVEL_FILE));
   EXPECT_EQ(Dictionary_GetNumEntries(h), 0);
}

namespace {

struct ServerAnswer {
   std::string raw;
   int calls = 0;
};

Bool AnswerServer(KeyLocatorState *, void *data, const KeyLocatorIndirect *ind, char **buf,
                  size_t *len)
{
   ServerAnswer *a = static_cast<ServerAnswer *>(data);
   a->calls++;
   if (ind->type != KEYLOCATOR_TYPE_ROLE || ind->role != KEYLOCATOR_ROLE_SERVER) {
      return FALSE;
   }
   *buf = strdup(a->raw.c_str());
   *len = a->raw.size();
   return TRUE;
}

} // namespace

TEST_F(DictCrypt, UnlockThroughAStateAndCopiedKeys)
{
   CryptoKey *server;
   ASSERT_EQ(CryptoKey_Generate(CryptoCipherAES_128, &server), 0);
   KeySafeUserRing *serverRing;
   KeySafeUserRing_Create(&serverRing);
   ASSERT_EQ(KeySafeUserRing_AddServerRoleKey(serverRing, server, NULL), 0);
   DictPtr d;
   ASSERT_TRUE(Dictionary_Rekey(d, serverRing));
   Dict_SetString(d, "server secret", "s");
   ASSERT_TRUE(Dictionary_Write(d, path.c_str()));

   ServerAnswer answer;
   KeyLocator *raw;
   ASSERT_EQ(KeyLocator_CreateRawKey(server, &raw), 0);
   char *s;
   ASSERT_EQ(KeyLocator_Export(raw, &s), 0);
   answer.raw = s;
   free(s);
   KeyLocator_Destroy(raw);
   KeyLocatorState *state;
   ASSERT_TRUE(KeyLocator_AllocState(AnswerServer, &answer, &state));
   DictPtr e;
   ASSERT_TRUE(Dictionary_LoadAndUnlock(e, path.c_str(), state, NULL, DICT_LEVEL_FILE));
   EXPECT_EQ(Str(Dict_GetString(e, NULL, "s")), "server secret");
   EXPECT_EQ(answer.calls, 1);

   // Keys copied onto another dictionary seal it the same way.
   DictPtr f;
   ASSERT_TRUE(Dictionary_CopyKeys(f, e));
   EXPECT_NE(Dictionary_GetKeySafe(f), nullptr);
   EXPECT_NE(Dictionary_GetKeySafe(f), Dictionary_GetKeySafe(e));
   Dict_SetString(f, "copied secret", "c");
   std::string other = dir + "/other.cfg";
   ASSERT_TRUE(Dictionary_Write(f, other.c_str()));
   EXPECT_EQ(ReadAll(other).find("copied secret"), std::string::npos);
   DictPtr g;
   ASSERT_TRUE(Dictionary_LoadAndUnlock(g, other.c_str(), NULL, serverRing, DICT_LEVEL_FILE));
   EXPECT_EQ(Str(Dict_GetString(g, NULL, "c")), "copied secret");
   // Copying from a plain dictionary drops the target's keys.
   DictPtr plain;
   ASSERT_TRUE(Dictionary_CopyKeys(g, plain));
   EXPECT_EQ(Dictionary_GetKeySafe(g), nullptr);

   // Cleared with its keys kept, it reloads and writes under the same keys.
   Dictionary_ClearKeepKeys(f);
   EXPECT_NE(Dictionary_GetKeySafe(f), nullptr);
   Dict_SetString(f, "after clear", "k");
   ASSERT_TRUE(Dictionary_Write(f, other.c_str()));
   DictPtr h;
   ASSERT_TRUE(Dictionary_LoadAndUnlock(h, other.c_str(), NULL, serverRing, DICT_LEVEL_FILE));
   EXPECT_EQ(Str(Dict_GetString(h, NULL, "k")), "after clear");
   Dictionary_Clear(f);
   EXPECT_EQ(Dictionary_GetKeySafe(f), nullptr);

   KeyLocator_FreeState(state);
   KeySafeUserRing_Destroy(serverRing);
   CryptoKey_Free(server);
}
