// Authentication of managed VMs, each against its baseline in the same iteration
// (time_ratio = ours / baseline):
//   password : PolicyAuthenticateMVM of an encrypted VM with its password (lockout check,
//              pass-phrase ring built, configuration unlocked with it), against
//              Dictionary_LoadAndUnlock of that configuration with a ready ring;
//   offline  : an offline start of a server VM from its cached instance key
//              (PolicyServerVerifyInstance, then the unlock with the ring it hands out),
//              against the same unlock with a ring made from the key given directly.
//
// bench-target: BM_password time_ratio <= 1.2 -- password authentication against the bare unlock
// bench-target: BM_offline time_ratio <= 1.5 -- offline start against the bare unlock
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench_ratio.h"
#include "cryptoKey.h"
#include "dictionary.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "msg.h"
#include "obfuskey.h"
#include "policyAuth.h"
#include "policyInt.h"
#include "policyKeys.h"
#include "policyServerAuth.h"
#include "quv.h"
#include "vmSchema.h"
#include "vmdb.h"

namespace {

const char kRoot[] = "/vm/#1/mvm/policyState/val/";

// A VM with a sealed configuration of a few hundred entries and its policy file.
struct Fixture {
   std::string dir, config, policy;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   KeyLocatorState *locator = nullptr;

   explicit Fixture(const char *name)
   {
      char tmpl[] = "/tmp/zv-bench-auth-XXXXXX";
      dir = mkdtemp(tmpl);
      config = dir + "/" + name + ".kyrn";
      policy = dir + "/" + name + ".vmpl";
      CryptoKey *pkg = nullptr;
      Obfuskey_GeneratePackageKey(&pkg);
      Obfuskey_SavePackageKey(policy.c_str(), pkg);
      CryptoKey_Free(pkg);
      // The policy and signature files are sealed under the package ring, as packaging
      // leaves them: the authentication refuses a plain policy file as tampered with.
      KeySafeUserRing *obfus = nullptr;
      Obfuskey_CreateObfusRing(policy.c_str(), &obfus);
      mkdir((dir + "/Quv Resources").c_str(), 0700);
      WriteSealed(policy, "header.support.version = \"4\"\n", obfus);
      WriteSealed(dir + "/Quv Resources/quv.sig", "", obfus);
      KeySafeUserRing_Destroy(obfus);
      Quv_SetResourcesBaseDir(dir.c_str());
      Vmdb_AllocDb(&db);
      VmdbSchemaDeclState st;
      VmdbSchema_BeginRun(&st, db, "/", 1);
      VmSchema_Declare(&st);
      VmdbSchema_EndRun(&st, __FILE__, __LINE__);
      Vmdb_AllocCtx(db, &ctx);
      Vmdb_Set(ctx, "/vm/#1/cfgPath", config.c_str());
      KeyLocator_AllocState(nullptr, nullptr, &locator);
   }
   ~Fixture()
   {
      KeyLocator_FreeState(locator);
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) {
         fprintf(stderr, "could not remove %s\n", dir.c_str());
      }
   }

   static void WriteSealed(const std::string &path, const char *text, KeySafeUserRing *ring)
   {
      Dictionary *d = Dictionary_Create();
      Dictionary_LoadFromBuffer(d, text, DICT_LEVEL_FILE, FALSE);
      Dictionary_Rekey(d, ring);
      Dictionary_Write(d, path.c_str());
      Dictionary_Free(d);
   }

   void SealConfig(KeySafeUserRing *ring)
   {
      std::string text;
      for (int i = 0; i < 300; i++) {
         text += "entry" + std::to_string(i) + " = \"value of entry " + std::to_string(i) + "\"\n";
      }
      Dictionary *d = Dictionary_Create();
      Dictionary_LoadFromBuffer(d, text.c_str(), DICT_LEVEL_FILE, FALSE);
      Dictionary_Rekey(d, ring);
      Dictionary_Write(d, config.c_str());
      Dictionary_Free(d);
      Quv_UseVM(config.c_str());
   }

   bool Unlock(KeySafeUserRing *ring)
   {
      Dictionary *d = Dictionary_Create();
      bool ok = Dictionary_LoadAndUnlock(d, config.c_str(), nullptr, ring, DICT_LEVEL_FILE);
      Dictionary_Free(d);
      return ok;
   }
};

void
BM_password(benchmark::State &bs)
{
   Fixture f("pw");
   PolicyAuthData *creds = PolicyAuthData_NewPassword("correct horse");
   KeySafeUserRing *ring = nullptr;
   PolicySetupPassphraseRing(nullptr, creds, &ring);
   f.SealConfig(ring);
   PolicyState *state = nullptr;
   Policy_CreateState(f.ctx, kRoot, nullptr, &state);
   Policy_SetProperties(state, POLICY_PROP_PKG_RUNTIME_CRYPTO, "encrypted",
                        POLICY_PROP_MD_CURRENT_AUTH, "password", POLICY_PROP_PS_AUTH,
                        "password", POLICY_PROP_END);
   bool ok = true;
   std::string why;
   RunPair(
      bs,
      [&] {
         char *msg = nullptr;
         int err = PolicyAuthenticateMVM(state, f.config.c_str(), f.locator, creds, 2,
                                         nullptr, nullptr, nullptr, &msg);
         if (err != 0 && why.empty()) {
            why = "authentication failed: " + std::to_string(err) + " " + (msg ? msg : "");
         }
         ok &= err == 0;
         free(msg);
      },
      [&] { ok &= f.Unlock(ring); });
   if (!ok) {
      bs.SkipWithError((why.empty() ? std::string("unlock failed") : why).c_str());
   }
   Policy_DestroyState(state);
   KeySafeUserRing_Destroy(ring);
   PolicyAuthData_Free(creds);
}

void
BM_offline(benchmark::State &bs)
{
   Fixture f("off");
   const CryptoCipher *cipher = nullptr;
   CryptoKey *key = nullptr;
   CryptoCipher_FromString("AES-128", &cipher);
   CryptoKey_Generate(cipher, &key);
   KeySafeUserRing *sealer = nullptr;
   KeySafeUserRing_Create(&sealer);
   KeySafeUserRing_AddServerRoleKey(sealer, key, f.locator);
   f.SealConfig(sealer);
   KeySafeUserRing_Destroy(sealer);

   PolicyState *setup = nullptr;
   Policy_CreateState(f.ctx, kRoot, nullptr, &setup);
   Policy_SetProperties(setup, POLICY_PROP_HDR_USE_SERVER, TRUE, POLICY_PROP_END);
   Policy_DestroyState(setup);
   PolicyState *state = nullptr;
   Policy_CreateState(f.ctx, kRoot, nullptr, &state);
   Policy_SetProperties(state, POLICY_PROP_PKG_RUNTIME_CRYPTO, "encrypted",
                        POLICY_PROP_MD_INSTANCEID, "inst-1", POLICY_PROP_MD_SERVER_CONNECTED,
                        FALSE, POLICY_PROP_PS_CACHE_LIFETIME, (int32)-1, POLICY_PROP_END);
   PolicyAuthData *creds = PolicyAuthData_NewPassword("correct horse");
   bool ok = PolicyServerSetKeyInCache(state, creds, key) == 0;
   RunPair(
      bs,
      [&] {
         KeySafeUserRing *ring = nullptr;
         char *msg = nullptr;
         ok &= PolicyServerVerifyInstance(state, &ring, f.locator, creds, TRUE, &msg) == 0 &&
               f.Unlock(ring);
         free(msg);
         KeySafeUserRing_Destroy(ring);
      },
      [&] {
         KeySafeUserRing *ring = nullptr;
         KeySafeUserRing_Create(&ring);
         KeySafeUserRing_AddServerRoleKey(ring, key, f.locator);
         ok &= f.Unlock(ring);
         KeySafeUserRing_Destroy(ring);
      });
   if (!ok) {
      bs.SkipWithError("offline start or unlock failed");
   }
   PolicyAuthData_Free(creds);
   Policy_DestroyState(state);
   CryptoKey_Free(key);
}

BENCHMARK(BM_password)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_offline)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
