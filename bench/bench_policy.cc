// The policy engine's two hot paths, each printed as a ratio against a baseline measured
// in the same run:
//   read   time_ratio : a 5,000-entry policy file sealed under its package ring, read into
//                       a VM's policy subtree (Policy_ReadPolicyFile), against
//                       Dictionary_Load of the same entries from a plain file, the two in
//                       turn in each iteration (and, as a report, against BM_dictLoad);
//   mirror x_dictLoad : the plain file mirrored into the same subtree
//                       (VmdbVmCfgUtil_ReadFile), which shows what the database's side of
//                       the read costs without the seal;
//   set    x_dictLoad : 5,000 bare Vmdb_Set calls of the same values on the same paths,
//                       each its own transaction;
//   sealed x_dictLoad : the floor of the read: the sealed file loaded and unlocked into a
//                       dictionary, before anything reaches the database;
//   txnSet x_dictLoad : the database's share of the read alone: one transaction that
//                       unsets the subtree and sets the same 5,000 values on their paths;
//   readDict x_dictLoad: the read's whole database side: the sealed file's dictionary,
//                       loaded and unlocked once, read into the subtree as the read does
//                       (VmdbVmCfgUtil_ReadDict, the subtree unset first), so that the read
//                       is this row and the sealed row;
//   readFloor time_ratio: the read's work in standard containers alone, the limit of the
//                       read's ratio (see BM_readFloor);
//   get50  time_ratio : one Policy_GetProperties call of 50 properties, against the same 50
//                       Vmdb_Get calls made directly on their paths.
//
// bench-target: BM_read/manual_time time_ratio <= 3 -- 5,000-entry policy file against Dictionary_Load, in turn in each iteration
// bench-target: BM_read/manual_time time/BM_dictLoad report -- the same read against Dictionary_Load run on its own
// bench-target: BM_mirror time/BM_dictLoad report -- mirroring the plain file against Dictionary_Load
// bench-target: BM_set time/BM_dictLoad report -- 5,000 bare Vmdb_Set calls against Dictionary_Load
// bench-target: BM_sealed time/BM_dictLoad report -- loading and unlocking the sealed file against Dictionary_Load
// bench-target: BM_txnSet time/BM_dictLoad report -- one transaction of 5,000 sets after an unset against Dictionary_Load
// bench-target: BM_readDict time/BM_dictLoad report -- the read's database side from a loaded dictionary against Dictionary_Load
// bench-target: BM_get50/manual_time time_ratio <= 1.5 -- Policy_GetProperties against 50 Vmdb_Get, in turn in each iteration
// bench-target: BM_sealedFloor time/BM_dictLoad report -- the sealed load's own work alone (read, base-64, open, parse) against Dictionary_Load
// bench-target: BM_readFloor/manual_time time_ratio report -- the read's work in standard containers alone (the sealed floor, paths, schema look-up, an ordered map) against Dictionary_Load, in turn
// bench-target: BM_read/manual_time time/BM_readFloor/manual_time report -- the read against that floor
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base64.h"
#include "benchRatio.h"
#include "cryptoKey.h"
#include "dictionary.h"
#include "keySafe.h"
#include "msg.h"
#include "obfuskey.h"
#include "policyInt.h"
#include "quv.h"
#include "safeAlloc.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbvmcfg.h"

namespace {

const char kRoot[] = "/vm/#1/mvm/policyState/val/";
const int kEntries = 5000;

// The 50 properties of the benchmark: their indices and kinds, and their paths.
const int kIdx[50] = {0, 1, 2, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 28, 29, 30, 31, 32, 50, 51, 52, 53, 54, 55, 56, 57, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 88, 89};
const char kKind[] = "ssssssssibbibsbbssbbssssbsisisbsssibsssibsssiiiisb";
const char *const kPaths[50] = {
   "header/support/mvmtid",
   "metadata/packageid",
   "metadata/instanceid",
   "pkgSettings/pkgCrypto",
   "pkgSettings/runtimeCrypto",
   "metadata/currentAuthentication/auth",
   "policySet/authentication/auth",
   "header/policyServer/hostname",
   "header/policyServer/port",
   "header/policyServer/secure",
   "header/policyServer/useServer",
   "policySet/updateFrequency",
   "metadata/revoked",
   "policySet/authentication/recovery/recoveryKey",
   "policySet/authentication/recovery/useRecovery",
   "metadata/currentAuthentication/recovery/useRecovery",
   "metadata/currentAuthentication/recovery/recoveryKey",
   "metadata/session",
   "metadata/needsRuntimeCryptoSetup",
   "metadata/needsPolicyUpdate",
   "metadata/goofyCryptoSupport/authWithNoEnc",
   "metadata/goofyCryptoSupport/pocketQuvDeployChallenge",
   "metadata/goofyCryptoSupport/pocketQuvDeploySafe",
   "metadata/goofyCryptoSupport/encWithNoAuth",
   "metadata/serverConnected",
   "metadata/cache/instanceData",
   "policySet/policyCache/lifetime",
   "policySet/policyCache/expireText",
   "policySet/policyCache/warningPeriod",
   "policySet/policyCache/warningText",
   "policySet/guestinfoScript/enabled",
   "policySet/guestinfoScript/linux/prefix",
   "policySet/guestinfoScript/linux/path",
   "policySet/guestinfoScript/linux/suffix",
   "policySet/guestinfoScript/linux/timeout",
   "policySet/poweronHook/enabled",
   "policySet/poweronHook/linux/prefix",
   "policySet/poweronHook/linux/path",
   "policySet/poweronHook/linux/suffix",
   "policySet/poweronHook/linux/timeout",
   "policySet/poweroffHook/enabled",
   "policySet/poweroffHook/linux/prefix",
   "policySet/poweroffHook/linux/path",
   "policySet/poweroffHook/linux/suffix",
   "policySet/poweroffHook/linux/timeout",
   "metadata/revertToInstalledSnapshotUID",
   "metadata/lumetSnapshotUID",
   "metadata/postDiskSetupSnapshotUID",
   "policySet/signatureChecking",
   "pkgSettings/revertToInstall"
};
#define POLICY_BENCH_PAIRS \
   kIdx[0], &s[0], \
   kIdx[1], &s[1], \
   kIdx[2], &s[2], \
   kIdx[3], &s[3], \
   kIdx[4], &s[4], \
   kIdx[5], &s[5], \
   kIdx[6], &s[6], \
   kIdx[7], &s[7], \
   kIdx[8], &n[0], \
   kIdx[9], &b[0], \
   kIdx[10], &b[1], \
   kIdx[11], &n[1], \
   kIdx[12], &b[2], \
   kIdx[13], &s[8], \
   kIdx[14], &b[3], \
   kIdx[15], &b[4], \
   kIdx[16], &s[9], \
   kIdx[17], &s[10], \
   kIdx[18], &b[5], \
   kIdx[19], &b[6], \
   kIdx[20], &s[11], \
   kIdx[21], &s[12], \
   kIdx[22], &s[13], \
   kIdx[23], &s[14], \
   kIdx[24], &b[7], \
   kIdx[25], &s[15], \
   kIdx[26], &n[2], \
   kIdx[27], &s[16], \
   kIdx[28], &n[3], \
   kIdx[29], &s[17], \
   kIdx[30], &b[8], \
   kIdx[31], &s[18], \
   kIdx[32], &s[19], \
   kIdx[33], &s[20], \
   kIdx[34], &n[4], \
   kIdx[35], &b[9], \
   kIdx[36], &s[21], \
   kIdx[37], &s[22], \
   kIdx[38], &s[23], \
   kIdx[39], &n[5], \
   kIdx[40], &b[10], \
   kIdx[41], &s[24], \
   kIdx[42], &s[25], \
   kIdx[43], &s[26], \
   kIdx[44], &n[6], \
   kIdx[45], &n[7], \
   kIdx[46], &n[8], \
   kIdx[47], &n[9], \
   kIdx[48], &s[27], \
   kIdx[49], &b[11]
const int kStrings = 28, kInts = 10, kBools = 12;

struct Fixture {
   std::string dir, config, sealed, plain;
   KeySafeUserRing *ring = nullptr;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   PolicyState *state = nullptr;

   Fixture()
   {
      char tmpl[] = "/tmp/zv-bench-policy-XXXXXX";
      dir = mkdtemp(tmpl);
      config = dir + "/vm.kyrn";
      sealed = dir + "/vm.vmpl";
      plain = dir + "/plain.vmpl";
      FILE *f = fopen(config.c_str(), "w");
      fputs("displayName = \"bench\"\n", f);
      fclose(f);
      CryptoKey *key = nullptr;
      if (!Obfuskey_GeneratePackageKey(&key) || !Obfuskey_SavePackageKey(sealed.c_str(), key) ||
          !Obfuskey_CreateObfusRing(sealed.c_str(), &ring)) {
         abort();
      }
      CryptoKey_Free(key);
      std::string text = "header.support.version = \"4\"\n";
      for (int i = 0; i < kEntries; i++) {
         text += "metadata.devices." + std::to_string(i) + ".lastConnected = \"" +
                 (i % 2 ? "1" : "0") + "\"\n";
      }
      Write(plain, text, nullptr);
      Write(sealed, text, ring);
      mkdir((dir + "/Quv Resources").c_str(), 0700);
      Write(dir + "/Quv Resources/quv.sig", "", nullptr);
      if (!Quv_UseVM(config.c_str())) {
         abort();
      }
      VmdbSchemaDeclState st;
      if (Vmdb_AllocDb(&db) != 0) {
         abort();
      }
      VmdbSchema_BeginRun(&st, db, "/", 1);
      VmSchema_Declare(&st);
      if (VmdbSchema_EndRun(&st, __FILE__, __LINE__) < 0 || Vmdb_AllocCtx(db, &ctx) != 0 ||
          Vmdb_Set(ctx, "/vm/#1/cfgPath", config.c_str()) != 0 ||
          Policy_CreateState(ctx, kRoot, nullptr, &state) != 0) {
         abort();
      }
      for (int i = 0; i < 50; i++) {
         std::string p = std::string(kRoot) + kPaths[i];
         if (kKind[i] == 's' && kIdx[i] != 11 && kIdx[i] != 12 && kIdx[i] != 8 &&
             kIdx[i] != 9 && kIdx[i] != 88) {
            Vmdb_Set(ctx, p.c_str(), "a value of some length");
         }
      }
   }
   ~Fixture()
   {
      Policy_DestroyState(state);
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
      KeySafeUserRing_Destroy(ring);
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) {
         fprintf(stderr, "could not remove %s\n", dir.c_str());
      }
   }
   static void Write(const std::string &path, const std::string &text, KeySafeUserRing *r)
   {
      Dictionary *d = Dictionary_Create();
      if (!Dictionary_LoadFromBuffer(d, text.c_str(), DICT_LEVEL_FILE, FALSE) ||
          (r != nullptr && !Dictionary_Rekey(d, r)) || !Dictionary_Write(d, path.c_str())) {
         abort();
      }
      Dictionary_Free(d);
   }
};

Fixture &
F()
{
   static Fixture f;
   return f;
}

void
DictLoad(benchmark::State &st, const Fixture &f)
{
   Dictionary *d = Dictionary_Create();
   if (!Dictionary_Load(d, f.plain.c_str(), DICT_LEVEL_FILE)) {
      st.SkipWithError("load failed");
   }
   Dictionary_Free(d);
}

void
BM_read(benchmark::State &st)
{
   Fixture &f = F();
   benchratio::InTurn turn;
   for (auto _ : st) {
      bool ok = true;
      turn.Run(st, [&] { ok = Policy_ReadPolicyFile(f.state, f.sealed.c_str(), nullptr, f.ring) == 0; },
               [&] { DictLoad(st, f); });
      if (!ok) {
         st.SkipWithError("read failed");
         break;
      }
   }
   turn.Report(st);
}

void
BM_mirror(benchmark::State &st)
{
   Fixture &f = F();
   for (auto _ : st) {
      if (VmdbVmCfgUtil_ReadFile(f.ctx, kRoot, f.plain.c_str(), nullptr, nullptr, TRUE) != 0) {
         st.SkipWithError("mirror failed");
         break;
      }
   }
}

void
BM_set(benchmark::State &st)
{
   Fixture &f = F();
   std::vector<std::string> paths;
   for (int i = 0; i < kEntries; i++) {
      paths.push_back(std::string(kRoot) + "metadata/devices/#" + std::to_string(i) +
                      "/lastConnected");
   }
   int round = 0;
   for (auto _ : st) {
      round++;
      for (int i = 0; i < kEntries; i++) {
         Vmdb_Set(f.ctx, paths[i].c_str(), (i + round) % 2 ? "1" : "0");
      }
   }
}

void
BM_txnSet(benchmark::State &st)
{
   Fixture &f = F();
   std::vector<std::string> paths;
   for (int i = 0; i < kEntries; i++) {
      paths.push_back(std::string(kRoot) + "metadata/devices/#" + std::to_string(i) +
                      "/lastConnected");
   }
   std::string root = std::string(kRoot) + "metadata/devices/";
   for (auto _ : st) {
      if (Vmdb_BeginTransaction(f.ctx) != 0) {
         st.SkipWithError("begin failed");
         break;
      }
      Vmdb_Unset(f.ctx, root.c_str());
      for (int i = 0; i < kEntries; i++) {
         Vmdb_Set(f.ctx, paths[i].c_str(), i % 2 ? "1" : "0");
      }
      if (Vmdb_EndTransaction(f.ctx, TRUE) < 0) {
         st.SkipWithError("commit failed");
         break;
      }
   }
}

void
BM_readDict(benchmark::State &st)
{
   Fixture &f = F();
   Dictionary *d = Dictionary_Create();
   if (!Dictionary_Load(d, f.sealed.c_str(), DICT_LEVEL_FILE) ||
       !Dictionary_Unlock(d, nullptr, f.ring, DICT_LEVEL_FILE)) {
      st.SkipWithError("sealed load failed");
   }
   for (auto _ : st) {
      if (VmdbVmCfgUtil_ReadDict(f.ctx, d, kRoot, TRUE) < 0) {
         st.SkipWithError("read failed");
         break;
      }
   }
   Dictionary_Free(d);
}

void
BM_dictLoad(benchmark::State &st)
{
   Fixture &f = F();
   for (auto _ : st) {
      DictLoad(st, f);
   }
}

void
BM_sealed(benchmark::State &st)
{
   Fixture &f = F();
   for (auto _ : st) {
      Dictionary *d = Dictionary_Create();
      if (!Dictionary_Load(d, f.sealed.c_str(), DICT_LEVEL_FILE) ||
          !Dictionary_Unlock(d, nullptr, f.ring, DICT_LEVEL_FILE)) {
         st.SkipWithError("sealed load failed");
      }
      Dictionary_Free(d);
   }
}

void
BM_get50(benchmark::State &st)
{
   Fixture &f = F();
   char *s[kStrings];
   int32 n[kInts];
   Bool b[kBools];
   char buf[256];
   VmdbCtx *ctx = nullptr;
   Vmdb_CloneCtx(f.ctx, 0, &ctx);
   Vmdb_SetCurrentPath(ctx, kRoot);
   benchratio::InTurn turn;
   for (auto _ : st) {
      turn.Run(
         st,
         [&] {
            if (Policy_GetProperties(f.state, POLICY_BENCH_PAIRS, POLICY_PROP_END) != 0) {
               st.SkipWithError("get failed");
            }
            for (char *p : s) {
               free(p);
            }
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(b);
         },
         [&] {
            for (const char *p : kPaths) {
               benchmark::DoNotOptimize(Vmdb_Get(ctx, p, buf, sizeof buf));
            }
         });
   }
   Vmdb_FreeCtx(ctx);
   turn.Report(st);
}

/*
 * What loading and unlocking the sealed file cannot do without, alone: reading the file,
 * finding its sealed part, decoding the base-64 and opening it in place (AES, keyed hash),
 * then parsing the inner text as a buffer. No outer dictionary, no key safe (the data key
 * is opened once before the loop).
 */
// The sealed file opened by hand: what loading and unlocking it cannot do without.
class SealedFloor {
public:
   explicit SealedFloor(const Fixture &f) : path_(f.sealed)
   {
      Dictionary *locked = Dictionary_Create();
      if (!Dictionary_Load(locked, f.sealed.c_str(), DICT_LEVEL_FILE)) {
         abort();
      }
      char *safeText = Dict_GetStringPlain(locked, nullptr, "encryption.keySafe");
      if (safeText == nullptr ||
          KeySafe_ImportAndUnlock(nullptr, safeText, strlen(safeText), f.ring, &safe_, &key_) !=
             KEYSAFE_SUCCESS) {
         abort();
      }
      free(safeText);
      Dictionary_Free(locked);
   }
   ~SealedFloor()
   {
      KeySafe_Destroy(safe_);
      CryptoKey_Free(key_);
   }
   // The inner dictionary (the caller frees it), or NULL when the sealed part did not open.
   Dictionary *Open()
   {
      const char marker[] = "\nencryption.data = \"";
      int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat sb;
      if (fd < 0 || fstat(fd, &sb) != 0) {
         abort();
      }
      file_.resize((size_t)sb.st_size);
      if (read(fd, file_.data(), file_.size()) != (ssize_t)file_.size()) {
         abort();
      }
      close(fd);
      size_t at = file_.find(marker);
      size_t from = at + sizeof marker - 1;
      size_t to = file_.find('"', from);
      if (at == std::string::npos || to == std::string::npos) {
         abort();
      }
      file_[to] = '\0';
      const char *data = file_.c_str() + from;
      size_t room = Base64_DecodedLength(data, to - from);
      buffer_.resize(room);
      size_t sealedLength = 0;
      uint8 *plain = nullptr;
      size_t plainLength = 0;
      if (!Base64_Decode(data, buffer_.data(), room, &sealedLength) ||
          CryptoKey_DecryptWithMACInPlace(key_, CryptoKeyedHash_HMAC_SHA_1, buffer_.data(),
                                          sealedLength, &plain, &plainLength) != 0) {
         return nullptr;
      }
      Dictionary *d = Dictionary_Create();
      if (!Dictionary_LoadFromBuffer(d, (const char *)plain, DICT_LEVEL_FILE, TRUE)) {
         Dictionary_Free(d);
         d = nullptr;
      }
      Util_Zero(buffer_.data(), sealedLength);
      return d;
   }

private:
   std::string path_;
   KeySafe *safe_ = nullptr;
   CryptoKey *key_ = nullptr;
   // Kept from one round to the next, as the loader keeps its large blocks.
   std::string file_;
   std::vector<uint8> buffer_;
};

/*
 * What loading and unlocking the sealed file cannot do without, alone: reading the file,
 * finding its sealed part, decoding the base-64 and opening it in place (AES, keyed hash),
 * then parsing the inner text as a buffer. No outer dictionary, no key safe (the data key
 * is opened once before the loop).
 */
void
BM_sealedFloor(benchmark::State &st)
{
   Fixture &f = F();
   SealedFloor sealed(f);
   for (auto _ : st) {
      Dictionary *d = sealed.Open();
      if (d == nullptr) {
         st.SkipWithError("sealed part did not open");
         break;
      }
      Dictionary_Free(d);
   }
}

/*
 * The read's work in standard containers alone, the limit of the read's ratio: the sealed
 * floor above, then its entries into an ordered map of paths. Each name becomes its path
 * (dots to slashes, numbers to "#<n>"), its schema node is found by its generalised path in
 * a hash table and its value is checked against the node's type; the tuple of the path is
 * found (or made) and takes the value and a version in place, and a sweep of the subtree
 * then drops the tuples the file no longer holds, as the read's unset does. No
 * transaction, no callbacks, no declared defaults, no element records.
 */
struct FloorTuple {
   std::string value;
   uint64 version;
   uint64 round;
};

struct FloorStore {
   std::map<std::string, FloorTuple> tuples;
   std::unordered_map<std::string, int> schema;   // generalised path -> 0 string, 1 flag
   uint64 version = 0;
   uint64 round = 0;
   bool ok = true;
   std::string path, general;
};

void
FloorSet(const char *name, const char *text, int, void *data)
{
   FloorStore &s = *(FloorStore *)data;
   s.path.assign(kRoot);
   s.general.clear();
   for (const char *c = name; *c != '\0';) {
      const char *end = strchr(c, '.');
      size_t n = end != nullptr ? (size_t)(end - c) : strlen(c);
      bool number = n > 0 && strspn(c, "0123456789") >= n;
      if (number) {
         s.path += '#';
         s.general += '#';
      } else {
         s.general.append(c, n);
      }
      s.path.append(c, n);
      c += n;
      if (*c == '.') {
         c++;
      }
      s.path += '/';
      s.general += '/';
   }
   s.path.pop_back();
   s.general.pop_back();
   auto node = s.schema.find(s.general);
   if (node == s.schema.end() ||
       (node->second == 1 && !((text[0] == '0' || text[0] == '1') && text[1] == '\0'))) {
      s.ok = false;
      return;
   }
   FloorTuple &t = s.tuples[s.path];
   t.value.assign(text);
   t.version = ++s.version;
   t.round = s.round;
}

void
BM_readFloor(benchmark::State &st)
{
   Fixture &f = F();
   SealedFloor sealed(f);
   FloorStore store;
   store.schema["header/support/version"] = 0;
   store.schema["metadata/devices/#/lastConnected"] = 1;
   std::string first = kRoot, last = kRoot;
   last.back() = '/' + 1;
   benchratio::InTurn turn;
   for (auto _ : st) {
      turn.Run(
         st,
         [&] {
            Dictionary *d = sealed.Open();
            if (d == nullptr) {
               store.ok = false;
               return;
            }
            store.round++;
            Dictionary_Iterate(d, FloorSet, &store, FALSE);
            Dictionary_Free(d);
            for (auto t = store.tuples.lower_bound(first), end = store.tuples.lower_bound(last);
                 t != end;) {
               t = t->second.round != store.round ? store.tuples.erase(t) : std::next(t);
            }
         },
         [&] { DictLoad(st, f); });
      if (!store.ok || store.tuples.size() != kEntries + 1) {
         st.SkipWithError("the floor's read did not store every entry");
         break;
      }
   }
   turn.Report(st);
}

BENCHMARK(BM_dictLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_mirror)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_set)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sealed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_txnSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_readDict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get50)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_sealedFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_readFloor)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int
main(int argc, char **argv)
{
   return benchratio::Main(argc, argv, {{"BM_read/manual_time", "BM_dictLoad"}, {"BM_mirror", "BM_dictLoad"},
                              {"BM_set", "BM_dictLoad"}, {"BM_sealed", "BM_dictLoad"},
                              {"BM_txnSet", "BM_dictLoad"}, {"BM_readDict", "BM_dictLoad"},
                              {"BM_sealedFloor", "BM_dictLoad"}});
}
