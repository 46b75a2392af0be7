// Reads through a disk handle (handle, chain, link, flat extent, I/O manager) against
// pread(2) on the same file, both from the page cache: 1 MiB sequential and 4 KiB random.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchRatio.h"
#include "diskLib.h"

namespace {

constexpr uint64 kDiskBytes = 64ull << 20;

struct Setup {
   std::string dir, flat, desc;
   int fd = -1;
   DiskHandle h = nullptr;
   std::vector<char> buf = std::vector<char>(1 << 20);

   Setup()
   {
      char tmpl[] = "/tmp/zvbenchdiskXXXXXX";
      dir = mkdtemp(tmpl);
      flat = dir + "/disk-flat.img";
      desc = dir + "/disk.vmdk";
      {
         std::ofstream f(flat, std::ios::binary);
         std::vector<char> chunk(1 << 20, 'd');
         for (uint64 i = 0; i < kDiskBytes >> 20; i++) {
            f.write(chunk.data(), chunk.size());
         }
      }
      std::ofstream(desc) << "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
                             "createType=\"monolithicFlat\"\nRW "
                          << kDiskBytes / 512 << " FLAT \"disk-flat.img\" 0\n";
      DiskLib_Init();
      DiskLib_Open(desc.c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h);
      fd = open(flat.c_str(), O_RDONLY);
   }
   ~Setup()
   {
      DiskLib_Close(h);
      DiskLib_Exit();
      close(fd);
      system(("rm -rf '" + dir + "'").c_str());
   }
};

Setup &S()
{
   static Setup s;
   return s;
}

void BM_Sequential1M_Pread(benchmark::State &state)
{
   uint64 off = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(pread(S().fd, S().buf.data(), 1 << 20, (off_t)off));
      off = (off + (1 << 20)) % kDiskBytes;
   }
   state.SetBytesProcessed(state.iterations() << 20);
}

void BM_Sequential1M_DiskLib(benchmark::State &state)
{
   SectorType sector = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(DiskLib_Read(S().h, sector, 2048, S().buf.data(), nullptr,
                                            nullptr));
      sector = (sector + 2048) % (kDiskBytes / 512);
   }
   state.SetBytesProcessed(state.iterations() << 20);
}

void BM_Random4K_Pread(benchmark::State &state)
{
   std::mt19937_64 rng(1);
   for (auto _ : state) {
      uint64 block = rng() % (kDiskBytes / 4096);
      benchmark::DoNotOptimize(pread(S().fd, S().buf.data(), 4096, (off_t)(block * 4096)));
   }
}

void BM_Random4K_DiskLib(benchmark::State &state)
{
   std::mt19937_64 rng(1);
   for (auto _ : state) {
      uint64 block = rng() % (kDiskBytes / 4096);
      benchmark::DoNotOptimize(DiskLib_Read(S().h, block * 8, 8, S().buf.data(), nullptr,
                                            nullptr));
   }
}

BENCHMARK(BM_Sequential1M_Pread);
BENCHMARK(BM_Sequential1M_DiskLib);
BENCHMARK(BM_Random4K_Pread);
BENCHMARK(BM_Random4K_DiskLib);

} // namespace

int
main(int argc, char **argv)
{
   return benchratio::Main(argc, argv, {{"BM_Sequential1M_DiskLib", "BM_Sequential1M_Pread"},
                                        {"BM_Random4K_DiskLib", "BM_Random4K_Pread"}});
}
