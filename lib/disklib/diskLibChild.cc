/*
 * Child (redo) disks: a new link that records the writes made on top of an open parent.
 * The child's files are made like a base disk's of its type, then linked to the parent:
 * parent name hint, content IDs, generation numbers and change tracking. A child that
 * cannot be linked is removed again.
 */
#define ZV_SOURCE_FILE "lib/disklib/diskLibChild"

#include "diskLibCreate.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "chain.h"
#include "cryptoKey.h"
#include "diskLibBlockTrack.h"
#include "ctk.h"
#include "diskLibCreateInt.h"
#include "diskLibDB.h"
#include "diskLibInt.h"
#include "diskLibPending.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

// Creating a child runs in two stages. DiskLib_CreateChild checks the request against the parent,
// settles cipher, adapter type and tracking mode, and has the builder for the type make the files.
// DiskLibPostCreateChild then opens the result by name, writes the parent hint, content IDs,
// generation IDs and tracking into it, and closes it. The second stage relies on the checks of the
// first, and if it fails it tries to remove the new files. The encryption parameters are shared by
// both stages, and their user ring opens the child again.
KeySafeUserRing *
RingOf(const DiskLibCreateParams *params)
{
   return params->encParams != NULL ? params->encParams->userRing : NULL;
}

/* Copies one database key from the parent to the child; failures are only logged. */
void
CopyKey(DiskHandle parent, DiskHandle child, const char *key)
{
   char *value = NULL;
   DiskLibError err = parent->chain->ops->dbGet(parent->chain, key, &value, FALSE);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   :Failed to DBGet parent id '%s': %s\n", key, DiskLib_Err2String(err));
      return;
   }
   // A successful read may still leave value NULL; the child then simply gets no such key.
   if (value != NULL) {
      err = child->chain->ops->dbSet(child->chain, key, value, FALSE);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LIB   :Failed to DBSet child id '%s': %s\n", key,
             DiskLib_Err2String(err));
      }
      free(value);
   }
}

/*
 * Gives the open child a copy of the parent's tracking file, recorded in the child's link,
 * so that the child goes on from the parent's state.
 */
DiskLibError
DeriveTracker(DiskHandle parent, DiskHandle child, const std::string &childPath)
{
   // The caller has checked that the parent has a tracker. The clone belongs to this function
   // until the child's handle takes it, so a failure to record its path must end it here.
   ChangeTracker *ct = NULL;
   uint32 terr = ChangeTracker_CloneTo(parent->changeTracker, childPath.c_str(), &ct);
   if (terr != 0) {
      return DiskLibErrorFromChangeTracker(terr);
   }
   std::string base = DiskLibBaseOf(ct->path != NULL ? ct->path : "");
   DiskLibError err = child->chain->ops->setChangeTrackPath(child->chain, 0, base.c_str());
   if (DiskLib_IsFailure(err)) {
      ChangeTracker_End(ct);
   } else {
      child->changeTracker = ct;
   }
   return err;
}

/*
 * A new key list holding the data key of every link of the parent's chain that has one,
 * under its key ID: the child's key safe carries them all, so that the child's ring opens
 * the whole chain. (A link opened without its key is left out; the child then needs a
 * ring that opens that link too.)
 */
DiskLibError
CollectChainKeys(DiskHandle parent, DiskLibEncryptionList **out)
{
   DiskChainInfo *ci = NULL;
   DiskLibError err = parent->chain->ops->getInfo(parent->chain, &ci);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // The list exists even if no link has a key, so on success the caller gets a list to free with
   // DiskLibFreeEncryptionList. On failure *out is not written.
   DiskLibEncryptionList *list = DiskLibAllocEncryptionList();
   for (uint32 i = 0; i < ci->numLinks; i++) {
      const DiskLinkInfo *li = ci->linkInfo[i];
      if (li->keyRecord != NULL) {
         DiskLibAddEncryptionKey(list, li->keyID, li->keyRecord);
      }
   }
   parent->chain->ops->freeInfo(ci);
   *out = list;
   return DISKLIBERR_SUCCESS;
}

/* Removes the files of a child that could not be opened for lack of descriptors. */
DiskLibError
RemoveChildByName(const DiskLibCreateParams *params, const char *childPath, SectorType capacity)
{
   if (params->createType == CREATETYPE_TWOGBMAX_SPARSE) {
      SectorType split = diskLibMiscOptions.sparseSplitSize;
      // Rounds up so that a partly filled last extent counts: a capacity of 10,000,000 with a
      // split size of 4,000,000 gives 3 extents. A capacity of 0 gives none, and only childPath is
      // unlinked.
      SectorType count = (capacity + split - 1) / split;
      for (SectorType i = 0; i < count; i++) {
         char *name = DiskLibExtentName(childPath, (int)i, "s");
         if (File_Unlink(name) != 0) {
            // errno has to be read straight after the unlink, before another call can change it. A
            // failed extent is logged and the loop goes on; only the result for childPath is
            // returned.
            DiskLibError e = DiskLibErrorFromErrno(errno);
            if (DISKLIB_ERROR_CLASS(e) == DISKLIBERR_FILENOTFOUND) {
               Log("DISKLIB-LIB   : Did not find file during clean-up '%s'.\n", name);
            } else {
               Log("DISKLIB-LIB   : Could not unlink '%s': %s.\n", name, DiskLib_Err2String(e));
            }
         }
         free(name);
      }
   } else {
      Log("DISKLIB-LIB   : Too many file errors occurred on non-2GB sparse file. Unlinking "
          "only %s.\n", childPath);
   }
   if (File_Unlink(childPath) != 0) {
      DiskLibError e = DiskLibErrorFromErrno(errno);
      Log("DISKLIB-LIB   : CreateChildUnlink failed: %s.\n", DiskLib_Err2String(e));
      return e;
   }
   return DISKLIBERR_SUCCESS;
}

} // namespace

extern "C" {

// Links the files just built to the parent. Each step runs only while err is still a success, so
// every path reaches the shared release, close and clean-up code at the end. The first error is
// the one returned.
DiskLibError
DiskLibPostCreateChild(DiskHandle parent, DiskLibCreateParams *params, const char *childPath)
{
   KeySafeUserRing *ring = RingOf(params);
   char *full = File_FullPath(childPath);
   // If no full path can be had, the name is used as given. The full form is needed below to
   // compare the child's directory with the parent's.
   std::string childFull = full != NULL ? full : childPath;
   free(full);

   DiskHandle child = NULL;
   DiskChainInfo *pci = NULL;
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_Open(childFull.c_str(), DISKLIB_OPEN_NOIO, ring, &child);
   if (DiskLib_IsSuccess(err)) {
      err = parent->chain->ops->getInfo(parent->chain, &pci);
   }
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_GetInfo(child, &info);
   }
   if (DiskLib_IsSuccess(err)) {
      const DiskLinkInfo *ptop = pci->linkInfo[0];
      const char *pname = ptop->descriptorFileName;
      std::string hint;
      // A parent named by an http URL has no local directory to compare, so its name becomes the
      // hint unchanged, and two version keys are copied from its database.
      if (strncmp(pname, "http://", 7) == 0) {
         CopyKey(parent, child, "virtualHWVersion");
         CopyKey(parent, child, "toolsVersion");
         hint = pname;
      } else {
         char *pfull = File_FullPath(pname);
         if (pfull == NULL) {
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
         } else {
            std::string pf = pfull;
            free(pfull);
            // With the child in /vms/a, a parent /vms/a/base.vmdk is recorded as base.vmdk, which
            // still fits if the directory is moved. A parent in /vms/b is recorded by its full
            // path.
            bool sameDir =
               File_IsSameFile(DiskLibDirOf(childFull).c_str(), DiskLibDirOf(pf).c_str());
            hint = sameDir ? DiskLibBaseOf(pf) : pf;
         }
      }
      if (DiskLib_IsSuccess(err)) {
         // info owns its hint string, so the old one is freed and the new one is a heap copy that
         // DiskLib_FreeInfo can release.
         free(info->parentFileNameHint);
         info->parentFileNameHint = Util_SafeStrdup(hint.c_str());
         // A new child holds no writes yet, so it starts with the parent's content ID. parentCID
         // records which parent content the child was made on. Both reach the disk only with
         // DiskLib_SetInfo below.
         info->cid = ptop->cid;
         info->parentCID = ptop->cid;
         info->createType = params->createType;
      }
   }
   if (DiskLib_IsSuccess(err) && params->genLink) {
      uint32 parentGen = 0;
      // Searches from the top link down and takes the ID of the first link with a generation file.
      // DiskLib_CreateChild has already made sure that exactly one link has one, otherwise
      // parentGen would stay 0.
      for (uint32 i = 0; i < pci->numLinks; i++) {
         if (pci->linkInfo[i]->genFileName != NULL) {
            parentGen = pci->linkInfo[i]->genOwnId;
            break;
         }
      }
      err = child->chain->ops->genSetIds(child->chain, 0, DiskLibNewContentID(), parentGen);
   }
   if (DiskLib_IsSuccess(err)) {
      switch (params->changeTracking) {
      case DISKLIB_CTK_NEW:
         // Block size 0 leaves the choice to the tracker, and TRUE refuses tracking that would
         // live in memory only and be lost when the child is closed below.
         err = DiskLib_BlockTrackEnable(child, 0, TRUE);
         break;
      case DISKLIB_CTK_FOLLOW:
      case DISKLIB_CTK_COPY:
         // A parent without a tracker is no error here: the child is then made without tracking,
         // even if COPY was asked for.
         if (parent->changeTracker != NULL) {
            err = DeriveTracker(parent, child, childFull);
         }
         break;
      default:
         break;
      }
   }
   if (DiskLib_IsSuccess(err)) {
      // The hint and content IDs are written after generation and tracking are set, so a failure
      // in those steps skips this write and the child is removed.
      err = DiskLib_SetInfo(child, info);
   }
   DiskLib_FreeInfo(info);
   if (pci != NULL) {
      parent->chain->ops->freeInfo(pci);
   }
   if (child != NULL) {
      // The child must be closed before the clean-up below deletes its files. A close error makes
      // the whole call fail, but never replaces an earlier error.
      DiskLibError cerr = DiskLib_Close(child);
      if (DiskLib_IsSuccess(err)) {
         err = cerr;
      }
   }

   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Encountered error in DiskLibPostCreateChild: %s.\n",
          DiskLib_Err2String(err));
      DiskLibError rerr;
      // With descriptors used up, removal has to work from file names alone. The extent count
      // comes from the parent's capacity, which the child was built with; if that cannot be read,
      // cap stays 0 and no extents are tried.
      if (DISKLIB_ERROR_CLASS(err) == DISKLIBERR_TOOMANYOPENFILES) {
         DiskLibInfo *pinfo = NULL;
         SectorType cap = 0;
         if (DiskLib_IsSuccess(DiskLib_GetInfo(parent, &pinfo))) {
            cap = pinfo->capacity;
         }
         DiskLib_FreeInfo(pinfo);
         rerr = RemoveChildByName(params, childFull.c_str(), cap);
      } else {
         rerr = DiskLib_Unlink(childFull.c_str(), ring);
      }
      // A failed clean-up is only logged, so the caller still learns why the child could not be
      // linked.
      if (DiskLib_IsFailure(rerr)) {
         Log("DISKLIB-LIB   : We could not clean-up the failed ChildCreate: %s.\n",
             DiskLib_Err2String(rerr));
      }
   }
   return err;
}

// Changes params as it goes: a missing cipher is filled in, adapterType is overwritten, and the
// encryption list is set for the builder and cleared again. Errors up to the builder leave through
// the fail label; after that DiskLibPostCreateChild decides the result.
DiskLibError
DiskLib_CreateChild(DiskHandle parent, DiskLibCreateParams *params, DiskLibProgressFunc progress,
                    void *progressData)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   DiskLibLogCreateParams(params, TRUE);

   // These are declared ahead of the first goto because C++ forbids jumping over an initialised
   // variable into its scope. The NULL values let the fail path run before either info was
   // fetched.
   DiskLibError err = DISKLIBERR_SUCCESS;
   DiskLibInfo *pinfo = NULL;
   DiskChainInfo *pci = NULL;
   bool encrypt = false;
   DiskLibCreateParams child;

   if (!DiskLibHandleIsValid(parent) || params == NULL) {
      Log("DISKLIB-LIB   : Invalid disk handle\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLibCreateType t = params->createType;
   // The range test comes first so that the type lookup is never asked about a value outside the
   // enumeration.
   if (t >= CREATETYPE_UNKNOWN || !DiskLibTypeIsValidChild(t)) {
      Log("DISKLIB-LIB   : Child type makes no sense (%d)\n", t);
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      goto fail;
   }
   encrypt = params->encParams != NULL && params->encParams->mode != 0;
   if (encrypt) {
      if (params->encParams->cipher == NULL) {
         /* The child's key is of the parent's kind when the parent has one. */
         DiskLibSectorCipher *pkey = NULL;
         // Failing to get the parent's key is not an error; the cipher then comes from the
         // configured default below, or AES-128 when none is set.
         if (DiskLib_IsSuccess(DiskLib_GetDataKey(parent, &pkey)) && pkey != NULL) {
            params->encParams->cipher = DiskLibSectorCipher_GetCipher(pkey);
         }
         DiskLibSectorCipher_Release(pkey);
      }
      if (params->encParams->cipher == NULL) {
         const CryptoCipher *c = NULL;
         CryptoError ce = CryptoCipher_FromString(
            diskLibMiscOptions.dataCipher != NULL ? diskLibMiscOptions.dataCipher : "AES-128",
            &c);
         if (ce != CRYPTO_ERROR_SUCCESS) {
            err = DiskLib_MakeError(DISKLIBERR_CRYPTO, ce);
            goto fail;
         }
         params->encParams->cipher = const_cast<CryptoCipher *>(c);
      }
      // An encrypted child needs a user ring with at least one key, so a missing or empty ring is
      // refused before any file is made.
      if (params->encParams->userRing == NULL ||
          KeySafeUserRing_IsEmpty(params->encParams->userRing)) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOKEY);
         goto fail;
      }
   }

   err = DiskLib_GetInfo(parent, &pinfo);
   if (DiskLib_IsFailure(err)) {
      goto fail;
   }
   if (!DiskLibTypeCanHaveChild(pinfo->createType)) {
      Log("DISKLIB-LIB   : Parent type makes no sense (%d)\n", pinfo->createType);
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      goto fail;
   }
   // The rule is one-sided: a legacy child needs a legacy parent, while a newer child type on a
   // legacy parent passes this test.
   if (DiskLibTypeIsLegacy(t) && !DiskLibTypeIsLegacy(pinfo->createType)) {
      Log("DISKLIB-LIB   : Invalid child type (%d)\n", t);
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      goto fail;
   }
   if (params->genLink) {
      err = parent->chain->ops->getInfo(parent->chain, &pci);
      if (DiskLib_IsFailure(err)) {
         goto fail;
      }
      uint32 gens = 0;
      for (uint32 i = 0; i < pci->numLinks; i++) {
         // Each comparison adds 0 or 1. Links with 0, 1, 0 generation files give 1 and pass; none
         // or two are refused. An incomplete chain is refused first, since its count could miss
         // links.
         gens += pci->linkInfo[i]->genFileName != NULL;
      }
      if (!pci->complete) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVGENCREATEOPENCHAIN);
         goto fail;
      }
      if (gens != 1) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVGENCREATE);
         goto fail;
      }
   }
   if (t == CREATETYPE_LEGACY_SPARSE) {
      char *name = NULL;
      // IDE is the fallback when the parent's database has no adapter type or an unknown one.
      // Other child types always get IDE, whatever the caller put in params.
      params->adapterType = ADAPTER_IDE;
      if (DiskLib_IsSuccess(parent->chain->ops->dbGet(parent->chain, "adapterType", &name,
                                                      FALSE)) && name != NULL) {
         uint32 a = DiskLib_AdapterTypeFromString(name);
         if (a != ADAPTER_NONE) {
            params->adapterType = a;
         }
      }
      free(name);
   } else {
      params->adapterType = ADAPTER_IDE;
   }
   // This test relies on DISKLIB_CTK_COPY being the highest supported mode, so a mode added after
   // it must be allowed here and handled in DiskLibPostCreateChild.
   if (params->changeTracking > DISKLIB_CTK_COPY) {
      Log("DISKLIB-LIB   : Requested change tracking type %d is not supported\n",
          params->changeTracking);
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      goto fail;
   }
   // FOLLOW is left out of this test, so it is accepted for child types that do not support
   // tracking.
   if ((params->changeTracking == DISKLIB_CTK_NEW || params->changeTracking == DISKLIB_CTK_COPY) &&
       !DiskLibTypeSupportsChangeTracking(t)) {
      Log("DISKLIB-LIB   : Change tracking not supported for disk type %d\n", t);
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      goto fail;
   }

   /* The child's own files: the parent's size and encoding, no progress of their own. */
   child = *params;
   // The size is set in the copy, so the caller's own size fields stay unchanged.
   child.size.capacity = pinfo->capacity;
   if (encrypt) {
      // The copy shares the encParams pointer, so a list stored through params is also seen by the
      // builder working on child.
      err = CollectChainKeys(parent, &params->encParams->encryptionList);
      if (DiskLib_IsFailure(err)) {
         goto fail;
      }
   }
   switch (t) {
   case CREATETYPE_MONOLITHIC_SPARSE:
   case CREATETYPE_STREAM_OPTIMIZED:
   case CREATETYPE_LEGACY_SPARSE:
   case CREATETYPE_TWOGBMAX_SPARSE:
      if (params->fileName == NULL) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
         break;
      }
      if (t == CREATETYPE_LEGACY_SPARSE) {
         err = DiskLibCreateLegacy(&child, NULL, NULL, FALSE, pinfo->encodingRecorded,
                                   pinfo->encoding);
         break;
      }
      // A grain size of 0 means the caller chose none; monolithic and stream-optimized children
      // then get 128. Split children pass their value on as it is, 0 included.
      if (t != CREATETYPE_TWOGBMAX_SPARSE && child.u.sparse.grainSize == 0) {
         child.u.sparse.grainSize = 128;
      }
      err = t == CREATETYPE_MONOLITHIC_SPARSE
               ? DiskLibCreateMonoSparse(&child, pinfo->encodingRecorded, pinfo->encoding,
                                         NULL, NULL)
            : t == CREATETYPE_STREAM_OPTIMIZED
               ? DiskLibCreateStreamOptimized(&child, pinfo->encodingRecorded, pinfo->encoding,
                                              NULL, NULL)
               : DiskLibCreateSplitSparse(&child, pinfo->encodingRecorded, pinfo->encoding,
                                          NULL, NULL);
      break;
   case CREATETYPE_GRELT_SPARSE:
   case CREATETYPE_GRELT_FLAT_DELTA:
      err = DiskLibCreateGrelt(&child, pinfo->encodingRecorded, pinfo->encoding, NULL, NULL);
      break;
   default:
      /* Valid as children elsewhere, but this library has no builder for them. */
      Log("DISKLIB-LIB   : Child disks of type %d cannot be created.\n", t);
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      break;
   }
   // The key list is needed only while the builder runs. It is freed before err is tested, so a
   // failed build releases it too and no stale pointer stays in params.
   if (encrypt) {
      DiskLibFreeEncryptionList(params->encParams->encryptionList);
      params->encParams->encryptionList = NULL;
   }
   if (DiskLib_IsFailure(err)) {
      goto fail;
   }
   // A parent opened with NOIO may have no tracker attached, and the next stage clones only from
   // an attached one. Resuming is an attempt: a failure is logged and the child is still created.
   // It uses a name from pinfo, so pinfo is freed afterwards.
   if ((parent->openFlags & DISKLIB_OPEN_NOIO) && params->changeTracking != DISKLIB_CTK_NONE &&
       parent->changeTracker == NULL) {
      DiskLibError terr = DiskLibResumeChangeTracking(parent, pinfo->linkFileNames[0],
                                                      DISKLIB_OPEN_RDONLY);
      if (DiskLib_IsFailure(terr)) {
         Log("DISKLIB-LIB   : Could not resume change tracking: %s.\n",
             DiskLib_Err2String(terr));
      }
   }
   DiskLib_FreeInfo(pinfo);
   if (pci != NULL) {
      parent->chain->ops->freeInfo(pci);
   }
   // Both info structures are released by now, so this returns directly; going through fail would
   // free them twice.
   return DiskLibPostCreateChild(parent, params, params->fileName);

fail:
   Log("DISKLIB-LIB   : Failed to create link: %s (%d)\n", DiskLib_Err2String(err), (int)err);
   DiskLib_FreeInfo(pinfo);
   if (pci != NULL) {
      parent->chain->ops->freeInfo(pci);
   }
   return err;
}

} // extern "C"
