// The GUI-daemon wire form: cutting a stream of typical messages into lines, decoding each
// and encoding it again, against a plain memchr line split that copies every line out.
//
// bench-target: BM_DecodeEncodeVsLineSplit speed_ratio >= 0.5 -- decode and encode against a memchr line split
#include <string.h>

#include <string>
#include <vector>

#include "bench_ratio.h"
#include "cuiIpcWire.h"

namespace {

using namespace cui::ipc;
using namespace cui::ipc::wire;

std::string
Stream()
{
   std::string s, line;
   for (int i = 0; i < 2000; i++) {
      Message m;
      switch (i % 4) {
      case 0:
         m.kind = Kind::Request;
         m.id = i;
         m.word = BC_FinishVMOpened;
         m.args = {"/home/user/vms/Guest " + std::to_string(i) + "/guest.kyrn", BC_Arg_Window};
         break;
      case 1:
         m.kind = Kind::Reply;
         m.id = i - 1;
         m.args = {KCC_Success};
         break;
      case 2:
         m.word = KCC_Log;
         m.args = {"switching 100% of the time to VM " + std::to_string(i)};
         break;
      default:
         m.word = KCC_SwitchingEnabled;
         break;
      }
      Encode(m, &line);
      s += line;
   }
   return s;
}

void
BM_DecodeEncodeVsLineSplit(benchmark::State &state)
{
   std::string bytes = Stream();
   size_t out = 0;
   RunPair(
      state,
      [&] {
         LineReader r;
         Message m;
         std::string again;
         r.Feed(bytes.data(), bytes.size(),
                [&](std::string_view l) {
                   if (Decode(l, &m) == DecodeError::None && Encode(m, &again)) {
                      out += again.size();
                   }
                },
                [] {});
      },
      [&] {
         std::vector<std::string> lines;
         const char *p = bytes.data(), *end = p + bytes.size();
         while (p < end) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
            lines.emplace_back(p, size_t(nl - p));
            p = nl + 1;
         }
         out += lines.size();
      },
      double(bytes.size()));
   benchmark::DoNotOptimize(out);
}
BENCHMARK(BM_DecodeEncodeVsLineSplit)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
