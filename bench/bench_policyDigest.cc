// The digest a host-policy refresh compares: SHA-1 of a quarantine subtree of 1,000
// entries in the VM database, against SHA-1 of the same entries written as dictionary
// text from a plain list.
//
// The walk row does the digest's other part alone: the named walk over the same subtree,
// each position's name and value handed to a callback that only takes them. The store's
// step row is the least any walk of today's store does there: the subtree's tuples in key
// order, one step of the ordered tree, one key compare and one value read each (no names,
// no schema, no positions without a tuple).
//
// The floor row does what the digest must do once the pairs are out of the database: the
// text lines in the dictionary writer's form (with its encoding line) and their SHA-1, from
// the same plain list, against the same baseline; the lines go into pieces of 16 KB, each
// hashed as it fills, as the digest writes them.
//
// bench-target: BM_QuarantineDigest time_ratio <= 1.2 -- quarantine digest against SHA-1 of the text
// bench-target: BM_DigestFloor time_ratio report -- the digest's text and hash alone against SHA-1 of the text
// bench-target: BM_DigestWalk time_ratio report -- the digest's walk alone (positions, names, values) against SHA-1 of the text
// bench-target: BM_StoreStepFloor time_ratio report -- the subtree's tuples stepped in key order, one key compare and value each, against SHA-1 of the text
#include <openssl/sha.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_ratio.h"
#include "dictllInt.h"
#include "projSchema.h"
#include "sha1.h"
#include "vmdb.h"
#include "vmdbArray.h"
#include "vmdbInt.h"
#include "vmdbvmcfg.h"

namespace {

void
BaselineText(const std::vector<std::pair<std::string, std::string>> &entries)
{
   std::string text;
   for (const auto &e : entries) {
      text += e.first + " = \"" + e.second + "\"\n";
   }
   unsigned char md[SHA_DIGEST_LENGTH];
   SHA1((const unsigned char *)text.data(), text.size(), md);
   benchmark::DoNotOptimize(md);
}

void
BM_DigestFloor(benchmark::State &st)
{
   std::vector<std::pair<std::string, std::string>> entries;
   const char *fields[] = {"key", "allow", "direction", "IPproto", "remotePorts"};
   for (int i = 0; i < 200; i++) {
      const std::string values[] = {std::to_string(i), i % 2 ? "1" : "0", "out", "6",
                                    std::to_string(1000 + i)};
      for (int f = 0; f < 5; f++) {
         entries.push_back({"defaultZone.filterRuleSet.filterRule." + std::to_string(i) + "." +
                               fields[f],
                            values[f]});
      }
   }
   RunPair(
      st,
      [&] {
         Sha1Context sha;
         Sha1_Init(&sha);
         std::string piece;
         piece.reserve(16384);
         DictLLAppendLine(".encoding", "UTF-8", &piece);
         for (const auto &e : entries) {
            if (piece.size() >= 16384 - 512) {
               Sha1_Update(&sha, piece.data(), piece.size());
               piece.clear();
            }
            DictLLAppendLine(e.first.c_str(), e.second, &piece);
         }
         Sha1_Update(&sha, piece.data(), piece.size());
         uint8 md[SHA1_HASH_LEN];
         Sha1_Final(md, &sha);
         benchmark::DoNotOptimize(md);
      },
      [&] { BaselineText(entries); });
}

/* The quarantine subtree of 1,000 values, and the same pairs as a plain list. */
struct Quarantine {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::vector<std::pair<std::string, std::string>> entries;

   Quarantine()
   {
      Vmdb_AllocDb(&db);
      ProjSchema_DeclareHostPolicies(db, nullptr);
      Vmdb_AllocCtx(db, &ctx);
      const char *fields[] = {"key", "allow", "direction", "IPproto", "remotePorts"};
      for (int i = 0; i < 200; i++) {
         const std::string values[] = {std::to_string(i), i % 2 ? "1" : "0", "out", "6",
                                       std::to_string(1000 + i)};
         for (int f = 0; f < 5; f++) {
            std::string rel = "defaultZone/filterRuleSet/filterRule/#" + std::to_string(i) +
                              "/" + fields[f];
            Vmdb_Set(ctx, ("/hostPolicies/policySet/hostQuarantine/" + rel).c_str(),
                     values[f].c_str());
            entries.push_back({"defaultZone.filterRuleSet.filterRule." + std::to_string(i) +
                                  "." + fields[f],
                               values[f]});
         }
      }
   }
   ~Quarantine()
   {
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
   }
};

void
BM_QuarantineDigest(benchmark::State &st)
{
   Quarantine q;
   if (q.entries.size() != 1000) {
      st.SkipWithError("fixture");
      return;
   }
   RunPair(
      st,
      [&] {
         uint8 *d = nullptr;
         VmdbVmCfgUtil_ComputeHash(q.ctx, "/hostPolicies/policySet/hostQuarantine/", nullptr,
                                   &d);
         benchmark::DoNotOptimize(d);
         free(d);
      },
      [&] { BaselineText(q.entries); });
}

VmdbError
TakeNamed(void *data, const char *, const char *name, size_t len, int32, const char *value)
{
   size_t *seen = (size_t *)data;
   *seen += len + (value != nullptr ? (unsigned char)value[0] : 0) + (unsigned char)name[0];
   return 0;
}

void
BM_DigestWalk(benchmark::State &st)
{
   Quarantine q;
   RunPair(
      st,
      [&] {
         size_t seen = 0;
         VmdbError err = Vmdb_EnumerateNamedValues(
            q.ctx, "/hostPolicies/policySet/hostQuarantine/", TakeNamed, &seen);
         benchmark::DoNotOptimize(seen);
         benchmark::DoNotOptimize(err);
      },
      [&] { BaselineText(q.entries); });
}

void
BM_StoreStepFloor(benchmark::State &st)
{
   Quarantine q;
   const char *root = "/hostPolicies/policySet/hostQuarantine/";
   size_t rootLen = strlen(root);
   RunPair(
      st,
      [&] {
         VmdbDb *db = q.db;
         StrTree *tuples = &db->tuples;
         const char *last = "";
         size_t seen = 0;
         for (StrTreeNode *n = StrTree_LowerBound(tuples, root);
              n != NULL && strncmp(StrTree_Key(tuples, n), root, rootLen) == 0;
              n = StrTree_Next(tuples, n)) {
            const char *key = StrTree_Key(tuples, n);
            seen += strcmp(key, last) > 0;   // the compare a cursor makes at each tuple
            last = key;
            VmdbTuple *t = (VmdbTuple *)VmdbPtr(db, n->value);
            const char *value = t->hasValue ? VmdbStr(db, t->value) : NULL;
            seen += value != NULL ? (unsigned char)value[0] : 0;
         }
         benchmark::DoNotOptimize(seen);
      },
      [&] { BaselineText(q.entries); });
}

} // namespace

BENCHMARK(BM_QuarantineDigest);
BENCHMARK(BM_DigestFloor);
BENCHMARK(BM_DigestWalk);
BENCHMARK(BM_StoreStepFloor);
BENCHMARK_MAIN();
