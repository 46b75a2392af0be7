/*
 * The VM database core: allocation and teardown, the lock, the schema store and its
 * value checks, tuple updates, enumeration and the commit of an operation list.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>
#include <vector>

#include "log.h"
#include "vmdbInt.h"
#include "pathIndex.h"
#include "base64.h"
#include "vm_assert.h"

#undef ZV_SOURCE_FILE
#define ZV_SOURCE_FILE "lib/vmdb/vmdbDb"

/* Stands in for a value in log lines: values may be passwords, keys or salts. */
static const char kHiddenValue[] = "<not logged>";

extern "C" VmdbError VmdbDbDeclareBuiltinSchema(VmdbDb *db);

const char *
VmdbDbSchemaKey(const char *path, char *buf)
{
   size_t len = strlen(path);
   bool slash = len > 0 && path[len - 1] == '/';
   if (slash && memchr(path, '#', len) == NULL) {
      return path;
   }
   if (len + 2 > VMDB_SCHEMA_KEY_SIZE) {
      return NULL;
   }
   memcpy(buf, path, len);
   if (!slash) {
      buf[len++] = '/';
   }
   buf[len] = '\0';
   VmdbUtil_GeneralizePath(buf, buf);
   return buf;
}

namespace {

/* Normalised lookup key: the path with a final "/", generalised when it has a "#". */
class SchemaKey {
public:
   explicit SchemaKey(const char *path) : key_(VmdbDbSchemaKey(path, buf_)) {}
   const char *Get() const { return key_; }

private:
   char buf_[VMDB_SCHEMA_KEY_SIZE];
   const char *key_;
};

const char *
KindTag(int kind)
{
   return kind == VMDB_OP_SET ? "[Vmdb_Set]" : kind == VMDB_OP_UNSET ? "[Vmdb_Unset]"
                                                                        : "[Vmdb_Get]";
}

void
WarnUnknownPath(const VmdbOp *op)
{
   switch (op->kind) {
   case VMDB_OP_SET:
      Warning("[Vmdb_Set] Setting unknown path: %s to %s\n", op->path,
              op->value != NULL ? kHiddenValue : "(null)");
      break;
   case VMDB_OP_UNSET:
      Warning("[Vmdb_Unset] Unsetting unknown path: %s\n", op->path);
      break;
   default:
      Warning("[Vmdb_Get] Reading unknown path: %s\n", op->path);
      break;
   }
}

bool
StrEqualLoose(const char *a, const char *b)
{
   return VmdbUtil_ValuesEqual(a, b);
}

/* A schema node seen through either form (caller's pointers or pool offsets). */
struct NodeView {
   int32 type;
   const char *target;
   int32 numChoices;
   const char *(*choice)(const void *self, int32 i);
   const void *self;
};

const char *
CallerChoice(const void *self, int32 i)
{
   return ((const VmdbSchemaNode *)self)->choices[i];
}

struct RecChoices {
   const VmdbDb *db;
   const VmdbSchemaRec *rec;
};

const char *
RecChoice(const void *self, int32 i)
{
   const RecChoices *rc = (const RecChoices *)self;
   const uint32 *offs = (const uint32 *)VmdbPtr(rc->db, rc->rec->choices);
   return VmdbStr(rc->db, offs[i]);
}

/* Out of line: the fast answers of VmdbDbCheckRec stay free of its frame. */
__attribute__((noinline)) VmdbError
CheckValue(VmdbDb *db, const NodeView &n, const char *path, const char *value,
           bool quiet = false)
{
   VmdbError err = VMDB_E_TYPE_MISMATCH;
   switch (n.type) {
   case VMDB_TYPE_NODE:
      err = value == NULL ? 0 : err;
      break;
   case VMDB_TYPE_STR:
      err = 0;
      break;
   case VMDB_TYPE_INT: {
      long long v;
      err = value != NULL && VmdbParseInt64(value, &v) ? 0 : err;
      break;
   }
   case VMDB_TYPE_BOOL:
      err = value != NULL && (strcmp(value, "1") == 0 || strcmp(value, "0") == 0) ? 0 : err;
      break;
   case VMDB_TYPE_ENUM:
      if (value != NULL) {
         for (int32 i = 0; i < n.numChoices; i++) {
            const char *c = n.choice(n.self, i);
            if (c != NULL && strcmp(c, value) == 0) {
               err = 0;
               break;
            }
         }
      }
      break;
   case VMDB_TYPE_XREF:
      if (n.target != NULL) {
         if (value == NULL) {
            err = 0;
         } else {
            char gen[VMDB_PATH_SIZE];
            if (VmdbUtil_GeneralizePath(value, gen) == 0 &&
                VmdbUtil_IsSamePath(gen, n.target)) {
               err = 0;
            }
         }
      }
      break;
   case VMDB_TYPE_ONEOF:
      if (value == NULL || value[0] == '\0') {
         err = 0;                    /* an empty value is stored as no value */
      } else if (strchr(value, '/') == NULL && strcmp(value, "..") != 0) {
         /*
          * The value names one of the node's own children: ".." would resolve to the
          * node's parent, which is declared too, and select no branch at all.
          */
         char child[VMDB_PATH_SIZE];
         VmdbSchemaRec *rec;
         if (VmdbUtil_ResolvePath(path, value, child) == 0 &&
             VmdbDb_FindSchemaNode(db, child, &rec) == 0) {
            err = 0;
         }
      }
      break;
   case VMDB_TYPE_BINARY:
      err = value == NULL || Base64_IsValidEncoding(value, strlen(value)) ? 0 : err;
      break;
   default:
      err = VMDB_E_INVALID_TYPE;
      break;
   }
   if (err != 0 && !quiet) {
      Warning("VmdbDbCheckDataType failed for path=%s and value=%s: (%d) %s\n", path,
              value != NULL ? kHiddenValue : "(null)", err, Vmdb_GetErrorText(err));
   }
   return err;
}

StrTree &
EntryTree(VmdbDb *db, int which)
{
   switch (which) {
   case 0: return db->tuples;
   default: return db->schema;
   }
}

void
BuildViews(VmdbDb *db)
{
   VmdbShared *s = db->shared;
   StrTree_View(&db->tuples, &db->pool, NULL, VmdbFreeTupleH, s->tupleTree);
   StrTree_View(&db->schema, &db->pool, NULL, VmdbFreeSchemaH, s->schemaTree);
   PathTree_View(&db->refs, &db->pool, NULL, VmdbFreeStrH, s->refTree);
   PathTree_View(&db->mounts, &db->pool, NULL, NULL, s->mountTable);
   StrTree_View(&db->cnxs, &db->pool, NULL, NULL, s->cnxTable);
}

/* Creates one tree in the pool and returns its body offset (0 on failure). */
uint32
MakeTree(VmdbDb *db)
{
   StrTree view;
   StrTree_View(&view, &db->pool, NULL, NULL, 0);
   return StrTree_Init(&view) ? VmdbOff(db, view.body) : 0;
}

void
DestroyTree(VmdbDb *db, uint32 body, StrTreeValueFreeMethod method)
{
   if (body != 0) {
      StrTree view;
      StrTree_View(&view, &db->pool, NULL, method, body);
      StrTree_Destroy(&view);
   }
}

void
FreeShared(VmdbDb *db, VmdbShared *s)
{
   PathIndex_Destroy(&db->pool, s->tupleIndex);
   PathIndex_Destroy(&db->pool, s->schemaIndex);
   s->tupleIndex = s->schemaIndex = 0;
   DestroyTree(db, s->tupleTree, VmdbFreeTupleH);
   DestroyTree(db, s->schemaTree, VmdbFreeSchemaH);
   DestroyTree(db, s->refTree, VmdbFreeStrH);
   DestroyTree(db, s->mountTable, NULL);
   DestroyTree(db, s->cnxTable, NULL);
   if (s->cbTree != 0) {
      VmdbCbDestroyTree(db, s->cbTree);
   }
   if (s->wqPool != 0) {
      VmdbWqPoolDestroy(db, s->wqPool);
   }
   MemPool_Free(&db->pool, VmdbPtr(db, s->name));
   MemPool_Free(&db->pool, s);
}

/*
 * The keys of a node's subtree: those from its path up to its subtree's end key
 * (VmdbUtil_SubtreeEndKey: the path with its last slash, or one added, made '0'). Every
 * key in the range begins with the path's first n bytes, so one strncmp places a key
 * below, in or past it, without the end key built. path must outlive the bounds.
 */
struct SubtreeBounds {
   const char *path = NULL;
   size_t len = 0;      // of path
   size_t n = 0;        // bytes the end key keeps of path
   bool slash = false;  // path[n - 1] == '/'

   void Set(const char *p, size_t l)
   {
      path = p;
      len = l;
      n = l < VMDB_PATH_SIZE ? l : VMDB_PATH_SIZE - 1;
      slash = n > 0 && p[n - 1] == '/';
   }
   /* Whether key is at or past the end key. */
   bool Past(const char *key) const
   {
      int r = strncmp(key, path, n);
      if (r != 0) {
         return r > 0;
      }
      return !slash && (unsigned char)key[n] >= '0';
   }
   /* The same for a key whose length is known. */
   bool Past(const char *key, size_t keyLen) const
   {
      int r = memcmp(key, path, keyLen < n ? keyLen : n);
      if (r != 0) {
         return r > 0;
      }
      if (keyLen < n) {
         return false;   // a proper prefix of the range's bytes sorts before them
      }
      return !slash && (unsigned char)key[n] >= '0';
   }
   /* -1: key sorts before path; 0: in the range; 1: at or past its end. */
   int Place(const char *key) const
   {
      int r = strncmp(key, path, n);
      if (r != 0) {
         return r < 0 ? -1 : 1;
      }
      if (n < len && strcmp(key, path) < 0) {
         return -1;
      }
      return slash || (unsigned char)key[n] < '0' ? 0 : 1;
   }
};

/* Subtree range [first, end) of a node path in a string tree. */
struct Range {
   StrTreeNode *first;
   SubtreeBounds bounds;
};

/* nodePath must outlive the range. */
Range
SubtreeRange(StrTree *t, const char *nodePath)
{
   Range r;
   r.bounds.Set(nodePath, strlen(nodePath));
   r.first = StrTree_LowerBound(t, nodePath);
   return r;
}

bool
InRange(StrTree *t, StrTreeNode *n, const Range &r)
{
   return n != NULL && !r.bounds.Past(StrTree_Key(t, n));
}

/* The node path of path (a final "/" added) in buf; false when too long. */
bool
NodePath(const char *path, char *buf)
{
   size_t len = strlen(path);
   if (len == 0 || len + (path[len - 1] != '/') > VMDB_MAX_PATH_LEN) {
      return false;
   }
   memcpy(buf, path, len);
   if (path[len - 1] != '/') {
      buf[len++] = '/';
   }
   buf[len] = '\0';
   return true;
}

} // namespace

/* ---- Value-free functions ------------------------------------------------------------ */

extern "C" void
VmdbFreeStrH(StrTree *view, uint32 value)
{
   MemPool_Free(&view->pool, MemPool_Ptr(&view->pool, value));
}

extern "C" void
VmdbFreeTupleH(StrTree *view, uint32 value)
{
   VmdbTuple *t = (VmdbTuple *)MemPool_Ptr(&view->pool, value);
   if (t != NULL) {
      MemPool_Free(&view->pool, MemPool_Ptr(&view->pool, t->value));
      MemPool_Free(&view->pool, t);
   }
}

static void
FreeSchemaRec(MemPool *pool, VmdbSchemaRec *rec)
{
   if (rec == NULL) {
      return;
   }
   MemPool_Free(pool, MemPool_Ptr(pool, rec->defaultValue));
   MemPool_Free(pool, MemPool_Ptr(pool, rec->xrefTarget));
   MemPool_Free(pool, MemPool_Ptr(pool, rec->derivSrc));
   MemPool_Free(pool, MemPool_Ptr(pool, rec->derivDst));
   uint32 *choices = (uint32 *)MemPool_Ptr(pool, rec->choices);
   if (choices != NULL) {
      for (int32 i = 0; i < rec->numChoices; i++) {
         MemPool_Free(pool, MemPool_Ptr(pool, choices[i]));
      }
      MemPool_Free(pool, choices);
   }
   MemPool_Free(pool, rec);
}

extern "C" void
VmdbFreeSchemaH(StrTree *view, uint32 value)
{
   FreeSchemaRec(&view->pool, (VmdbSchemaRec *)MemPool_Ptr(&view->pool, value));
}

/* ---- Allocation, references, teardown ------------------------------------------------ */

extern "C" size_t
VmdbDb_HandleSize(void)
{
   return sizeof(VmdbDb);
}

extern "C" void
VmdbDb_Attach(VmdbDb *db, const MemPool *pool, VmdbSecurityOps *ops, uint32 sharedOffset,
              Bool owns)
{
   new (db) VmdbDb();
   db->pool = *pool;
   db->secOps.store(ops);
   if (ops != NULL) {
      ops->AddRef(ops);
   }
   db->ownsRecord = owns;
   db->instance = 0;
   db->shared = (VmdbShared *)MemPool_Ptr(pool, sharedOffset);
   if (db->shared != NULL) {
      BuildViews(db);
      Vmdb_AddRefDb(db);
      db->instance = VmdbDb_NewInstanceId(db);
   }
}

extern "C" VmdbError
VmdbDb_AllocInPool(const MemPool *poolIn, const char *name, VmdbDb **out)
{
   MemPool pool = *poolIn;
   VmdbError err;
   *out = NULL;
   VmdbDb *db = (VmdbDb *)MemPool_Calloc(&pool, 1, sizeof *db);
   if (db == NULL) {
      return VMDB_E_NO_MEMORY;
   }
   VmdbDb_Attach(db, &pool, NULL, 0, TRUE);

   VmdbShared *s = (VmdbShared *)MemPool_Calloc(&pool, 1, sizeof *s);
   if (s == NULL) {
      MemPool_Free(&pool, db);
      return VMDB_E_NO_MEMORY;
   }
   s->tupleTree = MakeTree(db);
   s->schemaTree = MakeTree(db);
   s->refTree = MakeTree(db);
   s->mountTable = MakeTree(db);
   s->cnxTable = MakeTree(db);
   /* Without memory for an index the trees alone serve, only slower. */
   s->tupleIndex = PathIndex_Create(&pool);
   s->schemaIndex = PathIndex_Create(&pool);
   err = 0;
   if (s->tupleTree == 0 || s->schemaTree == 0 || s->refTree == 0 || s->mountTable == 0 ||
       s->cnxTable == 0 || VmdbCbInitTree(db, &s->cbTree) != 0 ||
       VmdbWqPoolCreate(db, name, &s->wqPool) != 0) {
      err = VMDB_E_NO_MEMORY;
   } else if (name != NULL) {
      s->name = VmdbOff(db, VmdbUtil_PoolStrdup(&pool, name));
      if (s->name == 0) {
         err = VMDB_E_NO_MEMORY;
      }
   }
   if (err == 0) {
      s->mode = VMDB_MODE_SYNC;
      s->refCount = 1;
      db->shared = s;
      BuildViews(db);
      if (!VmdbRecLock_Init(&s->lock)) {
         err = VMDB_E_FAIL;
         db->shared = NULL;
      }
   }
   if (err != 0) {
      FreeShared(db, s);
      MemPool_Free(&pool, db);
      return err;
   }

   VmdbSchemaNode root = {};
   root.accessFlags = VMDB_ACCESS_READ;
   root.type = VMDB_TYPE_NODE;
   err = VmdbAddSchema(db, "/", &root, FALSE);
   if (err >= 0) {
      err = VmdbDbDeclareBuiltinSchema(db);
   }
   if (err < 0) {
      VmdbRecLock_Destroy(&s->lock);
      db->shared = NULL;
      FreeShared(db, s);
      MemPool_Free(&pool, db);
      return err;
   }
   db->instance = VmdbDb_NewInstanceId(db);
   *out = db;
   return 0;
}

extern "C" VmdbError
Vmdb_AllocDb(VmdbDb **db)
{
   MemPool pool;
   MemPoolStdHeap_Init(&pool);
   return VmdbDb_AllocInPool(&pool, NULL, db);
}

extern "C" uint32
VmdbDb_GetSharedOffset(VmdbDb *db)
{
   return db->shared != NULL ? VmdbOff(db, db->shared) : 0;
}

extern "C" int32
Vmdb_AddRefDb(VmdbDb *db)
{
   return __atomic_add_fetch(&db->shared->refCount, 1, __ATOMIC_SEQ_CST);
}

extern "C" int32
Vmdb_ReleaseDb(VmdbDb *db)
{
   VmdbShared *s = db->shared;
   int32 count = __atomic_sub_fetch(&s->refCount, 1, __ATOMIC_SEQ_CST);
   if (count != 0) {
      return count;
   }
   __atomic_store_n(&s->refCount, 1, __ATOMIC_SEQ_CST);

   VmdbDbLock(db);
   VmdbSecurityOps *ops = db->secOps.exchange(NULL);
   VmdbRecLock_Unlock(&s->lock);
   if (ops != NULL) {
      ops->Lock(ops, FALSE);   // the outer lock VmdbDbLock took
      ops->Release(ops);
   }
   VmdbRecLock_Destroy(&s->lock);
   db->shared = NULL;
   FreeShared(db, s);
   if (db->ownsRecord) {
      MemPool pool = db->pool;
      db->~VmdbDb();
      memset((void *)db, 0, sizeof *db);
      MemPool_Free(&pool, db);
   }
   return 0;
}

extern "C" void
VmdbDb_Detach(VmdbDb *db)
{
   Bool owns = db->ownsRecord;
   db->ownsRecord = FALSE;
   if (db->shared == NULL || Vmdb_ReleaseDb(db) != 0) {
      /* The interface reference the attach took, with or without a shared state. */
      VmdbSecurityOps *ops = db->secOps.exchange(NULL);
      if (ops != NULL) {
         ops->Release(ops);
      }
      db->shared = NULL;
   }
   /* The handle's own views and caches go with it, whoever owns its storage. */
   MemPool pool = db->pool;
   db->~VmdbDb();
   if (owns) {
      MemPool_Free(&pool, db);
   }
}

extern "C" uint32
VmdbDb_NewInstanceId(VmdbDb *db)
{
   return (uint32)__atomic_fetch_add(&db->shared->instanceCounter, 1, __ATOMIC_SEQ_CST);
}

extern "C" MemPool *
VmdbDb_GetPool(VmdbDb *db)
{
   return &db->pool;
}

/* ---- Locking and settings ------------------------------------------------------------ */

extern "C" void
VmdbDbLock(VmdbDb *db)
{
   for (;;) {
      VmdbSecurityOps *ops = db->secOps.load();
      if (ops != NULL) {
         ops->Lock(ops, TRUE);
      }
      VmdbRecLock_Lock(&db->shared->lock);
      VmdbSecurityOps *now = db->secOps.load();
      if (now == ops) {
         return;
      }
      if (ops == NULL) {
         /* Installed meanwhile: take its outer lock first, as everybody else does. */
         VmdbRecLock_Unlock(&db->shared->lock);
         continue;
      }
      NOT_IMPLEMENTED();
   }
}

extern "C" void
VmdbDbUnlock(VmdbDb *db)
{
   VmdbRecLock_Unlock(&db->shared->lock);
   VmdbSecurityOps *ops = db->secOps.load();
   if (ops != NULL) {
      ops->Lock(ops, FALSE);
   }
}

extern "C" VmdbError
VmdbDb_SetSecurityOps(VmdbDb *db, VmdbSecurityOps *ops)
{
   VmdbSecurityOps *expected = NULL;
   if (ops == NULL) {
      NOT_IMPLEMENTED();
   }
   ops->AddRef(ops);
   if (!db->secOps.compare_exchange_strong(expected, ops)) {
      NOT_IMPLEMENTED();
   }
   return 0;
}

extern "C" VmdbSecurityOps *
VmdbDb_GetSecurityOps(VmdbDb *db)
{
   return db->secOps.load();
}

extern "C" void
Vmdb_SetDbMode(VmdbDb *db, int mode)
{
   db->shared->mode = mode;
}

extern "C" int
Vmdb_GetDbMode(VmdbDb *db)
{
   return db->shared->mode;
}

extern "C" void
VmdbDb_SetDebugLevel(VmdbDb *db, int level)
{
   Log("Debug level changing: Old: %d : New: %d\n", db->shared->debugLevel, level);
   db->shared->debugLevel = level;
}

extern "C" int
VmdbDb_GetDebugLevel(VmdbDb *db)
{
   return db->shared->debugLevel;
}

extern "C" void
VmdbDb_SetFailureHook(VmdbDb *db, VmdbFailureHook hook)
{
   db->shared->failureHook = hook;
}

uint64
VmdbDbNextIndex(VmdbDb *db)
{
   return ++db->shared->indexCounter;
}

/* ---- Schema store -------------------------------------------------------------------- */

/*
 * The indexed trees change only here: a node goes into or out of a tree and its index
 * together. An index that cannot grow is dropped, and its tree searched from then on.
 */
static StrTreeNode *
IndexedFind(const StrTree *tree, uint32 index, const char *key)
{
   return index != 0 ? PathIndex_Find(tree, index, key) : StrTree_Find(tree, key);
}

static StrTreeNode *
IndexedInsert(VmdbDb *db, StrTree *tree, uint32 *index, const char *key, uint32 value,
              const StrTreeNode *near = NULL, const VmdbOp *op = NULL)
{
   StrTreeNode *n = near != NULL ? StrTree_InsertNear(tree, key, value, near)
                                 : StrTree_Insert(tree, key, value);
   if (n != NULL && *index != 0 &&
       !(op != NULL && op->pathHashKnown ? PathIndex_AddHashed(tree, *index, n, op->pathHash)
                                         : PathIndex_Add(tree, *index, n))) {
      PathIndex_Destroy(&db->pool, *index);
      *index = 0;
   }
   return n;
}

static void
IndexedRemove(StrTree *tree, uint32 index, StrTreeNode *n)
{
   if (index != 0) {
      PathIndex_Remove(tree, index, n);
   }
   StrTree_Remove(tree, n);
}

VmdbSchemaRec *
VmdbDbFindSchemaExact(VmdbDb *db, const char *schemaPath)
{
   StrTreeNode *n = IndexedFind(&db->schema, db->shared->schemaIndex, schemaPath);
   return n != NULL ? (VmdbSchemaRec *)VmdbPtr(db, n->value) : NULL;
}

/* Whether a and b generalise to one path: equal but for the text of their array indices. */
static bool
SameGeneralised(const char *a, const char *b)
{
   for (;;) {
      const char *mark = strchr(a, '#');
      if (mark == NULL) {
         return strcmp(a, b) == 0;
      }
      size_t run = (size_t)(mark - a);
      if (strncmp(a, b, run) != 0 || b[run] != '#') {
         return false;
      }
      a = mark + 1;
      b += run + 1;
      if ((*a == '#') != (*b == '#')) {
         return false;
      }
      a = strchrnul(a, '/');
      b = strchrnul(b, '/');
   }
}

VmdbError
VmdbDb_FindSchemaNode(VmdbDb *db, const char *path, VmdbSchemaRec **node)
{
   if (db->lastSchemaNode != NULL && SameGeneralised(path, db->lastSchemaPath.c_str())) {
      *node = db->lastSchemaNode;
      return 0;
   }
   SchemaKey key(path);
   *node = key.Get() != NULL ? VmdbDbFindSchemaExact(db, key.Get()) : NULL;
   if (*node == NULL) {
      return VMDB_E_NOT_FOUND;
   }
   db->lastSchemaPath.assign(path);
   db->lastSchemaNode = *node;
   return 0;
}

extern "C" const VmdbSchemaRec *
VmdbDb_FindSchemaRec(VmdbDb *db, const char *path)
{
   VmdbDbLock(db);
   VmdbSchemaRec *node;
   if (VmdbDb_FindSchemaNode(db, path, &node) != 0) {
      node = NULL;
   }
   VmdbDbUnlock(db);
   return node;
}

VmdbTuple *
VmdbDbFindTuple(VmdbDb *db, const char *path)
{
   StrTreeNode *n = IndexedFind(&db->tuples, db->shared->tupleIndex, path);
   return n != NULL ? (VmdbTuple *)VmdbPtr(db, n->value) : NULL;
}

/* The tuple of an operation's path, by the hash its transaction found, if any. */
static VmdbTuple *
FindOpTuple(VmdbDb *db, const char *path, const VmdbOp *op)
{
   uint32 index = db->shared->tupleIndex;
   if (op == NULL || !op->pathHashKnown || index == 0) {
      return VmdbDbFindTuple(db, path);
   }
   StrTreeNode *n = PathIndex_FindHashed(&db->tuples, index, path, op->pathHash);
   return n != NULL ? (VmdbTuple *)VmdbPtr(db, n->value) : NULL;
}

VmdbTuple *
VmdbDbFindTupleFor(VmdbDb *db, const char *path, VmdbLookup *lookup)
{
   uint32 index = db->shared->tupleIndex;
   StrTreeNode *n = index != 0 ? PathIndex_FindHashed(&db->tuples, index, path,
                                                      VmdbLookupHash(lookup, path))
                               : StrTree_Find(&db->tuples, path);
   return n != NULL ? (VmdbTuple *)VmdbPtr(db, n->value) : NULL;
}

bool
VmdbDbEnumSpelling(VmdbDb *db, const VmdbSchemaRec *rec, const char *value,
                   std::string *spelling)
{
   if (rec->type != VMDB_TYPE_ENUM || value == NULL) {
      return false;
   }
   const uint32 *offs = (const uint32 *)VmdbPtr(db, rec->choices);
   for (int32 i = 0; i < rec->numChoices; i++) {
      const char *c = VmdbStr(db, offs[i]);
      if (c != NULL && strcasecmp(c, value) == 0) {
         spelling->assign(c);
         return true;
      }
   }
   return false;
}

/* Every set of a value is checked: the commonest types pass without the general view. */
static inline bool
VmdbDbCheckRecFast(const VmdbSchemaRec *rec, const char *value)
{
   return rec->type == VMDB_TYPE_STR ||
          (rec->type == VMDB_TYPE_BOOL && value != NULL && (value[0] == '0' || value[0] == '1') &&
           value[1] == '\0');
}

static inline VmdbError
CheckRec(VmdbDb *db, const VmdbSchemaRec *rec, const char *path, const char *value, bool quiet)
{
   if (VmdbDbCheckRecFast(rec, value)) {
      return 0;
   }
   RecChoices rc = {db, rec};
   NodeView n = {rec->type, VmdbStr(db, rec->xrefTarget), rec->numChoices, RecChoice, &rc};
   return CheckValue(db, n, path, value, quiet);
}

VmdbError
VmdbDbCheckRec(VmdbDb *db, const VmdbSchemaRec *rec, const char *path, const char *value)
{
   return CheckRec(db, rec, path, value, false);
}

extern "C" VmdbError
VmdbDbCheckRecQuiet(VmdbDb *db, const VmdbSchemaRec *rec, const char *path, const char *value)
{
   return CheckRec(db, rec, path, value, true);
}

extern "C" VmdbError
VmdbDbCheckDataType(VmdbDb *db, const VmdbSchemaNode *node, const char *path,
                    const char *value)
{
   NodeView n = {node->type, node->xrefTarget, node->numChoices, CallerChoice, node};
   return CheckValue(db, n, path, value);
}

static bool
SameAsStored(VmdbDb *db, const VmdbSchemaRec *rec, const VmdbSchemaNode *n,
             const char *target)
{
   if (rec->type != n->type || !StrEqualLoose(VmdbStr(db, rec->defaultValue), n->defaultValue) ||
       !StrEqualLoose(VmdbStr(db, rec->derivSrc), n->derivSrc) ||
       !StrEqualLoose(VmdbStr(db, rec->derivDst), n->derivDst) ||
       !StrEqualLoose(VmdbStr(db, rec->xrefTarget), target) ||
       rec->numChoices != (n->choices != NULL ? n->numChoices : 0)) {
      return false;
   }
   const uint32 *offs = (const uint32 *)VmdbPtr(db, rec->choices);
   for (int32 i = 0; i < rec->numChoices; i++) {
      if (!StrEqualLoose(VmdbStr(db, offs[i]), n->choices[i])) {
         return false;
      }
   }
   return true;
}

static VmdbSchemaRec *
CopyNode(VmdbDb *db, const VmdbSchemaNode *n, const char *target)
{
   MemPool *pool = &db->pool;
   VmdbSchemaRec *rec = (VmdbSchemaRec *)MemPool_Calloc(pool, 1, sizeof *rec);
   if (rec == NULL) {
      return NULL;
   }
   rec->accessFlags = n->accessFlags;
   rec->type = n->type;
   bool ok = true;
   auto copy = [&](const char *s) -> uint32 {
      if (s == NULL) {
         return 0;
      }
      char *c = VmdbUtil_PoolStrdup(pool, s);
      ok = ok && c != NULL;
      return MemPool_Off(pool, c);
   };
   rec->defaultValue = copy(n->defaultValue);
   rec->xrefTarget = copy(target);
   rec->derivSrc = copy(n->derivSrc);
   rec->derivDst = copy(n->derivDst);
   if (n->choices != NULL && n->numChoices > 0) {
      uint32 *offs = (uint32 *)MemPool_Calloc(pool, (size_t)n->numChoices, sizeof *offs);
      if (offs == NULL) {
         ok = false;
      } else {
         rec->choices = MemPool_Off(pool, offs);
         rec->numChoices = n->numChoices;
         for (int32 i = 0; i < n->numChoices; i++) {
            offs[i] = copy(n->choices[i]);
         }
      }
   }
   if (!ok) {
      FreeSchemaRec(pool, rec);
      return NULL;
   }
   return rec;
}

static VmdbError
AddSchemaLocked(VmdbDb *db, const char *path, const VmdbSchemaNode *node, Bool verify)
{
   char targetBuf[VMDB_PATH_SIZE];
   const char *target = NULL;

   if (node->type == VMDB_TYPE_XREF) {
      if (node->xrefTarget == NULL) {
         return VMDB_E_INVALID_ARG;
      }
      target = node->xrefTarget;
      if (target[0] == '/') {
         target = VmdbUtil_MakeRelativeKeepLeaf(target, path, targetBuf);
         if (target == NULL) {
            return VMDB_E_BAD_PATH;
         }
      } else {
         if (strlen(target) > VMDB_MAX_PATH_LEN) {
            return VMDB_E_BAD_PATH;
         }
         strcpy(targetBuf, target);
         target = targetBuf;
      }
      size_t len = strlen(targetBuf);
      if (target == targetBuf && len > 0 && targetBuf[len - 1] == '/') {
         targetBuf[len - 1] = '\0';
      }
   }

   VmdbSchemaRec *existing = VmdbDbFindSchemaExact(db, path);
   if (existing != NULL) {
      if (!SameAsStored(db, existing, node, target)) {
         return VMDB_E_SCHEMA_MISMATCH;
      }
      return verify ? 0 : VMDB_S_FALSE;
   }
   if (verify) {
      return VMDB_E_NOT_FOUND;
   }
   VmdbSchemaRec *parentRec = NULL;
   if (strcmp(path, "/") != 0) {
      char parent[VMDB_PATH_SIZE];
      if (VmdbUtil_GetParentPath(path, parent) != 0 ||
          (parentRec = VmdbDbFindSchemaExact(db, parent)) == NULL) {
         return VMDB_E_NOT_FOUND;
      }
   }

   VmdbSchemaRec *rec = CopyNode(db, node, target);
   if (rec == NULL) {
      return VMDB_E_NO_MEMORY;
   }
   rec->belowOneof = parentRec != NULL &&
                     (parentRec->belowOneof || parentRec->type == VMDB_TYPE_ONEOF);
   rec->belowXref = parentRec != NULL &&
                    (parentRec->belowXref || parentRec->type == VMDB_TYPE_XREF);
   /* A node without a default has none to check (only an interior node must have none). */
   VmdbError err = 0;
   if (rec->defaultValue != 0 || rec->type == VMDB_TYPE_NODE || rec->type > VMDB_TYPE_BINARY ||
       rec->type < 0) {
      err = VmdbDbCheckRec(db, rec, path, VmdbStr(db, rec->defaultValue));
   }
   if (err != 0) {
      FreeSchemaRec(&db->pool, rec);
      return err;
   }
   StrTreeNode *sn = IndexedInsert(db, &db->schema, &db->shared->schemaIndex, path,
                                   VmdbOff(db, rec));
   if (sn == NULL) {
      FreeSchemaRec(&db->pool, rec);
      return VMDB_E_NO_MEMORY;
   }
   if (rec->type == VMDB_TYPE_XREF) {
      uint32 copy = 0;
      if (VmdbUtil_HasNoArrayLevel(target)) {
         copy = VmdbOff(db, VmdbUtil_PoolStrdup(&db->pool, target));
      }
      if ((copy == 0 && VmdbUtil_HasNoArrayLevel(target)) ||
          PathTree_Insert(&db->refs, path, copy) == NULL) {
         MemPool_Free(&db->pool, VmdbPtr(db, copy));
         db->lastSchemaNode = NULL;
         IndexedRemove(&db->schema, db->shared->schemaIndex, sn);
         return VMDB_E_NO_MEMORY;
      }
   }
   VmdbCnxNoteSchema(db, path);
   return 0;
}

extern "C" VmdbError
VmdbAddSchema(VmdbDb *db, const char *path, const VmdbSchemaNode *node, Bool verify)
{
   size_t len = path != NULL ? strlen(path) : 0;
   if (len == 0 || path[0] != '/' || path[len - 1] != '/' || node == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   VmdbDbLock(db);
   VmdbError err = len > VMDB_MAX_PATH_LEN ? VMDB_E_BAD_PATH
                                            : AddSchemaLocked(db, path, node, verify);
   VmdbDbUnlock(db);
   if (err < 0) {
      Log("VmdbAddSchema failed: path: %s\n", path);
   }
   return err;
}

extern "C" VmdbError
VmdbDb_DeclareSchemaNode(VmdbDb *db, const char *path, const VmdbSchemaNode *node)
{
   return VmdbAddSchema(db, path, node, FALSE);
}

extern "C" VmdbError
VmdbDb_VerifySchemaNode(VmdbDb *db, const char *path, const VmdbSchemaNode *node)
{
   return VmdbAddSchema(db, path, node, TRUE);
}

extern "C" VmdbError
VmdbDb_GetSchemaNode(VmdbDb *db, const char *path, VmdbSchemaNode *copy)
{
   memset(copy, 0, sizeof *copy);
   VmdbDbLock(db);
   VmdbSchemaRec *rec;
   VmdbError err = VmdbDb_FindSchemaNode(db, path, &rec);
   if (err == 0) {
      MemPool *pool = &db->pool;
      bool ok = true;
      auto dup = [&](uint32 off) -> char * {
         if (off == 0) {
            return NULL;
         }
         char *c = VmdbUtil_PoolStrdup(pool, VmdbStr(db, off));
         ok = ok && c != NULL;
         return c;
      };
      copy->accessFlags = rec->accessFlags;
      copy->type = rec->type;
      copy->defaultValue = dup(rec->defaultValue);
      copy->xrefTarget = dup(rec->xrefTarget);
      copy->derivSrc = dup(rec->derivSrc);
      copy->derivDst = dup(rec->derivDst);
      if (rec->numChoices > 0) {
         copy->choices =
            (char **)MemPool_CallocAligned(pool, (size_t)rec->numChoices * sizeof(char *));
         if (copy->choices == NULL) {
            ok = false;
         } else {
            copy->numChoices = rec->numChoices;
            const uint32 *offs = (const uint32 *)VmdbPtr(db, rec->choices);
            for (int32 i = 0; i < rec->numChoices; i++) {
               copy->choices[i] = dup(offs[i]);
            }
         }
      }
      if (!ok) {
         VmdbDb_ClearSchemaNodeCopy(db, copy);
         err = VMDB_E_NO_MEMORY;
      }
   }
   VmdbDbUnlock(db);
   return err;
}

extern "C" VmdbError
VmdbDb_GetSchemaType(VmdbDb *db, const char *path, int32 *type)
{
   VmdbDbLock(db);
   VmdbSchemaRec *rec;
   VmdbError err = VmdbDb_FindSchemaNode(db, path, &rec);
   if (err == 0) {
      *type = rec->type;
   }
   VmdbDbUnlock(db);
   return err;
}

extern "C" void
VmdbDb_ClearSchemaNodeCopy(VmdbDb *db, VmdbSchemaNode *copy)
{
   MemPool *pool = &db->pool;
   MemPool_Free(pool, copy->defaultValue);
   MemPool_Free(pool, copy->xrefTarget);
   MemPool_Free(pool, copy->derivSrc);
   MemPool_Free(pool, copy->derivDst);
   if (copy->choices != NULL) {
      for (int32 i = 0; i < copy->numChoices; i++) {
         MemPool_Free(pool, copy->choices[i]);
      }
      MemPool_FreeAligned(pool, copy->choices);
   }
   memset(copy, 0, sizeof *copy);
}

extern "C" VmdbError
VmdbDb_CheckAccess(VmdbDb *db, const char *path, int32 mask)
{
   VmdbDbLock(db);
   VmdbSchemaRec *rec;
   VmdbError err = VmdbDb_FindSchemaNode(db, path, &rec);
   if (err == 0 && (rec->accessFlags & mask) == 0) {
      err = VMDB_E_ACCESS_DENIED;
   }
   VmdbDbUnlock(db);
   return err;
}

extern "C" Bool
Vmdb_IsSchemaPath(VmdbDb *db, const char *path)
{
   VmdbDbLock(db);
   VmdbSchemaRec *rec;
   Bool found = path != NULL && VmdbDb_FindSchemaNode(db, path, &rec) == 0;
   VmdbDbUnlock(db);
   return found;
}

extern "C" VmdbError
VmdbDb_Enumerate(VmdbDb *db, const char *path, Bool schema, VmdbDbEnumFn fn, void *data)
{
   char node[VMDB_PATH_SIZE];
   if (path == NULL || fn == NULL || !NodePath(path, node)) {
      return VMDB_E_INVALID_ARG;
   }
   VmdbError err = 0;
   VmdbDbLock(db);
   StrTree *t = &EntryTree(db, schema ? 1 : 0);
   Range r = SubtreeRange(t, node);
   /* Walk by key, so that callbacks may add entries (even inside the range). */
   StrTreeNode *n = r.first;
   while (InRange(t, n, r)) {
      std::string key = StrTree_Key(t, n);
      err = fn(data, node, key.c_str(), VmdbPtr(db, n->value));
      if (err < 0) {
         break;
      }
      err = 0;
      n = StrTree_UpperBound(t, key.c_str());
   }
   VmdbDbUnlock(db);
   return err;
}

extern "C" int32
VmdbDb_CountEntries(VmdbDb *db, const char *path, Bool schema)
{
   char node[VMDB_PATH_SIZE];
   if (path == NULL || !NodePath(path, node)) {
      return 0;
   }
   int32 count = 0;
   VmdbDbLock(db);
   StrTree *t = &EntryTree(db, schema ? 1 : 0);
   if (strcmp(node, "/") == 0) {
      count = StrTree_Count(t);
   } else {
      Range r = SubtreeRange(t, node);
      for (StrTreeNode *n = r.first; InRange(t, n, r); n = StrTree_Next(t, n)) {
         count++;
      }
   }
   VmdbDbUnlock(db);
   return count;
}

extern "C" void
VmdbDb_SetSchemaFlags(VmdbDb *db, const char *path, int32 flags)
{
   char node[VMDB_PATH_SIZE];
   if (path == NULL || !NodePath(path, node)) {
      return;
   }
   VmdbDbLock(db);
   Range r = SubtreeRange(&db->schema, node);
   for (StrTreeNode *n = r.first; InRange(&db->schema, n, r);
        n = StrTree_Next(&db->schema, n)) {
      ((VmdbSchemaRec *)VmdbPtr(db, n->value))->accessFlags = flags;
   }
   VmdbDbUnlock(db);
}

extern "C" VmdbError
VmdbDb_DeriveSchema(VmdbDb *db, const char *dst, const char *srcRel)
{
   char dstRoot[VMDB_PATH_SIZE], srcRoot[VMDB_PATH_SIZE];
   if (VmdbUtil_ResolvePath(dst, "", dstRoot) != 0 ||
       VmdbUtil_ResolvePath(dstRoot, srcRel, srcRoot) != 0) {
      return VMDB_E_BAD_PATH;
   }
   VmdbError err = 0;
   VmdbDbLock(db);
   /* Only what the source holds now is copied, even when the copy lands inside it. */
   std::vector<std::pair<std::string, VmdbSchemaRec *>> source;
   Range r = SubtreeRange(&db->schema, srcRoot);
   for (StrTreeNode *n = r.first; InRange(&db->schema, n, r);
        n = StrTree_Next(&db->schema, n)) {
      source.emplace_back(StrTree_Key(&db->schema, n), (VmdbSchemaRec *)VmdbPtr(db, n->value));
   }
   for (auto &entry : source) {
      const char *key = entry.first.c_str();
      const VmdbSchemaRec *rec = entry.second;
      char rel[VMDB_PATH_SIZE], newPath[VMDB_PATH_SIZE], target[VMDB_PATH_SIZE];
      char dsrc[VMDB_PATH_SIZE], ddst[VMDB_PATH_SIZE];
      if (VmdbUtil_MakeRelativePath(key, srcRoot, rel) != 0 ||
          VmdbUtil_ResolvePath(dstRoot, rel, newPath) != 0 ||
          VmdbUtil_MakeRelativePath(srcRoot, newPath, dsrc) != 0 ||
          VmdbUtil_MakeRelativePath(dstRoot, newPath, ddst) != 0) {
         err = VMDB_E_BAD_PATH;
         break;
      }
      VmdbSchemaNode copy = {};
      copy.accessFlags = rec->accessFlags;
      copy.type = rec->type;
      copy.defaultValue = (char *)VmdbStr(db, rec->defaultValue);
      if (rec->xrefTarget != 0) {
         if (VmdbUtil_ResolvePath(key, VmdbStr(db, rec->xrefTarget), target) != 0) {
            err = VMDB_E_BAD_PATH;
            break;
         }
         copy.xrefTarget = target;
      }
      std::vector<char *> choices;
      const uint32 *offs = (const uint32 *)VmdbPtr(db, rec->choices);
      for (int32 i = 0; i < rec->numChoices; i++) {
         choices.push_back((char *)VmdbStr(db, offs[i]));
      }
      copy.choices = choices.empty() ? NULL : choices.data();
      copy.numChoices = (int32)choices.size();
      copy.derivSrc = dsrc;
      copy.derivDst = ddst;
      err = VmdbAddSchema(db, newPath, &copy, FALSE);
      if (err < 0) {
         break;
      }
      err = 0;
   }
   VmdbDbUnlock(db);
   return err;
}

/* ---- Tuples and commit --------------------------------------------------------------- */

/*
 * Where the last removal of an array element left the tuple tree: the first tuple at or
 * after the end of its range (NULL: none), while nothing else changed the tree. A
 * commit lists the removed elements in path order, so the next one's range begins at or
 * a few tuples after it.
 */
struct ElementCursor {
   bool valid = false;
   StrTreeNode *next = NULL;
   SubtreeBounds last;   // the range removed last; its path outlives the commit's walk
   /* The tuple the commit made last, while it removed none since: its sets come in path
    * order, so the next new tuple goes in right after it. */
   StrTreeNode *lastNew = NULL;
};

/*
 * The first tuple of range r that is not below it, from the cursor when it stands at or
 * before r's path; *inside tells whether it is in r, when the search placed it (-1 when
 * it did not).
 */
static StrTreeNode *
FirstNotBelow(StrTree *t, const SubtreeBounds &r, const ElementCursor *cursor, int *inside)
{
   *inside = -1;
   if (cursor != NULL && cursor->valid && cursor->last.Past(r.path, r.len)) {
      StrTreeNode *n = cursor->next;
      for (int steps = 0; steps < 8; steps++) {
         if (n == NULL) {
            return n;
         }
         int place = r.Place(StrTree_Key(t, n));
         if (place >= 0) {
            *inside = place == 0;
            return n;
         }
         n = StrTree_Next(t, n);
      }
   }
   return StrTree_LowerBound(t, r.path);
}

/* A set's or a kept unset's new value and version in its tuple. */
static inline VmdbError
StoreValue(VmdbDb *db, VmdbTuple *tuple, int kind, uint64 version, const char *value)
{
   const char *held = VmdbStr(db, tuple->value);
   if (held != NULL && value != NULL && strcmp(held, value) == 0) {
      /* A read of a file sets most values to what they are: the copy stays. */
   } else {
      uint32 copy = 0;
      if (value != NULL && value[0] != '\0') {
         copy = VmdbOff(db, VmdbUtil_PoolStrdup(&db->pool, value));
         if (copy == 0) {
            return VMDB_E_NO_MEMORY;
         }
      }
      MemPool_Free(&db->pool, VmdbPtr(db, tuple->value));
      tuple->value = copy;
   }
   tuple->version = version;
   tuple->hasValue = kind == VMDB_OP_SET;
   return 0;
}

/*
 * One tuple update. known, when not NULL, is the path's tuple as the commit found it
 * under the same lock; *removed tells the caller that tuples went away, after which
 * tuples found earlier may be gone too.
 */
static VmdbError
SetTuple(VmdbDb *db, int kind, const char *path, uint64 version, const char *value,
         VmdbTuple *known, uint32 schemaHint, bool *removed, ElementCursor *cursor = NULL,
         const VmdbOp *op = NULL)
{
   if (kind == VMDB_OP_GET) {
      return VMDB_S_FALSE;
   }
   StrTree *t = &db->tuples;
   size_t len = 0;
   bool element = false;
   if (kind == VMDB_OP_UNSET && version != 0 && path != NULL) {
      len = strlen(path);
      element = (op != NULL && op->elementUnset) || VmdbUtil_IsArrayLeafLen(path, len);
   }
   if (cursor != NULL && !element) {
      cursor->valid = false;   // the tree may change anywhere
   }
   if (cursor != NULL && kind == VMDB_OP_UNSET) {
      cursor->lastNew = NULL;   // it may remove that tuple
   }
   if (element) {
      /* The range is walked anyway: its end is where the walk leaves it. */
      SubtreeBounds r;
      r.Set(path, len);
      int inside;
      StrTreeNode *n = FirstNotBelow(t, r, cursor, &inside);
      /*
       * A tuple the same commit sets again stays in the tree (removing it and inserting
       * it anew was most of an element's rewrite): it is left as a new one would be,
       * and the set below gives it its value and version.
       */
      uint32 index = db->shared->tupleIndex;
      StrTreeNode *run = n;
      bool freed = false;
      while (n != NULL && (inside >= 0 ? inside : !r.Past(StrTree_Key(t, n)))) {
         inside = -1;
         StrTreeNode *next = StrTree_Next(t, n);
         VmdbTuple *tuple = (VmdbTuple *)VmdbPtr(db, n->value);
         if (tuple->keep) {
            /* Its value stays for the set to compare: the same one is not copied again. */
            if (run != n) {
               StrTree_RemoveRange(t, run, n);
            }
            tuple->version = 0;
            tuple->hasValue = 0;
            tuple->access[0] = tuple->access[1] = 0;
            run = next;
         } else {
            if (index != 0) {
               PathIndex_Remove(t, index, n);
            }
            freed = true;
         }
         n = next;
      }
      if (freed) {   // hints to kept tuples hold
         *removed = true;
         db->shared->tupleGen++;
      }
      if (run != n) {
         StrTree_RemoveRange(t, run, n);
      }
      if (cursor != NULL) {
         cursor->valid = true;
         cursor->next = n;
         cursor->last = r;
      }
      return 0;
   }
   if (kind == VMDB_OP_UNSET && version == 0) {
      /* Tuples that keep their value stay where they are: their hints hold. */
      bool freed = false;
      Range r = SubtreeRange(t, path);
      StrTreeNode *n = r.first;
      while (InRange(t, n, r)) {
         StrTreeNode *next = StrTree_Next(t, n);
         VmdbTuple *tuple = (VmdbTuple *)VmdbPtr(db, n->value);
         if (tuple->hasValue) {
            tuple->version = 0;
         } else if (tuple->keep) {
            tuple->access[0] = tuple->access[1] = 0;   // as the new tuple the set makes
         } else {
            IndexedRemove(t, db->shared->tupleIndex, n);
            freed = true;
         }
         n = next;
      }
      if (freed) {
         *removed = true;
         db->shared->tupleGen++;
      }
      return 0;
   }

   VmdbTuple *tuple = known;
   if (tuple == NULL) {
      tuple = FindOpTuple(db, path, op);
   }
   if (tuple == NULL) {
      tuple = (VmdbTuple *)MemPool_Calloc(&db->pool, 1, sizeof *tuple);
      if (tuple == NULL) {
         return VMDB_E_NO_MEMORY;
      }
      VmdbSchemaRec *rec;
      if (schemaHint != 0) {
         tuple->schema = schemaHint;   // the node the transaction found for path
      } else if (VmdbDb_FindSchemaNode(db, path, &rec) == 0) {
         tuple->schema = VmdbOff(db, rec);
      }
      StrTreeNode *n = IndexedInsert(db, t, &db->shared->tupleIndex, path, VmdbOff(db, tuple),
                                     cursor != NULL ? cursor->lastNew : NULL, op);
      if (n == NULL) {
         MemPool_Free(&db->pool, tuple);
         return VMDB_E_NO_MEMORY;
      }
      db->shared->tupleInserts++;
      if (cursor != NULL) {
         cursor->lastNew = n;
      }
   }
   return StoreValue(db, tuple, kind, version, value);
}

extern "C" VmdbError
VmdbDb_SetTuple(VmdbDb *db, int kind, const char *path, uint64 version, const char *value)
{
   bool removed = false;
   return SetTuple(db, kind, path, version, value, NULL, 0, &removed);
}

void
VmdbOpsFillPointers(VmdbDb *db, VmdbOp *ops)
{
   for (VmdbOp *op = ops; op != NULL; op = op->next) {
      op->next = (VmdbOp *)VmdbPtr(db, op->nextOff);
      op->path = VmdbStr(db, op->pathOff);
      op->value = VmdbStr(db, op->valueOff);
   }
}

#define FOR_OPS(db, op, ops) \
   for (VmdbOp *op = (ops); op != NULL; op = (VmdbOp *)VmdbPtr(db, op->nextOff))

extern "C" void
VmdbDb_ScheduleDelivery(VmdbDb *db, VmdbCtxState *state)
{
   if (state->pollReg != 0) {
      VmdbWqPoolSignal(db, state->pollReg);
   }
}

/* The callbacks of ops whose pointers are filled. */
static VmdbError
DispatchFilled(VmdbDb *db, VmdbOp *ops, VmdbCtxState *committer)
{
   VmdbError err = 0;
   if (db->shared->cbTree != 0) {
      err = VmdbCbDispatchList(db, ops, committer);
   }
   for (VmdbCtxState *s = (VmdbCtxState *)VmdbPtr(db, db->shared->ctxList); s != NULL;
        s = (VmdbCtxState *)VmdbPtr(db, s->next)) {
      if (!s->scheduled && (s->cbPending || s->waiting)) {
         s->cbPending = 0;
         s->scheduled = 1;
         VmdbDb_ScheduleDelivery(db, s);
      }
   }
   return err < 0 ? err : 0;
}

extern "C" VmdbError
VmdbDb_DispatchCallbacks(VmdbDb *db, VmdbOp *ops, VmdbCtxState *committer)
{
   VmdbOpsFillPointers(db, ops);
   return DispatchFilled(db, ops, committer);
}

/*
 * Tuples a commit found for its operations, in list order (NULL: none or not looked up),
 * each tagged when its operation is a set, so that marking the tuples the commit sets
 * walks this array instead of the operation records again.
 */
class TupleCache {
public:
   TupleCache() = default;
   TupleCache(const TupleCache &) = delete;
   TupleCache &operator=(const TupleCache &) = delete;

   void Add(VmdbTuple *t, bool set)
   {
      uintptr_t v = (uintptr_t)t | (t != NULL && set ? kSet : 0);
      if (n_ < kInline) {
         inline_[n_] = v;
      } else {
         if (n_ == kInline) {
            more_.assign(inline_, inline_ + kInline);
         }
         more_.push_back(v);
         at_ = more_.data();
      }
      n_++;
   }
   /* Read once per operation by every pass of a commit: one load. */
   VmdbTuple *At(size_t i) const { return i < n_ ? (VmdbTuple *)(at_[i] & ~kSet) : NULL; }
   /* The operation at i is no longer applied as a set. */
   void Untag(size_t i)
   {
      if (i < n_) {
         at_[i] &= ~kSet;
      }
   }
   /* keep on every tuple of a set (marked tuples are never freed by the commit); whether
    * there was one. */
   bool MarkSets(uint8 keep) const
   {
      bool any = false;
      for (size_t i = 0; i < n_; i++) {
         if ((at_[i] & kSet) != 0) {
            ((VmdbTuple *)(at_[i] & ~kSet))->keep = keep;
            any = true;
         }
      }
      return any;
   }

private:
   static const uintptr_t kSet = 1;   // tuples are at least 8-aligned in the pool
   static const size_t kInline = 16;
   uintptr_t inline_[kInline];
   std::vector<uintptr_t> more_;
   uintptr_t *at_ = inline_;
   size_t n_ = 0;
};

static VmdbError
ApplyOps(VmdbDb *db, VmdbOp *ops, VmdbCtxState *committer, const TupleCache *cache)
{
   VmdbError err = 0;
   bool removed = false;
   size_t i = 0;
   VmdbDbLock(db);
   /*
    * Tuples this commit sets are marked, so that an unset earlier in it (an element's,
    * before the values below it are set again) leaves them in place; marked tuples are
    * never freed by the commit, so their cached pointers hold throughout.
    */
   bool marked = cache != NULL && cache->MarkSets(1);
   ElementCursor cursor;
   /* The pass fills the pointers the callbacks read, while each operation is at hand. */
   for (VmdbOp *op = ops; op != NULL; op = op->next) {
      op->next = (VmdbOp *)VmdbPtr(db, op->nextOff);
      op->path = VmdbStr(db, op->pathOff);
      op->value = VmdbStr(db, op->valueOff);
      if ((op->kind == VMDB_OP_SET || op->kind == VMDB_OP_UNSET) && !op->skip) {
         VmdbTuple *known = cache != NULL ? cache->At(i) : NULL;
         if (removed && (known == NULL || op->kind != VMDB_OP_SET)) {
            known = NULL;   // may be gone: only the marked ones are sure to stay
         }
         if (known != NULL && op->kind == VMDB_OP_SET) {
            cursor.valid = false;   // as SetTuple leaves it for a set
            err = StoreValue(db, known, VMDB_OP_SET, op->version, op->value);
         } else {
            err = SetTuple(db, op->kind, op->path, op->version, op->value, known,
                           op->schemaHint, &removed, &cursor, op);
         }
         if (err != 0) {
            break;
         }
      }
      i++;
   }
   if (marked) {
      cache->MarkSets(0);
   }
   if (err == 0) {
      err = DispatchFilled(db, ops, committer);
   }
   VmdbDbUnlock(db);
   return err;
}

extern "C" VmdbError
VmdbDb_ApplyOps(VmdbDb *db, VmdbOp *ops, VmdbCtxState *committer)
{
   return ApplyOps(db, ops, committer, NULL);
}

/* Whether op's data is stale; *found gets its tuple (NULL: none). */
static VmdbError
StaleOne(VmdbDb *db, VmdbOp *ops, VmdbOp *op, VmdbTuple **found)
{
   const char *path = VmdbStr(db, op->pathOff);
   VmdbTuple *t;
   if (op->tupleHint != 0 && op->tupleHintGen == db->shared->tupleGen) {
      t = (VmdbTuple *)VmdbPtr(db, op->tupleHint);   // still there: none was freed
   } else if (op->tupleHint == 0 && op->noTupleSince == db->shared->tupleInserts + 1) {
      t = NULL;   // none was made since the transaction saw none
   } else {
      t = FindOpTuple(db, path, op);
   }
   *found = t;
   if (t != NULL) {
      if (op->version != t->version + 1) {
         const char *cur = t->hasValue ? kHiddenValue : "_UNSET_";
         if (op->kind == VMDB_OP_UNSET) {
            Warning("[Vmdb_Unset] Stale data for path: %s (current value '%s') "
                    "[%d->%d]\n", path, cur, (int)(uint32)t->version,
                    (int)(uint32)op->version);
         } else {
            Warning("%s Stale data for path: %s (current value '%s' -> new value "
                    "'%s') [%d->%d]\n", KindTag(op->kind), path, cur,
                    op->valueOff != 0 ? kHiddenValue : "(null)",
                    (int)(uint32)t->version, (int)(uint32)op->version);
         }
         return VMDB_E_STALE_DATA;
      }
      return 0;
   }
   if (op->version != 1) {
      FOR_OPS(db, o, ops) {
         Warning("%d %s = %s [%d]\n", o->kind, VmdbStr(db, o->pathOff),
                 o->valueOff != 0 ? kHiddenValue : "(null)", (int)(uint32)o->version);
      }
      if (op->kind == VMDB_OP_UNSET) {
         Warning("[Vmdb_Unset] Stale data for path: %s (current value unset) [0->%d]\n",
                 path, (int)(uint32)op->version);
      } else {
         Warning("%s Stale data for path: %s (current value is unset -> new value "
                 "'%s') [0->%d]\n", KindTag(op->kind), path,
                 op->valueOff != 0 ? kHiddenValue : "(null)", (int)(uint32)op->version);
      }
      return VMDB_E_STALE_DATA;
   }
   VmdbSchemaRec *rec = (VmdbSchemaRec *)VmdbPtr(db, op->schemaHint);
   if (rec == NULL && VmdbDb_FindSchemaNode(db, path, &rec) != 0) {
      VmdbOpsFillPointers(db, op);
      VmdbOp one = *op;
      WarnUnknownPath(&one);
      return VMDB_E_NOT_FOUND;
   }
   return 0;
}

/* The schema node the checks take for op (t: its tuple, if known); NULL: to be searched. */
static inline VmdbSchemaRec *
KnownRec(VmdbDb *db, const VmdbOp *op, const VmdbTuple *t)
{
   VmdbSchemaRec *rec = t != NULL ? (VmdbSchemaRec *)VmdbPtr(db, t->schema) : NULL;
   if (rec == NULL) {
      rec = (VmdbSchemaRec *)VmdbPtr(db, op->schemaHint);   // nodes are never removed
   }
   return rec;
}

/*
 * Whether CheckOne passes op without a search, a warning or a change to op: the stale
 * checks' walk does these checks as it goes, and leaves the others, from the first of
 * them on, to a walk of their own after it, so that no warning of theirs precedes a
 * stale operation's, which wins.
 */
static inline bool
PassesQuietly(VmdbDb *db, const VmdbOp *op, const VmdbTuple *t, bool fromPublisher)
{
   const VmdbSchemaRec *rec = KnownRec(db, op, t);
   if (rec == NULL || (fromPublisher && (rec->accessFlags & (1 << op->kind)) == 0)) {
      return false;
   }
   return op->kind != VMDB_OP_SET || VmdbDbCheckRecFast(rec, VmdbStr(db, op->valueOff));
}

/* The schema and access checks of one operation; index is its place in cache. */
static VmdbError
CheckOne(VmdbDb *db, VmdbOp *op, VmdbTuple *t, VmdbCnx *cnx, bool fromPublisher,
         TupleCache *cache, size_t index)
{
   const char *path = VmdbStr(db, op->pathOff);
   VmdbSchemaRec *rec = KnownRec(db, op, t);
   if (rec != NULL || VmdbDb_FindSchemaNode(db, path, &rec) == 0) {
      if (fromPublisher && (rec->accessFlags & (1 << op->kind)) == 0) {
         Warning("Attempt to violate field protection bit: %s\n", path);
         return VMDB_E_ACCESS_DENIED;
      }
      if (op->kind == VMDB_OP_SET) {
         VmdbError err = VmdbDbCheckRec(db, rec, path, VmdbStr(db, op->valueOff));
         if (err != 0) {
            return err;
         }
      }
   } else if (cnx != NULL && (VmdbCnxFlags(db, cnx) & 1) != 0) {
      op->skip = 1;
      cache->Untag(index);
   } else {
      VmdbOpsFillPointers(db, op);
      VmdbOp one = *op;
      WarnUnknownPath(&one);
      return VMDB_E_NOT_FOUND;
   }
   return 0;
}

static VmdbError
CommitLocked(VmdbDb *db, VmdbOp *ops, VmdbCtx *ctx, VmdbCnx *cnx, Bool queued,
             Bool *applied, VmdbCnx **remoteOut)
{
   VmdbError err;
   if (cnx != NULL && !VmdbCnxIsRegistered(db, cnx)) {
      return VMDB_E_PIPE_BROKEN;
   }

   /* Every operation must fall under the same mount (or none). */
   StrTreeNode *mount = NULL;
   bool first = true;
   const char *firstPath = NULL;
   FOR_OPS(db, op, PathTree_Count(&db->mounts) > 0 ? ops : NULL) {   // none: all local
      const char *path = VmdbStr(db, op->pathOff);
      StrTreeNode *m = PathTree_Find(&db->mounts, path);
      if (m != NULL && strlen(PathTree_Key(&db->mounts, m)) > strlen(path)) {
         m = NULL;   // a mount below the path does not serve it
      }
      if (first) {
         mount = m;
         firstPath = path;
         first = false;
      } else if (m != mount) {
         Warning("Distributed commit between %s and %s\n", firstPath, path);
         return VMDB_E_DISTRIBUTED_COMMIT;
      }
   }
   VmdbCnx *remote = NULL;
   if (mount != NULL) {
      VmdbCnx *served = (VmdbCnx *)VmdbPtr(db, mount->value);
      if (served != cnx) {
         remote = served;
         VmdbCnxAddRef(db, remote);
         *remoteOut = remote;
      }
   }
   bool fromPublisher = cnx != NULL && VmdbCnxMode(db, cnx) == 1;

   /*
    * The stale checks see every operation before any other check: a stale one wins over
    * any other fault. Their walk does the other checks that pass quietly as it goes.
    */
   TupleCache cache;
   bool cached = false;
   VmdbOp *checkFrom = ops;   // the first operation whose checks are left to do
   size_t index = 0;
   if (remote == NULL && (cnx == NULL || fromPublisher)) {
      checkFrom = NULL;
      size_t i = 0;
      FOR_OPS(db, op, ops) {
         VmdbTuple *t;
         err = StaleOne(db, ops, op, &t);
         if (err != 0) {
            return err;
         }
         cache.Add(t, op->kind == VMDB_OP_SET && !op->skip);
         if (checkFrom == NULL && !PassesQuietly(db, op, t, fromPublisher)) {
            checkFrom = op;
            index = i;
         }
         i++;
      }
      cached = true;
   }

   for (VmdbOp *op = checkFrom; op != NULL; op = (VmdbOp *)VmdbPtr(db, op->nextOff)) {
      err = CheckOne(db, op, cached ? cache.At(index) : NULL, cnx, fromPublisher, &cache,
                     index);
      if (err != 0) {
         return err;
      }
      index++;
   }

   if (ctx != NULL) {
      err = VmdbCtxCheckAccessList(ctx, ops);
      if (err == VMDB_E_ACCESS_DENIED) {
         return err;
      }
      if (err == 1) {
         FOR_OPS(db, op, ops) {
            err = VmdbCtxCheckAccess(ctx, NULL, VmdbStr(db, op->pathOff), op->kind,
                                     VmdbStr(db, op->valueOff));
            if (err < 0) {
               return err;
            }
         }
      } else if (err != 0) {
         NOT_REACHED();
      }
   }

   VmdbCtxState *committer = ctx != NULL ? ctx->state : NULL;
   if (remote == NULL || (ops != NULL && ops->local)) {
      err = ApplyOps(db, ops, committer, cached ? &cache : NULL);
      if (err == 0 && applied != NULL) {
         *applied = TRUE;
      }
      return err;
   }

   char *mountPath = VmdbUtil_PoolStrdup(&db->pool, PathTree_Key(&db->mounts, mount));
   if (mountPath == NULL) {
      return VMDB_E_NO_MEMORY;
   }
   VmdbDbUnlock(db);
   err = VmdbCnxCommit(db, remote, mountPath, ops, committer, queued);
   VmdbCnxRelease(db, remote);
   *remoteOut = NULL;
   if (!queued) {
      MemPool_Free(&db->pool, mountPath);
   }
   VmdbDbLock(db);
   if (err == VMDB_E_BAD_SUBSCRIPTION) {
      return VMDB_E_STALE_DATA;
   }
   if (err < 0) {
      return err;
   }
   if (applied != NULL) {
      *applied = FALSE;
   }
   return err;
}

extern "C" VmdbError
VmdbDb_Commit(VmdbDb *db, VmdbOp *ops, VmdbCtx *ctx, VmdbCnx *cnx, Bool queued,
              Bool *applied)
{
   VmdbCnx *remote = NULL;
   if (applied != NULL) {
      *applied = FALSE;
   }
   VmdbDbLock(db);
   VmdbError err = CommitLocked(db, ops, ctx, cnx, queued, applied, &remote);
   VmdbDbUnlock(db);
   if (remote != NULL) {
      VmdbCnxRelease(db, remote);
   }
   return err;
}

extern "C" VmdbError
VmdbDb_CloseAllConnections(VmdbDb *db)
{
   return VmdbCnxDisconnect(db, NULL);
}
