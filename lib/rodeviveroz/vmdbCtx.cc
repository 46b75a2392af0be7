// The UI classes' VM-database context over lib/vmdb.
#include "vmdbCtx.h"

#include <stdlib.h>

#include "cuiSlots.h"
#include "vmdbArray.h"
#include "vmdbCallback.h"

namespace vmdb {

namespace {

void
Check(VmdbError err)
{
   if (err < 0) {
      throw Error(err);
   }
}

} // namespace

struct Ctx::Watcher : sigc::trackable {
   Ctx *owner = nullptr;
   VmdbCtx *ctx = nullptr;
   sigc::signal<void, const utf::string &, const utf::string &, bool> changed;
   ~Watcher()
   {
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
   }
};

Ctx::Ctx(VmdbDb *db, IVmdbPoll *poll) : db_(db), poll_(poll)
{
   Check(Vmdb_AllocCtx(db_, &ctx_));
   VmdbError err = Vmdb_PollRegister(ctx_, poll_);
   if (err < 0) {
      Vmdb_FreeCtx(ctx_);
      throw Error(err);
   }
}

Ctx::~Ctx()
{
   *alive_ = false;
   watchers_.clear();
   Vmdb_FreeCtx(ctx_);
}

utf::string
Ctx::Get(const utf::string &path) const
{
   char *value = nullptr;
   VmdbError err = Vmdb_GetAlloc(ctx_, nullptr, path.c_str(), &value);
   Check(err);
   utf::string out = err == 0 && value != nullptr ? utf::string(value) : utf::string();
   free(value);
   return out;
}

bool
Ctx::IsSet(const utf::string &path) const
{
   VmdbError err = Vmdb_IsUnset(ctx_, path.c_str());
   Check(err);
   return err == 0;
}

void
Ctx::Set(const utf::string &path, const utf::string &value)
{
   Check(Vmdb_Set(ctx_, path.c_str(), value.c_str()));
}

void
Ctx::Unset(const utf::string &path)
{
   Check(Vmdb_Unset(ctx_, path.c_str()));
}

utf::string
Ctx::NewArrayIndex(const utf::string &arrayPath)
{
   char elem[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   Check(Vmdb_NewArrayIndex(ctx_, arrayPath.c_str(), elem));
   Check(Vmdb_GetAbsPath(ctx_, elem, abs));
   utf::string out(abs);
   if (out.empty() || out.back() != '/') {
      out += '/';
   }
   return out;
}

void
Ctx::BeginTransaction()
{
   Check(Vmdb_BeginTransaction(ctx_));
}

void
Ctx::EndTransaction(bool commit)
{
   Check(Vmdb_EndTransaction(ctx_, commit));
}

void
Ctx::OnChange(void *data, VmdbGenericFn, VmdbOp *ops)
{
   // The watcher may go while its slots run: hold the signal's own copy.
   Watcher *w = static_cast<Watcher *>(data);
   auto changed = w->changed;
   Ctx *owner = w->owner;
   for (VmdbOp *op = ops; op != nullptr; op = op->next) {
      bool set = op->kind == VMDB_OP_SET;
      if (!set && op->kind != VMDB_OP_UNSET) {
         continue;
      }
      changed(op->path != nullptr ? op->path : "", set && op->value != nullptr ? op->value : "",
              set);
   }
   if (changed.empty()) {
      owner->ScheduleSweep();
   }
}

void
Ctx::ScheduleSweep()
{
   if (sweepPending_) {
      return;
   }
   sweepPending_ = true;
   std::shared_ptr<bool> alive = alive_;
   cui::PostToMainLoop([this, alive] {
      if (!*alive) {
         return;
      }
      sweepPending_ = false;
      watchers_.remove_if([](const std::unique_ptr<Watcher> &w) { return w->changed.empty(); });
   });
}

sigc::connection
Ctx::Watch(const utf::string &pattern, const WatchSlot &slot)
{
   // Watchers of ended watches (a finished command's) go with the next sweep.
   ScheduleSweep();
   auto w = std::make_unique<Watcher>();
   w->owner = this;
   Check(Vmdb_AllocCtx(db_, &w->ctx));
   Check(Vmdb_PollRegister(w->ctx, poll_));
   Check(Vmdb_SetCtxParam(w->ctx, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)OnChange));
   Check(Vmdb_SetCtxParam(w->ctx, VMDB_CTX_PARAM_CALLBACK_CTX, (uintptr_t)w.get()));
   // Any non-null function: the context has one watcher, so OnChange ignores it.
   Check(Vmdb_RegisterCallback(w->ctx, pattern.c_str(), VMDB_CB_SUBTREE | VMDB_CB_COLLECT,
                               reinterpret_cast<VmdbGenericFn>(&Ctx::OnChange)));
   sigc::connection c = w->changed.connect(slot);
   watchers_.push_back(std::move(w));
   return c;
}

utf::string
ProxyContext::Get() const
{
   return ctx_.Get(path_);
}

void
ProxyContext::Set(const utf::string &value) const
{
   ctx_.Set(path_, value);
}

void
ProxyContext::LocalArrayUnset(bool) const
{
   // This side's copy only: the element's status belongs to the VM, which may keep its own.
   utf::string p = path_;
   while (!p.empty() && p.back() == '/') {
      p.pop_back();
   }
   VmdbError err = Vmdb_LocalArrayUnset(ctx_.Raw(), p.c_str(), TRUE);
   if (err < 0 && err != VMDB_E_NOT_FOUND) {
      throw Error(err);
   }
}

ProxyContext
ProxyContext::operator[](const utf::string &rel) const
{
   utf::string p = path_;
   if (!p.empty() && p.back() != '/') {
      p += '/';
   }
   return ProxyContext(ctx_, p + rel);
}

} // namespace vmdb
