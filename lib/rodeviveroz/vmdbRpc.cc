// VM-database commands: posting, watching the status, one ending from the main loop.
#include "vmdbRpc.h"

#include <stdlib.h>

#include "cuiSlots.h"

namespace vmdbLayout {
namespace rpc {

CmdImpl::CmdImpl(Mgr &mgr, const utf::string &arrayPath, const utf::string &name)
   : mgr_(mgr), arrayPath_(arrayPath), name_(name)
{
   while (!arrayPath_.empty() && arrayPath_.back() == '/') {
      arrayPath_.pop_back();
   }
   // The element's place is known from the start (the database's indexes are never
   // handed out twice); nothing is written there before Invoke.
   try {
      path_ = mgr_.ctx_.NewArrayIndex(arrayPath_);
   } catch (const vmdb::Error &e) {
      pathError_ = e.RetCode();
      pathErrorText_ = e.what();
   }
}

CmdImpl::~CmdImpl()
{
   watch_.disconnect();
}

CmdImpl::Arg
CmdImpl::operator[](const utf::string &arg)
{
   utf::string key = arg;
   while (!key.empty() && key.back() == '/') {
      key.pop_back();
   }
   return Arg(*this, key);
}

CmdImpl::Arg &
CmdImpl::Arg::operator=(const utf::string &value)
{
   cmd_.SetArg(key_, value);
   return *this;
}

CmdImpl::Arg::operator utf::string() const
{
   if (cmd_.invoked_) {
      return cmd_.GetResult(key_);
   }
   auto it = cmd_.args_.find(key_);
   return it == cmd_.args_.end() ? utf::string() : it->second;
}

void
CmdImpl::SetArg(const utf::string &arg, const utf::string &value)
{
   args_[arg] = value;
}

utf::string
CmdImpl::GetResult(const utf::string &name) const
{
   if (path_.empty()) {
      return utf::string();
   }
   try {
      return mgr_.ctx_.Get(path_ + "op/" + name_ + "/out/" + name);
   } catch (const vmdb::Error &) {
      return utf::string();
   }
}

void
CmdImpl::Invoke()
{
   if (invoked_) {
      throw cui::Error("The command '" + name_ + "' was invoked twice.");
   }
   invoked_ = true;
   // Kept alive until it has ended.
   mgr_.running_.insert(shared_from_this());
   vmdb::Ctx &ctx = mgr_.ctx_;
   if (path_.empty()) {
      End(pathError_, pathErrorText_);
      return;
   }
   try {
      // The watch first: the VM may answer as soon as the element arrives.
      watch_ = ctx.Watch(path_ + "status", sigc::mem_fun(*this, &CmdImpl::OnStatus));
      ctx.BeginTransaction();
      // The operation first: its arguments live under the branch it chooses.
      ctx.Set(path_ + "op", name_);
      for (const auto &[arg, value] : args_) {
         ctx.Set(path_ + "op/" + name_ + "/in/" + arg, value);
      }
      ctx.EndTransaction(true);
   } catch (const vmdb::Error &e) {
      if (!Vmdb_NotInTransaction(ctx.Raw())) {
         Vmdb_EndTransaction(ctx.Raw(), FALSE);
      }
      args_.clear();
      // Posted like every other ending: never from inside Invoke.
      End(e.RetCode(), e.what());
      return;
   }
   // The arguments are posted: no copy of them (a password) stays here.
   args_.clear();
   invoked.emit();
}

vmdb::Ctx &
CmdImpl::GetCtx()
{
   return mgr_.ctx_;
}

void
CmdImpl::Cancel()
{
   if (!invoked_ || ended_ || path_.empty()) {
      return;
   }
   try {
      mgr_.ctx_.Set(path_ + "cancel", "1");
   } catch (const vmdb::Error &e) {
      End(e.RetCode(), e.what());
   }
}

void
CmdImpl::OnStatus(const utf::string &, const utf::string &, bool)
{
   if (ended_) {
      return;
   }
   vmdb::Ctx &ctx = mgr_.ctx_;
   utf::string status;
   try {
      status = ctx.Get(path_ + "status");
   } catch (const vmdb::Error &) {
      // The element itself went (the tree behind it was unmounted).
      End(VMDB_E_PIPE_BROKEN, Vmdb_GetErrorText(VMDB_E_PIPE_BROKEN));
      return;
   }
   if (status == "done") {
      End(0, "");
   } else if (status == "error") {
      utf::string code = ctx.Get(path_ + "status/error/errCode");
      utf::string msg = ctx.Get(path_ + "status/error/errMsg");
      int c = code.empty() ? VMDB_E_FAIL : atoi(code.c_str());
      if (c >= 0) {
         c = VMDB_E_FAIL;
      }
      End(c, msg.empty() ? utf::string(Vmdb_GetErrorText(c)) : msg);
   }
}

void
CmdImpl::End(int code, const utf::string &text)
{
   if (ended_) {
      return;
   }
   ended_ = true;
   watch_.disconnect();
   Cmd self = shared_from_this();
   Mgr *mgr = &mgr_;
   std::shared_ptr<bool> alive = mgr_.alive_;
   // The ending reaches its slots even when the manager has gone meanwhile: the command
   // itself is held here.
   cui::PostToMainLoop([self, code, text, mgr, alive] {
      bool unset = true;
      if (code == 0) {
         self->completed(self);
         unset = self->unsetOnCompleted_;
      } else {
         self->aborted(vmdb::Error(code, text));
      }
      // The element may hold secrets: it goes once its ending has been handled. It may
      // be gone already (unset by a handler, or with its VM's tree).
      if (unset && *alive && !self->path_.empty()) {
         try {
            mgr->ctx_[self->path_].LocalArrayUnset(true);
         } catch (const vmdb::Error &) {
         }
      }
      if (*alive) {
         mgr->running_.erase(self);
      }
   });
}

Mgr::~Mgr()
{
   *alive_ = false;
   for (const Cmd &c : running_) {
      c->watch_.disconnect();
   }
}

Cmd
Mgr::NewCmd(const utf::string &cmdPath, const utf::string &name)
{
   return std::make_shared<CmdImpl>(*this, cmdPath, name);
}

void
Mgr::AbortAll(int code)
{
   std::set<Cmd> running = running_;
   for (const Cmd &c : running) {
      c->End(code, Vmdb_GetErrorText(code));
   }
}

} // namespace rpc
} // namespace vmdbLayout
