// Packaging and deploying managed VMs against the tools that do the same disk work:
//   - a full compressed package of a template against qemu-img convert -O vmdk
//     -o subformat=streamOptimized of its disk, and a sparse package against qemu-img
//     convert -O vmdk (target: speed_ratio >= 1.0);
//   - a portable deployment to flat disks against dd of the disk's full size
//     (target: speed_ratio >= 0.7);
//   - enumerating and signing 5,000 resource files against find -type f -exec sha1sum
//     (target: time_ratio <= 1.2).
// The template's disk is ZV_BENCH_PACKAGE_DISK_MB MiB (default 1024) with a fifth of it
// written, half random and half text-like bytes, as a 20 GiB disk holding 4 GiB would be;
// every run writes a new target and removes it.
//
// bench-target: BM_CompressedPackageVsStreamOptimized* speed_ratio >= 1.0 -- compressed package against qemu-img streamOptimized
// bench-target: BM_SparsePackageVsConvert* speed_ratio >= 1.0 -- sparse package against qemu-img convert
// bench-target: BM_PortableDeployVsDd* speed_ratio >= 0.7 -- portable deployment against dd
// bench-target: BM_SignResourcesVsFindSha1sum* time_ratio <= 1.2 -- signing 5,000 files against find -exec sha1sum
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench_ratio.h"
#include "cryptoKey.h"
#include "diskLib.h"
#include "obfuskey.h"
#include "policy.h"
#include "policyPackage.h"
#include "policyScript.h"
#include "quv.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbSchema.h"

namespace {

const char kRoot[] = "/vm/#1/mvm/policyState/val/";

bool
Sh(const std::string &cmd)
{
   if (system(cmd.c_str()) != 0) {
      fprintf(stderr, "failed: %s\n", cmd.c_str());
      return false;
   }
   return true;
}

uint64
DiskMiB()
{
   const char *e = getenv("ZV_BENCH_PACKAGE_DISK_MB");
   long v = e != nullptr ? atol(e) : 0;
   return v >= 64 ? (uint64)v : 1024;
}

struct Bench {
   std::string dir, tmpl, config, disk, raw, portable, resources;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   PolicyState *state = nullptr;
   bool ok = false;

   Bench()
   {
      char t[] = "/tmp/zvbenchpkgXXXXXX";
      if (mkdtemp(t) == nullptr || !DiskLib_Init()) {
         fprintf(stderr, "bench set-up failed at step %d\n", 1);
         return;
      }
      dir = t;
      tmpl = dir + "/tmpl";
      config = tmpl + "/tmpl.kyrn";
      disk = tmpl + "/a.vmdk";
      raw = dir + "/a.raw";
      resources = dir + "/many";
      uint64 mb = DiskMiB();
      // Data in every fifth MiB-run of the raw image: random and text-like halves.
      std::string gen =
         "import os,sys\n"
         "mb=int(sys.argv[2]); f=open(sys.argv[1],'r+b')\n"
         "text=(b'the managed desktop writes its logs and documents here ' * 20000)[:1<<20]\n"
         "for i in range(0, mb, 5):\n"
         "  f.seek(i<<20); f.write(os.urandom(1<<20) if i % 10 == 0 else text)\n";
      if (!Sh("mkdir -p '" + tmpl + "/Quv Resources' && truncate -s " + std::to_string(mb) +
              "M '" + raw + "'") ||
          !Sh("python3 -c \"" + gen + "\" '" + raw + "' " + std::to_string(mb)) ||
          !Sh("qemu-img convert -q -f raw -O vmdk '" + raw + "' '" + disk + "'")) {
         fprintf(stderr, "bench set-up failed at step %d\n", 2);
         return;
      }
      FILE *f = fopen(config.c_str(), "w");
      if (f == nullptr) {
         fprintf(stderr, "bench set-up failed at step %d\n", 3);
         return;
      }
      fprintf(f, "config.version = \"8\"\ndisplayName = \"bench\"\nscsi0.present = \"TRUE\"\n"
                 "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"a.vmdk\"\n");
      fclose(f);
      f = fopen((tmpl + "/tmpl.vmpl").c_str(), "w");
      fprintf(f, "header.support.version = \"4\"\npkgSettings.pkgCrypto = \"clear\"\n"
                 "pkgSettings.runtimeCrypto = \"clear\"\n"
                 "policySet.authentication.auth = \"none\"\n"
                 "metadata.needsRuntimeCryptoSetup = \"1\"\n");
      fclose(f);
      Sh("touch '" + tmpl + "/quvMaster.dat' && echo x > '" + tmpl + "/Quv Resources/eula.txt' && touch '" + tmpl + "/Quv Resources/quv.sig'");
      CryptoKey *key = nullptr;
      if (!Obfuskey_GeneratePackageKey(&key) || !Obfuskey_SavePackageKey(config.c_str(), key)) {
         fprintf(stderr, "bench set-up failed at step %d\n", 4);
         return;
      }
      CryptoKey_Free(key);
      if (Vmdb_AllocDb(&db) != 0) {
         fprintf(stderr, "bench set-up failed at step %d\n", 5);
         return;
      }
      VmdbSchemaDeclState st;
      VmdbSchema_BeginRun(&st, db, "/", 1);
      VmSchema_Declare(&st);
      if (VmdbSchema_EndRun(&st, __FILE__, __LINE__) != 0 || Vmdb_AllocCtx(db, &ctx) != 0 ||
          Vmdb_Set(ctx, "/vm/#1/cfgPath", config.c_str()) != 0 || !Quv_UseVM(config.c_str()) ||
          Policy_CreateState(ctx, kRoot, nullptr, &state) != 0 ||
          Policy_ReadPolicyFile(state, (tmpl + "/tmpl.vmpl").c_str(), nullptr, nullptr) != 0) {
         fprintf(stderr, "bench set-up failed at step %d\n", 6);
         return;
      }
      // 5,000 resource files of 4 KiB in 50 directories.
      std::string many =
         "import os,sys\n"
         "for d in range(50):\n"
         "  p=os.path.join(sys.argv[1],'d%02d'%d); os.makedirs(p)\n"
         "  for i in range(100): open(os.path.join(p,'f%03d'%i),'wb').write(os.urandom(4096))\n";
      if (!Sh("python3 -c \"" + many + "\" '" + resources + "'")) {
         fprintf(stderr, "bench set-up failed at step %d\n", 7);
         return;
      }
      // The portable package the deployment benchmark deploys.
      PolicyPackageOptions o = {};
      o.type = POLICY_PACKAGE_PORTABLE;
      portable = dir + "/portable";
      ok = Package(o, portable);
   }
   ~Bench()
   {
      Policy_DestroyState(state);
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      if (db != nullptr) {
         Vmdb_ReleaseDb(db);
      }
      if (!dir.empty()) {
         Sh("rm -rf '" + dir + "'");
      }
   }

   bool Package(const PolicyPackageOptions &o, const std::string &out)
   {
      char *key = nullptr, *id = nullptr, *message = nullptr;
      uint64 reserve = 0;
      PolicyError err = PolicyPackageFullPackageInternal(state, config.c_str(), out.c_str(),
                                                         nullptr, &o, nullptr, nullptr, &key,
                                                         &id, &reserve, &message);
      if (err != 0) {
         fprintf(stderr, "packaging failed: %d %s\n", err, message ? message : "");
      }
      free(key);
      free(id);
      free(message);
      return err == 0;
   }
};

Bench &
TheBench()
{
   static Bench b;
   return b;
}

/*
 * RunPair with the page cache's dirty pages written out before each side, so that
 * neither pays for the other's write-back on a busy machine.
 */
template <class Ours, class Base>
void
RunPairSynced(benchmark::State &state, Ours ours, Base base, double bytesPerCall)
{
   using Clock = std::chrono::steady_clock;
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      sync();
      auto t0 = Clock::now();
      ours();
      auto t1 = Clock::now();
      sync();
      auto t2 = Clock::now();
      base();
      auto t3 = Clock::now();
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t3 - t2).count();
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
   state.counters["ours_GBps"] = bytesPerCall * state.iterations() / tOurs / 1e9;
   state.counters["base_GBps"] = bytesPerCall * state.iterations() / tBase / 1e9;
}

void
MustRun(const std::string &cmd)
{
   if (!Sh(cmd)) {
      abort();
   }
}

void
PackageVsConvert(benchmark::State &state, bool compress)
{
   Bench &b = TheBench();
   if (!b.ok) {
      state.SkipWithError("qemu-img, python3 or the template missing");
      return;
   }
   PolicyPackageOptions o = {};
   o.type = POLICY_PACKAGE_FULL;
   o.u.full.compress = compress;
   std::string out = b.dir + "/out", peer = b.dir + "/peer.vmdk";
   RunPairSynced(
      state,
      [&] {
         if (!b.Package(o, out)) {
            abort();
         }
         MustRun("rm -rf '" + out + "'");
      },
      [&] {
         MustRun(std::string("qemu-img convert -f vmdk -O vmdk ") +
                 (compress ? "-o subformat=streamOptimized " : "") + "'" + b.disk + "' '" +
                 peer + "'");
         unlink(peer.c_str());
      },
      (double)(DiskMiB() << 20));
   state.SetLabel(std::to_string(DiskMiB()) + " MiB disk, " + std::to_string(DiskMiB() / 5) +
                  " MiB data");
}

} // namespace

static void
BM_CompressedPackageVsStreamOptimized(benchmark::State &state)
{
   PackageVsConvert(state, true);
}
BENCHMARK(BM_CompressedPackageVsStreamOptimized)->Unit(benchmark::kMillisecond)->Iterations(1);

static void
BM_SparsePackageVsConvert(benchmark::State &state)
{
   PackageVsConvert(state, false);
}
BENCHMARK(BM_SparsePackageVsConvert)->Unit(benchmark::kMillisecond)->Iterations(1);

static void
BM_PortableDeployVsDd(benchmark::State &state)
{
   Bench &b = TheBench();
   if (!b.ok) {
      state.SkipWithError("qemu-img, python3 or the template missing");
      return;
   }
   std::string target = b.dir + "/user", copy = b.dir + "/dd.raw";
   RunPairSynced(
      state,
      [&] {
         MustRun("mkdir -p '" + target + "'");
         char *message = nullptr;
         PolicyError err = Policy_PocketQuvDeploy((b.portable + "/tmpl.kyrn").c_str(),
                                                  target.c_str(), nullptr, nullptr, nullptr,
                                                  &message);
         free(message);
         if (err != 0) {
            abort();
         }
         MustRun("rm -rf '" + target + "'");
      },
      [&] {
         // Flushed like the deployed disks, which are synced when they are closed.
         MustRun("dd if='" + b.raw + "' of='" + copy + "' bs=1M conv=fsync status=none");
         unlink(copy.c_str());
      },
      (double)(DiskMiB() << 20));
   state.SetLabel(std::to_string(DiskMiB()) + " MiB disk");
}
BENCHMARK(BM_PortableDeployVsDd)->Unit(benchmark::kMillisecond)->Iterations(1);

static void
BM_SignResourcesVsFindSha1sum(benchmark::State &state)
{
   Bench &b = TheBench();
   if (!b.ok) {
      state.SkipWithError("qemu-img, python3 or the template missing");
      return;
   }
   RunPair(
      state,
      [&] {
         PolicyFileList *list = nullptr;
         if (!Policy_EnumerateFilesInDirectory(b.resources.c_str(), &list)) {
            abort();
         }
         for (PolicyFileList *e = list; e != nullptr; e = e->next) {
            char *sig = nullptr;
            if (PolicyGenerateSignature(b.resources.c_str(), e->fsPath, &sig) != 0) {
               abort();
            }
            free(sig);
         }
         PolicyFreeFileList(list);
      },
      [&] { MustRun("find '" + b.resources + "' -type f -exec sha1sum {} + >/dev/null"); });
}
BENCHMARK(BM_SignResourcesVsFindSha1sum)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
