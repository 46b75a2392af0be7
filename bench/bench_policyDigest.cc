// The digest a host-policy refresh compares: SHA-1 of a quarantine subtree of 1,000
// entries in the VM database, against SHA-1 of the same entries written as dictionary
// text from a plain list.
//
// bench-target: BM_QuarantineDigest time_ratio <= 1.2 -- quarantine digest against SHA-1 of the text
#include <openssl/sha.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_ratio.h"
#include "projSchema.h"
#include "vmdb.h"
#include "vmdbvmcfg.h"

namespace {

void
BM_QuarantineDigest(benchmark::State &st)
{
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   Vmdb_AllocDb(&db);
   ProjSchema_DeclareHostPolicies(db, nullptr);
   Vmdb_AllocCtx(db, &ctx);
   std::vector<std::pair<std::string, std::string>> entries;
   const char *fields[] = {"key", "allow", "direction", "IPproto", "remotePorts"};
   for (int i = 0; i < 200; i++) {
      const std::string values[] = {std::to_string(i), i % 2 ? "1" : "0", "out", "6",
                                    std::to_string(1000 + i)};
      for (int f = 0; f < 5; f++) {
         std::string rel = "defaultZone/filterRuleSet/filterRule/#" + std::to_string(i) + "/" +
                           fields[f];
         Vmdb_Set(ctx, ("/hostPolicies/policySet/hostQuarantine/" + rel).c_str(),
                  values[f].c_str());
         entries.push_back({"defaultZone.filterRuleSet.filterRule." + std::to_string(i) + "." +
                               fields[f],
                            values[f]});
      }
   }
   if (entries.size() != 1000) {
      st.SkipWithError("fixture");
      return;
   }
   RunPair(
      st,
      [&] {
         uint8 *d = nullptr;
         VmdbVmCfgUtil_ComputeHash(ctx, "/hostPolicies/policySet/hostQuarantine/", nullptr, &d);
         benchmark::DoNotOptimize(d);
         free(d);
      },
      [&] {
         std::string text;
         for (const auto &e : entries) {
            text += e.first + " = \"" + e.second + "\"\n";
         }
         unsigned char md[SHA_DIGEST_LENGTH];
         SHA1((const unsigned char *)text.data(), text.size(), md);
         benchmark::DoNotOptimize(md);
      });
   Vmdb_FreeCtx(ctx);
   Vmdb_ReleaseDb(db);
}

} // namespace

BENCHMARK(BM_QuarantineDigest);
BENCHMARK_MAIN();
