// The VM-database pipe over streams against the VM database's own descriptor pipe:
// messages of four strings written, flushed, read and parsed on a socket pair.
//
// bench-target: BM_MessagesPerSecond speed_ratio >= 0.8 -- pipe over streams against the descriptor pipe
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "bench_ratio.h"
#include "vmdb.h"
#include "vmdbPipe.h"
#include "vmdbPipe_Streams.h"

namespace {

void
Exchange(VmdbPipe *w, VmdbPipe *r, const std::string *strs)
{
   for (int i = 0; i < 4; i++) {
      w->WriteStr(w, strs[i].c_str());
   }
   w->Flush(w, 0);
   while ((r->GetIoState(r) & VMDB_PIPE_MSG_READY) == 0) {
      r->ProcessIO(r);
   }
   char buf[512];
   int res;
   do {
      res = r->ReadStr(r, buf, sizeof buf);
   } while (res == 0);
}

void
Pair(int sp[2])
{
   socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
   fcntl(sp[0], F_SETFL, O_NONBLOCK);
   fcntl(sp[1], F_SETFL, O_NONBLOCK);
}

void
BM_MessagesPerSecond(benchmark::State &state)
{
   const std::string strs[4] = { "/vm/#1/mks/remote/state/", "connected", "42",
                                 std::string(200, 'v') };
   int a[2], b[2];
   Pair(a);
   Pair(b);
   VmdbPipe *sw = VmdbPipeStreams_New(a[0], FALSE);
   VmdbPipe *sr = VmdbPipeStreams_New(a[1], FALSE);
   sw->AddRef(sw);
   sr->AddRef(sr);
   VmdbPipe *fw = VmdbPipe_CreateOnFds(b[0], b[0]);
   VmdbPipe *fr = VmdbPipe_CreateOnFds(b[1], b[1]);
   RunPair(
      state,
      [&] {
         for (int i = 0; i < 100; i++) {
            Exchange(sw, sr, strs);
         }
      },
      [&] {
         for (int i = 0; i < 100; i++) {
            Exchange(fw, fr, strs);
         }
      });
   sw->Release(sw);
   sr->Release(sr);
   fw->Release(fw);
   fr->Release(fr);
}
BENCHMARK(BM_MessagesPerSecond);

} // namespace

BENCHMARK_MAIN();
