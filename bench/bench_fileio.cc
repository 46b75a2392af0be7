// Vectored positioned I/O of 16 x 4 KiB entries through FileIO against preadv/pwritev(2)
// on the same file; the bounce-buffer copy is the price of one system call per request.
//
// bench-target: BM_FileIO_Pwritev time/BM_pwritev <= 1.2 -- vectored writes against pwritev
// bench-target: BM_FileIO_Preadv time/BM_preadv <= 1.2 -- vectored reads against preadv
#include <fcntl.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchRatio.h"
#include "fileIO.h"

namespace {

constexpr int kEntries = 16;
constexpr size_t kEntrySize = 4096;
constexpr int kSlots = 256;  // requests spread over 16 MiB

// Shared by all four benchmarks. The entries of v point into buf, so buf must not be resized after
// construction; the read benchmarks overwrite its contents.
struct Setup {
   std::string path;
   FileIODescriptor fd;
   std::vector<char> buf;
   std::vector<struct iovec> v;

   Setup() : buf(kEntries * kEntrySize, 'b'), v(kEntries)
   {
      char tmpl[] = "/tmp/zvbenchXXXXXX";
      int posix = mkstemp(tmpl);
      path = tmpl;
      // mkstemp only reserves a unique name here; the file is then opened again through FileIO.
      close(posix);
      FileIO_ResetDescriptor(&fd);
      FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                  FILEIO_OPEN);
      // 256 slots of 65,536 bytes make 16,777,216, so the last slot, at 16,711,680, ends exactly
      // at the end of the file and reads are not cut short.
      FileIO_Truncate(&fd, (uint64)kSlots * kEntries * kEntrySize);
      for (int i = 0; i < kEntries; i++) v[i] = {buf.data() + i * kEntrySize, kEntrySize};
   }
   ~Setup()
   {
      FileIO_Close(&fd);
      unlink(path.c_str());
   }
};

Setup &S()
{
   static Setup s;
   return s;
}

uint64 Offset(int64_t i)
{
   // Cycles through the slots: i = 1 gives 65,536, i = 255 gives 16,711,680 and i = 256 wraps to
   // 0.
   return (uint64)(i % kSlots) * kEntries * kEntrySize;
}

void BM_FileIO_Pwritev(benchmark::State &state)
{
   int64_t i = 0;
   for (auto _ : state) {
      // The last argument is the total of all entries, 16 x 4096 = 65,536 bytes.
      FileIO_Pwritev(&S().fd, S().v.data(), kEntries, Offset(i++), kEntries * kEntrySize);
   }
   state.SetBytesProcessed(state.iterations() * kEntries * kEntrySize);
}

void BM_pwritev(benchmark::State &state)
{
   int64_t i = 0;
   for (auto _ : state) {
      // Uses the descriptor inside the FileIO object, so both sides work on the same open file
      // with the same sequence of offsets.
      benchmark::DoNotOptimize(pwritev(S().fd.posix, S().v.data(), kEntries, (off_t)Offset(i++)));
   }
   state.SetBytesProcessed(state.iterations() * kEntries * kEntrySize);
}

void BM_FileIO_Preadv(benchmark::State &state)
{
   int64_t i = 0;
   for (auto _ : state) {
      FileIO_Preadv(&S().fd, S().v.data(), kEntries, Offset(i++), kEntries * kEntrySize);
   }
   state.SetBytesProcessed(state.iterations() * kEntries * kEntrySize);
}

void BM_preadv(benchmark::State &state)
{
   int64_t i = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(preadv(S().fd.posix, S().v.data(), kEntries, (off_t)Offset(i++)));
   }
   state.SetBytesProcessed(state.iterations() * kEntries * kEntrySize);
}

// Benchmarks run in registration order, so in a full run the writes come before the reads.
BENCHMARK(BM_pwritev);
BENCHMARK(BM_FileIO_Pwritev);
BENCHMARK(BM_preadv);
BENCHMARK(BM_FileIO_Preadv);

} // namespace

int
main(int argc, char **argv)
{
   // Each pair holds the FileIO benchmark, then its system-call baseline. The names have no suffix
   // because the registrations set no options.
   return benchratio::Main(argc, argv,
                           {{"BM_FileIO_Pwritev", "BM_pwritev"}, {"BM_FileIO_Preadv", "BM_preadv"}});
}
