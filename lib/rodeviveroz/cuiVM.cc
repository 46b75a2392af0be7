// The VM object and its manager over the VM-database connection to the VM process.
#include "cuiVM.h"

#include <errno.h>
#include <glib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cuiCnx.h"
#include "cuiProgress.h"
#include "cuiRegistry.h"
#include "cuiRemoteDeviceMgr.h"
#include "cuiText.h"
#include "log.h"
#include "msg.h"
#include "vmSchema.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"

namespace cui {

namespace {

// Searched by state, not indexed: the State values have a gap (0, 1, 2, 4).
const struct {
   power::State state;
   const char *op;
} kPowerOps[] = {
   { power::STATE_ON, "powerOn" },
   { power::STATE_OFF, "powerOff" },
   { power::STATE_SUSPENDED, "suspend" },
   { power::STATE_RESET, "reset" },
};

// The slot and the error are copied because the caller's references may be gone when the main loop
// gets to them.
void
PostAbort(const AbortSlot &aborted, bool cancelled, const Error &e)
{
   AbortSlot slot = aborted;
   Error copy = e;
   PostToMainLoop([slot, cancelled, copy] { slot(cancelled, copy); });
}

// As PostAbort, for a database error code; the cancelled flag is derived from the code.
void
PostAbortVmdb(const AbortSlot &aborted, int code, const utf::string &text)
{
   AbortSlot slot = aborted;
   PostToMainLoop([slot, code, text] { slot(code == VMDB_E_CANCELLED, vmdb::Error(code, text)); });
}

} // namespace

/* ---- cui::VM ------------------------------------------------------------------------ */

VM::VM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
       const utf::string &cnxPath)
   : ctx_(ctx), vmPath_(vmPath), cfgPath_(cfgPath), cnxPath_(cnxPath), rpc_(ctx)
{
   // Taken before the watch is set, so that OnExecState has a value to compare with. A vmdb::Error
   // thrown in this constructor passes through NewVM to FinishOpen, which turns it into a failed
   // open.
   lastState_ = ctx_.Get(vmPath_ + "kyrn/execState/val");
   watches_.push_back(ctx_.Watch(vmPath_ + "kyrn/execState/val",
                                 sigc::mem_fun(*this, &VM::OnExecState)));
   watches_.push_back(ctx_.Watch(cnxPath_ + "lastError", sigc::mem_fun(*this, &VM::OnCnxError)));
   WatchDevices();
}

VM::~VM()
{
   // The drives served to the VM end with it.
   remoteDevices_.reset();
   *alive_ = false;
   // The watches call into this object, so they go before goingAway is emitted. By then a derived
   // class's part is already destroyed; handlers may rely on the VM base only.
   for (sigc::connection &c : watches_) {
      c.disconnect();
   }
   if (!goingAway.empty()) {
      goingAway();
   }
   goingAway.clear();
}

// Answers from the last state OnExecState stored, without asking the database. Any other text, an
// empty one included, counts as off, and STATE_RESET is never returned: it is only a request.
power::State
VM::GetPowerState() const
{
   utf::string s = lastState_;
   if (s == "poweredOn") {
      return power::STATE_ON;
   }
   if (s == "suspended" || s == "fastSuspended") {
      return power::STATE_SUSPENDED;
   }
   return power::STATE_OFF;
}

// Looks up the operation's name, builds a command under the VM's "cmd/##" array and connects both
// endings before invoking it. The failures found here are posted, so aborted does not run inside
// this call for them.
void
VM::SetPowerState(power::State state, power::Option option, const AbortSlot &aborted,
                  const EmptySlot &done)
{
   const char *op = nullptr;
   for (const auto &p : kPowerOps) {
      if (p.state == state) {
         op = p.op;
      }
   }
   if (op == nullptr) {
      PostAbort(aborted, false,
                Error(Format(MSGID(cui.vm.badPowerState) "Unknown power state %d.", (int)state)));
      return;
   }
   // After OnCnxError nothing would answer a command, so the request fails at once with the
   // broken-pipe error.
   if (lost_) {
      PostAbortVmdb(aborted, VMDB_E_PIPE_BROKEN, Vmdb_GetErrorText(VMDB_E_PIPE_BROKEN));
      return;
   }
   vmdbLayout::rpc::Cmd cmd = rpc_.NewCmd(vmPath_ + "cmd/##", op);
   cmd->SetArg("softOption", option == power::OPTION_HARD ? "hard" : "default");
   AbortSlot a = aborted;
   EmptySlot d = done;
   // The done slot may be empty, as it is by default, so it is tested before the call.
   cmd->completed.connect([d](const vmdbLayout::rpc::Cmd &) {
      if (d) {
         d();
      }
   });
   cmd->aborted.connect(
      [a](const vmdb::Error &e) { a(e.RetCode() == VMDB_E_CANCELLED, e); });
   // Set before Invoke, so that a power-off arriving as a result is not reported by OnExecState as
   // the guest's own. Each request overwrites it: asking for on, suspend or reset clears it.
   expectingOff_ = state == power::STATE_OFF;
   // Only the latest command is kept, so CancelPowerOp cannot reach an earlier one.
   powerCmd_ = cmd;
   cmd->Invoke();
}

// Does nothing when no command was made or the last one has ended. The outcome of a cancelled
// command comes through the aborted slot given to SetPowerState.
void
VM::CancelPowerOp()
{
   if (powerCmd_ && !powerCmd_->IsDone()) {
      powerCmd_->Cancel();
   }
}

void
VM::OnExecState(const utf::string &, const utf::string &value, bool set)
{
   // An entry that was removed counts as powered off.
   utf::string now = set ? value : utf::string("poweredOff");
   if (now == lastState_) {
      return;
   }
   // Stored before the signal, so that a handler calling GetPowerState reads the new state. The
   // texts are compared, not the states: going from "suspended" to "fastSuspended" signals
   // although GetPowerState answers the same.
   lastState_ = now;
   powerStateChanged();
   if (now == "poweredOff") {
      if (!expectingOff_) {
         poweredOff();
      }
      // The expectation covers one power-off; the next one without a request signals poweredOff
      // again.
      expectingOff_ = false;
   }
}

int
VM::GetConfigVersion() const
{
   // Unreported, the version is the configuration's default, 1.
   try {
      utf::string v = ctx_.Get(vmPath_ + "kyrn/cfgVersion");
      // atoi makes "8" into 8, and a text that does not start with a number into 0, not 1.
      return v.empty() ? 1 : atoi(v.c_str());
   } catch (const vmdb::Error &) {
      return 1;
   }
}

bool
VM::GetInTeam() const
{
   try {
      utf::string v = ctx_.Get(vmPath_ + "kyrn/cfgState/val/inVMTeam");
      // Just these three spellings count as true; an empty value is false.
      return v == "1" || v == "TRUE" || v == "true";
   } catch (const vmdb::Error &) {
      return false;
   }
}

// Acts once, on the first error set. The VM object stays in its manager's list afterwards, until
// CloseVM or the manager's end.
void
VM::OnCnxError(const utf::string &, const utf::string &value, bool set)
{
   if (!set || lost_) {
      return;
   }
   // Set before the commands are aborted, so that an aborted slot that asks for another power
   // change gets the broken-pipe error instead of starting a new command.
   lost_ = true;
   rpc_.AbortAll(VMDB_E_PIPE_BROKEN);
   // The VM process is gone with the drives it was served: no errors of theirs follow.
   if (remoteDevices_) {
      remoteDevices_->DisconnectAll();
   }
   connectionLost();
}

/* ---- cui::VMMgr --------------------------------------------------------------------- */

struct VMMgr::Opening {
   // cnxPath and vmPath end in "/", as names are appended to them directly; reqPath is the mount
   // request whose status is awaited.
   utf::string path, cnxPath, reqPath, vmPath;
   OpenedSlot opened;
   AbortSlot aborted;
   std::list<sigc::connection> watches;
   // Set by the first FinishOpen; later calls for the same opening return at once.
   bool ended = false;
   Cnx *cnx = nullptr;   // null: the client connection
};

VMMgr::VMMgr(vmdb::Ctx &ctx) : ctx_(ctx)
{
   // Below the redraws: the window is up before the schema is built.
   schemaIdle_ = g_idle_add_full(G_PRIORITY_LOW, OnIdleSchema, this, nullptr);
}

void
VMMgr::EnsureSchema()
{
   // The flag is set only after success, so a failed declaration is tried again by the next call.
   // The path test covers a database that already has the schema, where declaring it is skipped.
   if (schemaReady_) {
      return;
   }
   if (!Vmdb_IsSchemaPath(ctx_.GetDb(), "/vm/#/")) {
      VmdbSchemaDeclState state;
      VmdbSchema_BeginRun(&state, ctx_.GetDb(), "/", 1);
      VmSchema_Declare(&state);
      VmdbError err = VmdbSchema_EndRun(&state, __FILE__, __LINE__);
      if (err < 0) {
         throw vmdb::Error(err);
      }
   }
   schemaReady_ = true;
}

int
VMMgr::OnIdleSchema(void *data)
{
   VMMgr *self = static_cast<VMMgr *>(data);
   // Returning G_SOURCE_REMOVE ends this source, so the id is cleared; otherwise the destructor
   // would remove a source that no longer exists.
   self->schemaIdle_ = 0;
   try {
      self->EnsureSchema();
   } catch (const vmdb::Error &e) {
      // The first open tries again and reports it.
      Warning("VMMgr: the VM schema could not be declared: %s\n", e.what());
   }
   return G_SOURCE_REMOVE;
}

VMMgr::~VMMgr()
{
   // The idle callback holds a plain pointer to this manager and must not outlive it.
   if (schemaIdle_ != 0) {
      g_source_remove(schemaIdle_);
   }
   *alive_ = false;
   // The watches of unfinished opens call into the manager too. Their opened and aborted slots are
   // not run.
   for (auto &o : openings_) {
      for (sigc::connection &c : o->watches) {
         c.disconnect();
      }
   }
   while (!vms_.empty()) {
      // Copied first, because the VM that holds the path is deleted before the disconnect. In that
      // order its watches are gone when the connection ends, and connectionLost is not emitted for
      // it.
      utf::string cnx = vms_.front()->cnxPath_;
      vms_.pop_front();
      Vmdb_Disconnect(ctx_.GetDb(), cnx.c_str());
   }
}

void
VMMgr::OpenVM(const utf::string &path, const OpenedSlot &opened, const AbortSlot &aborted)
{
   struct stat st;
   // Yields 0 for a regular file, errno when stat fails, and EISDIR for anything else that is not
   // a regular file, not just for a folder.
   int e = stat(path.c_str(), &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EISDIR : 0;
   if (e != 0) {
      PostAbort(aborted, false,
                Error(Format(MSGID(cui.vm.openNoConfig)
                             "The virtual machine configuration file \"%s\" cannot be opened: %s",
                             path, strerror(e))));
      return;
   }
   CnxMgr *cnxMgr = GetCnxMgr();
   if (cnxMgr == nullptr) {
      PostAbort(aborted, false,
                Error(GetLocalString(MSGID(cui.vm.noCnxMgr) "No connection to the host.")));
      return;
   }
   OpenVMOnCnx(cnxMgr->GetClientCnx(), path, opened, aborted);
}

void
VMMgr::OpenVMOnCnx(Cnx *cnx, const utf::string &path, const OpenedSlot &opened,
                   const AbortSlot &aborted)
{
   // The VMs of the local host carry no connection.
   Cnx *owner = cnx->GetIsRemote() ? cnx : nullptr;
   // An open VM is matched by path and connection together: the same path on two hosts means two
   // VMs. A match is handed out again with wasOpen true, and no new connection is made.
   for (const auto &vm : vms_) {
      if (vm->GetConfigPath() == path && vm->cnx_ == owner) {
         VM *p = vm.get();
         OpenedSlot o = opened;
         AbortSlot a = aborted;
         std::shared_ptr<bool> alive = alive_;
         PostToMainLoop([this, alive, o, a, p] {
            if (*alive) {
               DeliverOpened(p, true, o, a);
            }
         });
         return;
      }
   }
   std::shared_ptr<bool> alive = alive_;
   OpenedSlot o = opened;
   AbortSlot a = aborted;
   cnx->ConnectVM(
      path,
      [this, alive, owner, path, o, a](int fd) {
         // The manager ended while the connection was being made. The descriptor was handed to
         // this slot, so it is closed here, and neither of the caller's slots runs.
         if (!*alive) {
            close(fd);
            return;
         }
         OpenOnFd(fd, path, owner, o, a);
      },
      aborted);
}

// Opens nothing yet: the returned slot keeps copies of the arguments until it is called with the
// connection.
sigc::slot<void, Cnx *>
VMMgr::MakeOpenSlot(const utf::string &, const utf::string &path, const OpenedSlot &opened,
                    const AbortSlot &aborted)
{
   // A host's VMs are named by their configuration paths; it has no datacenters. The
   // open form a derived manager gives (its checks included).
   return [this, path, opened, aborted](Cnx *cnx) {
      OpenVM(cnx, path, static_cast<DlgMgr *>(nullptr), opened, aborted);
   };
}

sigc::slot<void, Cnx *>
VMMgr::MakeOpenSlot(const utf::string &id, const OpenedSlot &opened, const AbortSlot &aborted)
{
   // A host's identifier for a VM is the configuration path it listed the VM by; opened
   // as a path is, through the derived manager's open form and its checks.
   return [this, id, opened, aborted](Cnx *cnx) {
      OpenVM(cnx, id, static_cast<DlgMgr *>(nullptr), opened, aborted);
   };
}

// The null connection files the VM under the local host. Unlike OpenVM, this neither checks the
// configuration file nor looks for a VM already open at the path.
void
VMMgr::OpenVMOnConnection(int fd, const utf::string &path, const OpenedSlot &opened,
                          const AbortSlot &aborted)
{
   OpenOnFd(fd, path, nullptr, opened, aborted);
}

// Joins the descriptor to the database, then asks the VM process to mirror its tree at a new
// "/vm/#N/" entry. The answer arrives through the two watches, which end in FinishOpen.
void
VMMgr::OpenOnFd(int fd, const utf::string &path, Cnx *cnx, const OpenedSlot &opened,
                const AbortSlot &aborted)
{
   try {
      EnsureSchema();
   } catch (const vmdb::Error &e) {
      // No pipe has taken the descriptor over yet, so it must be closed by hand.
      close(fd);
      PostAbortVmdb(aborted, e.RetCode(), e.what());
      return;
   }
   char cnxPath[VMDB_PATH_SIZE];
   // One descriptor serves both directions.
   VmdbPipe *pipe = VmdbPipe_CreateOnFds(fd, fd);
   VmdbError err = Vmdb_ConnectOnPipe(ctx_.GetDb(), VMDB_CNX_SUBSCRIBER, pipe, ctx_.GetPoll(),
                                      cnxPath);
   // Done before the result is looked at, so that success and failure both give up this function's
   // hold on the pipe.
   pipe->Release(pipe);
   if (err < 0) {
      PostAbortVmdb(aborted, err, Vmdb_GetErrorText(err));
      return;
   }
   auto o = std::make_unique<Opening>();
   o->path = path;
   o->cnx = cnx;
   o->cnxPath = cnxPath;
   if (o->cnxPath.back() != '/') {
      o->cnxPath += '/';
   }
   // The number only goes up: the entry of a closed or failed VM is not used again by this
   // manager.
   o->vmPath = "/vm/#" + std::to_string(nextIndex_++) + "/";
   o->opened = opened;
   o->aborted = aborted;
   // Stays valid when the unique_ptr is moved into openings_, since only the ownership moves. The
   // watches need it before that.
   Opening *raw = o.get();
   try {
      // The VM's entry of the process's tree, mirrored at the VM's own entry here.
      std::string type = o->cnxPath + "type/sub/";
      o->reqPath = ctx_.NewArrayIndex(type + "mountState/req/#");
      std::string e = o->reqPath + "val/path/#1/";
      // Both watches are in place before the request is written, so an early answer is not missed.
      o->watches.push_back(ctx_.Watch(o->reqPath + "status",
                                      [this, raw](const utf::string &, const utf::string &, bool) {
                                         OnMountStatus(raw);
                                      }));
      o->watches.push_back(ctx_.Watch(o->cnxPath + "lastError",
                                      [this, raw](const utf::string &, const utf::string &v, bool set) {
                                         if (set) {
                                            // A negative number is passed on as the error code.
                                            // Anything else, such as "0" or a text that is no
                                            // number, becomes the broken-pipe error, because
                                            // FinishOpen would take 0 for success.
                                            FinishOpen(raw, atoi(v.c_str()) < 0 ? atoi(v.c_str())
                                                                                : VMDB_E_PIPE_BROKEN,
                                                       "");
                                         }
                                      }));
      // One transaction, so that the request and its fields go out together and not as a
      // half-filled entry.
      ctx_.BeginTransaction();
      ctx_.Set(type + "mountState/new", o->reqPath);
      ctx_.Set(e + "local", o->vmPath);
      ctx_.Set(e + "remote", "/vm/#1/");
      ctx_.Set(e + "present", "1");
      ctx_.Set(e + "doUnset", "1");
      ctx_.EndTransaction(true);
   } catch (const vmdb::Error &x) {
      // The exception may come from before BeginTransaction or from inside the transaction; only
      // an open one is ended, with its changes dropped.
      if (!Vmdb_NotInTransaction(ctx_.Raw())) {
         Vmdb_EndTransaction(ctx_.Raw(), FALSE);
      }
      // Listed although it failed: the step FinishOpen posts finds the opening there and deletes
      // it.
      openings_.push_back(std::move(o));
      FinishOpen(raw, x.RetCode(), x.what());
      return;
   }
   // A watch may already have called FinishOpen by now. That does no harm, because the removal
   // from this list is posted and runs later.
   openings_.push_back(std::move(o));
}

void
VMMgr::OnMountStatus(Opening *o)
{
   utf::string status;
   try {
      status = ctx_.Get(o->reqPath + "status");
   } catch (const vmdb::Error &e) {
      FinishOpen(o, e.RetCode(), e.what());
      return;
   }
   // Any other status means the mount is still under way, and the watch waits for the next change.
   if (status == "done") {
      FinishOpen(o, 0, "");
   } else if (status == "error") {
      int code = atoi(ctx_.Get(o->reqPath + "status/error").c_str());
      // An error status without a negative code still has to end as a failure, so it gets the
      // general one.
      FinishOpen(o, code < 0 ? code : VMDB_E_FAIL, "");
   }
}

void
VMMgr::FinishOpen(Opening *o, int code, const utf::string &text)
{
   // The mount status and the connection's error can both report an ending; the first one counts.
   if (o->ended) {
      return;
   }
   o->ended = true;
   for (sigc::connection &c : o->watches) {
      c.disconnect();
   }
   VM *vm = nullptr;
   if (code == 0) {
      try {
         // Lets a derived NewVM ask GetOpeningCnx, as cnx_ and mgr_ are filled in only after it
         // returns. It is cleared on both ways out.
         openingCnx_ = o->cnx;
         std::unique_ptr<VM> made(NewVM(ctx_, o->vmPath, o->path, o->cnxPath));
         openingCnx_ = nullptr;
         vms_.push_back(std::move(made));
         vm = vms_.back().get();
         vm->cnx_ = o->cnx;
         vm->mgr_ = this;
      } catch (const vmdb::Error &e) {
         openingCnx_ = nullptr;
         code = e.RetCode();
      }
   }
   // Also reached when NewVM threw and changed the code. On success the connection stays up and is
   // ended by CloseVM or the manager's destructor.
   if (code != 0) {
      Vmdb_Disconnect(ctx_.GetDb(), o->cnxPath.c_str());
   }
   OpenedSlot opened = o->opened;
   AbortSlot aborted = o->aborted;
   utf::string msg = text.empty() ? utf::string(Vmdb_GetErrorText(code)) : text;
   std::shared_ptr<bool> alive = alive_;
   // Posted because this may be running inside one of the opening's own watch slots, which still
   // use it; deleting it must wait. The caller's slots are copied out above, since the opening is
   // erased before they are called.
   PostToMainLoop([this, alive, o, vm, code, msg, opened, aborted] {
      if (!*alive) {
         return;
      }
      for (auto it = openings_.begin(); it != openings_.end(); ++it) {
         if (it->get() == o) {
            openings_.erase(it);
            break;
         }
      }
      if (code == 0) {
         DeliverOpened(vm, false, opened, aborted);
      } else {
         aborted(code == VMDB_E_CANCELLED, vmdb::Error(code, msg));
      }
   });
}

void
VMMgr::DeliverOpened(VM *vm, bool wasOpen, const OpenedSlot &opened, const AbortSlot &aborted)
{
   // With no one to take it, the VM simply stays open in the manager's list.
   if (!opened || opened.blocked()) {
      return;
   }
   try {
      opened(vm, wasOpen);
   } catch (const Error &refusal) {
      // The caller does not take this VM: an open that made it ends with it.
      Error e(refusal.what());
      bool ours = false;
      // The slot may have closed the VM itself before throwing, so the pointer is only compared
      // until it is found in the list.
      for (const auto &v : vms_) {
         ours = ours || v.get() == vm;
      }
      // A VM that was open before this request belongs to an earlier opener and is left alone.
      if (ours && !wasOpen) {
         CloseVM(vm, EmptySlot(), AbortSlot());
      }
      if (aborted && !aborted.blocked()) {
         aborted(false, e);
      }
   }
}

void
VMMgr::OpenVM(const utf::string &path, bool, DlgMgr *, const OpenedSlot &opened,
              const AbortSlot &aborted)
{
   OpenVM(path, opened, aborted);
}

void
VMMgr::OpenVM(const utf::string &path, const utf::string &, bool, DlgMgr *,
              const OpenedSlot &opened, const AbortSlot &aborted)
{
   OpenVM(path, opened, aborted);
}

void
VMMgr::OpenVM(Cnx *cnx, const utf::string &path, const utf::string &, DlgMgr *,
              const OpenedSlot &opened, const AbortSlot &aborted)
{
   if (cnx == nullptr) {
      PostAbort(aborted, false,
                Error(GetLocalString(MSGID(cui.vm.noCnxMgr) "No connection to the host.")));
      return;
   }
   OpenVMOnCnx(cnx, path, opened, aborted);
}

void
VMMgr::OpenVM(Cnx *cnx, const utf::string &path, DlgMgr *dlgMgr, const OpenedSlot &opened,
              const AbortSlot &aborted)
{
   // This class's own form: a derived manager's override of it must not run twice.
   VMMgr::OpenVM(cnx, path, utf::string(), dlgMgr, opened, aborted);
}

// A VM of the local host is returned as soon as it is found; otherwise the remote one opened first
// is.
VM *
VMMgr::GetVMByCfgPath(const utf::string &path) const
{
   VM *other = nullptr;
   for (const auto &vm : vms_) {
      if (vm->GetConfigPath() == path) {
         if (vm->cnx_ == nullptr) {
            return vm.get();
         }
         other = other != nullptr ? other : vm.get();
      }
   }
   return other;
}

// Made on first use; the reference stays valid for the manager's life.
ProgressMgr &
VMMgr::GetProgressMgr()
{
   if (!progress_) {
      progress_ = std::make_unique<ProgressMgr>();
   }
   return *progress_;
}

// The caller takes ownership of the result.
VM *
VMMgr::NewVM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
             const utf::string &cnxPath)
{
   return new VM(ctx, vmPath, cfgPath, cnxPath);
}

// The pointer is compared and not followed until it is found, so one whose VM was already closed
// ends in aborted.
void
VMMgr::CloseVM(VM *vm, const EmptySlot &closed, const AbortSlot &aborted)
{
   for (auto it = vms_.begin(); it != vms_.end(); ++it) {
      if (it->get() == vm) {
         // Taken off the list before it is destroyed, so that goingAway handlers no longer find it
         // through GetVMByCfgPath.
         std::unique_ptr<VM> held = std::move(*it);
         vms_.erase(it);
         utf::string cnx = held->cnxPath_;
         // Commands still running end as cancelled: the aborted slot of a power change gets its
         // flag as true.
         held->rpc_.AbortAll(VMDB_E_CANCELLED);
         // The VM goes before its connection, with its path saved above, so the disconnect does
         // not reach it as a lost connection.
         held.reset();
         Vmdb_Disconnect(ctx_.GetDb(), cnx.c_str());
         EmptySlot c = closed;
         PostToMainLoop([c] {
            if (c) {
               c();
            }
         });
         return;
      }
   }
   PostAbort(aborted, false,
             Error(GetLocalString(MSGID(cui.vm.notOpen) "The virtual machine is not open.")));
}

} // namespace cui
