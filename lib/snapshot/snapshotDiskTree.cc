/*
 * The disk tree of a VM (one node per disk file, linked parent to child as the disk
 * library reports the chains, each file marked with the snapshot whose disk it is), the
 * files a deletion frees, and the lists of files that make up a VM.
 *
 * Nodes are found through a (device, inode) index kept by the root, so a build of a
 * large tree looks at each file once: a path already in the tree, under whatever name,
 * is neither opened nor walked again.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>
#include <vector>

#include "diskLib.h"
#include "diskLibInt.h"
#include "file.h"
#include "log.h"
#include "posix.h"
#include "snapshotInt.h"
#include "str.h"
#include "vm_assert.h"

// Goes up just before each DiskLib_Open in DiskGetParentName, so failed opens count too, while a
// disk stopped by a sentinel doesn't. Nothing here resets it between builds.
uint64 snapshotDiskTreeOpens = 0;

namespace {

// One index serves a whole tree. It hangs from the root's index field, is created in
// SnapshotDiskTreeBuild and deleted in SnapshotDiskTreeFree; nodes made by AppendChild leave their
// own index field zero and reach it by climbing to the root.
struct DiskTreeIndex {
   std::map<std::pair<dev_t, ino_t>, SnapshotDiskTreeNode *> byFile;
   // SnapshotDiskTreeFree follows this pointer to clear links, so the SnapshotConfigInfo has to
   // outlive the tree built from it.
   SnapshotConfigInfo *info = nullptr; /* whose SnapshotDisks point into the tree */
};

SnapshotDiskTreeNode *RootOf(SnapshotDiskTreeNode *n)
{
   while (n->parent != NULL) {
      n = n->parent;
   }
   return n;
}

// Costs one step per level of depth. The result is null when the root carries no index, which is
// why AppendChild and SnapshotDiskTreeFind both test it.
DiskTreeIndex *IndexOf(SnapshotDiskTreeNode *n)
{
   return static_cast<DiskTreeIndex *>(RootOf(n)->index);
}

// The new node goes to the tail of the sibling list, so siblings stay in the order they were
// added. Memory comes zeroed, so owner, isCache and the child links start empty, and
// SnapshotDiskTreeFree releases both the node and its copied name.
SnapshotDiskTreeNode *AppendChild(SnapshotDiskTreeNode *parent, const char *fileName)
{
   SnapshotDiskTreeNode *n =
      static_cast<SnapshotDiskTreeNode *>(calloc(1, sizeof(SnapshotDiskTreeNode)));
   VERIFY(n != NULL);
   n->parent = parent;
   n->fileName = Dup(fileName);
   n->keep = TRUE;
   SnapshotDiskTreeNode **p = &parent->firstChild;
   while (*p != NULL) {
      p = &(*p)->nextSibling;
   }
   *p = n;
   struct stat st;
   DiskTreeIndex *idx = IndexOf(parent);
   // The key comes from stat, so a symbolic or hard link to a file gives the same key as the file
   // itself. A file that can't be examined is still linked into the tree, just not indexed.
   // emplace keeps the first node if the key is already there.
   if (idx != nullptr && fileName != NULL && stat(fileName, &st) == 0) {
      idx->byFile.emplace(std::make_pair(st.st_dev, st.st_ino), n);
   }
   return n;
}

// Drops the pointers into a tree that is about to be freed, for this snapshot node, its later
// siblings and everything below them.
void ClearDiskLinks(SnapshotTreeNode *n)
{
   for (; n != NULL; n = n->nextSibling) {
      for (int i = 0; i < n->numDisks; i++) {
         n->disks[i].diskTreeNode = NULL;
      }
      ClearDiskLinks(n->firstChild);
   }
}

// Does nothing unless the caller supplied a failedFile record. Each call frees the previous name,
// so the last failure wins, and the record's fileName must be NULL or heap memory when it is
// handed in.
void SetFailed(const SnapshotDiskTreeOptions *o, const char *name)
{
   if (o != NULL && o->failedFile != NULL) {
      free(o->failedFile->fileName);
      o->failedFile->fileName = Dup(name);
      o->failedFile->kind = 0;
   }
}

bool IsIndependent(int32 mode)
{
   return mode == SNAPSHOT_DISK_INDEP_PERSISTENT || mode == SNAPSHOT_DISK_INDEP_NONPERSISTENT;
}

// A name without a directory part yields ".", so a path built as "%s/%s" stays relative instead of
// turning into one at the file system root. The caller frees the result.
char *DirOf(const char *path)
{
   char *dir = NULL;
   File_GetPathName(path, &dir, NULL);
   if (dir == NULL || *dir == '\0') {
      free(dir);
      dir = Dup(".");
   }
   return dir;
}

/* The disk's parent as recorded, or none (a base disk, a sentinel, an "http://" parent). */
SnapshotError DiskGetParentName(SnapshotConfigInfo *info, const SnapshotDiskTreeOptions *o,
                                const char *path, Bool writable, char **parentName)
{
   *parentName = NULL;
   // A sentinel ends the chain before the disk is opened: the function succeeds with no parent
   // name, and AddHierarchy then hangs the file directly under the root. The list may hold the
   // bare name, the path as given or the full path, so all three are tried.
   if (o->stopAtSentinels && info->sentinels != NULL) {
      char *full = File_FullPath(path);
      if (full == NULL) {
         Log("SNAPSHOT: %s: File_FullPath failed on %s\n", "SnapshotDiskGetMetaData", path);
         return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
      }
      char *base = NULL;
      File_GetPathName(path, NULL, &base);
      bool sentinel = SnapshotListContains(info->sentinels, base) ||
                      SnapshotListContains(info->sentinels, path) ||
                      SnapshotListContains(info->sentinels, full);
      free(base);
      free(full);
      if (sentinel) {
         return Ok();
      }
   }
   DiskHandle h = NULL;
   snapshotDiskTreeOpens++;
   DiskLibError de = DiskLib_Open(path, writable ? 0x11 : 0x15, info->allDataKeysRing, &h);
   if (DiskLib_IsFailure(de)) {
      // The library's own failed file name is preferred when it has one; otherwise the path that
      // was being opened is reported.
      char *failed = DiskLib_GetFailedFileName();
      SetFailed(o, failed != NULL ? failed : path);
      free(failed);
      return SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, de);
   }
   DiskLibInfo *dinfo = NULL;
   de = DiskLib_GetInfo(h, &dinfo);
   if (DiskLib_IsFailure(de)) {
      SetFailed(o, path);
      DiskLib_Close(h);
      return SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, de);
   }
   const char *p = dinfo->parentFileNameHint;
   // A name hint alone doesn't make a parent: a parentCID with all bits set means none is
   // recorded, whatever the hint says.
   if (p != NULL && *p != '\0' && dinfo->parentCID != 0xFFFFFFFFu &&
       !(o->stopAtHttp && strncmp(p, "http://", 7) == 0)) {
      *parentName = Dup(p);
   }
   // The hint belongs to dinfo, so it had to be copied before this point. The caller frees that
   // copy.
   DiskLib_FreeInfo(dinfo);
   DiskLib_Close(h);
   return Ok();
}

// Adds a file beneath its ancestors by recursing to the parent first and appending the file on the
// way back. With base <- d1 <- d2, a call for d2 appends base, then d1, then d2. A node is
// appended only once its own ancestry has succeeded, so a failed call adds none.
SnapshotError AddHierarchy(SnapshotConfigInfo *info, const SnapshotDiskTreeOptions *o,
                           const char *path, SnapshotDiskTreeNode *root, Bool writable,
                           SnapshotDiskTreeNode **out)
{
   // This ends the recursion early when chains share ancestors: if base and d1 are already
   // present, adding d2 opens d2 alone and hangs it under the existing d1.
   SnapshotDiskTreeNode *found = SnapshotDiskTreeFind(root, path);
   if (found != NULL) {
      *out = found;
      return Ok();
   }
   if (Posix_Access(path, writable ? (R_OK | W_OK) : R_OK) != 0) {
      // errno is saved first because the logging call may change it before it is turned into the
      // returned error.
      int err = errno;
      Log("SNAPSHOT: DiskTreeAddDiskHierarchy: Couldn't access file '%s': %s\n", path,
          strerror(err));
      SetFailed(o, path);
      return SnapshotErrorFromErrno(err);
   }
   char *parentName = NULL;
   SnapshotError e = DiskGetParentName(info, o, path, writable, &parentName);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   SnapshotDiskTreeNode *place = root;
   if (parentName != NULL) {
      char *parentPath;
      // A relative parent name is taken from the directory of the child, not from the current
      // directory: child /vm/a/d1.vmdk with parent base.vmdk gives /vm/a/base.vmdk.
      if (File_IsFullPath(parentName)) {
         parentPath = Dup(parentName);
      } else {
         char *dir = DirOf(path);
         parentPath = Str_SafeAsprintf(NULL, "%s/%s", dir, parentName);
         free(dir);
      }
      bool haveParent = true;
      if (!File_Exists(parentPath)) {
         /* Written on another host: only the last component can still mean something. */
         bool dos = (parentName[0] != '\0' && parentName[1] == ':') ||
                    strncmp(parentName, "\\\\", 2) == 0;
         // A drive letter or a leading double backslash selects the backslash as separator.
         // C:\vms\base.vmdk and /old/vms/base.vmdk both reduce to base.vmdk, which
         // SnapshotFindFile then looks for.
         const char *cut = strrchr(parentName, dos ? '\\' : '/');
         const char *component = cut != NULL ? cut + 1 : parentName;
         Log("SNAPSHOT: DiskTreeAddDiskHierarchy: filename '%s' parentFilename = '%s' "
             "stripped to '%s'.\n", path, parentName, component);
         char *where = NULL;
         if (SnapshotFindFile(info, component, &where)) {
            // The child is reparented to the location found before the walk continues there. A
            // failure here fails the disk even with keepGoing set; it is DiskTreeAddNodeDisks that
            // may then go on to the next disk.
            DiskLibError de = DiskLib_Reparent(path, where, info->allDataKeysRing);
            if (DiskLib_IsFailure(de)) {
               Log("SNAPSHOT: DiskTreeAddDiskHierarchy: Failed to reparent '%s'with '%s': "
                   "%s (%d).\n", path, where, DiskLib_Err2String(de), (int)de);
               e = SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, de);
            }
            free(parentPath);
            parentPath = where;
         } else {
            Log("SNAPSHOT: DiskTreeAddDiskHierarchy: Couldn't find '%s', parent of '%s'.\n",
                component, path);
            SetFailed(o, component);
            // With keepGoing the file is still added, but place stays at the root, so it looks
            // like a base disk from here on and IsDelta is false for it. Without keepGoing the
            // whole add fails with NOTFOUND.
            haveParent = false;
            if (!o->keepGoing) {
               e = SnapshotError_Make(SNAPSHOT_ERROR_NOTFOUND);
            }
         }
      }
      if (Snapshot_IsSuccess(e) && haveParent) {
         // Ancestors are opened with writable FALSE, so write access is asked for at most on the
         // file the caller named. On success place is the parent's node, either new or already
         // present.
         e = AddHierarchy(info, o, parentPath, root, FALSE, &place);
      }
      free(parentPath);
      free(parentName);
      if (!Snapshot_IsSuccess(e)) {
         return e;
      }
   }
   *out = AppendChild(place, path);
   return Ok();
}

} // namespace

/* ---------------------------------------------------------------------------------- */
/* Building */

SnapshotError DiskTreeAddDiskHierarchy(SnapshotConfigInfo *info,
                                       const SnapshotDiskTreeOptions *options,
                                       const char *path, SnapshotDiskTreeNode *root,
                                       Bool writable, SnapshotDiskTreeNode **node)
{
   // The recursion works on AddHierarchy directly, so this summary is logged once for the
   // requested disk rather than once per level. options must not be NULL, since its flags are read
   // without a test.
   SnapshotError e = AddHierarchy(info, options, path, root, writable, node);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: DiskTreeAddDiskHierarchy: Couldn't add disk '%s': %s (%d).\n", path,
          Snapshot_Err2String(e), e.type);
   }
   return e;
}

// Adds the disks of one snapshot node, claims their files for it and points each SnapshotDisk at
// its tree node. Disks without a file name, and independent ones when skipIndependent is set, get
// no node and keep whatever diskTreeNode they had.
SnapshotError DiskTreeAddNodeDisks(SnapshotConfigInfo *info,
                                   const SnapshotDiskTreeOptions *o, SnapshotTreeNode *node,
                                   SnapshotDiskTreeNode *root)
{
   for (int i = 0; i < node->numDisks; i++) {
      SnapshotDisk *d = &node->disks[i];
      if (o->skipIndependent && IsIndependent(d->mode)) {
         continue;
      }
      if (d->fileName == NULL) {
         continue;
      }
      // Write access is wanted only for persistent disks of the current state, and only if the
      // option asks for it. Disks of the snapshots are read.
      Bool writable = o->openCurrentWritable && node == info->currentState &&
                      d->mode == SNAPSHOT_DISK_PERSISTENT;
      SnapshotDiskTreeNode *dn = NULL;
      SnapshotError e = DiskTreeAddDiskHierarchy(info, o, d->fileName, root, writable, &dn);
      if (!Snapshot_IsSuccess(e)) {
         // The failed disk is passed over with its link untouched. This covers errors from adding
         // a chain; the duplicate owner error below ends the call regardless of keepGoing.
         if (o->keepGoing) {
            continue;
         }
         return e;
      }
      // The first node to reach a file becomes its owner. A later node may share the file through
      // a disk of another mode, but a persistent disk claiming a file owned by a different node is
      // refused.
      if (dn->owner == NULL) {
         dn->owner = node;
      } else if (dn->owner != node && d->mode == SNAPSHOT_DISK_PERSISTENT) {
         Log("SNAPSHOT:Trying to add snapshot %s to disk %s which already has snapshot %s.\n",
             node->fileName ? node->fileName : "", d->fileName,
             dn->owner->fileName ? dn->owner->fileName : "");
         SetFailed(o, d->fileName);
         return SnapshotError_Make(SNAPSHOT_ERROR_DUPLICATEDISK);
      }
      // Cache files are chained below the disk as disk <- rc <- wc, and the link goes to wc, the
      // leaf. The owner stays on the disk's node, so wc has none and SnapshotGetDeletableDisks
      // passes over such a disk.
      if (node == info->currentState && d->wcFileName != NULL && d->rcFileName != NULL) {
         SnapshotDiskTreeNode *rc = AppendChild(dn, d->rcFileName);
         rc->isCache = TRUE;
         SnapshotDiskTreeNode *wc = AppendChild(rc, d->wcFileName);
         wc->isCache = TRUE;
         dn = wc;
      }
      // This pointer is borrowed from the tree and is valid until SnapshotDiskTreeFree, which sets
      // it back to NULL.
      d->diskTreeNode = dn;
   }
   return Ok();
}

SnapshotError DiskTreeAddTreeDisks(SnapshotConfigInfo *info,
                                   const SnapshotDiskTreeOptions *o, SnapshotTreeNode *node,
                                   SnapshotDiskTreeNode *root)
{
   /* Iterative: a long line of snapshots must not exhaust the stack. */
   std::vector<SnapshotTreeNode *> stack;
   if (node != NULL) {
      stack.push_back(node);
   }
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      // A node without a file name contributes no disks, but its children and siblings are still
      // visited.
      if (n->fileName != NULL) {
         SnapshotError e = DiskTreeAddNodeDisks(info, o, n, root);
         if (!Snapshot_IsSuccess(e)) {
            return e;
         }
      }
      // The sibling is pushed before the child so that the child is popped first. A snapshot is
      // therefore handled before its descendants, and its whole subtree before its next sibling.
      if (n->nextSibling != NULL) {
         stack.push_back(n->nextSibling);
      }
      if (n->firstChild != NULL) {
         stack.push_back(n->firstChild);
      }
   }
   return Ok();
}

SnapshotError SnapshotDiskTreeBuild(SnapshotConfigInfo *info,
                                    const SnapshotDiskTreeOptions *options,
                                    SnapshotDiskTreeNode **rootOut)
{
   *rootOut = NULL;
   // The root stands for no file: its fileName stays NULL and base disks hang directly below it.
   // IsDelta and the walk in SnapshotGetDeletableDisks rely on that to recognise where a chain
   // ends.
   SnapshotDiskTreeNode *root =
      static_cast<SnapshotDiskTreeNode *>(calloc(1, sizeof(SnapshotDiskTreeNode)));
   VERIFY(root != NULL);
   root->keep = TRUE;
   DiskTreeIndex *idx = new DiskTreeIndex;
   idx->info = info;
   root->index = idx;
   SnapshotError e = Ok();
   // The current state goes first, so it becomes owner of the files its disks name. A snapshot
   // with a persistent disk on one of those files then fails the build as a duplicate.
   if (info->currentState != NULL) {
      e = DiskTreeAddNodeDisks(info, options, info->currentState, root);
   }
   if (Snapshot_IsSuccess(e) && info->root != NULL) {
      e = DiskTreeAddTreeDisks(info, options, info->root, root);
   }
   if (!Snapshot_IsSuccess(e)) {
      // Freeing also clears links already set for disks added before the failure, so a failed
      // build leaves none pointing at freed nodes.
      SnapshotDiskTreeFree(root);
      return e;
   }
   *rootOut = root;
   return e;
}

// Zeroing the options leaves keepGoing and openCurrentWritable off and failedFile NULL: the first
// disk that can't be added fails the build, disks are not opened for writing, and no file name is
// reported back.
SnapshotError SnapshotDiskTreeBuildDefault(SnapshotConfigInfo *info,
                                           SnapshotDiskTreeNode **root)
{
   SnapshotDiskTreeOptions o;
   memset(&o, 0, sizeof o);
   o.skipIndependent = TRUE;
   o.stopAtSentinels = TRUE;
   o.stopAtHttp = TRUE;
   return SnapshotDiskTreeBuild(info, &o, root);
}

/* ---------------------------------------------------------------------------------- */
/* Walking */

SnapshotDiskTreeNode *SnapshotDiskTreeFind(SnapshotDiskTreeNode *start, const char *file)
{
   if (start == NULL || file == NULL) {
      return NULL;
   }
   DiskTreeIndex *idx = IndexOf(start);
   struct stat st;
   // For a file that exists, the index answers for the whole tree, whichever node start is, and a
   // miss is final. Only when stat fails does the search fall back to comparing names.
   if (idx != nullptr && stat(file, &st) == 0) {
      auto it = idx->byFile.find(std::make_pair(st.st_dev, st.st_ino));
      return it != idx->byFile.end() ? it->second : NULL;
   }
   /* A file that is gone can still be in the tree under its own name. */
   std::vector<SnapshotDiskTreeNode *> stack{start};
   while (!stack.empty()) {
      SnapshotDiskTreeNode *n = stack.back();
      stack.pop_back();
      // This needs the exact spelling stored in the node, and covers start, its later siblings and
      // everything below them, not the whole tree unless start is the root.
      if (n->fileName != NULL && strcmp(n->fileName, file) == 0) {
         return n;
      }
      if (n->nextSibling != NULL) {
         stack.push_back(n->nextSibling);
      }
      if (n->firstChild != NULL) {
         stack.push_back(n->firstChild);
      }
   }
   return NULL;
}

// Calls func on a node before its children, and on those before its next sibling; the first
// failure ends the walk and is returned. Later siblings of start are included. Started at the
// root, func also receives the root itself, whose fileName is NULL.
SnapshotError SnapshotDiskTreeIterate(SnapshotDiskTreeNode *start,
                                      SnapshotDiskTreeIterateFunc func, void *data)
{
   std::vector<SnapshotDiskTreeNode *> stack;
   if (start != NULL) {
      stack.push_back(start);
   }
   while (!stack.empty()) {
      SnapshotDiskTreeNode *n = stack.back();
      stack.pop_back();
      SnapshotError e = func(n, data);
      if (!Snapshot_IsSuccess(e)) {
         return e;
      }
      // The links are read after func has run, so func must not free the node it is given.
      if (n->nextSibling != NULL) {
         stack.push_back(n->nextSibling);
      }
      if (n->firstChild != NULL) {
         stack.push_back(n->firstChild);
      }
   }
   return Ok();
}

// Releases the index, all nodes and their names. Links in the SnapshotConfigInfo are cleared
// first, for the current state and the snapshot tree separately, so no disk there keeps a pointer
// to a freed node. It expects the root, because the index is read from the node passed in.
void SnapshotDiskTreeFree(SnapshotDiskTreeNode *root)
{
   if (root == NULL) {
      return;
   }
   DiskTreeIndex *idx = static_cast<DiskTreeIndex *>(root->index);
   if (idx != nullptr && idx->info != nullptr) {
      if (idx->info->currentState != NULL) {
         ClearDiskLinks(idx->info->currentState);
      }
      ClearDiskLinks(idx->info->root);
   }
   delete idx;
   std::vector<SnapshotDiskTreeNode *> stack{root};
   while (!stack.empty()) {
      SnapshotDiskTreeNode *n = stack.back();
      stack.pop_back();
      if (n != root && n->nextSibling != NULL) {
         stack.push_back(n->nextSibling);
      }
      // Both links must be on the stack before the node is freed, as they can't be read
      // afterwards.
      if (n->firstChild != NULL) {
         stack.push_back(n->firstChild);
      }
      free(n->fileName);
      free(n);
   }
}

// Spreads keep == FALSE upwards. Children are settled before their parent is judged, so one unkept
// leaf clears the flag on every ancestor up to node, while its kept siblings stay as they are.
void SnapshotDiskTreeMarkParents(SnapshotDiskTreeNode *node)
{
   if (node == NULL) {
      return;
   }
   for (SnapshotDiskTreeNode *c = node->firstChild; c != NULL; c = c->nextSibling) {
      SnapshotDiskTreeMarkParents(c);
      if (!c->keep) {
         node->keep = FALSE;
      }
   }
}

// Prints a row per node for this level and the levels below. The child column shows the first
// child only; further children appear as rows of their own.
void SnapshotDiskTreePrintNodes(SnapshotDiskTreeNode *node)
{
   for (SnapshotDiskTreeNode *n = node; n != NULL; n = n->nextSibling) {
      Warning("%-30.30s\t%-20.20s\t%-30.30s\t%-30.30s\n", n->fileName ? n->fileName : "",
              n->owner != NULL && n->owner->fileName ? n->owner->fileName : "None",
              n->firstChild != NULL && n->firstChild->fileName ? n->firstChild->fileName : "",
              n->parent != NULL && n->parent->fileName ? n->parent->fileName : "");
      SnapshotDiskTreePrintNodes(n->firstChild);
   }
}

void SnapshotDiskTreePrint(SnapshotDiskTreeNode *root)
{
   Warning("%-30.30s\t%-20.20s\t%-30.30s\t%-30.30s\n", "Filename", "Snapshot", "child",
           "parent");
   if (root != NULL) {
      // Starting below the root leaves out a row for the nameless root node.
      SnapshotDiskTreePrintNodes(root->firstChild);
   }
}

/* ---------------------------------------------------------------------------------- */
/* What a deletion frees */

static bool InVmDirectory(SnapshotConfigInfo *info, const char *file)
{
   char *dir = DirOf(file);
   // Only the directory itself counts, not directories beneath it. With vmPath /vm and workingDir
   // snap, files directly in /vm and in /vm/snap qualify, while /vm/other/d.vmdk doesn't.
   bool in = File_IsSameFile(dir, info->vmPath);
   if (!in && info->workingDir != NULL && *info->workingDir != '\0') {
      char *wd = File_IsFullPath(info->workingDir)
                    ? Dup(info->workingDir)
                    : Str_SafeAsprintf(NULL, "%s/%s", info->vmPath, info->workingDir);
      in = File_IsSameFile(dir, wd);
      free(wd);
   }
   free(dir);
   return in;
}

// True when the node has a real file above it. A base disk hangs from the nameless root, so it is
// no delta.
static bool IsDelta(const SnapshotDiskTreeNode *n)
{
   return n->parent != NULL && n->parent->fileName != NULL;
}

// Lists the files that are no longer needed once node goes, without deleting them. It builds and
// frees its own tree, which leaves the diskTreeNode links in info cleared. NULL means either
// nothing to free or a failed build.
SnapshotStringList *SnapshotGetDeletableDisks(SnapshotConfigInfo *info, SnapshotTreeNode *node)
{
   SnapshotStringList *list = NULL;
   SnapshotDiskTreeNode *root = NULL;
   if (!Snapshot_IsSuccess(SnapshotDiskTreeBuildDefault(info, &root))) {
      return NULL;
   }
   for (int i = 0; i < node->numDisks; i++) {
      SnapshotDisk *d = &node->disks[i];
      SnapshotDiskTreeNode *dn = d->diskTreeNode;
      // A file with a child is still needed by the disk built on it, and a file owned by another
      // node isn't this snapshot's to give up.
      if (dn == NULL || !dn->keep || dn->firstChild != NULL || dn->owner != node) {
         continue;
      }
      d->diskTreeNode = NULL;
      if (!IsDelta(dn)) {
         continue;
      }
      if (InVmDirectory(info, dn->fileName)) {
         SnapshotListPrepend(&list, dn->fileName);
      }
      // Climbs through ancestors that exist just for this disk: no owner, a single child, and not
      // the base. For base <- d1 <- d2 <- d3, with d3 owned by node and d1 and d2 unowned, d3, d2
      // and d1 are listed and base stays. An owned or branching ancestor stops the climb.
      for (SnapshotDiskTreeNode *a = dn->parent;
           a != NULL && a->keep && a->fileName != NULL && a->owner == NULL &&
           a->firstChild != NULL && a->firstChild->nextSibling == NULL && IsDelta(a);
           a = a->parent) {
         // An ancestor outside the VM's directories is left off the list, but the climb goes on
         // past it.
         if (InVmDirectory(info, a->fileName)) {
            SnapshotListPrepend(&list, a->fileName);
         }
      }
   }
   SnapshotDiskTreeFree(root);
   return list;
}

// The list may be circular or end in NULL; the loop stops on either, after looking at each entry
// once.
static SnapshotReploRef *FindReploRef(SnapshotConfigInfo *info, const char *fileName)
{
   SnapshotReploRef *start = info->reploRefs;
   if (start == NULL) {
      return NULL;
   }
   SnapshotReploRef *r = start;
   do {
      if (r->fileName != NULL && strcmp(r->fileName, fileName) == 0) {
         return r;
      }
      r = r->next;
   } while (r != NULL && r != start);
   return NULL;
}

// Collects the files whose last reference goes away with node. It changes the counts in info as it
// goes, so a second call for the same node would count the references down again.
SnapshotStringList *SnapshotGetDeletableReploFiles(SnapshotConfigInfo *info,
                                                   SnapshotTreeNode *node)
{
   SnapshotStringList *list = NULL;
   for (int i = 0; i < node->numReplo; i++) {
      const char *name = node->replo[i].fileName;
      if (name == NULL) {
         continue;
      }
      /* A screenshot's record that no snapshot names has no count: nothing to free. */
      SnapshotReploRef *ref = FindReploRef(info, name);
      if (ref == NULL) {
         continue;
      }
      // Only types 0 to 2 give up a reference. A count of 1 drops to 0 and the file is listed; a
      // count of 2 drops to 1 and it stays. For other types the file is listed only if the count
      // is already 0.
      if (node->type >= 0 && node->type <= 2) {
         ref->count--;
      }
      if (ref->count == 0) {
         char *full = Snapshot_MakeFullPath(info->workingDir, info->vmPath, name);
         if (full != NULL) {
            SnapshotListPrepend(&list, full);
            free(full);
         }
      }
   }
   return list;
}

void SnapshotRemoveNodeFile(SnapshotConfigInfo *info, SnapshotTreeNode *node)
{
   char *full = NULL;
   // If the node's file can't be found nothing is changed: the node stays in the tree and
   // info->current is untouched.
   if (!SnapshotFindFile(info, node->fileName, &full)) {
      return;
   }
   // Cleared before the node leaves the tree, so that info->current doesn't go on naming a removed
   // snapshot.
   if (info->current == node) {
      info->current = NULL;
   }
   SnapshotTreeNodeRemove(node);
   // The node is already out of the tree here, so a file that may not be removed or can't be
   // unlinked remains on disk; a failed unlink is just logged.
   if (SnapshotMayRemoveFile(info, full) && File_UnlinkIfExists(full) != 0) {
      Log("SNAPSHOT: Failed to delete file '%s'\n", full);
   }
   free(full);
}

/* ---------------------------------------------------------------------------------- */
/* File lists */

static int32 Count(const SnapshotStringList *l)
{
   int32 n = 0;
   for (; l != NULL; l = l->next) {
      n++;
   }
   return n;
}

// The list is built by prepending, so it runs backwards: replo files, then disks, then the memory
// file, with the state file at the end. Outputs are reset first and filled only on success.
SnapshotError SnapshotGetSnapshotFiles(SnapshotConfigInfo *info, uint32 uid,
                                       SnapshotStringList **listOut, int32 *countOut)
{
   *listOut = NULL;
   *countOut = 0;
   SnapshotTreeNode *n = SnapshotFindNode(info->root, uid);
   if (n == NULL || n->fileName == NULL) {
      return SnapshotError_Make(SNAPSHOT_ERROR_NOTFOUND);
   }
   char *state = NULL;
   if (!SnapshotFindFile(info, n->fileName, &state)) {
      return SnapshotError_Make(SNAPSHOT_ERROR_NOTFOUND);
   }
   SnapshotStringList *list = NULL;
   SnapshotListPrepend(&list, state);
   char *mem = SnapshotGetMainMemFileName(state);
   free(state);
   if (mem == NULL) {
      SnapshotListFree(list);
      return SnapshotError_Make(SNAPSHOT_ERROR_INVAL);
   }
   // A missing memory file is simply left out, unlike in SnapshotGetSuspendFiles, where it is an
   // error.
   if (File_Exists(mem)) {
      SnapshotListPrepend(&list, mem);
   }
   free(mem);
   for (int i = 0; i < n->numDisks; i++) {
      // Disk and replo names are listed as recorded, with no check that the files exist.
      if (n->disks[i].fileName != NULL) {
         SnapshotListPrepend(&list, n->disks[i].fileName);
      }
   }
   for (int i = 0; i < n->numReplo; i++) {
      if (n->replo[i].fileName != NULL) {
         SnapshotListPrepend(&list, n->replo[i].fileName);
      }
   }
   *listOut = list;
   *countOut = Count(list);
   return Ok();
}

// Common start of the file list calls: rejects NULL arguments, then loads the configuration under
// a shared lock. The two outputs are only tested for NULL, hence the untyped pointers.
static SnapshotError LoadForList(const char *cfgPath, struct KeyLocatorState *kl,
                                 struct KeySafeUserRing *ring, const void *out1,
                                 const void *out2, SnapshotConfigInfo **info)
{
   *info = NULL;
   if (cfgPath == NULL || out1 == NULL || out2 == NULL) {
      return SnapshotError_Make(SNAPSHOT_ERROR_INVAL);
   }
   return SnapshotConfigInfoLoad(cfgPath, kl, ring, SNAPSHOT_LOCK_SHARED, info);
}

void SnapshotGetMetaDataFiles(SnapshotConfigInfo *info, SnapshotStringList **listOut,
                              int32 *countOut)
{
   SnapshotStringList *list = NULL;
   // Files that don't exist are skipped, so an empty list with a count of 0 is a normal result.
   if (info->nvramFile != NULL && File_Exists(info->nvramFile)) {
      SnapshotListPrepend(&list, info->nvramFile);
   }
   if (info->vmsdFilename != NULL && File_Exists(info->vmsdFilename)) {
      SnapshotListPrepend(&list, info->vmsdFilename);
   }
   *listOut = list;
   *countOut = Count(list);
}

SnapshotError Snapshot_GetMetaDataFiles(const char *cfgPath, struct KeyLocatorState *kl,
                                        struct KeySafeUserRing *ring,
                                        SnapshotStringList **listOut, int32 *countOut)
{
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = LoadForList(cfgPath, kl, ring, listOut, countOut, &info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   SnapshotGetMetaDataFiles(info, listOut, countOut);
   SnapshotConfigInfoFree(info);
   return e;
}

SnapshotError Snapshot_GetSnapshotFiles(const char *cfgPath, struct KeyLocatorState *kl,
                                        struct KeySafeUserRing *ring, uint32 uid,
                                        SnapshotStringList **listOut, int32 *countOut)
{
   // Checked before the configuration is loaded; on this path the outputs are not written.
   if (uid == 0) {
      return SnapshotError_Make(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = LoadForList(cfgPath, kl, ring, listOut, countOut, &info);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotGetSnapshotFiles(info, uid, listOut, countOut);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

SnapshotError Snapshot_GetSnapshotFilesFromBuffers(const char *cfgText, const char *vmsdText,
                                                   uint32 uid, SnapshotStringList **listOut,
                                                   int32 *countOut)
{
   if (cfgText == NULL || vmsdText == NULL || uid == 0 || listOut == NULL ||
       countOut == NULL) {
      return SnapshotError_Make(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoReadFromBuffers(cfgText, vmsdText, &info);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotGetSnapshotFiles(info, uid, listOut, countOut);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

// Reports the state file and its memory file as a pair or not at all. No suspend state gives
// success with a count of 0; a state file without its memory file gives NOTFOUND and an empty
// list.
SnapshotError SnapshotGetSuspendFiles(SnapshotConfigInfo *info, SnapshotStringList **listOut,
                                      int32 *countOut)
{
   SnapshotError e = Ok();
   *listOut = NULL;
   *countOut = 0;
   if (info->vmState != NULL && File_Exists(info->vmState)) {
      char *mem = SnapshotGetMainMemFileName(info->vmState);
      if (mem == NULL || !File_Exists(mem)) {
         e = SnapshotError_Make(SNAPSHOT_ERROR_NOTFOUND);
      } else {
         SnapshotListPrepend(listOut, info->vmState);
         SnapshotListPrepend(listOut, mem);
         *countOut = 2;
      }
      free(mem);
   }
   return e;
}

SnapshotError Snapshot_GetSuspendFiles(const char *cfgPath, struct KeyLocatorState *kl,
                                       struct KeySafeUserRing *ring,
                                       SnapshotStringList **listOut, int32 *countOut)
{
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = LoadForList(cfgPath, kl, ring, listOut, countOut, &info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   e = SnapshotGetSuspendFiles(info, listOut, countOut);
   SnapshotConfigInfoFree(info);
   return e;
}

SnapshotError Snapshot_GetLogFiles(const char *cfgPath, struct KeyLocatorState *kl,
                                   struct KeySafeUserRing *ring, SnapshotStringList **listOut,
                                   int32 *countOut)
{
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = LoadForList(cfgPath, kl, ring, listOut, countOut, &info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   char *name = SnapshotDictGetString(&info->cfgDict, "zorvik.log", "log.filename");
   int32 keep = SnapshotDictGetLong(&info->cfgDict, 3, "log.keepold");
   char *path = File_IsFullPath(name) ? Dup(name)
                                      : Str_SafeAsprintf(NULL, "%s/%s", info->vmPath, name);
   free(name);
   SnapshotStringList *list = NULL;
   // The unsplit path has to be tested before the extension is cut off below, because that cut is
   // made in the same buffer.
   if (File_Exists(path)) {
      SnapshotListPrepend(&list, path);
   }
   char *dot = strrchr(path, '.');
   char *slash = strrchr(path, '/');
   const char *ext = "";
   // The dot counts only in the last path component: in /vm/a.b/log it belongs to a directory, and
   // cutting there would ruin the path.
   if (dot != NULL && (slash == NULL || dot > slash)) {
      *dot = '\0';
      ext = dot + 1;
   }
   // Old logs carry their number before the extension: /vm/zorvik.log with keep 3 gives
   // zorvik-0.log, zorvik-1.log and zorvik-2.log in /vm. A gap in the numbers doesn't end the
   // search, and a keep of 0 or less looks for none.
   for (int32 i = 0; i < keep; i++) {
      char *old = Str_SafeAsprintf(NULL, "%s-%d.%s", path, (int)i, ext);
      if (File_Exists(old)) {
         SnapshotListPrepend(&list, old);
      }
      free(old);
   }
   free(path);
   *listOut = list;
   *countOut = Count(list);
   SnapshotConfigInfoFree(info);
   return e;
}

// Fills two parallel lists: entries at the same position in devices and files describe the same
// disk, in reverse order of the disks array. Without a current state both are empty.
void SnapshotGetCurrentDisks(SnapshotConfigInfo *info, SnapshotStringList **devices,
                             SnapshotStringList **files, int32 *countOut)
{
   int32 count = 0;
   *devices = *files = NULL;
   if (info->currentState != NULL) {
      for (int i = 0; i < info->currentState->numDisks; i++) {
         SnapshotListPrepend(devices, info->currentState->disks[i].node);
         SnapshotListPrepend(files, info->currentState->disks[i].fileName);
         count++;
      }
   }
   if (countOut != NULL) {
      *countOut = count;
   }
}

SnapshotError Snapshot_GetCurrentDisks(const char *cfgPath, struct KeyLocatorState *kl,
                                       struct KeySafeUserRing *ring,
                                       SnapshotStringList **devices,
                                       SnapshotStringList **files, int32 *countOut)
{
   // countOut is not tested because it is optional; SnapshotGetCurrentDisks skips it when NULL.
   if (cfgPath == NULL || devices == NULL || files == NULL) {
      return SnapshotError_Make(SNAPSHOT_ERROR_INVAL);
   }
   *devices = *files = NULL;
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = SnapshotConfigInfoReadExpanded(cfgPath, kl, ring, isKYRN, TRUE,
                                                    SNAPSHOT_LOCK_SHARED, &info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   SnapshotGetCurrentDisks(info, devices, files, countOut);
   SnapshotConfigInfoFree(info);
   return e;
}
