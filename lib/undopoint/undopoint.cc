/*
 * Legacy undo points: reading the undo state out of a VM's configuration, taking,
 * committing and reverting the undo point, and migrating legacy disk modes.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "config.h"
#include "cryptoKey.h"
#include "dictionary.h"
#include "diskLib.h"
#include "diskLibCombine.h"
#include "diskLibCreate.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "safeAlloc.h"
#include "str.h"
#include "undopoint.h"

// Reads a VM's undo state from its configuration into a record, and takes, commits or reverts the
// undo point by changing disk modes, moving checkpoint files and merging or deleting redo logs.
// Undopoint_Create picks the source: with this switch set the record owns a dictionary loaded from
// the file, otherwise its dictionary stays NULL and the accessors below go to the process
// configuration. It then fills in directories, disks and redo logs, which the later calls rely on.
// A take first commits an existing undo state, then marks the disks undoable and backs up the
// configuration, nvram and screenshot; a revert copies those backups back. Setters change the
// configuration held in the source, and WriteConfig saves it once a step is complete.
static Bool gUseConfigFile = FALSE;

// Takes effect for records created afterwards: an existing record keeps its source, because the
// accessors look at its dictionary and not at this switch.
void Undopoint_SetUseConfigFile(Bool useConfigFile)
{
   gUseConfigFile = useConfigFile;
}

/* ---------------------------------------------------------------------------------- */
/* The configuration source: the record's own dictionary, or the process configuration */

static std::string Fmt(const char *fmt, va_list ap)
{
   // Key names longer than 1023 characters are cut off here.
   char name[1024];
   vsnprintf(name, sizeof name, fmt, ap);
   return name;
}

// The caller owns the returned string and must free it. It can be NULL only when the default is
// NULL, which is how callers tell a missing key from an empty one. The record itself may also be
// NULL; the process configuration is read then.
static char *GetString(const Undopoint *u, const char *def, const char *fmt, ...)
   PRINTF_DECL(3, 4);
static char *GetString(const Undopoint *u, const char *def, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = Fmt(fmt, ap);
   va_end(ap);
   // The finished name is passed through "%s", so a percent sign in it is not taken as a format a
   // second time.
   char *value = u != NULL && u->dict != NULL ? Dict_GetString(u->dict, def, "%s", name.c_str())
                                              : Config_GetString(def, "%s", name.c_str());
   /* A key the VM process holds without a value reads as its default. */
   return value == NULL && def != NULL ? Util_SafeStrdup(def) : value;
}

static Bool GetBool(const Undopoint *u, Bool def, const char *fmt, ...) PRINTF_DECL(3, 4);
static Bool GetBool(const Undopoint *u, Bool def, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = Fmt(fmt, ap);
   va_end(ap);
   if (u != NULL && u->dict != NULL) {
      return Dict_GetBool(u->dict, def, "%s", name.c_str());
   }
   return Config_GetBool(def, "%s", name.c_str());
}

static int32 GetLong(const Undopoint *u, int32 def, const char *name)
{
   if (u != NULL && u->dict != NULL) {
      return Dict_GetLong(u->dict, def, "%s", name);
   }
   return Config_GetLong(def, "%s", name);
}

static void SetString(Undopoint *u, const char *value, const char *fmt, ...) PRINTF_DECL(3, 4);
static void SetString(Undopoint *u, const char *value, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   std::string name = Fmt(fmt, ap);
   va_end(ap);
   if (u != NULL && u->dict != NULL) {
      Dict_SetString(u->dict, value, "%s", name.c_str());
   } else {
      Config_SetString(value, "%s", name.c_str());
   }
}

// Unlike SetString, this and SetLong need a real record, not NULL.
static void SetBool(Undopoint *u, Bool value, const char *name)
{
   if (u->dict != NULL) {
      Dict_SetBool(u->dict, value, "%s", name);
   } else {
      Config_SetBool(value, "%s", name);
   }
}

static void SetLong(Undopoint *u, int32 value, const char *name)
{
   if (u->dict != NULL) {
      Dict_SetLong(u->dict, value, "%s", name);
   } else {
      Config_SetLong(value, "%s", name);
   }
}

// Callers make their whole group of changes first and then call this once, so the file goes from
// one complete state to the next.
static Bool WriteConfig(Undopoint *u)
{
   if (u->dict != NULL) {
      return Dictionary_Write(u->dict, u->configPath);
   }
   return Config_Write();
}

/* The dictionary that holds the exported data-file key of the VM. */
static Dictionary *KeyDictionary(const Undopoint *u)
{
   if (u->dict != NULL) {
      return u->dict;
   }
   // Without a dictionary of its own the record borrows the one of the process configuration; the
   // caller must not free it. With no source installed the answer is NULL, and the disks are then
   // opened without a key ring.
   const ConfigProcessSource *s = Config_GetProcessSource();
   return s != NULL ? s->dictionary(s->clientData) : NULL;
}

/* ---------------------------------------------------------------------------------- */
/* Names */

static bool Exists(const std::string &path)
{
   // An empty path counts as missing, so the empty result of Absolute for an unset name can be
   // passed straight in.
   return !path.empty() && File_Exists(path.c_str());
}

// Resolves names against the configuration's directory, not the current one: with "/vm" as that
// directory, "a.vmdk" gives "/vm/a.vmdk" and "/data/a.vmdk" stays as it is. NULL and empty names
// give an empty string.
static std::string Absolute(const Undopoint *u, const char *name)
{
   if (name == NULL || *name == '\0') {
      return "";
   }
   if (name[0] == '/' || u == NULL || u->configDir == NULL) {
      return name;
   }
   return std::string(u->configDir) + "/" + name;
}

// Takes over and frees the C string. NULL becomes empty, so a caller that must tell a missing key
// from an empty one has to use GetString directly, as the disk scan does.
static std::string TakeString(char *s)
{
   std::string r = s != NULL ? s : "";
   free(s);
   return r;
}

/* The configuration file's name without directory and without ".kyrn" or ".cfg". */
static std::string ConfigBase(const Undopoint *u)
{
   std::string path = u->configPath;
   size_t slash = path.rfind('/');
   std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
   for (const char *ext : {".kyrn", ".cfg"}) {
      size_t n = strlen(ext);
      // At most one ending is removed, and the comparison respects case: "/vm/a.kyrn" gives "a",
      // while "a.cfg.kyrn" gives "a.cfg".
      if (base.size() >= n && base.compare(base.size() - n, n, ext) == 0) {
         base.erase(base.size() - n);
         break;
      }
   }
   return base;
}

// Needs the redo log directory to be set already. For "/vm/a.kyrn" with redo logs in "/redo" and
// the ending ".vmsn" the result is "/redo/a.vmsn".
static std::string InRedoDir(const Undopoint *u, const char *ext)
{
   return std::string(u->redoLogDir) + "/" + ConfigBase(u) + ext;
}

static std::string UndoCheckpointName(const Undopoint *u)
{
   return InRedoDir(u, ".vmsn");
}

// A checkpoint name of "foo" gives "foo.vmss" in the redo log directory. An empty name or "VMSN"
// stands for the default, which is named after the configuration file.
static std::string SuspendFileName(const Undopoint *u)
{
   std::string cpt = TakeString(GetString(u, "VMSN", "checkpoint.cptConfigName"));
   if (!cpt.empty() && cpt != "VMSN") {
      return std::string(u->redoLogDir) + "/" + cpt + ".vmss";
   }
   return InRedoDir(u, ".vmss");
}

static std::string ScreenshotName(const Undopoint *u)
{
   return InRedoDir(u, ".png");
}

static std::string OutdatedCheckpointName(const Undopoint *u)
{
   return InRedoDir(u, ".cpt");
}

// Relative names are resolved beside the configuration, unlike the checkpoint and screenshot,
// which live in the redo log directory.
static std::string NvramName(const Undopoint *u)
{
   return Absolute(u, TakeString(GetString(u, "nvram", "nvram")).c_str());
}

// The backup sits beside the original under a fixed name, so there is room for one backup of a
// file at a time.
static std::string Backup(const std::string &path)
{
   return path + ".sav";
}

// The number goes before the file name, not the directory, with at least two digits: 3 turns
// "/vm/a.kyrn" into "/vm/03_a.kyrn" and 123 into "/vm/123_a.kyrn". Number 0 gives the path
// unchanged. The caller frees the result.
char *Undopoint_NumberedName(const char *path, int n)
{
   if (n == 0) {
      return Util_SafeStrdup(path);
   }
   char *volume = NULL;
   char *dir = NULL;
   char *base = NULL;
   File_SplitName(path, &volume, &dir, &base);
   char *name = Str_SafeAsprintf(NULL, "%s%s%2.2d_%s", volume, dir, n, base);
   free(volume);
   free(dir);
   free(base);
   return name;
}

static std::string Numbered(const std::string &path, int n)
{
   return TakeString(Undopoint_NumberedName(path.c_str(), n));
}

// Versions below 7 are legacy. A missing version reads as 1 and text that is no number as 0, so
// both count as legacy too.
static bool IsLegacy(const Undopoint *u)
{
   return atoi(TakeString(GetString(u, "1", "config.version")).c_str()) < 7;
}

static bool IsIndependent(int mode)
{
   return mode == UNDOPOINT_DISK_INDEP_PERSISTENT || mode == UNDOPOINT_DISK_INDEP_NONPERSISTENT;
}

// These texts are written into the configuration as disk modes, so they must stay readable by
// ModeFromText.
static const char *ModeText(int mode)
{
   switch (mode) {
   case UNDOPOINT_DISK_PERSISTENT: return "persistent";
   case UNDOPOINT_DISK_NONPERSISTENT: return "nonpersistent";
   case UNDOPOINT_DISK_UNDOABLE: return "undoable";
   case UNDOPOINT_DISK_INDEP_PERSISTENT: return "independent-persistent";
   case UNDOPOINT_DISK_INDEP_NONPERSISTENT: return "independent-nonpersistent";
   default: return "unknown";
   }
}

// Case does not matter. "append" is a second name for undoable and comes back as "undoable" when
// the mode is next written. The result 0 means an unknown text, which GetDiskParameters turns into
// an error.
static int ModeFromText(const char *text)
{
   static const struct {
      const char *text;
      int mode;
   } modes[] = {
      {"persistent", UNDOPOINT_DISK_PERSISTENT},
      {"nonpersistent", UNDOPOINT_DISK_NONPERSISTENT},
      {"undoable", UNDOPOINT_DISK_UNDOABLE},
      {"append", UNDOPOINT_DISK_UNDOABLE},
      {"independent-persistent", UNDOPOINT_DISK_INDEP_PERSISTENT},
      {"independent-nonpersistent", UNDOPOINT_DISK_INDEP_NONPERSISTENT},
   };
   for (const auto &m : modes) {
      if (strcasecmp(text, m.text) == 0) {
         return m.mode;
      }
   }
   return 0;
}

/* ---------------------------------------------------------------------------------- */
/* Disks */

/* The hard disks of the configuration, in scan order. */
static std::vector<std::string> FindDisks(const Undopoint *u)
{
   std::vector<std::string> devices;
   auto consider = [&](const std::string &dev, bool ide) {
      // A device without a type counts as a disk. The hard disk type must fit the bus:
      // "ata-hardDisk" is accepted on ide and "scsi-hardDisk" on scsi.
      std::string type = TakeString(GetString(u, "disk", "%s.deviceType", dev.c_str()));
      const char *t = type.c_str();
      bool disk = strcasecmp(t, "disk") == 0 || strcasecmp(t, "plainDisk") == 0 ||
                  strcasecmp(t, "rawDisk") == 0 ||
                  strcasecmp(t, ide ? "ata-hardDisk" : "scsi-hardDisk") == 0;
      if (!disk) {
         return;
      }
      // The NULL default is what separates a missing file name from one that is set: without the
      // key the device is left out of the list.
      char *file = GetString(u, NULL, "%s.fileName", dev.c_str());
      if (file != NULL) {
         devices.push_back(dev);
      }
      free(file);
   };
   // Two ide controllers with two devices each. They have no presence key of their own here,
   // whereas the scsi loop skips a controller that is not marked present, along with its 16
   // devices.
   for (int c = 0; c < 2; c++) {
      for (int d = 0; d < 2; d++) {
         if (GetBool(u, FALSE, "ide%d:%d.present", c, d)) {
            consider("ide" + std::to_string(c) + ":" + std::to_string(d), true);
         }
      }
   }
   for (int c = 0; c < 4; c++) {
      if (!GetBool(u, FALSE, "scsi%d.present", c)) {
         continue;
      }
      for (int d = 0; d < 16; d++) {
         if (GetBool(u, FALSE, "scsi%d:%d.present", c, d)) {
            consider("scsi" + std::to_string(c) + ":" + std::to_string(d), false);
         }
      }
   }
   return devices;
}

// Builds a key ring holding the VM's data file key, for opening encrypted disks. The caller owns
// it. NULL stands both for a VM without a key and for a failure, which is logged; the disk is then
// opened without a ring.
static KeySafeUserRing *DataFileKeyRing(const Undopoint *u)
{
   Dictionary *dict = KeyDictionary(u);
   char *text = dict != NULL ? Dict_GetString(dict, NULL, "dataFileKey") : NULL;
   if (text == NULL) {
      return NULL;
   }
   CryptoKey *key = NULL;
   CryptoError ce = CryptoKey_Import(text, strlen(text), NULL, &key);
   memset(text, 0, strlen(text));
   free(text);
   if (ce != CRYPTO_ERROR_SUCCESS) {
      Log("UndopointGetDataFileKey: Could not import key.\n");
      return NULL;
   }
   KeySafeUserRing *ring = NULL;
   if (KeySafeUserRing_Create(&ring) != KEYSAFE_SUCCESS) {
      Log("UndopointGetDataFileKey: Could not create key ring.\n");
      CryptoKey_Free(key);
      return NULL;
   }
   if (KeySafeUserRing_AddKey(ring, key) != KEYSAFE_SUCCESS) {
      Log("UndopointGetDataFileKey: Could not add key to ring.\n");
      KeySafeUserRing_Destroy(ring);
      ring = NULL;
   }
   // Reached whether or not the key could be added, so the local key is released on both paths,
   // and just the ring, or NULL, goes to the caller.
   CryptoKey_Free(key);
   return ring;
}

// In UTF-8 the bytes after the first of a multibyte character have the form 10xxxxxx. 0xA9 masked
// with 0xC0 gives 0x80 and matches; "_" (0x5F) gives 0x40 and the closing zero byte gives 0, so
// neither does.
static bool IsContinuationByte(char c)
{
   return ((unsigned char)c & 0xC0) == 0x80;
}

/*
 * The redo log over the disk: among the ".REDO" names beside it in the redo-log directory,
 * the one made on top of this disk's content. A legacy VM without a redo-log directory
 * keeps its log under the default name; that name is the candidate then.
 */
static std::string FindRedoLog(const Undopoint *u, const UndopointDisk *disk, bool legacy)
{
   std::string dir;
   if (legacy) {
      // A legacy VM is judged by its own redoLogDir key alone, not by the directory in the record,
      // which may come from workingDir or be the configuration's directory.
      dir = TakeString(GetString(u, NULL, "redoLogDir"));
      if (dir.empty()) {
         // This name is returned without a look at the disk or at whether the file exists, so
         // users of the record must test the file before they rely on it.
         return std::string(disk->fileName) + ".REDO";
      }
   } else {
      dir = u->redoLogDir;
   }
   dir = Absolute(u, dir.c_str());

   DiskHandle h = NULL;
   // Just the content id is wanted from the disk, so it is opened read-only with the no-I/O flag
   // and closed again before the directory is searched.
   DiskLibError de = DiskLib_Open(disk->fileName, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY,
                                  disk->keyRing, &h);
   if (DiskLib_IsFailure(de)) {
      Msg_PostFormat(MSG_WARNING,
                     "@&!*@*@(msg.disk.getRedo.open)Cannot open disk \"%s\": %s\n",
                     disk->fileName, DiskLib_Err2MsgString(de));
      // A problem here or below is reported, but the answer is merely "no redo log": the record is
      // still created, without a log for this disk.
      return "";
   }
   DiskLibInfo *info = NULL;
   de = DiskLib_GetInfo(h, &info);
   DiskLib_Close(h);
   if (DiskLib_IsFailure(de)) {
      Msg_PostFormat(MSG_WARNING,
                     "@&!*@*@(msg.disk.getRedo.info)Cannot get info for disk \"%s\": %s\n",
                     disk->fileName, DiskLib_Err2MsgString(de));
      return "";
   }
   uint32 cid = info->cid;
   DiskLib_FreeInfo(info);

   char **names = NULL;
   int n = File_ListDirectory(dir.c_str(), &names);
   if (n < 0) {
      Msg_PostFormat(MSG_WARNING,
                     "@&!*@*@(msg.disk.badredodir)Cannot open redo log directory \"%s\": %s.\n",
                     dir.c_str(), strerror(errno));
      return "";
   }
   const char *slash = strrchr(disk->fileName, '/');
   // For "/vm/a.vmdk" the prefix is "a.vmdk.REDO", so "a.vmdk.REDO" and "a.vmdk.REDO_7" are
   // candidates and "b.vmdk.REDO" is not.
   std::string prefix = std::string(slash != NULL ? slash + 1 : disk->fileName) + ".REDO";
   std::string found;
   for (int i = 0; i < n; i++) {
      const char *name = names[i];
      // After a match the loop goes on without opening further files, because the remaining names
      // still have to be freed. If several logs fit, the first in listing order is taken.
      if (found.empty() && strncmp(name, prefix.c_str(), prefix.size()) == 0 &&
          !IsContinuationByte(name[prefix.size()])) {
         std::string candidate = dir + "/" + name;
         DiskHandle r = NULL;
         if (DiskLib_IsSuccess(
                DiskLib_Open(candidate.c_str(), DISKLIB_OPEN_NOIO, disk->keyRing, &r))) {
            DiskLibInfo *ri = NULL;
            if (DiskLib_IsSuccess(DiskLib_GetInfo(r, &ri))) {
               // The name alone proves nothing: a log left from another disk or from earlier
               // content carries a different parent id, and merging it would corrupt the disk.
               if (ri->parentCID == cid) {
                  found = candidate;
               }
               DiskLib_FreeInfo(ri);
            }
            DiskLib_Close(r);
         }
      }
      free(names[i]);
   }
   free(names);
   return found;
}

// Fills the entry from the configuration. Both failures, a missing file name and an unknown mode,
// come before the first allocation in the entry, so the caller has nothing to free after false.
static bool GetDiskParameters(const Undopoint *u, const char *device, bool legacy,
                              UndopointDisk *disk)
{
   char *file = GetString(u, NULL, "%s.filename", device);
   if (file == NULL) {
      return false;
   }
   std::string mode = TakeString(GetString(u, "persistent", "%s.mode", device));
   int m = ModeFromText(mode.c_str());
   if (m == 0) {
      Warning("Undo: Got invalid disk mode '%s' for '%s'\n", mode.c_str(), device);
      free(file);
      return false;
   }
   disk->device = Util_SafeStrdup(device);
   disk->fileName = Util_SafeStrdup(Absolute(u, file).c_str());
   free(file);
   disk->mode = m;
   // The file name and key ring must be in place before the redo log is searched, since
   // FindRedoLog opens the disk with them.
   disk->keyRing = DataFileKeyRing(u);
   disk->redoLog = NULL;

   std::string redo = Absolute(u, TakeString(GetString(u, NULL, "%s.redo", device)).c_str());
   // A redo log named in the configuration wins if the file exists; otherwise the directory is
   // searched.
   if (!Exists(redo)) {
      redo = FindRedoLog(u, disk, legacy);
   }
   // A legacy VM keeps its default name even when no such file exists yet. A stored name is
   // therefore no proof of a redo log; HasRedoLog also checks the file.
   if (!redo.empty() && (Exists(redo) || legacy)) {
      disk->redoLog = Util_SafeStrdup(redo.c_str());
   }
   return true;
}

static void FreeDisk(UndopointDisk *d)
{
   free(d->device);
   free(d->fileName);
   free(d->redoLog);
   if (d->keyRing != NULL) {
      KeySafeUserRing_Destroy(d->keyRing);
   }
   // Clearing the entry leaves no pointers to freed memory, so freeing the same entry again does
   // nothing.
   memset(d, 0, sizeof *d);
}

static bool AllDisks(const Undopoint *u, int mode)
{
   // No disks is answered with false, so that a legacy VM without disks is not taken for one whose
   // disks are all nonpersistent.
   if (u->numDisks == 0) {
      return false;
   }
   for (int i = 0; i < u->numDisks; i++) {
      if (u->disks[i].mode != mode) {
         return false;
      }
   }
   return true;
}

// The test for a log that can be merged or deleted: it needs both a name in the record and a file
// on disk at the time of the call.
static bool HasRedoLog(const UndopointDisk *d)
{
   return d->redoLog != NULL && File_Exists(d->redoLog);
}

/* ---------------------------------------------------------------------------------- */
/* The record */

static char *RedoLogDir(const Undopoint *u)
{
   // Once the record has its directory, callers get a copy of that one, even if the configuration
   // has changed since. The first call from Undopoint_Create finds it unset and works it out
   // below.
   if (u != NULL && u->redoLogDir != NULL) {
      return Util_SafeStrdup(u->redoLogDir);
   }
   // workingDir comes before redoLogDir. A value that does not name an existing directory is
   // passed over, and the configuration's own directory is the last resort.
   for (const char *key : {"workingDir", "redoLogDir"}) {
      std::string v = TakeString(GetString(u, NULL, "%s", key));
      if (!v.empty()) {
         std::string abs = Absolute(u, v.c_str());
         if (File_IsDirectory(abs.c_str())) {
            return Util_SafeStrdup(abs.c_str());
         }
      }
   }
   return Util_SafeStrdup(u != NULL && u->configDir != NULL ? u->configDir : ".");
}

// The caller owns the returned string. NULL is accepted as the record: the process configuration
// is read then, names are used as they stand, and the fallback is the current directory.
char *Undopoint_GetRedoLogDir(const Undopoint *undopoint)
{
   return RedoLogDir(undopoint);
}

// Returns a record to be freed with Undopoint_Free, or NULL if the source, the path, the
// configuration or one of its disks cannot be used. The key locator is borrowed and must outlive
// the record, because a revert opens files with it again.
Undopoint *Undopoint_Create(const char *configPath, struct KeyLocatorState *keyLocator)
{
   if (configPath == NULL) {
      Warning("Undo: Unable to init undopoint info: config file is NULL\n");
      return NULL;
   }
   if (!gUseConfigFile && Config_GetProcessSource() == NULL) {
      /* Without the VM process's configuration there is nothing to read or write. */
      Log("Undo: No process configuration to read the undo state of '%s' from.\n",
          configPath);
      return NULL;
   }
   char *full = File_FullPath(configPath);
   if (full == NULL) {
      Warning("Undo: Unable to get full path name for '%s'.\n", configPath);
      return NULL;
   }
   // Zeroed memory lets Undopoint_Free run on a half-filled record from any of the failures below.
   Undopoint *u = (Undopoint *)Util_SafeCalloc(1, sizeof *u);
   u->configPath = Util_SafeStrdup(configPath);
   u->keyLocator = keyLocator;
   std::string dir(full);
   free(full);
   // The full path is needed just for the directory: "/vm/a.kyrn" leaves "/vm". For a file in the
   // root nothing is left, and "/" is put in below. The record keeps the path as the caller gave
   // it.
   dir.erase(dir.rfind('/'));
   u->configDir = Util_SafeStrdup(dir.empty() ? "/" : dir.c_str());

   if (gUseConfigFile) {
      u->dict = Dictionary_Create();
      if (!Dictionary_LoadAndUnlock(u->dict, configPath, keyLocator, NULL, 18)) {
         Warning("Undo:Could not open config file %s: %s\n", configPath, Msg_GetMessages());
         Undopoint_Free(u);
         return NULL;
      }
   }
   // Must come after the dictionary is loaded, which it reads, and before the disks, whose redo
   // logs are searched in this directory.
   u->redoLogDir = RedoLogDir(u);
   u->seqNum = GetLong(u, 0, "undopoints.seqNum");

   bool legacy = IsLegacy(u);
   for (const std::string &dev : FindDisks(u)) {
      // Too many disks or one unreadable disk fails the whole record; an undo point covering some
      // of the disks would leave the VM inconsistent.
      if (u->numDisks == UNDOPOINT_MAX_DISKS ||
          !GetDiskParameters(u, dev.c_str(), legacy, &u->disks[u->numDisks])) {
         Undopoint_Free(u);
         return NULL;
      }
      // Counted after the entry is filled, so Undopoint_Free sees complete entries only.
      u->numDisks++;
   }

   // Old nonpersistent disks dropped their changes by themselves. A legacy VM with nothing but
   // such disks therefore gets both flags without the keys: two nonpersistent disks under version
   // 6 do, while the same modes under version 8 set neither flag.
   bool allNonpersistent = legacy && AllDisks(u, UNDOPOINT_DISK_NONPERSISTENT);
   std::string action = TakeString(GetString(u, NULL, "undopoint.action"));
   if (strcasecmp(action.c_str(), "autoRevert") == 0 || allNonpersistent) {
      u->flags |= UNDOPOINT_FLAG_AUTOREVERT;
   }
   if (GetBool(u, FALSE, "undopoint.protected") || allNonpersistent) {
      u->flags |= UNDOPOINT_FLAG_PROTECTED;
   }
   return u;
}

// NULL is allowed. The dictionary is freed if the record owns one; the process configuration and
// the key locator belong to others and are left alone.
void Undopoint_Free(Undopoint *u)
{
   if (u == NULL) {
      return;
   }
   for (int i = 0; i < u->numDisks; i++) {
      FreeDisk(&u->disks[i]);
   }
   if (u->dict != NULL) {
      Dictionary_Free(u->dict);
   }
   free(u->configPath);
   free(u->configDir);
   free(u->redoLogDir);
   free(u);
}

// True if a disk is undoable or nonpersistent, or if a configuration backup exists. The backup
// matters for VMs whose disks are all independent: their modes do not change in a take, so it is
// the trace that is left. Undopoint_Take commits first when this holds.
Bool Undopoint_HasUndoState(const Undopoint *u)
{
   for (int i = 0; i < u->numDisks; i++) {
      if (u->disks[i].mode == UNDOPOINT_DISK_NONPERSISTENT ||
          u->disks[i].mode == UNDOPOINT_DISK_UNDOABLE) {
         return TRUE;
      }
   }
   return Exists(Backup(u->configPath));
}

Bool Undopoint_IsProtected(const Undopoint *u)
{
   return (u->flags & UNDOPOINT_FLAG_PROTECTED) != 0;
}

Bool Undopoint_IsCheckpointedOnline(const Undopoint *u)
{
   return GetBool(u, FALSE, "undopoint.checkpointedOnline");
}

Bool Undopoint_IsAvailable(void)
{
   return TRUE;
}

int Undopoint_GetLegacyMode(const Undopoint *u)
{
   if (!IsLegacy(u)) {
      return UNDOPOINT_LEGACY_NOT_LEGACY;
   }
   if (u->numDisks == 0) {
      return UNDOPOINT_LEGACY_NO_DISKS;
   }
   int first = u->disks[0].mode;
   bool differ = false;
   for (int i = 1; i < u->numDisks; i++) {
      const UndopointDisk *d = &u->disks[i];
      if (IsIndependent(d->mode)) {
         Warning("Undo: %s has illegal mode \"%s\" for legacy vm\n", d->fileName,
                 ModeText(d->mode));
         return UNDOPOINT_LEGACY_INVALID;
      }
      // The loop goes on after a difference is found, because a later independent disk still
      // changes the answer from mixed to invalid.
      differ = differ || d->mode != first;
   }
   if (differ) {
      return UNDOPOINT_LEGACY_MIXED;
   }
   switch (first) {
   case UNDOPOINT_DISK_PERSISTENT: return UNDOPOINT_LEGACY_PERSISTENT;
   case UNDOPOINT_DISK_NONPERSISTENT: return UNDOPOINT_LEGACY_NONPERSISTENT;
   case UNDOPOINT_DISK_UNDOABLE: return UNDOPOINT_LEGACY_UNDOABLE;
   default:
      Warning("Undo: Undopoint_GetLegacyMode: invalid DiskMode %d\n", first);
      return UNDOPOINT_LEGACY_INVALID;
   }
}

// Fills in the fields asked for in the request bits and leaves the others as they were, so the
// caller should clear the structure first.
void Undopoint_GetInfo(const Undopoint *u, UndopointInfo *info)
{
   uint32 r = info->request;
   if (r & UNDOPOINT_INFO_CHECKPOINT) {
      // 1 means a suspend file exists, and it wins over the undo point. 2 means the undo point's
      // checkpoint exists and the configuration says to restore from it. 0 means neither, also
      // when the checkpoint file lies there without the setting.
      info->checkpointState = Exists(SuspendFileName(u)) ? 1
                              : Exists(UndoCheckpointName(u)) &&
                                      GetBool(u, FALSE, "undopoint.restoreFromCheckpoint")
                                 ? 2
                                 : 0;
   }
   if (r & UNDOPOINT_INFO_CHANGED) {
      // A suspend file or a single existing redo log is enough; the loop stops at the first one.
      bool changed = Exists(SuspendFileName(u));
      for (int i = 0; i < u->numDisks && !changed; i++) {
         changed = HasRedoLog(&u->disks[i]);
      }
      info->changed = changed;
   }
   if (r & UNDOPOINT_INFO_REDOLOGS) {
      bool complete = true;
      for (int i = 0; i < u->numDisks; i++) {
         // Disks in other modes need no redo log, so a VM without undoable disks counts as
         // complete.
         if (u->disks[i].mode == UNDOPOINT_DISK_UNDOABLE && !HasRedoLog(&u->disks[i])) {
            complete = false;
         }
      }
      info->redoLogsComplete = complete;
   }
   if (r & UNDOPOINT_INFO_INDEPENDENT) {
      bool indep = false;
      for (int i = 0; i < u->numDisks; i++) {
         indep = indep || IsIndependent(u->disks[i].mode);
      }
      info->independentDisks = indep;
   }
   if (r & UNDOPOINT_INFO_AUTOREVERT) {
      info->autoRevert = (u->flags & UNDOPOINT_FLAG_AUTOREVERT) != 0;
   }
   if (r & UNDOPOINT_INFO_BACKUPTIME) {
      // Stays empty when there is no backup or its time cannot be read.
      info->backupTime[0] = '\0';
      std::string backup = Backup(u->configPath);
      if (Exists(backup)) {
         char *t = File_GetModTimeString(backup.c_str());
         if (t != NULL) {
            Str_Strcpy(info->backupTime, t, sizeof info->backupTime);
            free(t);
         }
      }
   }
}

// Returns the existing undo point numbers in rising order, in an array the caller frees. A VM
// without undo points is a success with a NULL list and count 0.
Bool Undopoint_GetList(const Undopoint *u, int **list, int *count)
{
   *list = NULL;
   *count = 0;
   if (u == NULL || !File_Exists(u->configPath)) {
      Warning("Invalid undopoint info.\n");
      return FALSE;
   }
   const int limit = 100000;
   std::vector<int> numbers;
   // Old numbered points are found by their configuration copies, and missing ones are left out.
   // With sequence number 2 and both copies present, 1 and 2 are collected and the current state
   // follows as 3.
   for (int i = 1; i <= u->seqNum; i++) {
      if (Exists(Numbered(u->configPath, i))) {
         if ((int)numbers.size() >= limit) {
            Warning("Exceeded maximum of %d undopoints\n", limit);
            return FALSE;
         }
         numbers.push_back(i);
      }
   }
   // The current state is listed if older copies exist, since it is then the newest of them, or if
   // it has undo state of its own.
   if (!numbers.empty() || Undopoint_HasUndoState(u)) {
      numbers.push_back(u->seqNum + 1);
   }
   if (numbers.empty()) {
      return TRUE;
   }
   *list = (int *)Util_SafeMalloc(numbers.size() * sizeof(int));
   memcpy(*list, numbers.data(), numbers.size() * sizeof(int));
   *count = (int)numbers.size();
   return TRUE;
}

// A NULL pointer means the caller does not want this name. Otherwise it is set, to a copy the
// caller frees or to NULL if there is no such file.
static void OutIfExists(char **out, const std::string &path)
{
   if (out != NULL) {
      *out = Exists(path) ? Util_SafeStrdup(path.c_str()) : NULL;
   }
}

void Undopoint_GetFileNames(const Undopoint *u, char **checkpoint, char **configBackup,
                            char **nvramBackup, char **screenshotBackup)
{
   OutIfExists(checkpoint, UndoCheckpointName(u));
   OutIfExists(configBackup, Backup(u->configPath));
   OutIfExists(nvramBackup, Backup(NvramName(u)));
   OutIfExists(screenshotBackup, Backup(ScreenshotName(u)));
}

/* ---------------------------------------------------------------------------------- */
/* Taking and committing */

static bool CreateBackupFiles(Undopoint *u)
{
   std::string cfgBackup = Backup(u->configPath);
   if (!File_Copy(u->configPath, cfgBackup.c_str(), TRUE)) {
      Warning("Undo: CreateBackupFiles: failed to copy from %s to %s.\n", u->configPath,
              cfgBackup.c_str());
      // The configuration backup is the one that must succeed: a revert restores from it and
      // Undopoint_HasUndoState looks for it. Failed copies of nvram and screenshot below are
      // logged and do not stop the take.
      return false;
   }
   std::string nvram = NvramName(u);
   if (Exists(nvram) && !File_Copy(nvram.c_str(), Backup(nvram).c_str(), TRUE)) {
      Warning("Undo: CreateBackupFiles: failed to copy from %s to %s\n", nvram.c_str(),
              Backup(nvram).c_str());
   }
   std::string shot = ScreenshotName(u);
   if (Exists(shot) && !File_Copy(shot.c_str(), Backup(shot).c_str(), TRUE)) {
      Warning("Undo: CreateBackupFiles: failed to copy from %s to %s: %d\n", shot.c_str(),
              Backup(shot).c_str(), errno);
   }
   return true;
}

static void DeleteBackupFiles(Undopoint *u)
{
   // Called once the commit is saved, so a file that cannot be deleted is logged and does not turn
   // the commit into a failure.
   for (const std::string &file :
        {Backup(u->configPath), Backup(NvramName(u)), Backup(ScreenshotName(u))}) {
      if (Exists(file) && File_Unlink(file.c_str()) != 0) {
         Warning("Undo: DeleteBackupFiles: failed to delete %s\n", file.c_str());
      }
   }
}

static void SetDiskModes(Undopoint *u, int mode)
{
   for (int i = 0; i < u->numDisks; i++) {
      UndopointDisk *d = &u->disks[i];
      // Independent disks stand outside undo points and keep their mode. For the others, record
      // and configuration change together; saving is left to WriteConfig.
      if (!IsIndependent(d->mode)) {
         d->mode = mode;
         SetString(u, ModeText(mode), "%s.mode", d->device);
      }
   }
}

// Makes the current state the undo point, expecting earlier undo state to be dealt with by the
// caller. With online set, the files of a suspended VM are not touched and both checkpoint
// settings become TRUE. With discardSuspend set, a suspend file is deleted instead of becoming the
// checkpoint.
static bool CreateUndo(Undopoint *u, bool online, bool discardSuspend)
{
   Bool restore = TRUE;
   Bool checkpointedOnline = TRUE;
   if (!online) {
      std::string ckpt = UndoCheckpointName(u);
      std::string suspend = SuspendFileName(u);
      if (Exists(ckpt)) {
         Log("Undo: Deleting unexpected file : '%s'.\n", ckpt.c_str());
         // A checkpoint left from before belongs to no undo point now and would stand in the way
         // of the suspend file moved to this name.
         File_Unlink(ckpt.c_str());
      }
      if (!Exists(suspend)) {
         // The VM was powered off, so there is no saved state for a revert to resume.
         restore = FALSE;
      } else if (discardSuspend) {
         Log("Undo: Deleting unexpected file: '%s'\n", suspend.c_str());
         File_Unlink(suspend.c_str());
         restore = FALSE;
      } else if (!File_Move(suspend.c_str(), ckpt.c_str())) {
         // Nothing in the configuration has been changed up to this point, so a failed move leaves
         // the modes as they were.
         return false;
      }
      checkpointedOnline = FALSE;
   }
   SetBool(u, restore, "undopoint.restoreFromCheckpoint");
   SetBool(u, checkpointedOnline, "undopoint.checkpointedOnline");
   SetDiskModes(u, UNDOPOINT_DISK_UNDOABLE);
   if (discardSuspend) {
      for (int i = 0; i < u->numDisks; i++) {
         if (u->disks[i].redoLog != NULL) {
            // Writes the known redo log names into the configuration, where GetDiskParameters
            // looks before it searches the directory.
            SetString(u, u->disks[i].redoLog, "%s.redo", u->disks[i].device);
         }
      }
   }
   // Goes back to zero because CombineUndo accepts no other value; the single undo point is then
   // number 1.
   u->seqNum = 0;
   SetLong(u, 0, "undopoints.seqNum");
   if (!WriteConfig(u)) {
      return false;
   }
   // The order matters: the backup is made from the saved file, so it already has the undoable
   // modes, and a VM reverted to it keeps collecting its changes in redo logs.
   return CreateBackupFiles(u);
}

// Maps the progress of one disk's merge onto its share of the whole, from start to end in percent.
typedef struct CombineProgressData {
   UndopointProgressFunc func;
   void *data;
   int start;
   int end;
} CombineProgressData;

static Bool CombineProgress(void *data, uint64 done, uint64 total)
{
   CombineProgressData *p = (CombineProgressData *)data;
   if (p->func == NULL) {
      Warning("\rCombineProgress : %10d of %10d.\n", (int)done, (int)total);
      return TRUE;
   }
   // An empty merge counts as finished and avoids a division by zero. For the second of two disks,
   // with a share of 50 to 100, 1 of 2 done gives 50 percent and reports 50 + 50 * 50 / 100 = 75.
   int percent = total == 0 ? 100 : (int)(done * 100 / total);
   p->func(p->data, p->start + (p->end - p->start) * percent / 100);
   return TRUE;
}

// A backup that does not exist yet passes. The id completes the message name, so a caller must
// pass one that has a message.
static bool BackupWritableCheck(const std::string &file, const char *id)
{
   std::string backup = Backup(file);
   if (Exists(backup) && access(backup.c_str(), W_OK) != 0) {
      Msg_Append("@&!*@*@(msg.undopoint.%s)You do not have permission to write to the file "
                 "\"%s\". ",
                 id, backup.c_str());
      return false;
   }
   return true;
}

// Commits the undo point: checks first, then merges the redo logs, puts the checkpoint back as the
// suspend file, turns the disks persistent, saves the configuration and deletes the backups. The
// checks come first so that a problem they can detect stops the commit while the VM's files are
// still unchanged.
static bool CombineUndo(Undopoint *u, bool online, UndopointProgressFunc progress,
                        void *progressData)
{
   // Numbered undo points are full copies and not redo logs, so a VM that has them cannot be
   // committed this way.
   if (u->seqNum != 0) {
      Log("Undo: Invalid sequence number %d. An error could have occurred.\n", u->seqNum);
      return false;
   }
   /* Every check runs, so the user learns of every problem at once. */
   bool ok = BackupWritableCheck(u->configPath, "verifyConfig");
   std::string nvram = NvramName(u);
   if (Exists(nvram)) {
      // The check stands on the left of && so that it runs, and reports, even when an earlier one
      // has failed.
      ok = BackupWritableCheck(nvram, "verifyNvram") && ok;
   }
   std::string shot = ScreenshotName(u);
   if (Exists(shot)) {
      ok = BackupWritableCheck(shot, "verifyScreenshot") && ok;
   }
   std::vector<UndopointDisk *> undoable;
   bool allRedo = true;
   for (int i = 0; i < u->numDisks; i++) {
      UndopointDisk *d = &u->disks[i];
      if (d->mode != UNDOPOINT_DISK_UNDOABLE) {
         continue;
      }
      undoable.push_back(d);
      allRedo = allRedo && HasRedoLog(d);
      DiskHandle h = NULL;
      // A trial open with no read-only flag, closed again at once: it finds disks that cannot be
      // written before the first merge starts.
      DiskLibError de = DiskLib_Open(d->fileName, 0, d->keyRing, &h);
      if (DiskLib_IsFailure(de)) {
         Msg_Append("@&!*@*@(msg.undopoint.verifyDisk)Unable to open disk \"%s\" for "
                    "writing: %s.\n",
                    d->fileName, DiskLib_Err2MsgString(de));
         ok = false;
      } else {
         DiskLib_Close(h);
      }
   }
   /*
    * With some redo logs missing no disk is merged. Turning the disks persistent then
    * would drop the changes held in the redo logs that do exist, so the commit stops
    * instead; an undo point whose disks were never written since (no redo log at all)
    * commits with nothing to merge.
    */
   bool anyRedo = false;
   // Separates two cases that both lack a log somewhere. If a.vmdk has one and b.vmdk does not,
   // the commit is refused; if neither has one, there is nothing to merge and it goes on.
   for (UndopointDisk *d : undoable) {
      anyRedo = anyRedo || HasRedoLog(d);
   }
   if (anyRedo && !allRedo) {
      for (UndopointDisk *d : undoable) {
         if (!HasRedoLog(d)) {
            Msg_Append("@&!*@*@(msg.undopoint.missingRedoLog)The redo log of virtual disk "
                       "\"%s\" is missing.\n",
                       d->fileName);
         }
      }
      ok = false;
   }
   if (!ok) {
      return false;
   }

   // False here means no undoable disk has a redo log, since the mixed case has returned above.
   // With no undoable disks at all it is true and the loop runs zero times.
   if (allRedo) {
      int n = (int)undoable.size();
      for (int k = 0; k < n; k++) {
         UndopointDisk *d = undoable[k];
         const uint32 flags = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_BUFFERED;
         DiskHandle base = NULL;
         DiskHandle redo = NULL;
         DiskLibError de = DiskLib_Open(d->fileName, flags, d->keyRing, &base);
         // Follows the open in progress, so the log message names the file that really failed.
         const char *failed = d->fileName;
         if (DiskLib_IsSuccess(de)) {
            de = DiskLib_Open(d->redoLog, flags, d->keyRing, &redo);
            failed = d->redoLog;
         }
         if (DiskLib_IsFailure(de)) {
            Log("Undo: UndopointCombineUndo failed to open '%s' : %s (%d).\n", failed,
                DiskLib_Err2String(de), (int)de);
            // Set when the base opened and the redo log did not; it has to be closed here because
            // the two were not attached.
            if (base != NULL) {
               DiskLib_Close(base);
            }
         } else {
            // Puts the redo log on top of the base. Once this succeeds the pair is handled through
            // the redo handle, and base is not closed separately; if it fails, both are closed.
            de = DiskLib_Attach(base, redo);
            if (DiskLib_IsFailure(de)) {
               Log("Undo: UndopointCombineUndo failed to attach disks : %s (%d).\n",
                   DiskLib_Err2String(de), (int)de);
               DiskLib_Close(redo);
               DiskLib_Close(base);
            } else {
               // Splits 100 percent evenly by disk: with three disks the shares are 0 to 33, 33 to
               // 66 and 66 to 100, so the reported value does not jump back between disks.
               CombineProgressData pd = {progress, progressData, 100 * k / n,
                                         100 * (k + 1) / n};
               de = DiskLib_Combine(redo, 0, 2, CombineProgress, &pd);
               if (DiskLib_IsFailure(de)) {
                  Log("Undo: UndopointCombineUndo failed to combine disks : %s (%d).\n",
                      DiskLib_Err2String(de), (int)de);
               }
               DiskLib_Close(redo);
            }
         }
         if (DiskLib_IsSuccess(de)) {
            // The log is deleted after a successful merge and not otherwise, because until then it
            // holds the sole copy of the changes.
            de = DiskLib_Unlink(d->redoLog, d->keyRing);
         }
         if (DiskLib_IsFailure(de)) {
            Msg_Append("@&!*@*@(msg.undopoint.combineDisksFailed)Failed to commit changes "
                       "from the redo log \"%s\" to virtual disk \"%s\"\n : %s.\n",
                       d->redoLog, d->fileName, DiskLib_Err2MsgString(de));
            return false;
         }
         free(d->redoLog);
         // Forget the name along with the file, so later calls on this record do not treat the
         // disk as having a log.
         d->redoLog = NULL;
      }
   }

   if (!online) {
      std::string ckpt = UndoCheckpointName(u);
      // The checkpoint saved by the take becomes the suspend file again, so the VM can still be
      // resumed after the commit. Without the setting, a file of that name is a leftover and is
      // deleted. An online commit leaves this alone, as CreateUndo sets the checkpoint settings
      // anew afterwards.
      if (GetBool(u, FALSE, "undopoint.restoreFromCheckpoint")) {
         std::string suspend = SuspendFileName(u);
         if (!File_Move(ckpt.c_str(), suspend.c_str())) {
            Msg_Append("@&!*@*@(msg.undopoint.renameCptFailed)Unable to rename \"%s\" to "
                       "\"%s\".\n",
                       ckpt.c_str(), suspend.c_str());
            return false;
         }
      } else if (Exists(ckpt)) {
         File_Unlink(ckpt.c_str());
      }
      SetBool(u, FALSE, "undopoint.restoreFromCheckpoint");
   }
   // The modes change after the merges: a disk marked persistent while its log is still unmerged
   // would lose the changes in it.
   SetDiskModes(u, UNDOPOINT_DISK_PERSISTENT);
   u->seqNum = 0;
   SetLong(u, 0, "undopoints.seqNum");
   if (!WriteConfig(u)) {
      return false;
   }
   // Comes last, so that the backups are still there if saving the configuration fails.
   DeleteBackupFiles(u);
   return true;
}

// Shared body of the offline and online takes. A VM has one such undo point at a time, so existing
// undo state is committed into the disks before the new point is made; if that commit fails, no
// new point is created.
static Bool Take(Undopoint *u, bool online, UndopointProgressFunc progress, void *data)
{
   // In a legacy VM a suspend file stops the take, before anything is changed. For newer versions
   // CreateUndo moves the file and makes it the undo point's checkpoint.
   if (!online && IsLegacy(u) && Exists(SuspendFileName(u))) {
      Warning("Snapshot failed because an unexpected suspend file is found. In legacy "
              "compatibility mode, a snapshot cannot be set when the VM is suspended. First "
              "power off the virtual machine, or remove the suspend file if you are sure the "
              "virtual machine was not previously suspended.\n");
      return FALSE;
   }
   if (Undopoint_HasUndoState(u) && !CombineUndo(u, online, progress, data)) {
      Msg_PostFormat(MSG_ERROR, "@&!*@*@(msg.undopoint.deleteUndopointFailed)An error occurred "
                          "while combining the previous snapshot.  Please correct the "
                          "problem and try again.\n");
      return FALSE;
   }
   if (!CreateUndo(u, online, false)) {
      Msg_PostFormat(MSG_ERROR, "@&!*@*@(msg.undopoint.createUndopointFailed)An error occurred "
                          "while creating the snapshot.  Please correct the problem and "
                          "try again.\n");
      return FALSE;
   }
   return TRUE;
}

Bool Undopoint_Take(Undopoint *u, UndopointProgressFunc progress, void *progressData)
{
   return Take(u, false, progress, progressData);
}

// For a running VM: no suspend file is looked for or moved, and the configuration records that the
// checkpoint was made online.
Bool Undopoint_TakeOnline(Undopoint *u, UndopointProgressFunc progress, void *progressData)
{
   return Take(u, true, progress, progressData);
}

// Deleting the undo point means keeping the present state: the redo logs are merged into the
// disks. Only number 1 is valid, since the commit requires sequence number 0 and the current point
// is that plus one.
Bool Undopoint_Delete(Undopoint *u, int number, UndopointProgressFunc progress,
                      void *progressData)
{
   if (number != 1) {
      Log("Undo: Only expecting one undo point.\n");
      return FALSE;
   }
   if (!CombineUndo(u, false, progress, progressData)) {
      Msg_PostFormat(MSG_ERROR, "@&!*@*@(msg.undopoint.deleteUndopointFailed)An error occurred "
                          "while combining the previous snapshot.  Please correct the "
                          "problem and try again.\n");
      return FALSE;
   }
   return TRUE;
}

/* ---------------------------------------------------------------------------------- */
/* Reverting */

/* Settings the user made since the undo point survive the revert. */
static void SaveUndopointSettings(Undopoint *u)
{
   // The settings are put into the backup because Undopoint_Revert copies it over the
   // configuration next. This must therefore run before that copy, while the record still has the
   // current values.
   std::string backup = Backup(u->configPath);
   if (!Exists(backup)) {
      return;
   }
   Dictionary *saved = Dictionary_Create();
   if (!Dictionary_LoadAndUnlock(saved, backup.c_str(), u->keyLocator, NULL, 18)) {
      Log("Undo: Could not open config file %s: %s\n", backup.c_str(), Msg_GetMessages());
      Dictionary_Free(saved);
      return;
   }
   std::string action = TakeString(GetString(u, NULL, "undopoint.action"));
   // An unset or "default" action is not carried over, so the backup keeps its own. The two
   // switches below are copied either way, with a missing key read as FALSE.
   if (!action.empty() && action != "default") {
      Dict_SetString(saved, action.c_str(), "undopoint.action");
   }
   Dict_SetBool(saved, GetBool(u, FALSE, "undopoint.protected"), "undopoint.protected");
   Dict_SetBool(saved, GetBool(u, FALSE, "gui.restricted"), "gui.restricted");
   if (Dictionary_IsModified(saved)) {
      Dictionary_Write(saved, backup.c_str());
   }
   Dictionary_Free(saved);
}

/* Undo point g's copy of a file (the file itself when g is the current one). */
static std::string PointFile(const std::string &path, int g, int current)
{
   // With sequence number 2 the current point is 3: for "/vm/a.vmdk", point 3 is that file itself
   // and point 1 is "/vm/01_a.vmdk".
   return g == current ? path : Numbered(path, g);
}

// Goes back to undo point n: first the current files return to their backed-up state and the redo
// logs go, then newer points are deleted, and finally an older point's files take over the plain
// names. Changes made after point n are lost for good.
Bool Undopoint_Revert(Undopoint *u, int n)
{
   int current = u->seqNum + 1;
   if (n <= 0 || n > current) {
      Warning("Undopoint number out of bounds: %d \n", n);
      return FALSE;
   }
   // Checked before the first change, since the deletions below cannot be undone.
   if (!Exists(PointFile(u->configPath, n, current))) {
      Warning("Undopoint number %d does not exist or is incomplete.\n", n);
      return FALSE;
   }
   SaveUndopointSettings(u);

   std::string backup = Backup(u->configPath);
   if (Exists(backup)) {
      Bool ok = File_Copy(backup.c_str(), u->configPath, TRUE);
      Log("Undo: Copy %s -> %s %s.\n", backup.c_str(), u->configPath,
          ok ? "succeeded" : "failed");
   } else if (!IsLegacy(u)) {
      Log("Undo: Missing %s\n", backup.c_str());
   }
   std::string suspend = SuspendFileName(u);
   std::string ckpt = UndoCheckpointName(u);
   // A suspend file holds a state later than the undo point and would no longer fit the disks. The
   // undo point's own checkpoint has a different name and stays.
   File_UnlinkIfExists(suspend.c_str());

   std::string nvram = NvramName(u);
   if (Exists(Backup(nvram)) && !File_Copy(Backup(nvram).c_str(), nvram.c_str(), TRUE)) {
      Warning("Undo: CleanCurrentUndopoint: failed to copy from  %s to %s\n",
              Backup(nvram).c_str(), nvram.c_str());
   }
   std::string shot = ScreenshotName(u);
   if (Exists(Backup(shot))) {
      if (!File_Copy(Backup(shot).c_str(), shot.c_str(), TRUE)) {
         Warning("Undo: CleanCurrentUndopont: failed to copy from %s to %s: %d\n",
                 Backup(shot).c_str(), shot.c_str(), errno);
      }
   } else {
      // No backup means the take found no screenshot, or could not copy it, so the present one
      // does not belong to the undo point.
      File_UnlinkIfExists(shot.c_str());
   }

   for (int i = 0; i < u->numDisks; i++) {
      UndopointDisk *d = &u->disks[i];
      if (!HasRedoLog(d)) {
         continue;
      }
      // Dropping the redo log is what reverts the disk: the base was not written since the take
      // and still holds the state of the undo point.
      if (DiskLib_IsFailure(DiskLib_Unlink(d->redoLog, d->keyRing))) {
         Warning("Undopoint delete file: '%s' failed.\n", d->redoLog);
         break;
      }
      free(d->redoLog);
      d->redoLog = NULL;
   }

   // Deletes the points newer than n, starting with the plain files. Reverting from 3 to 1 removes
   // vm.kyrn and a.vmdk at g = 3, then 02_vm.kyrn and 02_a.vmdk at g = 2. When n is the current
   // point the loop does not run, so the plain files survive.
   for (int g = current; g > n; g--) {
      std::string cfg = PointFile(u->configPath, g, current);
      if (!Exists(cfg)) {
         continue;
      }
      File_Unlink(cfg.c_str());
      File_UnlinkIfExists(PointFile(ckpt, g, current).c_str());
      File_UnlinkIfExists(PointFile(suspend, g, current).c_str());
      for (int i = 0; i < u->numDisks; i++) {
         std::string disk = PointFile(u->disks[i].fileName, g, current);
         if (Exists(disk)) {
            DiskLib_Unlink(disk.c_str(), u->disks[i].keyRing);
         }
      }
   }
   // The plain names are free after the loop above, so the numbered files can move there, for
   // example 01_vm.kyrn to vm.kyrn. Disks are renamed through the disk library with their key
   // ring.
   if (n != current) {
      for (const std::string &file : {std::string(u->configPath), ckpt}) {
         std::string from = Numbered(file, n);
         if (Exists(from) && !File_Move(from.c_str(), file.c_str())) {
            Warning("Undo: Unable to rename %s -> %s: %s\n", from.c_str(), file.c_str(),
                    strerror(errno));
         }
      }
      for (int i = 0; i < u->numDisks; i++) {
         std::string from = Numbered(u->disks[i].fileName, n);
         if (Exists(from)) {
            DiskLib_Rename(from.c_str(), u->disks[i].fileName, u->disks[i].keyRing);
         }
      }
   }
   /* The record keeps answering for the configuration now on disk. */
   if (u->dict != NULL) {
      Dictionary *fresh = Dictionary_Create();
      // Loaded into a second dictionary, so the record keeps its old one if the file cannot be
      // read. The sequence number follows the new file, while the disk list stays as it was read
      // at creation.
      if (Dictionary_LoadAndUnlock(fresh, u->configPath, u->keyLocator, NULL, 18)) {
         Dictionary_Free(u->dict);
         u->dict = fresh;
         u->seqNum = GetLong(u, 0, "undopoints.seqNum");
      } else {
         Dictionary_Free(fresh);
      }
   }
   return TRUE;
}

// Moves a checkpoint with the old ".cpt" ending to the ".vmsn" name the other calls look for.
// Having no such file is a success.
Bool Undopoint_RenameOutdatedCheckpoint(Undopoint *u)
{
   std::string outdated = OutdatedCheckpointName(u);
   if (!Exists(outdated)) {
      return TRUE;
   }
   std::string ckpt = UndoCheckpointName(u);
   Bool ok = File_Move(outdated.c_str(), ckpt.c_str());
   Log(ok ? "Undo: Renamed outdated %s to %s.\n" : "Undo: Failed to renamed outdated %s to %s.\n",
       outdated.c_str(), ckpt.c_str());
   return ok;
}

/* ---------------------------------------------------------------------------------- */
/* Migration to the snapshot model */

static bool MigrateDisks(Undopoint *u, int legacyMode, bool *sawUndoable)
{
   // Reads the disks again into local entries, so the modes in the record itself do not change
   // here.
   for (const std::string &dev : FindDisks(u)) {
      UndopointDisk d = {};
      if (!GetDiskParameters(u, dev.c_str(), IsLegacy(u), &d)) {
         Warning("Undo: MigrateDiskOnIterateDisk: GetDiskParameters failed.\n");
         // The failed entry holds no allocations, so there is nothing to free. Disks handled
         // before this one keep their new mode in the configuration.
         return false;
      }
      // 0 stands for "leave the mode as it is", which is what happens to a disk with an unexpected
      // mode.
      int to = 0;
      switch (d.mode) {
      case UNDOPOINT_DISK_NONPERSISTENT:
         // In a mixed VM the disk must go on behaving differently from its neighbours, so it
         // becomes independent. In a uniform one it can be plain persistent, and
         // Undopoint_MigrateLegacy sets autoRevert to keep the effect of dropping changes.
         to = legacyMode == UNDOPOINT_LEGACY_MIXED ? UNDOPOINT_DISK_INDEP_NONPERSISTENT
                                                   : UNDOPOINT_DISK_PERSISTENT;
         break;
      case UNDOPOINT_DISK_PERSISTENT:
         to = legacyMode == UNDOPOINT_LEGACY_MIXED ? UNDOPOINT_DISK_INDEP_PERSISTENT
                                                   : UNDOPOINT_DISK_PERSISTENT;
         break;
      case UNDOPOINT_DISK_UNDOABLE:
         // An undoable disk becomes persistent in mixed and uniform VMs alike; the caller learns
         // through the flag that there was undo state.
         to = UNDOPOINT_DISK_PERSISTENT;
         *sawUndoable = true;
         break;
      default:
         Warning("Undo: Cannot migrate disk %s with unexpected mode %d.  Ignoring it and "
                 "continuing on with life.\n",
                 d.fileName, d.mode);
         break;
      }
      if (to != 0) {
         // Written straight to the process configuration, the reason why the migration refuses a
         // file source. Neither this function nor its caller calls Config_Write.
         Config_SetString(ModeText(to), "%s.mode", d.device);
      }
      FreeDisk(&d);
   }
   return true;
}

// Turns legacy disk modes into their newer form. attempted stays FALSE if the source is a file,
// the record cannot be created or the VM has no disks; the last of these still returns TRUE.
// undoable tells whether the migrated VM had undo behaviour, through nonpersistent or undoable
// disks.
Bool Undopoint_MigrateLegacy(const char *configPath, Bool *attempted, Bool *undoable)
{
   *attempted = FALSE;
   *undoable = FALSE;
   /* The migration writes through the process configuration, which a file source lacks. */
   if (gUseConfigFile) {
      Log("Undo: Legacy migration needs the process configuration.\n");
      return FALSE;
   }
   Undopoint *u = Undopoint_Create(configPath, NULL);
   if (u == NULL) {
      return FALSE;
   }
   int mode = Undopoint_GetLegacyMode(u);
   Bool result = FALSE;
   bool sawUndoable = false;
   switch (mode) {
   case UNDOPOINT_LEGACY_NO_DISKS:
      result = TRUE;
      break;
   case UNDOPOINT_LEGACY_NONPERSISTENT:
      *attempted = TRUE;
      result = MigrateDisks(u, mode, &sawUndoable);
      if (result) {
         // Replaces what the nonpersistent modes did: the disks are persistent now, and this
         // setting asks for the revert instead. It is made only after all disks were migrated.
         Config_SetString("autoRevert", "undopoint.action");
         u->flags |= UNDOPOINT_FLAG_AUTOREVERT;
         *undoable = TRUE;
      }
      break;
   case UNDOPOINT_LEGACY_UNDOABLE:
      *attempted = TRUE;
      result = MigrateDisks(u, mode, &sawUndoable);
      *undoable = result;
      break;
   case UNDOPOINT_LEGACY_PERSISTENT:
   case UNDOPOINT_LEGACY_MIXED:
      *attempted = TRUE;
      // In a mixed VM undoable depends on the disks met on the way: undoable with persistent gives
      // TRUE, persistent with nonpersistent gives FALSE. A purely persistent VM gives FALSE as
      // well.
      result = MigrateDisks(u, mode, &sawUndoable);
      *undoable = result && sawUndoable;
      break;
   // An attempt without a result: attempted becomes TRUE while the return value stays FALSE, and
   // the modes are left alone.
   case UNDOPOINT_LEGACY_NOT_LEGACY:
      *attempted = TRUE;
      break;
   default:
      Warning("Undo: Cannot migrate: invalid legacy mode.\n");
      *attempted = TRUE;
      break;
   }
   Undopoint_Free(u);
   return result;
}

// Differs from Undopoint_Take in two ways: earlier undo state is not committed first, and a
// suspend file is deleted instead of becoming the checkpoint. Redo logs already known are written
// into the configuration and stay in use.
Bool Undopoint_CreateOffline(const char *configPath)
{
   Undopoint *u = Undopoint_Create(configPath, NULL);
   if (u == NULL) {
      return FALSE;
   }
   Bool ok = CreateUndo(u, false, true);
   Undopoint_Free(u);
   return ok;
}
