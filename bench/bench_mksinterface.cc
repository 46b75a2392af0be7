// The MKS interface on the VM database, in both database modes.
//
// Delivery: a change of "grabState/val" made by the MKS reaches the interface's grab
// callback, against a bare callback registered on the same path of the same database
// (time_ratio: ours / bare). Synchronous: the MKS is a second context of this process's
// database. Queued: the MKS runs in a child process that publishes the VM's tree over a
// socket pair (tests/support/mksSide.h), and this process mirrors it.
//
// Round trips: grab requests against the child's MKS, which answers each by keeping the
// state ungrabbedSoft, so every request is a full cycle (posted, taken, slot cleared,
// request element removed); against a bare round trip of one value set by this side and
// seen back from the MKS on the same connection.
//
// bench-target: BM_GrabStateDelivery* time_ratio <= 1.5 -- grab state delivery against a bare callback
// bench-target: BM_GrabRequestRoundTrips* round_trips_per_s >= 10000 -- grab request round trips per second
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench_ratio.h"

#include "../tests/support/mksSide.h"
#include "mksInterface.h"
#include "pollInterface.h"
#include "vmSchema.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"

namespace {

const char kVm[] = "/vm/#1/";

struct LoopPoll : IVmdbPoll {
   LoopPoll() : IVmdbPoll{AddRef, Release, Reg, Unreg, RegPeriodic, UnregPeriodic} {}
   static int Flag(int cls)
   {
      return cls == VMDB_POLL_CLASS_OUTPUT ? POLL_FLAG_WRITE : POLL_FLAG_READ;
   }
   static void AddRef(IVmdbPoll *) {}
   static void Release(IVmdbPoll *) {}
   static int Reg(IVmdbPoll *, int cls, VmdbPollFn fn, void *data, int fd)
   {
      return Poll_Callback(POLL_CS_MAIN, Flag(cls), fn, data, POLL_DEVICE, fd, nullptr) ==
                   POLL_OK
                ? 0
                : -1;
   }
   static void Unreg(IVmdbPoll *, int cls, VmdbPollFn fn, void *data)
   {
      Poll_CallbackRemove(POLL_CS_MAIN, Flag(cls), fn, data, POLL_DEVICE);
   }
   static int RegPeriodic(IVmdbPoll *, VmdbPollFn fn, void *data, uint32 us)
   {
      return Poll_CallbackTimer(fn, data, us, TRUE, nullptr) == POLL_OK ? 0 : -1;
   }
   static void UnregPeriodic(IVmdbPoll *, VmdbPollFn fn, void *data)
   {
      Poll_CallbackRemoveTimer(fn, data, TRUE);
   }
};

VmdbDb *VmTreeDb()
{
   VmdbDb *db = nullptr;
   if (Vmdb_AllocDb(&db) != 0) {
      abort();
   }
   VmdbSchemaDeclState state;
   VmdbSchema_BeginRun(&state, db, "/", 1);
   VmSchema_Declare(&state);
   if (VmdbSchema_EndRun(&state, __FILE__, __LINE__) < 0) {
      abort();
   }
   return db;
}

// Counts deliveries: the interface's grab callback, and a bare context's callback.
int gGrabCalls, gBareCalls, gEchoCalls, gSlotCleared;

void Echo() {}
void SlotWatch() {}

void OnBare(void *, VmdbGenericFn fn, VmdbOp *ops)
{
   if (fn == reinterpret_cast<VmdbGenericFn>(&SlotWatch)) {
      for (VmdbOp *op = ops; op != nullptr; op = op->next) {
         gSlotCleared += op->kind == VMDB_OP_UNSET;
      }
   } else if (fn == reinterpret_cast<VmdbGenericFn>(&Echo)) {
      gEchoCalls++;
   } else {
      gBareCalls++;
   }
}

MKSInterfaceCallbacks Callbacks()
{
   MKSInterfaceCallbacks cb = {};
   cb.grabStateChanged = [](MKSInterface *, void *, MKSGrabState) { gGrabCalls++; };
   return cb;
}

template <class F> void LoopUntil(F done)
{
   // Bounded: a lost change ends the run after about ten seconds.
   for (int i = 0; i < 10000 && !done(); i++) {
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 1000);
   }
}

// ---- the child: the MKS publishing the VM's tree ---------------------------------------

struct Child {
   VmdbCtx *ctx;
   bool grabbed;
   int trigger;
};

void OnTrigger(void *data)
{
   Child *c = static_cast<Child *>(data);
   char b;
   if (read(c->trigger, &b, 1) != 1) {
      _exit(0);
   }
   c->grabbed = !c->grabbed;
   Vmdb_Set(c->ctx, "/vm/#1/mks/grabState/val", c->grabbed ? "grabbed" : "ungrabbedSoft");
}

[[noreturn]] void ChildMain(int fd, int trigger)
{
   Poll_InitSimple();
   VmdbDb *db = VmTreeDb();
   VmdbCtx *ctx = nullptr;
   static LoopPoll poll;
   if (Vmdb_AllocCtx(db, &ctx) != 0 || Vmdb_PollRegister(ctx, &poll) != 0) {
      _exit(1);
   }
   Vmdb_Set(ctx, "/vm/#1/mks/grabState/val", "ungrabbedSoft");
   Vmdb_Set(ctx, "/vm/#1/mks/present", "1");
   mksside::MksSide side(ctx, kVm);
   side.answerWith = "ungrabbedSoft";
   if (side.Attach() < 0) {
      _exit(2);
   }
   Child c = {ctx, false, trigger};
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, OnTrigger, &c, POLL_DEVICE,
                 trigger, nullptr);
   char cnxPath[VMDB_PATH_SIZE];
   VmdbPipe *pipe = VmdbPipe_CreateOnFds(fd, fd);
   if (Vmdb_ConnectOnPipe(db, VMDB_CNX_PUBLISHER, pipe, &poll, cnxPath) != 0) {
      _exit(3);
   }
   pipe->Release(pipe);
   for (;;) {
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 1000000);
      if (Vmdb_IsUnset(ctx, cnxPath) == 1) {
         _exit(0);
      }
   }
}

// ---- this side ---------------------------------------------------------------------------

struct Ui {
   LoopPoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;  // the creator's context, and the bare callback's
   VmdbCtx *mksCtx = nullptr; // synchronous mode: the MKS's context
   MKSInterface *mks = nullptr;
   std::string vm;
   pid_t child = -1;
   int trigger = -1;

   explicit Ui(bool queued)
   {
      Poll_InitSimple();
      if (queued) {
         int sp[2], tp[2];
         if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0 || pipe(tp) != 0) {
            abort();
         }
         child = fork();
         if (child == 0) {
            close(sp[0]);
            close(tp[1]);
            ChildMain(sp[1], tp[0]);
         }
         close(sp[1]);
         close(tp[0]);
         trigger = tp[1];
         if (Vmdb_AllocDb(&db) != 0 || Vmdb_AllocCtx(db, &ctx) != 0) {
            abort();
         }
         char cnx[VMDB_PATH_SIZE];
         VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
         if (Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, cnx) != 0) {
            abort();
         }
         pipe->Release(pipe);
         Mount(cnx);
         Vmdb_SetDbMode(db, 0);
         vm = "/m/";
      } else {
         db = VmTreeDb();
         if (Vmdb_AllocCtx(db, &ctx) != 0 || Vmdb_AllocCtx(db, &mksCtx) != 0) {
            abort();
         }
         vm = kVm;
      }
      Vmdb_PollRegister(ctx, &poll);
      MKSInterfaceCallbacks cb = Callbacks();
      mks = MKSInterface_CreateFromCtx(ctx, vm.c_str(), &cb, nullptr);
      Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)OnBare);
      Vmdb_RegisterCallback(ctx, (vm + "mks/grabState/val").c_str(), 0,
                            reinterpret_cast<VmdbGenericFn>(&OnBare));
      Vmdb_RegisterCallback(ctx, (vm + "mks/fullscreenDesktop").c_str(), 0,
                            reinterpret_cast<VmdbGenericFn>(&Echo));
      Vmdb_RegisterCallback(ctx, (vm + "mks/grabState/new").c_str(), VMDB_CB_COLLECT,
                            reinterpret_cast<VmdbGenericFn>(&SlotWatch));
   }
   void Mount(const char *cnx)
   {
      std::string type = std::string(cnx) + "type/sub/";
      char elem[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
      Vmdb_NewArrayIndex(ctx, (type + "mountState/req/#").c_str(), elem);
      Vmdb_GetAbsPath(ctx, elem, abs);
      std::string e = std::string(abs) + "val/path/#1/";
      Vmdb_BeginTransaction(ctx);
      Vmdb_Set(ctx, (type + "mountState/new").c_str(), abs);
      Vmdb_Set(ctx, (e + "local").c_str(), "/m/");
      Vmdb_Set(ctx, (e + "remote").c_str(), kVm);
      Vmdb_SetBool(ctx, (e + "present").c_str(), TRUE);
      Vmdb_SetBool(ctx, (e + "doUnset").c_str(), TRUE);
      Vmdb_EndTransaction(ctx, TRUE);
      LoopUntil([&] { return Vmdb_IsUnset(ctx, (std::string(abs) + "status").c_str()) == 0; });
   }
   ~Ui()
   {
      MKSInterface_Destroy(mks);
      Vmdb_FreeCtx(ctx);
      if (mksCtx != nullptr) {
         Vmdb_FreeCtx(mksCtx);
      }
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
      if (child > 0) {
         close(trigger);
         kill(child, SIGTERM);
         waitpid(child, nullptr, 0);
      }
      Poll_Exit();
   }
   // The MKS changes the grab state.
   bool grabbed = false;
   void Change()
   {
      if (child > 0) {
         (void)!write(trigger, "t", 1);
      } else {
         grabbed = !grabbed;
         Vmdb_Set(mksCtx, "/vm/#1/mks/grabState/val", grabbed ? "grabbed" : "ungrabbedSoft");
      }
   }
};

void Delivery(benchmark::State &state, bool queued)
{
   Ui ui(queued);
   RunPair(
      state,
      [&] {
         int before = gGrabCalls;
         ui.Change();
         LoopUntil([&] { return gGrabCalls > before; });
      },
      [&] {
         int before = gBareCalls;
         ui.Change();
         LoopUntil([&] { return gBareCalls > before; });
      });
}

void BM_GrabStateDeliverySync(benchmark::State &state)
{
   Delivery(state, false);
}
BENCHMARK(BM_GrabStateDeliverySync);

void BM_GrabStateDeliveryQueued(benchmark::State &state)
{
   Delivery(state, true);
}
BENCHMARK(BM_GrabStateDeliveryQueued);

void BM_GrabRequestRoundTrips(benchmark::State &state)
{
   Ui ui(true);
   int value = 0;
   double ours = 0;
   RunPair(
      state,
      [&] {
         auto t0 = std::chrono::steady_clock::now();
         if (!MKSInterface_Grab(ui.mks, 0)) {
            state.SkipWithError("grab refused");
            return;
         }
         // The cycle ends when the MKS has cleared the slot and this side has seen it.
         int before = gSlotCleared;
         LoopUntil([&] { return gSlotCleared > before; });
         ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      },
      [&] {
         // A bare round trip: a value set here, and its echo from the publisher.
         int before = gEchoCalls;
         Vmdb_SetInt(ui.ctx, (ui.vm + "mks/fullscreenDesktop").c_str(), ++value);
         LoopUntil([&] { return gEchoCalls > before; });
      });
   state.counters["round_trips_per_s"] = ours > 0 ? state.iterations() / ours : 0;
}
BENCHMARK(BM_GrabRequestRoundTrips)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
