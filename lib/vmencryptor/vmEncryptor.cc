/*
 * VM crypto states, data-file keys and the whole-VM encryptor operations that do not
 * rewrite data files: validation, cloning, replacing the configuration's keys, reading
 * a recovery key and obfuscating one dictionary. Key texts read from a dictionary are
 * wiped before they are freed.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "cryptoFile.h"
#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "diskLib.h"
#include "dictionary.h"
#include "encFile.h"
#include "file.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "snapshot.h"
#include "snapshotInt.h"
#include "vmEncryptor.h"
#include "vmEncryptorInt.h"
#include "vm_assert.h"

namespace {

const char *const kErrors[] = {
   "The operation completed successfully.",
   "Memory exhausted.",
   "Unknown error.",
   "Dictionary error.",
   "Key locator error.",
   "Key safe error.",
   "File I/O error.",
   "Unrecoverable error, VM may be corrupted.",
   "VM is not currently encrypted.",
   "Bad parameter.",
   "Crypto error.",
   "Disklib error.",
   "Authentication keys are required.",
   "Operation cancelled by user.",
   "VM is not password-protected.",
   "Cannot encrypt/decrypt/reencrypt a VM with a checkpoint.",
   "Imported key is not a private key.",
   "Provided key does not work.",
   "Couldn't unlock the VM.",
   "Snapshot library error.",
   "Cannot encrypt/decrypt/reencrypt VM that has linked clones.",
   "Insufficient disk space to perform the operation.",
};

const char *const kStates[] = {"none", "encrypted", "obfuscated", "encryptedObfuscated"};

void WipeFree(char *s)
{
   if (s != NULL) {
      memset(s, 0, strlen(s));
      free(s);
   }
}

const char *Expect(bool encrypted)
{
   return encrypted ? "encrypted" : "in the clear";
}

bool ValidateFile(const char *path, bool expectEncrypted)
{
   bool encrypted = EncFile_IsEncryptedFile(path) == 0;
   if (encrypted == expectEncrypted) {
      return true;
   }
   Log("VMEVF: File %s should be %s.\n", path, Expect(expectEncrypted));
   return false;
}

bool ValidateDisk(const char *path, KeySafeUserRing *ring, bool expectData,
                  bool expectEncrypted)
{
   DiskLibInfo *info = NULL;
   DiskLibError de = VMEncryptorGetDiskInfo(path, ring, &info);
   if (DiskLib_IsFailure(de)) {
      Log("VMEVDF: Could not get disk information.\n");
      return false;
   }
   bool ok = true;
   if (!!info->diskEncrypted != expectData) {
      Log("VMEVDF: Data for %s should be %s.\n", path, Expect(expectData));
      ok = false;
   } else if (!!info->descriptorEncrypted != expectEncrypted) {
      Log("VMEVDF: Descriptor for %s should be %s.\n", path, Expect(expectEncrypted));
      ok = false;
   }
   DiskLib_FreeInfo(info);
   return ok;
}

bool EndsWithCase(const char *s, const char *tail)
{
   size_t n = strlen(s), t = strlen(tail);
   return n >= t && strcasecmp(s + n - t, tail) == 0;
}

/*
 * The files a validation checks, from one read of the snapshot metadata: each read takes
 * the metadata file's lock and opens the configuration again, so the lists are taken
 * together and the lock is let go before any file is opened. A failed read is reported
 * where the first list would have failed.
 */
struct VMFileLists {
   struct Snapshot {
      SnapshotStringList *files = NULL;
      bool failed = false;
   };
   SnapshotError suspendErr = SnapshotError_Make(SNAPSHOT_ERROR_INVAL);
   SnapshotStringList *suspend = NULL, *metadata = NULL, *devices = NULL, *disks = NULL;
   std::vector<Snapshot> snapshots;

   void Read(const char *configPath, KeyLocatorState *keyLocator, KeySafeUserRing *ring)
   {
      SnapshotConfigInfo *info = NULL;
      suspendErr = configPath == NULL ? SnapshotError_Make(SNAPSHOT_ERROR_INVAL)
                                      : SnapshotConfigInfoLoad(configPath, keyLocator, ring,
                                                               SNAPSHOT_LOCK_SHARED, &info);
      if (!Snapshot_IsSuccess(suspendErr)) {
         return;
      }
      int32 count = 0;
      suspendErr = SnapshotGetSuspendFiles(info, &suspend, &count);
      if (Snapshot_IsSuccess(suspendErr)) {
         SnapshotGetMetaDataFiles(info, &metadata, &count);
         SnapshotGetCurrentDisks(info, &devices, &disks, &count);
         /*
          * The tree is read for its entries' UIDs alone: building it would take the
          * nodes' file names that the snapshots' lists are made from.
          */
         uint32 *uids = NULL;
         int n = SnapshotTreeEntryUIDs(info, &uids);
         for (int i = 0; i < n; i++) {
            Snapshot s;
            s.failed = uids[i] == 0 ||
                       !Snapshot_IsSuccess(SnapshotGetSnapshotFiles(info, uids[i], &s.files,
                                                                    &count));
            snapshots.push_back(s);
            if (s.failed) {
               break;
            }
         }
         free(uids);
      }
      SnapshotConfigInfoFree(info);
   }
   ~VMFileLists()
   {
      Snapshot_FreeStringList(suspend);
      Snapshot_FreeStringList(metadata);
      Snapshot_FreeStringList(devices);
      Snapshot_FreeStringList(disks);
      for (Snapshot &s : snapshots) {
         Snapshot_FreeStringList(s.files);
      }
   }
};

} // namespace

DiskLibError VMEncryptorGetDiskInfo(const char *path, KeySafeUserRing *ring, DiskLibInfo **info)
{
   DiskHandle h = NULL;
   *info = NULL;
   DiskLibError de = DiskLib_Open(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY, ring, &h);
   if (DiskLib_IsFailure(de)) {
      Log("VEGDI: Could not open disk.\n");
      return de;
   }
   de = DiskLib_GetInfo(h, info);
   if (DiskLib_IsFailure(de)) {
      Log("VEGDI: Could not get disk info.\n");
   }
   DiskLib_Close(h);
   return de;
}

const char *VMEncryptor_Err2String(VMEncryptorError code)
{
   if (code < 0 || code >= (VMEncryptorError)(sizeof kErrors / sizeof kErrors[0])) {
      return "Unknown VMEncryptor error.";
   }
   return kErrors[code];
}

const char *VMEncryptor_CryptoStateName(VMEncryptorCryptoState state)
{
   return state >= 0 && state <= 3 ? kStates[state] : "unknown";
}

VMEncryptorCryptoState VMEncryptor_CryptoStateFromString(const char *text)
{
   for (int i = 0; text != NULL && i < 4; i++) {
      if (strcasecmp(text, kStates[i]) == 0) {
         return i;
      }
   }
   return VMENCRYPTOR_STATE_NONE;
}

VMEncryptorCryptoState VMEncryptor_GetCryptoState(Dictionary *config)
{
   char *name = Dict_GetString(config, "none", "cryptoState");
   VMEncryptorCryptoState s = VMEncryptor_CryptoStateFromString(name);
   free(name);
   return s;
}

void VMEncryptorSetCryptoStateKey(Dictionary *config, VMEncryptorCryptoState state)
{
   Dict_SetString(config, VMEncryptor_CryptoStateName(state), "cryptoState");
}

Bool VMEncryptor_IsEncryptedState(VMEncryptorCryptoState state)
{
   return state == VMENCRYPTOR_STATE_ENCRYPTED ||
          state == VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED;
}

VMEncryptorError VMEncryptorGetDataFileKey(Dictionary *config, CryptoKey **key,
                                           KeySafeUserRing **ring)
{
   if (key == NULL && ring == NULL) {
      return VMENCRYPTOR_ERROR_BAD_PARAM;
   }
   if (key != NULL) {
      *key = NULL;
   }
   if (ring != NULL) {
      *ring = NULL;
   }
   if (!Dictionary_IsDefined(config, "dataFileKey")) {
      return VMENCRYPTOR_SUCCESS;
   }
   char *text = Dict_GetString(config, NULL, "dataFileKey");
   if (text == NULL) {
      return VMENCRYPTOR_SUCCESS;
   }
   CryptoKey *k = NULL;
   CryptoError ce = CryptoKey_Import(text, strlen(text), NULL, &k);
   WipeFree(text);
   if (ce != 0) {
      return VMENCRYPTOR_ERROR_CRYPTO;
   }
   if (ring != NULL) {
      if (KeySafeUserRing_Create(ring) != KEYSAFE_SUCCESS) {
         *ring = NULL;
         CryptoKey_Free(k);
         return VMENCRYPTOR_ERROR_KEYSAFE;
      }
      if (KeySafeUserRing_AddKey(*ring, k) != KEYSAFE_SUCCESS) {
         KeySafeUserRing_Destroy(*ring);
         *ring = NULL;
         CryptoKey_Free(k);
         return VMENCRYPTOR_ERROR_KEYSAFE;
      }
   }
   if (key != NULL) {
      *key = k;
   } else {
      CryptoKey_Free(k);
   }
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError VMEncryptorCreateDataFileKey(CryptoKey **key, KeySafeUserRing **ring)
{
   if (key == NULL && ring == NULL) {
      return VMENCRYPTOR_ERROR_BAD_PARAM;
   }
   const CryptoCipher *cipher = NULL;
   CryptoKey *k = NULL;
   if (CryptoCipher_FromString("AES-128", &cipher) != 0 || CryptoKey_Generate(cipher, &k) != 0) {
      return VMENCRYPTOR_ERROR_CRYPTO;
   }
   if (ring != NULL) {
      if (KeySafeUserRing_Create(ring) != KEYSAFE_SUCCESS ||
          KeySafeUserRing_AddKey(*ring, k) != KEYSAFE_SUCCESS) {
         KeySafeUserRing_Destroy(*ring);
         *ring = NULL;
         CryptoKey_Free(k);
         return VMENCRYPTOR_ERROR_KEYSAFE;
      }
   }
   if (key != NULL) {
      *key = k;
   } else {
      CryptoKey_Free(k);
   }
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError VMEncryptorSetDataFileKey(Dictionary *config, CryptoKey *key)
{
   if (key == NULL) {
      Dictionary_Unset(config, "dataFileKey");
      return VMENCRYPTOR_SUCCESS;
   }
   char *text = NULL;
   size_t length = 0;
   if (CryptoKey_Export(key, NULL, &text, &length) != 0) {
      return VMENCRYPTOR_ERROR_CRYPTO;
   }
   Dict_SetString(config, text, "dataFileKey");
   Crypto_Free(text, length);
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError VMEncryptorGetAncestorDataFileRing(Dictionary *config,
                                                    KeySafeUserRing **ancestors,
                                                    KeySafeUserRing **withAncestors)
{
   *ancestors = NULL;
   *withAncestors = NULL;
   KeySafeUserRing *own = NULL;
   VMEncryptorError r = VMEncryptorGetDataFileKey(config, NULL, &own);
   if (r != VMENCRYPTOR_SUCCESS) {
      return r;
   }
   if (!Dictionary_IsDefined(config, "ancestorDataFileKeys")) {
      *withAncestors = own;
      return VMENCRYPTOR_SUCCESS;
   }
   char *text = Dict_GetString(config, "", "ancestorDataFileKeys");
   KeySafeError ke = KeySafeUserRing_Import(text, strlen(text), ancestors);
   WipeFree(text);
   if (ke == KEYSAFE_SUCCESS) {
      if (own != NULL) {
         ke = KeySafeUserRing_AddRing(own, *ancestors);
         *withAncestors = own;
         own = NULL;
      } else {
         ke = KeySafeUserRing_Clone(*ancestors, withAncestors);
      }
   }
   if (ke != KEYSAFE_SUCCESS) {
      KeySafeUserRing_Destroy(own);
      KeySafeUserRing_Destroy(*ancestors);
      KeySafeUserRing_Destroy(*withAncestors);
      *ancestors = *withAncestors = NULL;
      return VMENCRYPTOR_ERROR_KEYLOCATOR;
   }
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError VMEncryptor_ValidateVMEncryptedFiles(const char *configPath,
                                                      KeySafeUserRing *ring,
                                                      KeyLocatorState *keyLocator)
{
   if (VMEncryptorError fr = VMEncryptorFinishCommit(configPath, keyLocator, ring, NULL)) {
      Log("VE_VVEF: an interrupted commit could not be finished\n");
      return fr;
   }
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_LoadAndUnlock(dict, configPath, keyLocator, ring, DICT_LEVEL_FILE)) {
      Dictionary_Free(dict);
      return VMENCRYPTOR_ERROR_DICTIONARY;
   }
   int32 version = Dict_GetLong(dict, 1, "config.version");
   if (version < 8) {
      Log("VMEncryptor_ValidateVMEncryptedFiles: Encountered legacy VM, version = %d.\n",
          version);
      Dictionary_Free(dict);
      return VMENCRYPTOR_ERROR_LEGACY_VM;
   }
   KeySafeUserRing *dataRing = NULL;
   VMEncryptorError r = VMEncryptorGetDataFileKey(dict, NULL, &dataRing);
   if (r != VMENCRYPTOR_SUCCESS) {
      Log("VE_VVEF: Failed to import data key.\n");
      Dictionary_Free(dict);
      return r;
   }
   VMEncryptorCryptoState state = VMEncryptor_GetCryptoState(dict);
   Dictionary_Free(dict);
   bool expectEncrypted = state >= 1 && state <= 3;
   bool expectData = VMEncryptor_IsEncryptedState(state);

   VMFileLists lists;
   lists.Read(configPath, keyLocator, ring);
   if (!Snapshot_IsSuccess(lists.suspendErr)) {
      Log("VE_VVEF: Failed to get suspend files.\n");
      r = VMENCRYPTOR_ERROR_SNAPSHOT;
   }
   for (SnapshotStringList *l = lists.suspend; r == 0 && l != NULL; l = l->next) {
      if (!ValidateFile(l->text, expectEncrypted)) {
         r = VMENCRYPTOR_ERROR_FILEIO;
      }
   }
   for (SnapshotStringList *l = lists.metadata; r == 0 && l != NULL; l = l->next) {
      if (EndsWithCase(l->text, "vmsd")) {
         if (File_GetSize(l->text) == 0) {
            continue;
         }
         Dictionary *v = Dictionary_Create();
         bool ok = Dictionary_Load(v, l->text, DICT_LEVEL_FILE) &&
                   !!Dictionary_IsEncrypted(v) == expectEncrypted;
         Dictionary_Free(v);
         if (!ok) {
            Log("VMEVD: File %s should be %s.\n", l->text, Expect(expectEncrypted));
            r = VMENCRYPTOR_ERROR_DICTIONARY;
         }
      } else if (!ValidateFile(l->text, expectEncrypted)) {
         r = VMENCRYPTOR_ERROR_FILEIO;
      }
   }
   for (SnapshotStringList *l = lists.disks; r == 0 && l != NULL; l = l->next) {
      if (!ValidateDisk(l->text, dataRing, expectData, expectEncrypted)) {
         r = VMENCRYPTOR_ERROR_DISKLIB;
      }
   }
   for (size_t i = 0; r == 0 && i < lists.snapshots.size(); i++) {
      if (lists.snapshots[i].failed) {
         Log("VE_VVEF: Failed to get files for snapshot.\n");
         r = VMENCRYPTOR_ERROR_SNAPSHOT;
         break;
      }
      for (SnapshotStringList *l = lists.snapshots[i].files; r == 0 && l != NULL; l = l->next) {
         if (strlen(l->text) >= 6 && EndsWithCase(l->text, ".vmdk")) {
            if (!ValidateDisk(l->text, dataRing, expectData, expectEncrypted)) {
               r = VMENCRYPTOR_ERROR_DISKLIB;
            }
         } else if (!ValidateFile(l->text, expectEncrypted)) {
            r = VMENCRYPTOR_ERROR_FILEIO;
         }
      }
   }
   KeySafeUserRing_Destroy(dataRing);
   return r;
}

VMEncryptorError VMEncryptor_SetAuthKeys(const char *configPath, KeyLocatorState *keyLocator,
                                         KeySafeUserRing *ring, KeySafeUserRing *newRing)
{
   if (VMEncryptorError fr = VMEncryptorFinishCommit(configPath, keyLocator, ring, NULL)) {
      Log("VE_SAK: an interrupted commit could not be finished\n");
      return fr;
   }
   Dictionary *dict = Dictionary_Create();
   VMEncryptorError r = VMENCRYPTOR_SUCCESS;
   if (!Dictionary_LoadAndUnlock(dict, configPath, keyLocator, ring, DICT_LEVEL_FILE)) {
      Log("VE_SAK: D_LAU failed, path \"%s\"\n", configPath);
      r = VMENCRYPTOR_ERROR_DICTIONARY;
   } else if (!Dictionary_Rekey(dict, newRing)) {
      Log("VE_SAK: Dictionary_Rekey failed\n");
      r = VMENCRYPTOR_ERROR_DICTIONARY;
   } else if (!Dictionary_Write(dict, configPath)) {
      Log("VE_SAK: Dictionary_Write failed\n");
      r = VMENCRYPTOR_ERROR_DICTIONARY;
   }
   Dictionary_Free(dict);
   return r;
}

VMEncryptorError VMEncryptor_CloneVM(const char *sourcePath, KeyLocatorState *keyLocator,
                                     KeySafeUserRing *ring, uint32 snapshotUID, Bool linked,
                                     const char *targetPath, const char *targetName,
                                     VMEncryptorCryptoState targetCryptoState,
                                     const SnapshotCloneParams *cloneParams,
                                     KeySafeUserRing *newAuthRing,
                                     Bool (*progressFn)(void *data, int percent),
                                     void *progressData, char **message)
{
   if (sourcePath != NULL) {
      if (VMEncryptorError fr = VMEncryptorFinishCommit(sourcePath, keyLocator, ring, NULL)) {
         Log("VMEncryptor_CloneVM: an interrupted commit could not be finished\n");
         return fr;
      }
   }
   char *msg = NULL;
   VMEncryptorError r = VMENCRYPTOR_SUCCESS;
   Dictionary *dict = Dictionary_Create();
   SnapshotCloneParams params;
   memset(&params, 0, sizeof params);
   if (!Dictionary_LoadAndUnlock(dict, sourcePath, keyLocator, ring, DICT_LEVEL_FILE)) {
      Log("VMEncryptor_CloneVM: could not load cloned config file.\n");
      msg = Msg_Format("@&!*@*@(msg.vmencryptor.cloneVMDictError)Could not load '%s'.",
                       sourcePath);
      r = VMENCRYPTOR_ERROR_DICTIONARY;
   } else if (targetCryptoState < 0 || targetCryptoState > 3) {
      /* An unknown target state is the caller's mistake, not a reason to stop. */
      r = VMENCRYPTOR_ERROR_BAD_PARAM;
   }
   if (r == 0) {
      VMEncryptorCryptoState current = VMEncryptor_GetCryptoState(dict);
      if (cloneParams != NULL) {
         params = *cloneParams;
      }
      if (targetCryptoState == current) {
         params.cryptoChoice = 0;
      } else if (targetCryptoState == 0) {
         params.cryptoChoice = 1;
      } else if (targetCryptoState == 2) {
         params.cryptoChoice = 2;
      } else {
         params.cryptoChoice = 3;
      }
      SnapshotError se = Snapshot_Clone(sourcePath, keyLocator, ring, snapshotUID,
                                        linked ? 1 : 0, targetPath, targetName, &params,
                                        progressFn, progressData);
      if (!Snapshot_IsSuccess(se)) {
         Log("VMEncryptor_CloneVM: could not clone VM: %d.\n", se.type);
         msg = Msg_GetStringSafe(Snapshot_Err2MsgString(se));
         r = VMENCRYPTOR_ERROR_SNAPSHOT;
      }
   }
   Dictionary_Free(dict);
   dict = NULL;
   if (r == 0) {
      dict = Dictionary_Create();
      if (!Dictionary_LoadAndUnlock(dict, targetPath, keyLocator, ring, DICT_LEVEL_FILE)) {
         Log("VMEncryptor_CloneVM: could not load cloned config file.\n");
         r = VMENCRYPTOR_ERROR_DICTIONARY;
      } else {
         VMEncryptorSetCryptoStateKey(dict, targetCryptoState);
         /* The clone's authentication keys go with the same write (a new clone has no
          * commit of its own to finish). */
         if (!Dictionary_Rekey(dict, newAuthRing)) {
            Log("VMEncryptor_CloneVM: failed to set authentication keys: Dictionary_Rekey "
                "failed.\n");
            r = VMENCRYPTOR_ERROR_DICTIONARY;
         } else if (!Dictionary_Write(dict, targetPath)) {
            Log("VMEncryptor_CloneVM: error writing out dictionary.\n");
            r = VMENCRYPTOR_ERROR_DICTIONARY;
         }
      }
      Dictionary_Free(dict);
   }
   if (r != 0 && message != NULL) {
      *message = msg != NULL ? msg
                             : Msg_Format("@&!*@*@(msg.vmencryptor.cloneVMInternalError)There "
                                          "was internal error while cloning the virtual "
                                          "machine.");
      msg = NULL;
   }
   free(msg);
   return r;
}

VMEncryptorError VMEncryptor_GetRecoveryKey(const char *keyFilePath, const char *password,
                                            CryptoKey **key, KeySafeUserRing **ring)
{
   if (keyFilePath == NULL) {
      Log("VE_GRKR: invalid arguments to function.\n");
      return VMENCRYPTOR_ERROR_BAD_PARAM;
   }
   CryptoKey *k = NULL;
   CryptoError ce = CryptoFile_ImportFromFile(keyFilePath, password, &k);
   if (ce != 0) {
      Log("VE_GRK: Failed to import key from file '%s': %s.\n", keyFilePath,
          Crypto_Err2String(ce));
      return VMENCRYPTOR_ERROR_UNRECOVERABLE;
   }
   if (!CryptoKey_HasPrivateKey(k)) {
      Log("VE_GRK: Imported key is not a private key.\n");
      CryptoKey_Free(k);
      return VMENCRYPTOR_ERROR_NOT_PRIVATE_KEY;
   }
   KeySafeUserRing *rg = NULL;
   KeySafeError ke = KeySafeUserRing_Create(&rg);
   if (ke != KEYSAFE_SUCCESS) {
      Log("VE_GRK: KSUR_C failed: %s.\n", KeySafe_Err2String(ke));
      CryptoKey_Free(k);
      return VMENCRYPTOR_ERROR_KEYSAFE;
   }
   ke = KeySafeUserRing_AddKey(rg, k);
   if (ke != KEYSAFE_SUCCESS) {
      Log("VE_GRK: KSUR_AK failed: %s.\n", KeySafe_Err2String(ke));
      KeySafeUserRing_Destroy(rg);
      CryptoKey_Free(k);
      return VMENCRYPTOR_ERROR_KEYSAFE;
   }
   if (ring != NULL) {
      *ring = rg;
   } else {
      KeySafeUserRing_Destroy(rg);
   }
   if (key != NULL) {
      *key = k;
   } else {
      CryptoKey_Free(k);
   }
   return VMENCRYPTOR_SUCCESS;
}

/* The key under the administrator-recovery role, as a configuration's key safe names it. */
static VMEncryptorError AddRecoveryEntry(KeySafeUserRing *ring, CryptoKey *key)
{
   KeyLocator *kl = NULL;
   if (KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_RECOVERY, &kl) != KEYLOCATOR_SUCCESS) {
      return VMENCRYPTOR_ERROR_KEYLOCATOR;
   }
   KeySafeError ke = KeySafeUserRing_AddKeyWithLocator(ring, kl, key);
   KeyLocator_Destroy(kl);
   return ke == KEYSAFE_SUCCESS ? VMENCRYPTOR_SUCCESS : VMENCRYPTOR_ERROR_KEYSAFE;
}

VMEncryptorError VMEncryptor_ResetPassword(const char *configPath,
                                           const char *recoveryKeyFilePath,
                                           const char *recoveryPassword,
                                           const char *newPassword)
{
   if (configPath == NULL || newPassword == NULL) {
      return VMENCRYPTOR_ERROR_BAD_PARAM;
   }
   KeySafeUserRing *recovery = NULL;
   CryptoKey *key = NULL;
   VMEncryptorError r =
      VMEncryptor_GetRecoveryKey(recoveryKeyFilePath, recoveryPassword, &key, &recovery);
   if (r != 0) {
      return r;
   }
   /*
    * The new ring keeps the recovery key under its role, so that the recovery key still
    * opens the VM after the reset, beside the new password.
    */
   KeySafeUserRing *fresh = NULL;
   r = AddRecoveryEntry(recovery, key);
   if (r == 0 && (KeySafeUserRing_Create(&fresh) != KEYSAFE_SUCCESS ||
                  KeySafeUserRing_AddPassphrase(fresh, newPassword) != KEYSAFE_SUCCESS)) {
      r = VMENCRYPTOR_ERROR_KEYSAFE;
   }
   if (r == 0) {
      r = AddRecoveryEntry(fresh, key);
   }
   if (r == 0) {
      Dictionary *dict = Dictionary_Create();
      if (!Dictionary_LoadAndUnlock(dict, configPath, NULL, recovery, DICT_LEVEL_FILE)) {
         Log("VE_RP: the recovery key does not unlock \"%s\"\n", configPath);
         r = VMENCRYPTOR_ERROR_KEY_DOES_NOT_WORK;
      } else if (!Dictionary_Rekey(dict, fresh) || !Dictionary_Write(dict, configPath)) {
         Log("VE_RP: could not re-key \"%s\"\n", configPath);
         r = VMENCRYPTOR_ERROR_DICTIONARY;
      }
      Dictionary_Free(dict);
   }
   KeySafeUserRing_Destroy(fresh);
   KeySafeUserRing_Destroy(recovery);
   CryptoKey_Free(key);
   return r;
}

VMEncryptorError VMEncryptor_SetDictionaryObfuscation(const char *path,
                                                      CryptoKey *obfuscationKey,
                                                      Bool obfuscate)
{
   KeyLocator *kl = NULL;
   if (KeyLocator_CreateRole(0, &kl) != 0) {
      Log("VE_SDO: KL_CLTR failed\n");
      return VMENCRYPTOR_ERROR_KEYLOCATOR;
   }
   KeySafeUserRing *ring = NULL;
   VMEncryptorError r = VMENCRYPTOR_SUCCESS;
   if (KeySafeUserRing_Create(&ring) != KEYSAFE_SUCCESS) {
      Log("VE_SDO: KSUR_C failed\n");
      ring = NULL;
      r = VMENCRYPTOR_ERROR_KEYSAFE;
   } else if (KeySafeUserRing_AddKeyWithLocator(ring, kl, obfuscationKey) != KEYSAFE_SUCCESS) {
      Log("VE_SDO: KSUR_AL failed\n");
      r = VMENCRYPTOR_ERROR_KEYSAFE;
   }
   KeyLocator_Destroy(kl);
   Dictionary *dict = NULL;
   if (r == 0) {
      dict = Dictionary_Create();
      if (!Dictionary_LoadAndUnlock(dict, path, NULL, ring, DICT_LEVEL_FILE)) {
         Log("VE_SDO: D_LAU failed\n");
         r = VMENCRYPTOR_ERROR_DICTIONARY;
      }
   }
   if (r == 0 && !!obfuscate != !!Dictionary_IsEncrypted(dict)) {
      if (!Dictionary_Rekey(dict, obfuscate ? ring : NULL)) {
         Log(obfuscate ? "VE_SDO: Dictionary_Rekey 1 failed\n"
                       : "VE_SDO: Dictionary_Rekey 2 failed\n");
         r = VMENCRYPTOR_ERROR_DICTIONARY;
      } else if (!Dictionary_Write(dict, path)) {
         Log("VE_SDO: Dictionary_Write failed\n");
         r = VMENCRYPTOR_ERROR_DICTIONARY;
      }
   }
   Dictionary_Free(dict);
   KeySafeUserRing_Destroy(ring);
   return r;
}
