/*
 * The snapshot tree: nodes, searches and walks, and the flat SnapshotTree handed to
 * callers outside the library. Walks keep their own stacks, so a long chain of snapshots
 * cannot exhaust the thread's stack.
 */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "log.h"
#include "snapshotInt.h"
#include "vm_assert.h"

// A new node is all zeros apart from tiers, which gets a one-element array holding 0. GiveTiers
// counts values up to the first 0, so this is an empty list rather than a missing one.
SnapshotTreeNode *SnapshotTreeNodeNew(void)
{
   SnapshotTreeNode *n = static_cast<SnapshotTreeNode *>(calloc(1, sizeof *n));
   VERIFY(n != NULL);
   n->tiers = static_cast<uint32 *>(calloc(1, sizeof(uint32)));
   VERIFY(n->tiers != NULL);
   return n;
}

// p points at the link to fill, first parent->firstChild and then a sibling's nextSibling, so a
// parent without children needs no case of its own. The new node goes last, which keeps children
// in the order they were added.
SnapshotTreeNode *SnapshotTreeNodeAddChild(SnapshotTreeNode *parent)
{
   SnapshotTreeNode *n = SnapshotTreeNodeNew();
   n->parent = parent;
   SnapshotTreeNode **p = &parent->firstChild;
   while (*p != NULL) {
      p = &(*p)->nextSibling;
   }
   *p = n;
   return n;
}

// Releases one node and what it owns, but follows neither firstChild nor nextSibling, so callers
// must read those links first. Fields that Give, GiveTiers or GiveList took are NULL by now, and
// freeing them does nothing.
static void FreeOne(SnapshotTreeNode *n)
{
   free(n->fileName);
   free(n->displayName);
   free(n->description);
   for (int i = 0; i < n->numDisks; i++) {
      free(n->disks[i].node);
      free(n->disks[i].fileName);
      free(n->disks[i].baseUrl);
      free(n->disks[i].wcFileName);
      free(n->disks[i].rcFileName);
   }
   free(n->disks);
   for (int i = 0; i < n->numReplo; i++) {
      free(n->replo[i].sessionName);
      free(n->replo[i].fileName);
   }
   free(n->replo);
   SnapshotListFree(n->clones);
   free(n->tiers);
   free(n);
}

// Takes one node out and moves its children up into its place. With siblings A, node, B and
// children X, Y under node, the parent ends up with A, X, Y, B. For a node without a parent only
// the children's parent pointers change, so a caller holding it as a root has to update that
// pointer itself.
void SnapshotTreeNodeRemove(SnapshotTreeNode *node)
{
   SnapshotTreeNode *parent = node->parent;
   SnapshotTreeNode *children = node->firstChild;
   for (SnapshotTreeNode *c = children; c != NULL; c = c->nextSibling) {
      c->parent = parent;
   }
   if (parent != NULL) {
      SnapshotTreeNode **p = &parent->firstChild;
      while (*p != NULL && *p != node) {
         p = &(*p)->nextSibling;
      }
      if (*p == node) {
         if (children != NULL) {
            SnapshotTreeNode *last = children;
            while (last->nextSibling != NULL) {
               last = last->nextSibling;
            }
            last->nextSibling = node->nextSibling;
            *p = children;
         } else {
            *p = node->nextSibling;
         }
      }
   }
   node->firstChild = NULL;
   FreeOne(node);
}

// Frees the node, everything below it and also its following siblings with their subtrees. The
// parent's link to it is not cleared. Both links are pushed before FreeOne runs, because n cannot
// be read afterwards.
void SnapshotTreeNodeFree(SnapshotTreeNode *node)
{
   std::vector<SnapshotTreeNode *> stack;
   if (node != NULL) {
      stack.push_back(node);
   }
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      if (n->nextSibling != NULL) {
         stack.push_back(n->nextSibling);
      }
      if (n->firstChild != NULL) {
         stack.push_back(n->firstChild);
      }
      FreeOne(n);
   }
}

// Searches start, its following siblings and all their descendants, but not earlier siblings. If a
// uid occurs twice, the first in pre-order wins. The result points into the tree.
SnapshotTreeNode *SnapshotFindNode(SnapshotTreeNode *start, uint32 uid)
{
   std::vector<SnapshotTreeNode *> stack;
   if (start != NULL) {
      stack.push_back(start);
   }
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      if (n->uid == uid) {
         return n;
      }
      // The sibling is pushed first so that the child is popped first. With 2 and 3 under 1, and 4
      // under 2, the order is 1, 2, 4, 3.
      if (n->nextSibling != NULL) {
         stack.push_back(n->nextSibling);
      }
      if (n->firstChild != NULL) {
         stack.push_back(n->firstChild);
      }
   }
   return NULL;
}

// Visits breadth first without allocating: the queue is threaded through queueNext, and one queued
// first child stands for its whole sibling chain. A func that starts another walk over the same
// nodes would overwrite those links. The first result that is not a success ends the walk and is
// returned.
SnapshotError SnapshotTreeIterate(SnapshotTreeNode *start, SnapshotTreeIterateFunc func,
                                  void *data)
{
   SnapshotTreeNode *head = NULL, *tail = NULL;
   for (SnapshotTreeNode *chain = start; chain != NULL;) {
      for (SnapshotTreeNode *n = chain; n != NULL; n = n->nextSibling) {
         // func runs before n's links are read, so children it adds to n are still visited, and it
         // must not free n.
         SnapshotError e = func(n, data);
         if (!Snapshot_IsSuccess(e)) {
            return e;
         }
         if (n->firstChild != NULL) {
            n->firstChild->queueNext = NULL;
            if (tail != NULL) {
               tail->queueNext = n->firstChild;
            } else {
               head = n->firstChild;
            }
            tail = n->firstChild;
         }
      }
      chain = head;
      if (head != NULL) {
         head = head->queueNext;
         // Without this, the next first child would be hung behind a chain already taken out, head
         // would stay NULL and the walk would end early.
         if (head == NULL) {
            tail = NULL;
         }
      }
   }
   return SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS);
}

// Counts by the same test, fileName != NULL, that SnapshotTreeFillEntries uses to hand out
// entries. SnapshotBuildTree sizes the array with this number, so the two tests must agree.
int SnapshotCountFileNodes(SnapshotTreeNode *node)
{
   int count = 0;
   std::vector<SnapshotTreeNode *> stack;
   if (node != NULL) {
      stack.push_back(node);
   }
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      count += n->fileName != NULL;
      if (n->nextSibling != NULL) {
         stack.push_back(n->nextSibling);
      }
      if (n->firstChild != NULL) {
         stack.push_back(n->firstChild);
      }
   }
   return count;
}

// Compacts uids in place, keeping order and repeated values, then zeroes the rest: 5, 9, 7 with no
// node 9 becomes 5, 7, 0. kept never passes i, so no value is overwritten before it is read.
void SnapshotFilterUIDs(SnapshotConfigInfo *info, int count, uint32 *uids)
{
   int kept = 0;
   for (int i = 0; i < count; i++) {
      if (SnapshotFindNode(info->root, uids[i]) != NULL) {
         uids[kept++] = uids[i];
      }
   }
   for (int i = kept; i < count; i++) {
      uids[i] = 0;
   }
}

// Asks for exactly one replo; a node with none or several is treated like a missing node. The
// result points into the node's array and is not the caller's to free.
SnapshotReplo *SnapshotGetReplo(SnapshotConfigInfo *info, uint32 uid)
{
   SnapshotTreeNode *n = SnapshotFindNode(info->root, uid);
   if (n == NULL || n->numReplo != 1) {
      Log("SNAPSHOT: Could not look up Replo (snapshot %d).\n", (int)uid);
      return NULL;
   }
   return &n->replo[0];
}

static bool HasIndependentDisk(const SnapshotTreeNode *n)
{
   for (int i = 0; i < n->numDisks; i++) {
      if (n->disks[i].mode == SNAPSHOT_DISK_INDEP_PERSISTENT ||
          n->disks[i].mode == SNAPSHOT_DISK_INDEP_NONPERSISTENT) {
         return true;
      }
   }
   return false;
}

/*
 * What an entry gets from its node: a record that is freed next hands its strings and
 * lists over (no copy, no free); the VM process's own record outlives the tree and keeps
 * them, so the entry gets copies.
 */
static char *Give(char *&field, bool take)
{
   if (!take) {
      return Dup(field);
   }
   char *v = field;
   field = NULL;
   return v;
}

static uint32 *GiveTiers(uint32 *&tiers, bool take)
{
   uint32 *v = tiers;
   if (take || v == NULL) {
      tiers = NULL;
      return v;
   }
   // The closing 0 is copied too: for 3, 7, 0 n becomes 2 and three values are copied.
   size_t n = 0;
   while (v[n] != 0) {
      n++;
   }
   uint32 *t = static_cast<uint32 *>(malloc((n + 1) * sizeof(uint32)));
   VERIFY(t != NULL);
   memcpy(t, v, (n + 1) * sizeof(uint32));
   return t;
}

static SnapshotStringList *GiveList(SnapshotStringList *&list, bool take)
{
   SnapshotStringList *v = list;
   if (take) {
      list = NULL;
      return v;
   }
   SnapshotStringList *head = NULL, **tail = &head;
   for (; v != NULL; v = v->next) {
      SnapshotStringList *e = static_cast<SnapshotStringList *>(calloc(1, sizeof *e));
      VERIFY(e != NULL);
      e->text = Dup(v->text);
      *tail = e;
      tail = &e->next;
   }
   return head;
}

// e must be zeroed beforehand, because a node without replo leaves e->replo untouched. With take
// set, n->fileName is NULL afterwards, so tests that depend on it have to come first.
static void FillEntry(SnapshotTreeEntry *e, SnapshotTreeNode *n, bool take)
{
   e->uid = n->uid;
   e->fileName = Give(n->fileName, take);
   e->displayName = Give(n->displayName, take);
   e->description = Give(n->description, take);
   e->clones = GiveList(n->clones, take);
   e->type = n->type;
   e->clientFlags = n->clientFlags;
   e->tiers = GiveTiers(n->tiers, take);
   // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32. High 1
   // and low 5 give 4294967301.
   e->createTime = ((uint64)n->createTimeHigh << 32) | n->createTimeLow;
   e->hasIndependentDisk = HasIndependentDisk(n);
   SnapshotTreeReplo **tail = &e->replo;
   for (int i = 0; i < n->numReplo; i++) {
      SnapshotTreeReplo *r = static_cast<SnapshotTreeReplo *>(calloc(1, sizeof *r));
      VERIFY(r != NULL);
      r->sessionName = Give(n->replo[i].sessionName, take);
      r->fileName = Give(n->replo[i].fileName, take);
      r->elapsedTime = n->replo[i].elapsedTime;
      r->brCnt = n->replo[i].brCnt;
      r->eip = n->replo[i].eip;
      r->ecx = n->replo[i].ecx;
      *tail = r;
      tail = &r->next;
   }
   // 0 is a valid index, so zeroed memory cannot stand for a missing link; -1 does.
   e->nextSiblingIndex = -1;
   e->firstChildIndex = -1;
}

/*
 * Pre-order from the root: a node, its children, then its following siblings. Each
 * sibling chain remembers the entry of the sibling just before, so that entry's
 * nextSiblingIndex can be set.
 */
static void SnapshotTreeFillEntries(SnapshotConfigInfo *info, SnapshotTree *tree, bool take)
{
   struct Frame {
      SnapshotTreeNode *node;
      int parentIndex;
      int prevIndex; /* entry of the previous sibling, -1 when it had none */
   };
   std::vector<Frame> stack;
   stack.push_back({info->root, -1, -1});
   int next = 0;
   while (!stack.empty()) {
      Frame f = stack.back();
      stack.pop_back();
      SnapshotTreeNode *n = f.node;
      int index = -1;
      // A node without a file gets no entry, and its children become entries without a parent. For
      // a root without a file over A and B, with C under A, the entries are A 0, C 1, B 2; A has
      // first child 1 and next sibling 2.
      if (n->fileName != NULL) {
         index = next++;
         SnapshotTreeEntry *e = &tree->entries[index];
         FillEntry(e, n, take);
         e->parentIndex = f.parentIndex;
         if (f.prevIndex >= 0) {
            tree->entries[f.prevIndex].nextSiblingIndex = index;
         }
         // Children arrive in sibling order, so only the first finds -1 here.
         if (f.parentIndex >= 0 && tree->entries[f.parentIndex].firstChildIndex == -1) {
            tree->entries[f.parentIndex].firstChildIndex = index;
         }
         if (n == info->current) {
            tree->currentIndex = index;
         }
      }
      if (n->nextSibling != NULL) {
         stack.push_back({n->nextSibling, f.parentIndex, index});
      }
      if (n->firstChild != NULL) {
         stack.push_back({n->firstChild, index, -1});
      }
   }
}

// uids[i] is the uid of entry i in a tree built from the same record. Run it before a build that
// takes the record's strings, since nodes that lost their fileName are skipped. The caller frees
// the array; its spare element keeps malloc from being asked for 0 bytes.
int SnapshotTreeEntryUIDs(SnapshotConfigInfo *info, uint32 **uids)
{
   /* The walk of SnapshotTreeFillEntries: a node's children before its next sibling. */
   std::vector<uint32> found;
   std::vector<SnapshotTreeNode *> stack;
   if (info->root != NULL) {
      stack.push_back(info->root);
   }
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      if (n->fileName != NULL) {
         found.push_back(n->uid);
      }
      if (n->nextSibling != NULL) {
         stack.push_back(n->nextSibling);
      }
      if (n->firstChild != NULL) {
         stack.push_back(n->firstChild);
      }
   }
   *uids = static_cast<uint32 *>(malloc((found.size() + 1) * sizeof(uint32)));
   VERIFY(*uids != NULL);
   if (!found.empty()) {
      memcpy(*uids, found.data(), found.size() * sizeof(uint32));
   }
   return (int)found.size();
}

// Unless info is the process's own record, its strings and lists move into the tree, and a second
// build from it would find no files. On failure *out is NULL.
SnapshotError SnapshotBuildTree(SnapshotConfigInfo *info, SnapshotTree **out)
{
   *out = NULL;
   SnapshotError e = SnapshotConfigInfoResolvePaths(info);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: GetTree failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      return e;
   }
   // The count has to precede the fill, which may empty the fileName fields it tests.
   int count = SnapshotCountFileNodes(info->root);
   // The entries lie in the same block, right behind the tree, so Snapshot_FreeTree releases both
   // with one free.
   SnapshotTree *tree = static_cast<SnapshotTree *>(
      calloc(1, sizeof(SnapshotTree) + (size_t)count * sizeof(SnapshotTreeEntry)));
   VERIFY(tree != NULL);
   tree->entries = reinterpret_cast<SnapshotTreeEntry *>(tree + 1);
   tree->numEntries = count;
   tree->currentIndex = -1;
   bool take = info != snapshotConfigInfo;
   tree->cloneOf = GiveList(info->cloneOf, take);
   tree->hasSuspendState = info->vmState != NULL;
   tree->hasIndependentDisk =
      info->currentState != NULL && HasIndependentDisk(info->currentState);
   tree->needConsolidate = info->needConsolidate;
   tree->mruCount = info->mruCount;
   if (info->mruCount > 0 && info->mru != NULL) {
      // This edits the record's own list, even for the process's record. mruCount is not lowered,
      // so uids without a node turn into zeros at the end of the copy.
      SnapshotFilterUIDs(info, info->mruCount, info->mru);
      tree->mru = static_cast<uint32 *>(malloc(info->mruCount * sizeof(uint32)));
      VERIFY(tree->mru != NULL);
      memcpy(tree->mru, info->mru, info->mruCount * sizeof(uint32));
   }
   tree->vmsdFilename = Dup(info->vmsdFilename);
   SnapshotTreeFillEntries(info, tree, take);
   *out = tree;
   return e;
}

void Snapshot_FreeTree(SnapshotTree *tree)
{
   if (tree == NULL) {
      return;
   }
   for (int i = 0; i < tree->numEntries; i++) {
      SnapshotTreeEntry *e = &tree->entries[i];
      free(e->fileName);
      free(e->displayName);
      free(e->description);
      SnapshotListFree(e->clones);
      free(e->tiers);
      SnapshotFreeTreeReploList(e->replo);
   }
   SnapshotListFree(tree->cloneOf);
   free(tree->vmsdFilename);
   free(tree->mru);
   free(tree);
}

// The record can be freed right after the build because the tree owns what it needs by then. A
// missing argument returns INVAL and leaves *tree as it was; later failures leave it NULL.
SnapshotError Snapshot_GetTree(const char *cfgPath, struct KeyLocatorState *keyLocator,
                               struct KeySafeUserRing *userRing, SnapshotTree **tree)
{
   if (cfgPath == NULL || tree == NULL) {
      return SnapshotError_Make(SNAPSHOT_ERROR_INVAL);
   }
   *tree = NULL;
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoRead(cfgPath, keyLocator, userRing, isKYRN,
                                            SNAPSHOT_LOCK_SHARED, &info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   e = SnapshotBuildTree(info, tree);
   SnapshotConfigInfoFree(info);
   return e;
}

// Same steps as Snapshot_GetTree, but on the text of both files already in memory. The caller
// releases the result with Snapshot_FreeTree.
SnapshotError Snapshot_GetTreeFromBuffers(const char *cfgText, const char *vmsdText,
                                          SnapshotTree **tree)
{
   if (cfgText == NULL || vmsdText == NULL || tree == NULL) {
      return SnapshotError_Make(SNAPSHOT_ERROR_INVAL);
   }
   *tree = NULL;
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoReadFromBuffers(cfgText, vmsdText, &info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   e = SnapshotBuildTree(info, tree);
   SnapshotConfigInfoFree(info);
   return e;
}
