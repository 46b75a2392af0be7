/*
 * The flat extent: sectors stored one to one in a host file or device from a sector
 * offset on. Also creates the backing files of flat disks.
 */
#define ZV_SOURCE_FILE "lib/disklib/flatExtent"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "diskGeo.h"
#include "diskLibPending.h"
#include "escape.h"
#include "file.h"
#include "log.h"
#include "safeAlloc.h"
#include "str.h"
#include "vm_assert.h"

namespace {

struct FlatExtent {
   DiskExtent header;
   AIOHandle *handle;
   DiskLibSectorCipher *cipher;
   char *path;
   char *dir;
   SectorType length;
   SectorType firstSector;
   SectorType offset;
   uint64 fileSize;
   uint32 openFlags;
};

inline FlatExtent *
Flat(DiskExtent *e)
{
   return (FlatExtent *)e;
}

inline bool
IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

std::vector<std::string>
Words(const char *s)
{
   std::vector<std::string> words;
   const char *p = s;
   for (;;) {
      while (IsBlank(*p)) {
         p++;
      }
      if (*p == '\0') {
         break;
      }
      const char *w = p;
      while (*p != '\0' && !IsBlank(*p)) {
         p++;
      }
      size_t n = 0;
      char *u = (char *)Escape_Undo('|', w, (size_t)(p - w), &n);
      words.emplace_back(u != NULL ? std::string(u, n) : std::string(w, (size_t)(p - w)));
      free(u);
   }
   return words;
}

/* Name, offset, and the optional partition word of an extent text. */
const char *
ParseExtentLine(const char *text, std::string *name, SectorType *offset)
{
   std::vector<std::string> rest;
   const char *q1 = strchr(text, '"');
   if (q1 != NULL) {
      const char *q2 = strrchr(text, '"');
      if (q2 == q1) {
         return "Missing double-quote after file path";
      }
      *name = std::string(q1 + 1, (size_t)(q2 - q1 - 1));
      rest = Words(q2 + 1);
   } else {
      rest = Words(text);
      if (rest.empty()) {
         return "Missing file path";
      }
      *name = rest.front();
      rest.erase(rest.begin());
   }
   if (name->empty()) {
      return "Missing file path";
   }
   if (rest.empty()) {
      return "Missing offset";
   }
   const std::string &o = rest[0];
   char *end;
   errno = 0;
   unsigned long long v = strtoull(o.c_str(), &end, 10);
   if (o.empty() || *end != '\0' || errno != 0 || o[0] == '-') {
      return "Invalid offset";
   }
   *offset = v;
   if (rest.size() >= 2 && rest[1] == "partitionUUID" && rest.size() < 3) {
      return "Missing partition UUID";
   }
   return NULL;
}

/* The name as a descriptor line writes it: bare when it lies in dir; escaped or quoted. */
std::string
DescribeName(const char *path, const char *dir, bool allowEscape)
{
   char *pdir = NULL, *base = NULL;
   File_GetPathName(path, &pdir, &base);
   std::string name = (dir != NULL && pdir[0] != '\0' && strcmp(pdir, dir) == 0) ? base : path;
   free(pdir);
   free(base);
   if (allowEscape && name.find('\n') != std::string::npos) {
      int toEscape[256] = {};
      toEscape[(unsigned char)'|'] = 1;
      toEscape[(unsigned char)'\n'] = 1;
      toEscape[(unsigned char)'"'] = 1;
      toEscape[(unsigned char)' '] = 1;
      toEscape[(unsigned char)'\t'] = 1;
      size_t n = 0;
      char *esc = (char *)Escape_Do('|', toEscape, name.data(), name.size(), &n);
      std::string out(esc, n);
      free(esc);
      return out;
   }
   return "\"" + name + "\"";
}

const char *
ManagerFor(const char *path, uint32 openFlags)
{
   if (strncmp(path, "http://", 7) == 0) {
      return diskLibMiscOptions.remoteAIOMgr;
   }
   return (openFlags & DISKLIB_OPEN_BUFFERED) ? diskLibMiscOptions.bufferedAIOMgr
                                              : diskLibMiscOptions.unbufferedAIOMgr;
}

DiskLibError
FlatOpen(uint32 openFlags, uint32 access, const char *text, const char *dir,
         size_t linkAreaSize, SectorType firstSector, SectorType length,
         DiskLibSectorCipher *cipher, DiskExtent **out)
{
   std::string name;
   SectorType offset = 0;
   const char *reason = ParseExtentLine(text != NULL ? text : "", &name, &offset);
   if (reason != NULL) {
      Log("DISKLIB-FLAT  : FlatExtentParseExtentLine: %s\n", reason);
      Log("DISKLIB-FLAT  : \"%s\" : failed to %s (%d): %s.\n", text != NULL ? text : "",
          "parse", DISKLIBERR_INVALIDDISK, reason);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   std::string path = DiskExtentPath(dir, name);

   const char *mgr = ManagerFor(path.c_str(), openFlags);
   uint32 aioAccess = DiskLibFileAccessFlags(openFlags) | FILEIO_OPEN_ACCESS_READ;
   AIOHandle *h = NULL;
   DiskLibError err = DISKLIBERR_SUCCESS;
   AIOMgrError aio = AIOMgr_Open(&h, path.c_str(), aioAccess, FILEIO_OPEN, mgr);
   if (AIOMGR_ERROR_CLASS(aio) == AIOMGR_ERROR_INVAL) {
      Log("DISKLIB-FLAT  : aiomgr '%s' not registered\n", mgr);
      err = DiskLib_MakeError(DISKLIBERR_IOMGR, aio);
      reason = "aiomgr not registered";
   } else if (!AIOMGR_IsSuccess(aio) && strcasecmp(mgr, "Simple") != 0 &&
              !(AIOMGR_ERROR_CLASS(aio) == AIOMGR_ERROR_FILEIO &&
                ((aio >> 4) & 0xF) == FILEIO_NO_PERMISSION)) {
      Log("DISKLIB-FLAT  : Opening unbuffered failed; trying Simple\n");
      aio = AIOMgr_Open(&h, path.c_str(), aioAccess, FILEIO_OPEN, "Simple");
   }
   if (reason == NULL && !AIOMGR_IsSuccess(aio)) {
      err = DiskLib_MakeError(DISKLIBERR_IOMGR, aio);
      reason = "AIOMgr_Open failed";
   }

   uint64 fileSize = 0;
   if (reason == NULL) {
      if (DevCreate_IsBlockDevice(path.c_str())) {
         SectorType cap = 0;
         DiskGeometry geo, bios;
         Bool ide;
         err = DevCreate_GetDeviceFacts(path.c_str(), &cap, &geo, &bios, &ide);
         if (DiskLib_IsFailure(err)) {
            reason = "Couldn't get device facts";
         }
         fileSize = cap * 512;
      } else {
         aio = AIOMgr_GetSize(h, &fileSize);
         if (!AIOMGR_IsSuccess(aio)) {
            err = DiskLib_MakeError(DISKLIBERR_IOMGR, aio);
            reason = "Failed to get file size";
         }
      }
   }
   if (reason == NULL && fileSize != 0 &&
       (offset + length < offset || (offset + length) > fileSize / 512 ||
        (offset + length) * 512 > fileSize)) {
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      reason = "Size of extent in descriptor file larger than real size";
   }
   if (reason != NULL) {
      AIOMgr_Close(h);
      Log("DISKLIB-FLAT  : \"%s\" : failed to %s (%d): %s.\n", path.c_str(), "open", (int)err,
          reason);
      return err;
   }

   FlatExtent *f = (FlatExtent *)DiskExtent_Alloc(&flatExtentInterface, sizeof(FlatExtent),
                                                  linkAreaSize);
   f->handle = h;
   f->cipher = DiskLibSectorCipher_AddRef(cipher);
   f->path = Util_SafeStrdup(path.c_str());
   f->dir = Util_SafeStrdup(dir != NULL ? dir : "");
   f->length = length;
   f->firstSector = firstSector;
   f->offset = offset;
   f->fileSize = fileSize;
   f->openFlags = openFlags;
   *out = &f->header;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
FlatClose(DiskExtent *e)
{
   FlatExtent *f = Flat(e);
   AIOMgr_Close(f->handle);
   DiskLibSectorCipher_Release(f->cipher);
   free(f->path);
   free(f->dir);
   free(f);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
FlatRWv(DiskExtent *e, DiskChain *chain, IOVector *iov, DiskLinkIOToken *token)
{
   FlatExtent *f = Flat(e);
   DiskLinkSafeQueueRecord *rec = DiskLinkQueueRecord_New(token, iov->numBytes);
   DiskLibEncrypt_Queue(f->cipher, f->handle, iov->entries, iov->numEntries, !iov->read,
                        (f->offset + iov->startSector) * 512, iov->numBytes,
                        DiskLinkSafeQueueCB, rec, f->firstSector + iov->startSector);
   return DISKLIBERR_ASYNC;
}

DiskLibError
FlatValidateCreate(const DiskLibExtentCreateParam *p)
{
   return p->u.flat.create || p->u.flat.allocate != 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                                      : DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
}

DiskLibError
FlatSpaceForCreate(const DiskLibExtentCreateParam *p, DiskLibSpaceList **list, Bool *fits)
{
   if (DevCreate_IsBlockDevice(p->backingFile)) {
      *fits = TRUE;
      return DISKLIBERR_SUCCESS;
   }
   SectorType sectors;
   if (p->u.flat.allocate != 0) {
      sectors = 1;
   } else if (p->u.flat.create) {
      sectors = p->length;
   } else {
      int64 size = File_GetSize(p->backingFile);
      SectorType have = size > 0 ? (SectorType)size / 512 : 0;
      sectors = p->length > have ? p->length - have : 0;
   }
   DiskLibAddSpaceNeed(list, p->backingFile, sectors);
   *fits = File_SupportsFileSize(p->backingFile, p->length * 512);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
FlatDescribeCreate(const DiskLibExtentCreateParam *p, const char *dir, char **out)
{
   std::string s = "FLAT " + DescribeName(p->backingFile, dir, true) + " " +
                   std::to_string(p->u.flat.backingFileOffset) + "\n";
   *out = Util_SafeStrdup(s.c_str());
   return DISKLIBERR_SUCCESS;
}

char *
FlatDescribe(DiskExtent *e)
{
   FlatExtent *f = Flat(e);
   std::string s = DescribeName(f->path, f->dir, true) + " " + std::to_string(f->offset);
   return Util_SafeStrdup(s.c_str());
}

DiskLibError
FlatGetInfo(DiskExtent *e, DiskLibExtentInfo **out)
{
   FlatExtent *f = Flat(e);
   DiskLibExtentInfo *info = (DiskLibExtentInfo *)Util_SafeCalloc(1, sizeof *info);
   info->fileName = Util_SafeStrdup(f->path);
   info->capacity = f->length;
   info->fileSize = f->fileSize;
   info->type = EXTENT_FLAT;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
FlatSetFileName(DiskExtent *e, char **fileName)
{
   FlatExtent *f = Flat(e);
   char *copy = Util_SafeStrdup(*fileName);
   free(f->path);
   f->path = copy;
   return DISKLIBERR_SUCCESS;
}

Bool
FlatSync(DiskExtent *e)
{
   return AIOMgr_Wait(Flat(e)->handle, 0, 0);
}

DiskLibError
FlatIOMode(DiskExtent *e, uint32 mode)
{
   if (mode == 2) {
      AIOMgr_SetIOMode(Flat(e)->handle, FALSE);
   } else if (mode == 3) {
      AIOMgr_SetIOMode(Flat(e)->handle, TRUE);
   }
   return DISKLIBERR_SUCCESS;
}

} // namespace

extern "C" DiskLibError
FlatExtentCreate(const DiskLibExtentCreateParam *p, DiskLibSectorCipher *cipher,
                 SectorType firstSector, DiskLibProgress *progress)
{
   bool create = p->u.flat.create;
   AIOHandle *h = NULL;
   AIOMgrError aio = AIOMgr_Open(&h, p->backingFile,
                                 FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                 create ? FILEIO_OPEN_CREATE : FILEIO_OPEN, "Simple");
   if (!AIOMGR_IsSuccess(aio)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aio);
   }
   uint64 end = p->length * 512;
   uint64 pos = p->u.flat.backingFileOffset;
   DiskLibError err = DISKLIBERR_SUCCESS;
   bool device = DevCreate_IsBlockDevice(p->backingFile);
   bool write = true;

   if (!create) {
      if (device) {
         write = false;
      } else {
         uint64 size = 0;
         aio = AIOMgr_GetSize(h, &size);
         if (!AIOMGR_IsSuccess(aio)) {
            err = DiskLib_MakeError(DISKLIBERR_IOMGR, aio);
            write = false;
         } else if (size > end) {
            write = false;
            if (p->type == EXTENT_GRELT && size == end + 512) {
               aio = AIOMgr_SetSize(h, end);
               if (!AIOMGR_IsSuccess(aio)) {
                  err = DiskLib_MakeError(DISKLIBERR_IOMGR, aio);
               }
            } else if (p->type == EXTENT_GRELT) {
               Warning("DISKLIB-FLAT  : Create: unexpected size diff: %lld",
                       (long long)(size - end));
               err = DISKLIB_MAKE_ERROR(DISKLIBERR_IOMGR);
            }
         } else {
            /* Only what lies past the current end needs zeros: the data before it stays. */
            pos = MAX(pos, size);
         }
      }
   }

   if (write && DiskLib_IsSuccess(err)) {
      if (p->u.flat.allocate == FLAT_ON_DEMAND_ALLOCATE) {
         if (!p->u.flat.skipSizing && end >= 512 && end > pos) {
            pos = end - 512;
         } else {
            pos = end;
         }
      }
      uint64 chunk = MAX(diskLibMiscOptions.flatFillChunk, (uint64)1) * 512;
      void *big = NULL;
      if (chunk > DISKLIB_ZERO_BUFFER_SIZE) {
         big = Util_SafeCalloc(1, (size_t)chunk);
      }
      while (pos < end) {
         uint64 n = MIN(chunk, end - pos);
         struct iovec v = {big != NULL ? big : diskLibZeroBufferPtr, (size_t)n};
         aio = DiskLibEncrypt_Queue(cipher, h, &v, 1, TRUE, pos, n, NULL, NULL,
                                    pos / 512 + firstSector);
         if (!AIOMGR_IsSuccess(aio)) {
            err = DiskLib_MakeError(DISKLIBERR_IOMGR, aio);
            break;
         }
         pos += n;
         DiskLib_ProgressUpdate(progress, n);
         if (progress != NULL && progress->cancelled) {
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED);
            break;
         }
      }
      free(big);
   }
   AIOMgr_Close(h);
   if (DiskLib_IsFailure(err) && create) {
      File_Unlink(p->backingFile);
   }
   return err;
}

extern "C" DiskLibError
FlatCommonDescribeCreate(const DiskLibExtentCreateParam *p, const char *dir, char **out)
{
   std::string name = DescribeName(p->backingFile, dir, false);
   std::string s = p->type == EXTENT_GRELT
                      ? "GRELT " + name + "\n"
                      : "FLAT " + name + " " + std::to_string(p->u.flat.backingFileOffset) + "\n";
   *out = Util_SafeStrdup(s.c_str());
   return DISKLIBERR_SUCCESS;
}

extern "C" {

const DiskExtentInterface flatExtentInterface = {
   "flat",
   FlatOpen, FlatClose, DiskExtentMapAllHere, FlatRWv,
   FlatValidateCreate, FlatSpaceForCreate, FlatExtentCreate,
   FlatDescribeCreate, FlatDescribe, DiskExtentDefaultEmbeddedDescSector,
   FlatGetInfo, FlatSetFileName,
   DiskExtentDefaultFragmentation, DiskExtentDefaultDefragment, DiskExtentDefaultShrink,
   DiskExtentDefaultUsedSectors, DiskExtentDefaultCheck, DiskExtentDefaultRepair,
   DiskExtentDefaultFreeCheckResult, DiskExtentDefaultGetDescriptorParams,
   DiskExtentDefaultSetDescriptorParams,
   FlatSync, FlatIOMode, DiskExtentDefaultPeriodicFlush,
   DiskExtentDefaultInvalidate, DiskExtentDefaultAllocationMap,
};

} // extern "C"
