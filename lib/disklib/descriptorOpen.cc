/*
 * Descriptor opening: decides what kind of file a path names and builds its Descriptor
 * (text, embedded text, legacy plain and device descriptors, images that describe
 * themselves), and writes back what each kind can store.
 */
#define ZV_SOURCE_FILE "lib/disklib/descriptorOpen"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diskCrypt.h"
#include "diskGeo.h"
#include "diskLibPending.h"
#include "file.h"
#include "log.h"
#include "posix.h"
#include "safeAlloc.h"
#include "str.h"
#include "util.h"
#include "vm_assert.h"

namespace {

const uint32 LEGACY_PROBE_LINES = 22;
const uint32 LEGACY_MAX_EXTENTS = 10000;
const size_t HTTP_PROBE_BYTES = 20480;

inline bool
IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

bool
IsMeaningful(const char *line)
{
   if (line[0] == '\0' || line[0] == '#') {
      return false;
   }
   for (const char *p = line; *p != '\0'; p++) {
      if (!IsBlank(*p) && *p != '\r' && *p != '\n') {
         return true;
      }
   }
   return false;
}

bool
StartsWith(const char *s, const char *prefix)
{
   return strncmp(s, prefix, strlen(prefix)) == 0;
}

/* "version=" followed by a decimal number. */
bool
IsVersionLine(const char *line)
{
   return StartsWith(line, "version=") && isdigit((unsigned char)line[8]);
}

/* The first 22 lines say which legacy form a file has, if any. */
int
LegacyForm(FILE *f)
{
   bool device = false, driveType = false;
   for (uint32 i = 0; i < LEGACY_PROBE_LINES; i++) {
      char *line = NULL;
      if (Util_ReadLine(f, &line, DESCRIPTOR_MAX_LINE, NULL) != UTIL_READLINE_LINE) {
         break;
      }
      device = device || StartsWith(line, "DEVICE");
      driveType = driveType || StartsWith(line, "DRIVETYPE");
      free(line);
   }
   if (device && !driveType) {
      return DESCRIPTOR_LEGACY_DEVICE;
   }
   if (driveType && !device) {
      return DESCRIPTOR_LEGACY_PLAIN;
   }
   return 0;
}

DiskLibError
LegacyFail(const char *reason, DiskLibError err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK))
{
   Log("DISKLIB-DSCPTR: Failed to parse in legacy mode : %s\n", reason);
   return err;
}

bool
ReadIntAfter(const char *line, const char *prefix, int32 *out)
{
   if (!StartsWith(line, prefix)) {
      return false;
   }
   const char *p = line + strlen(prefix);
   char *end;
   long v = strtol(p, &end, 10);
   if (end == p) {
      return false;
   }
   *out = (int32)v;
   return true;
}

/* Opens the first member of a self-describing image and asks it for its parameters. */
struct ImageBuilder {
   const DiskExtentInterface *ops;
   uint32 entryType;
   uint32 access;
   const char *textFormat;         /* NULL: the path itself */
   bool cidFromParams;
   DiskLibCreateType createType;
   const char *openFailed;
   const char *infoFailed;
   const char *notFirst;           /* NULL: members other than the first are not refused */
};

DiskLibError
BuildFromImage(Descriptor *desc, uint32 flags, const ImageBuilder &b, bool lock,
               DiskLinkExtentEntry **firstEntry)
{
   DiskLibError err;
   if (lock) {
      err = DescriptorLock(desc, flags);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
   }
   std::string text;
   if (b.textFormat == NULL) {
      text = desc->fileName;
   } else {
      char *t = Str_SafeAsprintf(NULL, b.textFormat, desc->fileName);
      text = t;
      free(t);
   }
   uint32 openFlags = lock ? flags & ~(uint32)DISKLIB_OPEN_LOCK : flags;
   if (b.ops->open == NULL) {
      Log(b.openFailed, desc->displayPath);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   }
   DiskExtent *extent = NULL;
   err = b.ops->open(openFlags, EXTENT_ACCESS_RW, text.c_str(), "", DISKLINK_EXTENT_AREA_SIZE,
                     0, 0, NULL, &extent);
   if (DiskLib_IsFailure(err)) {
      Log(b.openFailed, desc->displayPath);
      return err;
   }
   ExtentDescriptorParams *p = NULL;
   err = b.ops->getDescriptorParams != NULL ? b.ops->getDescriptorParams(extent, &p)
                                            : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   if (DiskLib_IsFailure(err)) {
      Log(b.infoFailed, desc->displayPath);
      b.ops->close(extent);
      return err;
   }
   if (b.notFirst != NULL && p->memberIndex != 0) {
      Log(b.notFirst, desc->displayPath);
      ExtentDescriptorParams_Free(p);
      b.ops->close(extent);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   SectorType length = MIN(p->capacity, p->memberSize != 0 ? p->memberSize : p->capacity);
   DescriptorAddExtent(desc, b.entryType, b.access, length,
                       b.textFormat == NULL ? NULL : text.c_str());
   for (uint32 i = 1; i < p->numMembers; i++) {
      DescriptorAddExtent(desc, b.entryType, b.access, 0, NULL);
   }
   DiskLinkExtentEntry *le = DescriptorLinkEntry(extent, b.access, length, NULL, NULL);
   desc->cid = b.cidFromParams ? p->cid : 0;
   desc->createType = b.createType;
   if (p->hwVersion != 0) {
      DDB_Set(desc->ddb, "virtualHWVersion", "%u", p->hwVersion);
   }
   if (p->toolsVersion != 0) {
      DDB_Set(desc->ddb, "toolsVersion", "%u", p->toolsVersion);
   }
   char *adapter = DiskLib_AdapterTypeToString(p->adapterType);
   if (adapter != NULL) {
      DDB_Set(desc->ddb, "adapterType", "%s", adapter);
      free(adapter);
   }
   if (p->hasParent) {
      desc->parentCID = p->u.parent.parentCID;
      free(desc->parentFileNameHint);
      desc->parentFileNameHint = p->u.parent.parentFileName != NULL
                                    ? Util_SafeStrdup(p->u.parent.parentFileName) : NULL;
   } else {
      desc->parentCID = DISKLINK_NO_PARENT_CID;
      DDB_Set(desc->ddb, "geometry.cylinders", "%u", p->u.geo.cylinders);
      DDB_Set(desc->ddb, "geometry.heads", "%u", p->u.geo.heads);
      DDB_Set(desc->ddb, "geometry.sectors", "%u", p->u.geo.sectors);
   }

   /* Legacy sparse split disks name their further members after the first. */
   SectorType sum = length;
   DiskLinkExtentEntry *tail = le;
   err = DISKLIBERR_SUCCESS;
   if (b.entryType == EXTENT_SPARSE) {
      for (uint32 i = 1; i < p->numMembers && DiskLib_IsSuccess(err); i++) {
         char *member = DiskLib_SplitMemberName(desc->fileName, i);
         char *t = Str_SafeAsprintf(NULL, " \"%s\" ", member);
         SectorType len = MIN(p->capacity - sum, p->memberSize);
         DescriptorExtentEntry *de = &desc->extents[i];
         de->length = len;
         de->text = Util_SafeStrdup(t);
         DiskExtent *m = NULL;
         err = b.ops->open(openFlags, EXTENT_ACCESS_RW, t, "", DISKLINK_EXTENT_AREA_SIZE, sum,
                           len, NULL, &m);
         if (DiskLib_IsSuccess(err)) {
            DescriptorLinkEntry(m, EXTENT_ACCESS_RW, len, &le, &tail);
            if (!(flags & DISKLIB_OPEN_NOIO)) {
               Log("DISKLIB-DSCPTR: Opened [%d]: %s (%#x)\n", (int)i, t, flags);
            }
            sum += len;
         }
         free(t);
         free(member);
      }
   }
   ExtentDescriptorParams_Free(p);
   if (DiskLib_IsFailure(err)) {
      DescriptorCloseEntries(le);
      return err;
   }
   *firstEntry = le;
   return DISKLIBERR_SUCCESS;
}

const ImageBuilder bigCOWBuilder = {
   &sparseExtentInterface, EXTENT_SPARSE, EXTENT_ACCESS_RW, " \"%s\" ", true,
   CREATETYPE_LEGACY_SPARSE,
   "DISKLIB-DSCPTR: : \"%s\" : Failed to open first BigCOWMember.\n",
   "DISKLIB-DSCPTR: : \"%s\" : Failed to open first BigCOWMember.\n",
   "DISKLIB-DSCPTR: : \"%s\" : This is not the first COWMember.\n",
};
const ImageBuilder vpcSparseBuilder = {
   &vpcSparseExtentInterface, EXTENT_VPCSPARSE, EXTENT_ACCESS_RW, " \"%s\" ", false,
   CREATETYPE_VPC_SPARSE,
   "DISKLIB-DSCPTR: : \"%s\" : Failed to open first VPC sparse member.\n",
   "DISKLIB-DSCPTR: : \"%s\" : Failed to get info on first VPC Sparse member.\n",
   "DISKLIB-DSCPTR: : \"%s\" : This is not the first VPC sparse member.\n",
};
const ImageBuilder vpcFlatBuilder = {
   &vpcFlatExtentInterface, EXTENT_VPCFLAT, EXTENT_ACCESS_RW, " \"%s\" ", false,
   CREATETYPE_VPC_FLAT,
   "DISKLIB-DSCPTR: : \"%s\" : Failed to open first VPC flat member.\n",
   "DISKLIB-DSCPTR: : \"%s\" : Failed to get info on first VPC flat member.\n",
   "DISKLIB-DSCPTR: : \"%s\" : This is not the first VPC flat member.\n",
};
const ImageBuilder nbdBuilder = {
   &nbdExtentInterface, EXTENT_NBD, EXTENT_ACCESS_RW, NULL, false, CREATETYPE_CUSTOM,
   "DISKLIB-DSCPTR: : \"%s\" : Failed to open NBD extent.\n",
   "DISKLIB-DSCPTR: : \"%s\" : Failed to get info on NBD extent.\n",
   NULL,
};
const ImageBuilder parallels2SparseBuilder = {
   &parallelsSparseExtentInterface, EXTENT_PARALLELS_SPARSE, EXTENT_ACCESS_RDONLY, " \"%s\" ",
   false, CREATETYPE_PARALLELS,
   "DISKLIB-DSCPTR: : \"%s\" : Failed to open 2x sparse Parallels member.\n",
   "DISKLIB-DSCPTR: : \"%s\" : Failed to get info on 2x sparse Parallels member.\n",
   "DISKLIB-DSCPTR: : \"%s\" : This is not the 2x sparse Parallels member.\n",
};

DiskLibError
OpenParallels2Flat(Descriptor *desc, uint32 flags, DiskLinkExtentEntry **firstEntry)
{
   DiskLibError err = DescriptorLock(desc, flags);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // The image is nothing but the disk's sectors, so the extent covers the whole file; a
   // length of 0 would leave a disk that the link refuses.
   struct stat st;
   if (Posix_Stat(desc->fileName, &st) != 0) {
      return DiskLib_MakeError(DISKLIBERR_SYSTEM, errno);
   }
   SectorType length = (SectorType)st.st_size / DISKLIB_SECTOR_SIZE;
   if (length == 0) {
      Log("DISKLIB-DSCPTR: : \"%s\" : Parallels 2.x Flat image holds no whole sector.\n",
          desc->displayPath);
      return DISKLIBERR_INVALIDDISK;
   }
   char *text = Str_SafeAsprintf(NULL, " \"%s\" 0", desc->fileName);
   DiskExtent *e = NULL;
   err = flatExtentInterface.open(flags & ~(uint32)DISKLIB_OPEN_LOCK, EXTENT_ACCESS_RW, text,
                                  "", DISKLINK_EXTENT_AREA_SIZE, 0, length, NULL, &e);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-DSCPTR: : \"%s\" : Failed to open Parallels 2.x Flat extent.\n",
          desc->displayPath);
      free(text);
      return err;
   }
   DescriptorAddExtent(desc, EXTENT_FLAT, EXTENT_ACCESS_RW, 0, text);
   free(text);
   DiskLinkExtentEntry *le = DescriptorLinkEntry(e, EXTENT_ACCESS_RW, length, NULL, NULL);
   desc->cid = 0;
   desc->parentCID = DISKLINK_NO_PARENT_CID;
   desc->createType = CREATETYPE_PARALLELS;
   DDB_Set(desc->ddb, "virtualHWVersion", "1");
   DDB_Set(desc->ddb, "toolsVersion", "1");
   DDB_Set(desc->ddb, "adapterType", "buslogic");
   *firstEntry = le;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
HandleHttpDisk(Descriptor *desc, uint32 flags)
{
   if (!(flags & DISKLIB_OPEN_RDONLY)) {
      Log("DISKLIB-DSCPTR: Http disks should be opened in read-only mode.\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   AIOHandle *h = NULL;
   AIOMgrError aio = AIOMgr_Open(&h, desc->fileName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                                 diskLibMiscOptions.remoteAIOMgr);
   if (!AIOMGR_IsSuccess(aio)) {
      Log("DISKLIB-DSCPTR: DescriptorHandleHttpDisk: failed to open remote HTTP disk: %s (%d)\n",
          AIOMgr_Err2String(aio), (int)aio);
      return DiskLibErrorFromIOMgr(aio);
   }
   uint64 size = 0;
   DiskLibError err = DISKLIBERR_SUCCESS;
   aio = AIOMgr_GetSize(h, &size);
   if (!AIOMGR_IsSuccess(aio)) {
      Log("DISKLIB-DSCPTR: DescriptorHandleHttpDisk: failed to get size of remote HTTP disk: "
          "%s (%d)\n", AIOMgr_Err2String(aio), (int)aio);
      AIOMgr_Close(h);
      return DiskLibErrorFromIOMgr(aio);
   }
   size_t n = (size_t)MIN(size, (uint64)HTTP_PROBE_BYTES);
   std::vector<uint8> buf(n);
   struct iovec v = {buf.data(), n};
   aio = AIOMgr_Queue(h, &v, 1, FALSE, 0, n, NULL, NULL, NULL);
   if (!AIOMGR_IsSuccess(aio)) {
      Log("DISKLIB-DSCPTR: DescriptorHandleHttpDisk: failed to do HTTP read on remoted disk: "
          "%s (%d)\n", AIOMgr_Err2String(aio), (int)aio);
      err = DiskLibErrorFromIOMgr(aio);
   } else if (n == HTTP_PROBE_BYTES) {
      uint64 off = 0, len = 0;
      if (!SparseExtent_ProbeHeader(NULL, 0, buf.data(), &off, &len, NULL) || off == 0 ||
          off > n || len > n - off) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      } else {
         desc->embeddedOffset = off;
         desc->embeddedSize = len;
         desc->bytes = (uint8 *)Util_SafeMalloc(len + 1);
         memcpy(desc->bytes, buf.data() + off, len);
         desc->bytesLen = len;
      }
   } else {
      desc->embeddedOffset = 0;
      desc->embeddedSize = n;
      desc->bytes = (uint8 *)Util_SafeMalloc(n + 1);
      memcpy(desc->bytes, buf.data(), n);
      desc->bytesLen = n;
   }
   if (DiskLib_IsSuccess(err)) {
      desc->kind = DescriptorIsEncryptedBuffer(desc->bytes, desc->bytesLen)
                      ? DESCRIPTOR_ENCRYPTED : DESCRIPTOR_TEXT;
   }
   AIOMgr_Close(h);
   return err;
}

/* Looks inside a file that is neither a text descriptor nor a legacy one. */
DiskLibError
ProbeImage(Descriptor *desc, uint32 flags)
{
   AIOHandle *h = NULL;
   uint32 access = (DiskLibFileAccessFlags(flags) & ~(uint32)FILEIO_OPEN_SYNC) |
                   FILEIO_OPEN_ACCESS_READ;
   access &= ~(uint32)FILEIO_OPEN_LOCK;
   AIOMgrError aio = AIOMgr_Open(&h, desc->fileName, access, FILEIO_OPEN, "Simple");
   if (!AIOMGR_IsSuccess(aio)) {
      return DiskLibErrorFromIOMgr(aio);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint64 off = 0, len = 0;
   if (SparseExtent_ProbeLegacyHeader(h, NULL, NULL)) {
      desc->kind = DESCRIPTOR_BIGCOW;
   } else if (SparseExtent_ProbeHeader(h, 0, NULL, &off, &len, NULL)) {
      if (off != 0) {
         desc->embeddedOffset = off;
         desc->embeddedSize = len;
         desc->kind = DescriptorIsEncryptedRegion(h, off, len) ? DESCRIPTOR_ENCRYPTED
                                                               : DESCRIPTOR_TEXT;
      } else {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      }
   } else if (VpcSparseExtentProbe(h)) {
      desc->kind = DESCRIPTOR_VPC_SPARSE;
   } else if (VpcFlatExtentProbe(h)) {
      desc->kind = DESCRIPTOR_VPC_FLAT;
   } else if (ParallelsSparseExtentProbeBundle(desc->fileName)) {
      desc->kind = DESCRIPTOR_PARALLELS3;
   } else if (ParallelsSparseExtentProbe(h)) {
      desc->kind = DESCRIPTOR_PARALLELS2_SPARSE;
   } else if (ParallelsSparseExtentProbeFlat(desc->fileName)) {
      desc->kind = DESCRIPTOR_PARALLELS2_FLAT;
   } else {
      uint64 size = 0;
      aio = AIOMgr_GetSize(h, &size);
      if (!AIOMGR_IsSuccess(aio)) {
         err = DiskLibErrorFromIOMgr(aio);
      } else if (size != 0 && DescriptorIsEncryptedRegion(h, 0, size)) {
         desc->kind = DESCRIPTOR_ENCRYPTED;
         desc->embeddedOffset = 0;
         desc->embeddedSize = size;
      } else {
         Log("DISKLIB-DSCPTR: \"%s\" is not a virtual disk.\n", desc->displayPath);
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      }
   }
   AIOMgr_Close(h);
   return err;
}

DiskLibError
ParseTextFile(Descriptor *desc, uint32 flags, KeySafeUserRing *ring,
              DiskLibEncryptionList **list, DiskLinkExtentEntry **firstEntry,
              DiskLibSectorCipher **cipher)
{
   FILE *f = DescriptorFopen(desc->fileName);
   if (f == NULL) {
      return DiskLibErrorFromErrno(errno);
   }
   if (fseeko(f, (off_t)desc->embeddedOffset, SEEK_SET) != 0) {
      int e = errno;
      fclose(f);
      return DiskLibErrorFromErrno(e);
   }
   DescriptorFileLineState st = {f, desc};
   DiskLibError err = DescriptorParse(DescriptorReadFileLine, &st, desc, flags, ring, list,
                                      firstEntry, cipher);
   fclose(f);
   return err;
}

} // namespace

char *
DiskLib_SplitMemberName(const char *path, uint32 index)
{
   std::string p(path);
   std::string suffix;
   if (p.size() >= 5 && strcasecmp(p.c_str() + p.size() - 5, ".REDO") == 0) {
      suffix = p.substr(p.size() - 5);
      p.resize(p.size() - 5);
   }
   size_t slash = p.rfind('/');
   size_t dot = p.rfind('.');
   std::string base = p, ext;
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      base = p.substr(0, dot);
      ext = p.substr(dot);
   }
   char num[16];
   Str_Sprintf(num, sizeof num, "%02u", index + 1);
   return Util_SafeStrdup((base + "-" + num + ext + suffix).c_str());
}

FILE *
DescriptorFopen(const char *path)
{
   for (unsigned attempt = 0; attempt < 5; attempt++) {
      FILE *f = Posix_Fopen(path, "r");
      if (f != NULL || errno != EBUSY) {
         return f;
      }
      Log("DISKLIB-DSCPTR: Descriptor file %s locked by other host (try %u)\n", path, attempt);
      sleep(1);
   }
   return NULL;
}

Bool
DescriptorIsLegacy(FILE *stream, int *form)
{
   rewind(stream);
   int f = LegacyForm(stream);
   if (form != NULL) {
      *form = f;
   }
   return f != 0;
}

Bool
DescriptorParseLegacyLine(const char *line, Bool wantFileName, char **perm, char **fileName,
                          int64 *first, int64 *second)
{
   const char *p = line;
   *perm = NULL;
   if (fileName != NULL) {
      *fileName = NULL;
   }
   while (IsBlank(*p)) {
      p++;
   }
   const char *w = p;
   while (*p != '\0' && !IsBlank(*p)) {
      p++;
   }
   if (p == w) {
      Log("DISKLIB-DSCPTR: Failed to parse descriptor line in legacy %s:%s\n", line,
          "Perm Line Error");
      return FALSE;
   }
   *perm = Util_SafeStrndup(w, (size_t)(p - w));
   if (wantFileName) {
      while (IsBlank(*p)) {
         p++;
      }
      const char *n;
      size_t len;
      if (*p == '"') {
         n = ++p;
         while (*p != '\0' && *p != '"') {
            p++;
         }
         if (*p != '"') {
            Log("DISKLIB-DSCPTR: Failed to parse descriptor line in legacy %s:%s\n", line,
                "FileName error");
            free(*perm);
            *perm = NULL;
            return FALSE;
         }
         len = (size_t)(p - n);
         p++;
      } else {
         n = p;
         while (*p != '\0' && !IsBlank(*p)) {
            p++;
         }
         len = (size_t)(p - n);
      }
      if (len == 0) {
         Log("DISKLIB-DSCPTR: Failed to parse descriptor line in legacy %s:%s\n", line,
             "FileName error");
         free(*perm);
         *perm = NULL;
         return FALSE;
      }
      *fileName = Util_SafeStrndup(n, len);
   }
   char *end;
   *first = strtoll(p, &end, 10);
   if (end == p) {
      Log("DISKLIB-DSCPTR: Failed to parse descriptor line in legacy %s:%s\n", line,
          "FirstSecond error");
      free(*perm);
      *perm = NULL;
      if (fileName != NULL) {
         free(*fileName);
         *fileName = NULL;
      }
      return FALSE;
   }
   p = end;
   /* A line with one number is refused: the second one has no default. */
   *second = strtoll(p, &end, 10);
   if (end == p) {
      Log("DISKLIB-DSCPTR: Failed to parse descriptor line in legacy %s:%s\n", line,
          "FirstSecond error");
      free(*perm);
      *perm = NULL;
      if (fileName != NULL) {
         free(*fileName);
         *fileName = NULL;
      }
      return FALSE;
   }
   return TRUE;
}

DiskLibError
DescriptorOpenLegacy(Descriptor *desc, uint32 flags, DiskLinkExtentEntry **firstEntry)
{
   FILE *f = Posix_Fopen(desc->fileName, "r");
   if (f == NULL) {
      return LegacyFail("Couldn't open file", DiskLibErrorFromErrno(errno));
   }
   int form = 0;
   DescriptorIsLegacy(f, &form);
   if (fseek(f, 0, SEEK_SET) != 0) {
      fclose(f);
      return LegacyFail("Couldn't seek", DiskLibErrorFromErrno(errno));
   }
   bool device = form == DESCRIPTOR_LEGACY_DEVICE;
   bool haveDriveType = false;
   std::string deviceName;
   SectorType deviceCapacity = 0;
   SectorType sum = 0;
   const char *reason = NULL;
   DiskLibError err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);

   for (;;) {
      char *line = NULL;
      if (Util_ReadLine(f, &line, DESCRIPTOR_MAX_LINE, NULL) != UTIL_READLINE_LINE) {
         break;
      }
      int32 v;
      if (ReadIntAfter(line, "#vm|VERSION ", &v)) {
         DDB_Set(desc->ddb, "virtualHWVersion", "%d", v);
      } else if (ReadIntAfter(line, "#vm|TOOLSVERSION ", &v)) {
         DDB_Set(desc->ddb, "toolsVersion", "%d", v);
      } else if (ReadIntAfter(line, "#vm|CAPACITY ", &v) || ReadIntAfter(line, "CAPACITY ", &v)) {
         if (v == 0) {
            reason = "Capacity of 0 sectors.";
         }
      } else if (!IsMeaningful(line)) {
         /* comments and empty lines */
      } else if (ReadIntAfter(line, "CYLINDERS ", &v)) {
         DDB_Set(desc->ddb, "geometry.cylinders", "%d", v);
      } else if (ReadIntAfter(line, "HEADS ", &v)) {
         DDB_Set(desc->ddb, "geometry.heads", "%d", v);
      } else if (ReadIntAfter(line, "SECTORS ", &v)) {
         DDB_Set(desc->ddb, "geometry.sectors", "%d", v);
      } else if (StartsWith(line, "DRIVETYPE")) {
         char type[17] = "";
         sscanf(line + 9, " %16s", type);
         DDB_Set(desc->ddb, "adapterType", "%s",
                 strcasecmp(type, "scsi") == 0 ? "buslogic" : "ide");
         haveDriveType = true;
      } else if (device && StartsWith(line, "DEVICE ")) {
         char name[257] = "";
         sscanf(line + 7, " %256s", name);
         if (strlen(name) > 64) {
            reason = "Extent name too long.";
         } else {
            deviceName = name;
            DiskGeometry geo, bios;
            Bool ide = FALSE;
            if (DiskLib_IsFailure(DevCreate_GetDeviceFacts(name, &deviceCapacity, &geo, &bios,
                                                           &ide))) {
               reason = "Couldn't get Device Facts";
            } else {
               DDB_Set(desc->ddb, "geometry.cylinders", "%u", geo.cylinders);
               DDB_Set(desc->ddb, "geometry.heads", "%u", geo.heads);
               DDB_Set(desc->ddb, "geometry.sectors", "%u", geo.sectors);
               DDB_Set(desc->ddb, "geometry.biosCylinders", "%u", bios.cylinders);
               DDB_Set(desc->ddb, "geometry.biosHeads", "%u", bios.heads);
               DDB_Set(desc->ddb, "geometry.biosSectors", "%u", bios.sectors);
               DDB_Set(desc->ddb, "adapterType", "%s", ide ? "ide" : "buslogic");
            }
         }
      } else if (device && deviceName.empty()) {
         reason = "Device not found.";
      } else {
         char *perm = NULL, *name = NULL;
         int64 a, b;
         if (!DescriptorParseLegacyLine(line, !device, &perm, device ? NULL : &name, &a, &b)) {
            reason = "Wrong format in descriptor line.";
         } else {
            uint32 access = 0;
            if (strcmp(perm, "RDONLY") == 0) {
               access = EXTENT_ACCESS_RDONLY;
            } else if (strcmp(perm, "ACCESS") == 0) {
               access = EXTENT_ACCESS_RW;
            } else if (device && strncmp(perm, "NO_ACCESS", 9) == 0) {
               access = EXTENT_ACCESS_NOACCESS;
            }
            if (access == 0) {
               reason = "Unknown permStr.";
            } else if (!device) {
               if (b <= 0 || a < 0 || (SectorType)a != sum) {
                  reason = "Bad format in descriptor line.";
               } else if (desc->numExtents >= LEGACY_MAX_EXTENTS) {
                  reason = "Too many extents.";
               } else {
                  char *t = Str_SafeAsprintf(NULL, "\"%s\" 0 ", name);
                  DescriptorAddExtent(desc, EXTENT_FLAT, access, (SectorType)b, t);
                  free(t);
                  sum += (SectorType)b;
               }
            } else if (a < 0 || b < a || (SectorType)a < sum) {
               reason = "Bad offset in descriptor line.";
            } else {
               if ((SectorType)a > sum) {
                  char *g = Str_SafeAsprintf(NULL, "\"%s\" %llu ", deviceName.c_str(),
                                             (unsigned long long)sum);
                  DescriptorAddExtent(desc, EXTENT_FLAT, EXTENT_ACCESS_NOACCESS,
                                      (SectorType)a - sum, g);
                  free(g);
               }
               char *t = Str_SafeAsprintf(NULL, "\"%s\" %llu ", deviceName.c_str(),
                                          (unsigned long long)a);
               DescriptorAddExtent(desc, EXTENT_FLAT, access, (SectorType)(b - a + 1), t);
               free(t);
               sum = (SectorType)b + 1;
            }
         }
         free(perm);
         free(name);
      }
      free(line);
      if (reason != NULL) {
         break;
      }
   }
   fclose(f);
   if (reason == NULL) {
      if (!device && !haveDriveType) {
         reason = "No driveType.";
      } else if (device && sum < deviceCapacity) {
         char *g = Str_SafeAsprintf(NULL, "\"%s\" %llu ", deviceName.c_str(),
                                    (unsigned long long)sum);
         DescriptorAddExtent(desc, EXTENT_FLAT, EXTENT_ACCESS_NOACCESS, deviceCapacity - sum, g);
         free(g);
      }
      if (reason == NULL && desc->numExtents == 0) {
         reason = "No extent.";
      }
   }
   if (reason != NULL) {
      return LegacyFail(reason, err);
   }
   desc->createType = device ? CREATETYPE_LEGACY_SAFE_RAW : CREATETYPE_LEGACY_PLAIN;
   desc->cid = 0;
   desc->parentCID = DISKLINK_NO_PARENT_CID;
   return DescriptorOpenExtents(desc, flags, NULL, firstEntry);
}

DiskLibError
DescriptorWriteLegacy(Descriptor *desc)
{
   FILE *f = Posix_Fopen(desc->fileName, "r");
   if (f == NULL) {
      return DiskLibErrorFromErrno(errno);
   }
   int form = 0;
   if (!DescriptorIsLegacy(f, &form)) {
      fclose(f);
      Log("DISKLIB-DSCPTR: \"%s\" no longer reads as a legacy descriptor.\n", desc->fileName);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   if (fseek(f, 0, SEEK_SET) != 0) {
      int e = errno;
      fclose(f);
      return DiskLibErrorFromErrno(e);
   }
   std::string out;
   for (;;) {
      char *line = NULL;
      if (Util_ReadLine(f, &line, DESCRIPTOR_MAX_LINE, NULL) != UTIL_READLINE_LINE) {
         break;
      }
      int32 v;
      if (!ReadIntAfter(line, "#vm|VERSION ", &v) && !ReadIntAfter(line, "#vm|TOOLSVERSION ", &v)) {
         out += line;
         out += "\n";
      }
      free(line);
   }
   fclose(f);
   char *hw = DDB_Get(desc->ddb, "virtualHWVersion");
   char *tools = DDB_Get(desc->ddb, "toolsVersion");
   if (hw != NULL) {
      out += std::string("#vm|VERSION ") + hw + "\n";
   }
   if (tools != NULL) {
      out += std::string("#vm|TOOLSVERSION ") + tools + "\n";
   }
   free(hw);
   free(tools);
   return DescriptorWriteText(desc->fileName, 0, 0, out.c_str(), out.size());
}

DiskLibError
DescriptorWriteParams(Descriptor *desc, DiskLinkExtentEntry *firstEntry)
{
   ExtentDescriptorParams p = {};
   int32 hw = 0, tools = 0, cyl = 0, heads = 0, sectors = 0;
   Bool haveHW = DDB_GetInt(desc->ddb, "virtualHWVersion", &hw);
   DDB_GetInt(desc->ddb, "toolsVersion", &tools);
   char *adapter = DDB_Get(desc->ddb, "adapterType");
   p.numMembers = desc->numExtents;
   p.cid = desc->cid;
   p.toolsVersion = (uint32)tools;
   p.hwVersion = (uint32)hw;
   p.adapterType = adapter != NULL ? DiskLib_AdapterTypeFromString(adapter) : (uint32)ADAPTER_NONE;
   free(adapter);
   if (p.adapterType == ADAPTER_NONE) {
      Log("DISKLIB-DSCPTR:Descriptor of \"%s\" has no valid adapter type.\n", desc->fileName);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   bool complete = haveHW;
   if (desc->parentFileNameHint != NULL && desc->parentFileNameHint[0] != '\0') {
      p.hasParent = TRUE;
      p.u.parent.parentCID = desc->parentCID;
      p.u.parent.parentFileName = desc->parentFileNameHint;
   } else {
      complete = complete && DDB_GetInt(desc->ddb, "geometry.cylinders", &cyl) &&
                 DDB_GetInt(desc->ddb, "geometry.heads", &heads) &&
                 DDB_GetInt(desc->ddb, "geometry.sectors", &sectors);
      p.u.geo.cylinders = (uint32)cyl;
      p.u.geo.heads = (uint32)heads;
      p.u.geo.sectors = (uint32)sectors;
   }
   if (!complete) {
      Warning("DISKLIB-DSCPTR:Attempt to write incomplete descriptor aborted.  Bad.\n");
      return DISKLIBERR_SUCCESS;
   }
   for (DiskLinkExtentEntry *e = firstEntry; e != NULL; e = e->next) {
      const DiskExtentInterface *ops = e->extent->ops;
      DiskLibError err = ops->setDescriptorParams != NULL
                            ? ops->setDescriptorParams(e->extent, &p)
                            : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-DSCPTR:SetLegacyInfo failed\n");
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DescriptorOpen(const char *path, Descriptor **out, uint32 flags, KeySafeUserRing *ring,
               DiskLibEncryptionList **list, DiskLinkExtentEntry **firstEntry,
               DiskLibSectorCipher **cipher)
{
   Descriptor *desc = DescriptorNew(path);
   DiskLibError err = DISKLIBERR_SUCCESS;
   DiskLinkExtentEntry *entries = NULL;

   if (cipher != NULL) {
      *cipher = NULL;
   }
   if (BlklstExtentProbe(path)) {
      desc->kind = DESCRIPTOR_BLKLST;
      Log("DISKLIB-DSCPTR: The block list protocol is not supported on this platform.\n");
      DescriptorFree(desc);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   }
   if (NbdExtentProbe(path)) {
      desc->kind = DESCRIPTOR_NBD;
   } else if (strncmp(path, "http://", 7) == 0) {
      err = HandleHttpDisk(desc, flags);
   } else {
      FILE *f = DescriptorFopen(path);
      if (f == NULL) {
         err = DiskLibErrorFromErrno(errno);
      } else {
         bool decided = false;
         for (;;) {
            char *line = NULL;
            if (Util_ReadLine(f, &line, DESCRIPTOR_MAX_LINE, NULL) != UTIL_READLINE_LINE) {
               break;
            }
            bool meaningful = IsMeaningful(line);
            if (meaningful && IsVersionLine(line)) {
               desc->kind = DESCRIPTOR_TEXT;
               decided = true;
            }
            free(line);
            if (meaningful) {
               break;
            }
         }
         if (!decided) {
            desc->kind = DescriptorIsLegacy(f, NULL) ? DESCRIPTOR_LEGACY : DESCRIPTOR_NOT_A_DISK;
         }
         fclose(f);
      }
      if (DiskLib_IsSuccess(err) && desc->kind == DESCRIPTOR_NOT_A_DISK) {
         err = ProbeImage(desc, flags);
      }
   }

   if (DiskLib_IsSuccess(err)) {
      switch (desc->kind) {
      case DESCRIPTOR_TEXT:
         if (desc->bytes != NULL) {
            err = DescriptorParseBuffer(desc->bytes, desc->bytesLen, desc, flags, ring, list,
                                        &entries, cipher);
            free(desc->bytes);
            desc->bytes = NULL;
            desc->bytesLen = 0;
         } else {
            err = ParseTextFile(desc, flags, ring, list, &entries, cipher);
         }
         break;
      case DESCRIPTOR_LEGACY:
         err = DescriptorOpenLegacy(desc, flags, &entries);
         break;
      case DESCRIPTOR_BIGCOW:
         err = BuildFromImage(desc, flags, bigCOWBuilder, true, &entries);
         break;
      case DESCRIPTOR_GRELT_LEGACY:
      case DESCRIPTOR_GRELT_LEGACY_SPARSE:
      case DESCRIPTOR_GRELT_LEGACY_RDM:
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
         break;
      case DESCRIPTOR_ENCRYPTED:
         err = DescriptorOpenEncrypted(desc, flags, ring, list, &entries, cipher);
         break;
      case DESCRIPTOR_VPC_SPARSE:
         err = BuildFromImage(desc, flags, vpcSparseBuilder, true, &entries);
         break;
      case DESCRIPTOR_VPC_FLAT:
         err = BuildFromImage(desc, flags, vpcFlatBuilder, true, &entries);
         break;
      case DESCRIPTOR_NBD:
         err = BuildFromImage(desc, flags, nbdBuilder, false, &entries);
         break;
      case DESCRIPTOR_PARALLELS2_SPARSE:
         err = BuildFromImage(desc, flags, parallels2SparseBuilder, true, &entries);
         break;
      case DESCRIPTOR_PARALLELS2_FLAT:
         err = OpenParallels2Flat(desc, flags, &entries);
         break;
      case DESCRIPTOR_PARALLELS3:
         err = DescriptorOpenParallels3(desc, flags, ring, list, &entries);
         break;
      default:
         NOT_REACHED();
      }
   }
   if (DiskLib_IsFailure(err)) {
      DescriptorFree(desc);
      return err;
   }
   *out = desc;
   *firstEntry = entries;
   return DISKLIBERR_SUCCESS;
}
