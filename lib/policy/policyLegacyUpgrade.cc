/*
 * The multiple-snapshot upgrade of a first-format managed VM: its undo point becomes
 * "Snapshot 1", the redo logs become the disks the VM runs on, and the NVRAM and the
 * undo point's keys move to their snapshot-era names. No disk data is copied: the
 * snapshot is taken of the undo point's own configuration (whose disks are the base
 * disks), and its fresh delta disks are then swapped for the existing redo logs.
 */
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "cryptoKey.h"
#include "dictionary.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibDB.h"
#include "file.h"
#include "fileIO.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "policyLegacy.h"
#include "productState.h"
#include "safeAlloc.h"
#include "snapshot.h"
#include "snapshotError.h"
#include "undopoint.h"
#include "util.h"

namespace {

std::string
Take(char *s)
{
   std::string r = s != NULL ? s : "";
   free(s);
   return r;
}

bool
EndsWithNoCase(const std::string &s, const char *suffix)
{
   size_t n = strlen(suffix);
   return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

std::string
BaseName(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string
DirName(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

/* The configuration path without its configuration extension. */
std::string
ConfigBase(const std::string &path)
{
   for (const char *ext : {".kyrn", ".cfg", ".vmtx", ".kyrna"}) {
      if (EndsWithNoCase(path, ext)) {
         return path.substr(0, path.size() - strlen(ext));
      }
   }
   return path;
}

bool
IsDiskType(const char *type)
{
   for (const char *t : {"disk", "rawDisk", "plainDisk", "ata-hardDisk", "scsi-hardDisk"}) {
      if (strcasecmp(type, t) == 0) {
         return true;
      }
   }
   return false;
}

KeySafeUserRing *
DataFileKeyRing(Dictionary *dict)
{
   char *text = Dict_GetString(dict, NULL, "dataFileKey");
   if (text == NULL) {
      return NULL;
   }
   CryptoKey *key = NULL;
   CryptoError ce = CryptoKey_Import(text, strlen(text), NULL, &key);
   Util_Zero(text, strlen(text));
   free(text);
   if (ce != CRYPTO_ERROR_SUCCESS) {
      Log("PolicyLegacyUpgradeToMSNAP: Could not import the data file key.\n");
      return NULL;
   }
   KeySafeUserRing *ring = NULL;
   if (KeySafeUserRing_Create(&ring) != KEYSAFE_SUCCESS ||
       KeySafeUserRing_AddKey(ring, key) != KEYSAFE_SUCCESS) {
      Log("PolicyLegacyUpgradeToMSNAP: Could not make the data file key ring.\n");
      KeySafeUserRing_Destroy(ring);
      ring = NULL;
   }
   CryptoKey_Free(key);
   return ring;
}

/* "workingDir" and "fileSearchPath" for redo logs kept outside the VM's directory. */
void
SetRedoLogDir(Dictionary *dict, const std::string &redoDir, const std::string &cfgDir)
{
   if (redoDir.empty() || redoDir == "." || redoDir == cfgDir) {
      return;
   }
   Dict_SetString(dict, redoDir.c_str(), "workingDir");
   Dict_SetString(dict, (redoDir + ";.").c_str(), "fileSearchPath");
}

Bool
LoadAndUnlock(Dictionary *dict, const std::string &path, KeyLocatorState *keyLocator)
{
   return Dictionary_LoadAndUnlock(dict, path.c_str(), keyLocator, NULL, 18);
}

/*
 * Writes the snapshot's temporary configuration without syncing it: the snapshot it is
 * made for rewrites it with a synced replace, and the upgrade deletes it at the end, so
 * after a crash it is only a leftover that a new run writes again.
 */
bool
WriteScratchConfig(Dictionary *dict, const std::string &path)
{
   char *text = NULL;
   size_t size = 0;
   if (!Dictionary_WriteToBuffer(dict, TRUE, &text, &size)) {
      Msg_Reset(FALSE);
      return false;
   }
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   size_t written = 0;
   bool ok = FileIO_Create(&fd, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                           FILEIO_OPEN_CREATE_EMPTY, 0666) == FILEIO_SUCCESS &&
             FileIO_Write(&fd, text, size - 1, &written) == FILEIO_SUCCESS &&
             written == size - 1;
   if (FileIO_IsValid(&fd) && FileIO_Close(&fd) != 0) {
      ok = false;
   }
   Util_Zero(text, size);
   free(text);
   return ok;
}

}  // namespace

extern "C" {

void
PolicyLegacyIterateDisks(Dictionary *dict, PolicyLegacyDiskFunc func, const char *configPath,
                         KeySafeUserRing *ring, Dictionary *other)
{
   auto consider = [&](const std::string &dev) {
      // A remembered default counts as missing: only a set type can rule a device out.
      if (!Dictionary_NotSet(dict, (dev + ".deviceType").c_str())) {
         std::string type = Take(Dict_GetString(dict, "", "%s.deviceType", dev.c_str()));
         if (!IsDiskType(type.c_str())) {
            return;
         }
      }
      if (!func(dev.c_str(), configPath, dict, ring, other)) {
         Log("PolicyLegacyIterateDisks: the disk %s was not handled.\n", dev.c_str());
      }
   };
   for (int c = 0; c < 2; c++) {
      for (int d = 0; d < 2; d++) {
         if (Dict_GetBool(dict, FALSE, "ide%d:%d.present", c, d)) {
            consider("ide" + std::to_string(c) + ":" + std::to_string(d));
         }
      }
   }
   for (int c = 0; c < 4; c++) {
      if (!Dict_GetBool(dict, FALSE, "scsi%d.present", c)) {
         continue;
      }
      for (int d = 0; d < 16; d++) {
         if (Dict_GetBool(dict, FALSE, "scsi%d:%d.present", c, d)) {
            consider("scsi" + std::to_string(c) + ":" + std::to_string(d));
         }
      }
   }
}

Bool
PolicyLegacyUpgradeFixupDisks(const char *device, const char *, Dictionary *dict,
                              KeySafeUserRing *, Dictionary *)
{
   Dict_SetString(dict, "disk", "%s.deviceType", device);
   std::string mode = Take(Dict_GetString(dict, "persistent", "%s.mode", device));
   if (strcasecmp(mode.c_str(), "undoable") == 0) {
      Dict_SetString(dict, "persistent", "%s.mode", device);
   }
   if (!Dictionary_NotSet(dict, (std::string(device) + ".redo").c_str())) {
      Dictionary_UnsetFormat(dict, "%s.redo", device);
   }
   return TRUE;
}

Bool
PolicyLegacyRenameRedoDisks(const char *device, const char *configPath, Dictionary *,
                            KeySafeUserRing *, Dictionary *config)
{
   std::string redo = Take(Dictionary_DeriveFileName(config, configPath, device, "redo"));
   if (redo.empty() || !File_Exists(redo.c_str())) {
      return TRUE;
   }
   // disk.vmdk.REDO_a1 -> disk-REDO_a1.vmdk; other names are left as they are.
   size_t lastDot = redo.rfind('.');
   if (lastDot == std::string::npos || lastDot < redo.rfind('/') + 1) {
      return TRUE;
   }
   std::string last = redo.substr(lastDot);
   std::string stem = redo.substr(0, lastDot);
   if (strncasecmp(last.c_str(), ".REDO_", 6) != 0 || !EndsWithNoCase(stem, ".vmdk")) {
      return TRUE;
   }
   std::string before = stem.substr(0, stem.size() - 5);
   std::string renamed = before + "-" + last.substr(1) + ".vmdk";
   if (!File_Move(redo.c_str(), renamed.c_str())) {
      Log("PolicyLegacyRenameRedoDisks: Could not move %s to %s.\n", redo.c_str(),
          renamed.c_str());
      return FALSE;
   }
   Dict_SetString(config, BaseName(renamed).c_str(), "%s.redo", device);
   return TRUE;
}

Bool
PolicyLegacyUpgradeDiskForMultipleSnapshots(const char *device, const char *configPath,
                                            Dictionary *snapshotDict, KeySafeUserRing *ring,
                                            Dictionary *config)
{
   std::string type = Take(Dict_GetString(config, "disk", "%s.deviceType", device));
   if (strcasecmp(type.c_str(), "disk") != 0 && strcasecmp(type.c_str(), "rawdisk") != 0) {
      Dict_SetString(config, "disk", "%s.deviceType", device);
   }
   std::string mode = Take(Dict_GetString(config, "persistent", "%s.mode", device));
   const char *m = mode.c_str();
   if (strcasecmp(m, "independent-persistent") == 0 || strcasecmp(m, "persistent") == 0 ||
       strcasecmp(m, "independent-nonpersistent") == 0) {
      return TRUE;
   }
   if (strcasecmp(m, "non-persistent") == 0) {
      Dict_SetString(config, "independent-nonpersistent", "%s.mode", device);
      return TRUE;
   }
   if (strcasecmp(m, "undoable") != 0) {
      // Not a mode of the first format: the VM keeps it, and the snapshot code judges it.
      Log("PolicyLegacyUpgradeDiskForMultipleSnapshots: leaving the mode \"%s\" of %s as it "
          "is.\n", m, device);
      return TRUE;
   }
   std::string redo = Take(Dictionary_DeriveFileName(config, configPath, device, "redo"));
   Dictionary_UnsetFormat(config, "%s.redo", device);
   std::string delta = Take(Dictionary_DeriveFileName(snapshotDict, configPath, device,
                                                      "fileName"));
   Bool ok = TRUE;
   if (!redo.empty() && File_Exists(redo.c_str())) {
      if (Dict_GetBool(config, TRUE, "upgrade.upgradeBaseHW")) {
         std::string base = Take(Dictionary_DeriveFileName(config, configPath, device,
                                                           "fileName"));
         DiskHandle h = NULL;
         DiskLibError e = DiskLib_Open(base.c_str(), DISKLIB_OPEN_NOIO |
                                       DISKLIB_OPEN_FOLLOW_PARENT, ring, &h);
         if (DiskLib_IsSuccess(e)) {
            e = DiskLib_DBSet(h, "virtualHWVersion", "7");
            DiskLib_Close(h);
         }
         if (DiskLib_IsFailure(e)) {
            Log("PolicyLegacyUpgradeDiskForMultipleSnapshots: Could not mark %s: %s.\n",
                base.c_str(), DiskLib_Err2String(e));
            ok = FALSE;
         }
      }
      if (!delta.empty()) {
         DiskLibError e = DiskLib_Unlink(delta.c_str(), ring);
         if (DiskLib_IsFailure(e)) {
            Log("PolicyLegacyUpgradeDiskForMultipleSnapshots: Could not delete %s: %s.\n",
                delta.c_str(), DiskLib_Err2String(e));
            ok = FALSE;
         }
      }
      Dict_SetString(config, BaseName(redo).c_str(), "%s.fileName", device);
   } else if (!delta.empty()) {
      Dict_SetString(config, BaseName(delta).c_str(), "%s.fileName", device);
   }
   Dict_SetString(config, "persistent", "%s.mode", device);
   return ok;
}

PolicyError
PolicyLegacyUpgradeToMSNAP(const char *configPath, KeyLocatorState *keyLocator, int32 *uidOut)
{
   if (configPath == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   Dictionary *config = Dictionary_Create();
   Dictionary *snapDict = Dictionary_Create();
   Undopoint *undo = NULL;
   KeySafeUserRing *ring = NULL;
   std::vector<std::string> doomed;
   PolicyError err = POLICY_ERROR_SUCCESS;
   bool tookSnapshot = false;
   uint32 uid = 0;
   std::string path = configPath, cfgDir = DirName(path), base = ConfigBase(path);
   std::string oldNvram, newNvram = base + ".nvram", redoDir;

   auto cleanup = [&](PolicyError e) {
      Undopoint_Free(undo);
      KeySafeUserRing_Destroy(ring);
      Dictionary_Free(snapDict);
      Dictionary_Free(config);
      return e;
   };
   auto write = [&]() {
      if (!Dictionary_Write(config, configPath)) {
         Log("PolicyLegacyUpgradeToMSNAP: Could not write config file.\n");
         return false;
      }
      return true;
   };

   if (!Dictionary_Load(config, configPath, DICT_LEVEL_FILE)) {
      Log("PolicyLegacyUpgradeToMSNAP: Could not load config file.\n");
      return cleanup(POLICY_ERROR_FILE);
   }
   if (!Dictionary_Unlock(config, keyLocator, NULL, DICT_LEVEL_FILE)) {
      Log("PolicyLegacyUpgradeToMSNAP: Could not unlock config file.\n");
      return cleanup(POLICY_ERROR_CRYPTO);
   }
   if (Dict_GetLong(config, 1, "config.version") >= 8) {
      Log("PolicyLegacyUpgradeToMSNAP: Already in MSNAP config version.\n");
      if (uidOut != NULL) {
         *uidOut = -1;
      }
      return cleanup(POLICY_ERROR_SUCCESS);
   }

   Snapshot_SetInKyrnProcess(FALSE);
   Undopoint_SetUseConfigFile(TRUE);
   undo = Undopoint_Create(configPath, keyLocator);
   if (undo == NULL) {
      // The undo point's files stay where they are, so a later run can still take them.
      Log("PolicyLegacyUpgradeToMSNAP: Could not read the undo point; upgrading without it.\n");
   }

   std::string nvram = Take(Dict_GetString(config, "nvram", "nvram"));
   oldNvram = nvram.find('/') != std::string::npos ? nvram
                                                   : Take(Util_DeriveFileName(configPath,
                                                                              nvram.c_str(),
                                                                              NULL));
   ring = DataFileKeyRing(config);

   if (File_Exists((base + ".vmss").c_str())) {
      doomed.push_back(base + ".vmss");
   }
   redoDir = undo != NULL ? Take(Undopoint_GetRedoLogDir(undo)) : cfgDir;
   std::string fullCfgDir = Take(File_FullPath(cfgDir.c_str()));

   if (undo != NULL && Undopoint_HasUndoState(undo)) {
      char *checkpoint = NULL, *cfgBackup = NULL, *nvramBackup = NULL, *shotBackup = NULL;
      Undopoint_GetFileNames(undo, &checkpoint, &cfgBackup, &nvramBackup, &shotBackup);
      std::string backup = cfgBackup != NULL ? cfgBackup : path + ".sav";
      bool backupOk = cfgBackup != NULL || File_Copy(configPath, backup.c_str(), TRUE);
      std::string snapCfg = backup + ".kyrn";
      Dictionary *bk = Dictionary_Create();
      if (backupOk && LoadAndUnlock(bk, backup, keyLocator)) {
         Dict_SetString(bk, "8", "config.version");
         if (Dict_GetBool(config, TRUE, "upgrade.upgradeBaseHW")) {
            Dict_SetLong(bk, 7, "virtualHW.version");
         }
         Dict_SetString(bk, BaseName(newNvram).c_str(), "nvram");
         SetRedoLogDir(bk, redoDir, fullCfgDir);
         PolicyLegacyIterateDisks(bk, PolicyLegacyUpgradeFixupDisks, configPath, ring, NULL);
         bool written = WriteScratchConfig(bk, snapCfg);
         Dictionary_Free(bk);
         bk = NULL;
         if (written && nvramBackup != NULL &&
             !File_Copy(nvramBackup, newNvram.c_str(), TRUE)) {
            Log("PolicyLegacyUpgradeToMSNAP: Could not copy the NVRAM backup.\n");
         }
         SnapshotError se = {};
         if (written) {
            std::string product = ProductState_GetName() != NULL ? ProductState_GetName() : "";
            char *name = Msg_GetString(MSGID(snapshot.upgrade.name) "Snapshot 1");
            char *desc = Msg_Format(MSGID(snapshot.upgrade.description)
                                    "A snapshot taken under an earlier release of %s.",
                                    product.c_str());
            se = Snapshot_Create(snapCfg.c_str(), keyLocator, NULL, name, desc, 0, &uid);
            free(name);
            free(desc);
            if (!Snapshot_IsSuccess(se)) {
               Log("Couldn't take first snapshot: %s.\n", Snapshot_Err2String(se));
            }
         } else {
            Log("PolicyLegacyUpgradeToMSNAP: Could not write %s.\n", snapCfg.c_str());
         }
         if (written && Snapshot_IsSuccess(se)) {
            tookSnapshot = true;
            if (!LoadAndUnlock(snapDict, snapCfg, keyLocator)) {
               Log("PolicyLegacyUpgradeToMSNAP: Could not load the snapshot's config.\n");
            }
            doomed.push_back(snapCfg);
            std::string snapVmsd = ConfigBase(snapCfg) + ".vmsd";
            if (File_Move(snapVmsd.c_str(), (base + ".vmsd").c_str())) {
               for (const char *f : {cfgBackup, nvramBackup, shotBackup, checkpoint}) {
                  if (f != NULL) {
                     doomed.push_back(f);
                  }
               }
               if (cfgBackup == NULL) {
                  doomed.push_back(backup);
               }
            } else {
               Log("PolicyLegacyUpgradeToMSNAP: Could not move %s.\n", snapVmsd.c_str());
            }
         } else if (written) {
            File_UnlinkIfExists(snapCfg.c_str());
         }
      }
      Dictionary_Free(bk);
      free(checkpoint);
      free(cfgBackup);
      free(nvramBackup);
      free(shotBackup);
   }

   if (tookSnapshot) {
      PolicyLegacyIterateDisks(snapDict, PolicyLegacyRenameRedoDisks, configPath, ring, config);
      if (!write()) {
         return cleanup(POLICY_ERROR_FILE);
      }
      // The disks' new entries go out with the final write below (each write is a sync):
      // the file written above already names the moved redo logs, and the delta deleted
      // here was named only by the snapshot's temporary configuration.
      PolicyLegacyIterateDisks(snapDict, PolicyLegacyUpgradeDiskForMultipleSnapshots,
                               configPath, ring, config);
   }

   // An NVRAM already under its new name is neither copied onto itself nor deleted.
   if (File_Exists(oldNvram.c_str()) && !File_IsSameFile(oldNvram.c_str(), newNvram.c_str())) {
      if (File_Copy(oldNvram.c_str(), newNvram.c_str(), TRUE)) {
         doomed.push_back(oldNvram);
      } else {
         Log("PolicyLegacyUpgradeToMSNAP: Could not copy %s.\n", oldNvram.c_str());
      }
   }
   Dict_SetString(config, BaseName(newNvram).c_str(), "nvram");
   SetRedoLogDir(config, redoDir, fullCfgDir);
   if (Dict_GetBool(config, FALSE, "undopoint.protected")) {
      Dict_SetBool(config, TRUE, "snapshot.protected");
   }
   std::string action = Take(Dict_GetString(config, NULL, "undopoint.action"));
   if (!action.empty() && action != "default") {
      Dict_SetString(config, action.c_str(), "snapshot.action");
   }
   if (!write()) {
      return cleanup(POLICY_ERROR_FILE);
   }
   if (uidOut != NULL) {
      *uidOut = tookSnapshot ? (int32)uid : -1;
   }
   for (const std::string &f : doomed) {
      File_UnlinkIfExists(f.c_str());
   }
   return cleanup(err);
}

}  // extern "C"
