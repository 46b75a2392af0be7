/*
 * The disk database and the other non-data operations of open disks. Each validates
 * the handle and calls one chain operation; the typed accessors format and parse the
 * database's string values.
 */
#include "diskLibDB.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "chain.h"
#include "diskGeo.h"
#include "diskLibInt.h"
#include "keySafe.h"
#include "log.h"
#include "safeAlloc.h"
#include "uuid.h"
#include "vm_assert.h"

namespace {

/*
 * The disk-identifier prefix of every disk UUID: NAA type 6 followed by the registered
 * vendor number (24 bits), in the blank-separated form of the UUID text.
 */
const char kUUIDPrefix[] = "60 00 c2 9";

// Neither this nor DBSet checks the handle, so callers must have validated it or opened it
// themselves. strict goes to the chain unchanged: the public accessors pass TRUE, the library's
// own code FALSE. A success can still leave *value NULL, which callers have to test for.
DiskLibError
DBGet(DiskHandle h, const char *key, char **value, Bool strict)
{
   return h->chain->ops->dbGet(h->chain, key, value, strict);
}

DiskLibError
DBSet(DiskHandle h, const char *key, const char *value, Bool strict)
{
   return h->chain->ops->dbSet(h->chain, key, value, strict);
}

} // namespace

extern "C" {

DiskLibError
DiskLib_DBGet(DiskHandle h, const char *key, char **value)
{
   if (!DiskLibHandleIsValid(h) || value == NULL) {
      Log("DISKLIB-LIB   : DB: invalid handle\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (key == NULL) {
      Log("DISKLIB-LIB   : DB: incorrect query id = '%s'.\n", "(null)");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   return DBGet(h, key, value, TRUE);
}

// A NULL value is refused like a NULL key, so this call cannot be used to remove an entry.
DiskLibError
DiskLib_DBSet(DiskHandle h, const char *key, const char *value)
{
   if (!DiskLibHandleIsValid(h) || key == NULL || value == NULL) {
      // Any of the three arguments may be the bad one, so null pointers are replaced before they
      // reach %s.
      Log("DISKLIB-LIB   : DB: incorrect set operation '%s' = '%s'.\n",
          key != NULL ? key : "(null)", value != NULL ? value : "(null)");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   return DBSet(h, key, value, TRUE);
}

// An invalid handle gives NULL rather than an error code; DiskLibCopyDDB turns that into
// DISKLIBERR_INVAL.
char **
DiskLib_DBGetNames(DiskHandle h)
{
   return DiskLibHandleIsValid(h) ? h->chain->ops->dbGetNames(h->chain) : NULL;
}

// Stores the geometry as three decimal strings, under the BIOS keys when bios is set: 1024/255/63
// becomes "1024", "255" and "63". The keys are written one by one and the first failure ends the
// loop, so values written before it stay in the database.
DiskLibError
DiskLibSetGeometry(DiskHandle h, const DiskGeometry *geo, Bool bios)
{
   const char *const plain[] = {"geometry.cylinders", "geometry.heads", "geometry.sectors"};
   const char *const biosKeys[] = {"geometry.biosCylinders", "geometry.biosHeads",
                                   "geometry.biosSectors"};
   const uint32 values[] = {geo->cylinders, geo->heads, geo->sectors};
   for (int i = 0; i < 3; i++) {
      char text[16];
      snprintf(text, sizeof text, "%d", (int)values[i]);
      DiskLibError err = DBSet(h, bios ? biosKeys[i] : plain[i], text, FALSE);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// The return value carries two things: a failure code, or the answer as 0 or 1. Callers must rule
// out failure before reading it as a truth value. A disk without the entry counts as not thin.
DiskLibError
DiskLibIsThinProvisioned(DiskHandle h)
{
   char *value = NULL;
   DiskLibError err = DBGet(h, "thinProvisioned", &value, FALSE);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // Only a leading decimal 1 means thin: "1" gives TRUE, while "0" and "true" both parse to 0 and
   // give FALSE.
   Bool thin = value != NULL && strtol(value, NULL, 10) == 1;
   free(value);
   return thin;
}

// Copies the source's database entries to the target, except the two that belong to one disk
// alone: how it was provisioned and its UUID. Target entries that the source lacks are left as
// they are. After a failure no more entries are copied, but those already set remain.
DiskLibError
DiskLibCopyDDB(DiskHandle source, DiskHandle target)
{
   char **names = DiskLib_DBGetNames(source);
   if (names == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   // The loop runs to the end even after a failure, because every name still has to be freed
   // before the array.
   for (char **p = names; *p != NULL; p++) {
      if (DiskLib_IsSuccess(err) && strcasecmp(*p, "thinProvisioned") != 0 &&
          strcasecmp(*p, "uuid") != 0) {
         char *value = NULL;
         err = DBGet(source, *p, &value, FALSE);
         if (DiskLib_IsSuccess(err) && value != NULL) {
            err = DBSet(target, *p, value, FALSE);
         }
         free(value);
      }
      free(*p);
   }
   free(names);
   return err;
}

// Succeeds only when the entry exists and its text names a known adapter. adapterType may be NULL
// when the caller just wants that confirmed; on failure it is not written.
DiskLibError
DiskLib_GetAdapterType(DiskHandle h, uint32 *adapterType)
{
   char *value = NULL;
   DiskLibError err = DiskLib_DBGet(h, "adapterType", &value);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   if (value == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   uint32 t = DiskLib_AdapterTypeFromString(value);
   free(value);
   if (t == ADAPTER_NONE) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (adapterType != NULL) {
      *adapterType = t;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_UpdateContentID(DiskHandle h)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(h)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   return h->chain->ops->updateContentID(h->chain);
}

DiskLibError
DiskLib_SetIOMode(DiskHandle h, uint32 mode)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   // Modes 0 to 3 are accepted; 4 and above are refused before the chain sees them.
   if (!DiskLibHandleIsValid(h) || mode > 3) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   return h->chain->ops->setIOMode(h->chain, mode);
}

DiskLibError
DiskLib_GetFragmentation(DiskHandle h, uint32 *percent)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(h) || percent == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   return h->chain->ops->getFragmentation(h->chain, percent);
}

DiskLibError
DiskLib_Rekey(DiskHandle h, KeySafeUserRing *ring)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(h)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   // A NULL ring and an empty one are both reported as a missing key, not as a bad argument, so
   // the caller can tell them from an invalid handle.
   if (ring == NULL || KeySafeUserRing_IsEmpty(ring)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOKEY);
   }
   Log("DISKLIB-LIB   : Rekey chain %p.\n", (void *)h->chain);
   return h->chain->ops->rekey(h->chain, NULL, ring);
}

// The ring is handed to the chain as given, NULL or empty included; DiskLib_Rekey, by contrast,
// refuses both.
DiskLibError
DiskLib_ReencryptDescriptor(DiskHandle h, KeySafeUserRing *ring)
{
   if (!DiskLibHandleIsValid(h)) {
      Log("DISKLIB-LIB   : incorrect ReencryptDescriptor operation\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   return h->chain->ops->reencryptDescriptor(h->chain, ring);
}

char *
DiskLibGenerateUUID(void)
{
   char *text = UUID_CreateRandom();
   if (text == NULL || strlen(text) != UUID_TEXT_LEN) {
      NOT_IMPLEMENTED();
   }
   // The ten prefix characters replace the start of the random text without their terminator, so
   // the length stays the same and the rest stays random. For example, "ab cd ef 12 34..." becomes
   // "60 00 c2 92 34...": the fourth byte keeps its random low digit.
   memcpy(text, kUUIDPrefix, sizeof kUUIDPrefix - 1);
   return text;
}

// With uuid NULL a new one is generated. With replace FALSE an existing UUID is kept and the call
// still succeeds, so success does not mean that the given text was stored.
DiskLibError
DiskLib_SetUUID(const char *path, const char *uuid, Bool replace)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   // The text is checked before the disk is opened, so a bad one never touches the disk. The
   // prefix comparison is case-sensitive: "60 00 C2 9" is rejected.
   if (uuid != NULL) {
      uint8 bin[UUID_SIZE];
      if (strlen(uuid) != UUID_TEXT_LEN || strncmp(uuid, kUUIDPrefix, sizeof kUUIDPrefix - 1) ||
          !UUID_ConvertToBin(bin, uuid)) {
         Log("DISKLIB-LIB   : UUID is invalid\n");
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
   }
   DiskHandle h = NULL;
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_NOIO, NULL, &h);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   DiskLibInfo *info = NULL;
   err = DiskLib_GetInfo(h, &info);
   // A parent content ID of all ones marks a disk without a parent; any other value means a child,
   // which gets no UUID of its own here.
   if (DiskLib_IsSuccess(err) && info->parentCID != 0xFFFFFFFFu) {
      Log("DISKLIB-LIB   : UUID can be added to base disks only\n");
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (DiskLib_IsSuccess(err)) {
      char *old = NULL;
      err = DBGet(h, "uuid", &old, FALSE);
      if (DiskLib_IsSuccess(err) && (replace || old == NULL)) {
         char *text = uuid != NULL ? Util_SafeStrdup(uuid) : DiskLibGenerateUUID();
         err = DBSet(h, "uuid", text, FALSE);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-LIB   : Failed to set DDB.\n");
         }
         free(text);
      }
      free(old);
   }
   DiskLib_FreeInfo(info);
   // The disk is closed on every path after the open. A close failure is only logged, so err still
   // tells how the UUID change went.
   DiskLibError cerr = DiskLib_Close(h);
   if (DiskLib_IsFailure(cerr)) {
      Log("DISKLIB-LIB   : Failed to close disk '%s' after check: %s (%d).\n", path,
          DiskLib_Err2String(cerr), (int)cerr);
   }
   return err;
}

// Once the disk has been opened, *out is set even when the check itself returns an error, and the
// caller must free it. If the open fails, *out is left untouched.
DiskLibError
DiskLib_Check(const char *path, KeySafeUserRing *ring, DiskLibCheckResult **out)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (out == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskHandle h = NULL;
   // Checking changes nothing, hence the read-only open; DiskLib_Repair opens the disk without
   // that flag.
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY |
                                            DISKLIB_OPEN_LOCK, ring, &h);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   DiskLibCheckResult *r = (DiskLibCheckResult *)Util_SafeCalloc(1, sizeof *r);
   err = h->chain->ops->check(h->chain, 0, &r->problems);
   /* The verdict is the one repair will reach: any result it would refuse makes it so. */
   for (DiskChainCheckElement *e = r->problems; e != NULL; e = e->next) {
      // An element without results is no problem in itself, so a non-empty list does not by itself
      // set problemsFound.
      if (e->results != NULL) {
         r->problemsFound = TRUE;
      }
      for (DiskLinkCheckResult *l = e->results; l != NULL; l = l->next) {
         if (l->unrepairable) {
            r->cannotRepair = TRUE;
         }
      }
   }
   DiskLibError cerr = DiskLib_Close(h);
   if (DiskLib_IsFailure(cerr)) {
      Log("DISKLIB-LIB   : Failed to close disk '%s' after check: %s (%d).\n", path,
          DiskLib_Err2String(cerr), (int)cerr);
   }
   *out = r;
   return err;
}

// Takes the result of an earlier DiskLib_Check and passes its problem list to a newly opened
// chain. The result stays the caller's to free, whether or not the repair succeeds.
DiskLibError
DiskLib_Repair(const char *path, KeySafeUserRing *ring, DiskLibCheckResult *result)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   // Having nothing to repair counts as success and is decided before the disk is opened.
   if (result == NULL || result->problems == NULL || !result->problemsFound) {
      return DISKLIBERR_SUCCESS;
   }
   // One unrepairable result blocks the whole repair, so the disk is not left with just some of
   // its problems treated.
   if (result->cannotRepair) {
      Log("DISKLIB-LIB   : Can't repair unrepairable disk\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskHandle h = NULL;
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_NOIO, ring, &h);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   err = h->chain->ops->repair(h->chain, result->problems);
   DiskLibError cerr = DiskLib_Close(h);
   if (DiskLib_IsFailure(cerr)) {
      Log("DISKLIB-LIB   : Failed to close disk '%s' after repair : %s (%d).\n", path,
          DiskLib_Err2String(cerr), (int)cerr);
   }
   return err;
}

// Needs the library to be initialized: otherwise it returns DISKLIBERR_NOINIT and frees nothing. A
// NULL result is accepted.
DiskLibError
DiskLib_FreeCheckResult(DiskLibCheckResult *result)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (result != NULL) {
      // The disk was closed when the check ended, so the list is freed through the chain interface
      // table and not through an open chain. It must go before the record that points to it.
      chainInterface.freeCheckResults(result->problems);
      free(result);
   }
   return DISKLIBERR_SUCCESS;
}

} // extern "C"
