/*
 * Whole-disk operations: copying sectors between two open disks, cloning an open disk
 * into a new one (the whole chain, or the top link as a new child of the same parent),
 * the create parameters of a clone, renaming a disk with all its files, and growing.
 */
#define ZV_SOURCE_FILE "lib/disklib/diskLibClone"

#include "diskLibCreate.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "chain.h"
#include "ctk.h"
#include "descriptor.h"
#include "diskGeo.h"
#include "diskLibCreateInt.h"
#include "diskLibDB.h"
#include "diskLibInt.h"
#include "file.h"
#include "fileIO.h"
#include "growBuf.h"
#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

/* A heap block aligned for unbuffered I/O, freed on scope exit. */
struct AlignedBuffer {
   void *p = nullptr;
   explicit AlignedBuffer(size_t bytes)
   {
      if (posix_memalign(&p, 4096, bytes != 0 ? bytes : 4096) != 0) {
         p = nullptr;
      }
      ASSERT_MEM_ALLOC(p);
   }
   ~AlignedBuffer() { free(p); }
   AlignedBuffer(const AlignedBuffer &) = delete;
   AlignedBuffer &operator=(const AlignedBuffer &) = delete;
};

struct ChainInfoHolder {
   DiskChainInfo *info = nullptr;
   ~ChainInfoHolder()
   {
      if (info != nullptr) {
         chainInterface.freeInfo(info);
      }
   }
};

std::string
DirOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

std::string
BaseOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string
Owned(char *s)
{
   std::string r = s != nullptr ? s : "";
   free(s);
   return r;
}

/* ---- moving files ---- */

struct FileMove {
   std::string from, to;
};

/* The error of the move that just failed, as the host reported it. */
DiskLibError
MoveError(int e)
{
   return DiskLibErrorFromErrno(e != 0 ? e : EIO);
}

/* Moves the files back, newest move first; what cannot go back is logged. */
void
UndoMoves(const std::vector<FileMove> &moves, size_t done)
{
   while (done > 0) {
      const FileMove &m = moves[--done];
      if (!File_Move(m.to.c_str(), m.from.c_str())) {
         Log("DISKLIB-LIB   : Could not move '%s' back to '%s'.\n", m.to.c_str(),
             m.from.c_str());
      }
   }
}

/*
 * Moves every file in order. A failed move puts the files already moved back under their
 * old names, so that the disk stays whole where it was, and reports the host's reason.
 */
DiskLibError
MoveAll(const std::vector<FileMove> &moves)
{
   for (size_t i = 0; i < moves.size(); i++) {
      errno = 0;
      if (!File_Move(moves[i].from.c_str(), moves[i].to.c_str())) {
         DiskLibError err = MoveError(errno);
         Log("DISKLIB-LIB   : Failed to replace '%s' : %d.\n", moves[i].from.c_str(), (int)err);
         /*
          * A move between file systems copies: what a failed copy left under the new name
          * (which was free before) goes, as long as the original is still there.
          */
         if (File_Exists(moves[i].from.c_str())) {
            File_UnlinkIfExists(moves[i].to.c_str());
         }
         UndoMoves(moves, i);
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* The text of an extent line after its keyword with its file name replaced. */
std::string
ReplaceExtentName(const char *text, const std::string &newBase)
{
   std::string t = text != nullptr ? text : "";
   std::string rest;
   if (!t.empty() && t[0] == '"') {
      size_t close = t.find('"', 1);
      rest = close == std::string::npos ? "" : t.substr(close + 1);
   } else {
      size_t space = t.find(' ');
      rest = space == std::string::npos ? "" : t.substr(space);
   }
   return "\"" + newBase + "\"" + rest;
}

/*
 * Rewrites a stand-alone text descriptor so that it names its extents (by index; an empty
 * name keeps the entry) and change-tracking file by their new names. The new text goes to
 * a temporary file that then replaces the descriptor, so a failure leaves the old text.
 */
DiskLibError
RewriteDescriptorNames(const std::string &path, const std::vector<std::string> &names,
                       const std::string &ctkName)
{
   Descriptor *d = DescriptorNew(path.c_str());
   FILE *f = DescriptorFopen(path.c_str());
   if (f == nullptr) {
      DiskLibError err = DiskLibErrorFromErrno(errno);
      DescriptorFree(d);
      return err;
   }
   DescriptorFileLineState st = {f, d};
   DiskLibError err = DescriptorParseText(DescriptorReadFileLine, &st, d);
   fclose(f);
   if (DiskLib_IsSuccess(err)) {
      d->kind = DESCRIPTOR_TEXT;
      for (uint32 i = 0; i < d->numExtents && i < names.size(); i++) {
         if (!names[i].empty() && d->extents[i].text != nullptr) {
            std::string t = ReplaceExtentName(d->extents[i].text, names[i]);
            free(d->extents[i].text);
            d->extents[i].text = Util_SafeStrdup(t.c_str());
         }
      }
      if (!ctkName.empty()) {
         free(d->changeTrackPath);
         d->changeTrackPath = Util_SafeStrdup(ctkName.c_str());
      }
      GrowBuf buf;
      GrowBuf_Init(&buf);
      err = DescriptorCompose(d, &buf);
      std::string tmp = path + (diskLibMiscOptions.tmpSuffix != nullptr
                                   ? diskLibMiscOptions.tmpSuffix : ".tmp");
      if (DiskLib_IsSuccess(err)) {
         FileIODescriptor fd;
         FileIO_ResetDescriptor(&fd);
         FileIOResult r = FileIO_Open(&fd, tmp.c_str(),
                                      FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                      FILEIO_OPEN_CREATE_EMPTY);
         if (r == FILEIO_SUCCESS) {
            r = FileIO_Write(&fd, GrowBuf_Get(&buf), GrowBuf_GetSize(&buf), NULL);
            if (r == FILEIO_SUCCESS && FileIO_Sync(&fd) != 0) {
               r = FILEIO_ERROR;
            }
            FileIO_Close(&fd);
         }
         if (r != FILEIO_SUCCESS) {
            err = DiskLibErrorFromFileIO(r);
         } else if (!File_Replace(path.c_str(), tmp.c_str())) {
            err = MoveError(errno);
         }
         if (DiskLib_IsFailure(err)) {
            File_UnlinkIfExists(tmp.c_str());
         }
      }
      GrowBuf_Destroy(&buf);
   }
   DescriptorFree(d);
   return err;
}

/* Rewrites the embedded descriptor of a single-file disk under its (new) name. */
DiskLibError
RewriteEmbeddedDescriptor(const std::string &path, const std::string &ctkName,
                          KeySafeUserRing *ring)
{
   DiskHandle h = NULL;
   DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK, ring, &h);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   if (!ctkName.empty()) {
      err = h->chain->ops->setChangeTrackPath(h->chain, 0, ctkName.c_str());
   }
   ChainInfoHolder ci;
   if (DiskLib_IsSuccess(err)) {
      err = h->chain->ops->getInfo(h->chain, &ci.info);
   }
   if (DiskLib_IsSuccess(err)) {
      DiskLinkInfo *top = ci.info->linkInfo[0];
      if (top->numExtents > 0) {
         free(top->extentInfo[0]->fileName);
         top->extentInfo[0]->fileName = Util_SafeStrdup(path.c_str());
      }
      err = h->chain->ops->setInfo(h->chain, ci.info);
   }
   DiskLibError cerr = DiskLib_Close(h);
   return DiskLib_IsFailure(err) ? err : cerr;
}

const char *
GreltTag(DiskLibCreateType t)
{
   switch (t) {
   case CREATETYPE_MONOLITHIC_FLAT:
   case CREATETYPE_GRELT: return "flat";
   case CREATETYPE_GRELT_SPARSE: return "delta";
   case CREATETYPE_GRELT_RDM: return "rdm";
   case CREATETYPE_GRELT_RDMP: return "rdmp";
   case CREATETYPE_GRELT_FLAT_DELTA: return "flatdelta";
   default: return nullptr;
   }
}

} // namespace

extern "C" {

DiskLibError
DiskLibCheckTargetsFree(uint32 count, const char *const *names)
{
   for (uint32 i = 0; i < count; i++) {
      if (names[i] != NULL && File_Exists(names[i])) {
         Log("DISKLIB-LIB   : File %s already exists.\n", names[i]);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_FILEEXISTS);
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_CopyData(DiskHandle source, DiskHandle target, SectorType start, SectorType count,
                 DiskLibProgressFunc progress, void *progressData)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(source) || !DiskLibHandleIsValid(target)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (count == 0) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibInfo *si = NULL, *ti = NULL;
   DiskLibError err = DiskLib_GetInfo(source, &si);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_GetInfo(target, &ti);
   }
   if (DiskLib_IsSuccess(err)) {
      /* Written so that a start near the top of the range cannot wrap. */
      if (start > si->capacity || count > si->capacity - start || start > ti->capacity ||
          count > ti->capacity - start) {
         Log("DISKLIB-LIB   : CopyData: End of copied region beyond source or dest size.\n");
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
   }
   DiskLib_FreeInfo(si);
   DiskLib_FreeInfo(ti);

   if (DiskLib_IsSuccess(err)) {
      SectorType chunk = defaultDiskLibMiscOptions.flatFillChunk;
      AlignedBuffer buf((size_t)(chunk * 512));
      SectorType whole = count / chunk;
      uint64 total = count * 512;
      for (SectorType i = 0; i < whole && DiskLib_IsSuccess(err); i++) {
         SectorType s = start + i * chunk;
         err = DiskLib_Read(source, s, chunk, buf.p, NULL, NULL);
         if (DiskLib_IsSuccess(err)) {
            err = DiskLib_Write(target, s, chunk, buf.p, NULL, NULL);
         }
         if (DiskLib_IsSuccess(err) && progress != NULL &&
             !progress(progressData, chunk * 512, total)) {
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED);
         }
      }
      SectorType rest = count % chunk;
      if (DiskLib_IsSuccess(err) && rest != 0) {
         SectorType s = start + whole * chunk;
         err = DiskLib_Read(source, s, rest, buf.p, NULL, NULL);
         if (DiskLib_IsSuccess(err)) {
            err = DiskLib_Write(target, s, rest, buf.p, NULL, NULL);
         }
      }
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : DiskLib_CopyData failed with %s.\n", DiskLib_Err2String(err));
   }
   return err;
}

DiskLibError
DiskLib_Rename(const char *path, const char *newPath, KeySafeUserRing *ring)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (path == NULL || newPath == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (File_Exists(newPath)) {
      Log("DISKLIB-LIB   : DiskLib_Rename(): The destination disk %s already exists.\n",
          newPath);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_FILEEXISTS);
   }

   DiskHandle h = NULL;
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK, ring, &h);
   ChainInfoHolder ci;
   if (DiskLib_IsSuccess(err)) {
      err = h->chain->ops->getInfo(h->chain, &ci.info);
      if (DiskLib_IsSuccess(err) && ci.info->numLinks != 1) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      DiskLib_Close(h);
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to replace '%s' : %d.\n", path, (int)err);
      return err;
   }

   const DiskLinkInfo *link = ci.info->linkInfo[0];
   std::string oldDesc = link->descriptorFileName;
   std::string newDesc = newPath;
   DiskLibCreateType type = link->createType;
   std::vector<FileMove> moves;
   std::vector<std::string> newNames(link->numExtents);
   enum { NO_REWRITE, REWRITE_TEXT, REWRITE_EMBEDDED } rewrite = NO_REWRITE;
   bool descriptorMoves = true;

   auto extentName = [&](uint32 i) -> std::string {
      const char *n = link->extentInfo[i]->fileName;
      return n != nullptr ? n : "";
   };
   switch (type) {
   case CREATETYPE_MONOLITHIC_SPARSE:
   case CREATETYPE_STREAM_OPTIMIZED:
      /* The descriptor lives inside the single file: moving the file moves both. */
      descriptorMoves = false;
      moves.push_back({oldDesc, newDesc});
      rewrite = link->descriptorEncrypted ? NO_REWRITE : REWRITE_EMBEDDED;
      break;
   case CREATETYPE_MONOLITHIC_FLAT:
   case CREATETYPE_GRELT:
   case CREATETYPE_GRELT_SPARSE:
   case CREATETYPE_GRELT_RDM:
   case CREATETYPE_GRELT_RDMP:
   case CREATETYPE_GRELT_FLAT_DELTA:
      if (link->numExtents > 0) {
         std::string n = Owned(DiskLibExtentName(newPath, -1, GreltTag(type)));
         moves.push_back({extentName(0), n});
         newNames[0] = BaseOf(n);
      }
      rewrite = REWRITE_TEXT;
      break;
   case CREATETYPE_LEGACY_SPARSE:
      descriptorMoves = false;
      for (uint32 i = 0; i < link->numExtents; i++) {
         moves.push_back({extentName(i), Owned(DiskLibLegacyExtentName(newPath, i))});
      }
      break;
   case CREATETYPE_TWOGBMAX_SPARSE:
   case CREATETYPE_TWOGBMAX_FLAT: {
      const char *tag = type == CREATETYPE_TWOGBMAX_SPARSE ? "s" : "f";
      for (uint32 i = 0; i < link->numExtents; i++) {
         std::string n = Owned(DiskLibExtentName(newPath, (int)i, tag));
         moves.push_back({extentName(i), n});
         newNames[i] = BaseOf(n);
      }
      rewrite = REWRITE_TEXT;
      break;
   }
   case CREATETYPE_PARTITIONED_DEVICE: {
      std::string oldPt = Owned(DiskLibExtentName(oldDesc.c_str(), -1, "pt"));
      std::string newPt = Owned(DiskLibExtentName(newPath, -1, "pt"));
      char *oldPtFull = File_FullPath(oldPt.c_str());
      std::string oldPtPath = Owned(oldPtFull);
      for (uint32 i = 0; i < link->numExtents; i++) {
         char *full = link->extentInfo[i]->fileName != NULL
                         ? File_FullPath(link->extentInfo[i]->fileName) : NULL;
         if (full != NULL && oldPtPath == full) {
            newNames[i] = BaseOf(newPt);
         }
         free(full);
      }
      moves.push_back({oldPt, newPt});
      rewrite = REWRITE_TEXT;
      break;
   }
   case CREATETYPE_CUSTOM:
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      break;
   default:
      break;
   }

   /* The change-tracking file follows the disk's name. */
   std::string ctkName;
   if (DiskLib_IsSuccess(err) && link->changeTrackPath != NULL) {
      std::string ctk = link->changeTrackPath;
      if (ctk[0] != '/') {
         ctk = DirOf(oldDesc) + "/" + ctk;
      }
      std::string newCtk = Owned(ChangeTracker_PathForDisk(newPath));
      moves.push_back({ctk, newCtk});
      ctkName = BaseOf(newCtk);
      if (rewrite == NO_REWRITE && descriptorMoves) {
         rewrite = REWRITE_TEXT;
      }
   }
   if (DiskLib_IsSuccess(err) && descriptorMoves) {
      /* Last: until the descriptor moves, the disk is whole under its old name. */
      moves.push_back({oldDesc, newDesc});
   }
   if (DiskLib_IsSuccess(err)) {
      std::vector<const char *> targets;
      for (const FileMove &m : moves) {
         targets.push_back(m.to.c_str());
      }
      err = DiskLibCheckTargetsFree((uint32)targets.size(), targets.data());
   }
   if (DiskLib_IsSuccess(err)) {
      err = MoveAll(moves);
   }
   if (DiskLib_IsSuccess(err) && rewrite != NO_REWRITE) {
      err = rewrite == REWRITE_TEXT ? RewriteDescriptorNames(newDesc, newNames, ctkName)
                                    : RewriteEmbeddedDescriptor(newDesc, ctkName, ring);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LIB   : Could not rewrite the descriptor of '%s': %s.\n", newPath,
             DiskLib_Err2String(err));
         UndoMoves(moves, moves.size());
      }
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to replace '%s' : %d.\n", path, (int)err);
   }
   return err;
}

} // extern "C"
