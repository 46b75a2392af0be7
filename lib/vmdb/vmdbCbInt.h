/*
 * Records of the callback machinery (private). All of them are pool memory linked by
 * offsets, except the registered function, which only its own process ever hands back.
 */
#ifndef VMDB_CB_INT_H
#define VMDB_CB_INT_H

#include "cbtree.h"
#include "vmdbCallback.h"
#include "vmdbInt.h"

/* One registration's state. */
struct VmdbCallbackRecord {
   VmdbU64 function;   /* VmdbGenericFn of the registering process */
   uint32 flags;
   uint32 updates;     /* StrTree body of VmdbCbUpdate offsets by path; collecting only */
   uint8 list;
   uint8 fired;
   uint8 removed;
};

/* One changed path of a collecting registration; a later change overwrites it. */
struct VmdbCbUpdate {
   VmdbU64 version;
   VmdbU64 commitData;
   int32 kind;
   uint32 value;
   int32 error;
};

/* In the registering context's list, newest first. */
struct VmdbCbRegistration {
   uint32 record;
   uint32 path;
   uint32 pathLen;
   uint32 next;
};

/* The data word of a callback-tree node heads a list of these. */
struct VmdbCbNode {
   uint32 registration;
   uint32 state;   /* VmdbCtxState of the registering context */
   uint32 next;
};

extern "C" {

/* The data operations of the database's callback tree. */
Bool VmdbCbAddCb(Cbtree *tree, uint32 data, uint32 key, uint32 *out);
Bool VmdbCbRemoveCb(Cbtree *tree, uint32 data, uint32 key, uint32 *out);
Bool VmdbCbCloneCb(Cbtree *tree, uint32 data, uint32 *out);
void VmdbCbFreeCbNodeList(Cbtree *tree, uint32 data);

/* A view of the database's callback tree. */
void VmdbCbTreeView(VmdbDb *db, Cbtree *view);
/* Number of collected updates of a registration (the caller holds the lock). */
int32 VmdbCbUpdateCount(VmdbDb *db, VmdbCbRegistration *reg);

}

/* The registry record; visible here so that tests can move its counter. */
struct VmdbIdRegistry {
   SyncMutex mutex;
   void *table;   /* std::map<int32, void *> */
   int32 lastId;
};

#endif /* VMDB_CB_INT_H */
