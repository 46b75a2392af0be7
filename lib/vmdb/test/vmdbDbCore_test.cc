// The database core as its callers meet it: databases in small pools that run out of
// memory at every step, a second handle on the same shared state, the settings and their
// log lines, the tuple and schema stores' corner cases, the commit's refusals and warnings
// with real connections, and the fatal misuses of the security interface.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "mempool.h"
#include "vmdbCallback.h"
#include "vmdbDebug.h"
#include "vmdbInt.h"
#include "vmdbCnxTestUtil.h"
#include "vmdbTestRawPeer.h"
#include "vmdbTestSchema.h"

namespace {

// Log and Warning lines while it lives.
class LogLines {
public:
   LogLines() : oldLog_(logState.logFunc), oldWarning_(logState.warningFunc)
   {
      Text().clear();
      Log_RegisterCallbacks(Take, Take);
   }
   ~LogLines() { Log_RegisterCallbacks(oldLog_, oldWarning_); }
   const std::string &Get() const { return Text(); }
   size_t Count(const std::string &what) const
   {
      size_t n = 0;
      for (size_t at = Text().find(what); at != std::string::npos;
           at = Text().find(what, at + 1)) {
         n++;
      }
      return n;
   }
   void Clear() { Text().clear(); }

private:
   LogBasicFunc *oldLog_, *oldWarning_;
   static std::string &Text()
   {
      static std::string text;
      return text;
   }
   static void Take(const char *fmt, va_list ap)
   {
      char line[2048];
      vsnprintf(line, sizeof line, fmt, ap);
      Text() += line;
   }
};

// A first-fit heap in a region of a given size whose operations answer NULL when the
// region is full, as a caller's own pool may (the two standard pools end the process).
// Its blocks are 4-byte aligned as the shared heap's are, or 8-byte aligned.
class SmallPool {
public:
   SmallPool(uint32 size, bool align8 = false) : SmallPool(nullptr, size, align8) {}
   // Over a caller's region: size 0 takes the heap already laid out there.
   SmallPool(void *region, uint32 size, bool align8)
      : size_(size), mem_(region != nullptr ? 0 : (size + 7) / 8 + 1)
   {
      MemPoolSharedHeap_Init(&pool, region != nullptr ? region : mem_.data(), size, nullptr);
      pool.allocFn = align8 ? Alloc8 : Alloc4;
      pool.callocFn = align8 ? Calloc<Alloc8> : Calloc<Alloc4>;
      pool.reallocFn = align8 ? Realloc8 : Realloc4;
      pool.freeFn = align8 ? Free8 : Free4;
   }
   ~SmallPool() { Unsqueeze(); }
   // Whether every block went back: the region is one free block again.
   bool Whole()
   {
      Unsqueeze();
      void *all = SharedHeap_Alloc(pool.base, (size_ & ~3u) - 32);
      SharedHeap_Free(pool.base, all);
      return all != nullptr;
   }
   // Takes all free space but one block of room bytes (less its header).
   void Squeeze(uint32 room)
   {
      for (;;) {
         uint32 lo = 0, hi = size_;   // the largest block that fits is in [lo, hi)
         while (hi - lo > 1) {
            uint32 mid = lo + (hi - lo) / 2;
            void *q = SharedHeap_Alloc(pool.base, mid);
            SharedHeap_Free(pool.base, q);
            (q != nullptr ? lo : hi) = mid;
         }
         if (lo == 0) {
            break;
         }
         ballast_.push_back({SharedHeap_Alloc(pool.base, lo), lo});
      }
      if (!ballast_.empty() && room < ballast_[0].second) {
         SharedHeap_Free(pool.base, ballast_[0].first);
         ballast_[0].first = SharedHeap_Alloc(pool.base, ballast_[0].second - room);
      }
   }
   void Unsqueeze()
   {
      for (auto &b : ballast_) {
         SharedHeap_Free(pool.base, b.first);
      }
      ballast_.clear();
   }
   MemPool pool;

private:
   static void *Alloc4(MemPool *p, size_t n)
   {
      return n <= 0xFFFF0000u ? SharedHeap_Alloc(p->base, (uint32)n) : nullptr;
   }
   static void *Realloc4(MemPool *p, void *q, size_t n)
   {
      return n <= 0xFFFF0000u ? SharedHeap_Realloc(p->base, q, (uint32)n) : nullptr;
   }
   static void Free4(MemPool *p, void *q) { SharedHeap_Free(p->base, q); }
   // An 8-aligned block keeps its size and its distance from the heap's block before it.
   static void *Alloc8(MemPool *p, size_t n)
   {
      char *raw = (char *)Alloc4(p, n + 12);
      if (raw == nullptr) {
         return nullptr;
      }
      char *q = (char *)(((uintptr_t)raw + 8 + 7) & ~(uintptr_t)7);
      ((uint32 *)q)[-2] = (uint32)n;
      ((uint32 *)q)[-1] = (uint32)(q - raw);
      return q;
   }
   static void Free8(MemPool *p, void *q)
   {
      if (q != nullptr) {
         SharedHeap_Free(p->base, (char *)q - ((uint32 *)q)[-1]);
      }
   }
   static void *Realloc8(MemPool *p, void *q, size_t n)
   {
      if (n == 0) {
         Free8(p, q);
         return nullptr;
      }
      void *r = Alloc8(p, n);
      if (r != nullptr && q != nullptr) {
         memcpy(r, q, std::min<size_t>(n, ((uint32 *)q)[-2]));
         Free8(p, q);
      }
      return r;
   }
   template <void *(*A)(MemPool *, size_t)>
   static void *Calloc(MemPool *p, size_t c, size_t n)
   {
      size_t total;
      if (__builtin_mul_overflow(c, n, &total)) {
         return nullptr;
      }
      void *q = A(p, total);
      if (q != nullptr) {
         memset(q, 0, total);
      }
      return q;
   }

   uint32 size_;
   std::vector<uint64_t> mem_;
   std::vector<std::pair<void *, uint32>> ballast_;
};

// The number of schema nodes a fresh database declares for itself.
int32
BuiltinNodeCount()
{
   VmdbDb *db;
   EXPECT_EQ(Vmdb_AllocDb(&db), 0);
   int32 n = VmdbDb_CountEntries(db, "/", TRUE);
   Vmdb_ReleaseDb(db);
   return n;
}

// A database made in a region too small for it fails with -7, hands back no handle and
// leaves nothing in the region, at every size up to the first that holds it all; that
// one holds the whole built-in schema, and its release gives the region back whole.
TEST(VmdbDbPool, InitialisationFailsCleanlyAtEverySize)
{
   const int32 builtin = BuiltinNodeCount();
   LogLines log;
   uint32 size = 64;
   int failures = 0;
   for (;; size += 4) {
      SmallPool p(size);
      VmdbDb *db = (VmdbDb *)&p;   // anything but NULL
      log.Clear();
      VmdbError err = VmdbDb_AllocInPool(&p.pool, "lanx0", &db);
      if (err == 0) {
         ASSERT_NE(db, nullptr);
         EXPECT_EQ(VmdbDb_CountEntries(db, "/", TRUE), builtin) << "region " << size;
         EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
         EXPECT_TRUE(p.Whole()) << "region " << size;
         break;
      }
      failures++;
      ASSERT_EQ(err, VMDB_E_NO_MEMORY) << "region " << size << log.Get();
      ASSERT_EQ(db, nullptr) << "region " << size;
      ASSERT_TRUE(p.Whole()) << "region " << size;
      // A failing step of the built-in declaration is reported once, by its own line.
      ASSERT_LE(log.Count("Schema declaration error"), 1u) << log.Get();
      if (log.Count("Schema declaration error") == 1) {
         EXPECT_NE(log.Get().find("lib/vmdb/vmdbDbDeclSchema:"), std::string::npos)
            << log.Get();
         EXPECT_NE(log.Get().find("Schema declaration error: -7, "), std::string::npos)
            << log.Get();
         EXPECT_NE(log.Get().find("VmdbAddSchema failed: path: /"), std::string::npos)
            << log.Get();
      }
   }
   EXPECT_GT(failures, 1000);
}


// The smallest region (to 4 bytes) in which a database with the test schema and one
// context can be made.
uint32
SmallestRegionFor(bool withTestSchema)
{
   LogLines quiet;
   auto fits = [&](uint32 size) {
      SmallPool p(size);
      VmdbDb *db;
      if (VmdbDb_AllocInPool(&p.pool, nullptr, &db) != 0) {
         return false;
      }
      bool ok = true;
      VmdbCtx *ctx = nullptr;
      if (withTestSchema) {
         ok = DeclareTestSchema(db) == 0 && Vmdb_AllocCtx(db, &ctx) == 0;
         if (ctx != nullptr) {
            Vmdb_FreeCtx(ctx);
         }
      }
      Vmdb_ReleaseDb(db);
      return ok;
   };
   uint32 size = 1024;
   while (!fits(size)) {
      size += 1024;
   }
   uint32 low = size - 1024;
   while (size - low > 4) {
      uint32 mid = (low + size) / 2 & ~3u;
      (fits(mid) ? size : low) = mid;
   }
   return size;
}

enum Outcome { kFailed, kDone };

// Runs attempt(pool, room) in regions with room enough for setting up, from 0 bytes of
// room left for what it tries (attempt squeezes the pool), 4 bytes more each time, until
// it is done; the number of rooms in which it failed. Every region must come back whole.
int
StepUp(bool withTestSchema, bool align8,
       const std::function<Outcome(SmallPool &, uint32)> &attempt)
{
   uint32 size = SmallestRegionFor(withTestSchema) + 16384;
   int failed = 0;
   for (uint32 room = 0; room < 16384; room += 4) {
      SmallPool p(size, align8);
      Outcome o = attempt(p, room);
      EXPECT_TRUE(p.Whole()) << "room " << room;
      if (o == kDone) {
         return failed;
      }
      failed++;
   }
   ADD_FAILURE() << "never done";
   return failed;
}

// A schema node that cannot be copied in full is not declared, and its parts go back:
// a later declaration with room is new (0), not a redeclaration.
TEST(VmdbDbPool, NodeCopyFailureDeclaresNothing)
{
   static char *three[] = {(char *)"alpha", (char *)"beta", (char *)"gamma", nullptr};
   VmdbSchemaNode en = {};
   en.accessFlags = VMDB_ACCESS_READ;
   en.type = VMDB_TYPE_ENUM;
   en.defaultValue = (char *)"beta";
   en.choices = three;
   en.numChoices = 3;
   LogLines log;
   int failed = StepUp(false, false, [&](SmallPool &p, uint32 room) {
      VmdbDb *db;
      EXPECT_EQ(VmdbDb_AllocInPool(&p.pool, nullptr, &db), 0);
      int32 before = VmdbDb_CountEntries(db, "/", TRUE);
      p.Squeeze(room);
      log.Clear();
      VmdbError err = VmdbDb_DeclareSchemaNode(db, "/colour/", &en);
      Outcome o = kDone;
      if (err != 0) {
         o = kFailed;
         EXPECT_EQ(err, VMDB_E_NO_MEMORY);
         EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/colour/"));
         EXPECT_EQ(VmdbDb_CountEntries(db, "/", TRUE), before);
         EXPECT_NE(log.Get().find("VmdbAddSchema failed: path: /colour/"), std::string::npos);
      } else {
         p.Unsqueeze();
         VmdbSchemaNode copy;
         EXPECT_EQ(VmdbDb_GetSchemaNode(db, "/colour/", &copy), 0);
         EXPECT_EQ(copy.numChoices, 3);
         VmdbDb_ClearSchemaNodeCopy(db, &copy);
      }
      Vmdb_ReleaseDb(db);
      return o;
   });
   EXPECT_GE(failed, 6);   // the record, the default, the choice array, three choices
}

// A cross reference whose target cannot be recorded among the reference paths is taken
// out of the schema again: -7, and nothing of it stays.
TEST(VmdbDbPool, CrossReferenceRecordFailureTakesTheNodeOut)
{
   VmdbSchemaNode x = {};
   x.accessFlags = VMDB_ACCESS_READ;
   x.type = VMDB_TYPE_XREF;
   x.xrefTarget = (char *)"/db/info/";
   LogLines log;
   bool redeclared = false;
   int failed = StepUp(false, false, [&](SmallPool &p, uint32 room) {
      VmdbDb *db;
      EXPECT_EQ(VmdbDb_AllocInPool(&p.pool, nullptr, &db), 0);
      int32 before = VmdbDb_CountEntries(db, "/", TRUE);
      p.Squeeze(room);
      VmdbError err = VmdbDb_DeclareSchemaNode(db, "/link/", &x);
      Outcome o = kDone;
      if (err != 0) {
         o = kFailed;
         EXPECT_EQ(err, VMDB_E_NO_MEMORY);
         EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/link/"));
         EXPECT_EQ(VmdbDb_CountEntries(db, "/", TRUE), before);
         // With the room the failed attempt took back, a simpler node fits where it was.
         VmdbSchemaNode plain = {};
         plain.accessFlags = VMDB_ACCESS_READ;
         if (VmdbDb_DeclareSchemaNode(db, "/link/", &plain) == 0) {
            redeclared = true;
         }
      }
      Vmdb_ReleaseDb(db);
      return o;
   });
   EXPECT_GE(failed, 4);
   EXPECT_TRUE(redeclared);
}

// A set whose value cannot be copied fails with -7 and the old value stays, at every
// point where the set runs out of room.
TEST(VmdbDbPool, ValueCopyFailureKeepsTheOldValue)
{
   const std::string big(300, 'v');
   LogLines log;
   int failed = StepUp(true, true, [&](SmallPool &p, uint32 room) {
      VmdbDb *db;
      VmdbCtx *ctx = nullptr;
      EXPECT_EQ(VmdbDb_AllocInPool(&p.pool, nullptr, &db), 0);
      EXPECT_EQ(DeclareTestSchema(db), 0);
      EXPECT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
      EXPECT_EQ(Vmdb_Set(ctx, "/t/s", "old"), 0);
      char buf[512];
      p.Squeeze(room);
      VmdbError err = Vmdb_Set(ctx, "/t/s", big.c_str());
      Outcome o = err == 0 ? kDone : kFailed;
      if (err != 0) {
         EXPECT_EQ(err, VMDB_E_NO_MEMORY);
      }
      EXPECT_EQ(Vmdb_Get(ctx, "/t/s", buf, sizeof buf), 0);
      EXPECT_EQ(err == 0 ? big : std::string("old"), buf) << "room " << room;
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
      return o;
   });
   EXPECT_GE(failed, 10);
}


// ---- Settings, instance numbers and a second handle -------------------------------------

TEST(VmdbDbSettings, DebugLevelChangesAreLogged)
{
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   EXPECT_EQ(Vmdb_GetDbMode(db), 1);   // a new database commits synchronously
   LogLines log;
   VmdbDb_SetDebugLevel(db, 3);
   VmdbDb_SetDebugLevel(db, 1);
   EXPECT_EQ(log.Get(), "Debug level changing: Old: 0 : New: 3\n"
                        "Debug level changing: Old: 3 : New: 1\n");
   EXPECT_EQ(VmdbDb_GetDebugLevel(db), 1);
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
}

// A second handle made from the first one's shared offset, as another process mapping
// the pool would make it: it sees and changes the same tuples, shares the reference
// count, and draws the next instance number (the first handle took 0).
TEST(VmdbDbAttach, SecondHandleSharesTheState)
{
   SmallPool p(SmallestRegionFor(true) + 65536, true);
   VmdbDb *db;
   ASSERT_EQ(VmdbDb_AllocInPool(&p.pool, "lanx1", &db), 0);
   EXPECT_EQ(db->instance, 0u);
   ASSERT_EQ(DeclareTestSchema(db), 0);
   VmdbCtx *ctx;
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "first"), 0);

   uint32 off = VmdbDb_GetSharedOffset(db);
   ASSERT_NE(off, 0u);
   EXPECT_EQ((char *)db->shared, p.pool.base + off);
   std::vector<uint64_t> storage(VmdbDb_HandleSize() / 8 + 1);
   VmdbDb *second = (VmdbDb *)storage.data();
   VmdbDb_Attach(second, &p.pool, nullptr, off, FALSE);
   EXPECT_EQ(second->instance, 1u);
   EXPECT_EQ(VmdbDb_GetSharedOffset(second), off);
   EXPECT_EQ(VmdbDb_NewInstanceId(second), 2u);
   // The first handle's, its context's, the second handle's, and this one.
   EXPECT_EQ(Vmdb_AddRefDb(db), 4);
   EXPECT_EQ(Vmdb_ReleaseDb(second), 3);

   VmdbCtx *other;
   ASSERT_EQ(Vmdb_AllocCtx(second, &other), 0);
   char buf[64];
   ASSERT_EQ(Vmdb_Get(other, "/t/s", buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "first");
   ASSERT_EQ(Vmdb_Set(other, "/t/s", "second"), 0);
   ASSERT_EQ(Vmdb_Get(ctx, "/t/s", buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "second");
   Vmdb_FreeCtx(other);
   VmdbDb_Detach(second);   // the database stays for the first handle
   ASSERT_EQ(Vmdb_Get(ctx, "/t/s", buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "second");
   Vmdb_FreeCtx(ctx);
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
   EXPECT_TRUE(p.Whole());

   // A handle without a shared state draws nothing.
   VmdbDb_Attach(second, &p.pool, nullptr, 0, FALSE);
   EXPECT_EQ(VmdbDb_GetSharedOffset(second), 0u);
   EXPECT_EQ(second->instance, 0u);
   VmdbDb_Detach(second);
}

// The database in memory that another process maps at another address: the child
// attaches a handle by the shared offset alone, reads what the parent set and sets a
// value the parent then reads.
TEST(VmdbDbAttach, AnotherProcessMapsTheSameDatabase)
{
   const uint32 size = SmallestRegionFor(true) + 65536;
   int fd = memfd_create("lanx-db", 0);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(ftruncate(fd, size), 0);
   void *region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
   ASSERT_NE(region, MAP_FAILED);
   {
      SmallPool p(region, size, true);
      VmdbDb *db;
      ASSERT_EQ(VmdbDb_AllocInPool(&p.pool, "lanx2", &db), 0);
      ASSERT_EQ(DeclareTestSchema(db), 0);
      VmdbCtx *ctx;
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
      ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "parent"), 0);
      const uint32 off = VmdbDb_GetSharedOffset(db);

      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         alarm(20);
         void *other = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         if (other == MAP_FAILED || other == region) {
            _exit(2);
         }
         munmap(region, size);   // nothing may still point into the first mapping
         SmallPool q(other, 0, true);
         VmdbDb *h = (VmdbDb *)malloc(VmdbDb_HandleSize());
         VmdbDb_Attach(h, &q.pool, nullptr, off, FALSE);
         VmdbCtx *c;
         char buf[64];
         if (Vmdb_AllocCtx(h, &c) != 0) {
            _exit(3);
         }
         if (Vmdb_Get(c, "/t/s", buf, sizeof buf) != 0 || strcmp(buf, "parent") != 0) {
            _exit(4);
         }
         if (Vmdb_Set(c, "/t/arr/#1/name", "child") != 0) {
            _exit(5);
         }
         Vmdb_FreeCtx(c);
         VmdbDb_Detach(h);
         free(h);
         _exit(0);
      }
      int status = -1;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
      char buf[64];
      ASSERT_EQ(Vmdb_Get(ctx, "/t/arr/#1/name", buf, sizeof buf), 0);
      EXPECT_STREQ(buf, "child");
      Vmdb_FreeCtx(ctx);
      EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
      EXPECT_TRUE(p.Whole());
   }
   munmap(region, size);
   close(fd);
}

// ---- The schema and tuple stores ----------------------------------------------------------

TEST_F(VmdbFixture, CheckAccessWantsABitOfTheMask)
{
   VmdbSchemaNode n = {};
   n.accessFlags = VMDB_ACCESS_SET | VMDB_ACCESS_UNSET;
   n.type = VMDB_TYPE_STR;
   ASSERT_EQ(VmdbDb_DeclareSchemaNode(db, "/t/w/", &n), 0);
   struct { const char *path; int32 mask; VmdbError expect; } cases[] = {
      {"/t/s/", VMDB_ACCESS_READ, 0},
      {"/t/s/", VMDB_ACCESS_SET, VMDB_E_ACCESS_DENIED},
      {"/t/s/", VMDB_ACCESS_SET | VMDB_ACCESS_UNSET, VMDB_E_ACCESS_DENIED},
      {"/t/w/", VMDB_ACCESS_READ, VMDB_E_ACCESS_DENIED},
      {"/t/w/", VMDB_ACCESS_READ | VMDB_ACCESS_UNSET, 0},
      {"/t/w/", VMDB_ACCESS_SET, 0},
      {"/t/arr/#4/name/", VMDB_ACCESS_READ, 0},         // an element's path generalised
      {"/t/arr/#4/name/", VMDB_ACCESS_UNSET, VMDB_E_ACCESS_DENIED},
   };
   for (auto &c : cases) {
      EXPECT_EQ(VmdbDb_CheckAccess(db, c.path, c.mask), c.expect) << c.path << " " << c.mask;
   }
}

// One hand-made commit of a set or an unset: its result.
VmdbError
CommitOne(VmdbDb *db, int kind, const char *path, const char *value, uint64 version)
{
   MemPool *pool = VmdbDb_GetPool(db);
   VmdbOp *op = (VmdbOp *)MemPool_Calloc(pool, 1, sizeof *op);
   op->kind = kind;
   op->pathOff = MemPool_Off(pool, VmdbUtil_PoolStrdup(pool, path));
   op->valueOff = value != nullptr ? MemPool_Off(pool, VmdbUtil_PoolStrdup(pool, value)) : 0;
   op->version = version;
   VmdbError err = VmdbDb_Commit(db, op, nullptr, nullptr, FALSE, nullptr);
   MemPool_Free(pool, MemPool_Ptr(pool, op->pathOff));
   MemPool_Free(pool, MemPool_Ptr(pool, op->valueOff));
   MemPool_Free(pool, op);
   return err;
}

// An unset with version 0 forgets the versions below the path: values stay (and their
// next set carries version 1 again), unset markers go.
TEST_F(VmdbFixture, UnsetWithVersionZeroForgetsVersions)
{
   ASSERT_EQ(CommitOne(db, VMDB_OP_SET, "/t/arr/#1/name/", "kept", 1), 0);
   ASSERT_EQ(CommitOne(db, VMDB_OP_SET, "/t/arr/#1/name/", "kept", 2), 0);
   ASSERT_EQ(CommitOne(db, VMDB_OP_SET, "/t/arr/#1/val/", "5", 1), 0);
   ASSERT_EQ(CommitOne(db, VMDB_OP_UNSET, "/t/arr/#1/val/", nullptr, 2), 0);   // a marker
   ASSERT_EQ(CommitOne(db, VMDB_OP_SET, "/t/s/", "outside", 1), 0);
   ASSERT_EQ(VmdbDb_CountEntries(db, "/t/arr/", FALSE), 2);

   VmdbDbLock(db);
   EXPECT_EQ(VmdbDb_SetTuple(db, VMDB_OP_UNSET, "/t/arr/", 0, nullptr), 0);
   VmdbDbUnlock(db);
   EXPECT_EQ(Get("/t/arr/#1/name"), "kept");
   EXPECT_EQ(VmdbDb_CountEntries(db, "/t/arr/", FALSE), 1);   // the marker went
   EXPECT_EQ(CommitOne(db, VMDB_OP_SET, "/t/arr/#1/name/", "again", 3), VMDB_E_STALE_DATA);
   EXPECT_EQ(CommitOne(db, VMDB_OP_SET, "/t/arr/#1/name/", "again", 1), 0);
   EXPECT_EQ(CommitOne(db, VMDB_OP_SET, "/t/arr/#1/val/", "6", 1), 0);   // no marker's 2
   EXPECT_EQ(CommitOne(db, VMDB_OP_SET, "/t/s/", "still", 2), 0);        // outside: kept
}

// ---- Dispatch -----------------------------------------------------------------------------

void FnA() {}
const VmdbGenericFn A = FnA;

struct Calls {
   std::vector<std::string> lines;
   static void On(void *data, VmdbGenericFn, VmdbOp *ops)
   {
      for (VmdbOp *op = ops; op != nullptr; op = op->next) {
         static_cast<Calls *>(data)->lines.push_back(
            std::string(op->kind == VMDB_OP_SET ? "set " : "unset ") + op->path);
      }
   }
   void Attach(VmdbCtx *ctx)
   {
      ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)On), 0);
      ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_CTX, (uintptr_t)this), 0);
   }
   std::vector<std::string> Take(VmdbCtx *ctx)
   {
      EXPECT_EQ(VmdbCtxDeliver(ctx), 1);
      std::vector<std::string> out;
      out.swap(lines);
      std::sort(out.begin(), out.end());
      return out;
   }
};

using Lines = std::vector<std::string>;

// The unset of an ordered array's element tells no callback; other unsets and sets do.
TEST_F(VmdbFixture, UnsetOfAnOrderedElementIsNotDispatched)
{
   Calls calls;
   calls.Attach(ctx);
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT, A), 0);
   VmdbCtx *writer;
   ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/t/cmd/##1/op", "go"), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/t/arr/#1/name", "n"), 0);
   EXPECT_EQ(calls.Take(ctx), (Lines{"set /t/arr/#1/name/", "set /t/cmd/##1/op/"}));
   ASSERT_EQ(Vmdb_Unset(writer, "/t/cmd/##1/"), 0);
   ASSERT_EQ(Vmdb_Unset(writer, "/t/arr/#1/"), 0);
   EXPECT_EQ(VmdbDb_CountEntries(db, "/t/cmd/", FALSE), 0);   // the unset was applied
   EXPECT_EQ(calls.Take(ctx), (Lines{"unset /t/arr/#1/", "unset /t/arr/#1/name/"}));
   Vmdb_FreeCtx(writer);
}

// The dispatch alone (what a connection does for a commit its peer refused) tells the
// callbacks of a list's changes, skip-marked ones too, and changes no tuple.
TEST_F(VmdbFixture, DispatchAloneTellsTheCallbacks)
{
   Calls calls;
   calls.Attach(ctx);
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/t/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT, A), 0);
   MemPool *pool = VmdbDb_GetPool(db);
   struct { int kind; const char *path; uint8 skip; } list[] = {
      {VMDB_OP_SET, "/t/s/", 0},
      {VMDB_OP_GET, "/t/i/", 0},
      {VMDB_OP_SET, "/t/n/", 1},
      {VMDB_OP_UNSET, "/t/cmd/##2/", 0},
      {VMDB_OP_UNSET, "/t/arr/#3/", 0},
   };
   const size_t n = sizeof list / sizeof list[0];
   VmdbOp *ops = (VmdbOp *)MemPool_Calloc(pool, n, sizeof *ops);
   for (size_t i = 0; i < n; i++) {
      ops[i].kind = list[i].kind;
      ops[i].skip = list[i].skip;
      ops[i].pathOff = MemPool_Off(pool, VmdbUtil_PoolStrdup(pool, list[i].path));
      ops[i].valueOff = MemPool_Off(pool, VmdbUtil_PoolStrdup(pool, "9"));
      ops[i].version = 1;
      ops[i].nextOff = i + 1 < n ? MemPool_Off(pool, &ops[i + 1]) : 0;
   }
   VmdbDbLock(db);
   EXPECT_EQ(VmdbDb_DispatchCallbacks(db, ops, nullptr), 0);
   VmdbDbUnlock(db);
   EXPECT_EQ(calls.Take(ctx), (Lines{"set /t/n/", "set /t/s/", "unset /t/arr/#3/"}));
   EXPECT_EQ(VmdbDb_CountEntries(db, "/t/", FALSE), 0);
   for (size_t i = 0; i < n; i++) {
      MemPool_Free(pool, MemPool_Ptr(pool, ops[i].pathOff));
      MemPool_Free(pool, MemPool_Ptr(pool, ops[i].valueOff));
   }
   MemPool_Free(pool, ops);
}

// ---- Fatal misuse of the security interface ----------------------------------------------

struct NoSecurity : VmdbSecurityOps {
   NoSecurity()
      : VmdbSecurityOps{[](VmdbSecurityOps *) {}, [](VmdbSecurityOps *) {},
                        [](VmdbSecurityOps *, Bool) {}, nullptr, nullptr} {}
};

void
InstallNull()
{
   VmdbDb *db;
   Vmdb_AllocDb(&db);
   VmdbDb_SetSecurityOps(db, nullptr);
}

void
InstallTwice()
{
   static NoSecurity one, two;
   VmdbDb *db;
   Vmdb_AllocDb(&db);
   VmdbDb_SetSecurityOps(db, &one);
   VmdbDb_SetSecurityOps(db, &two);
}

TEST(VmdbDbDeathTest, SecurityInterfaceIsInstalledOnceAndNeverNull)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(InstallNull(), "NOT_IMPLEMENTED lib/vmdb/vmdbDb:[0-9]+");
   EXPECT_DEATH(InstallTwice(), "NOT_IMPLEMENTED lib/vmdb/vmdbDb:[0-9]+");
   // Once is fine.
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   static NoSecurity once;
   EXPECT_EQ(VmdbDb_SetSecurityOps(db, &once), 0);
   EXPECT_EQ(VmdbDb_GetSecurityOps(db), &once);
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
}

// ---- The built-in schema as a caller sees it ------------------------------------------------

TEST(VmdbBuiltin, DumpShowsTheConnectionsTargetAndRedeclarationIsLogged)
{
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   VmdbCtx *ctx;
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   testing::internal::CaptureStdout();
   Vmdb_DumpTree(ctx, "/db/connection/", TRUE);
   std::string dump = testing::internal::GetCapturedStdout();
   // The target is kept relative to /db/connection/#/rmtDb/ and printed after ":".
   size_t at = dump.find("(rmtDb, XREF:");
   ASSERT_NE(at, std::string::npos) << dump;
   at += strlen("(rmtDb, XREF:");
   std::string target = dump.substr(at, dump.find(')', at) - at);
   EXPECT_EQ(target, "../../../../rmtDb/#");
   char resolved[VMDB_PATH_SIZE];
   ASSERT_EQ(VmdbUtil_ResolvePath("/db/connection/#/rmtDb/", target.c_str(), resolved), 0);
   EXPECT_STREQ(resolved, "/rmtDb/#/");
   EXPECT_NE(dump.find("(new, XREF:../req/#)"), std::string::npos) << dump;

   LogLines log;
   EXPECT_EQ(VmdbDecl_Node(db, "/db/info/", "cmdEnabled", VMDB_ACCESS_READ, VMDB_TYPE_BOOL,
                           "1"), VMDB_E_SCHEMA_MISMATCH);
   EXPECT_EQ(log.Get(), "VmdbAddSchema failed: path: /db/info/cmdEnabled/\n");
   log.Clear();
   EXPECT_EQ(VmdbDecl_Node(db, "/db/info/", "cmdEnabled", 7, VMDB_TYPE_BOOL, "0"), 1);
   EXPECT_EQ(log.Get(), "");
   Vmdb_FreeCtx(ctx);
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
}

// Whatever step of a run fails first, one line names it, and nothing after it runs.
TEST(VmdbDeclSteps, TheFirstFailingStepIsLoggedOnce)
{
   std::string longName(300, 'n');
   static const char *const bad[] = {"a", nullptr};
   struct Case {
      const char *what;
      std::function<void(VmdbSchemaDeclState *)> step;
   } cases[] = {
      {"node", [](VmdbSchemaDeclState *s) {
          VmdbDeclState_Node(s, "src", 100, "x", VMDB_TYPE_INT, "nan"); }},
      {"enum", [](VmdbSchemaDeclState *s) {
          VmdbDeclState_Enum(s, "src", 100, "x", bad, "b"); }},
      {"xref", [&](VmdbSchemaDeclState *s) {
          VmdbDeclState_Xref(s, "src", 100, "x", nullptr); }},
      {"derive", [&](VmdbSchemaDeclState *s) {
          VmdbDeclState_Derive(s, "src", 100, longName.c_str(), "../p", VMDB_ACCESS_READ); }},
      {"descend", [&](VmdbSchemaDeclState *s) {
          s->curName = longName.c_str();
          VmdbDeclState_Descend(s, "src", 100); }},
      {"ascend", [](VmdbSchemaDeclState *s) {   // more often than it descended
          VmdbDeclState_ChangePath(s, "src", 98, "p");
          VmdbDeclState_Ascend(s, "src", 100); }},
      {"change path", [&](VmdbSchemaDeclState *s) {
          VmdbDeclState_ChangePath(s, "src", 100, longName.c_str()); }},
   };
   for (auto &c : cases) {
      VmdbDb *db;
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      LogLines log;
      VmdbSchemaDeclState s;
      VmdbDeclState_Init(&s, db, "/", VMDB_ACCESS_READ);
      VmdbDeclState_Node(&s, "src", 99, "p", VMDB_TYPE_NODE, nullptr);
      c.step(&s);
      VmdbDeclState_Node(&s, "src", 101, "after", VMDB_TYPE_STR, nullptr);
      VmdbDeclState_Descend(&s, "src", 102);
      VmdbError result = VmdbDeclState_Finish(&s, "src", 103);
      EXPECT_LT(result, 0) << c.what;
      EXPECT_EQ(log.Count("Schema declaration error"), 1u) << c.what << ": " << log.Get();
      EXPECT_NE(log.Get().find("src:100: Schema declaration error: " +
                               std::to_string(result) + ", "), std::string::npos)
         << c.what << ": " << log.Get();
      EXPECT_TRUE(Vmdb_IsSchemaPath(db, "/p/")) << c.what;
      EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/after/")) << c.what;
      EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
   }
}


// ---- Commits that arrive on a publisher connection ---------------------------------------

#define PSRC "vmdbDbCore_test"

// Our publisher of /p/ (s writable by the subscriber, ro readable only) and a raw
// subscriber that has subscribed to /p/.
class PublisherCommit : public testing::Test {
protected:
   void SetUp() override
   {
      Poll_InitSimple();
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      VmdbSchemaDeclState state;
      VmdbSchemaDeclState *s = &state;
      VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
      VmdbDeclState_Node(s, PSRC, __LINE__, "p", VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, PSRC, __LINE__);
      VmdbDeclState_Node(s, PSRC, __LINE__, "s", VMDB_TYPE_STR, nullptr);
      VmdbDeclState_SetAccess(s, VMDB_ACCESS_READ);
      VmdbDeclState_Node(s, PSRC, __LINE__, "ro", VMDB_TYPE_STR, nullptr);
      VmdbDeclState_Ascend(s, PSRC, __LINE__);
      ASSERT_EQ(VmdbDeclState_Finish(s, PSRC, __LINE__), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
      ASSERT_EQ(Vmdb_Set(ctx, "/p/ro", "fixed"), 0);
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(0, Vmdb_ConnectOnPipe(db, VMDB_CNX_PUBLISHER, pipe, &poll, path));
      pipe->Release(pipe);
      cnxPath = path;
      peer = new RawPeer(sp[1]);
      const Strs version = {"VERSION", "\n", "1", "2", "\n", "\n"};
      peer->Send(version);
      ASSERT_FALSE(peer->RecvUntil("STATUS").empty());
      peer->Send({"SUBSCRIBE", "\n", "/p/", "\n", "\n"});
      ASSERT_FALSE(peer->RecvUntil("PUBLISH").empty());
   }
   void TearDown() override
   {
      delete peer;
      Vmdb_FreeCtx(ctx);
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
      close(sp[1]);
      Poll_Exit();
   }
   std::string Value(const char *path)
   {
      char buf[256];
      VmdbError err = Vmdb_Get(ctx, path, buf, sizeof buf);
      return err == 0 ? buf : "<" + std::to_string(err) + ">";
   }

   int sp[2];
   SimplePoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string cnxPath;
   RawPeer *peer = nullptr;
};

// A subscriber's set of a path it may only read is refused with -37, and the warning
// names the path.
TEST_F(PublisherCommit, ProtectedPathIsRefusedWithAWarning)
{
   LogLines log;
   peer->Send({"TUPLES", "/p/", "\n", "1", "0", "ro", "2", "mine", "\n", "\n"});
   Strs status = peer->RecvUntil("STATUS");
   EXPECT_EQ((Strs{"STATUS", "-37", "\n", "\n"}), status);
   EXPECT_NE(log.Get().find("Attempt to violate field protection bit: /p/ro/\n"),
             std::string::npos) << log.Get();
   EXPECT_EQ(Value("/p/ro"), "fixed");
   // A path it may set goes through.
   peer->Send({"TUPLES", "/p/", "\n", "1", "0", "s", "1", "mine", "\n", "\n"});
   EXPECT_EQ((Strs{"STATUS", "0", "\n", "\n"}), peer->RecvUntil("STATUS"));
   EXPECT_EQ(Value("/p/s"), "mine");
}

// Nodes declared below a subscribed path after the subscription reach the subscriber,
// each once; nodes elsewhere do not.
TEST_F(PublisherCommit, SchemaDeclaredLaterIsSentOnce)
{
   VmdbSchemaNode node = {}, str = {};
   node.accessFlags = str.accessFlags = VMDB_ACCESS_READ;
   str.type = VMDB_TYPE_STR;
   ASSERT_EQ(VmdbDb_DeclareSchemaNode(db, "/p/extra/", &node), 0);
   ASSERT_EQ(VmdbDb_DeclareSchemaNode(db, "/p/extra/x/", &str), 0);
   ASSERT_EQ(VmdbDb_DeclareSchemaNode(db, "/q/", &node), 0);
   // What is still to be sent goes before the next change the subscriber is told of.
   ASSERT_EQ(Vmdb_Set(ctx, "/p/extra/x", "v"), 0);
   Strs got = peer->RecvUntil("TUPLES");
   // One record per new node (prefix count, rest, access, type, default, derivation
   // source and destination, target, choice count), the subtree's root first.
   Strs schema = {"SCHEMA", "/p/", "\n",
                  "0", "0", "extra", "1", "0", "", "", "", "", "0", "\n",
                  "0", "5", "/x", "1", "1", "", "", "", "", "0", "\n",
                  "\n"};
   ASSERT_GE(got.size(), schema.size());
   EXPECT_EQ(schema, Strs(got.begin(), got.begin() + (long)schema.size()));
   EXPECT_EQ(got[schema.size()], "TUPLES");
}

// A connection taken out of the database while someone still holds it commits nothing.
TEST_F(PublisherCommit, CommitOnAConnectionNoLongerListedIsRefused)
{
   VmdbDbLock(db);
   VmdbCnx *cnx = VmdbCnxFind(db, cnxPath.c_str());
   ASSERT_NE(cnx, nullptr);
   VmdbCnxAddRef(db, cnx);
   VmdbDbUnlock(db);
   ASSERT_EQ(Vmdb_Disconnect(db, cnxPath.c_str()), 0);

   MemPool *pool = VmdbDb_GetPool(db);
   VmdbOp *op = (VmdbOp *)MemPool_Calloc(pool, 1, sizeof *op);
   op->kind = VMDB_OP_SET;
   op->pathOff = MemPool_Off(pool, VmdbUtil_PoolStrdup(pool, "/p/s/"));
   op->valueOff = MemPool_Off(pool, VmdbUtil_PoolStrdup(pool, "late"));
   op->version = 1;
   Bool applied = TRUE;
   EXPECT_EQ(VmdbDb_Commit(db, op, nullptr, cnx, FALSE, &applied), VMDB_E_PIPE_BROKEN);
   EXPECT_FALSE(applied);
   EXPECT_EQ(Value("/p/s"), "<1>");   // unset
   EXPECT_EQ(VmdbDb_CountEntries(db, "/p/s/", FALSE), 0);
   MemPool_Free(pool, MemPool_Ptr(pool, op->pathOff));
   MemPool_Free(pool, MemPool_Ptr(pool, op->valueOff));
   MemPool_Free(pool, op);
   VmdbCnxRelease(db, cnx);
}

TEST_F(PublisherCommit, CloseAllConnectionsEndsThem)
{
   EXPECT_EQ(Vmdb_IsUnset(ctx, cnxPath.c_str()), 0);
   EXPECT_GE(VmdbDb_CloseAllConnections(db), 0);
   EXPECT_EQ(Vmdb_IsUnset(ctx, cnxPath.c_str()), 1);
   EXPECT_TRUE(RunLoopUntil([&] { return peer->Broken(); }));
   Bool empty = FALSE;
   ASSERT_GE(Vmdb_IsArrayEmpty(ctx, "/db/connection/#", &empty), 0);
   EXPECT_TRUE(empty);
}


// ---- Commits that go to a publisher ------------------------------------------------------

// Our subscriber, and a raw publisher in a thread that serves /p/ (s = "hello", and
// extra = "x" with withExtra) and answers every commit with commitStatus.
class SubscriberCommit : public testing::Test {
protected:
   void SetUp() override
   {
      Poll_InitSimple();
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      ASSERT_EQ(DeclareTestSchema(db), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   }
   void TearDown() override
   {
      stop = true;
      if (peerThread.joinable()) {
         peerThread.join();
      }
      Vmdb_FreeCtx(ctx);
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
      close(sp[1]);
      Poll_Exit();
   }
   void StartPeer(const std::string &commitStatus, bool withExtra)
   {
      int fd = sp[1];
      peerThread = std::thread([this, fd, commitStatus, withExtra] {
         RawPeer peer(fd);
         if (peer.Next(stop).empty()) {
            return;
         }
         peer.Send({"VERSION", "\n", "1", "2", "\n", "\n", "STATUS", "0", "\n", "\n"});
         if (peer.Next(stop).empty()) {
            return;
         }
         Strs schema = {"SCHEMA", "/p/", "\n",
                        "0", "0", "", "7", "0", "", "", "", "", "0", "\n",
                        "0", "0", "s", "7", "1", "", "", "", "", "0", "\n"};
         Strs tuples = {"TUPLES", "/p/", "\n", "1", "0", "s", "1", "hello", "\n"};
         if (withExtra) {
            schema = schema + Strs{"0", "0", "extra", "7", "1", "", "", "", "", "0", "\n"};
            tuples = tuples + Strs{"1", "0", "extra", "1", "x", "\n"};
         }
         peer.Send(schema + Strs{"\n"} + tuples + Strs{"\n", "PUBLISH", "\n", "\n"});
         for (;;) {
            Strs m = peer.Next(stop);
            if (m.empty()) {
               return;
            }
            if (m[0] == "TUPLES") {
               peer.Send({"STATUS", commitStatus, "\n", "\n"});
            }
         }
      });
   }
   VmdbError Connect(int32 flags = 0)
   {
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      char path[VMDB_PATH_SIZE];
      VmdbError err = VmdbCnxConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, nullptr,
                                           flags, path);
      pipe->Release(pipe);
      cnxPath = path;
      return err;
   }
   void Mount()
   {
      ASSERT_EQ("done", MountP(ctx, cnxPath));
      ASSERT_EQ("hello", GetStr(ctx, "/m/s"));
   }

   int sp[2];
   SimplePoll poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string cnxPath;
   std::thread peerThread;
   std::atomic<bool> stop{false};
};

// The publisher's -52 for a commit reaches the committer as stale data; nothing changes.
TEST_F(SubscriberCommit, PublishersRefusalIsStaleData)
{
   StartPeer("-52", false);
   ASSERT_EQ(0, Connect());
   Mount();
   EXPECT_EQ(Vmdb_Set(ctx, "/m/s", "mine"), VMDB_E_STALE_DATA);
   EXPECT_EQ("hello", GetStr(ctx, "/m/s"));
}

// One commit may not reach into a mount and beside it: -30, a warning naming both
// paths, and nothing changes on either side.
TEST_F(SubscriberCommit, CommitAcrossAMountIsRefusedWithAWarning)
{
   StartPeer("0", false);
   ASSERT_EQ(0, Connect());
   Mount();
   LogLines log;
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/m/s", "remote"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/t/s", "local"), 0);
   EXPECT_EQ(Vmdb_EndTransaction(ctx, TRUE), VMDB_E_DISTRIBUTED_COMMIT);
   EXPECT_NE(log.Get().find("Distributed commit between /m/s/ and /t/s/\n"),
             std::string::npos) << log.Get();
   EXPECT_EQ("hello", GetStr(ctx, "/m/s"));
   EXPECT_EQ("<unset>", GetStr(ctx, "/t/s"));
   // Each on its own goes through.
   EXPECT_EQ(Vmdb_Set(ctx, "/m/s", "remote"), 0);
   EXPECT_EQ(Vmdb_Set(ctx, "/t/s", "local"), 0);
}

// A tolerant subscriber keeps only what its own schema declares: a received value of a
// path it does not know is skipped, the rest is applied and the connection stays up.
TEST_F(SubscriberCommit, TolerantSubscriberSkipsUnknownPaths)
{
   VmdbSchemaNode node = {}, str = {};
   node.accessFlags = str.accessFlags = VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET;
   str.type = VMDB_TYPE_STR;
   ASSERT_EQ(VmdbDb_DeclareSchemaNode(db, "/m/", &node), 0);
   ASSERT_EQ(VmdbDb_DeclareSchemaNode(db, "/m/s/", &str), 0);
   StartPeer("0", true);
   ASSERT_EQ(0, Connect(VMDB_CNX_TOLERANT));
   Mount();
   EXPECT_FALSE(Vmdb_IsSchemaPath(db, "/m/extra/"));
   EXPECT_EQ(VmdbDb_CountEntries(db, "/m/", FALSE), 1);
   EXPECT_EQ("<unset>", GetStr(ctx, cnxPath + "lastError"));   // no failure noted
   EXPECT_EQ(Vmdb_Set(ctx, "/m/s", "mine"), 0);                 // and it still serves
}

} // namespace
