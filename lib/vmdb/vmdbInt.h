/*
 * Private records of the VM database. Records marked "pool" live in the database's memory
 * pool and hold only offsets (0 = none) and fixed-width fields, so that every process
 * mapping the pool can use them; the others are per process.
 */
#ifndef VMDB_INT_H
#define VMDB_INT_H

#include <stdlib.h>

#include <atomic>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rbtree.h"
#include "vmdbDb.h"
#include "vmdbSync.h"

/* 64-bit fields of pool records: the shared heap only promises 4-byte alignment. */
typedef uint64 VmdbU64 __attribute__((aligned(4)));

/* Pool: one committed value. */
struct VmdbTuple {
   VmdbU64 version;   /* first: naturally aligned wherever the pool is 8-aligned */
   uint32 value;      /* pool string or 0 */
   uint8 hasValue;    /* 0: an unset marker that keeps the version */
   uint8 keep;        /* during one commit: set again later in it, so no unset removes it */
   uint32 access[2];  /* handed to the security interface */
   uint32 schema;     /* the path's schema node (nodes are never removed), 0 unknown */
};

/* Pool: one schema node. */
struct VmdbSchemaRec {
   int32 accessFlags;
   int32 type;
   uint32 defaultValue;
   uint32 xrefTarget;
   uint32 choices;     /* array of string offsets */
   int32 numChoices;
   uint32 derivSrc;
   uint32 derivDst;
   uint8 belowOneof;   /* some ancestor is a ONEOF (nodes never change once declared) */
   uint8 belowXref;    /* some ancestor is an XREF (the same) */
};

/* Pool: one entry of a context's transaction. */
struct VmdbTxnEntry {
   VmdbU64 version;
   int32 kind;
   uint32 value;
   uint8 hasValue;
   uint8 local;
   uint8 testAndSet;
   uint32 tuple;      /* the committed tuple seen at the first access, with ...  */
   uint32 tupleGen;   /* ... the tuple generation it was seen in */
   uint32 schema;     /* the path's schema node, 0 unknown */
   uint32 hash;       /* the path's PathIndex_Hash, when hashKnown */
   uint8 hashKnown;
};

/* Pool: an entry made outside the entries' tree (VmdbCtxState.deferred). */
struct VmdbDeferredEntry {
   uint32 path;    /* arena string (the node's key when there is one) */
   uint32 entry;   /* the VmdbTxnEntry, 0 once it is in the tree */
   uint32 node;    /* its tree node, made and in the entries' hash index already; 0 none */
};

/* Pool: the state shared by every handle of one database. */
struct VmdbShared {
   VmdbU64 indexCounter;
   uint32 tupleGen;    /* advances whenever tuples are freed: older tuple hints are void */
   uint32 tupleTree;
   uint32 schemaTree;
   uint32 tupleIndex;  /* hash indexes of the two trees by whole key; 0: search the tree */
   uint32 schemaIndex;
   uint32 refTree;
   uint32 mountTable;
   uint32 cnxTable;
   uint32 cbTree;
   uint32 ctxList;     /* newest context state first */
   uint32 wqPool;
   VmdbRecLock lock;
   uint32 name;
   int32 refCount;
   int32 instanceCounter;
   int32 debugLevel;
   VmdbFailureHook failureHook;
   int32 mode;
   VmdbU64 tupleInserts;   /* advances whenever a tuple is made */
};

/* Pool: a context's state. */
struct VmdbCtxState {
   VmdbU64 accessCache;
   uint32 name;
   uint32 curPath;
   uint8 holdCount;
   int32 deliveryDepth;
   int32 deliveryState;   /* 0 idle, 1 delivering, 2 freed; atomic */
   uint32 next;
   uint8 inTxn;
   uint8 changed;
   uint32 entries;        /* StrTree body of VmdbTxnEntry offsets */
   uint32 lastEntry;      /* the entries' node inserted last (0 none): the next goes near */
   Bool lastEntryIsLast;  /* ... and it is the last in their order */
   uint32 arena;          /* newest block of the transaction's arena (0 none) */
   uint32 entriesIndex;   /* their hash index by path; 0: search the tree */
   /*
    * Entries made but not in the tree yet, in path order (an arena array of
    * VmdbDeferredEntry, deferredCount long, deferredLeft of them not taken in): a
    * subtree's unset makes them, one per committed tuple and array element below it, and
    * a read of a file into the subtree meets most of them again only through the hash
    * index (the tuples' entries are in it) or not at all (the elements'). A look-up of an
    * element's path takes that one in, a scan of the entries all of them, and the commit
    * lists the rest in their places.
    */
   uint32 deferred;
   int32 deferredCount;
   int32 deferredLeft;
   /*
    * Entries the common access step made into the hash index alone (an arena array of
    * asideCount node offsets with room for asideRoom, in the order they were made): a
    * file's names come in file order, not path order, and each new entry took a search
    * of the tree to find its place. A scan of the entries links them all in; the commit
    * sorts them once and lists them in their places among the others.
    */
   uint32 aside;
   int32 asideCount;
   int32 asideRoom;
   uint32 registrations;
   uint8 ignoreOwn;
   uint8 waiting;
   uint8 scheduled;
   uint32 pollReg;
   uint32 trust;
   uint8 cbPending;
   uint32 user;
   int32 deliveryThread;  /* kernel thread id of the running delivery */
   VmdbU64 txnInserts;    /* VmdbShared.tupleInserts when the transaction began */
};

/* Per process: a handle on a shared state. */
struct VmdbDb {
   MemPool pool;
   std::atomic<VmdbSecurityOps *> secOps;
   uint8 ownsRecord;
   uint32 instance;
   VmdbShared *shared;
   /* Views of the shared trees, built once per handle. */
   StrTree tuples;
   StrTree schema;
   PathTree refs;
   PathTree mounts;
   StrTree cnxs;
   /*
    * The XREF schema paths as a tree of their components, rebuilt when refs grow (they
    * only grow): a path is followed through it a component at a time, and most leave it
    * within a level or two, where no reference can lie on them.
    */
   struct RefLevel {
      bool isRef = false;   // the components down to here, with a final "/", are a path of refs
      std::vector<std::pair<std::string, int32>> next;   // component, index of its level
   };
   int32 refLevelsCount = -1;
   std::vector<RefLevel> refLevels;
   /* The leading components (with their "/") at whose end the last path left the levels. */
   std::string refFreePrefix;
   /*
    * The last path whose declared node was looked up, and that node: the paths of one
    * array's elements come one after another and differ only in their indices. Declared
    * nodes stay where they are; the one removal (a failed declaration) forgets it.
    */
   std::string lastSchemaPath;
   VmdbSchemaRec *lastSchemaNode = NULL;
   /*
    * Generalised paths no XREF schema path lies on, as ResolveXrefs found them: the same
    * few declared paths are resolved over and over. Emptied when refs grow (they only
    * grow), kept under the database lock like the prefixes.
    */
   struct PathHash {
      using is_transparent = void;
      size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
   };
   int32 xrefFreeCount = 0;
   std::unordered_set<std::string, PathHash, std::equal_to<>> xrefFree;
   /* A publisher that cannot serve its VM: the code every subscription gets (0 none). */
   std::atomic<int32> mountRefusal{0};
};

/* Per process: a context. */
struct VmdbCtx {
   VmdbDb *db;
   VmdbCallbackFn callbackFn;
   VmdbCompletionFn completionFn;
   void *callbackData;
   VmdbWaitFn waitFn;
   VmdbCtxState *state;
};

/* What one context operation has looked up so far (NULL: not yet). */
struct VmdbLookup {
   VmdbTuple *tuple;
   VmdbTxnEntry *entry;
   VmdbSchemaRec *node;
   bool tupleKnown;
   bool entryKnown;
   bool hashKnown;
   uint32 hash;       /* the path's PathIndex_Hash, once hashKnown */
   size_t pathLen;    /* strlen of the path, when a caller that held it said (0 not known) */
};

static inline void *
VmdbPtr(const VmdbDb *db, uint32 off)
{
   return MemPool_Ptr(&db->pool, off);
}

static inline uint32
VmdbOff(const VmdbDb *db, const void *p)
{
   return MemPool_Off(&db->pool, p);
}

static inline const char *
VmdbStr(const VmdbDb *db, uint32 off)
{
   return (const char *)MemPool_Ptr(&db->pool, off);
}

/*
 * A stored value read as a decimal number, as sscanf("%lld") and "%llu" read it (leading
 * space, a sign, digits, anything after them ignored, saturating), without the scanf
 * machinery that every typed get and every set of an integer node paid for.
 */
static inline bool
VmdbParseInt64(const char *s, long long *v)
{
   char *end;
   *v = strtoll(s, &end, 10);
   return end != s;
}

static inline bool
VmdbParseUint64(const char *s, unsigned long long *v)
{
   char *end;
   *v = strtoull(s, &end, 10);
   return end != s;
}

extern "C" {

/*
 * A view of a context's transaction entries. The entries, their values and their tree
 * nodes live in the transaction's arena, given back whole when the transaction ends:
 * none of them is freed on its own.
 */
void VmdbCtxEntries(VmdbCtx *ctx, StrTree *view);
/* The same without taking the deferred entries into the tree first. */
void VmdbCtxEntriesAsIs(VmdbCtx *ctx, StrTree *view);
/* size bytes of the arena (8-aligned, not zeroed), or NULL without memory. */
void *VmdbCtxArenaAlloc(VmdbCtx *ctx, size_t size);
/* A zeroed entry in the arena, or NULL. */
VmdbTxnEntry *VmdbCtxNewEntry(VmdbCtx *ctx);
/* Gives an entry value (the offset of a copy of value in the arena, 0 for NULL); FALSE
 * without memory. A copy that holds the new value is overwritten in place. */
Bool VmdbCtxSetEntryValue(VmdbCtx *ctx, VmdbTxnEntry *entry, const char *value);
/* Adds a path not in the transaction yet (NULL without memory); empties the transaction. */
StrTreeNode *VmdbCtxAddEntry(VmdbCtx *ctx, const char *path, uint32 entry);
/* The same for the path of lookup, whose hash it reuses. */
StrTreeNode *VmdbCtxAddEntryFor(VmdbCtx *ctx, const char *path, VmdbLookup *lookup,
                                uint32 entry);
/*
 * The same, but into the hash index alone: the node stays out of the tree (*linked
 * FALSE) for the caller to keep among the deferred entries; without an index it goes
 * into the tree at once (*linked TRUE). NULL without memory.
 */
StrTreeNode *VmdbCtxAddEntryAside(VmdbCtx *ctx, const char *path, VmdbLookup *lookup,
                                  uint32 entry, bool *linked);
/*
 * The same for the common access step, the node listed among the entries set aside
 * (VmdbCtxState.aside) when it stays out of the tree. NULL without memory.
 */
StrTreeNode *VmdbCtxAddEntrySetAside(VmdbCtx *ctx, const char *path, VmdbLookup *lookup,
                                     uint32 entry);
/*
 * The entries set aside, sorted by path, for the commit to list (*count of them); when
 * there is no memory to sort them they go into the tree instead (*count 0).
 */
const uint32 *VmdbCtxAsideSorted(VmdbCtx *ctx, int32 *count);
/* The path's hash in the indexes, computed once per lookup. */
uint32 VmdbLookupHash(VmdbLookup *lookup, const char *path);
void VmdbCtxClearEntries(VmdbCtx *ctx);

/* Lookups; the caller holds the lock. */
VmdbTuple *VmdbDbFindTuple(VmdbDb *db, const char *path);
VmdbTuple *VmdbDbFindTupleFor(VmdbDb *db, const char *path, VmdbLookup *lookup);
VmdbError VmdbDb_FindSchemaNode(VmdbDb *db, const char *path, VmdbSchemaRec **node);
VmdbSchemaRec *VmdbDbFindSchemaExact(VmdbDb *db, const char *schemaPath);
/* The key a path's schema node is stored under: path itself, or buf (of
 * VMDB_SCHEMA_KEY_SIZE bytes) holding it with a final "/" and generalised; NULL when
 * the path is too long for one. Paths of one key share their schema node. */
#define VMDB_SCHEMA_KEY_SIZE (VMDB_PATH_SIZE + 2)
const char *VmdbDbSchemaKey(const char *path, char *buf);
VmdbError VmdbDbCheckRec(VmdbDb *db, const VmdbSchemaRec *node, const char *path,
                         const char *value);
/* The same without the warning of a failure: for a caller that only asks. */
VmdbError VmdbDbCheckRecQuiet(VmdbDb *db, const VmdbSchemaRec *node, const char *path,
                              const char *value);
#ifdef __cplusplus
/*
 * The declared spelling of a choice that value names in any case (false for another
 * type or no such choice). The choices are words that people write into policy and
 * configuration files, whose readers compare them without regard to case; a set stores
 * the schema's own spelling, so that every reader sees one word.
 */
bool VmdbDbEnumSpelling(VmdbDb *db, const VmdbSchemaRec *node, const char *value,
                        std::string *spelling);
#endif
/* Next unused array index (the counter advances first). */
uint64 VmdbDbNextIndex(VmdbDb *db);

/* Values of the reference-path tree are pool strings. */
void VmdbFreeStrH(StrTree *view, uint32 value);
void VmdbFreeTupleH(StrTree *view, uint32 value);
void VmdbFreeSchemaH(StrTree *view, uint32 value);

/* Context internals shared with the commit and transactions. */
VmdbError VmdbCtxCheckAccess(VmdbCtx *ctx, VmdbTuple *tuple, const char *path, int kind,
                             const char *value);
VmdbError VmdbCtxCheckAccessList(VmdbCtx *ctx, VmdbOp *ops);
VmdbError VmdbCtxCheckOneof(VmdbCtx *ctx, const char *path, VmdbLookup *lookup);
void VmdbCtxFailure(VmdbCtx *ctx, int threshold);

/* Fills the pointer forms of a list from its offsets. */
void VmdbOpsFillPointers(VmdbDb *db, VmdbOp *ops);

/*
 * Seams to the callback tree and the work-queue pool (vmdbCallback.cc), and to
 * connections (vmdbSeams.cc until connections exist).
 */
VmdbError VmdbCbInitTree(VmdbDb *db, uint32 *tree);
void VmdbCbDestroyTree(VmdbDb *db, uint32 tree);
/* Matches each change of a list (pointers filled) that callbacks see, in list order. */
VmdbError VmdbCbDispatchList(VmdbDb *db, VmdbOp *ops, VmdbCtxState *committer);
void VmdbCbRemoveAll(VmdbCtx *ctx);
void VmdbCbFreeRegistrations(VmdbDb *db, VmdbCtxState *state);
VmdbError VmdbWqPoolCreate(VmdbDb *db, const char *name, uint32 *pool);
void VmdbWqPoolDestroy(VmdbDb *db, uint32 pool);
void VmdbWqPoolSignal(VmdbDb *db, uint32 item);
void VmdbCtxPollUnregister(VmdbCtx *ctx);
VmdbError VmdbCtxPollClone(VmdbCtx *src, VmdbCtx *clone);
Bool VmdbCnxIsRegistered(VmdbDb *db, VmdbCnx *cnx);
int VmdbCnxMode(VmdbDb *db, VmdbCnx *cnx);        /* 1: this database publishes */
uint32 VmdbCnxFlags(VmdbDb *db, VmdbCnx *cnx);    /* bit 0: tolerate unknown paths */
void VmdbCnxAddRef(VmdbDb *db, VmdbCnx *cnx);
void VmdbCnxRelease(VmdbDb *db, VmdbCnx *cnx);
VmdbError VmdbCnxCommit(VmdbDb *db, VmdbCnx *cnx, char *mountPath, VmdbOp *ops,
                        VmdbCtxState *state, Bool queued);
VmdbError VmdbCnxDisconnect(VmdbDb *db, VmdbCnx *cnx);
void VmdbCnxNoteSchema(VmdbDb *db, const char *path);
/* The connection path of the connection whose mount covers path (0); "" and 1 for none. */
VmdbError VmdbCnxGetMountConnection(VmdbDb *db, const char *path, char *cnxPath);
/* The connection listed under a connection path, or NULL; the caller holds the lock. */
VmdbCnx *VmdbCnxFind(VmdbDb *db, const char *cnxPath);
/*
 * The user a connection acts for, kept in the connection and its context: set (copied;
 * 0, or -7 with both cleared when a copy fails or user is NULL) and read (NULL: none).
 */
VmdbError VmdbCnxSetUser(VmdbDb *db, VmdbCnx *cnx, const char *user);
const char *VmdbCnxGetUser(VmdbDb *db, VmdbCnx *cnx);

} // extern "C"

#define VMDB_MODE_SYNC 1

/*
 * Operation records gathered into N groups, each kept in the order records come by
 * appending at its tail, then joined group after group into one list for a commit.
 */
template <int N>
struct VmdbOpGroups {
   VmdbOp *head[N] = {};
   VmdbOp *tail[N] = {};

   void Add(VmdbDb *db, int g, VmdbOp *op)
   {
      if (tail[g] != NULL) {
         tail[g]->nextOff = VmdbOff(db, op);
      } else {
         head[g] = op;
      }
      tail[g] = op;
   }
   VmdbOp *Join(VmdbDb *db)
   {
      VmdbOp *first = NULL, *last = NULL;
      for (int g = 0; g < N; g++) {
         if (head[g] == NULL) {
            continue;
         }
         if (last != NULL) {
            last->nextOff = VmdbOff(db, head[g]);
         } else {
            first = head[g];
         }
         last = tail[g];
      }
      return first;
   }
};

#endif /* VMDB_INT_H */
