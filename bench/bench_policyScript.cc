// Policy scripts and managed-VM crypto against what they wrap, in the same run:
//   - a power-on hook whose script prints TRUE, against "sh -c" running the same script;
//   - the "allResources" check of 5,000 resource files holding 1 GiB, against
//     "find -type f -exec sha1sum {} +" over the same directory;
//   - the crypto set-up of an encrypted VM with 256 MiB of disk data (a re-encryption),
//     against the VM encryptor's re-encryption of an identical VM. What the set-up adds is
//     about fixed: rewriting and syncing the two component files and the policy file.
//
// bench-target: BM_HookAgainstShell* time_ratio <= 2 -- power-on hook against sh -c
// bench-target: BM_AllResourcesAgainstSha1sum* time_ratio <= 1.2 -- allResources check against find -exec sha1sum
// bench-target: BM_CryptoSetUpAgainstEncryptor* time_ratio <= 1.05 -- crypto set-up against the re-encryption
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "bench_ratio.h"
#include "dictionary.h"
#include "diskLib.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "obfuskey.h"
#include "policyScript.h"
#include "projSchema.h"
#include "quv.h"
#include "vmEncryptor.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbSchema.h"

extern char **environ;

namespace {

const char kRoot[] = "/vm/#1/mvm/policyState/val/";

int
Sh(const std::string &cmd)
{
   return system(cmd.c_str());
}

bool
WriteText(const std::string &path, const std::string &text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
   return static_cast<bool>(out.flush());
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

// A managed VM in a scratch directory, primed, with its policy state.
struct Bed {
   std::string top, dir, config, policy, res;
   KeySafeUserRing *obfus = nullptr;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   PolicyState *state = nullptr;

   bool Make(const std::string &policyText, const std::string &configText)
   {
      char tmpl[] = "/tmp/zv-bench-policy-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         return false;
      }
      top = tmpl;
      dir = top + "/vm";
      mkdir(dir.c_str(), 0700);
      config = dir + "/vm.kyrn";
      policy = dir + "/vm.vmpl";
      res = dir + "/Quv Resources";
      mkdir(res.c_str(), 0700);
      CryptoKey *key = nullptr;
      if (!Obfuskey_GeneratePackageKey(&key) || !Obfuskey_SavePackageKey(policy.c_str(), key)) {
         return false;
      }
      CryptoKey_Free(key);
      if (!Obfuskey_CreateObfusRing(policy.c_str(), &obfus) ||
          !WriteText(config, configText) || !WriteDict(policy, policyText, obfus) ||
          !WriteDict(res + "/quv.sig", "", obfus) || !Quv_UseVM(config.c_str())) {
         return false;
      }
      Vmdb_AllocDb(&db);
      VmdbSchemaDeclState st;
      VmdbSchema_BeginRun(&st, db, "/", 1);
      VmSchema_Declare(&st);
      VmdbSchema_EndRun(&st, __FILE__, __LINE__);
      ProjSchema_DeclareHostPolicies(db, nullptr);
      Vmdb_AllocCtx(db, &ctx);
      return Policy_CreateState(ctx, kRoot, nullptr, &state) == 0 && Load();
   }
   bool Load()
   {
      return Policy_ReadPolicyFile(state, policy.c_str(), nullptr, obfus) == 0;
   }
   ~Bed()
   {
      Policy_DestroyState(state);
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      if (db != nullptr) {
         Vmdb_ReleaseDb(db);
      }
      KeySafeUserRing_Destroy(obfus);
      if (!top.empty()) {
         Sh("rm -rf '" + top + "'");
      }
   }
};

// As RunPair, but the two sides take turns going first, so that neither always finds the
// page cache and the disk's write-back as the other left them.
template <class Ours, class Base>
void
RunAlternating(benchmark::State &state, Ours ours, Base base)
{
   using Clock = std::chrono::steady_clock;
   double tOurs = 0, tBase = 0;
   bool oursFirst = true;
   for (auto _ : state) {
      for (int side = 0; side < 2; side++) {
         bool runOurs = (side == 0) == oursFirst;
         auto t0 = Clock::now();
         if (runOurs) {
            ours();
         } else {
            base();
         }
         double t = std::chrono::duration<double>(Clock::now() - t0).count();
         (runOurs ? tOurs : tBase) += t;
      }
      oursFirst = !oursFirst;
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
}

const char kPolicyHead[] = "header.support.version = \"4\"\n"
                           "metadata.needsRuntimeCryptoSetup = \"0\"\n";

// The shell with its output read from a pipe, as the runner reads a script's.
int
Spawn(const char *const argv[])
{
   int fds[2];
   if (pipe(fds) != 0) {
      return -1;
   }
   posix_spawn_file_actions_t fa;
   posix_spawn_file_actions_init(&fa);
   posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
   posix_spawn_file_actions_addclose(&fa, fds[0]);
   pid_t pid;
   int rc = posix_spawn(&pid, argv[0], &fa, nullptr, (char *const *)argv, environ);
   posix_spawn_file_actions_destroy(&fa);
   close(fds[1]);
   if (rc != 0) {
      close(fds[0]);
      return -1;
   }
   char buf[256];
   while (read(fds[0], buf, sizeof buf) > 0) {
   }
   close(fds[0]);
   int status = 0;
   waitpid(pid, &status, 0);
   return status;
}

void
BM_HookAgainstShell(benchmark::State &st)
{
   Bed bed;
   if (!bed.Make(std::string(kPolicyHead) + "pkgSettings.pkgCrypto = \"clear\"\n"
                                            "pkgSettings.runtimeCrypto = \"clear\"\n",
                 "displayName = \"bench\"\n") ||
       !WriteText(bed.res + "/hook.sh", "echo TRUE\n") ||
       Policy_SetProperties(bed.state, POLICY_PROP_PS_POWERON_ENABLED, (Bool)TRUE,
                            POLICY_PROP_PS_POWERON_LINUX_PATH, "hook.sh",
                            POLICY_PROP_PS_POWERON_LINUX_TIMEOUT, 10, POLICY_PROP_END) != 0) {
      st.SkipWithError("fixture");
      return;
   }
   // The hook's command line runs the script file itself; the baseline starts it the same way.
   std::string script = bed.res + "/hook.sh";
   chmod(script.c_str(), 0755);
   std::string command = "'" + script + "'";
   const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
   RunPair(
      st,
      [&] {
         Bool allow = FALSE;
         char *message = nullptr;
         benchmark::DoNotOptimize(Policy_RunPowerOnHook(bed.state, &allow, &message));
         free(message);
      },
      [&] { benchmark::DoNotOptimize(Spawn(argv)); });
}

void
BM_AllResourcesAgainstSha1sum(benchmark::State &st)
{
   Bed bed;
   if (!bed.Make(std::string(kPolicyHead) + "pkgSettings.pkgCrypto = \"encrypted\"\n"
                                            "pkgSettings.runtimeCrypto = \"encrypted\"\n"
                                            "policySet.signatureChecking = \"allResources\"\n",
                 "displayName = \"bench\"\n")) {
      st.SkipWithError("fixture");
      return;
   }
   // 5,000 files of about 210 KiB in 50 directories: 1 GiB.
   const int kFiles = 5000;
   const size_t kSize = (1u << 30) / kFiles;
   std::string block(kSize, '\0');
   uint32_t x = 12345;
   std::string sig;
   for (int i = 0; i < kFiles; i++) {
      for (size_t j = 0; j < kSize; j += 4) {
         x = x * 1664525u + 1013904223u;
         block[j] = (char)(x >> 24);
      }
      std::string sub = "d" + std::to_string(i % 50);
      mkdir((bed.res + "/" + sub).c_str(), 0700);
      std::string rel = sub + "/f" + std::to_string(i);
      if (!WriteText(bed.res + "/" + rel, block)) {
         st.SkipWithError("fixture");
         return;
      }
      char *hash = nullptr;
      if (PolicyGenerateSignature(bed.res.c_str(), rel.c_str(), &hash) != 0) {
         st.SkipWithError("fixture");
         return;
      }
      sig += "sig." + std::to_string(i) + ".fsPath = \"" + rel + "\"\n" + "sig." +
             std::to_string(i) + ".filehash = \"" + hash + "\"\n";
      free(hash);
   }
   if (!WriteDict(bed.res + "/quv.sig", sig, bed.obfus) || !bed.Load()) {
      st.SkipWithError("fixture");
      return;
   }
   std::string find = "find '" + bed.res + "' -type f -exec sha1sum {} + > /dev/null";
   RunPair(
      st,
      [&] {
         char *message = nullptr;
         PolicyError e = PolicyCheckResourcesSignatures(bed.state, nullptr, nullptr, FALSE,
                                                        &message);
         if (e != 0) {
            st.SkipWithError(message != nullptr ? message : "check failed");
         }
         free(message);
      },
      [&] { benchmark::DoNotOptimize(Sh(find)); }, (double)kFiles * kSize);
}

void
BM_CryptoSetUpAgainstEncryptor(benchmark::State &st)
{
   DiskLib_Init();
   const std::string configText = "config.version = \"8\"\ndisplayName = \"bench\"\n"
                                  "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                                  "scsi0:0.fileName = \"a.vmdk\"\nnvram = \"vm.nvram\"\n";
   Bed bed;
   if (!bed.Make(std::string(kPolicyHead) + "pkgSettings.pkgCrypto = \"encrypted\"\n"
                                            "pkgSettings.runtimeCrypto = \"encrypted\"\n"
                                            "pkgSettings.deployedDiskFormat = \"sparse\"\n"
                                            "policySet.signatureChecking = \"none\"\n",
                 configText)) {
      st.SkipWithError("fixture");
      return;
   }
   std::string other = bed.top + "/other";
   mkdir(other.c_str(), 0700);
   KeySafeUserRing *ring = nullptr;
   KeySafeUserRing_Create(&ring);
   KeySafeUserRing_AddPassphrase(ring, "bench");
   KeyLocatorState *locator = nullptr;
   KeyLocator_AllocState(nullptr, nullptr, &locator);
   std::string baseConfig = other + "/vm.kyrn";
   for (const std::string &d : {bed.dir, other}) {
      if (Sh("qemu-img create -q -f vmdk '" + d + "/a.vmdk' 1G") != 0 ||
          Sh("qemu-io -f vmdk -c 'write -P 0x5a 0 256M' '" + d + "/a.vmdk' > /dev/null") != 0 ||
          !WriteText(d + "/vm.nvram", std::string(8192, 'n')) ||
          !WriteText(d + "/vm.kyrn", configText) ||
          VMEncryptor_SetVMCryptoState((d + "/vm.kyrn").c_str(), 3, nullptr, nullptr, nullptr,
                                       ring, nullptr, nullptr) != 0) {
         st.SkipWithError("fixture");
         KeySafeUserRing_Destroy(ring);
         KeyLocator_FreeState(locator);
         return;
      }
   }
   VMEncryptorDiskOps ops = {0, TRUE};
   RunAlternating(
      st,
      [&] {
         char *message = nullptr;
         Policy_SetProperties(bed.state, POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP, (Bool)TRUE,
                              POLICY_PROP_END);
         if (PolicyDoMVMCrypto(bed.state, bed.config.c_str(), locator, ring, nullptr, nullptr,
                               &message) != 0) {
            st.SkipWithError(message != nullptr ? message : "set-up failed");
         }
         free(message);
      },
      [&] {
         if (VMEncryptor_ReencryptVM(baseConfig.c_str(), TRUE, &ops, locator, ring, nullptr,
                                     nullptr) != 0) {
            st.SkipWithError("re-encryption failed");
         }
      });
   KeySafeUserRing_Destroy(ring);
   KeyLocator_FreeState(locator);
}

} // namespace

BENCHMARK(BM_HookAgainstShell)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AllResourcesAgainstSha1sum)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CryptoSetUpAgainstEncryptor)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK_MAIN();
