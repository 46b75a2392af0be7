/*
 * Deleting a VM as a whole. Every refusal (a locked configuration, a template, a disk in
 * use) comes before the first deletion; after that everything is deleted best effort.
 * Nothing outside the VM directory is deleted: disks there stay, and so do the swap
 * file, migration log, log file, nvram, suspend and snapshot files when the settings name
 * them outside, through "..", an absolute name or a directory that is a link.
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
#include "fileLock.h"
#include "log.h"
#include "snapshotInt.h"
#include "str.h"
#include "uuid.h"
#include "vm_assert.h"

namespace {

SnapshotError LockErr(int err, bool disk)
{
   if (err == 0) {
      return Err(disk ? SNAPSHOT_ERROR_DISKLOCKED : SNAPSHOT_ERROR_LOCKED);
   }
   if (err == EPERM) {
      return Err(SNAPSHOT_ERROR_NOPERM);
   }
   if (err == ENAMETOOLONG) {
      return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, 8);
   }
   return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
}

std::string InDir(const SnapshotConfigInfo *info, const std::string &name)
{
   if (!name.empty() && name[0] == '/') {
      return name;
   }
   return std::string(info->vmPath) + "/" + name;
}

void DeleteFile(const SnapshotConfigInfo *info, const std::string &name)
{
   if (name.empty()) {
      return;
   }
   std::string p = InDir(info, name);
   if (access(p.c_str(), F_OK) != 0 && errno == ENOENT) {
      struct stat st;
      if (lstat(p.c_str(), &st) != 0) {
         return;
      }
   }
   if (!SnapshotMayRemoveFile(info, p.c_str())) {
      return;
   }
   if (unlink(p.c_str()) == 0) {
      Log("SNAPSHOT: File deleted: '%s'\n", p.c_str());
   } else {
      Log("SNAPSHOT: Couldn't delete file '%s'.\n", p.c_str());
   }
}

void DeleteDirectory(const SnapshotConfigInfo *info, const std::string &name)
{
   std::string p = InDir(info, name);
   if (!File_IsDirectory(p.c_str()) || !SnapshotMayRemoveFile(info, p.c_str())) {
      return;
   }
   if (File_DeleteDirectoryTree(p.c_str())) {
      Log("SNAPSHOT: Deleting directory: `%s'\n", p.c_str());
   } else {
      Log("SNAPSHOT: Couldn't delete directory `%s'.\n", p.c_str());
   }
}

/* The main-memory file of a state file and its lock companions. */
void DeleteStateFile(const SnapshotConfigInfo *info, const std::string &state)
{
   DeleteFile(info, state);
   char *mem = SnapshotGetMainMemFileName(state.c_str());
   if (mem != NULL) {
      std::string m = InDir(info, mem);
      DeleteFile(info, m);
      DeleteFile(info, m + ".WRITELOCK");
      std::string lck = m + ".lck";
      struct stat st;
      if (lstat(lck.c_str(), &st) == 0 && SnapshotMayRemoveFile(info, lck.c_str())) {
         FileLock_DeleteLockDirectory(m.c_str());
      }
      free(mem);
   }
}

/*
 * Whether a name from the settings stays inside the VM directory: a relative name with
 * no ".." step, or an absolute one whose directory is the VM directory.
 */
bool InsideVmDir(const SnapshotConfigInfo *info, const char *name)
{
   if (name == NULL || *name == '\0') {
      return false;
   }
   std::string n = name;
   if (n[0] == '/') {
      size_t slash = n.rfind('/');
      return n.substr(0, slash == 0 ? 1 : slash) == info->vmPath;
   }
   size_t pos = 0;
   while (pos <= n.size()) {
      size_t slash = n.find('/', pos);
      std::string step = n.substr(pos, slash == std::string::npos ? std::string::npos
                                                                  : slash - pos);
      if (step == "..") {
         return false;
      }
      if (slash == std::string::npos) {
         break;
      }
      pos = slash + 1;
   }
   return true;
}

void DeleteSetting(const SnapshotConfigInfo *info, const char *what, const char *name)
{
   if (name == NULL || *name == '\0') {
      return;
   }
   if (!InsideVmDir(info, name)) {
      Log("SNAPSHOT: Not deleting %s '%s' because it's outside '%s'.\n", what, name,
          info->vmPath);
      return;
   }
   DeleteFile(info, name);
}

struct Walk {
   SnapshotConfigInfo *info;
};

SnapshotError DeleteNodeFiles(SnapshotTreeNode *node, void *data)
{
   SnapshotConfigInfo *info = static_cast<Walk *>(data)->info;
   if (node->fileName == NULL) {
      return Ok();
   }
   char *full = NULL;
   if (SnapshotFindFile(info, node->fileName, &full)) {
      SnapshotStringList *replo = SnapshotGetDeletableReploFiles(info, node);
      for (SnapshotStringList *r = replo; r != NULL; r = r->next) {
         Log("SNAPSHOT: Deleting '%s'.\n", r->text);
         DeleteFile(info, r->text);
      }
      SnapshotListFree(replo);
      DeleteStateFile(info, full);
   }
   free(full);
   return Ok();
}

SnapshotError CheckDisk(SnapshotDiskTreeNode *n, void *)
{
   if (!n->keep || n->fileName == NULL) {
      return Ok();
   }
   int err = 0;
   FileLockToken *t = FileLock_Lock(n->fileName, FALSE, 2500, &err);
   if (t == NULL) {
      if (err == 0) {
         Log("SNAPSHOT: Disk '%s' is locked, aborting deletion.\n", n->fileName);
      } else {
         Log("SNAPSHOT: Disk '%s' lock failure: %s.\n", n->fileName, strerror(err));
      }
      return LockErr(err, true);
   }
   int rc = FileLock_Unlock(n->fileName, t);
   if (rc != 0) {
      Log("SNAPSHOT: Disk '%s' unlock failure: %s.\n", n->fileName, strerror(rc));
   }
   return Ok();
}

struct DiskWalk {
   SnapshotConfigInfo *info;
   std::vector<std::string> files;
};

SnapshotError CollectDisk(SnapshotDiskTreeNode *n, void *data)
{
   if (n->keep && n->fileName != NULL) {
      static_cast<DiskWalk *>(data)->files.push_back(n->fileName);
   }
   return Ok();
}

void DeleteDisk(SnapshotConfigInfo *info, const std::string &file)
{
   if (!SnapshotMayRemoveDisk(info, file.c_str(), TRUE, FALSE, info->allDataKeysRing)) {
      return;
   }
   int err = 0;
   FileLockToken *t = FileLock_Lock(file.c_str(), FALSE, 2500, &err);
   if (t == NULL) {
      if (err == 0) {
         Log("SNAPSHOT: Disk '%s' is locked, aborting deletion.\n", file.c_str());
      } else {
         Log("SNAPSHOT: Disk '%s' lock failure: %s.\n", file.c_str(), strerror(err));
      }
      return;
   }
   if (DiskLib_IsFailure(DiskLib_Unlink(file.c_str(), info->allDataKeysRing))) {
      Log("SNAPSHOT: Couldn't delete disk '%s'.\n", file.c_str());
   }
   int rc = FileLock_Unlock(file.c_str(), t);
   if (rc != 0 && rc != ENOENT) {
      Log("SNAPSHOT: Disk '%s' unlock failure: %s.\n", file.c_str(), strerror(rc));
   }
}

std::vector<std::string> List(const char *dir)
{
   std::vector<std::string> out;
   char **ids = NULL;
   int n = File_ListDirectory(dir, &ids);
   for (int i = 0; i < n; i++) {
      out.push_back(ids[i]);
      free(ids[i]);
   }
   free(ids);
   return out;
}

bool EndsWith(const std::string &s, const char *tail)
{
   size_t n = strlen(tail);
   return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool IsCoreFile(const std::string &n)
{
   return n.rfind("zorvik-core", 0) == 0 || n.rfind("zorvik64-core", 0) == 0 ||
          n.rfind("core.", 0) == 0 || n == "core" || EndsWith(n, ".dmp");
}

} // namespace

/* Whether a directory entry is one a VM leaves behind (the table of Snapshot_DeleteVM). */
extern "C" Bool SnapshotDeleteVMMatches(const char *name, const char *logBase,
                                        const char *base)
{
   using namespace std;
   const char *E = SNAPSHOT_MATCH_END, *A = SNAPSHOT_MATCH_ANY, *D = SNAPSHOT_MATCH_DIGITS;
   if (SnapshotMatchName(name, logBase, "-", D, ".log", E) ||
       SnapshotMatchName(name, "stats32", "-", D, E) ||
       SnapshotMatchName(name, logBase, "-", "stats", "-", D, ".log", E) ||
       SnapshotMatchName(name, "callstacks.vcpu", D, ".", D, ".", D, E) ||
       SnapshotMatchName(name, "samples.vcpu", D, ".", D, ".", D, E) ||
       SnapshotMatchName(name, ".ft-generation", D, E)) {
      return TRUE;
   }
   if (base != NULL && *base != '\0' &&
       (SnapshotMatchName(name, base, "-", "screenshot", "-", D, ".png", E) ||
        SnapshotMatchName(name, base, "-", D, ".vmdk-s", D, ".REDO", A) ||
        SnapshotMatchName(name, base, "-", D, ".vmdk.REDO", A))) {
      return TRUE;
   }
   return FALSE;
}

SnapshotError Snapshot_DeleteVM(const char *cfgPath, Bool keepDisks,
                                struct KeyLocatorState *keyLocator,
                                struct KeySafeUserRing *userRing, char **parentPath)
{
   if (cfgPath == NULL || parentPath == NULL || *parentPath != NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   char *full = File_FullPath(cfgPath);
   if (full == NULL) {
      Log("SNAPSHOT: %s: File_FullPath failed on %s\n", "Snapshot_DeleteVM", cfgPath);
      return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
   }
   SnapshotError e = Ok();
   SnapshotConfigInfo *info = NULL;
   SnapshotDiskTreeNode *tree = NULL;
   int err = 0;
   FileLockToken *cfgLock = FileLock_Lock(full, FALSE, 2500, &err);
   if (cfgLock == NULL) {
      e = LockErr(err, false);
   }
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotConfigInfoRead(full, keyLocator, userRing, FALSE, SNAPSHOT_LOCK_EXCLUSIVE,
                                 &info);
   }
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotConfigInfoResolvePaths(info);
   }
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotConfigInfoExpandDisks(info, TRUE, NULL);
   }
   if (Snapshot_IsSuccess(e) && info->templateVM) {
      e = Err(SNAPSHOT_ERROR_TEMPLATE);
   }
   if (Snapshot_IsSuccess(e)) {
      SnapshotDiskTreeOptions o;
      memset(&o, 0, sizeof o);
      o.skipIndependent = FALSE;
      o.stopAtSentinels = TRUE;
      o.stopAtHttp = TRUE;
      o.openCurrentWritable = TRUE;
      o.keepGoing = TRUE;
      e = SnapshotDiskTreeBuild(info, &o, &tree);
      if (Snapshot_IsSuccess(e)) {
         SnapshotDiskTreeMarkParents(tree);
      }
   }
   if (Snapshot_IsSuccess(e) && !keepDisks) {
      e = SnapshotDiskTreeIterate(tree, CheckDisk, NULL);
   }
   if (!Snapshot_IsSuccess(e)) {
      SnapshotDiskTreeFree(tree);
      SnapshotConfigInfoFree(info);
      if (cfgLock != NULL) {
         FileLock_Unlock(full, cfgLock);
      }
      free(full);
      Log("SNAPSHOT: DeleteVM failed: %s (%d)\n", Snapshot_Err2String(e), e.type);
      return e.type == SNAPSHOT_ERROR_NOTFOUND ? Err(SNAPSHOT_ERROR_INCONSISTENT) : e;
   }

   /* From here on the VM goes, whatever a single deletion says. */
   if (info->cloneOf != NULL && info->cloneOf->text != NULL) {
      const char *parent = info->cloneOf->text;
      SnapshotConfigInfo *p = NULL;
      SnapshotError pe = SnapshotConfigInfoRead(parent, keyLocator, userRing, FALSE,
                                                SNAPSHOT_LOCK_SHARED, &p);
      if (Snapshot_IsSuccess(pe) && !p->templateVM) {
         SnapshotConfigInfoFree(p);
         p = NULL;
         pe = SnapshotConfigInfoRead(parent, keyLocator, userRing, FALSE,
                                     SNAPSHOT_LOCK_EXCLUSIVE, &p);
         if (Snapshot_IsSuccess(pe)) {
            struct Ref {
               const char *path;
               bool found;
            } ref = {full, false};
            SnapshotTreeIterate(
               p->root,
               [](SnapshotTreeNode *n, void *d) -> SnapshotError {
                  Ref *r = static_cast<Ref *>(d);
                  if (SnapshotListRemove(&n->clones, r->path)) {
                     r->found = true;
                     return SnapshotError_Make(SNAPSHOT_ERROR_EXISTS);  /* stop the walk */
                  }
                  return SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS);
               },
               &ref);
            if (ref.found) {
               p->vmsdDict.dirty = TRUE;
               SnapshotConfigInfoWrite(p);
            } else {
               Log("SNAPSHOT: Couldn't find a reference to '%s' in the snapshots of '%s'.\n",
                   full, parent);
            }
         }
      }
      if (!Snapshot_IsSuccess(pe)) {
         Log("SNAPSHOT: Couldn't open the parent virtual machine when deleting '%s'. Error "
             "ignored, but the linked clone will still be listed in the snapshot.\n",
             full);
      }
      SnapshotConfigInfoFree(p);
      *parentPath = strdup(parent);
      VERIFY(*parentPath != NULL);
   }

   Walk w = {info};
   SnapshotTreeIterate(info->root, DeleteNodeFiles, &w);
   if (info->vmState != NULL && !info->vmStateReadOnly) {
      DeleteStateFile(info, info->vmState);
   }
   if (info->uuidLocation != NULL && *info->uuidLocation != '\0') {
      char buf[128];
      char *dashed = UUID_ConvertToDashedText(info->uuidLocation, buf, sizeof buf);
      if (dashed != NULL) {
         std::string mem = std::string(dashed) + ".vmem";
         DeleteFile(info, mem);
         DeleteFile(info, mem + ".lck");
         DeleteDirectory(info, mem + ".lck");
      }
   }
   if (!keepDisks) {
      DiskWalk dw{info, {}};
      SnapshotDiskTreeIterate(tree, CollectDisk, &dw);
      for (const std::string &f : dw.files) {
         DeleteDisk(info, f);
      }
   }
   static const char *const kFixed[] = {
      "gmon.kstats",    "gmon.kstats32",     "gmon.kstats64",    "gmon.monitor",
      "gmon.monitor32", "gmon.monitor32.1",  "gmon.monitor64",   "gmon.monitor64.1",
      "gmon.perf",      "gmon.perf_kstats",  "gmon.monitor32.0", "gmon.monitor64.0",
      "status",         "autoinst.flp",      "autoinst.iso",
   };
   for (const char *f : kFixed) {
      DeleteFile(info, f);
   }
   if (info->applianceLogo != NULL && *info->applianceLogo != '\0') {
      const char *slash = strrchr(info->applianceLogo, '/');
      DeleteFile(info, slash != NULL ? slash + 1 : info->applianceLogo);
   }
   DeleteSetting(info, "swap file", info->swapDerivedName);
   DeleteSetting(info, "migration log", info->migrateHostLog);
   std::string logName = info->logFileName != NULL && *info->logFileName != '\0'
                            ? info->logFileName
                            : "zorvik.log";
   std::string logBase = logName;
   {
      size_t slash = logBase.rfind('/');
      if (slash != std::string::npos) {
         logBase = logBase.substr(slash + 1);
      }
      size_t dot = logBase.find('.');
      if (dot != std::string::npos) {
         logBase = logBase.substr(0, dot);
      }
   }
   DeleteFile(info, logBase + "-stats.log");
   DeleteSetting(info, "log file", logName.c_str());
   DeleteDirectory(info, "stats");
   std::string base;
   {
      char *b = NULL;
      File_GetPathName(full, NULL, &b);
      if (b != NULL) {
         SnapshotStripConfigExtension(b);
         base = b;
         free(b);
      }
   }
   for (const std::string &n : List(info->vmPath)) {
      if (SnapshotDeleteVMMatches(n.c_str(), logBase.c_str(), base.c_str())) {
         DeleteFile(info, n);
      }
   }
   for (const std::string &n : List(info->vmPath)) {
      if (IsCoreFile(n)) {
         DeleteFile(info, n);
      }
   }
   char *ext = File_ReplaceExtension(full, ".kyrnf", 0);
   if (ext != NULL) {
      DeleteFile(info, ext);
      free(ext);
   }
   std::string scripts = std::string(info->vmPath) + "/scripts";
   if (File_IsDirectory(scripts.c_str())) {
      std::vector<std::string> entries = List(scripts.c_str());
      for (const std::string &n : entries) {
         size_t dot = n.rfind('.');
         if (dot != std::string::npos && (strcasecmp(n.c_str() + dot, ".xml") == 0 ||
                                          strcasecmp(n.c_str() + dot, ".vmac") == 0)) {
            DeleteFile(info, scripts + "/" + n);
         }
      }
      if ((!SnapshotMayRemoveFile(info, scripts.c_str()) ||
           !File_DeleteEmptyDirectory(scripts.c_str())) &&
          !entries.empty()) {
         Log("SNAPSHOT: Couldn't remove directory '%s'.\n", scripts.c_str());
      }
   }
   DeleteSetting(info, "nvram", info->nvram);

   std::string vmsd = info->vmsdFilename != NULL ? info->vmsdFilename : "";
   if (!vmsd.empty() && !SnapshotMayRemoveFile(info, vmsd.c_str())) {
      vmsd.clear();
   }
   std::string vmDir = info->vmPath;
   SnapshotDiskTreeFree(tree);
   SnapshotConfigInfoFree(info);
   FileLock_Unlock(full, cfgLock);
   if (!vmsd.empty() && unlink(vmsd.c_str()) == 0) {
      Log("SNAPSHOT: File deleted: '%s'\n", vmsd.c_str());
   }
   if (unlink(full) == 0) {
      Log("SNAPSHOT: File deleted: '%s'\n", full);
   } else {
      Log("SNAPSHOT: Couldn't delete file '%s'.\n", full);
   }
   if (!keepDisks && rmdir(vmDir.c_str()) != 0) {
      Log("SNAPSHOT:Couldn't remove directory '%s'.\n", vmDir.c_str());
   }
   free(full);
   return Ok();
}
