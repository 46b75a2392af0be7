/*
 * Reverting a VM that is not running to one of its snapshots, in two phases around
 * three temporary files in the VM directory: the extract phase writes the snapshot's
 * configuration, nvram and extended configuration there and prepares the reverted
 * configuration (new child disks of the snapshot's disks, the snapshot's suspend state);
 * the move phase puts them in place of the VM's files and removes what the abandoned
 * state used.
 *
 * A revert either completes or leaves the VM as it was: until the configuration is in
 * place every replaced file is kept under a name of its own and the new child disks
 * are removed again on failure.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "file.h"
#include "log.h"
#include "posix.h"
#include "snapshotInt.h"
#include "str.h"
#include "vm_assert.h"

namespace {

// Frees the old string before copying the new one, so value must not point into the field being
// replaced. Extract uses it to give the reverted record its own copies, which leaves info's
// strings untouched when either record is freed.
void Replace(char **field, const char *value)
{
   free(*field);
   *field = Dup(value);
}

/* A VM file replaced by the move phase, and where its old contents wait meanwhile. */
struct Replaced {
   // The path the move phase wrote to or emptied; PutBack restores this name.
   std::string target;
   // The second hard link to the old file, target plus ".tmpRevert.old". DropKept unlinks it once
   // the revert is committed, PutBack renames it back.
   std::string kept;   /* empty: there was no file */
};

/*
 * Moves from onto to, keeping to's old contents under a name of its own (a hard link,
 * so to is never missing); from empty: to goes away (kept all the same).
 */
bool ReplaceKeeping(const std::string &from, const std::string &to,
                    std::vector<Replaced> *done)
{
   Replaced r{to, ""};
   if (File_Exists(to.c_str())) {
      r.kept = to + ".tmpRevert.old";
      // link fails when the new name exists, so a name left behind by an interrupted revert has to
      // go first.
      unlink(r.kept.c_str());
      if (link(to.c_str(), r.kept.c_str()) != 0) {
         return false;
      }
   }
   // An empty from has nothing to move, so the target is just unlinked; its contents survive under
   // the kept link.
   bool ok = from.empty() ? (File_UnlinkIfExists(to.c_str()) == 0)
                          : File_Move(from.c_str(), to.c_str());
   if (!ok) {
      // Nothing is recorded for a step that failed, so the extra link is dropped here; PutBack
      // would not know about it.
      if (!r.kept.empty()) {
         unlink(r.kept.c_str());
      }
      return false;
   }
   // Recorded only after the step succeeded, so done lists exactly the replacements that PutBack
   // has to undo.
   done->push_back(r);
   return true;
}

// Undoes the recorded replacements, last one first. An entry without a kept name had no file
// before, so what was moved there is removed; otherwise rename puts the old file over the new one
// in one step. A failed rename is logged and the rest are still restored. The list ends empty, so
// a second call does nothing.
void PutBack(std::vector<Replaced> *done)
{
   for (auto it = done->rbegin(); it != done->rend(); ++it) {
      if (it->kept.empty()) {
         unlink(it->target.c_str());
      } else if (rename(it->kept.c_str(), it->target.c_str()) != 0) {
         Log("SNAPSHOT: SnapshotRevert: Failed to rename '%s' to '%s'.\n", it->kept.c_str(),
             it->target.c_str());
      }
   }
   done->clear();
}

// Commits the replacements by removing the links to the old contents. Afterwards the list is empty
// and PutBack can no longer restore anything, so this may run only when the configuration itself
// is in place.
void DropKept(std::vector<Replaced> *done)
{
   for (auto &r : *done) {
      if (!r.kept.empty()) {
         unlink(r.kept.c_str());
      }
   }
   done->clear();
}

// Checks a temporary name before anything is extracted. A missing file passes, since it can still
// be created; Extract has tested the directory for that. Any other error is turned into *e, which
// is left alone on success.
bool WritableOrAbsent(const char *path, SnapshotError *e)
{
   if (Posix_Access(path, W_OK) != 0 && errno != ENOENT) {
      // errno is saved first because Log may change it before it is used again.
      int err = errno;
      Log("SNAPSHOT: SnapshotExtract: can't write to file '%s': %s\n", path, strerror(err));
      *e = SnapshotErrorFromErrno(err);
      return false;
   }
   return true;
}

/* Whether a temporary file is there; a test failing otherwise than ENOENT sets *e. */
bool Present(const std::string &path, SnapshotError *e)
{
   // FALSE alone does not mean the file is absent: callers look at *e next, which they pass in as
   // success, to tell a missing file from a failed test.
   struct stat st;
   if (stat(path.c_str(), &st) == 0) {
      return true;
   }
   if (errno != ENOENT) {
      *e = SnapshotErrorFromErrno(errno);
   }
   return false;
}

// What Extract hands to the move phase: the snapshot's type for the caller's typeOut, and the new
// child disks, which must be unlinked again if the revert fails before the configuration is in
// place.
struct Extracted {
   int32 type = 0;
   std::vector<std::string> children; /* the disks the branch made */
};

// Needs info for its key ring, so it has to run before info is freed. It does not empty the list;
// Extract clears it afterwards so that Snapshot_Revert's failure path does not unlink the same
// disks twice.
void UnlinkChildren(SnapshotConfigInfo *info, const Extracted &x)
{
   for (const std::string &c : x.children) {
      Log("SNAPSHOT: SnapshotBranch: Unlinking '%s'.\n", c.c_str());
      DiskLib_Unlink(c.c_str(), info->allDataKeysRing);
   }
}

// Fills the three temporary files from the snapshot's state file and builds the reverted
// configuration in a second record, rev, read back from tmpCfg. Each step runs only while e is
// success, and all paths after the state file is opened reach the common cleanup. On failure the
// recorded child disks are removed here, while the temporary files are left to the caller.
SnapshotError Extract(SnapshotConfigInfo *info, uint32 uid, const char *tmpCfg,
                      const char *tmpNvram, const char *tmpExt, Extracted *x)
{
   SnapshotError e = Ok();
   char *dir = NULL;
   File_GetPathName(tmpCfg, &dir, NULL);
   if (Posix_Access(dir, W_OK) != 0) {
      int err = errno;
      Log("SNAPSHOT: SnapshotExtract: can't write to directory '%s': %s\n", dir,
          strerror(err));
      free(dir);
      return SnapshotErrorFromErrno(err);
   }
   free(dir);
   if (!WritableOrAbsent(tmpCfg, &e) || !WritableOrAbsent(tmpNvram, &e) ||
       !WritableOrAbsent(tmpExt, &e)) {
      return e;
   }
   SnapshotTreeNode *node = SnapshotFindNode(info->root, uid);
   if (node == NULL) {
      Log("SNAPSHOT: SnapshotExtract: Couldn't find snapshot with UID %d.\n", (int)uid);
      return SnapshotError_Make(SNAPSHOT_ERROR_NOTFOUND);
   }
   char *state = NULL;
   if (!SnapshotFindFile(info, node->fileName, &state)) {
      Log("SNAPSHOT: SnapshotExtract: Couldn't find snapshot file '%s'.\n",
          node->fileName ? node->fileName : "");
      return SnapshotError_Make(SNAPSHOT_ERROR_NOTFOUND);
   }
   SnapshotConfigData data;
   // Zeroed so that the cleanup loop can free every section pointer even when the dump failed
   // before filling them.
   memset(&data, 0, sizeof data);
   SnapshotConfigInfo *rev = NULL;
   e = SnapshotDumperData(NULL, info->dataFileKey, state, &data, FALSE);
   if (Snapshot_IsSuccess(e)) {
      // Section 2 holds the nvram, section 1 the extended configuration and section 0 the
      // configuration. The move phase later tests whether the first two files exist.
      e = SnapshotSetFileData(tmpNvram, info->dataFileKey, data.data[2], data.length[2]);
   }
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotSetFileData(tmpExt, NULL, data.data[1], data.length[1]);
   }
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotSetDictData(tmpCfg, info->cfgDict.dict, static_cast<char *>(data.data[0]),
                              data.length[0], info->cfgEncoding);
   }
   // A failure to set the mode is only logged; e stays success and the revert goes on.
   if (Snapshot_IsSuccess(e) && !File_SetExecutableMode(tmpCfg)) {
      Log("SNAPSHOT: SnapshotExtract: Failed to set the mode for the new config file: %d\n",
          errno);
   }
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotConfigInfoRead(tmpCfg, info->keyLocator, info->userRing, FALSE,
                                 SNAPSHOT_LOCK_EXCLUSIVE, &rev);
   }
   if (Snapshot_IsSuccess(e)) {
      // The search path, working directory, template flag and display name come from the VM as it
      // is now, so reverting does not undo a rename made after the snapshot.
      Replace(&rev->fileSearchPath, info->fileSearchPath);
      Replace(&rev->workingDir, info->workingDir);
      rev->templateVM = info->templateVM;
      Replace(&rev->displayName, info->displayName);
      if (rev->extendedConfigFile != NULL) {
         free(rev->extendedConfigPath);
         rev->extendedConfigPath =
            Str_SafeAsprintf(NULL, "%s/%s", rev->vmPath, rev->extendedConfigFile);
      }
      SnapshotTreeNode *cs = rev->currentState;
      // Disks are paired by device node, ignoring case, not by position. Each matched disk is
      // pointed at the snapshot's file, so the branch below builds its children on the snapshot's
      // disks and not on those of the state being abandoned.
      for (int i = 0; cs != NULL && i < cs->numDisks; i++) {
         for (int j = 0; j < node->numDisks; j++) {
            if (cs->disks[i].node != NULL && node->disks[j].node != NULL &&
                strcasecmp(cs->disks[i].node, node->disks[j].node) == 0) {
               Replace(&cs->disks[i].fileName, node->disks[j].fileName);
               break;
            }
         }
      }
      e = SnapshotConfigInfoExpand(rev, FALSE);
   }
   if (Snapshot_IsSuccess(e)) {
      // A snapshot of nonzero type supplies the suspend state from its own file. It is marked
      // read-only because Snapshot_Revert deletes the abandoned state's file unless that flag is
      // set, and this one still belongs to the snapshot.
      if (node->type != 0) {
         Replace(&rev->vmState, state);
         rev->vmStateReadOnly = TRUE;
      } else {
         Replace(&rev->vmState, NULL);
         rev->vmStateReadOnly = FALSE;
      }
      // The file names before the branch; a disk whose name differs afterwards got a new child.
      // With "a.vmdk" before and "a-1.vmdk" after, "a-1.vmdk" is recorded, while a disk that kept
      // its name is not, so a rollback leaves it alone.
      std::vector<std::string> before;
      SnapshotTreeNode *cs = rev->currentState;
      for (int i = 0; cs != NULL && i < cs->numDisks; i++) {
         before.push_back(cs->disks[i].fileName ? cs->disks[i].fileName : "");
      }
      e = SnapshotBranch(rev, 0, FALSE, NULL);
      if (Snapshot_IsSuccess(e)) {
         for (int i = 0; cs != NULL && i < cs->numDisks; i++) {
            if (cs->disks[i].fileName != NULL && before[(size_t)i] != cs->disks[i].fileName) {
               x->children.push_back(cs->disks[i].fileName);
            }
         }
      }
   }
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotConfigInfoWrite(rev);
      if (Snapshot_IsSuccess(e)) {
         e = SnapshotConfigCopySettings(info, rev);
      }
   }
   if (rev != NULL) {
      // The name is copied because rev is freed before the temporary configuration's own snapshot
      // list file is removed.
      char *revVmsd = Dup(rev->vmsdFilename);
      SnapshotConfigInfoFree(rev);
      if (revVmsd != NULL) {
         File_UnlinkIfExists(revVmsd);
      }
      free(revVmsd);
   }
   if (Snapshot_IsSuccess(e)) {
      x->type = node->type;
   } else {
      UnlinkChildren(info, *x);
      x->children.clear();
   }
   for (void *p : data.data) {
      free(p);
   }
   free(state);
   return e;
}

} // namespace

SnapshotError Snapshot_Revert(const char *cfgPath, struct KeyLocatorState *keyLocator,
                              struct KeySafeUserRing *userRing, uint32 uid, int32 *typeOut)
{
   Log("SNAPSHOT: Snapshot_Revert: '%s' : %d\n", cfgPath ? cfgPath : "", (int)uid);
   if (cfgPath == NULL || uid == 0 || typeOut == NULL) {
      SnapshotError e = SnapshotError_Make(SNAPSHOT_ERROR_INVAL);
      Log("SNAPSHOT: RevertToSnapshot failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      return e;
   }
   if (snapshotConfigInfo != NULL) {
      /*
       * Every read inside the VM process answers its own record, the reverted
       * configuration's too, so the revert would overwrite the record with itself. A
       * running VM leaves its hold first, reverts, and takes the record again.
       */
      SnapshotError e = SnapshotError_Make(SNAPSHOT_ERROR_LOCKED);
      Log("SNAPSHOT: RevertToSnapshot refused: the process holds the VM's snapshot record\n");
      return e;
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: RevertToSnapshot failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      return e;
   }
   // These locals are set up before the first jump to fail, which uses them. For vmPath "/vms/a"
   // and vmName "a" the configuration is extracted to "/vms/a/a.tmpRevert", in the VM directory
   // next to the files it replaces.
   std::string base = std::string(info->vmPath) + "/" + info->vmName;
   std::string tmpCfg = base + ".tmpRevert";
   std::string tmpNvram = base + ".tmpRevert.nvram";
   std::string tmpExt = base + ".tmpRevert.kyrnf";
   // Copied because info is freed and read again from this path after the move phase.
   std::string cfgFile = info->cfgFilename;
   std::vector<Replaced> replaced;
   Extracted x;

   e = Extract(info, uid, tmpCfg.c_str(), tmpNvram.c_str(), tmpExt.c_str(), &x);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: SnapshotExtract failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      goto fail;
   }

   /* nvram */
   if (Present(tmpNvram, &e)) {
      if (!ReplaceKeeping(tmpNvram, info->nvramFile, &replaced)) {
         Log("SNAPSHOT: SnapshotRevert: Failed to rename '%s' to '%s'.\n", tmpNvram.c_str(),
             info->nvramFile);
         e = SnapshotError_Make(SNAPSHOT_ERROR_NOPERM);
         goto fail;
      }
   } else if (!Snapshot_IsSuccess(e)) {
      // The presence test itself failed, which says nothing about the file, so the VM's nvram must
      // not be removed on that ground.
      goto fail;
   } else if (File_Exists(info->nvramFile) && !ReplaceKeeping("", info->nvramFile, &replaced)) {
      e = SnapshotError_Make(SNAPSHOT_ERROR_NOPERM);
      goto fail;
   }

   /* extended configuration */
   if (Present(tmpExt, &e)) {
      /* The reverted configuration names it; it lies beside the configuration. */
      std::string target = info->extendedConfigPath != NULL ? info->extendedConfigPath : "";
      // The temporary configuration is read without a lock just to learn the file name it refers
      // to. If that fails or names none, the current extended configuration's path is the target;
      // with neither, the revert fails.
      SnapshotConfigInfo *peek = NULL;
      if (Snapshot_IsSuccess(SnapshotConfigInfoRead(tmpCfg.c_str(), keyLocator, userRing,
                                                    FALSE, SNAPSHOT_LOCK_NONE, &peek)) &&
          peek->extendedConfigFile != NULL) {
         target = std::string(peek->vmPath) + "/" + peek->extendedConfigFile;
      }
      SnapshotConfigInfoFree(peek);
      if (target.empty() || !ReplaceKeeping(tmpExt, target, &replaced)) {
         Log("SNAPSHOT: SnapshotRevert: Failed to rename '%s' to '%s'.\n", tmpExt.c_str(),
             target.c_str());
         e = SnapshotError_Make(SNAPSHOT_ERROR_NOPERM);
         goto fail;
      }
   } else if (!Snapshot_IsSuccess(e)) {
      goto fail;
   } else if (info->extendedConfigPath != NULL) {
      // The snapshot brought no extended configuration: the VM's present one stays where it is and
      // the revert continues.
      Log("SNAPSHOT: SnapshotRevert: Failed to restore '%s'.\n", info->extendedConfigPath);
   }

   /* the configuration */
   if (!ReplaceKeeping(tmpCfg, cfgFile, &replaced)) {
      Log("SNAPSHOT: SnapshotRevert: Failed to rename '%s' to '%s'.\n", tmpCfg.c_str(),
          cfgFile.c_str());
      e = SnapshotError_Make(SNAPSHOT_ERROR_NOPERM);
      goto fail;
   }
   // The configuration was moved last, so this is the point of no return: up to here fail restores
   // each replaced file, from here on the reverted configuration stands.
   DropKept(&replaced);

   /* What only the abandoned state used. */
   {
      // info still describes the state before the revert, so its currentState yields the disks
      // that were abandoned. Those that SnapshotMayRemoveDisk refuses are left on disk without
      // failing the revert.
      SnapshotStringList *gone = SnapshotGetDeletableDisks(info, info->currentState);
      for (SnapshotStringList *d = gone; d != NULL; d = d->next) {
         if (SnapshotMayRemoveDisk(info, d->text, FALSE, TRUE, info->allDataKeysRing)) {
            Log("SNAPSHOT: Deleting '%s'.\n", d->text);
            DiskLib_Unlink(d->text, info->allDataKeysRing);
         }
      }
      SnapshotListFree(gone);
      if (info->vmState != NULL && !info->vmStateReadOnly &&
          SnapshotMayRemoveFile(info, info->vmState)) {
         // The memory file's name is derived from the state file's name but checked on its own
         // before it is deleted.
         char *mem = SnapshotGetMainMemFileName(info->vmState);
         File_UnlinkIfExists(info->vmState);
         if (mem != NULL && SnapshotMayRemoveFile(info, mem)) {
            File_UnlinkIfExists(mem);
         }
         free(mem);
      }
   }
   *typeOut = x.type;

   SnapshotConfigInfoFree(info);
   info = NULL;
   e = SnapshotConfigInfoReadExpanded(cfgFile.c_str(), keyLocator, userRing, FALSE, FALSE,
                                      SNAPSHOT_LOCK_EXCLUSIVE, &info);
   if (!Snapshot_IsSuccess(e)) {
      Log("SNAPSHOT: RevertToSnapshot failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      return e;
   }
   // Looked up again because the earlier tree was freed with the old record. The snapshot reverted
   // to becomes the parent of the current state.
   info->current = SnapshotFindNode(info->root, uid);
   e = SnapshotConfigInfoWrite(info);
   if (Snapshot_IsSuccess(e)) {
      SnapshotConfigInfoFree(info);
      return e;
   }
   // The configuration in place now refers to the child disks, so the failure path must not unlink
   // them. The replaced list is empty as well, so from here fail only clears temporary files and
   // reports the error.
   x.children.clear();

fail:
   PutBack(&replaced);
   if (info != NULL) {
      UnlinkChildren(info, x);
   }
   // Files that were already moved are no longer under these names, hence the IfExists form.
   File_UnlinkIfExists(tmpCfg.c_str());
   File_UnlinkIfExists(tmpNvram.c_str());
   File_UnlinkIfExists(tmpExt.c_str());
   Log("SNAPSHOT: RevertToSnapshot failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
   SnapshotConfigInfoFree(info);
   return e;
}
