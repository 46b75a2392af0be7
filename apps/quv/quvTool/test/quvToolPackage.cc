// The main job's package maker and judge for zorvik-quvtool:
//   quvtool_package make DIR ADMIN OLD RECOVERY
//       Templates as an administrator prepares them (configuration, a disk holding a
//       pattern whose plain image is DIR/<name>.plain.raw, the policy with administrator
//       mode for ADMIN, the master ID below and password authentication; host policies
//       with the NAT subnet 192.168.77.0 without DHCP; "Quv Resources", "quv.dat",
//       "quvMaster.dat"), packaged with the host policies by
//       the policy engine with the packaging password OLD into DIR/clear/clear.kyrn (clear
//       package levels) and DIR/enc/enc.kyrn (encrypted, with the recovery key
//       DIR/enc.rk.pem that the openssl command makes under RECOVERY).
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
#include "policyPackage.h"
#include "projSchema.h"
#include "quv.h"
#include "vmEncryptor.h"
#include "vmSchema.h"
#include "vmdb.h"

namespace {

const char kMasterID[] = "56 4d 9a 0b 1c 2d 3e 4f-50 61 72 83 94 a5 b6 c7";
const char kStateRoot[] = "/vm/#1/mvm/policyState/val/";

bool
Sh(const std::string &cmd)
{
   return system(cmd.c_str()) == 0;
}

std::string
Q(const std::string &s)
{
   std::string q = "'";
   for (char c : s) {
      q += c == '\'' ? std::string("'\\''") : std::string(1, c);
   }
   return q + "'";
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
WriteFile(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   if (f == nullptr) {
      return false;
   }
   bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
   return fclose(f) == 0 && ok;
}

// The database a VM process keeps its policy state in: the VM tree and the host-policy
// trees, one per package so that nothing of one template's state leaks into the next.
struct StateDb {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   bool ok = false;

   explicit StateDb(const std::string &configPath)
   {
      if (Vmdb_AllocDb(&db) < 0) {
         db = nullptr;
         return;
      }
      VmdbSchemaDeclState st;
      VmdbSchema_BeginRun(&st, db, "/", 1);
      VmSchema_Declare(&st);
      ok = VmdbSchema_EndRun(&st, __FILE__, __LINE__) >= 0 &&
           ProjSchema_DeclareHostPolicies(db, nullptr) >= 0 && Vmdb_AllocCtx(db, &ctx) >= 0 &&
           Vmdb_Set(ctx, "/vm/#1/cfgPath", configPath.c_str()) >= 0;
   }
   ~StateDb()
   {
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      if (db != nullptr) {
         Vmdb_ReleaseDb(db);
      }
   }
   PolicyState *State()
   {
      PolicyState *s = nullptr;
      return ok && Policy_CreateState(ctx, kStateRoot, nullptr, &s) == 0 ? s : nullptr;
   }
};

// An administrator's template in tmplRoot/name/: configuration, a disk holding the pattern
// (its plain image is root/<name>.plain.raw), the policy file in the clear, the host
// policies "host.vmpl", "Quv Resources",
// the package key "quv.dat" and "quvMaster.dat".
bool
MakeTemplate(const std::string &root, const std::string &tmplRoot, const std::string &name,
             bool encrypted, const std::string &admin, std::string *configOut)
{
   std::string dir = tmplRoot + "/" + name, config = dir + "/" + name + ".kyrn",
               policy = dir + "/" + name + ".vmpl", disk = dir + "/" + name + ".vmdk",
               resources = dir + "/Quv Resources";
   if (mkdir(dir.c_str(), 0700) != 0 || mkdir(resources.c_str(), 0700) != 0) {
      return false;
   }
   std::string cfg = "config.version = \"8\"\ndisplayName = \"" + name +
                     "\"\nscsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                     "scsi0:0.fileName = \"" + name + ".vmdk\"\npolicy.vm.mvmtid = \"" +
                     kMasterID + "\"\npolicy.vm.managedVMTemplate = \"TRUE\"\n";
   const char *level = encrypted ? "encrypted" : "clear";
   std::string text = std::string("header.support.version = \"4\"\n") +
                      "header.support.mvmtid = \"" + kMasterID + "\"\n" + AdminLines(admin) +
                      "pkgSettings.pkgCrypto = \"" + level + "\"\n" +
                      "pkgSettings.runtimeCrypto = \"" + level + "\"\n" +
                      "policySet.version = \"4\"\n"
                      "policySet.signatureChecking = \"none\"\n"
                      "policySet.authentication.auth = \"password\"\n"
                      "metadata.needsRuntimeCryptoSetup = \"0\"\n" +
                      (encrypted ? "policySet.authentication.recovery.useRecovery = \"1\"\n"
                                   "metadata.currentAuthentication.recovery.useRecovery = "
                                   "\"1\"\n"
                                 : "");
   // The NAT network is the host's: its subnet and DHCP switch are host policies, which a
   // VM's policy state does not hold, so they travel in the package's "host.vmpl".
   std::string hostText = std::string("header.support.version = \"4\"\n") +
                          "header.support.mvmtid = \"" + kMasterID + "\"\n" +
                          "policySet.version = \"4\"\n"
                          "policySet.desiredNATSubnet = \"192.168.77.0\"\n"
                          "policySet.disableNATDHCP = \"1\"\n";
   CryptoKey *packageKey = nullptr;
   KeySafeUserRing *obfus = nullptr;
   bool ok = WriteDict(config, cfg, nullptr) &&
             Sh("qemu-img create -q -f vmdk " + Q(disk) + " 16M") &&
             Sh("qemu-io -f vmdk -c 'write -P 0x5a 1M 2M' " + Q(disk) + " >/dev/null") &&
             Sh("qemu-img convert -f vmdk -O raw " + Q(disk) + " " +
                Q(root + "/" + name + ".plain.raw")) &&
             WriteFile(resources + "/readme.txt", "Managed VM " + name + "\n") &&
             WriteDict(resources + "/quv.sig", "", nullptr) &&
             WriteFile(dir + "/quvMaster.dat", "") && WriteDict(policy, text, nullptr) &&
             Obfuskey_GeneratePackageKey(&packageKey) &&
             Obfuskey_SavePackageKey(policy.c_str(), packageKey) &&
             Obfuskey_CreateObfusRing(policy.c_str(), &obfus) &&
             WriteDict(dir + "/host.vmpl", hostText, obfus);
   CryptoKey_Free(packageKey);
   KeySafeUserRing_Destroy(obfus);
   *configOut = config;
   return ok;
}

// A full package of the template in root/name/ at the template's crypto levels, protected
// by the packaging password old.
bool
MakePackage(const std::string &root, const std::string &tmplRoot, const std::string &name,
            bool encrypted, const std::string &admin, const std::string &old,
            const std::string &recovery)
{
   std::string config;
   if (!MakeTemplate(root, tmplRoot, name, encrypted, admin, &config) ||
       !Quv_UseVM(config.c_str())) {
      return false;
   }
   StateDb db(config);
   // The policy file is read through one state; packaging works on a fresh one, as a
   // state takes its use of a server from the policy it is made on.
   PolicyState *reader = db.State();
   bool ok = reader != nullptr &&
             Policy_ReadPolicyFile(reader, (tmplRoot + "/" + name + "/" + name + ".vmpl").c_str(),
                                   nullptr, nullptr) == 0;
   Policy_DestroyState(reader);
   PolicyState *state = ok ? db.State() : nullptr;
   if (state == nullptr) {
      return false;
   }
   PolicyPackageOptions options = {};
   options.type = POLICY_PACKAGE_FULL;
   options.u.full.hostPolicies = TRUE;
   char *key = nullptr, *id = nullptr, *message = nullptr;
   uint64 reserve = 0;
   std::string out = root + "/" + name;
   PolicyError err = PolicyPackageFullPackageInternal(state, config.c_str(), out.c_str(),
                                                      old.c_str(), &options, nullptr, nullptr,
                                                      &key, &id, &reserve, &message);
   if (err != 0) {
      fprintf(stderr, "packaging '%s' failed (%d): %s\n", name.c_str(), err,
              message != nullptr ? message : "");
   }
   free(key);
   free(id);
   free(message);
   Policy_DestroyState(state);
   if (err != 0 || !encrypted) {
      return err == 0;
   }
   // Packaging seals the clone for the packaging password alone: the recovery key joins
   // the key safe only at an instance's first-run key set-up, which needs the user's
   // runtime credentials at the VM's first start. The recovery commands act on the
   // package itself, so its key safe gets the recovery key here, under the
   // administrator-recovery role, the way that set-up adds it.
   std::string rk = root + "/" + name + ".rk.pem", mangled = Mangle(recovery),
               packaged = out + "/" + name + ".kyrn";
   CryptoKey *rsa = nullptr;
   KeySafeUserRing *ring = PassRing(old), *withRecovery = PassRing(old);
   KeyLocator *role = nullptr;
   ok = ring != nullptr && withRecovery != nullptr &&
        Sh("openssl genrsa -aes128 -passout pass:" + Q(mangled) + " -out " + Q(rk) +
           " 1024 2>/dev/null") &&
        CryptoFile_ImportFromFile(rk.c_str(), mangled.c_str(), &rsa) == 0 &&
        KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_RECOVERY, &role) == 0 &&
        KeySafeUserRing_AddKeyWithLocator(withRecovery, role, rsa) == 0 &&
        VMEncryptor_SetAuthKeys(packaged.c_str(), nullptr, ring, withRecovery) == 0;
   KeyLocator_Destroy(role);
   KeySafeUserRing_Destroy(ring);
   KeySafeUserRing_Destroy(withRecovery);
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
      std::string templates = std::string(argv[2]) + "/templates";
      bool ok = mkdir(templates.c_str(), 0700) == 0 &&
                MakePackage(argv[2], templates, "clear", false, argv[3], argv[4], argv[5]) &&
                MakePackage(argv[2], templates, "enc", true, argv[3], argv[4], argv[5]);
      // The templates are the administrator's side: only the packages stay.
      ok = Sh("rm -rf " + Q(templates)) && ok;
      return ok ? 0 : 2;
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
