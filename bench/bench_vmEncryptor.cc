// Re-encrypting a whole VM against the tools that move the same bytes, side by side:
//   Reencrypt: VMEncryptor_ReencryptVM (new data-file key, disk data re-encrypted) of an
//     encrypted VM holding ZV_BENCH_REENC_GIB GiB of disk data (default 4) against the
//     slower of cp and openssl enc -aes-128-cbc over a file of as many bytes, each
//     followed by sync (time_ratio: target <= 1.5).
//
// bench-target: BM_Reencrypt* time_ratio <= 1.5 -- re-encryption against cp / openssl enc
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "bench_ratio.h"
#include "diskLib.h"
#include "keySafe.h"
#include "vmEncryptor.h"

namespace {

int Sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str());
}

int Gib()
{
   const char *env = getenv("ZV_BENCH_REENC_GIB");
   return env != NULL && atoi(env) > 0 ? atoi(env) : 4;
}

struct EncryptedVm {
   std::string dir;
   KeySafeUserRing *ring = NULL;
   bool ok = false;
   EncryptedVm()
   {
      char tmpl[] = "/tmp/zvbenchreencXXXXXX";
      if (mkdtemp(tmpl) == nullptr || !DiskLib_Init() ||
          KeySafeUserRing_Create(&ring) != KEYSAFE_SUCCESS ||
          KeySafeUserRing_AddPassphrase(ring, "bench") != KEYSAFE_SUCCESS) {
         return;
      }
      dir = tmpl;
      int gib = Gib();
      std::string disk = dir + "/disk.vmdk";
      if (Sh("qemu-img create -q -f vmdk '" + disk + "' " + std::to_string(gib * 2) + "G") !=
          0) {
         return;
      }
      // Every other MiB written: gib GiB of data over a disk twice that size.
      for (int from = 0; from < gib * 1024; from += 256) {
         std::string cmds;
         for (int i = from; i < from + 256 && i < gib * 1024; i++) {
            cmds += " -c 'write -q -P " + std::to_string(i % 251) + " " +
                    std::to_string((long)i * 2) + "M 1M'";
         }
         if (Sh("qemu-io -f vmdk" + cmds + " '" + disk + "'") != 0) {
            return;
         }
      }
      FILE *f = fopen((dir + "/vm.kyrn").c_str(), "w");
      fprintf(f, "config.version = \"8\"\nscsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                 "scsi0:0.fileName = \"disk.vmdk\"\nnvram = \"vm.nvram\"\n");
      fclose(f);
      fclose(fopen((dir + "/vm.vmsd").c_str(), "w"));
      Sh("head -c 8192 /dev/zero > '" + dir + "/vm.nvram'");
      ok = VMEncryptor_SetVMCryptoState((dir + "/vm.kyrn").c_str(), 1, NULL, NULL, NULL, ring,
                                        NULL, NULL) == 0 &&
           Sh("dd if=/dev/zero of='" + dir + "/peer.in' bs=1M count=" +
              std::to_string(gib * 1024)) == 0;
   }
   ~EncryptedVm()
   {
      KeySafeUserRing_Destroy(ring);
      if (!dir.empty()) {
         Sh("rm -rf '" + dir + "'");
      }
   }
};

void BM_Reencrypt(benchmark::State &state)
{
   static EncryptedVm vm;
   if (!vm.ok) {
      state.SkipWithError("could not build the encrypted VM");
      return;
   }
   std::string cfg = vm.dir + "/vm.kyrn", in = vm.dir + "/peer.in", out = vm.dir + "/peer.out";
   using Clock = std::chrono::steady_clock;
   double tOurs = 0, tCp = 0, tSsl = 0;
   for (auto _ : state) {
      auto t0 = Clock::now();
      VMEncryptorError r = VMEncryptor_ReencryptVM(cfg.c_str(), TRUE, NULL, NULL, vm.ring, NULL,
                                                   NULL);
      Sh("sync");
      auto t1 = Clock::now();
      if (r != 0) {
         state.SkipWithError("re-encryption failed");
         break;
      }
      Sh("cp '" + in + "' '" + out + "' && sync");
      auto t2 = Clock::now();
      Sh("rm -f '" + out + "'");
      auto t3 = Clock::now();
      Sh("openssl enc -aes-128-cbc -pbkdf2 -pass pass:bench -in '" + in + "' -out '" + out +
         "' && sync");
      auto t4 = Clock::now();
      Sh("rm -f '" + out + "'");
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tCp += std::chrono::duration<double>(t2 - t1).count();
      tSsl += std::chrono::duration<double>(t4 - t3).count();
   }
   double base = std::max(tCp, tSsl);
   state.counters["time_ratio"] = tOurs / base;
   state.counters["speed_ratio"] = base / tOurs;
   state.counters["cp_over_openssl"] = tCp / tSsl;
}
BENCHMARK(BM_Reencrypt)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
