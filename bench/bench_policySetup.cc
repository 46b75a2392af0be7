// The first start of a managed VM against the VM encryptor's part of it, side by side in
// each iteration (time_ratio = ours / baseline; target <= 1.1):
//   FirstStart: Policy_SetupMVM of a freshly deployed clear package whose policy runs it
//     encrypted (first-run keys for a password, the crypto set-up encrypting every disk
//     byte, the components obfuscated, the policy saved), against
//     VMEncryptor_SetVMCryptoState of an identical copy to the same state with a ready
//     pass-phrase ring. ZV_BENCH_SETUP_MIB MiB of disk data (default 64; the figure the
//     issue names is 1024).
//   FirstStartFloor: the least a first start can cost, against the same baseline: the
//     encryptor's part plus, each done bare with the dictionary, key-safe and snapshot
//     calls alone, what the first start must do besides: the runtime ring derived from the
//     password, the VM files validated, the configuration sealed for that ring, the policy
//     file saved with the first run recorded, the signature and policy files obfuscated
//     (the policy file re-keyed, then its policies saved),
//     the snapshot tree read once. time_ratio = floor / baseline is the limit the
//     FirstStart target stands against; ours_over_floor says how far the first start is
//     from it.
//
// bench-target: BM_FirstStart/* time_ratio <= 1.1 -- first start against the VM encryptor's part
// bench-target: BM_FirstStartFloor* time_ratio report -- the floor: encryptor plus the bare steps
// bench-target: BM_FirstStartFloor* ours_over_floor report -- first start against that floor
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "cryptoKey.h"
#include "diskLib.h"
#include "dictionary.h"
#include "fileLock.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "obfuskey.h"
#include "policyAuth.h"
#include "policyInt.h"
#include "policySetup.h"
#include "quv.h"
#include "snapshot.h"
#include "vmEncryptor.h"
#include "vmSchema.h"
#include "vmdb.h"

namespace {

const char kRoot[] = "/vm/#1/mvm/policyState/val/";

int
Sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str());
}

int
Mib()
{
   const char *env = getenv("ZV_BENCH_SETUP_MIB");
   return env != nullptr && atoi(env) > 0 ? atoi(env) : 64;
}

bool
WriteText(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   if (f == nullptr) {
      return false;
   }
   bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
   return fclose(f) == 0 && ok;
}

// A deployed package in template/vm: clear files, a policy that wants them encrypted.
struct Package {
   std::string root;
   bool ok = false;

   Package()
   {
      char tmpl[] = "/tmp/zv-bench-setup-XXXXXX";
      if (mkdtemp(tmpl) == nullptr || !DiskLib_Init()) {
         return;
      }
      root = tmpl;
      std::string dir = root + "/template/vm";
      if (Sh("mkdir -p '" + dir + "/Quv Resources'") != 0) {
         return;
      }
      int mib = Mib();
      std::string disk = dir + "/a.vmdk";
      ok = Sh("qemu-img create -q -f vmdk '" + disk + "' " + std::to_string(mib * 2) + "M") ==
              0 &&
           Sh("qemu-io -f vmdk -c 'write -q -P 0x5a 0 " + std::to_string(mib) + "M' '" + disk +
              "'") == 0 &&
           WriteText(dir + "/vm.kyrn", "config.version = \"8\"\nscsi0.present = \"TRUE\"\n"
                                       "scsi0:0.present = \"TRUE\"\n"
                                       "scsi0:0.fileName = \"a.vmdk\"\nnvram = \"vm.nvram\"\n") &&
           Sh("head -c 8192 /dev/zero > '" + dir + "/vm.nvram'") == 0 &&
           WriteText(dir + "/vm.vmpl",
                     "header.support.version = \"4\"\n"
                     "pkgSettings.pkgCrypto = \"clear\"\n"
                     "pkgSettings.runtimeCrypto = \"encrypted\"\n"
                     "pkgSettings.deployedDiskFormat = \"sparse\"\n"
                     "policySet.authentication.auth = \"password\"\n"
                     "metadata.currentAuthentication.auth = \"password\"\n"
                     "policySet.signatureChecking = \"none\"\n"
                     "metadata.needsRuntimeCryptoSetup = \"1\"\n"
                     "metadata.needsMACSetup = \"0\"\n"
                     "metadata.compressed = \"0\"\n"
                     "metadata.firstRunSetupPending = \"1\"\n") &&
           WriteText(dir + "/Quv Resources/quv.sig", "");
      CryptoKey *key = nullptr;
      ok = ok && Obfuskey_GeneratePackageKey(&key) &&
           Obfuskey_SavePackageKey((dir + "/vm.vmpl").c_str(), key);
      CryptoKey_Free(key);
   }
   ~Package()
   {
      if (!root.empty()) {
         Sh("rm -rf '" + root + "'");
      }
   }
   // A fresh copy as name/vm; its configuration path.
   std::string Copy(const std::string &name)
   {
      Sh("rm -rf '" + root + "/" + name + "' && mkdir -p '" + root + "/" + name + "'");
      Sh("cp -a '" + root + "/template/vm' '" + root + "/" + name + "/vm'");
      return root + "/" + name + "/vm/vm.kyrn";
   }
};

// The VM process's database with a policy state read from the primed VM's policy file.
struct Policy {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   PolicyState *state = nullptr;

   explicit Policy(const std::string &config)
   {
      Vmdb_AllocDb(&db);
      VmdbSchemaDeclState st;
      VmdbSchema_BeginRun(&st, db, "/", 1);
      VmSchema_Declare(&st);
      VmdbSchema_EndRun(&st, __FILE__, __LINE__);
      Vmdb_AllocCtx(db, &ctx);
      Vmdb_Set(ctx, "/vm/#1/cfgPath", config.c_str());
      std::string policy = config.substr(0, config.rfind('.')) + ".vmpl";
      if (Quv_UseVM(config.c_str()) && Policy_CreateState(ctx, kRoot, nullptr, &state) == 0 &&
          Policy_ReadPolicyFile(state, policy.c_str(), nullptr, nullptr) != 0) {
         Policy_DestroyState(state);
         state = nullptr;
      }
   }
   ~Policy()
   {
      Policy_DestroyState(state);
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
   }
};

/*
 * What both first-start rows hand the set-up: the launcher's key locator, with its key cache
 * on (the customisation snapshot of an encrypted VM is found through it once the set-up has
 * encrypted the configuration), the user's pass-phrase ring, and the two authentications.
 */
struct Keys {
   KeyLocatorState *locator = nullptr;
   KeySafeUserRing *ring = nullptr;
   PolicyAuthData *none = PolicyAuthData_New(POLICY_AUTH_NONE);
   PolicyAuthData *user = PolicyAuthData_NewPassword("user pw");

   Keys()
   {
      KeyLocator_AllocState(nullptr, nullptr, &locator);
      KeyLocator_EnableKeyCache(locator);
      KeySafeUserRing_Create(&ring);
      KeySafeUserRing_AddPassphraseEx(ring, "user pw", locator);
   }
   ~Keys()
   {
      PolicyAuthData_Free(none);
      PolicyAuthData_Free(user);
      KeySafeUserRing_Destroy(ring);
      KeyLocator_FreeState(locator);
   }
   Keys(const Keys &) = delete;
   Keys &operator=(const Keys &) = delete;
};

void
NoProgress(void *, char *, int)
{
}

// f's result, its run time added to *seconds.
template <typename F>
auto
Timed(double *seconds, F f)
{
   auto t0 = std::chrono::steady_clock::now();
   auto r = f();
   *seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   return r;
}

// The first start of the copy at path, timed.
PolicyError
FirstStart(Policy &policy, const std::string &path, const Keys &keys, char **message,
           double *seconds)
{
   return Timed(seconds, [&] {
      return Policy_SetupMVM(policy.state, path.c_str(), keys.locator, keys.none, keys.user,
                             NoProgress, nullptr, message);
   });
}

// The baseline: the VM encryptor's part of it on the copy at path, timed.
VMEncryptorError
EncryptorPart(const std::string &path, const Keys &keys, double *seconds)
{
   return Timed(seconds, [&] {
      VMEncryptorDiskOps ops = {0, TRUE};
      return VMEncryptor_SetVMCryptoState(path.c_str(), VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED,
                                          &ops, keys.locator, nullptr, keys.ring, nullptr,
                                          nullptr);
   });
}

void
BM_FirstStart(benchmark::State &state)
{
   static Package pkg;
   if (!pkg.ok) {
      state.SkipWithError("could not build the package");
      return;
   }
   Keys keys;
   double tOurs = 0, tBase = 0;
   int round = 0;
   for (auto _ : state) {
      std::string ours = pkg.Copy("ours"), base = pkg.Copy("base");
      Policy policy(ours);
      if (policy.state == nullptr) {
         state.SkipWithError("could not load the policy");
         break;
      }
      // The copies' write-back done, and the two taking turns at going first, so that
      // neither pays for the other's dirty pages.
      Sh("sync");
      char *message = nullptr;
      PolicyError err = 0;
      VMEncryptorError verr = 0;
      auto runOurs = [&] { err = FirstStart(policy, ours, keys, &message, &tOurs); };
      auto runBase = [&] { verr = EncryptorPart(base, keys, &tBase); };
      if (round++ % 2 == 0) {
         runOurs();
         runBase();
      } else {
         runBase();
         runOurs();
      }
      if (err != 0 || verr != 0) {
         fprintf(stderr, "set-up %d (%s), encryptor %d\n", err, message ? message : "", verr);
         free(message);
         state.SkipWithError("a first start failed");
         break;
      }
      free(message);
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
   state.counters["MiB"] = Mib();
   state.counters["ours_ms"] = tOurs * 1000 / state.iterations();
   state.counters["base_ms"] = tBase * 1000 / state.iterations();
}
BENCHMARK(BM_FirstStart)->Unit(benchmark::kMillisecond)->Iterations(4);

/*
 * Loads the file, gives it the ring's keys (none: plain) and writes it back, synced; a
 * policy file (set names the entry its save changes) under its file lock, as it is saved.
 */
bool
Reseal(const std::string &path, KeySafeUserRing *open, KeySafeUserRing *seal,
       const char *set = nullptr)
{
   int lockErr = 0;
   FileLockToken *token = set != nullptr ? FileLock_Lock(path.c_str(), FALSE, 2500, &lockErr)
                                         : nullptr;
   if (set != nullptr && token == nullptr) {
      return false;
   }
   Dictionary *d = Dictionary_Create();
   bool ok = Dictionary_LoadAndUnlock(d, path.c_str(), nullptr, open, DICT_LEVEL_FILE) &&
             Dictionary_Rekey(d, seal);
   if (ok && set != nullptr) {
      Dict_SetString(d, "0", "%s", set);
   }
   ok = ok && Dictionary_Write(d, path.c_str());
   Dictionary_Free(d);
   if (token != nullptr) {
      FileLock_Unlock(path.c_str(), token);
   }
   return ok;
}

/*
 * What a first start must do besides the encryptor's part, each step bare, on a fresh
 * copy; its own runtime ring, derived here as the first start derives it.
 */
bool
FloorSteps(const std::string &config, KeyLocatorState *locator)
{
   std::string dir = config.substr(0, config.rfind('/'));
   std::string policy = dir + "/vm.vmpl", sig = dir + "/Quv Resources/quv.sig";
   KeySafeUserRing *runtime = nullptr, *obfus = nullptr;
   KeySafeUserRing_Create(&runtime);
   bool ok = KeySafeUserRing_AddPassphraseEx(runtime, "user pw", locator) == 0 &&
             Obfuskey_CreateObfusRing(policy.c_str(), &obfus);
   ok = ok && VMEncryptor_ValidateVMEncryptedFiles(config.c_str(), nullptr, locator) == 0;
   ok = ok && Reseal(config, nullptr, runtime);
   ok = ok && Reseal(policy, nullptr, nullptr, "metadata.firstRunSetupPending");
   VMEncryptorDiskOps ops = {0, TRUE};
   ok = ok && VMEncryptor_SetVMCryptoState(config.c_str(),
                                           VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED, &ops,
                                           locator, runtime, runtime, nullptr, nullptr) == 0;
   ok = ok && Reseal(sig, obfus, obfus);
   // The policy file takes its runtime keys, and then the policies are saved into it: two
   // writes, each failing on its own.
   ok = ok && Reseal(policy, nullptr, obfus);
   ok = ok && Reseal(policy, obfus, obfus, "metadata.needsRuntimeCryptoSetup");
   SnapshotTree *tree = nullptr;
   ok = ok && Snapshot_IsSuccess(Snapshot_GetTree(config.c_str(), locator, runtime, &tree));
   Snapshot_FreeTree(tree);
   KeySafeUserRing_Destroy(obfus);
   KeySafeUserRing_Destroy(runtime);
   return ok;
}

void
BM_FirstStartFloor(benchmark::State &state)
{
   static Package pkg;
   if (!pkg.ok) {
      state.SkipWithError("could not build the package");
      return;
   }
   Keys keys;
   double tOurs = 0, tBase = 0, tFloor = 0;
   int round = 0;
   for (auto _ : state) {
      std::string ours = pkg.Copy("ours"), base = pkg.Copy("base"), floor = pkg.Copy("floor");
      Policy policy(ours);
      if (policy.state == nullptr) {
         state.SkipWithError("could not load the policy");
         break;
      }
      Sh("sync");
      char *message = nullptr;
      PolicyError err = 0;
      VMEncryptorError verr = 0;
      bool floorOk = true;
      auto runOurs = [&] { err = FirstStart(policy, ours, keys, &message, &tOurs); };
      auto runBase = [&] { verr = EncryptorPart(base, keys, &tBase); };
      auto runFloor = [&] { floorOk = Timed(&tFloor, [&] { return FloorSteps(floor, keys.locator); }); };
      // Each of the three goes first, second and third in turn.
      switch (round++ % 3) {
      case 0: runOurs(); runBase(); runFloor(); break;
      case 1: runBase(); runFloor(); runOurs(); break;
      default: runFloor(); runOurs(); runBase(); break;
      }
      free(message);
      if (err != 0 || verr != 0 || !floorOk) {
         fprintf(stderr, "set-up %d, encryptor %d, floor %s\n", err, verr,
                 floorOk ? "ok" : "failed");
         state.SkipWithError("a first start failed");
         break;
      }
   }
   state.counters["time_ratio"] = tFloor / tBase;
   state.counters["ours_over_floor"] = tOurs / tFloor;
   state.counters["MiB"] = Mib();
   state.counters["ours_ms"] = tOurs * 1000 / state.iterations();
   state.counters["base_ms"] = tBase * 1000 / state.iterations();
   state.counters["floor_ms"] = tFloor * 1000 / state.iterations();
}
BENCHMARK(BM_FirstStartFloor)->Unit(benchmark::kMillisecond)->Iterations(6);

} // namespace

BENCHMARK_MAIN();
