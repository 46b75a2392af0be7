/*
 * vmdb::Ctx: a VM-database context (lib/vmdb) for the UI classes. Reads and writes throw
 * vmdb::Error on failure; an unset value reads as the empty text. Watch reports every
 * set or unset at or below a path pattern ('#' matches any array element) from the main
 * loop, through the poll the context was made with; each watch has a context of its own,
 * so watches never see each other's registrations. Indexing a context with a path gives a
 * vmdb::ProxyContext on that path.
 *
 * The context does not own the database or the poll; both must outlive it. A watch ends
 * when its connection is disconnected (its context is freed later, from the main loop)
 * or the context is destroyed.
 */
#ifndef RODEVIVEROZ_VMDB_CTX_H
#define RODEVIVEROZ_VMDB_CTX_H

#include <sigc++/sigc++.h>

#include <list>
#include <memory>

#include "cuiError.h"
#include "utfString.h"
#include "vmdb.h"
#include "vmdbPoll.h"

namespace vmdb {

class Ctx;

class ProxyContext {
public:
   ProxyContext(Ctx &ctx, const utf::string &path) : ctx_(ctx), path_(path) {}
   utf::string Get() const;
   void Set(const utf::string &value) const;
   ProxyContext operator[](const utf::string &rel) const;
   // Removes the array element at the path, with everything below it, from this side's
   // tree (recursive is the callers' form; an element always goes whole). An element
   // that is gone already is no error.
   void LocalArrayUnset(bool recursive) const;
   const utf::string &GetPath() const { return path_; }
   operator utf::string() const { return Get(); }

private:
   Ctx &ctx_;
   utf::string path_;
};

class Ctx {
public:
   // set: true for a set, false for an unset; value is the new value ("" when unset).
   using WatchSlot = sigc::slot<void, const utf::string & /*path*/, const utf::string & /*value*/,
                                bool /*set*/>;

   Ctx(VmdbDb *db, IVmdbPoll *poll);
   Ctx(const Ctx &) = delete;
   Ctx &operator=(const Ctx &) = delete;
   ~Ctx();

   VmdbCtx *Raw() const { return ctx_; }
   VmdbDb *GetDb() const { return db_; }
   IVmdbPoll *GetPoll() const { return poll_; }

   utf::string Get(const utf::string &path) const;
   bool IsSet(const utf::string &path) const;
   void Set(const utf::string &path, const utf::string &value);
   void Unset(const utf::string &path);
   // A new element of the array at arrayPath ("…/##" or "…/#"): its absolute path, ending "/".
   utf::string NewArrayIndex(const utf::string &arrayPath);
   void BeginTransaction();
   void EndTransaction(bool commit);

   sigc::connection Watch(const utf::string &pattern, const WatchSlot &slot);

   ProxyContext operator[](const utf::string &path) { return ProxyContext(*this, path); }

private:
   struct Watcher;
   static void OnChange(void *data, VmdbGenericFn fn, VmdbOp *ops);
   // Frees, from the main loop, the watchers whose every slot was disconnected.
   void ScheduleSweep();

   VmdbDb *db_;
   IVmdbPoll *poll_;
   VmdbCtx *ctx_ = nullptr;
   std::list<std::unique_ptr<Watcher>> watchers_;
   bool sweepPending_ = false;
   std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vmdb

#endif
