/*
 * The snapshot record of a VM: reading the configuration and the metadata file into a
 * SnapshotConfigInfo, writing it back (only the entries that changed), locking the
 * metadata file, path expansion, data keys and the VM process's own record.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "file.h"
#include "fileIO.h"
#include "keySafe.h"
#include "log.h"
#include "snapshotInt.h"
#include "snapshotRows.h"
#include "str.h"
#include "util.h"
#include "vm_assert.h"

// Turns the text entries of a VM's configuration and .vmsd metadata into a tree of snapshots with
// their disks, and that tree back into entries. A load runs SnapshotConfigInfoRead, which opens
// the files, imports the keys and fills the record from two dictionaries, then
// SnapshotConfigInfoExpand, which replaces stored names by found paths. A save goes the other way:
// SnapshotConfigInfoWriteToDictionaries copies fields into the dictionaries and
// SnapshotConfigInfoWriteFiles writes those marked dirty. Keys must be imported before the
// metadata is loaded, since that file may be encrypted under them. Once the shared record
// snapshotConfigInfo is set, it answers later reads.
Bool isKYRN = FALSE;
// While this is set, SnapshotConfigInfoRead hands it out whatever path and lock mode are asked
// for, and SnapshotConfigInfoFree leaves it alone. SnapshotConfigInfoLoadGlobal sets it;
// Snapshot_KyrnExit clears and frees it.
SnapshotConfigInfo *snapshotConfigInfo = NULL;

// Key text is released through here and not through plain free. NULL is accepted, so a caller may
// pass the text of a key that was absent or could not be exported.
static void ZeroFree(char *s)
{
   if (s != NULL) {
      Crypto_FreeString(s);
   }
}

/* ---------------------------------------------------------------------------------- */
/* Freeing */

static void FreeTiers(SnapshotConfigInfo *info)
{
   for (int i = 0; i < info->numRollingTiers; i++) {
      free(info->rollingTiers[i].displayName);
      free(info->rollingTiers[i].description);
   }
   free(info->rollingTiers);
   // Resetting the pointer and the count lets this run twice on one record: once after a bad tier
   // in ReadFromDictionariesInt and again when ConfigInfoFreeInt drops the failed record.
   info->rollingTiers = NULL;
   info->numRollingTiers = 0;
}

// The references form a ring, so the walk cuts it behind the head and then follows next until
// NULL. With A -> B -> A, the cut leaves B -> A -> NULL: B is freed first and the head last. With
// a single entry, p is the head itself.
static void FreeReploRefs(SnapshotReploRef *refs)
{
   if (refs == NULL) {
      return;
   }
   SnapshotReploRef *p = refs->next;
   refs->next = NULL;
   while (p != NULL) {
      SnapshotReploRef *next = p->next;
      free(p->fileName);
      free(p);
      p = next;
   }
}

// Works at whatever stage a read stopped, because NewInfo zeroes the record and fields not reached
// are still NULL. It doesn't check for the shared record; SnapshotConfigInfoFree does that.
// keyLocator and userRing are not freed, as they belong to the caller who passed them in.
static void ConfigInfoFreeInt(SnapshotConfigInfo *info)
{
   if (info == NULL) {
      return;
   }
   // The metadata file was opened with its lock, so this descriptor has to stay open for as long
   // as the record relies on that lock.
   if (FileIO_IsValid(&info->vmsdFile)) {
      FileIO_Close(&info->vmsdFile);
   }
   if (FileIO_IsValid(&info->cfgFile)) {
      FileIO_Close(&info->cfgFile);
   }
   Dictionary_Free(info->cfgDict.dict);
   Dictionary_Free(info->vmsdDict.dict);
   free(info->cfgFilename);
   free(info->vmsdFilename);
   free(info->configVersion);
   free(info->snapshotVersion);
   free(info->vmName);
   free(info->vmPath);
   FreeTiers(info);
   KeySafeUserRing_Destroy(info->dataKeyRing);
   KeySafeUserRing_Destroy(info->allDataKeysRing);
   KeySafeUserRing_Destroy(info->parentDataKeys);
   CryptoKey_Free(info->dataFileKey);
   if (info->root != NULL) {
      SnapshotTreeNodeFree(info->root);
   }
   if (info->currentState != NULL) {
      SnapshotTreeNodeFree(info->currentState);
   }
   free(info->mru);
   free(info->workingDir);
   free(info->fileSearchPath);
   free(info->vmState);
   free(info->nvram);
   free(info->nvramFile);
   free(info->extendedConfigFile);
   free(info->extendedConfigPath);
   FreeReploRefs(info->reploRefs);
   free(info->applianceLogo);
   free(info->applianceName);
   free(info->applianceAuthor);
   free(info->applianceVersion);
   free(info->applianceText);
   SnapshotListFree(info->cloneOf);
   free(info->displayName);
   SnapshotListFree(info->sentinels);
   free(info->logFileName);
   free(info->migrateHostLog);
   free(info->swapDerivedName);
   free(info->uuidLocation);
   free(info);
}

// Lets a caller pair a load with a free without knowing whether it received the shared record or
// one of its own.
void SnapshotConfigInfoFree(SnapshotConfigInfo *info)
{
   /* The VM process's record lives until Snapshot_KyrnExit. */
   if (info != NULL && info == snapshotConfigInfo) {
      return;
   }
   ConfigInfoFreeInt(info);
}

static SnapshotConfigInfo *NewInfo()
{
   SnapshotConfigInfo *info = static_cast<SnapshotConfigInfo *>(calloc(1, sizeof *info));
   VERIFY(info != NULL);
   // Zeroed bytes are not enough for the descriptors: ConfigInfoFreeInt asks FileIO_IsValid before
   // it closes them, and a file that was never opened must not be closed.
   FileIO_ResetDescriptor(&info->cfgFile);
   FileIO_ResetDescriptor(&info->vmsdFile);
   return info;
}

/* ---------------------------------------------------------------------------------- */
/* Reading */

static void AddReploRef(SnapshotConfigInfo *info, const char *fileName)
{
   // Counts how often a file name is used across the snapshots. The names a, b, a leave two
   // entries: a with count 2 and b with count 1. A record without a name is not counted, which
   // also keeps NULL out of the strcmp below.
   if (fileName == NULL) {
      return;
   }
   if (info->reploRefs != NULL) {
      SnapshotReploRef *p = info->reploRefs;
      // The ring has no NULL end, so the search stops when it is back at the head; testing at the
      // bottom lets the head itself be compared first.
      do {
         if (strcmp(p->fileName, fileName) == 0) {
            p->count++;
            return;
         }
         p = p->next;
      } while (p != info->reploRefs);
   }
   SnapshotReploRef *r = static_cast<SnapshotReploRef *>(calloc(1, sizeof *r));
   VERIFY(r != NULL);
   r->fileName = Dup(fileName);
   r->count = 1;
   if (info->reploRefs == NULL) {
      // The first entry points at itself, which closes the ring. Later ones are linked in right
      // behind the head, so info->reploRefs stays on the first entry and the ring is never open.
      r->next = r;
      info->reploRefs = r;
   } else {
      r->next = info->reploRefs->next;
      info->reploRefs->next = r;
   }
}

// Compares without regard to case. Devices of another type are not an error: ReadDevice passes
// over them, so they never appear among the disks of the current state.
static bool IsHardDisk(const char *type)
{
   static const char *const kinds[] = {"disk", "scsi-hardDisk", "ata-hardDisk", "plaindisk",
                                       "rawdisk"};
   for (const char *k : kinds) {
      if (strcasecmp(type, k) == 0) {
         return true;
      }
   }
   return false;
}

// Appends one disk of the current state to the node. The mode is checked before the array grows,
// so an illegal mode leaves the node as it was; a missing mode counts as persistent. File names
// are kept as stored until SnapshotConfigInfoExpandDisks looks them up.
static SnapshotError SnapshotConfigReadDisk(SnapshotDictHandle *c, SnapshotTreeNode *node,
                                            const char *dev)
{
   char *mode = SnapshotDictGetString(c, "persistent", "%s.mode", dev);
   int m;
   if (strcasecmp(mode, "persistent") == 0) {
      m = SNAPSHOT_DISK_PERSISTENT;
   } else if (strcasecmp(mode, "independent-persistent") == 0) {
      m = SNAPSHOT_DISK_INDEP_PERSISTENT;
   } else if (strcasecmp(mode, "independent-nonpersistent") == 0) {
      m = SNAPSHOT_DISK_INDEP_NONPERSISTENT;
   } else {
      Log("SNAPSHOT: Illegal mode for '%s': %s.\n", dev, mode);
      free(mode);
      return Err(SNAPSHOT_ERROR_CONFIG);
   }
   free(mode);
   // Growing may move the array, so a SnapshotDisk pointer taken before this call must not be used
   // after it.
   node->disks = static_cast<SnapshotDisk *>(
      realloc(node->disks, (node->numDisks + 1) * sizeof(SnapshotDisk)));
   VERIFY(node->disks != NULL);
   SnapshotDisk *d = &node->disks[node->numDisks++];
   // realloc leaves the new slot uninitialized; clearing it gives fields that are not set below a
   // defined value.
   memset(d, 0, sizeof *d);
   d->node = Dup(dev);
   d->fileName = SnapshotDictGetString(c, NULL, "%s.fileName", dev);
   d->baseUrl = SnapshotDictGetString(c, NULL, "%s.baseUrl", dev);
   d->wcFileName = SnapshotDictGetString(c, NULL, "%s.wcFileName", dev);
   d->rcFileName = SnapshotDictGetString(c, NULL, "%s.rcFileName", dev);
   d->mode = m;
   return Ok();
}

// Success here does not mean that a disk was added: a device that is not present or not a hard
// disk also returns Ok. A missing deviceType counts as "disk". The error that can come back is
// that of an illegal mode.
static SnapshotError ReadDevice(SnapshotDictHandle *c, SnapshotTreeNode *node, const char *dev)
{
   if (!SnapshotDictGetBool(c, FALSE, "%s.present", dev)) {
      return Ok();
   }
   char *type = SnapshotDictGetString(c, "disk", "%s.deviceType", dev);
   bool disk = type != NULL && IsHardDisk(type);
   free(type);
   return disk ? SnapshotConfigReadDisk(c, node, dev) : Ok();
}

// The array has no count; a 0 marks its end. Appending 7 to {3, 5, 0} finds n = 2, grows to four
// slots and leaves {3, 5, 7, 0}. A NULL array counts as empty. The UID must not be 0, or it would
// end the list early; the tier check in ReadFromDictionariesInt sees to that.
static uint32 *TierArrayAppend(uint32 *tiers, uint32 uid)
{
   size_t n = 0;
   while (tiers != NULL && tiers[n] != 0) {
      n++;
   }
   tiers = static_cast<uint32 *>(realloc(tiers, (n + 2) * sizeof(uint32)));
   VERIFY(tiers != NULL);
   tiers[n] = uid;
   tiers[n + 1] = 0;
   return tiers;
}

/*
 * Tree nodes by UID, the first node of a UID kept. UIDs are handed out from 1 up, so a
 * table indexed by UID serves nearly every file without a hash or an allocation per
 * node; UIDs beyond it go to a map.
 */
namespace {
// The table keeps the size it was built with, so a UID belongs to one of the two stores for good.
// For 10 expected snapshots it has 2 * 10 + 64 = 84 slots: UIDs 0 to 83 are found by index, 84 and
// up in the map. The pointers are borrowed; the tree owns the nodes.
class UidIndex {
public:
   explicit UidIndex(size_t expected) : dense_(2 * expected + 64, nullptr) {}
   SnapshotTreeNode *Find(uint32 uid) const
   {
      // Find and Add must split on this same test, or a node stored in one place would be looked
      // for in the other.
      if (uid < dense_.size()) {
         return dense_[uid];
      }
      auto it = sparse_.find(uid);
      return it != sparse_.end() ? it->second : NULL;
   }
   void Add(uint32 uid, SnapshotTreeNode *n)
   {
      if (uid < dense_.size()) {
         if (dense_[uid] == NULL) {
            dense_[uid] = n;
         }
      } else {
         // emplace leaves an existing entry untouched, which gives the map the same first-one-wins
         // rule as the NULL test of the table.
         sparse_.emplace(uid, n);
      }
   }

private:
   std::vector<SnapshotTreeNode *> dense_;
   std::unordered_map<uint32, SnapshotTreeNode *> sparse_;
};
}  // namespace

/* The metadata handle always holds a dictionary; only the configuration may be the VM
 * process's own. */
static SnapshotError ReadFromDictionariesInt(SnapshotDictHandle *C, SnapshotDictHandle *V,
                                             int lockMode, SnapshotConfigInfo *info)
{
   // Expects a fresh record: apart from snapshotVersion, the string fields are assigned without
   // freeing an earlier value. On an error the record stays partly filled and the caller frees it.
   VERIFY(V->dict != NULL);
   free(info->snapshotVersion);
   info->snapshotVersion = SnapshotDictGetString(V, "1", "snapshot.version");
   // A metadata file without a version reads as "1" and passes, so an empty, newly created one is
   // accepted. A higher version such as "2" is refused before more of the file is interpreted.
   if (Util_CompareDotted(info->snapshotVersion, "1") > 0) {
      Log("SNAPSHOT: Cannot support vmsd version: %s\n", info->snapshotVersion);
      return Err(SNAPSHOT_ERROR_VERSION);
   }
   info->lastUID = (uint32)SnapshotDictGetLong(V, 0, "snapshot.lastUID");
   info->workingDir = SnapshotDictGetString(C, NULL, "workingDir");
   info->vmStateReadOnly = SnapshotDictGetBool(C, FALSE, "checkpoint.vmState.readOnly");
   info->needConsolidate = SnapshotDictGetBool(V, FALSE, "snapshot.needConsolidate");
   info->fileSearchPath = SnapshotDictGetString(C, ".", "fileSearchPath");
   info->nvram = SnapshotDictGetString(C, "nvram", "nvram");
   info->extendedConfigFile = SnapshotDictGetString(C, NULL, "extendedConfigFile");
   info->templateVM = SnapshotDictGetBool(C, FALSE, "templateVM");
   info->cloneOf = SnapshotDictGetStringList(V, "numCloneOf", "cloneOf");
   info->applianceViewEnabled = SnapshotDictGetBool(C, FALSE, "applianceView.enabled");
   info->applianceLogo = SnapshotDictGetString(C, "", "applianceView.coverPage.logo");
   info->applianceName = SnapshotDictGetString(C, "", "applianceView.coverPage.name");
   info->applianceAuthor = SnapshotDictGetString(C, "", "applianceView.coverPage.author");
   info->applianceVersion = SnapshotDictGetString(C, "", "applianceView.coverPage.version");
   info->applianceText = SnapshotDictGetString(C, "", "applianceView.coverPage.text");

   // The metadata is asked first and the configuration is the fallback. Under the exclusive lock a
   // list found in the configuration is also put into the metadata dictionary, so that a later
   // write can store it there; with other lock modes the dictionaries are left as read.
   if (info->cloneOf == NULL) {
      info->cloneOf = SnapshotDictGetStringList(C, "numCloneOf", "cloneOf");
      if (info->cloneOf != NULL && lockMode == SNAPSHOT_LOCK_EXCLUSIVE) {
         SnapshotDictSetStringList(info->cloneOf, V, "numCloneOf", "cloneOf");
      }
   }
   info->sentinels = SnapshotDictGetStringList(V, "numSentinels", "sentinel");
   info->displayName = SnapshotDictGetString(C, NULL, "displayName");
   info->logFileName = SnapshotDictGetString(C, "zorvik.log", "log.fileName");
   info->swapDerivedName = SnapshotDictGetString(C, NULL, "sched.swap.derivedName");
   info->migrateHostLog = SnapshotDictGetString(C, NULL, "migrate.hostlog");
   info->uuidLocation = SnapshotDictGetString(C, NULL, "uuid.location");

   info->mruCount = SnapshotDictGetLong(V, 4, "snapshot.mru.maxNum");
   // The range keeps a damaged count from reaching calloc, where a negative one would turn into a
   // huge size. 0 is legal and leaves mru NULL.
   if (info->mruCount < 0 || info->mruCount > 4096) {
      Log("SNAPSHOT: Bad most-recently-used count %d.\n", info->mruCount);
      // The count goes back to 0 because no array exists to match it.
      info->mruCount = 0;
      return Err(SNAPSHOT_ERROR_CONFIG);
   }
   if (info->mruCount != 0) {
      info->mru = static_cast<uint32 *>(calloc(info->mruCount, sizeof(uint32)));
      VERIFY(info->mru != NULL);
      for (int i = 0; i < info->mruCount; i++) {
         info->mru[i] = (uint32)SnapshotDictGetLong(V, 0, "snapshot.mru%d.uid", i);
      }
   }

   info->roamingVM = SnapshotDictGetBool(C, FALSE, "roamingVM.enabled");
   info->persistReadCaches = SnapshotDictGetBool(C, FALSE, "stream.persistReadCaches");
   info->ftRole = (uint8)SnapshotDictGetLong(C, 0, "ft.role");
   // Prepending puts the working directory ahead of the configured directories in the search path
   // that later look-ups use.
   if (info->workingDir != NULL) {
      char *p = File_PrependToSearchPath(info->fileSearchPath, info->workingDir);
      free(info->fileSearchPath);
      info->fileSearchPath = p;
   }
   info->vmState = SnapshotDictGetString(C, NULL, "checkpoint.vmState");

   // The current state is a node of its own and is not linked into the tree under root. Code that
   // walks the tree does not meet it, which is why SnapshotConfigInfoExpandDisks handles it
   // separately.
   info->root = SnapshotTreeNodeNew();
   info->currentState = SnapshotTreeNodeNew();
   info->currentState->fileName = Dup("currentState");

   /* Rolling tiers. */
   int32 numTiers = SnapshotDictGetLong(C, 0, "snapshot.numRollingTiers");
   // A valid tier needs entries of its own, as uid and interval may not be missing, so a count
   // above the number of entries is damage and is caught before the allocation. With the process's
   // own configuration there is no dictionary here to count, and the test is skipped.
   if (C->dict != NULL && numTiers > Dictionary_GetNumEntries(C->dict)) {
      Log("SNAPSHOT: Didn't find rolling tier data, expected %d tiers.\n", numTiers);
      return Err(SNAPSHOT_ERROR_CONFIG);
   }
   if (numTiers > 0) {
      info->rollingTiers = static_cast<SnapshotRollingTier *>(
         calloc((size_t)numTiers, sizeof(SnapshotRollingTier)));
      VERIFY(info->rollingTiers != NULL);
      // Set before the loop fills the tiers, so that FreeTiers also releases the strings of
      // earlier tiers when a later one is bad. Slots not reached hold NULL from calloc.
      info->numRollingTiers = numTiers;
      for (int i = 0; i < numTiers; i++) {
         SnapshotRollingTier *t = &info->rollingTiers[i];
         t->uid = (uint32)SnapshotDictGetLong(C, 0, "rollingTier%d.uid", i);
         t->interval = SnapshotDictGetLong(C, 0, "rollingTier%d.interval", i);
         t->timeSincelast = SnapshotDictGetLong(C, 0, "rollingTier%d.timeSincelast", i);
         t->maximum = SnapshotDictGetLong(C, 0, "rollingTier%d.maximum", i);
         // UID 0 is refused because 0 ends a node's tier array and marks a tier to leave out when
         // writing; a missing uid or interval entry reads as 0 and fails here too.
         if (t->uid < 1 || t->interval == 0) {
            Log("SNAPSHOT: Didn't find rolling tier data, expected %d tiers.\n", numTiers);
            FreeTiers(info);
            return Err(SNAPSHOT_ERROR_CONFIG);
         }
         t->recording = SnapshotDictGetBool(C, FALSE, "rollingTier%d.recording", i);
         t->replaying = SnapshotDictGetBool(C, FALSE, "rollingTier%d.replaying", i);
         t->live = SnapshotDictGetBool(C, FALSE, "rollingTier%d.live", i);
         t->clientFlags = (uint32)SnapshotDictGetLong(C, 0, "rollingTier%d.clientFlags", i);
         t->displayName = SnapshotDictGetString(C, "", "rollingTier%d.displayName", i);
         t->description = SnapshotDictGetString(C, "", "rollingTier%d.description", i);
      }
   }

   /*
    * Snapshots. A parent must come before its children; the index by UID answers the
    * parent look-up without a search of the tree per entry (the first node of a UID wins,
    * as a depth-first search from the root would find it).
    */
   int32 numSnapshots = SnapshotDictGetLong(V, 0, "snapshot.numSnapshots");
   /* Every snapshot has entries of its own: a count beyond them is damage. */
   if (numSnapshots > Dictionary_GetNumEntries(V->dict)) {
      // Example: a count of 500 in a file of 40 entries stops here, before the index and the rows
      // are sized by it.
      Log("SNAPSHOT: %d snapshots in a file of %d entries.\n", numSnapshots,
          Dictionary_GetNumEntries(V->dict));
      return Err(SNAPSHOT_ERROR_CONFIG);
   }
   UidIndex byUid(numSnapshots > 0 ? (size_t)numSnapshots : 0);
   // With the root registered under 0, a snapshot whose parent entry is 0 or missing hangs
   // directly below the root.
   byUid.Add(0u, info->root);
   SnapshotRows rows;
   // The fields of snapshot i are then read by row number and column, not by a formatted key name
   // at each call as for the screenshots below.
   rows.Load(V->dict, numSnapshots);
   for (int i = 0; i < numSnapshots; i++) {
      uint32 parentUid = (uint32)rows.Long(i, SnapshotRows::PARENT, 0);
      SnapshotTreeNode *parent = byUid.Find(parentUid);
      // The index holds just the nodes read so far, so a parent that comes later in the file fails
      // in the same way as one that does not exist. SnapshotConfigWriteTree keeps the matching
      // order when it writes.
      if (parent == NULL) {
         Log("SNAPSHOT: Parent %u of snapshot %d not found.\n", parentUid, i);
         return Err(SNAPSHOT_ERROR_CONFIG);
      }
      // The node joins the tree before its fields are filled. An error return further down
      // therefore needs no clean-up of its own: the node goes when the caller frees the root.
      SnapshotTreeNode *n = SnapshotTreeNodeAddChild(parent);
      n->uid = (uint32)rows.Long(i, SnapshotRows::UID, 0);
      // Added at once, so that the next entry can already name this node as its parent.
      byUid.Add(n->uid, n);
      n->fileName = rows.Str(i, SnapshotRows::FILENAME);
      n->displayName = rows.Str(i, SnapshotRows::DISPLAYNAME);
      n->description = rows.Str(i, SnapshotRows::DESCRIPTION);
      n->createTimeHigh = (uint32)rows.Long(i, SnapshotRows::CREATETIMEHIGH, 0);
      n->createTimeLow = (uint32)rows.Long(i, SnapshotRows::CREATETIMELOW, 0);
      n->type = rows.Long(i, SnapshotRows::TYPE, 0);
      n->clientFlags = (uint32)rows.Long(i, SnapshotRows::CLIENTFLAGS, 0);
      n->clones = rows.List(i, SnapshotRows::NUMCLONES, SnapshotRows::CLONE);

      // The entry holds tier UIDs as text, and those the configuration does not define are
      // dropped. With tiers 1 and 2 defined and a stored list of "1" and "3", the node gets {1,
      // 0}. The text is made with the same "%d" as in WriteNode, so the two compare equal.
      SnapshotStringList *tierList = rows.List(i, SnapshotRows::NUMTIERS, SnapshotRows::TIER);
      for (int t = 0; t < info->numRollingTiers && tierList != NULL; t++) {
         char uidText[16];
         snprintf(uidText, sizeof uidText, "%d", (int)info->rollingTiers[t].uid);
         if (SnapshotListContains(tierList, uidText)) {
            n->tiers = TierArrayAppend(n->tiers, info->rollingTiers[t].uid);
         }
      }
      SnapshotListFree(tierList);

      int32 numDisks = rows.Long(i, SnapshotRows::NUMDISKS, 0);
      // Limits the count to 0 through 1024 before it sizes an allocation. Snapshots without disks
      // are legal and keep disks NULL.
      if (numDisks < 0 || numDisks > 1024) {
         Log("SNAPSHOT: Bad disk count %d of snapshot %d.\n", numDisks, i);
         return Err(SNAPSHOT_ERROR_CONFIG);
      }
      if (numDisks > 0) {
         n->disks = static_cast<SnapshotDisk *>(calloc(numDisks, sizeof(SnapshotDisk)));
         VERIFY(n->disks != NULL);
         // Set right after the zeroed allocation, so count and array agree from the start.
         n->numDisks = numDisks;
         for (int k = 0; k < numDisks; k++) {
            n->disks[k].fileName = rows.SubStr(i, SnapshotRows::DISK_FILENAME, k);
            n->disks[k].node = rows.SubStr(i, SnapshotRows::DISK_NODE, k);
            n->disks[k].mode = rows.SubLong(i, SnapshotRows::DISK_MODE, k, 0);
         }
      }
      int32 numReplo = rows.Long(i, SnapshotRows::NUMREPLOS, 0);
      if (numReplo < 0 || numReplo > 1024) {
         Log("SNAPSHOT: Bad record count %d of snapshot %d.\n", numReplo, i);
         return Err(SNAPSHOT_ERROR_CONFIG);
      }
      if (numReplo > 0) {
         n->replo = static_cast<SnapshotReplo *>(calloc(numReplo, sizeof(SnapshotReplo)));
         VERIFY(n->replo != NULL);
         n->numReplo = numReplo;
         for (int k = 0; k < numReplo; k++) {
            SnapshotReplo *r = &n->replo[k];
            r->fileName = rows.SubStr(i, SnapshotRows::REPLO_FILENAME, k);
            r->sessionName = rows.SubStr(i, SnapshotRows::REPLO_SESSIONNAME, k);
            r->elapsedTime = rows.SubInt64(i, SnapshotRows::REPLO_ELAPSEDTIME, k, 0);
            r->brCnt = rows.SubInt64(i, SnapshotRows::REPLO_BRCNT, k, 0);
            r->eip = rows.SubInt64(i, SnapshotRows::REPLO_EIP, k, 0);
            r->ecx = rows.SubInt64(i, SnapshotRows::REPLO_ECX, k, 0);
            AddReploRef(info, r->fileName);
         }
      }
   }

   /* Screenshot entries. */
   int32 numShots = SnapshotDictGetLong(V, 0, "screenshot.numScreenshots");
   if (numShots > Dictionary_GetNumEntries(V->dict)) {
      Log("SNAPSHOT: %d screenshots in a file of %d entries.\n", numShots,
          Dictionary_GetNumEntries(V->dict));
      return Err(SNAPSHOT_ERROR_CONFIG);
   }
   // Screenshots are read after the snapshots because their parent must already be in the index.
   // Each one is added to it as well, so a later screenshot may hang below an earlier one.
   for (int i = 0; i < numShots; i++) {
      uint32 parentUid = (uint32)SnapshotDictGetLong(V, 0, "screenshot%d.snapshot", i);
      SnapshotTreeNode *shotParent = byUid.Find(parentUid);
      if (shotParent == NULL) {
         Log("SNAPSHOT: Snapshot %u of screenshot %d not found.\n", parentUid, i);
         return Err(SNAPSHOT_ERROR_CONFIG);
      }
      uint32 uid = (uint32)SnapshotDictGetLong(V, 0, "screenshot%d.uid", i);
      if (uid == 0) {
         /* UID 0 is the root's: such an entry could never be told apart from it. */
         Log("SNAPSHOT: Screenshot %d has UID 0.\n", i);
         return Err(SNAPSHOT_ERROR_CONFIG);
      }
      SnapshotTreeNode *n = SnapshotTreeNodeAddChild(shotParent);
      n->uid = uid;
      byUid.Add(uid, n);
      n->type = SNAPSHOT_TYPE_SCREENSHOT;
      n->fileName = SnapshotDictGetString(V, NULL, "screenshot%d.filename", i);
      n->createTimeHigh = (uint32)SnapshotDictGetLong(V, 0, "screenshot%d.createTimeHigh", i);
      n->createTimeLow = (uint32)SnapshotDictGetLong(V, 0, "screenshot%d.createTimeLow", i);
      n->clientFlags = (uint32)SnapshotDictGetLong(V, 0, "screenshot%d.clientFlags", i);
      // A screenshot keeps at most one record: whatever non-zero count is stored, an array of one
      // is made. Its keys carry no record number, as in screenshot0.replo.brCnt against
      // snapshot0.replo0.brCnt.
      if (SnapshotDictGetLong(V, 0, "screenshot%d.numReplos", i) != 0) {
         n->replo = static_cast<SnapshotReplo *>(calloc(1, sizeof(SnapshotReplo)));
         VERIFY(n->replo != NULL);
         n->numReplo = 1;
         SnapshotReplo *r = n->replo;
         r->fileName = SnapshotDictGetString(V, NULL, "screenshot%d.replo.fileName", i);
         r->sessionName = SnapshotDictGetString(V, NULL, "screenshot%d.replo.sessionName", i);
         r->elapsedTime = SnapshotDictGetInt64(V, 0, "screenshot%d.replo.elapsedTime", i);
         r->brCnt = SnapshotDictGetInt64(V, 0, "screenshot%d.replo.brCnt", i);
         r->eip = SnapshotDictGetInt64(V, 0, "screenshot%d.replo.eip", i);
         r->ecx = SnapshotDictGetInt64(V, 0, "screenshot%d.replo.ecx", i);
      }
   }

   // Can be resolved only now that the tree is complete. A file without this entry gives UID 0,
   // the root, so a VM that has no snapshots still gets a current node.
   int32 currentUid = SnapshotDictGetLong(V, 0, "snapshot.current");
   info->current = SnapshotFindNode(info->root, (uint32)currentUid);
   if (info->current == NULL) {
      Log("SNAPSHOT: VM's current snapshot %d does not exist.\n", currentUid);
      return Err(SNAPSHOT_ERROR_INVAL);
   }

   /* The current state's disks. */
   static const char *const ide[] = {"ide0:0", "ide0:1", "ide1:0", "ide1:1"};
   // The IDE names are tried directly, without a test of the controller as for SCSI; ReadDevice
   // itself passes over a device that is not present.
   for (const char *dev : ide) {
      SnapshotError e = ReadDevice(C, info->currentState, dev);
      if (!Snapshot_IsSuccess(e)) {
         return e;
      }
   }
   // Looks at 4 buses of 16 units, so up to 64 device names. A bus that is not marked present
   // hides its units, even if they have entries of their own.
   for (int bus = 0; bus < 4; bus++) {
      if (!SnapshotDictGetBool(C, FALSE, "scsi%d.present", bus)) {
         continue;
      }
      for (int unit = 0; unit < 16; unit++) {
         char dev[16];
         // The longest name, "scsi3:15", takes 9 bytes with its terminator and fits the buffer.
         snprintf(dev, sizeof dev, "scsi%d:%d", bus, unit);
         SnapshotError e = ReadDevice(C, info->currentState, dev);
         if (!Snapshot_IsSuccess(e)) {
            return e;
         }
      }
   }
   return Ok();
}

// Adds one general log line for a failure. A version error is left out since
// ReadFromDictionariesInt has already logged it with the version found.
SnapshotError SnapshotConfigInfoReadFromDictionaries(SnapshotDictHandle *cfg,
                                                     SnapshotDictHandle *vmsd, int lockMode,
                                                     SnapshotConfigInfo *info)
{
   SnapshotError e = ReadFromDictionariesInt(cfg, vmsd, lockMode, info);
   if (!Snapshot_IsSuccess(e) && e.type != SNAPSHOT_ERROR_VERSION) {
      Log("SNAPSHOT: SnapshotConfigInfoReadFromDictionaries failed: %s (%d)\n",
          Snapshot_Err2String(e), e.type);
   }
   return e;
}

// Sets up three rings from the configuration. With data key K and ancestors A and B, dataKeyRing
// holds K, parentDataKeys holds A and B, and allDataKeysRing holds A, B and K. The first opens and
// encrypts the metadata file, the last goes along when disks are enumerated. A VM without key
// entries keeps them NULL and succeeds.
static SnapshotError ImportKeys(SnapshotConfigInfo *info)
{
   char *keyText = SnapshotDictGetString(&info->cfgDict, NULL, "dataFileKey");
   if (keyText != NULL) {
      CryptoError ce = CryptoKey_Import(keyText, strlen(keyText), NULL, &info->dataFileKey);
      // Released before the result is looked at, so the key text is gone on the error path as
      // well.
      ZeroFree(keyText);
      if (ce != 0) {
         // Reset so that ConfigInfoFreeInt does not act on whatever a failed import left in the
         // field.
         info->dataFileKey = NULL;
         Log("SNAPSHOT: VM contains invalid data key.\n");
         return Err(SNAPSHOT_ERROR_CRYPTO);
      }
      KeySafeError ke = KeySafeUserRing_Create(&info->dataKeyRing);
      if (ke != KEYSAFE_SUCCESS) {
         Log("SNAPSHOT: Key safe creation failed: %s.\n", KeySafe_Err2String(ke));
         return Err(SNAPSHOT_ERROR_CRYPTO);
      }
      ke = KeySafeUserRing_AddKey(info->dataKeyRing, info->dataFileKey);
      if (ke != KEYSAFE_SUCCESS) {
         Log("SNAPSHOT: Key safe init failed: %s.\n", KeySafe_Err2String(ke));
         return Err(SNAPSHOT_ERROR_CRYPTO);
      }
   }
   char *ringText = SnapshotDictGetString(&info->cfgDict, NULL, "ancestorDataFileKeys");
   if (ringText != NULL) {
      KeySafeError ke =
         KeySafeUserRing_Import(ringText, strlen(ringText), &info->parentDataKeys);
      ZeroFree(ringText);
      if (ke != KEYSAFE_SUCCESS) {
         info->parentDataKeys = NULL;
         Log("SNAPSHOT: VM contains invalid ancestor data keys ring: %s.\n",
             KeySafe_Err2String(ke));
         return Err(SNAPSHOT_ERROR_CRYPTO);
      }
   }
   if (info->parentDataKeys != NULL) {
      // A copy is needed because the current key is added to it below. Adding to parentDataKeys
      // itself would make the current key an ancestor the next time the ring is exported.
      KeySafeError ke = KeySafeUserRing_Clone(info->parentDataKeys, &info->allDataKeysRing);
      if (ke != KEYSAFE_SUCCESS) {
         info->allDataKeysRing = NULL;
         Log("SNAPSHOT: Could not clone all data keys ring: %s.\n", KeySafe_Err2String(ke));
         return Err(SNAPSHOT_ERROR_CRYPTO);
      }
   } else if (info->dataFileKey != NULL) {
      if (KeySafeUserRing_Create(&info->allDataKeysRing) != KEYSAFE_SUCCESS) {
         info->allDataKeysRing = NULL;
         Log("SNAPSHOT: Could not create all data keys ring.\n");
         return Err(SNAPSHOT_ERROR_CRYPTO);
      }
   }
   // Both branches above meet here: the current key joins either the copied ancestors or the new
   // empty ring. With ancestors but no current key the copy stays as it is.
   if (info->allDataKeysRing != NULL && info->dataFileKey != NULL &&
       KeySafeUserRing_AddKey(info->allDataKeysRing, info->dataFileKey) != KEYSAFE_SUCCESS) {
      Log("SNAPSHOT: Couldn't construct all data keys ring.\n");
      return Err(SNAPSHOT_ERROR_CRYPTO);
   }
   return Ok();
}

// Derives the VM's name and directory from cfgFilename, which must be set, and the metadata path
// from both. A name "web" in "/vms/web" gives "/vms/web/web.vmsd". The strings end up owned by the
// record.
static void SplitNames(SnapshotConfigInfo *info)
{
   char *dir = NULL, *base = NULL;
   File_GetPathName(info->cfgFilename, &dir, &base);
   SnapshotStripConfigExtension(base);
   info->vmName = base;
   // A missing or empty directory part becomes "/", so a configuration that lies directly in the
   // root directory still gets an absolute vmPath.
   if (dir == NULL || !File_IsFullPath(dir)) {
      char *d = Str_SafeAsprintf(NULL, "%s/", dir ? dir : "");
      free(dir);
      dir = d;
   }
   info->vmPath = dir;
   // The root directory already ends in a slash; the general format would give "//web.vmsd"
   // instead of "/web.vmsd".
   if (strcmp(dir, "/") == 0) {
      info->vmsdFilename = Str_SafeAsprintf(NULL, "/%s.%s", info->vmName, "vmsd");
   } else {
      info->vmsdFilename = Str_SafeAsprintf(NULL, "%s/%s.%s", dir, info->vmName, "vmsd");
   }
}

// The order of steps matters: the configuration gives the version and the keys, its full path
// gives the metadata path, and the keys must be there to load the metadata. With a lock mode, the
// metadata file is locked before it is read, so its content cannot be taken from before the lock.
// On failure info is left partly filled for the caller to free.
static SnapshotError ConfigInfoReadInt(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                       struct KeySafeUserRing *userRing, Bool useProcessConfig,
                                       int lockMode, SnapshotConfigInfo *info)
{
   if (!File_Exists(cfgPath)) {
      Log("SNAPSHOT: ConfigInfoRead: File '%s' doesn't exist.\n", cfgPath);
      return Err(SNAPSHOT_ERROR_NOTFOUND);
   }
   if (lockMode == SNAPSHOT_LOCK_EXCLUSIVE) {
      // Under the exclusive lock mode the configuration will be rewritten later, so missing write
      // access is reported now and not after the snapshot work is done. The dictionary is loaded
      // by path, not through this descriptor.
      FileIOResult r = FileIO_Open(&info->cfgFile, cfgPath,
                                   FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                   FILEIO_OPEN);
      if (r != FILEIO_SUCCESS) {
         Log("SNAPSHOT: ConfigInfoRead: No write access to '%s'.\n", cfgPath);
         return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, r);
      }
   }
   info->cfgDict.dict = Dictionary_Create();
   if (!Dictionary_LoadAndUnlock(info->cfgDict.dict, cfgPath, keyLocator, userRing,
                                 SNAPSHOT_DICT_LEVEL)) {
      Log("SNAPSHOT: Unable to load dict from '%s'.\n", cfgPath);
      return Err(SNAPSHOT_ERROR_DICTIONARY);
   }
   // Must be read before the dictionary may be freed just below.
   info->cfgEncoding = Dictionary_GetEncoding(info->cfgDict.dict);
   if (useProcessConfig) {
      // The file was still loaded and unlocked once, which proves it readable and yields its
      // encoding. From here on a NULL dictionary makes look-ups go to the process's own
      // configuration.
      Dictionary_Free(info->cfgDict.dict);
      info->cfgDict.dict = NULL;
   }
   info->configVersion = SnapshotDictGetString(&info->cfgDict, "1", "config.version");
   // Both conditions must hold for a refusal. A configuration of version 7 without a
   // snapshot.version entry is compared as 7 < 8 and 1 <= 1 and is refused; version 8 passes
   // whatever the second entry says.
   if (Util_CompareDotted(info->configVersion, "8") < 0 &&
       SnapshotDictGetLong(&info->cfgDict, 1, "snapshot.version") <= 1) {
      Log("SNAPSHOT: Snapshot failed due to version error: %s\n", info->configVersion);
      return Err(SNAPSHOT_ERROR_VERSION);
   }
   info->cfgFilename = File_FullPath(cfgPath);
   if (info->cfgFilename == NULL) {
      Log("SNAPSHOT: %s: Unable to get full path name for '%s'.\n", "SnapshotConfigInfoRead",
          cfgPath);
      return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
   }
   SplitNames(info);
   info->vmsdDict.dict = Dictionary_Create();
   // Borrowed from the caller, who must keep both valid for as long as the record uses them.
   info->keyLocator = keyLocator;
   info->userRing = userRing;

   SnapshotError e = ImportKeys(info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }

   // Other lock modes skip this block: the metadata is then read without a lock, and no file is
   // created.
   if (lockMode == SNAPSHOT_LOCK_SHARED || lockMode == SNAPSHOT_LOCK_EXCLUSIVE) {
      uint32 access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCK;
      if (lockMode == SNAPSHOT_LOCK_EXCLUSIVE) {
         access |= FILEIO_OPEN_ACCESS_WRITE;
      }
      struct stat st;
      // Noted before the open, which creates the file when it is missing; afterwards the two cases
      // could not be told apart. lstat does not follow links, so a link at this path counts as
      // existing even if its target is gone.
      info->vmsdCreated = lstat(info->vmsdFilename, &st) != 0 && errno == ENOENT;
      FileIOResult r = FileIO_Open(&info->vmsdFile, info->vmsdFilename, access,
                                   FILEIO_OPEN_CREATE);
      if (r != FILEIO_SUCCESS) {
         Log("SNAPSHOT: Unable to open and lock file '%s'.\n", info->vmsdFilename);
         return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, r);
      }
   }
   // Recorded once the lock is held, so a record whose lock attempt failed does not claim the
   // mode.
   info->lockMode = lockMode;

   // A metadata file that does not exist is not an error: the dictionary stays empty and the
   // defaults describe a VM without snapshots. An encrypted file is opened with the VM's data key,
   // not with the user's keys.
   if (File_Exists(info->vmsdFilename) &&
       !Dictionary_LoadAndUnlock(info->vmsdDict.dict, info->vmsdFilename, NULL,
                                 info->dataKeyRing, SNAPSHOT_DICT_LEVEL)) {
      Log("SNAPSHOT: Unable to load dict from '%s'.\n", info->vmsdFilename);
      return Err(SNAPSHOT_ERROR_DICTIONARY);
   }
   return SnapshotConfigInfoReadFromDictionaries(&info->cfgDict, &info->vmsdDict, lockMode,
                                                 info);
}

/* A read that fails leaves no new file: the empty .vmsd it made goes again. */
static void DropCreatedVmsd(SnapshotConfigInfo *info)
{
   struct stat st;
   // Four conditions guard the removal: this read created the file, its name is known, it is a
   // regular file and it is still empty. A file that has received content in the meantime stays.
   if (info != NULL && info->vmsdCreated && info->vmsdFilename != NULL &&
       lstat(info->vmsdFilename, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      unlink(info->vmsdFilename);
   }
}

// On success the caller gets a record to release with SnapshotConfigInfoFree; on failure *out is
// NULL. Paths are still as stored; SnapshotConfigInfoReadExpanded also resolves them.
SnapshotError SnapshotConfigInfoRead(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                     struct KeySafeUserRing *userRing, Bool useProcessConfig,
                                     int lockMode, SnapshotConfigInfo **out)
{
   *out = NULL;
   // The shared record wins before any argument is looked at, so inside the VM process even a NULL
   // path succeeds. What comes back is the live record: changes to it are seen by its other users.
   if (snapshotConfigInfo != NULL) {
      *out = snapshotConfigInfo;
      return Ok();
   }
   if (cfgPath == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NewInfo();
   SnapshotError e =
      ConfigInfoReadInt(cfgPath, keyLocator, userRing, useProcessConfig, lockMode, info);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: SnapshotConfigInfoRead failed for file '%s': %s (%d)\n", cfgPath,
          Snapshot_Err2String(e), e.type);
      // Has to come before the record is freed, because it needs vmsdFilename and vmsdCreated from
      // it.
      DropCreatedVmsd(info);
      ConfigInfoFreeInt(info);
      return e;
   }
   *out = info;
   return e;
}

// Reads the record and then looks up its files. If the look-up fails, the read is undone as well,
// so a caller never receives a record that is only partly expanded together with an error.
SnapshotError SnapshotConfigInfoReadExpanded(const char *cfgPath,
                                             struct KeyLocatorState *keyLocator,
                                             struct KeySafeUserRing *userRing,
                                             Bool useProcessConfig, Bool allowMissing,
                                             int lockMode, SnapshotConfigInfo **out)
{
   SnapshotError e =
      SnapshotConfigInfoRead(cfgPath, keyLocator, userRing, useProcessConfig, lockMode, out);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   e = SnapshotConfigInfoExpand(*out, allowMissing);
   if (!Snapshot_IsSuccess(e)) {
      // The shared record is not this call's to undo: its metadata file stays, and
      // SnapshotConfigInfoFree below ignores it too. The caller's pointer is still set to NULL.
      if (*out != snapshotConfigInfo) {
         DropCreatedVmsd(*out);
      }
      SnapshotConfigInfoFree(*out);
      *out = NULL;
   }
   return e;
}

// The usual way in: a missing file is an error, and isKYRN decides whether the process's own
// configuration is used. That flag must therefore be set before the call.
SnapshotError SnapshotConfigInfoLoad(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                     struct KeySafeUserRing *userRing, int lockMode,
                                     SnapshotConfigInfo **out)
{
   return SnapshotConfigInfoReadExpanded(cfgPath, keyLocator, userRing, isKYRN, FALSE,
                                         lockMode, out);
}

// Makes the loaded record the shared one. If one is already set, the load returns that same record
// and the assignment changes nothing. On failure the global keeps its value.
SnapshotError SnapshotConfigInfoLoadGlobal(const char *cfgPath,
                                           struct KeyLocatorState *keyLocator,
                                           struct KeySafeUserRing *userRing)
{
   SnapshotConfigInfo *info = NULL;
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   if (Snapshot_IsSuccess(e)) {
      snapshotConfigInfo = info;
   }
   return e;
}

// Builds a record from text alone: no file is opened or locked, no keys are imported and no paths
// are expanded. The names that ConfigInfoReadInt derives from the configuration's path come from
// entries in the text instead, with "" for a missing one.
SnapshotError SnapshotConfigInfoReadFromBuffers(const char *cfgText, const char *vmsdText,
                                                SnapshotConfigInfo **out)
{
   *out = NULL;
   SnapshotConfigInfo *info = NewInfo();
   info->cfgDict.dict = Dictionary_Create();
   info->vmsdDict.dict = Dictionary_Create();
   if (!Dictionary_LoadFromBuffer(info->cfgDict.dict, cfgText, SNAPSHOT_DICT_LEVEL, FALSE) ||
       !Dictionary_LoadFromBuffer(info->vmsdDict.dict, vmsdText, SNAPSHOT_DICT_LEVEL, FALSE)) {
      Log("SNAPSHOT: Unable to load config dictionary from buffer.\n");
      ConfigInfoFreeInt(info);
      return Err(SNAPSHOT_ERROR_DICTIONARY);
   }
   info->vmPath = SnapshotDictGetString(&info->cfgDict, "", "vmPath");
   info->vmsdFilename = SnapshotDictGetString(&info->cfgDict, "", "vmsdFileName");
   info->cfgFilename = SnapshotDictGetString(&info->cfgDict, "", "cfgFilename");
   info->vmName = SnapshotDictGetString(&info->cfgDict, "", "vmName");
   info->configVersion = SnapshotDictGetString(&info->cfgDict, "1", "config.version");
   // The shared mode also keeps ReadFromDictionariesInt from copying a cloneOf list into the
   // metadata dictionary.
   info->lockMode = SNAPSHOT_LOCK_SHARED;
   SnapshotError e = SnapshotConfigInfoReadFromDictionaries(&info->cfgDict, &info->vmsdDict,
                                                            SNAPSHOT_LOCK_SHARED, info);
   if (!Snapshot_IsSuccess(e)) {
      ConfigInfoFreeInt(info);
      return e;
   }
   *out = info;
   return e;
}

/* ---------------------------------------------------------------------------------- */
/* Writing */

/* The name a file is stored under: its base name when the search path finds that. */
static char *StoredName(SnapshotConfigInfo *info, const char *fileName)
{
   // Returns a new string that the caller frees, or NULL for NULL.
   if (fileName == NULL) {
      return NULL;
   }
   char *base = NULL;
   File_GetPathName(fileName, NULL, &base);
   char *found = NULL;
   char *result;
   // Finding the base name is not enough; it must lead to the same file. "/vms/a/d.vmdk" is stored
   // as "d.vmdk" if the search arrives at that file. If a directory earlier in the path holds
   // another d.vmdk, the full name is kept, or the next read would pick the wrong disk.
   if (base != NULL && *base != '\0' && SnapshotFindFile(info, base, &found) &&
       File_IsSameFile(found, fileName)) {
      result = base;
      // The string now belongs to result; clearing base keeps the free below from releasing it.
      base = NULL;
   } else {
      result = Dup(fileName);
   }
   free(base);
   free(found);
   return result;
}

// Writes one node as the next entry of its kind. Snapshots and screenshots are numbered separately
// through s and t, so snapshot0 and screenshot0 can both exist. The numbers are places in the file
// and may change from write to write; links between nodes go by UID.
static void WriteNode(SnapshotConfigInfo *info, SnapshotDictHandle *V, SnapshotTreeNode *n,
                      int *s, int *t)
{
   // A node without a parent, like one directly below the root, is written with parent 0.
   uint32 parentUid = n->parent != NULL ? n->parent->uid : 0;
   if (n->type == SNAPSHOT_TYPE_SCREENSHOT) {
      int i = (*t)++;
      SnapshotDictSetLong((int32)n->uid, V, 0, "screenshot%d.uid", i);
      SnapshotDictSetString(n->fileName, V, NULL, "screenshot%d.filename", i);
      SnapshotDictSetLong((int32)parentUid, V, 0, "screenshot%d.snapshot", i);
      SnapshotDictSetLong((int32)n->createTimeHigh, V, 0, "screenshot%d.createTimeHigh", i);
      SnapshotDictSetLong((int32)n->createTimeLow, V, 0, "screenshot%d.createTimeLow", i);
      SnapshotDictSetLong((int32)n->clientFlags, V, 0, "screenshot%d.clientFlags", i);
      SnapshotDictSetLong(n->numReplo, V, 0, "screenshot%d.numReplos", i);
      if (n->numReplo != 0) {
         SnapshotReplo *r = &n->replo[0];
         char *fn = StoredName(info, r->fileName);
         SnapshotDictSetString(fn, V, NULL, "screenshot%d.replo.fileName", i);
         free(fn);
         SnapshotDictSetString(r->sessionName, V, NULL, "screenshot%d.replo.sessionName", i);
         SnapshotDictSetInt64(r->elapsedTime, V, 0, "screenshot%d.replo.elapsedTime", i);
         SnapshotDictSetInt64(r->brCnt, V, 0, "screenshot%d.replo.brCnt", i);
         SnapshotDictSetInt64(r->eip, V, 0, "screenshot%d.replo.eip", i);
         SnapshotDictSetInt64(r->ecx, V, 0, "screenshot%d.replo.ecx", i);
      }
      return;
   }
   int i = (*s)++;
   SnapshotDictSetLong((int32)n->uid, V, 0, "snapshot%d.uid", i);
   SnapshotDictSetString(n->fileName, V, NULL, "snapshot%d.filename", i);
   SnapshotDictSetLong((int32)parentUid, V, 0, "snapshot%d.parent", i);
   SnapshotDictSetString(n->displayName, V, NULL, "snapshot%d.displayName", i);
   SnapshotDictSetString(n->description, V, NULL, "snapshot%d.description", i);
   SnapshotDictSetLong(n->type, V, 0, "snapshot%d.type", i);
   SnapshotDictSetLong((int32)n->clientFlags, V, 0, "snapshot%d.clientFlags", i);
   SnapshotDictSetLong((int32)n->createTimeHigh, V, 0, "snapshot%d.createTimeHigh", i);
   SnapshotDictSetLong((int32)n->createTimeLow, V, 0, "snapshot%d.createTimeLow", i);
   SnapshotDictSetStringList(n->clones, V, "snapshot%d.numClones", "snapshot%d.clone", i);
   SnapshotDictSetLong(n->numDisks, V, 0, "snapshot%d.numDisks", i);
   SnapshotStringList *tiers = NULL;
   // Prepending turns the order round: tiers {1, 2} become the list 2, 1. That does no harm, since
   // reading just tests whether a tier is in the list and takes the order from the configuration.
   for (int k = 0; n->tiers != NULL && n->tiers[k] != 0; k++) {
      char uidText[16];
      snprintf(uidText, sizeof uidText, "%d", (int)n->tiers[k]);
      SnapshotListPrepend(&tiers, uidText);
   }
   SnapshotDictSetStringList(tiers, V, "snapshot%d.numTiers", "snapshot%d.tiers", i);
   SnapshotListFree(tiers);
   for (int k = 0; k < n->numDisks; k++) {
      char *fn = StoredName(info, n->disks[k].fileName);
      SnapshotDictSetString(fn, V, NULL, "snapshot%d.disk%d.fileName", i, k);
      free(fn);
      SnapshotDictSetString(n->disks[k].node, V, NULL, "snapshot%d.disk%d.node", i, k);
      SnapshotDictSetLong(n->disks[k].mode, V, 0, "snapshot%d.disk%d.mode", i, k);
   }
   SnapshotDictSetLong(n->numReplo, V, 0, "snapshot%d.numReplos", i);
   for (int k = 0; k < n->numReplo; k++) {
      SnapshotReplo *r = &n->replo[k];
      char *fn = StoredName(info, r->fileName);
      SnapshotDictSetString(fn, V, NULL, "snapshot%d.replo%d.fileName", i, k);
      free(fn);
      SnapshotDictSetString(r->sessionName, V, NULL, "snapshot%d.replo%d.sessionName", i, k);
      SnapshotDictSetInt64(r->elapsedTime, V, 0, "snapshot%d.replo%d.elapsedTime", i, k);
      SnapshotDictSetInt64(r->brCnt, V, 0, "snapshot%d.replo%d.brCnt", i, k);
      SnapshotDictSetInt64(r->eip, V, 0, "snapshot%d.replo%d.eip", i, k);
      SnapshotDictSetInt64(r->ecx, V, 0, "snapshot%d.replo%d.ecx", i, k);
   }
}

/* Each node, then its next sibling's whole subtree, then its first child's. */
static void SnapshotConfigWriteTree(SnapshotConfigInfo *info, SnapshotDictHandle *V,
                                    SnapshotTreeNode *start, int *s, int *t)
{
   // An explicit stack takes the place of recursion, so a long chain of snapshots cannot exhaust
   // the call stack.
   std::vector<SnapshotTreeNode *> stack;
   stack.push_back(start);
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      if (n == NULL) {
         continue;
      }
      // The root gets no file name when the record is read, so it takes no entry, but its children
      // are still walked.
      if (n->fileName != NULL) {
         WriteNode(info, V, n, s, t);
      }
      // The sibling is pushed last and so comes off first. If the root has children A and B, and A
      // has a child A1, the order is A, B, A1. A node is visited before its children are even
      // pushed, which gives the parent-first order that reading insists on. NULL links are pushed
      // too and dropped when popped.
      stack.push_back(n->firstChild);
      stack.push_back(n->nextSibling);
   }
}

void SnapshotConfigInfoWriteToDictionaries(SnapshotConfigInfo *info, SnapshotDictHandle *C,
                                           SnapshotDictHandle *V)
{
   // An old or unknown version is raised to 8, the lowest that ConfigInfoReadInt takes without a
   // further check. A newer version is left as it is.
   if (info->configVersion == NULL || Util_CompareDotted(info->configVersion, "8") < 0) {
      SnapshotDictSetString("8", C, "1", "config.version");
   }
   SnapshotDictSetString(info->snapshotVersion, V, "1", "snapshot.version");
   SnapshotDictSetLong((int32)info->lastUID, V, 0, "snapshot.lastUID");
   SnapshotDictSetString(info->workingDir, C, NULL, "workingDir");
   SnapshotDictSetLong(info->current != NULL ? (int32)info->current->uid : 0, V, 0,
                       "snapshot.current");
   SnapshotDictSetBool(info->vmStateReadOnly, C, FALSE, "checkpoint.vmState.readOnly");
   SnapshotDictSetBool(info->needConsolidate, V, FALSE, "snapshot.needConsolidate");
   SnapshotDictSetString(info->fileSearchPath, C, ".", "fileSearchPath");
   SnapshotDictSetBool(info->applianceViewEnabled, C, FALSE, "applianceView.enabled");
   SnapshotDictSetString(info->applianceLogo, C, "", "applianceView.coverPage.logo");
   SnapshotDictSetString(info->applianceName, C, "", "applianceView.coverPage.name");
   SnapshotDictSetString(info->applianceAuthor, C, "", "applianceView.coverPage.author");
   SnapshotDictSetString(info->applianceVersion, C, "", "applianceView.coverPage.version");
   SnapshotDictSetString(info->applianceText, C, "", "applianceView.coverPage.text");

   SnapshotDictSetLong(info->mruCount, V, 4, "snapshot.mru.maxNum");
   for (int i = 0; i < info->mruCount && info->mru != NULL; i++) {
      SnapshotDictSetLong((int32)info->mru[i], V, 0, "snapshot.mru%d.uid", i);
   }

   // The counters start at 0 on each write and end as the two totals, which is why the counts can
   // be stored only after the walk.
   int s = 0, t = 0;
   if (info->root != NULL) {
      SnapshotConfigWriteTree(info, V, info->root, &s, &t);
   }
   SnapshotDictSetLong(s, V, 0, "snapshot.numSnapshots");
   SnapshotDictSetLong(t, V, 0, "screenshot.numScreenshots");

   char *vmStateBase = NULL;
   // vmState may be a full path since SnapshotConfigInfoResolvePaths; just its last part is
   // stored, so "/vms/a/a.vmss" becomes "a.vmss". Without a vmState, NULL is passed on.
   if (info->vmState != NULL) {
      File_GetPathName(info->vmState, NULL, &vmStateBase);
   }
   SnapshotDictSetString(vmStateBase, C, NULL, "checkpoint.vmState");
   free(vmStateBase);
   SnapshotDictSetString(info->nvram, C, "nvram", "nvram");
   SnapshotDictSetString(info->extendedConfigFile, C, NULL, "extendedConfigFile");
   SnapshotDictSetBool(info->templateVM, C, FALSE, "templateVM");

   SnapshotDictSetStringList(info->cloneOf, V, "numCloneOf", "cloneOf");
   SnapshotDictSetStringList(info->sentinels, V, "numSentinels", "sentinel");
   // The list belongs in the metadata. The configuration's copy is updated only if it already has
   // one, so the two agree and no new copy appears.
   if (SnapshotDictGetLong(C, 0, "numCloneOf") > 0) {
      SnapshotDictSetStringList(info->cloneOf, C, "numCloneOf", "cloneOf");
   }
   SnapshotDictSetString(info->displayName, C, NULL, "displayName");

   /* The keys always go to the record's own configuration. */
   char *keyText = NULL;
   if (info->dataFileKey != NULL) {
      size_t len = 0;
      if (CryptoKey_Export(info->dataFileKey, NULL, &keyText, &len) != 0) {
         Log("SNAPSHOT: Snapshot config write of data key failed.\n");
         keyText = NULL;
      }
   }
   SnapshotDictSetString(keyText, &info->cfgDict, NULL, "dataFileKey");
   ZeroFree(keyText);
   // Just the ancestors are exported here. The current key has its own entry, and allDataKeysRing
   // is not stored, as ImportKeys builds it again from the two.
   if (info->parentDataKeys != NULL) {
      char *ringText = NULL;
      size_t len = 0;
      KeySafeError ke = KeySafeUserRing_Export(info->parentDataKeys, FALSE, &ringText, &len);
      if (ke != KEYSAFE_SUCCESS) {
         Log("SNAPSHOT: Snapshot config write of parent data key ring failed: %s.\n",
             KeySafe_Err2String(ke));
         ringText = NULL;
      }
      SnapshotDictSetString(ringText, &info->cfgDict, NULL, "ancestorDataFileKeys");
      ZeroFree(ringText);
   }

   SnapshotTreeNode *cs = info->currentState;
   // These entries are named by device, as in scsi0:0.fileName, and go to the configuration, while
   // the disks of the snapshots are numbered entries in the metadata.
   for (int k = 0; cs != NULL && k < cs->numDisks; k++) {
      SnapshotDisk *d = &cs->disks[k];
      char *fn = StoredName(info, d->fileName);
      SnapshotDictSetString(fn, C, NULL, "%s.fileName", d->node);
      free(fn);
      SnapshotDictSetString(d->baseUrl, C, NULL, "%s.baseUrl", d->node);
      SnapshotDictSetString(d->rcFileName, C, NULL, "%s.rcFileName", d->node);
   }

   // A tier whose uid was set to 0 is left out and the rest move up. UIDs 5, 0, 7 give a count of
   // 2, with 5 stored as rollingTier0 and 7 as rollingTier1. The numbers must have no gaps because
   // reading stops with an error at a tier without a uid.
   int n = 0;
   for (int i = 0; i < info->numRollingTiers; i++) {
      n += info->rollingTiers[i].uid != 0;
   }
   SnapshotDictSetLong(n, C, 0, "snapshot.numRollingTiers");
   n = 0;
   for (int i = 0; i < info->numRollingTiers; i++) {
      SnapshotRollingTier *r = &info->rollingTiers[i];
      if (r->uid == 0) {
         continue;
      }
      SnapshotDictSetLong((int32)r->uid, C, 0, "rollingTier%d.uid", n);
      SnapshotDictSetLong(r->interval, C, 0, "rollingTier%d.interval", n);
      SnapshotDictSetLong(r->timeSincelast, C, 0, "rollingTier%d.timeSincelast", n);
      SnapshotDictSetLong(r->maximum, C, 0, "rollingTier%d.maximum", n);
      SnapshotDictSetBool(r->recording, C, FALSE, "rollingTier%d.recording", n);
      SnapshotDictSetBool(r->replaying, C, FALSE, "rollingTier%d.replaying", n);
      SnapshotDictSetBool(r->live, C, FALSE, "rollingTier%d.live", n);
      SnapshotDictSetLong((int32)r->clientFlags, C, 0, "rollingTier%d.clientFlags", n);
      SnapshotDictSetString(r->displayName, C, "", "rollingTier%d.displayName", n);
      SnapshotDictSetString(r->description, C, "", "rollingTier%d.description", n);
      n++;
   }
}

// Touches only files whose dictionary is dirty, the configuration first. If that fails, the
// metadata is not written. A flag is cleared after its own write succeeded, so a repeated call
// tries again just what is still open.
SnapshotError SnapshotConfigInfoWriteFiles(SnapshotConfigInfo *info)
{
   if (info->cfgDict.dirty) {
      // A NULL dictionary means that the entries went to the process's own configuration, which
      // Config_Write saves.
      if (info->cfgDict.dict != NULL) {
         if (!Dictionary_Write(info->cfgDict.dict, info->cfgFilename)) {
            Log("SNAPSHOT: Dictionary failed to write config file '%s'.\n", info->cfgFilename);
            return Err(SNAPSHOT_ERROR_DICTIONARY);
         }
      } else if (!Config_Write()) {
         Log("SNAPSHOT: Failed to write config file '%s'.\n", info->cfgFilename);
         return Err(SNAPSHOT_ERROR_DICTIONARY);
      }
      info->cfgDict.dirty = FALSE;
   }
   if (info->vmsdDict.dirty) {
      /* Encrypted exactly when the VM has a data key. */
      if (!Dictionary_Rekey(info->vmsdDict.dict, info->dataKeyRing) ||
          !Dictionary_Write(info->vmsdDict.dict, info->vmsdFilename)) {
         Log("SNAPSHOT: Failed to write vmsd file '%s'.\n", info->vmsdFilename);
         return Err(SNAPSHOT_ERROR_DICTIONARY);
      }
      info->vmsdDict.dirty = FALSE;
   }
   return Ok();
}

// The full save. Changed fields reach the dictionaries only through the first call, so calling
// SnapshotConfigInfoWriteFiles alone would miss them.
SnapshotError SnapshotConfigInfoWrite(SnapshotConfigInfo *info)
{
   SnapshotConfigInfoWriteToDictionaries(info, &info->cfgDict, &info->vmsdDict);
   SnapshotError e = SnapshotConfigInfoWriteFiles(info);
   if (Snapshot_IsSuccess(e)) {
      // After a successful save the metadata file counts as a proper part of the VM, and
      // DropCreatedVmsd no longer considers it for removal.
      info->vmsdCreated = FALSE;
   }
   return e;
}

// Gives the record as two texts without writing a file. On success both buffers belong to the
// caller and are released with free; on failure both are NULL with length 0.
SnapshotError SnapshotConfigInfoWriteToBuffers(SnapshotConfigInfo *info, char **cfgText,
                                               size_t *cfgLength, char **vmsdText,
                                               size_t *vmsdLength)
{
   *cfgText = *vmsdText = NULL;
   *cfgLength = *vmsdLength = 0;
   // Starts from empty dictionaries, so entries of the VM's files that the record does not model
   // are not part of the text.
   SnapshotDictHandle C = {Dictionary_Create(), FALSE};
   SnapshotDictHandle V = {Dictionary_Create(), FALSE};
   // The key entries go to info->cfgDict even in this call, so C, and with it the text handed out,
   // holds no data keys.
   SnapshotConfigInfoWriteToDictionaries(info, &C, &V);
   Dict_SetString(C.dict, info->vmPath, "vmPath");
   Dict_SetString(C.dict, info->vmsdFilename, "vmsdFilename");
   Dict_SetString(C.dict, info->cfgFilename, "cfgFilename");
   Dict_SetString(C.dict, info->vmName, "vmName");
   SnapshotError e = Ok();
   if (!Dictionary_WriteToBuffer(C.dict, FALSE, cfgText, cfgLength) ||
       !Dictionary_WriteToBuffer(V.dict, FALSE, vmsdText, vmsdLength)) {
      // The second conversion is not tried if the first fails, so either buffer may still be NULL
      // here, which free accepts.
      free(*cfgText);
      free(*vmsdText);
      *cfgText = *vmsdText = NULL;
      *cfgLength = *vmsdLength = 0;
      e = Err(SNAPSHOT_ERROR_DICTIONARY);
   }
   Dictionary_Free(C.dict);
   Dictionary_Free(V.dict);
   return e;
}

/* ---------------------------------------------------------------------------------- */
/* Paths and disks */

SnapshotError SnapshotConfigInfoResolvePaths(SnapshotConfigInfo *info)
{
   // A vmState that cannot be found is dropped with a log line and is not an error; this function
   // has no failing path. Other fields keep their stored names next to the derived paths, so that
   // a write can store the short name again.
   if (info->vmState != NULL) {
      char *found = NULL;
      if (SnapshotFindFile(info, info->vmState, &found)) {
         free(info->vmState);
         info->vmState = found;
      } else {
         Log("SNAPSHOT: Unable to find '%s'.  Setting vmState to NULL.\n", info->vmState);
         free(info->vmState);
         info->vmState = NULL;
      }
   }
   // Freeing the earlier value first allows a second call on the same record, as happens when the
   // shared record is handed out and expanded again.
   free(info->nvramFile);
   info->nvramFile = Str_SafeAsprintf(NULL, "%s/%s", info->vmPath, info->nvram);
   free(info->extendedConfigPath);
   info->extendedConfigPath = NULL;
   if (info->extendedConfigFile != NULL) {
      info->extendedConfigPath =
         Str_SafeAsprintf(NULL, "%s/%s", info->vmPath, info->extendedConfigFile);
   }
   return Ok();
}

namespace {
// Travels as the untyped data pointer through SnapshotTreeIterate to ConfigInfoExpandDisksInt.
// failed may be NULL if the caller does not want to know which file was missing.
struct ExpandData {
   SnapshotConfigInfo *info;
   Bool allowMissing;
   SnapshotFailedFile *failed;
};
// Collects the result of one disk's enumeration. allFound starts as true and can only be turned to
// false.
struct EnumData {
   SnapshotConfigInfo *info;
   bool allFound;
};
}  // namespace

// Called for each file that makes up a disk. It returns nothing, so a missing file does not stop
// the enumeration, and each missing one gets its log line.
static void ExpandEnumFile(void *data, const char *fileName, uint32 count, uint32 index)
{
   EnumData *e = static_cast<EnumData *>(data);
   if (!SnapshotFindFile(e->info, fileName, NULL)) {
      Log("SNAPSHOT: Unable to find file: '%s'\n", fileName);
      e->allFound = false;
   }
}

// A disk counts as found when its own file is found and so are the files that DiskLib lists for
// it. Only then is the stored name replaced by the found path; otherwise d->fileName stays as it
// was, and the error names it.
static SnapshotError ConfigInfoExpandDisksInt(SnapshotTreeNode *node, void *data)
{
   ExpandData *x = static_cast<ExpandData *>(data);
   for (int k = 0; k < node->numDisks; k++) {
      SnapshotDisk *d = &node->disks[k];
      // A disk may have just a baseUrl; then there is no local file to look for. With neither, the
      // entry is unusable whatever allowMissing says.
      if (d->fileName == NULL) {
         if (d->baseUrl == NULL) {
            Log("SNAPSHOT: ConfigInfoExpandDisksInt: No filename or baseUrl for device "
                "'%s'.\n", d->node ? d->node : "");
            return Err(SNAPSHOT_ERROR_CONFIG);
         }
         continue;
      }
      char *found = NULL;
      bool ok = SnapshotFindFile(x->info, d->fileName, &found);
      if (ok) {
         EnumData e = {x->info, true};
         // Passes the ring with the ancestors' keys, not just the current one, since a disk may
         // have been encrypted before the VM got its present data key.
         DiskLibError de = DiskLib_EnumerateFiles(found, x->info->allDataKeysRing,
                                                  ExpandEnumFile, &e);
         // Only the low byte decides: a value with that byte 0 passes, whatever the higher bits
         // hold.
         if ((de & 0xff) != 0) {
            Log("SNAPSHOT: ConfigInfoExpandDisksInt: Failed to enumerate the disks for "
                "'%s'.\n", found);
            ok = false;
         } else {
            ok = e.allFound;
         }
      }
      if (ok) {
         free(d->fileName);
         d->fileName = found;
         continue;
      }
      free(found);
      Log("SNAPSHOT: ConfigInfoExpandDisksInt: Unable to find all files for '%s'\n",
          d->fileName);
      if (x->allowMissing) {
         return Ok();
      }
      if (x->failed != NULL) {
         // The old name is freed first, so the caller must hand in a structure whose fileName is
         // NULL or came from malloc.
         free(x->failed->fileName);
         x->failed->fileName = Dup(d->fileName);
         x->failed->kind = 0;
      }
      return Err(SNAPSHOT_ERROR_NOTFOUND);
   }
   return Ok();
}

SnapshotError SnapshotConfigInfoExpandDisks(SnapshotConfigInfo *info, Bool allowMissing,
                                            SnapshotFailedFile *failed)
{
   ExpandData x = {info, allowMissing, failed};
   // The current state comes first and is not part of the tree. An error there skips the
   // snapshots.
   SnapshotError e = ConfigInfoExpandDisksInt(info->currentState, &x);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotTreeIterate(info->root, ConfigInfoExpandDisksInt, &x);
   }
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: SnapshotConfigInfoExpandDisks: Error %d\n", e.type);
   }
   return e;
}

// Paths are resolved before the disks. Disk names already expanded by an earlier call are looked
// up again by their full path.
SnapshotError SnapshotConfigInfoExpand(SnapshotConfigInfo *info, Bool allowMissing)
{
   SnapshotError e = SnapshotConfigInfoResolvePaths(info);
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotConfigInfoExpandDisks(info, allowMissing, NULL);
   }
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: SnapshotConfigInfoExpand: Error %d\n", e.type);
   }
   return e;
}

/* ---------------------------------------------------------------------------------- */
/* Settings and keys */

void SnapshotConfigCopySettingValues(SnapshotConfigInfo *S, SnapshotConfigInfo *D)
{
   // Copies between the two configuration dictionaries and does not touch the fields of D. Tiers
   // already read into D->rollingTiers are therefore unchanged, and SnapshotConfigInfoWrite on D
   // would store those again; SnapshotConfigCopySettings writes the files directly.
   SnapshotDictHandle *s = &S->cfgDict, *d = &D->cfgDict;
   struct StrKey {
      const char *name, *def;
   };
   static const StrKey strings[] = {
      {"snapshot.action", NULL}, {"priority.grabbed", NULL}, {"priority.ungrabbed", NULL},
      {"carvoFile", NULL}, {"uuid.bios", NULL}, {"uuid.location", NULL},
      {"uuid.action", NULL}, {"policy.vm.mvmtid", NULL}, {"policy.vm.managedVM", "UNKNOWN"},
   };
   // The same default is used for reading and writing, so a setting that S lacks arrives in D as
   // its default value. The loops below follow the same pattern.
   for (const StrKey &k : strings) {
      char *v = SnapshotDictGetString(s, k.def, "%s", k.name);
      SnapshotDictSetString(v, d, k.def, "%s", k.name);
      free(v);
   }
   struct BoolKey {
      const char *name;
      Bool def;
   };
   static const BoolKey bools[] = {
      {"inVMTeam", FALSE}, {"mainMem.partialLazySave", FALSE},
      {"mainMem.partialLazyRestore", FALSE}, {"mainMem.pageFileSave", FALSE},
      {"mainMem.traceSave", TRUE}, {"policy.vm.managedVMTemplate", FALSE},
   };
   // The defaults differ by key: a missing mainMem.traceSave is copied as TRUE, the other flags as
   // FALSE.
   for (const BoolKey &k : bools) {
      SnapshotDictSetBool(SnapshotDictGetBool(s, k.def, "%s", k.name), d, k.def, "%s", k.name);
   }
   struct LongKey {
      const char *name;
      int32 def;
   };
   static const LongKey longs[] = {
      {"mainMem.ioBlockPages", 64}, {"mainMem.ioWait", 25}, {"mainMem.prefetchMB", -1},
      {"statelog.session.maxMB", 0},
   };
   for (const LongKey &k : longs) {
      SnapshotDictSetLong(SnapshotDictGetLong(s, k.def, "%s", k.name), d, k.def, "%s", k.name);
   }
   int32 n = SnapshotDictGetLong(s, 0, "snapshot.numRollingTiers");
   SnapshotDictSetLong(n, d, 0, "snapshot.numRollingTiers");
   for (int i = 0; i < n; i++) {
      static const char *const longKeys[] = {"uid", "interval", "maximum", "clientFlags"};
      for (const char *k : longKeys) {
         SnapshotDictSetLong(SnapshotDictGetLong(s, 0, "rollingTier%d.%s", i, k), d, 0,
                             "rollingTier%d.%s", i, k);
      }
      static const char *const boolKeys[] = {"recording", "replaying", "live"};
      for (const char *k : boolKeys) {
         SnapshotDictSetBool(SnapshotDictGetBool(s, FALSE, "rollingTier%d.%s", i, k), d, FALSE,
                             "rollingTier%d.%s", i, k);
      }
   }
}

// Saves D with SnapshotConfigInfoWriteFiles and not SnapshotConfigInfoWrite, because the latter
// would first copy D's own fields over the values just set.
SnapshotError SnapshotConfigCopySettings(SnapshotConfigInfo *S, SnapshotConfigInfo *D)
{
   SnapshotConfigCopySettingValues(S, D);
   return SnapshotConfigInfoWriteFiles(D);
}

// Makes a random key and a ring that holds just that key. Both are the caller's on success; on
// failure both are NULL, so there is nothing to release.
SnapshotError SnapshotGenerateDataKey(struct CryptoKey **key, struct KeySafeUserRing **ring)
{
   *key = NULL;
   *ring = NULL;
   const CryptoCipher *cipher = NULL;
   // The cipher must be known before a key can be generated; the || skips the second call if the
   // name is not recognized.
   if (CryptoCipher_FromString("AES-128", &cipher) != 0 ||
       CryptoKey_Generate(cipher, key) != 0) {
      *key = NULL;
      Log("SNAPSHOT: ConfigGenNewDataKeys: Failed to generate new data key: %s.\n",
          "key generation failed");
      return Err(SNAPSHOT_ERROR_CRYPTO);
   }
   KeySafeError ke = KeySafeUserRing_Create(ring);
   if (ke == KEYSAFE_SUCCESS) {
      ke = KeySafeUserRing_AddKey(*ring, *key);
   }
   if (ke != KEYSAFE_SUCCESS) {
      Log("SNAPSHOT: ConfigGenNewDataKeys: Failed to generate new data key: %s.\n",
          KeySafe_Err2String(ke));
      // A key without its ring is of no use to the callers, so both are given up together.
      KeySafeUserRing_Destroy(*ring);
      CryptoKey_Free(*key);
      *ring = NULL;
      *key = NULL;
      return Err(SNAPSHOT_ERROR_CRYPTO);
   }
   return Ok();
}

// Gives the VM a new data key and keeps the old one as an ancestor. With current key K1 and a new
// K2, dataKeyRing then holds K2, parentDataKeys gains K1, and allDataKeysRing holds both. Nothing
// is written here.
SnapshotError ConfigGenNewDataKeys(SnapshotConfigInfo *info)
{
   KeySafeError ke;
   // The old key has to enter the ancestors' ring before it is freed below: disks encrypted under
   // it could not be opened without it. A VM that had no key gets no ancestors.
   if (info->dataFileKey != NULL) {
      if (info->parentDataKeys == NULL &&
          (ke = KeySafeUserRing_Create(&info->parentDataKeys)) != KEYSAFE_SUCCESS) {
         info->parentDataKeys = NULL;
         Log("SNAPSHOT: ConfigGenNewDataKeys: Failed to create new parent data keys: %s.\n",
             KeySafe_Err2String(ke));
         return Err(SNAPSHOT_ERROR_CRYPTO);
      }
      if ((ke = KeySafeUserRing_AddKey(info->parentDataKeys, info->dataFileKey)) !=
          KEYSAFE_SUCCESS) {
         Log("SNAPSHOT: ConfigGenNewDataKeys: Failed to add key to parent data keys: %s.\n",
             KeySafe_Err2String(ke));
         return Err(SNAPSHOT_ERROR_CRYPTO);
      }
   }
   // SnapshotGenerateDataKey overwrites both pointers without freeing them, so the old key and
   // ring must be released first.
   CryptoKey_Free(info->dataFileKey);
   info->dataFileKey = NULL;
   KeySafeUserRing_Destroy(info->dataKeyRing);
   info->dataKeyRing = NULL;
   SnapshotError e = SnapshotGenerateDataKey(&info->dataFileKey, &info->dataKeyRing);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   // The ring is missing if the VM had no keys until now. Otherwise it already holds the old key
   // and the ancestors, and the new key is simply added.
   if (info->allDataKeysRing == NULL &&
       (ke = KeySafeUserRing_Create(&info->allDataKeysRing)) != KEYSAFE_SUCCESS) {
      info->allDataKeysRing = NULL;
      Log("SNAPSHOT: ConfigGenNewDataKeys: Failed to create new all data keys: %s.\n",
          KeySafe_Err2String(ke));
      return Err(SNAPSHOT_ERROR_CRYPTO);
   }
   if ((ke = KeySafeUserRing_AddKey(info->allDataKeysRing, info->dataFileKey)) !=
       KEYSAFE_SUCCESS) {
      Log("SNAPSHOT: ConfigGenNewDataKeys: Failed to add key to all data keys: %s.\n",
          KeySafe_Err2String(ke));
      return Err(SNAPSHOT_ERROR_CRYPTO);
   }
   /*
    * The metadata file is encrypted under the data key: unless it is written again under
    * the new one, the next read could not open it.
    */
   info->vmsdDict.dirty = TRUE;
   // Follow this with SnapshotConfigInfoWrite. SnapshotConfigInfoWriteFiles alone would encrypt
   // the metadata under the new key while the configuration still held the old one, as the key
   // enters the configuration only in SnapshotConfigInfoWriteToDictionaries.
   return Ok();
}

/* ---------------------------------------------------------------------------------- */
/* The VM process */

void Snapshot_SetInKyrnProcess(Bool inKyrn)
{
   // Affects later calls of SnapshotConfigInfoLoad; a record that is already loaded keeps the
   // configuration source it was read with.
   isKYRN = inKyrn;
}

SnapshotError Snapshot_KyrnInit(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                struct KeySafeUserRing *userRing, Bool inKyrn)
{
   // Has to be set before the load, which reads it to choose between the file's dictionary and the
   // process's own configuration.
   isKYRN = inKyrn;
   return SnapshotConfigInfoLoadGlobal(cfgPath, keyLocator, userRing);
}

// Ends the shared record's life, closing its files and so giving up the lock. Pointers that
// SnapshotConfigInfoRead handed out earlier are invalid afterwards.
void Snapshot_KyrnExit(void)
{
   SnapshotConfigInfo *info = snapshotConfigInfo;
   // Cleared before the record is freed, so that the global never points at released memory. A
   // second call finds NULL, which ConfigInfoFreeInt accepts.
   snapshotConfigInfo = NULL;
   ConfigInfoFreeInt(info);
}
