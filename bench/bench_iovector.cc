// IOV_CopyIovToIov and the zero test on 64 KiB against memcpy and memcmp with a zero page.
//
// bench-target: BM_IOV_CopyIovToIov time/BM_memcpy <= 1.2 -- IOV_CopyIovToIov against memcpy
// bench-target: BM_IOV_IsZero time/BM_memcmp_zero_page <= 1.2 -- zero test against memcmp with a zero page
#include <string.h>

#include <vector>

#include "benchRatio.h"
#include "iovector.h"

namespace {

// Measures two vector routines and their plain C counterparts over the same 64 KiB buffers, which
// B builds once and all four loops share. Each loop reports its bytes, and main hands over the
// name pairs from which the ratios are taken. The loops reach the data through B every time, so
// that small cost falls on both sides of a pair.
constexpr size_t kBytes = 64 * 1024;

struct Buffers {
   std::vector<char> src = std::vector<char>(kBytes, 's');
   std::vector<char> dst = std::vector<char>(kBytes);
   std::vector<char> zero = std::vector<char>(kBytes, 0);
   std::vector<char> zeroPage = std::vector<char>(kBytes, 0);
   struct iovec se, de, ze;
   IOVector s, d, z;

   Buffers()
   {
      // kBytes / 512 is 128 blocks of 512 bytes, the whole buffer; only the destination passes
      // TRUE.
      IOV_InitSingle(&s, &se, 0, kBytes / 512, 512, src.data(), FALSE);
      IOV_InitSingle(&d, &de, 0, kBytes / 512, 512, dst.data(), TRUE);
      IOV_InitSingle(&z, &ze, 0, kBytes / 512, 512, zero.data(), FALSE);
   }
};

Buffers &B()
{
   static Buffers b;
   return b;
}

void BM_memcpy(benchmark::State &state)
{
   for (auto _ : state) {
      memcpy(B().dst.data(), B().src.data(), kBytes);
      // Makes the compiler treat the copied bytes as read, or it could drop the memcpy as dead.
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_IOV_CopyIovToIov(benchmark::State &state)
{
   for (auto _ : state) {
      benchmark::DoNotOptimize(IOV_CopyIovToIov(&B().s, &B().d, 9));
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_memcmp_zero_page(benchmark::State &state)
{
   for (auto _ : state) {
      // Both buffers are all zero, so no early difference can end the comparison before the full
      // 64 KiB.
      benchmark::DoNotOptimize(memcmp(B().zero.data(), B().zeroPage.data(), kBytes));
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_IOV_IsZero(benchmark::State &state)
{
   for (auto _ : state) {
      benchmark::DoNotOptimize(IOV_IsZero(&B().z));
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(state.iterations() * kBytes);
}

BENCHMARK(BM_memcpy);
BENCHMARK(BM_IOV_CopyIovToIov);
BENCHMARK(BM_memcmp_zero_page);
BENCHMARK(BM_IOV_IsZero);

} // namespace

int
main(int argc, char **argv)
{
   return benchratio::Main(argc, argv,
                           {{"BM_IOV_CopyIovToIov", "BM_memcpy"},
                            {"BM_IOV_IsZero", "BM_memcmp_zero_page"}});
}
