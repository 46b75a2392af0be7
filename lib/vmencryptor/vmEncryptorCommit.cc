/*
 * The commit record of a re-encryption and the steps it lists. Every step can be run
 * again after it was done (a copy already moved in is not looked for again, a descriptor
 * already sealed for the new ring is opened with either key), so finishing a commit cut
 * short runs the whole list once more from the top.
 *
 * The record ("<configuration>-commit") is a dictionary sealed for the ring the VM ends
 * with (or the one it had, when it ends in the clear): "oldDataFileKey", "dataFileKey" (the new key) and
 * "ancestorDataFileKeys" as the configuration holds them, "commit.current" and
 * "commit.target", and "commit.steps" entries "commit.step<N>.kind" / ".path" / ".tmp" /
 * ".uid" / ".flag" / ".key" (a first-format disk's own key). Beside it "-commit-mid" holds
 * the configuration with the new key, "-commit-final" the configuration in its new state
 * and, for a migration, "-commit-bak" the backup configuration, all sealed as they will
 * be.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "diskLib.h"
#include "diskLibConvert.h"
#include "diskLibDB.h"
#include "encFile.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "snapshot.h"
#include "util.h"
#include "vmEncryptorInt.h"

namespace {

// Writes the list of steps that moves a VM to its new keys, runs it, and replays it when an
// earlier run stopped part way. VMEncryptorCommitRun writes the prepared configurations and then
// the record; VMEncryptorFinishCommit reads a record back into the same structure. Both build a
// Rings from the record's keys and pass it to RunSteps, which takes the steps in order and stops
// at the first failure. Once steps have begun, the record is deleted only after the last one
// succeeds. The hook is a process-wide pointer that RunSteps reads before each step.
void (*commitHook)(int step) = NULL;

// Indexed by VMEncryptorCommitKind, so the order must follow the enum. The strings themselves are
// stored in the record and matched on reading: "snapconfig" sits at index 4 and comes back as
// VMENCRYPTOR_COMMIT_SNAPCONFIG. Renaming one would make records already on disk unreadable.
const char *const kKinds[] = {"file",       "disk",  "config", "vmsd",
                              "snapconfig", "final", "backup"};
// Upper bound on the step count accepted from a record, checked before the parsing loop starts;
// 65536 itself still passes.
const int kMaxSteps = 1 << 16;

// Owns all five pointers and frees them when it goes out of scope, so it is passed by reference; a
// copy would free them twice. A half-filled one is cleaned up the same way, which lets
// RingsFromRecord return early.
struct Rings {
   CryptoKey *oldKey = NULL;
   CryptoKey *newKey = NULL;
   KeySafeUserRing *newRing = NULL;  /* seals descriptors and the .vmsd; none: clear */
   KeySafeUserRing *openRing = NULL; /* opens any disk of the VM, before or after */
   KeySafeUserRing *vmsdRing = NULL; /* opens the .vmsd under the old or the new key */
   ~Rings()
   {
      CryptoKey_Free(oldKey);
      CryptoKey_Free(newKey);
      KeySafeUserRing_Destroy(newRing);
      KeySafeUserRing_Destroy(openRing);
      KeySafeUserRing_Destroy(vmsdRing);
   }
};

// For heap strings that hold exported keys or whole configurations. Null is accepted; otherwise
// the string must be NUL-terminated, since strlen decides how much is overwritten.
void WipeFree(char *s)
{
   if (s != NULL) {
      memset(s, 0, strlen(s));
      free(s);
   }
}

// Creates the ring on the first real key, so a ring without keys stays NULL, which the callers
// take to mean "none". A null key is a success that changes nothing. The caller keeps ownership of
// the key: DiskStep frees its key right after adding it.
bool AddKeyTo(KeySafeUserRing **ring, CryptoKey *key)
{
   if (key == NULL) {
      return true;
   }
   if (*ring == NULL && KeySafeUserRing_Create(ring) != KEYSAFE_SUCCESS) {
      *ring = NULL;
      return false;
   }
   return KeySafeUserRing_AddKey(*ring, key) == KEYSAFE_SUCCESS;
}

// Rebuilds keys and rings from the record alone, so a first run and a replay work with the same
// ones. On an error, r keeps whatever was already filled in and its destructor releases it.
VMEncryptorError RingsFromRecord(Dictionary *rec, Rings *r)
{
   VMEncryptorError e = VMEncryptorGetDataFileKey(rec, &r->newKey, &r->newRing);
   if (e != 0) {
      return e;
   }
   // Absent when the VM had no data-file key before the change; oldKey then stays NULL and
   // AddKeyTo skips it below.
   char *old = Dict_GetString(rec, NULL, "oldDataFileKey");
   if (old != NULL) {
      CryptoError ce = CryptoKey_Import(old, strlen(old), NULL, &r->oldKey);
      WipeFree(old);
      if (ce != CRYPTO_ERROR_SUCCESS) {
         // Reset so that the destructor does not free whatever a failed import left behind.
         r->oldKey = NULL;
         return VMENCRYPTOR_ERROR_CRYPTO;
      }
   }
   // The call fills two rings, and only the second is wanted. The first is destroyed before the
   // error check so that neither outcome leaks it.
   KeySafeUserRing *ancestors = NULL, *withAncestors = NULL;
   e = VMEncryptorGetAncestorDataFileRing(rec, &ancestors, &withAncestors);
   KeySafeUserRing_Destroy(ancestors);
   if (e != 0) {
      return e;
   }
   // Ownership moves to r here. The record's "dataFileKey" is the new key, so the old one has to
   // be added separately for disks that have not been converted yet.
   r->openRing = withAncestors;
   // The .vmsd ring gets both keys because a replay can meet the file before or after it was
   // re-keyed.
   if (!AddKeyTo(&r->openRing, r->oldKey) || !AddKeyTo(&r->vmsdRing, r->newKey) ||
       !AddKeyTo(&r->vmsdRing, r->oldKey)) {
      return VMENCRYPTOR_ERROR_KEYSAFE;
   }
   return VMENCRYPTOR_SUCCESS;
}

/* The prepared file replaces the destination in one rename, synced first. */
bool CopyOver(const std::string &from, const char *to)
{
   // The source is copied and left in place, so a replay can copy it again; moving it would make
   // the step impossible to repeat.
   FILE *in = fopen(from.c_str(), "rb");
   if (in == NULL) {
      return false;
   }
   // Built beside the destination, so the final rename stays within one directory. A leftover from
   // an earlier attempt is truncated by the open.
   std::string tmp = std::string(to) + ".commit-tmp";
   int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   bool ok = fd >= 0;
   char buf[16384];
   size_t n;
   while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) {
      // A short write counts as a failure, so a full disk cannot put a truncated configuration in
      // place.
      ok = write(fd, buf, n) == (ssize_t)n;
   }
   // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
   ok = ok && !ferror(in);
   fclose(in);
   if (fd >= 0) {
      // The calls stand to the left of && so that they run even after an earlier failure;
      // otherwise the descriptor would stay open.
      ok = fsync(fd) == 0 && ok;
      ok = close(fd) == 0 && ok;
   }
   // Until this rename the destination is untouched, and any failure just removes the temporary
   // file.
   ok = ok && rename(tmp.c_str(), to) == 0;
   if (!ok) {
      unlink(tmp.c_str());
   }
   return ok;
}

/*
 * A conversion whose commit was cut short: the source may still be in place, moved
 * aside, or already replaced; the converted copy is complete (it was made before the
 * record was written).
 */
VMEncryptorError ResumeConversion(const std::string &path, const std::string &tmp,
                                  KeySafeUserRing *ring)
{
   // Which of the three names exist tells how far the earlier run came. With only the source and
   // the copy, nothing was moved yet; with the copy and the "-convertold" file but no source, it
   // stopped between the two renames and continues with the second. Without the copy, the swap was
   // done and at most the old disk remains to be deleted.
   std::string aside = path + "-convertold";
   bool haveTmp = File_Exists(tmp.c_str()), haveAside = File_Exists(aside.c_str());
   bool havePath = File_Exists(path.c_str());
   if (haveTmp) {
      if (havePath && !haveAside &&
          DiskLib_IsFailure(DiskLib_Rename(path.c_str(), aside.c_str(), ring))) {
         return VMENCRYPTOR_ERROR_DISKLIB;
      }
      if (havePath && haveAside) {
         /* Moved aside before: what stands under the name is a partial rename back. */
         DiskLib_Unlink(path.c_str(), ring);
      }
      if (DiskLib_IsFailure(DiskLib_Rename(tmp.c_str(), path.c_str(), ring))) {
         return VMENCRYPTOR_ERROR_DISKLIB;
      }
      // Set even if there was neither a source nor a moved-aside file, which is why the test below
      // asks File_Exists again.
      haveAside = true;
   }
   // By now the converted disk stands under its name, so failing to delete the old one is logged
   // and does not fail the step.
   if (haveAside && File_Exists(aside.c_str()) &&
       DiskLib_IsFailure(DiskLib_Unlink(aside.c_str(), ring))) {
      Log("VERDC: could not remove \"%s\"\n", aside.c_str());
   }
   return VMENCRYPTOR_SUCCESS;
}

// Puts a converted copy in place if there is one, then opens the disk, re-keys its data keys if
// flagged and seals its descriptor for the target. A disk without a conversion goes straight to
// the opening.
VMEncryptorError DiskStep(VMEncryptorCommitStep &s, Rings &r, bool targetProtected)
{
   // The operation that made the copy still holds the conversion and commits it directly. A step
   // read from a record has no live pointer and goes through ResumeConversion by file name.
   if (s.liveConv != NULL && *s.liveConv != NULL) {
      // The owner's pointer is cleared whatever the result, so that Work::Release does not later
      // abort a conversion that was already handed to the commit.
      DiskLibError de = DiskLib_ReencryptCommit(*s.liveConv);
      *s.liveConv = NULL;
      if (DiskLib_IsFailure(de)) {
         Log("VERDC: DiskLib_ReencryptCommit failed\n");
         return VMENCRYPTOR_ERROR_DISKLIB;
      }
   } else if (!s.tmp.empty()) {
      VMEncryptorError e = ResumeConversion(s.path, s.tmp, r.openRing);
      if (e != 0) {
         Log("VERDC: DiskLib_ReencryptCommit failed\n");
         return e;
      }
   }
   /* A first-format disk still opens with its own key until it is re-keyed. */
   KeySafeUserRing *own = NULL;
   // The disk's key goes into a clone of openRing, since openRing is shared by the other disk
   // steps. When openRing is NULL, AddKeyTo creates a ring holding just this key.
   if (!s.key.empty()) {
      CryptoKey *k = NULL;
      // The tests run left to right: import, then clone, then add. A failure at any point reaches
      // the same cleanup, with k or own possibly still NULL.
      if (CryptoKey_Import(s.key.c_str(), s.key.size(), NULL, &k) != CRYPTO_ERROR_SUCCESS ||
          (r.openRing != NULL && KeySafeUserRing_Clone(r.openRing, &own) != KEYSAFE_SUCCESS) ||
          !AddKeyTo(&own, k)) {
         CryptoKey_Free(k);
         KeySafeUserRing_Destroy(own);
         Log("VERDC: DiskLib_Open failed\n");
         return VMENCRYPTOR_ERROR_CRYPTO;
      }
      CryptoKey_Free(k);
   }
   DiskHandle h = NULL;
   if (DiskLib_IsFailure(
          DiskLib_Open(s.path.c_str(), 1, own != NULL ? own : r.openRing, &h))) {
      KeySafeUserRing_Destroy(own);
      Log("VERDC: DiskLib_Open failed\n");
      return VMENCRYPTOR_ERROR_DISKLIB;
   }
   KeySafeUserRing_Destroy(own);
   VMEncryptorError e = VMENCRYPTOR_SUCCESS;
   // The flag is set for disks that stay encrypted and were not converted: their data is left
   // alone and just the data keys are wrapped anew. This comes before the descriptor is written
   // for the target.
   if (s.flag && DiskLib_IsFailure(DiskLib_Rekey(h, r.newRing))) {
      Log("VERDC: DiskLib_Rekey failed.\n");
      e = VMENCRYPTOR_ERROR_DISKLIB;
   }
   // A null ring stands for a target in the clear.
   if (e == 0 && DiskLib_IsFailure(
                    DiskLib_ReencryptDescriptor(h, targetProtected ? r.newRing : NULL))) {
      Log("VERDC: DiskLib_ReencryptDescriptor failed\n");
      e = VMENCRYPTOR_ERROR_DISKLIB;
   }
   DiskLib_Close(h);
   return e;
}

VMEncryptorError VmsdStep(const VMEncryptorCommitStep &s, Rings &r, KeyLocatorState *kl,
                          bool targetProtected)
{
   // A missing or empty file counts as done. The step is added whenever the snapshot tree names a
   // .vmsd, whether or not the file exists.
   if (!File_Exists(s.path.c_str()) || File_GetSize(s.path.c_str()) <= 0) {
      return VMENCRYPTOR_SUCCESS;
   }
   Dictionary *v = Dictionary_Create();
   VMEncryptorError e = VMENCRYPTOR_SUCCESS;
   if (!Dictionary_LoadAndUnlock(v, s.path.c_str(), kl, r.vmsdRing, DICT_LEVEL_FILE)) {
      Log("VERSC: D_LAU failed, path \"%s\"\n", s.path.c_str());
      e = VMENCRYPTOR_ERROR_DICTIONARY;
   } else if (!Dictionary_Rekey(v, targetProtected ? r.newRing : NULL)) {
      Log("VERSC: Dictionary_Rekey of vmsd failed\n");
      e = VMENCRYPTOR_ERROR_DICTIONARY;
   } else if (!Dictionary_Write(v, s.path.c_str())) {
      Log("VERSC: Dictionary_Write of vmsd failed\n");
      e = VMENCRYPTOR_ERROR_DICTIONARY;
   }
   Dictionary_Free(v);
   return e;
}

// Reads one snapshot's stored configuration by uid, changes it in memory and stores it back under
// the same uid. It sets fixed values, so running it twice gives the same result. configRing has to
// open the configuration now at configPath, which is the "-commit-mid" copy that the earlier
// config step put there.
VMEncryptorError SnapConfigStep(const char *configPath, KeyLocatorState *kl,
                                KeySafeUserRing *configRing, const VMEncryptorCommitStep &s,
                                Rings &r, VMEncryptorCryptoState target)
{
   char *text = NULL;
   if (!Snapshot_IsSuccess(Snapshot_GetConfig(configPath, kl, configRing, s.uid, &text))) {
      Log("VERSC: Snapshot_GetConfig failed.\n");
      return VMENCRYPTOR_ERROR_SNAPSHOT;
   }
   Dictionary *d = Dictionary_Create();
   bool ok = Dictionary_LoadFromBuffer(d, text, DICT_LEVEL_FILE, FALSE);
   WipeFree(text);
   // Cleared because the shared cleanup at the end frees text again, whether or not the dictionary
   // is written back into it.
   text = NULL;
   VMEncryptorError e = VMENCRYPTOR_SUCCESS;
   if (!ok) {
      Log("VECSRA: Dictionary_LoadFromBuffer failed.\n");
      e = VMENCRYPTOR_ERROR_DICTIONARY;
   } else {
      VMEncryptorSetCryptoStateKey(d, target);
      if (s.flag && VMEncryptorSetDataFileKey(d, r.newKey) != 0) {
         Log("VERSC: VE_SDFK failed\n");
         e = VMENCRYPTOR_ERROR_CRYPTO;
      }
   }
   size_t size = 0;
   // The left side must succeed first, since it produces the text that Snapshot_SetConfig stores.
   if (e == 0 && (!Dictionary_WriteToBuffer(d, FALSE, &text, &size) ||
                  !Snapshot_IsSuccess(
                     Snapshot_SetConfig(configPath, kl, configRing, s.uid, text)))) {
      Log("VERSC: Snapshot_SetConfig failed.\n");
      e = VMENCRYPTOR_ERROR_SNAPSHOT;
   }
   WipeFree(text);
   Dictionary_Free(d);
   return e;
}

VMEncryptorError RunSteps(const char *configPath, KeyLocatorState *kl,
                          KeySafeUserRing *configRing, VMEncryptorCommitRecord *rec, Rings &r)
{
   // The same 1 to 3 range that FillStates uses, so both sides agree on whether descriptors and
   // the .vmsd end up sealed.
   bool targetProtected = rec->target >= 1 && rec->target <= 3;
   for (size_t i = 0; i < rec->steps.size(); i++) {
      VMEncryptorCommitStep &s = rec->steps[i];
      if (commitHook != NULL) {
         commitHook((int)i);
      }
      VMEncryptorError e = VMENCRYPTOR_SUCCESS;
      switch (s.kind) {
      case VMENCRYPTOR_COMMIT_FILE:
         // A live re-key is committed through its handle, and the owner's pointer is cleared so
         // that the copy is not aborted later. Without one, the copy is moved in by name; if it is
         // no longer there, an earlier run already moved it and the step succeeds.
         if (s.liveRekey != NULL && *s.liveRekey != NULL) {
            int rc = EncFile_RekeyCommit(*s.liveRekey);
            *s.liveRekey = NULL;
            e = rc == 0 ? 0 : VMENCRYPTOR_ERROR_FILEIO;
         } else if (File_Exists(s.tmp.c_str()) && !File_Move(s.tmp.c_str(), s.path.c_str())) {
            e = VMENCRYPTOR_ERROR_FILEIO;
         }
         if (e != 0) {
            Log("VERDFC: EncFile_RekeyStart failed\n");
         }
         break;
      case VMENCRYPTOR_COMMIT_DISK:
         e = DiskStep(s, r, targetProtected);
         break;
      case VMENCRYPTOR_COMMIT_CONFIG:
      case VMENCRYPTOR_COMMIT_FINAL:
         // On a replay this may put the middle configuration back over a finished one. That is
         // intended: the snapshot steps that follow open the configuration with the seal ring, and
         // the final step then copies the finished one again.
         if (!CopyOver(VMEncryptorCommitPath(configPath, s.kind == VMENCRYPTOR_COMMIT_CONFIG
                                                            ? "-commit-mid"
                                                            : "-commit-final"),
                       configPath)) {
            Log("VERVC: Dictionary_Write of config failed\n");
            e = VMENCRYPTOR_ERROR_DICTIONARY;
         }
         break;
      case VMENCRYPTOR_COMMIT_VMSD:
         e = VmsdStep(s, r, kl, targetProtected);
         break;
      case VMENCRYPTOR_COMMIT_BACKUP: {
         // The same derivation that VMEncryptor_MigrateVM uses to find the backup it loads.
         char *bak = Util_DeriveFileName(configPath, NULL, "kyrn.sav");
         if (bak == NULL ||
             !CopyOver(VMEncryptorCommitPath(configPath, "-commit-bak"), bak)) {
            Log("VEMVC: Dictionary_Write of bkp config failed\n");
            e = VMENCRYPTOR_ERROR_DICTIONARY;
         }
         free(bak);
         break;
      }
      case VMENCRYPTOR_COMMIT_SNAPCONFIG:
         e = SnapConfigStep(configPath, kl, configRing, s, r, rec->target);
         break;
      }
      // Later steps rely on earlier ones, so the first error ends the run; the record stays for
      // the next attempt.
      if (e != 0) {
         Log("VERVC: commit step %u (%s) failed\n", (unsigned)i, kKinds[s.kind]);
         return e;
      }
   }
   return VMENCRYPTOR_SUCCESS;
}

// The record must go first. If deletion stops after that, the leftovers have no record and
// VMEncryptorFinishCommit just removes them; the other way round, a record would call for prepared
// files that are gone.
void RemoveRecord(const char *configPath)
{
   File_Unlink(VMEncryptorCommitPath(configPath, "-commit").c_str());
   File_Unlink(VMEncryptorCommitPath(configPath, "-commit-mid").c_str());
   File_Unlink(VMEncryptorCommitPath(configPath, "-commit-final").c_str());
   File_Unlink(VMEncryptorCommitPath(configPath, "-commit-bak").c_str());
}

// Ties a copy's name to the file it will replace, so a record cannot move an unrelated file into
// place. For "vm.nvram" (8 characters) it accepts "vm.nvram.tmp0a1b2c3d" (20) and refuses
// "other.tmp0a1b2c3d".
bool TmpNamedFor(const std::string &path, const std::string &tmp, VMEncryptorCommitKind kind)
{
   // A disk without a conversion has no copy, so an empty name is valid for it.
   if (kind == VMENCRYPTOR_COMMIT_DISK) {
      return tmp.empty() || tmp == path + "-converttmp";
   }
   /* A re-keyed copy: the file's name, ".tmp" and eight hex digits. */
   if (tmp.size() != path.size() + 12 || tmp.compare(0, path.size(), path) != 0 ||
       tmp.compare(path.size(), 4, ".tmp") != 0) {
      return false;
   }
   for (size_t i = path.size() + 4; i < tmp.size(); i++) {
      if (!isxdigit((unsigned char)tmp[i])) {
         return false;
      }
   }
   return true;
}

} // namespace

extern "C" void VMEncryptorSetCommitHook(void (*hook)(int step))
{
   commitHook = hook;
}

// Appends the suffix to the whole path, extension included: "a.vmx" with "-commit" gives
// "a.vmx-commit".
std::string VMEncryptorCommitPath(const char *configPath, const char *what)
{
   return std::string(configPath) + what;
}

// On false, out may already hold some steps and must not be used.
bool VMEncryptorCommitRecordFromDict(Dictionary *d, VMEncryptorCommitRecord *out)
{
   out->steps.clear();
   // The default of 0 makes a missing version fail like an unknown one.
   if (Dict_GetLong(d, 0, "commit.version") != 1) {
      return false;
   }
   // The defaults of -1 lie outside the accepted ranges, so a missing entry is refused and not
   // read as state 0 or as an empty list.
   out->current = Dict_GetLong(d, -1, "commit.current");
   out->target = Dict_GetLong(d, -1, "commit.target");
   int32 n = Dict_GetLong(d, -1, "commit.steps");
   if (out->current < 0 || out->current > 3 || out->target < 0 || out->target > 3 || n < 0 ||
       n > kMaxSteps) {
      return false;
   }
   for (int32 i = 0; i < n; i++) {
      VMEncryptorCommitStep s;
      char *kind = Dict_GetString(d, "", "commit.step%d.kind", i);
      int k = -1;
      for (int j = 0; j < (int)(sizeof kKinds / sizeof kKinds[0]); j++) {
         if (strcmp(kind, kKinds[j]) == 0) {
            k = j;
         }
      }
      free(kind);
      if (k < 0) {
         return false;
      }
      s.kind = (VMEncryptorCommitKind)k;
      char *path = Dict_GetString(d, "", "commit.step%d.path", i);
      char *tmp = Dict_GetString(d, "", "commit.step%d.tmp", i);
      s.path = path;
      s.tmp = tmp;
      free(path);
      free(tmp);
      // Read as 64 bits so that the range check sees the real value: 0x100000001 would otherwise
      // be cut down to uid 1. It is checked and stored just for snapshot steps.
      int64 uid = Dict_GetInt64(d, 0, "commit.step%d.uid", i);
      s.flag = Dict_GetBool(d, FALSE, "commit.step%d.flag", i);
      char *key = Dict_GetString(d, "", "commit.step%d.key", i);
      s.key = key;
      WipeFree(key);
      switch (s.kind) {
      case VMENCRYPTOR_COMMIT_FILE:
      case VMENCRYPTOR_COMMIT_DISK:
         if (s.path.empty() || !TmpNamedFor(s.path, s.tmp, s.kind) ||
             (s.kind == VMENCRYPTOR_COMMIT_FILE && s.tmp.empty())) {
            return false;
         }
         break;
      case VMENCRYPTOR_COMMIT_VMSD:
         if (s.path.empty()) {
            return false;
         }
         break;
      case VMENCRYPTOR_COMMIT_SNAPCONFIG:
         if (uid <= 0 || uid > 0xffffffffLL) {
            return false;
         }
         s.uid = (uint32)uid;
         break;
      // The config, final and backup steps work from configPath, so they need nothing from the
      // entry beyond its kind.
      default:
         break;
      }
      // The live pointers stay null, which sends file and disk steps down their by-name routes in
      // RunSteps.
      out->steps.push_back(s);
   }
   return true;
}

VMEncryptorError VMEncryptorCommitRun(const char *configPath, KeyLocatorState *kl,
                                      VMEncryptorCommitRecord *rec, Dictionary *config,
                                      CryptoKey *oldKey, KeySafeUserRing *sealRing,
                                      KeySafeUserRing *userRing, Dictionary *backup)
{
   Dictionary *d = Dictionary_Create();
   Dict_SetLong(d, 1, "commit.version");
   Dict_SetLong(d, rec->current, "commit.current");
   Dict_SetLong(d, rec->target, "commit.target");
   // Entries are written below just where they differ from the reader's defaults (empty text, uid
   // 0, flag false), so a skipped one reads back unchanged.
   Dict_SetLong(d, (int32)rec->steps.size(), "commit.steps");
   for (size_t i = 0; i < rec->steps.size(); i++) {
      const VMEncryptorCommitStep &s = rec->steps[i];
      Dict_SetString(d, kKinds[s.kind], "commit.step%u.kind", (unsigned)i);
      if (!s.path.empty()) {
         Dict_SetString(d, s.path.c_str(), "commit.step%u.path", (unsigned)i);
      }
      if (!s.tmp.empty()) {
         Dict_SetString(d, s.tmp.c_str(), "commit.step%u.tmp", (unsigned)i);
      }
      if (s.uid != 0) {
         Dict_SetInt64(d, s.uid, "commit.step%u.uid", (unsigned)i);
      }
      if (s.flag) {
         Dict_SetBool(d, TRUE, "commit.step%u.flag", (unsigned)i);
      }
      if (!s.key.empty()) {
         Dict_SetString(d, s.key.c_str(), "commit.step%u.key", (unsigned)i);
      }
   }
   VMEncryptorError e = VMENCRYPTOR_SUCCESS;
   // The caller has already stored the new key in config, so this copies the new key and not the
   // old one.
   char *text = Dict_GetString(config, NULL, "dataFileKey");
   if (text != NULL) {
      Dict_SetString(d, text, "dataFileKey");
      WipeFree(text);
   }
   text = Dict_GetString(config, NULL, "ancestorDataFileKeys");
   if (text != NULL) {
      Dict_SetString(d, text, "ancestorDataFileKeys");
      WipeFree(text);
   }
   if (oldKey != NULL) {
      size_t len = 0;
      if (CryptoKey_Export(oldKey, NULL, &text, &len) != CRYPTO_ERROR_SUCCESS) {
         e = VMENCRYPTOR_ERROR_CRYPTO;
      } else {
         Dict_SetString(d, text, "oldDataFileKey");
         Crypto_Free(text, len);
      }
   }
   std::string mid = VMEncryptorCommitPath(configPath, "-commit-mid");
   std::string fin = VMEncryptorCommitPath(configPath, "-commit-final");
   std::string recPath = VMEncryptorCommitPath(configPath, "-commit");
   /*
    * The configuration between the first and the last step holds the new key: it is
    * sealed as the record is, never written in the clear with a key in it.
    */
   if (e == 0 && (!Dictionary_Rekey(config, sealRing) || !Dictionary_Write(config, mid.c_str()))) {
      e = VMENCRYPTOR_ERROR_DICTIONARY;
   }
   if (e == 0) {
      // From here on the caller's dictionary itself holds the target state and is sealed for
      // userRing.
      VMEncryptorSetCryptoStateKey(config, rec->target);
      if (!Dictionary_Rekey(config, userRing) || !Dictionary_Write(config, fin.c_str())) {
         e = VMENCRYPTOR_ERROR_DICTIONARY;
      }
   }
   /* A backup that will hold a data-file key is sealed as the configuration is. */
   if (e == 0 && backup != NULL) {
      VMEncryptorSetCryptoStateKey(backup, rec->target);
      if ((rec->target != 0 && !Dictionary_Rekey(backup, userRing)) ||
          !Dictionary_Write(backup,
                            VMEncryptorCommitPath(configPath, "-commit-bak").c_str())) {
         e = VMENCRYPTOR_ERROR_DICTIONARY;
      }
   }
   /* The record comes last: where it exists, the prepared files are complete. */
   if (e == 0 && (!Dictionary_Rekey(d, sealRing) || !Dictionary_Write(d, recPath.c_str()))) {
      e = VMENCRYPTOR_ERROR_DICTIONARY;
   }
   if (e != 0) {
      Log("VERVC: could not write the commit record\n");
      // No file of the VM has been replaced yet, so dropping whatever was written ends the
      // attempt.
      RemoveRecord(configPath);
      Dictionary_Free(d);
      return e;
   }
   Rings r;
   e = RingsFromRecord(d, &r);
   Dictionary_Free(d);
   if (e == 0) {
      e = RunSteps(configPath, kl, sealRing, rec, r);
   }
   // On a failure the record stays, and Commit checks for it to decide whether the pending copies
   // must be kept.
   if (e == 0) {
      RemoveRecord(configPath);
   }
   return e;
}

VMEncryptorError VMEncryptorFinishCommit(const char *configPath, KeyLocatorState *kl,
                                         KeySafeUserRing *ring1, KeySafeUserRing *ring2)
{
   std::string recPath = VMEncryptorCommitPath(configPath, "-commit");
   if (!File_Exists(recPath.c_str())) {
      /* Prepared files without a record were never used: the commit had not begun. */
      File_Unlink(VMEncryptorCommitPath(configPath, "-commit-mid").c_str());
      File_Unlink(VMEncryptorCommitPath(configPath, "-commit-final").c_str());
      File_Unlink(VMEncryptorCommitPath(configPath, "-commit-bak").c_str());
      return VMENCRYPTOR_SUCCESS;
   }
   Log("VEFC: finishing the interrupted commit of \"%s\"\n", configPath);
   // Each ring is tried in turn, a null one too, and with a fresh dictionary each time so that a
   // failed attempt leaves nothing behind for the next.
   KeySafeUserRing *rings[] = {ring1, ring2};
   KeySafeUserRing *opener = NULL;
   Dictionary *d = NULL;
   for (KeySafeUserRing *ring : rings) {
      d = Dictionary_Create();
      if (Dictionary_LoadAndUnlock(d, recPath.c_str(), kl, ring, DICT_LEVEL_FILE)) {
         // Remembered because the snapshot steps need it: the middle configuration was sealed for
         // the same ring as the record.
         opener = ring;
         break;
      }
      Dictionary_Free(d);
      d = NULL;
   }
   if (d == NULL) {
      Log("VEFC: could not unlock the commit record \"%s\"\n", recPath.c_str());
      return VMENCRYPTOR_ERROR_UNLOCK;
   }
   VMEncryptorCommitRecord rec;
   // A malformed record is left where it is and none of its steps is run.
   if (!VMEncryptorCommitRecordFromDict(d, &rec)) {
      Log("VEFC: malformed commit record \"%s\"\n", recPath.c_str());
      Dictionary_Free(d);
      return VMENCRYPTOR_ERROR_UNRECOVERABLE;
   }
   Rings r;
   VMEncryptorError e = RingsFromRecord(d, &r);
   Dictionary_Free(d);
   if (e == 0) {
      // The list starts from step 0 again, since the record does not note how far the earlier run
      // got.
      e = RunSteps(configPath, kl, opener, &rec, r);
   }
   if (e == 0) {
      RemoveRecord(configPath);
      Log("VEFC: commit finished\n");
   } else {
      Log("VEFC: the commit could not be finished: %s\n", VMEncryptor_Err2String(e));
   }
   return e;
}
