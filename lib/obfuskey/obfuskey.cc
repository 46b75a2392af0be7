/*
 * Obfuscation keys and package key files.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "base64.h"
#include "cryptoHash.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "file.h"
#include "keyLocator.h"
#include "msg.h"
#include "obfuskey.h"
#include "safeAlloc.h"
#include "str.h"
#include "vm_assert.h"

#define OBFUSKEY_SOURCE "lib/obfuskey/obfuskey"

namespace {

const uint8 obfuskeyBuiltin[2][OBFUSKEY_KEY_SIZE] = {
   { 0xba, 0xcc, 0x9e, 0x3b, 0xdb, 0x4f, 0x88, 0x1b, 0x74, 0x11, 0x91, 0x16, 0x44, 0xbe, 0x06,
     0x8d },
   { 0xa1, 0xc9, 0x2d, 0xc0, 0x45, 0xa5, 0x8e, 0x72, 0x7c, 0xcc, 0x0e, 0x62, 0x26, 0x21, 0x0d,
     0x79 },
};
const char obfuskeyBuiltinPassword[] = "{58B2F0D6-C3A9-4E17-A0D4-9F61B8E2C705}";

struct ObfuskeySettings {
   std::mutex lock;
   bool keySet[2] = { false, false };
   uint8 key[2][OBFUSKEY_KEY_SIZE];
   char *password = NULL;
};

ObfuskeySettings &
Settings(void)
{
   static ObfuskeySettings *s = new ObfuskeySettings();
   return *s;
}

/* A CryptoKey of obfuscation key index, made from a local copy of its bytes. */
CryptoKey *
ObfuskeyMakeKey(int index)
{
   if (index != 0 && index != 1) {
      Panic("NOT_REACHED %s:%d\n", OBFUSKEY_SOURCE, __LINE__);
   }
   uint8 material[OBFUSKEY_KEY_SIZE];
   {
      ObfuskeySettings &s = Settings();
      std::lock_guard<std::mutex> guard(s.lock);
      memcpy(material, s.keySet[index] ? s.key[index] : obfuskeyBuiltin[index], sizeof material);
   }
   CryptoKey *key = NULL;
   if (CryptoKey_Create(CryptoCipherAES_128, material, sizeof material, &key) != 0) {
      key = NULL;
   }
   Util_Zero(material, sizeof material);
   return key;
}

/* The package-key password, as a new string (wipe it with Crypto_FreeString). */
char *
ObfuskeyPassword(void)
{
   ObfuskeySettings &s = Settings();
   std::lock_guard<std::mutex> guard(s.lock);
   return Util_SafeStrdup(s.password != NULL ? s.password : obfuskeyBuiltinPassword);
}

char *
ObfuskeyFileName(const char *path)
{
   if (path == NULL) {
      char *name = Str_Asprintf(NULL, "%s.%s", "quv", "dat");
      if (name == NULL) {
         Panic("MEM_ALLOC %s:%d\n", OBFUSKEY_SOURCE, __LINE__);
      }
      return name;
   }
   const char *slash = strrchr(path, DIRSEPC);
   std::string name = slash == NULL ? std::string() : std::string(path, slash + 1);
   name += "quv.dat";
   return Util_SafeStrdup(name.c_str());
}

/*
 * Package keys already imported by this process. The key inside a package key file is
 * wrapped under the package-key password with a pass-phrase derivation, and one start
 * opens the policy file, the signature file and others, each time through the same key
 * file; the import of one wrapped text under one password always gives the same key, so
 * it is done once. Entries are matched on the whole wrapped text and the password.
 */
struct ImportedKey {
   std::string wrapped, password;
   CryptoKey *key = NULL;
};

struct ImportedKeys {
   std::mutex lock;
   ImportedKey slot[4];
   unsigned next = 0;
};

ImportedKeys &
Imported(void)
{
   static ImportedKeys *k = new ImportedKeys();
   return *k;
}

void
WipeString(std::string &s)
{
   if (!s.empty()) {
      Util_Zero(&s[0], s.size());
   }
   s.clear();
}

/* CryptoKey_Import of the wrapped text under the password, remembered; 0 on success. */
int
ImportPackageKey(const uint8 *wrapped, size_t length, const char *password, CryptoKey **key)
{
   ImportedKeys &k = Imported();
   {
      std::lock_guard<std::mutex> guard(k.lock);
      for (ImportedKey &e : k.slot) {
         if (e.key != NULL && e.wrapped.size() == length &&
             memcmp(e.wrapped.data(), wrapped, length) == 0 && e.password == password) {
            *key = CryptoKey_Clone(e.key);
            return *key != NULL ? 0 : -1;
         }
      }
   }
   int err = CryptoKey_Import(reinterpret_cast<const char *>(wrapped), length, password, key);
   if (err != 0) {
      *key = NULL;
      return err;
   }
   std::lock_guard<std::mutex> guard(k.lock);
   ImportedKey &e = k.slot[k.next++ % ARRAYSIZE(k.slot)];
   WipeString(e.wrapped);
   WipeString(e.password);
   CryptoKey_Free(e.key);
   e.wrapped.assign(reinterpret_cast<const char *>(wrapped), length);
   e.password = password;
   e.key = CryptoKey_Clone(*key);
   return 0;
}

Bool
ObfuskeyLoadFile(const char *file, int index, CryptoKey **key)
{
   *key = NULL;
   Bool ok = FALSE;
   Dictionary *dict = Dictionary_Create();
   char *data = NULL;
   uint8 *sealed = NULL, *plain = NULL;
   size_t sealedLen = 0, plainLen = 0;
   CryptoKey *obfus = NULL;
   char *password = NULL;

   if (!Dictionary_Load(dict, file, 0)) {
      Msg_Reset(FALSE);
      goto done;
   }
   data = Dict_GetString(dict, NULL, "data");
   if (data == NULL || !Base64_EasyDecode(data, &sealed, &sealedLen)) {
      goto done;
   }
   obfus = ObfuskeyMakeKey(index);
   if (obfus == NULL ||
       CryptoKey_DecryptWithMAC(obfus, CryptoKeyedHash_HMAC_SHA_1, sealed, sealedLen, &plain,
                                &plainLen) != 0) {
      goto done;
   }
   password = ObfuskeyPassword();
   ok = ImportPackageKey(plain, plainLen, password, key) == 0;
   if (!ok) {
      *key = NULL;
   }

done:
   Crypto_FreeString(password);
   Crypto_Free(plain, plainLen);
   free(sealed);
   free(data);
   CryptoKey_Free(obfus);
   Dictionary_Free(dict);
   return ok;
}

} // namespace

extern "C" void
Obfuskey_SetObfuscationKey(int index, const uint8 *material)
{
   if (index != 0 && index != 1) {
      Panic("NOT_REACHED %s:%d\n", OBFUSKEY_SOURCE, __LINE__);
   }
   ObfuskeySettings &s = Settings();
   std::lock_guard<std::mutex> guard(s.lock);
   s.keySet[index] = material != NULL;
   if (material != NULL) {
      memcpy(s.key[index], material, OBFUSKEY_KEY_SIZE);
   } else {
      Util_Zero(s.key[index], OBFUSKEY_KEY_SIZE);
   }
}

extern "C" void
Obfuskey_SetPackageKeyPassword(const char *password)
{
   ObfuskeySettings &s = Settings();
   std::lock_guard<std::mutex> guard(s.lock);
   Crypto_FreeString(s.password);
   s.password = password != NULL ? Util_SafeStrdup(password) : NULL;
}

extern "C" Bool
Obfuskey_GeneratePackageKey(CryptoKey **key)
{
   if (CryptoKey_Generate(CryptoCipherAES_128, key) != 0) {
      *key = NULL;
      return FALSE;
   }
   return TRUE;
}

extern "C" Bool
Obfuskey_SavePackageKey(const char *path, const CryptoKey *key)
{
   if (key == NULL) {
      return FALSE;
   }
   char *file = ObfuskeyFileName(path);
   char *password = ObfuskeyPassword();
   char *exported = NULL;
   size_t exportedLen = 0;
   uint8 *sealed = NULL;
   size_t sealedLen = 0;
   char *text = NULL;
   CryptoKey *obfus = NULL;
   Bool ok = FALSE;

   if (CryptoKey_Export(key, password, &exported, &exportedLen) == 0 &&
       (obfus = ObfuskeyMakeKey(1)) != NULL &&
       CryptoKey_EncryptWithMAC(obfus, CryptoKeyedHash_HMAC_SHA_1,
                                reinterpret_cast<const uint8 *>(exported), exportedLen,
                                &sealed, &sealedLen) == 0 &&
       Base64_EasyEncode(sealed, sealedLen, &text)) {
      Dictionary *dict = Dictionary_Create();
      Dict_SetString(dict, text, "data");
      ok = Dictionary_Write(dict, file);
      if (!ok) {
         Msg_Reset(FALSE);
      }
      Dictionary_Free(dict);
   }
   Crypto_Free(exported, exportedLen);
   Crypto_FreeString(password);
   free(sealed);
   free(text);
   CryptoKey_Free(obfus);
   free(file);
   return ok;
}

extern "C" Bool
Obfuskey_LoadPackageKey(const char *path, CryptoKey **key)
{
   char *file = ObfuskeyFileName(path);
   Bool ok = ObfuskeyLoadFile(file, 1, key);
   free(file);
   return ok;
}

extern "C" Bool
Obfuskey_LoadPackageKeyIndex0(const char *path, CryptoKey **key)
{
   char *file = ObfuskeyFileName(path);
   Bool ok = ObfuskeyLoadFile(file, 0, key);
   free(file);
   return ok;
}

extern "C" Bool
Obfuskey_LoadPackageKeyFile(const char *filePath, CryptoKey **key)
{
   if (key == NULL) {
      return FALSE;
   }
   if (filePath == NULL) {
      *key = NULL;
      return FALSE;
   }
   return ObfuskeyLoadFile(filePath, 1, key);
}

extern "C" Bool
Obfuskey_RemovePackageKey(const char *path)
{
   char *file = ObfuskeyFileName(path);
   Bool ok = File_UnlinkIfExists(file) == 0 || !File_Exists(file);
   free(file);
   return ok;
}

extern "C" Bool
Obfuskey_CreateObfusRing(const char *path, KeySafeUserRing **ring)
{
   *ring = NULL;
   CryptoKey *key = NULL;
   if (!Obfuskey_LoadPackageKey(path, &key)) {
      return FALSE;
   }
   KeyLocator *role = NULL;
   KeySafeUserRing *r = NULL;
   Bool ok = KeyLocator_CreateRole(KEYLOCATOR_ROLE_OBFUSCATION, &role) == KEYLOCATOR_SUCCESS &&
             KeySafeUserRing_Create(&r) == KEYSAFE_SUCCESS &&
             KeySafeUserRing_AddKeyWithLocator(r, role, key) == KEYSAFE_SUCCESS;
   if (ok) {
      *ring = r;
   } else if (r != NULL) {
      KeySafeUserRing_Destroy(r);
   }
   KeyLocator_Destroy(role);
   CryptoKey_Free(key);
   return ok;
}
