// The main job's package maker and judge for zorvik-quvtool:
//   quvtool_package make DIR ADMIN OLD RECOVERY
//       DIR/clear/clear.kyrn, a package that is not encrypted (clear-crypto challenge for
//       OLD), and DIR/enc/enc.kyrn, an encrypted one (files sealed for OLD and for the
//       recovery key DIR/enc.rk.pem that the openssl command makes under RECOVERY); both
//       with administrator mode for ADMIN, the master ID below and the NAT subnet
//       192.168.77.0 without DHCP; each disk holds a pattern whose plain image is
//       DIR/<name>.plain.raw.
//   quvtool_package clear-accepts POLICY PASSWORD   the policy engine's clear-crypto check
//   quvtool_package opens CONFIG PASSWORD           the configuration unlocks for PASSWORD
// Exit status 0 for yes / done, 1 for no, 2 for a failure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "base64.h"
#include "cryptoFile.h"
#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "diskLib.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "msg.h"
#include "obfuskey.h"
#include "policyKeys.h"
#include "vmEncryptor.h"

namespace {

const char kMasterID[] = "56 4d 9a 0b 1c 2d 3e 4f-50 61 72 83 94 a5 b6 c7";

bool
Sh(const std::string &cmd)
{
   return system(cmd.c_str()) == 0;
}

std::string
Q(const std::string &s)
{
   return "'" + s + "'";
}

std::string
Mangle(const std::string &password)
{
   char *m = nullptr;
   Crypto_ManglePassphrase(password.data(), password.size(), &m);
   std::string s = m != nullptr ? m : "";
   Crypto_FreeString(m);
   return s;
}

KeySafeUserRing *
PassRing(const std::string &password)
{
   KeySafeUserRing *r = nullptr;
   if (KeySafeUserRing_Create(&r) != 0 || KeySafeUserRing_AddPassphrase(r, password.c_str()) != 0) {
      KeySafeUserRing_Destroy(r);
      return nullptr;
   }
   return r;
}

// Administrator mode: PBKDF2-HMAC-SHA-1, 16 rounds, over the mangled password.
std::string
AdminLines(const std::string &admin)
{
   std::string mangled = Mangle(admin);
   const CryptoCipher *cipher = nullptr;
   const CryptoPass2Key *p2k = nullptr;
   uint8 saltBytes[8] = {11, 12, 13, 14, 15, 16, 17, 18};
   uint8 *salt = saltBytes, *key = nullptr;
   size_t saltLength = sizeof saltBytes, keyLength = 0;
   char *k64 = nullptr, *s64 = nullptr;
   std::string lines;
   if (CryptoCipher_FromString("AES-128", &cipher) == 0 &&
       CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &p2k) == 0 &&
       CryptoPass2Key_Compute(p2k, cipher, 16, mangled.data(), mangled.size(), &salt,
                              &saltLength, &key, &keyLength) == 0 &&
       Base64_EasyEncode(key, keyLength, &k64) && Base64_EasyEncode(saltBytes, 8, &s64)) {
      lines = std::string("policySet.adminOverride.enabled = \"1\"\n") +
              "policySet.adminOverride.key = \"" + k64 + "\"\n" +
              "policySet.adminOverride.salt = \"" + s64 + "\"\n";
   }
   Crypto_Free(key, keyLength);
   free(k64);
   free(s64);
   return lines;
}

bool
WriteDict(const std::string &path, const std::string &text, KeySafeUserRing *ring)
{
   Dictionary *d = Dictionary_Create();
   bool ok = Dictionary_LoadFromBuffer(d, text.c_str(), DICT_LEVEL_FILE, FALSE) &&
             (ring == nullptr || Dictionary_Rekey(d, ring)) && Dictionary_Write(d, path.c_str());
   Dictionary_Free(d);
   return ok;
}

bool
MakePackage(const std::string &root, const std::string &name, bool encrypted,
            const std::string &admin, const std::string &old, const std::string &recovery)
{
   std::string dir = root + "/" + name, config = dir + "/" + name + ".kyrn",
               policy = dir + "/" + name + ".vmpl", disk = dir + "/" + name + ".vmdk";
   if (mkdir(dir.c_str(), 0700) != 0) {
      return false;
   }
   std::string cfg = "config.version = \"8\"\ndisplayName = \"" + name +
                     "\"\nscsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                     "scsi0:0.fileName = \"" + name + ".vmdk\"\npolicy.vm.mvmtid = \"" +
                     kMasterID + "\"\npolicy.vm.managedVMTemplate = \"TRUE\"\n";
   if (!WriteDict(config, cfg, nullptr) ||
       !Sh("qemu-img create -q -f vmdk " + Q(disk) + " 16M") ||
       !Sh("qemu-io -f vmdk -c 'write -P 0x5a 1M 2M' " + Q(disk) + " >/dev/null") ||
       !Sh("qemu-img convert -f vmdk -O raw " + Q(disk) + " " +
           Q(root + "/" + name + ".plain.raw"))) {
      return false;
   }
   CryptoKey *packageKey = nullptr;
   KeySafeUserRing *obfus = nullptr;
   bool ok = Obfuskey_GeneratePackageKey(&packageKey) &&
             Obfuskey_SavePackageKey(policy.c_str(), packageKey) &&
             Obfuskey_CreateObfusRing(policy.c_str(), &obfus);
   CryptoKey_Free(packageKey);
   std::string challenge;
   if (ok && !encrypted) {
      KeySafeUserRing *r = PassRing(old);
      char *c = r != nullptr ? Policy_GetExportedChallengeKeySafeForRing(r) : nullptr;
      KeySafeUserRing_Destroy(r);
      ok = c != nullptr;
      challenge = ok ? c : "";
      free(c);
   }
   std::string text = std::string("header.support.version = \"4\"\n") +
                      "header.support.mvmtid = \"" + kMasterID + "\"\n" + AdminLines(admin) +
                      "metadata.currentAuthentication.auth = \"password\"\n"
                      "metadata.needsRuntimeCryptoSetup = \"0\"\n"
                      "policySet.desiredNATSubnet = \"192.168.77.0\"\n"
                      "policySet.disableNATDHCP = \"1\"\n"
                      "pkgSettings.runtimeCrypto = \"" +
                      (encrypted ? "encrypted\"\nmetadata.currentAuthentication.recovery."
                                   "useRecovery = \"TRUE\"\n"
                                 : "clear\"\nmetadata.goofyCryptoSupport.authWithNoEnc = \"" +
                                      challenge + "\"\n");
   ok = ok && WriteDict(policy, text, obfus);
   KeySafeUserRing_Destroy(obfus);
   if (!ok || !encrypted) {
      return ok;
   }
   std::string rk = root + "/" + name + ".rk.pem", mangled = Mangle(recovery);
   CryptoKey *rsa = nullptr;
   KeySafeUserRing *ring = PassRing(old);
   KeyLocator *role = nullptr;
   ok = ring != nullptr &&
        Sh("openssl genrsa -aes128 -passout pass:" + Q(mangled) + " -out " + Q(rk) +
           " 1024 2>/dev/null") &&
        CryptoFile_ImportFromFile(rk.c_str(), mangled.c_str(), &rsa) == 0 &&
        KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_RECOVERY, &role) == 0 &&
        KeySafeUserRing_AddKeyWithLocator(ring, role, rsa) == 0 &&
        VMEncryptor_SetVMCryptoState(config.c_str(), VMENCRYPTOR_STATE_ENCRYPTED, nullptr,
                                     nullptr, nullptr, ring, nullptr, nullptr) == 0;
   KeyLocator_Destroy(role);
   KeySafeUserRing_Destroy(ring);
   CryptoKey_Free(rsa);
   return ok;
}

int
ClearAccepts(const std::string &policy, const std::string &password)
{
   KeySafeUserRing *obfus = nullptr;
   if (!Obfuskey_CreateObfusRing(policy.c_str(), &obfus)) {
      return 2;
   }
   Dictionary *d = Dictionary_Create();
   int rc = 2;
   if (Dictionary_LoadAndUnlock(d, policy.c_str(), nullptr, obfus, DICT_LEVEL_FILE)) {
      char *challenge = Dict_GetString(d, NULL, "metadata.goofyCryptoSupport.authWithNoEnc");
      KeySafeUserRing *r = PassRing(password);
      if (challenge != NULL && r != nullptr) {
         PolicyError e = PolicyCheckClearCryptoAuthNoState(challenge, r);
         rc = e == 0 ? 0 : e == POLICY_ERROR_AUTH_FAILED ? 1 : 2;
      }
      KeySafeUserRing_Destroy(r);
      free(challenge);
   }
   Dictionary_Free(d);
   KeySafeUserRing_Destroy(obfus);
   return rc;
}

int
Opens(const std::string &config, const std::string &password)
{
   KeySafeUserRing *r = PassRing(password);
   Dictionary *d = Dictionary_Create();
   bool ok = r != nullptr &&
             Dictionary_LoadAndUnlock(d, config.c_str(), nullptr, r, DICT_LEVEL_FILE);
   Dictionary_Free(d);
   KeySafeUserRing_Destroy(r);
   Msg_Reset(FALSE);
   return ok ? 0 : 1;
}

} // namespace

int
main(int argc, char **argv)
{
   if (!DiskLib_Init()) {
      return 2;
   }
   std::string cmd = argc > 1 ? argv[1] : "";
   if (cmd == "make" && argc == 6) {
      return MakePackage(argv[2], "clear", false, argv[3], argv[4], argv[5]) &&
                   MakePackage(argv[2], "enc", true, argv[3], argv[4], argv[5])
                ? 0
                : 2;
   }
   if (cmd == "clear-accepts" && argc == 4) {
      return ClearAccepts(argv[2], argv[3]);
   }
   if (cmd == "opens" && argc == 4) {
      return Opens(argv[2], argv[3]);
   }
   fprintf(stderr, "usage: %s make DIR ADMIN OLD RECOVERY | clear-accepts POLICY PASSWORD | "
                   "opens CONFIG PASSWORD\n", argv[0]);
   return 2;
}
