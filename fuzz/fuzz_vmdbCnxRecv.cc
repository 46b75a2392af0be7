// What a peer sends over a VM-database connection is outside input. The input is a run
// of strings separated by NUL bytes, sent as one message to a publisher connection (or,
// with the first byte odd, to a connection that skips the handshake and takes the same
// sections); its poll callbacks then run until they stop asking. Nothing may crash,
// leak or write outside the mounted and subscribed paths.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vmdbCnx.h"
#include "vmdbDecl.h"

namespace {

struct ListPoll : IVmdbPoll {
   std::vector<std::pair<VmdbPollFn, void *>> regs;
   ListPoll() : IVmdbPoll{Nop, Nop, Reg, Unreg, nullptr, nullptr} {}
   static void Nop(IVmdbPoll *) {}
   static int Reg(IVmdbPoll *p, int, VmdbPollFn fn, void *data, int)
   {
      static_cast<ListPoll *>(p)->regs.push_back({fn, data});
      return 0;
   }
   static void Unreg(IVmdbPoll *p, int, VmdbPollFn fn, void *data)
   {
      auto &v = static_cast<ListPoll *>(p)->regs;
      for (size_t i = 0; i < v.size(); i++) {
         if (v[i].first == fn && v[i].second == data) {
            v.erase(v.begin() + (long)i);
            return;
         }
      }
   }
};

VmdbError
Declare(VmdbDb *db)
{
   VmdbSchemaDeclState st;
   VmdbSchemaDeclState *s = &st;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(s, "fuzz", __LINE__, "p", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, "fuzz", __LINE__);
   VmdbDeclState_Node(s, "fuzz", __LINE__, "s", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, "fuzz", __LINE__, "i", VMDB_TYPE_INT, "0");
   VmdbDeclState_Node(s, "fuzz", __LINE__, "cmd", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, "fuzz", __LINE__);
   VmdbDeclState_Node(s, "fuzz", __LINE__, "##", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, "fuzz", __LINE__);
   VmdbDeclState_Node(s, "fuzz", __LINE__, "op", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, "fuzz", __LINE__);
   VmdbDeclState_Ascend(s, "fuzz", __LINE__);
   VmdbDeclState_Ascend(s, "fuzz", __LINE__);
   return VmdbDeclState_Finish(s, "fuzz", __LINE__);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0 || size > 65536) {
      return 0;
   }
   int mode = (data[0] & 1) != 0 ? 2 : VMDB_CNX_PUBLISHER;
   std::vector<std::string> strs(1);
   for (size_t i = 1; i < size; i++) {
      if (data[i] == 0) {
         strs.emplace_back();
      } else {
         strs.back() += (char)data[i];
      }
   }
   int sp[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) {
      return 0;
   }
   VmdbDb *db;
   VmdbCtx *ctx;
   if (Vmdb_AllocDb(&db) != 0 || Declare(db) != 0 || Vmdb_AllocCtx(db, &ctx) != 0) {
      abort();
   }
   Vmdb_Set(ctx, "/p/s", "x");
   ListPoll poll;
   VmdbPipe *ours = VmdbPipe_CreateOnFds(sp[0], sp[0]);
   VmdbPipe *peer = VmdbPipe_CreateOnFds(sp[1], sp[1]);
   char path[VMDB_PATH_SIZE];
   if (Vmdb_ConnectOnPipe(db, mode, ours, &poll, path) == 0) {
      for (auto &s : strs) {
         peer->WriteStr(peer, s.c_str());
      }
      peer->Flush(peer, 1);
      for (int round = 0; round < 8 && !poll.regs.empty(); round++) {
         auto regs = poll.regs;
         poll.regs.clear();
         for (auto &r : regs) {
            r.first(r.second);
         }
         peer->ProcessIO(peer);   // drains what came back
      }
      Vmdb_Disconnect(db, nullptr);
   }
   ours->Release(ours);
   peer->Release(peer);
   Vmdb_FreeCtx(ctx);
   Vmdb_ReleaseDb(db);
   return 0;
}
