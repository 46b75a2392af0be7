// File_Copy of a 256 MiB file against the host's cp on the same machine. The ratio is
// time against cp's time: at most 1/0.9 means at least 0.9 of cp's speed.
//
// bench-target: BM_File_Copy/iterations:2/repeats:3/real_time time/BM_cp/iterations:2/repeats:3/real_time <= 1.111 -- File_Copy against cp
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchRatio.h"
#include "file.h"

namespace {

constexpr size_t kSize = 256u * 1024 * 1024;

struct Files {
   std::string dir, src, dst;
   Files()
   {
      char tmpl[] = "/tmp/zvcopyXXXXXX";
      dir = mkdtemp(tmpl);
      src = dir + "/src";
      dst = dir + "/dst";
      std::vector<char> chunk(1 << 20);
      for (size_t i = 0; i < chunk.size(); i++) chunk[i] = (char)(i * 131);
      FILE *f = fopen(src.c_str(), "wb");
      for (size_t done = 0; done < kSize; done += chunk.size()) fwrite(chunk.data(), 1, chunk.size(), f);
      fclose(f);
   }
   ~Files()
   {
      unlink(src.c_str());
      unlink(dst.c_str());
      rmdir(dir.c_str());
   }
};

Files &F()
{
   static Files f;
   return f;
}

void BM_cp(benchmark::State &state)
{
   // --reflink=never: a copy of the data, as File_Copy makes.
   std::string cmd = "cp --reflink=never '" + F().src + "' '" + F().dst + "'";
   for (auto _ : state) {
      if (system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
      state.PauseTiming();
      unlink(F().dst.c_str());
      state.ResumeTiming();
   }
   state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_File_Copy(benchmark::State &state)
{
   for (auto _ : state) {
      if (!File_Copy(F().src.c_str(), F().dst.c_str(), TRUE)) state.SkipWithError("copy failed");
      state.PauseTiming();
      unlink(F().dst.c_str());
      state.ResumeTiming();
   }
   state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_cp)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_File_Copy)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->UseRealTime();

} // namespace

int
main(int argc, char **argv)
{
   return benchratio::Main(argc, argv,
                           {{"BM_File_Copy/iterations:2/repeats:3/real_time",
                             "BM_cp/iterations:2/repeats:3/real_time"}});
}
