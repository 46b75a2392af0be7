// SHA-1 against OpenSSL's EVP SHA-1 (speed_ratio: target >= 0.8) and CRC-32 against
// zlib's crc32 (speed_ratio: target >= 0.7), on 64 KB buffers.
//
// bench-target: BM_Sha1/* speed_ratio >= 0.8 -- SHA-1 against OpenSSL's EVP SHA-1
// bench-target: BM_Sha1_PortableCode/* speed_ratio report -- the portable SHA-1 against OpenSSL
// bench-target: BM_Crc32/* speed_ratio >= 0.7 -- CRC-32 against zlib's crc32
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "bench_ratio.h"
#include "checksum.h"
#include "sha1.h"
#include "sha1Int.h"

namespace {

std::vector<unsigned char>
Data(size_t n)
{
   std::vector<unsigned char> v(n);
   std::mt19937 rng(1);
   for (auto &c : v) {
      c = static_cast<unsigned char>(rng());
   }
   return v;
}

void
Sha1Both(benchmark::State &state, bool portable)
{
   auto data = Data(state.range(0));
   Sha1ForcePortable(portable);
   EVP_MD_CTX *md = EVP_MD_CTX_new();
   RunPair(
      state,
      [&] {
         Sha1Context ctx;
         unsigned char d[20];
         Sha1_Init(&ctx);
         Sha1_Update(&ctx, data.data(), data.size());
         Sha1_Final(d, &ctx);
         benchmark::DoNotOptimize(d);
      },
      [&] {
         unsigned char d[20];
         unsigned int len;
         EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
         EVP_DigestUpdate(md, data.data(), data.size());
         EVP_DigestFinal_ex(md, d, &len);
         benchmark::DoNotOptimize(d);
      },
      data.size());
   EVP_MD_CTX_free(md);
   Sha1ForcePortable(false);
}

} // namespace

static void
BM_Sha1(benchmark::State &state)
{
   Sha1Both(state, false);
}
BENCHMARK(BM_Sha1)->Arg(64)->Arg(4096)->Arg(65536);

static void
BM_Sha1_PortableCode(benchmark::State &state)
{
   Sha1Both(state, true);
}
BENCHMARK(BM_Sha1_PortableCode)->Arg(65536);

static void
BM_Crc32(benchmark::State &state)
{
   auto data = Data(state.range(0));
   RunPair(
      state, [&] { benchmark::DoNotOptimize(Util_Crc32(data.data(), data.size())); },
      [&] { benchmark::DoNotOptimize(crc32(0, data.data(), data.size())); }, data.size());
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
