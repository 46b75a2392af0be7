/*
 * Creating base disks: the checks on a create request, the builders that turn each
 * create type into a link create request (extent names, split sizes), the free-space
 * check, and the stamping of the new disk (content IDs, UUID, geometry, adapter type).
 */
#include "diskLibCreate.h"
#include "diskLibBlockTrack.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "chain.h"
#include "devCreateInt.h"
#include "diskGeo.h"
#include "diskLibDB.h"
#include "diskLibPending.h"
#include "file.h"
#include "keySafe.h"
#include "diskLibCreateInt.h"
#include "log.h"
#include "safeAlloc.h"
#include "sparseExtentInt.h"
#include "unicodeTypes.h"
#include "vm_assert.h"


namespace {

// Base keeps any directory part and ext starts with its own dot or is empty, so base + ext always
// gives the full name back and a suffix can go between the two.
struct NameParts {
   std::string base, ext;
};

// Splits at the last dot of the file name. With redo set, a trailing ".REDO" counts as part of the
// extension together with the one before it: "d.vmdk.REDO" gives "d" and ".vmdk.REDO", while
// without redo it gives "d.vmdk" and ".REDO".
NameParts
SplitDiskName(const std::string &name, bool redo)
{
   size_t slash = name.rfind('/');
   size_t from = slash == std::string::npos ? 0 : slash + 1;
   size_t dot = name.rfind('.');
   // At least one character must stand between the last slash and ".REDO", which also keeps size()
   // - 6 from wrapping below zero. The search starts just left of the dot of ".REDO"; when no
   // earlier dot lies in the file name, as in "disk.REDO", the plain split stays.
   if (redo && name.size() >= 5 && name.compare(name.size() - 5, 5, ".REDO") == 0 &&
       name.size() - 5 > from) {
      size_t inner = name.rfind('.', name.size() - 6);
      if (inner != std::string::npos && inner >= from) {
         dot = inner;
      }
   }
   // A dot left of the last slash belongs to a directory: "/a.b/disk" has its dot at 2 and its
   // file name at 5, so the whole string becomes the base and the extension is empty.
   if (dot == std::string::npos || dot < from) {
      return {name, ""};
   }
   return {name.substr(0, dot), name.substr(dot)};
}

/* Extent descriptions with the names they own. */
struct ExtentList {
   std::vector<DiskLibExtentCreateParam> params;
   // These are the same pointers as the backingFile fields in params. The list frees them once in
   // its destructor, so it is handed around by reference; a copy would free each name a second
   // time.
   std::vector<char *> owned;

   ~ExtentList()
   {
      for (char *s : owned) {
         free(s);
      }
   }
   // Takes ownership of name, which must come from malloc since the destructor uses free. All
   // fields not set here start as zero, and the builders rely on that. The returned reference
   // points into the vector, so finish filling it in before the next Add, which may move the
   // elements.
   DiskLibExtentCreateParam &Add(char *name, uint32 type, SectorType length)
   {
      owned.push_back(name);
      DiskLibExtentCreateParam p;
      memset(&p, 0, sizeof p);
      p.backingFile = name;
      p.perm = EXTENT_ACCESS_RW;
      p.length = length;
      p.type = type;
      params.push_back(p);
      return params.back();
   }
};

// Cuts capacity into extents of split sectors, the last one taking the rest. With capacity
// 10000000 and split 4192256 the lengths are 4192256, 4192256 and 1615488, and with tag "s" and
// first 0 the names end in -s001, -s002 and -s003. Split must be above zero, as the loop ends only
// when nothing is left; a capacity of 0 adds no extent.
void
MakeSplit(ExtentList &list, SectorType capacity, const char *diskName, uint32 first,
          SectorType split, const char *tag, uint32 type)
{
   SectorType left = capacity;
   for (uint32 i = 0; left > 0; i++) {
      SectorType n = MIN(left, split);
      list.Add(DiskLibExtentName(diskName, (int)(first + i), tag), type, n);
      left -= n;
   }
}

const char *
AccessName(uint32 perm)
{
   switch (perm) {
   case EXTENT_ACCESS_RW: return "Read/Write";
   case EXTENT_ACCESS_RDONLY: return "Read Only";
   case EXTENT_ACCESS_NOACCESS: return "No Access";
   default: return "*INVALID*";
   }
}

// Turns a sector count into words for the log by dividing by 1024 until the value is below 1024 or
// the unit is PB. 8388608 sectors are 4294967296 bytes and give "4.0 GB"; 1 sector gives "512
// bytes", without a decimal.
std::string
SizeWords(uint64 sectors)
{
   static const char *const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
   double v = (double)sectors * 512;
   int u = 0;
   while (v >= 1024 && u < 5) {
      v /= 1024;
      u++;
   }
   char buf[64];
   snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
   return buf;
}

// Fills the parts of a link request that the builders share. The request borrows everything:
// extents points into the list's vector, so the list must outlive the request and take no further
// Add once this has run. The create type stays zero here, and the two device builders set it
// themselves afterwards.
DiskLinkCreateParams
Request(const DiskLibCreateParams *params, const char *descriptor, ExtentList &list,
        Bool encodingRecorded, int32 encoding)
{
   DiskLinkCreateParams r;
   memset(&r, 0, sizeof r);
   r.adapterType = params->adapterType;
   r.version = 1;
   r.genLink = params->genLink;
   r.encParams = params->encParams;
   r.descriptorFileName = const_cast<char *>(descriptor);
   r.numExtents = (uint32)list.params.size();
   r.encodingRecorded = encodingRecorded;
   r.encoding = encoding;
   r.extents = list.params.data();
   return r;
}

// Builds a disk of one sparse extent that carries the disk's own file name. No descriptor file
// name is passed; embeddedDescSize goes into the extent instead. Serves both the monolithic sparse
// and the stream optimized type.
DiskLibError
CreateSparse(DiskLibCreateParams *params, bool stream, Bool encRec, int32 enc,
             DiskLibProgressFunc pf, void *pd)
{
   ExtentList list;
   DiskLibExtentCreateParam &p =
      list.Add(Util_SafeStrdup(params->fileName), EXTENT_SPARSE, params->size.capacity);
   p.u.sparse.grainSize = params->u.sparse.grainSize;
   p.u.sparse.embeddedDescSize = diskLibMiscOptions.embeddedDescSize;
   p.u.sparse.sparseLegacyType = 1;
   p.u.sparse.streamOptimized = stream;
   // A stream optimized disk gets compression 1 whatever the caller asked for; otherwise the
   // caller's setting is used.
   p.u.sparse.compression = stream ? 1 : params->u.sparse.compression;
   DiskLinkCreateParams r = Request(params, NULL, list, encRec, enc);
   return DiskLibCreateLink(&r, pf, pd);
}

// Builds a legacy sparse disk as a row of files of at most 4192256 sectors, each with a header
// record that repeats the whole disk's size and geometry. DiskLibCreateInt passes root as TRUE;
// with FALSE the capacity is taken as it is and the geometry fields stay zero.
DiskLibError
CreateLegacy(DiskLibCreateParams *params, DiskLibProgressFunc pf, void *pd, Bool root,
             Bool encRec, int32 enc)
{
   uint32 adapter = params->adapterType;
   if (adapter != ADAPTER_IDE && adapter != ADAPTER_BUSLOGIC) {
      Log("DISKLIB-LIB   : Invalid adapter type (%d)\n", adapter);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   SectorType capacity = params->size.capacity;
   // The limits are in sectors of 512 bytes: 128 GB for IDE and 256 GB for BusLogic. Both are
   // below 2^32, so the casts to uint32 in the header records further down lose nothing.
   SectorType limit = adapter == ADAPTER_IDE ? 268435456ull : 536870912ull;
   if (capacity > limit) {
      Log("DISKLIB-LIB   : Too big a disk for legacy use (%llu)\n", (unsigned long long)capacity);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskGeometry geo = {};
   // For a root disk the capacity is replaced by what the legacy geometry can address, and the
   // file count and lengths below follow from that value. A usable size of 0 means the request is
   // too small to yield a geometry.
   if (root) {
      SectorType usable = 0;
      if (!DiskGeo_GetLegacyGeometry(adapter, capacity, &usable, &geo) || usable == 0) {
         Log("DISKLIB-LIB   : Disk is too small\n");
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      capacity = usable;
   }
   ExtentList list;
   SectorType left = capacity;
   // Rounds up, so the count equals the number of passes of the loop below. For 8388608 sectors it
   // is 3: two files of 4192256 and one of 4096.
   uint32 numDisks = (uint32)((capacity + 4192256 - 1) / 4192256);
   /* Every file carries its own legacy header; the records live until the link is made. */
   std::vector<SparseLegacyCreateInfo> headers(numDisks);
   for (uint32 i = 0; left > 0; i++) {
      SectorType n = MIN(left, (SectorType)4192256);
      DiskLibExtentCreateParam &p =
         list.Add(DiskLibLegacyExtentName(params->fileName, i), EXTENT_SPARSE, n);
      p.u.sparse.grainSize = 128;
      p.u.sparse.sparseLegacyType = 2;
      p.u.sparse.dynamicAllocGT = params->u.legacy.dynamicAllocGT;
      // The vector got its full size before the loop and never grows, so the address stored in
      // legacyMagic stays valid. Its elements start zeroed, which ends the driveType text that
      // memcpy copies without a terminator.
      SparseLegacyCreateInfo &li = headers[i];
      li.isRoot = root;
      memcpy(li.driveType, adapter == ADAPTER_IDE ? "ide" : "scsi",
             adapter == ADAPTER_IDE ? 3 : 4);
      li.cylinders = geo.cylinders;
      li.totalHeads = geo.heads;
      li.totalSectors = geo.sectors;
      li.totalCapacity = (uint32)capacity;
      li.diskNum = i;
      li.numDisks = numDisks;
      li.capacity = (uint32)n;
      p.u.sparse.legacyMagic = &li;
      left -= n;
   }
   DiskLinkCreateParams r = Request(params, NULL, list, encRec, enc);
   return DiskLibCreateLink(&r, pf, pd);
}

// Builds a disk of one extent next to a descriptor named after the disk. The create type picks
// both the extent type and the tag in the extent's file name; RDM and RDMP share an extent type
// and differ only in the tag. The two legacy types are refused before anything is built, and a
// type outside this family must not be passed.
DiskLibError
CreateGrelt(DiskLibCreateParams *params, Bool encRec, int32 enc, DiskLibProgressFunc pf,
            void *pd)
{
   DiskLibCreateType t = params->createType;
   if (t == CREATETYPE_GRELT_LEGACY || t == CREATETYPE_GRELT_LEGACY_SPARSE) {
      Warning("DISKLIB-LIB   :CreateGrelt: creation of legacy disks not supported\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   }
   ExtentList list;
   const char *tag = NULL;
   uint32 type = EXTENT_GRELT;
   switch (t) {
   case CREATETYPE_GRELT: tag = "flat"; type = EXTENT_GRELT; break;
   case CREATETYPE_GRELT_SPARSE: tag = "delta"; type = EXTENT_GRELT_SPARSE; break;
   case CREATETYPE_GRELT_RDM: tag = "rdm"; type = EXTENT_GRELT_RDM; break;
   case CREATETYPE_GRELT_RDMP: tag = "rdmp"; type = EXTENT_GRELT_RDM; break;
   case CREATETYPE_GRELT_FLAT_DELTA: tag = "flatdelta"; type = EXTENT_GRELT_FLATDELTA; break;
   case CREATETYPE_GRELT_RAW: type = EXTENT_GRELT_RAW; break;
   default: NOT_REACHED();
   }
   // The raw type has no tag: its extent is the device path itself, or an empty name when none was
   // given. The others get a file beside the disk, such as "d-flat.vmdk" for "d.vmdk".
   char *name = tag != NULL ? DiskLibExtentName(params->fileName, -1, tag)
                            : Util_SafeStrdup(params->u.grelt.devicePath != NULL
                                                 ? params->u.grelt.devicePath : "");
   DiskLibExtentCreateParam &p = list.Add(name, type, params->size.capacity);
   p.u.grelt.cowGran = params->u.grelt.granularity;
   // The sparse type takes only the granularity; its create, allocateOnDemand and devicePath
   // fields stay zero from Add.
   if (t != CREATETYPE_GRELT_SPARSE) {
      p.u.grelt.create = TRUE;
      p.u.grelt.allocateOnDemand = params->u.grelt.allocType == 1;
      p.u.grelt.devicePath = params->u.grelt.devicePath;
   }
   DiskLinkCreateParams r = Request(params, params->fileName, list, encRec, enc);
   return DiskLibCreateLink(&r, pf, pd);
}

// Builds a disk whose single flat extent is the host device, with size and bus type read from the
// device and not from the caller. The output capacity is set only once the checks have passed; the
// caller uses it for the geometry, and only after success.
DiskLibError
CreateFullDevice(DiskLibCreateParams *params, Bool encRec, int32 enc, DiskLibProgressFunc pf,
                 void *pd, SectorType *capacityOut)
{
   const char *dev = params->size.devicePath;
   if (dev == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   SectorType capacity = 0;
   DiskGeometry geo, bios;
   Bool ide = FALSE;
   DiskLibError err = DevCreate_GetDeviceFacts(dev, &capacity, &geo, &bios, &ide);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // The largest size accepted is 4294967295 sectors, one below 2 TB.
   if (capacity >= 4294967296ull) {
      Log("DISKLIB-LIB   : Full device disk too big (%llu, max: %llu)\n",
          (unsigned long long)capacity, 4294967296ull);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_RAWTOOBIG);
   }
   // An IDE device needs the IDE adapter and any other device needs one that is not IDE. Both
   // sides are reduced to true or false first, so all adapter types other than IDE count as equal
   // here.
   if ((params->adapterType == ADAPTER_IDE) != (ide != FALSE)) {
      Log("DISKLIB-LIB   : Mismatched adapter type (%d vs %d)\n", params->adapterType,
          ide ? ADAPTER_IDE : ADAPTER_LSILOGIC);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDEVICE);
   }
   ExtentList list;
   DiskLibExtentCreateParam &p = list.Add(Util_SafeStrdup(dev), EXTENT_FLAT, capacity);
   p.u.flat.allocate = FLAT_ON_DEMAND_ALLOCATE;
   DiskLinkCreateParams r = Request(params, params->fileName, list, encRec, enc);
   r.createType = CREATETYPE_FULL_DEVICE;
   *capacityOut = capacity;
   return DiskLibCreateLink(&r, pf, pd);
}

/* Writes the saved partition tables into a new file of their own; nothing is left on failure. */
DiskLibError
WritePartitionTableFile(const char *name, const void *tables, size_t bytes)
{
   AIOHandle *h = NULL;
   // When the open fails there is no unlink, because a file already under that name may not be
   // ours to delete.
   AIOMgrError aio = AIOMgr_Open(&h, name, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                 FILEIO_OPEN_CREATE_SAFE, "Simple");
   if (!AIOMGR_IsSuccess(aio)) {
      Log("DISKLIB-LIB   : Couldn't create partition table backing file `%s'.\n", name);
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aio);
   }
   void *buf = NULL;
   // Running out of memory here ends the process through Panic and is not returned as an error.
   if (posix_memalign(&buf, 4096, bytes) != 0 || buf == NULL) {
      Panic("MEM_ALLOC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
   }
   memcpy(buf, tables, bytes);
   struct iovec v = {buf, bytes};
   // The write starts at offset 0 and is followed by a sync, so success means that both went
   // through. The buffer is freed only after them.
   aio = AIOMgr_Queue(h, &v, 1, TRUE, 0, bytes, NULL, NULL, NULL);
   if (AIOMGR_IsSuccess(aio)) {
      aio = AIOMgr_Sync(h);
   }
   free(buf);
   AIOMgr_Close(h);
   if (!AIOMGR_IsSuccess(aio)) {
      DiskLibError err = DiskLib_MakeError(DISKLIBERR_IOMGR, aio);
      // The handle is closed by now, so the half-written file can be removed and a later attempt
      // finds the name free.
      File_Unlink(name);
      Log("DISKLIB-LIB   : Failed to write partition table: %s (%d)\n",
          DiskLib_Err2String(err), (int)err);
      return err;
   }
   return DISKLIBERR_SUCCESS;
}

/*
 * A disk over a host device of which only the selected partitions are visible: the others
 * read zeros and are hidden in a copy of the partition tables kept in the disk's own
 * partition-table file.
 */
DiskLibError
CreatePartitionedDevice(DiskLibCreateParams *params, Bool encRec, int32 enc,
                        DiskLibProgressFunc pf, void *pd, SectorType *capacityOut)
{
   // For this create type the size field holds a partition list, not a sector count. The capacity
   // comes from the list's device info and has the same limit as a full device disk.
   DevPartitionList *parts = params->size.partitions;
   if (parts == NULL || parts->info == NULL || parts->devicePath == NULL ||
       params->fileName == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   SectorType capacity = parts->info->capacity;
   if (capacity >= 4294967296ull) {
      Log("DISKLIB-LIB   : Partitioned device disk too big (%llu, max: %llu)\n",
          (unsigned long long)capacity, 4294967296ull);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_RAWTOOBIG);
   }
   if ((params->adapterType == ADAPTER_IDE) != (parts->info->isIDE != FALSE)) {
      Log("DISKLIB-LIB   : Mismatched adapter type (%d vs %d)\n", params->adapterType,
          parts->info->isIDE ? ADAPTER_IDE : ADAPTER_LSILOGIC);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDEVICE);
   }
   DevCreateRegion *regions = NULL;
   uint32 numRegions = 0;
   void *tables = NULL;
   size_t tableBytes = 0;
   DiskLibError err = DevCreateLayOut(parts, &regions, &numRegions, &tables, &tableBytes);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // One name serves two purposes: extents that show partition tables refer to it, and
   // WritePartitionTableFile creates the file under it. It is freed at the end, so each extent
   // gets its own copy.
   char *ptName = DiskLibExtentName(params->fileName, -1, "pt");
   ExtentList list;
   for (uint32 i = 0; i < numRegions; i++) {
      const DevCreateRegion &g = regions[i];
      if (g.kind == DEVCREATE_REGION_ZERO) {
         // A region that reads as zeros needs only a length, with no offset and no allocation
         // mode.
         list.Add(Util_SafeStrdup("*!?\\/@#$"), EXTENT_ZERO, g.length);
         continue;
      }
      const char *file = g.kind == DEVCREATE_REGION_DEVICE ? parts->devicePath : ptName;
      DiskLibExtentCreateParam &p = list.Add(Util_SafeStrdup(file), EXTENT_FLAT, g.length);
      // The offset counts within whichever file the region uses: the host device, or the table
      // file for a region that is not on the device.
      p.u.flat.backingFileOffset = g.offset;
      p.u.flat.allocate = FLAT_ON_DEMAND_ALLOCATE;
   }
   // The extent list has its own copies of names, offsets and lengths, so the regions can go
   // before the link is made.
   free(regions);
   /* The table file must exist before the link creation opens its extents. */
   err = WritePartitionTableFile(ptName, tables, tableBytes);
   free(tables);
   if (DiskLib_IsSuccess(err)) {
      DiskLinkCreateParams r = Request(params, params->fileName, list, encRec, enc);
      r.createType = CREATETYPE_PARTITIONED_DEVICE;
      err = DiskLibCreateLink(&r, pf, pd);
      if (DiskLib_IsFailure(err)) {
         // The table file was written by this call, so it is removed when the link fails. The
         // device's own data is left alone.
         File_Unlink(ptName);
      }
   }
   free(ptName);
   *capacityOut = capacity;
   return err;
}

/* Opens the new disk once and gives it its identity. */
DiskLibError
Stamp(DiskLibCreateParams *params, const char *diskName, SectorType capacity, bool thin)
{
   // Each step below runs only while err still reports success, so the first failure skips the
   // rest but still reaches the close. An encrypted disk can be opened only with a ring, hence the
   // user ring from the create parameters.
   DiskHandle h = NULL;
   DiskLibError err = DiskLib_Open(diskName, DISKLIB_OPEN_NOIO,
                                   params->encParams != NULL ? params->encParams->userRing
                                                             : NULL, &h);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // Tracking is switched on before the info is read, so the record written back by
   // DiskLib_SetInfo was fetched after that change.
   if (params->changeTracking == DISKLIB_CTK_NEW) {
      err = DiskLib_BlockTrackEnable(h, 0, TRUE);
   }
   DiskLibInfo *info = NULL;
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_GetInfo(h, &info);
   }
   if (DiskLib_IsSuccess(err)) {
      info->createType = params->createType;
      info->cid = DiskLibNewContentID();
      // All bits set is the content ID that means "no parent", as this is a base disk.
      info->parentCID = 0xFFFFFFFFu;
      DiskChainInfo *chainInfo = NULL;
      err = h->chain->ops->getInfo(h->chain, &chainInfo);
      if (DiskLib_IsSuccess(err)) {
         // A generation ID is written only when the first link has a generation file. The name is
         // tested before the chain info is freed, as it is gone afterwards.
         bool genLink = chainInfo->linkInfo[0]->genFileName != NULL;
         h->chain->ops->freeInfo(chainInfo);
         if (genLink) {
            err = h->chain->ops->genSetIds(h->chain, 0, DiskLibNewContentID(), 0);
         }
      }
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_SetInfo(h, info);
      }
      DiskLib_FreeInfo(info);
   }
   if (DiskLib_IsSuccess(err)) {
      char *uuid = DiskLibGenerateUUID();
      err = h->chain->ops->dbSet(h->chain, "uuid", uuid, FALSE);
      free(uuid);
   }
   DiskGeometry geo;
   // When no geometry can be worked out for this capacity the step is skipped without an error,
   // and the disk simply gets none stored here. This can matter for the types whose size comes
   // from a device, since DiskLibCreateInt does not test their geometry beforehand.
   if (DiskLib_IsSuccess(err) && DiskGeo_GetGeometry(params->adapterType, capacity, &geo)) {
      err = DiskLibSetGeometry(h, &geo, FALSE);
   }
   if (DiskLib_IsSuccess(err)) {
      char *name = DiskLib_AdapterTypeToString(params->adapterType);
      err = h->chain->ops->dbSet(h->chain, "adapterType", name, FALSE);
      free(name);
   }
   if (DiskLib_IsSuccess(err) && thin) {
      err = h->chain->ops->dbSet(h->chain, "thinProvisioned", "1", FALSE);
   }
   // The handle is closed on every path after a successful open. An earlier error wins over one
   // from the close, and a failed close is still reported when everything before it worked.
   DiskLibError cerr = DiskLib_Close(h);
   return DiskLib_IsFailure(err) ? err : cerr;
}

} // namespace

extern "C" {

// Puts "-", the tag and a number before the extension. Index counts from 0 but the name from 1, so
// "d.vmdk" with index 0 and tag "s" gives "d-s001.vmdk"; a negative index leaves the number out,
// giving "d-flat.vmdk" for tag "flat". The caller frees the result.
char *
DiskLibExtentName(const char *diskName, int index, const char *tag)
{
   NameParts n = SplitDiskName(diskName, false);
   char num[16] = "";
   if (index >= 0) {
      snprintf(num, sizeof num, "%03d", index + 1);
   }
   return Util_SafeStrdup((n.base + "-" + tag + num + n.ext).c_str());
}

// The first file keeps the disk's name, and later ones get a two-digit number counted from 1:
// index 1 of "d.vmdk" is "d-02.vmdk", and of "d.vmdk.REDO" it is "d-02.vmdk.REDO". The caller
// frees the result.
char *
DiskLibLegacyExtentName(const char *diskName, uint32 index)
{
   if (index == 0) {
      return Util_SafeStrdup(diskName);
   }
   NameParts n = SplitDiskName(diskName, true);
   char num[16];
   snprintf(num, sizeof num, "-%02u", index + 1);
   return Util_SafeStrdup((n.base + num + n.ext).c_str());
}

// Asks the chain layer which files the request would need and how large they are, then compares
// each with the free space where it would go. A request that does not fit the file system at all
// gets an error of its own, apart from one that merely lacks room.
DiskLibError
DiskLibCheckSpace(DiskLinkCreateParams *req)
{
   DiskLibSpaceList *list = NULL;
   Bool fits = TRUE;
   DiskLibError err = chainInterface.spaceForCreate(req, &list, &fits);
   if (DiskLib_IsFailure(err)) {
      DiskLibFreeSpaceList(list);
      return err;
   }
   if (list == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_TOOBIGFORFS);
   }
   if (fits) {
      for (DiskLibSpaceList *e = list; e != NULL; e = e->next) {
         int64 free_ = File_GetFreeSpace(e->fileName);
         // Free space is rounded down to whole sectors and must cover the file plus the reserve. A
         // file of 1000 sectors with a reserve of 200 needs 1200 sectors, or 614400 bytes; one
         // byte less counts as 1199 and fails. A negative result, where the free space could not
         // be read, is treated as no space.
         uint64 have = free_ > 0 ? (uint64)free_ / 512 : 0;
         if (free_ < 0 || have < e->sectors + diskLibMiscOptions.freeSpaceReserve) {
            Log("DISKLIB-LIB   : Not enough space for '%s': %llu sectors needed.\n",
                e->fileName, (unsigned long long)(e->sectors +
                                                  diskLibMiscOptions.freeSpaceReserve));
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOSPACE);
            break;
         }
      }
   } else {
      // A directory that does not exist also ends up here, so each path is looked at and the first
      // missing one turns the error into "no such file", which tells the user more. An empty
      // directory part is not looked up.
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_TOOBIGFORFS);
      for (DiskLibSpaceList *e = list; e != NULL; e = e->next) {
         char *dir = NULL;
         File_GetPathName(e->fileName, &dir, NULL);
         bool missing = dir != NULL && dir[0] != '\0' && !File_IsDirectory(dir);
         free(dir);
         if (missing) {
            err = DiskLibErrorFromErrno(ENOENT);
            break;
         }
      }
   }
   DiskLibFreeSpaceList(list);
   return err;
}

// The one way from the builders in this code to the chain layer: validate the extents, check the
// space, then create. Both checks come first so that a request they turn down fails before
// createLink is called.
DiskLibError
DiskLibCreateLink(DiskLinkCreateParams *req, DiskLibProgressFunc pf, void *pd)
{
   DiskLibError err = chainInterface.validateCustomExtents(req);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // Only the first extent's type decides. A disk that starts with a GRELT sparse extent skips the
   // space check, and so does a request without extents.
   if (req->numExtents != 0 && req->extents[0].type != EXTENT_GRELT_SPARSE) {
      err = DiskLibCheckSpace(req);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
   }
   return chainInterface.createLink(req, pf, pd);
}

// Runs before the request has been checked, so it has to cope with a NULL record, unknown types,
// and missing names and device paths, each of which gets a substitute text. Custom disks also have
// every extent listed one by one.
void
DiskLibLogCreateParams(const DiskLibCreateParams *params, Bool child)
{
   if (params == NULL) {
      return;
   }
   DiskLibCreateType t = params->createType;
   SectorType capacity = params->size.capacity;
   std::string extra;
   char buf[600];
   if (t == CREATETYPE_CUSTOM) {
      // For a custom disk the size field holds the number of extents, so the capacity is summed up
      // from their lengths.
      capacity = 0;
      for (uint32 i = 0; params->u.custom.extents != NULL && i < params->size.numExtents; i++) {
         const DiskLibExtentCreateParam *e = &params->u.custom.extents[i];
         capacity += e->length;
         Log("DiskLibExtentCreateParam: %p\n", (const void *)e);
         Log("----------------------------------\n");
         Log("backingFile: %s\n", e->backingFile != NULL ? e->backingFile : "(null)");
         Log("perm: %s\n", AccessName(e->perm));
         Log("length: %llu\n", (unsigned long long)e->length);
         bool grelt = e->type == EXTENT_GRELT || e->type == EXTENT_GRELT_LEGACY ||
                      e->type == EXTENT_GRELT_SPARSE ||
                      (e->type >= EXTENT_GRELT_RDM && e->type <= EXTENT_GRELT_LEGACY_RDM);
         Log("type: %s", e->type == EXTENT_SPARSE ? "SPARSE"
                         : e->type == EXTENT_FLAT ? "FLAT"
                         : grelt                  ? "GRELT"
                                                  : "*INVALID*");
         if (grelt && e->type != EXTENT_GRELT_LEGACY) {
            Log("create: %d\n", e->u.grelt.create);
            Log("allocateOnDemand: %d\n", e->u.grelt.allocateOnDemand);
            Log("cowGran: %d\n", e->u.grelt.cowGran);
            Log("devicePath: '%s'\n", e->u.grelt.devicePath != NULL ? e->u.grelt.devicePath : "");
         } else if (e->type == EXTENT_SPARSE) {
            Log("grainSize: %llu\n", (unsigned long long)e->u.sparse.grainSize);
            Log("embeddedDescSize: %llu\n", (unsigned long long)e->u.sparse.embeddedDescSize);
            uint32 k = e->u.sparse.sparseLegacyType;
            Log("sparseLegacyType: %s\n", k == 1 ? "NEW" : k == 2 ? "LEGACY" : "*INVALID*");
            Log("dynamicAllocGT: %s\n", e->u.sparse.dynamicAllocGT ? "TRUE" : "FALSE");
            Log("legacyMagic: (NULL)\n");
         } else if (e->type == EXTENT_FLAT) {
            Log("allocate: %s\n", DiskLib_AllocTypeName(e->u.flat.allocate));
            Log("create: %s\n", e->u.flat.create ? "TRUE" : "FALSE");
            Log("backingFileOffset: %llu\n", (unsigned long long)e->u.flat.backingFileOffset);
         }
      }
      snprintf(buf, sizeof buf, "numExtents=%d", (int)params->size.numExtents);
      extra = buf;
   } else if (t == CREATETYPE_MONOLITHIC_SPARSE || t == CREATETYPE_TWOGBMAX_SPARSE ||
              t == CREATETYPE_STREAM_OPTIMIZED) {
      snprintf(buf, sizeof buf, "grainSize=%llu", (unsigned long long)params->u.sparse.grainSize);
      extra = buf;
   } else if (t == CREATETYPE_MONOLITHIC_FLAT) {
      extra = std::string("allocateType=") + DiskLib_AllocTypeName(params->u.flat.allocType);
   } else if (t == CREATETYPE_LEGACY_SPARSE) {
      extra = std::string("dynamicAllocGT=") + (params->u.legacy.dynamicAllocGT ? "TRUE" : "FALSE");
   } else if (t == CREATETYPE_TWOGBMAX_FLAT) {
      extra = std::string("allocate=") + (params->u.split.allocate ? "TRUE" : "FALSE");
   } else if (t == CREATETYPE_FULL_DEVICE) {
      extra = std::string("device='") + (params->size.devicePath != NULL ? params->size.devicePath : "") + "'";
   } else if (t == CREATETYPE_GRELT || t == CREATETYPE_GRELT_SPARSE) {
      extra = "cowGran=" + std::to_string(params->u.grelt.granularity);
   } else if (t == CREATETYPE_GRELT_RDM || t == CREATETYPE_GRELT_RDMP || t == CREATETYPE_GRELT_RAW) {
      extra = std::string("devicePath='") +
              (params->u.grelt.devicePath != NULL ? params->u.grelt.devicePath : "") + "'";
   }
   // For these two types the size field holds a device path or a partition list, so the value read
   // from it above is no sector count and 0 is logged instead.
   if (t == CREATETYPE_FULL_DEVICE || t == CREATETYPE_PARTITIONED_DEVICE) {
      capacity = 0;
   }
   char *typeName = DiskLib_CreateTypeToString(t);
   const char *name = params->fileName != NULL ? params->fileName : "";
   bool compressed = ((t == CREATETYPE_MONOLITHIC_SPARSE || t == CREATETYPE_TWOGBMAX_SPARSE) &&
                      params->u.sparse.compression != 0) || t == CREATETYPE_STREAM_OPTIMIZED;
   bool encrypted = params->encParams != NULL && params->encParams->mode != 0;
   // A child is logged without capacity and adapter type; only the base disk form shows them.
   if (child) {
      Log("DISKLIB-LIB   : CREATE CHILD: \"%s\" -- %s %s%s%s%s\n", name,
          typeName != NULL ? typeName : "", params->genLink ? "with genLink " : "",
          compressed ? "COMPRESSED " : "", encrypted ? "ENCRYPTED " : "", extra.c_str());
   } else {
      char *adapter = DiskLib_AdapterTypeToString(params->adapterType);
      Log("DISKLIB-LIB   : CREATE: \"%s\" -- %s capacity=%llu (%s) adapter=%s %s%s%s%s\n",
          name, typeName != NULL ? typeName : "", (unsigned long long)capacity,
          SizeWords(capacity).c_str(), adapter != NULL ? adapter : "Invalid",
          params->genLink ? "with genLink " : "", compressed ? "COMPRESSED " : "",
          encrypted ? "ENCRYPTED " : "", extra.c_str());
      free(adapter);
   }
   free(typeName);
}

// Runs a create request from start to end: check it, prepare encryption, let the builder for its
// type make the link, then have Stamp give the new disk its identity. cloneTarget reaches only the
// flat types, as skipSizing. The record is not read-only: a missing cipher is filled in and stays
// set, and for the device-sized GRELT types the capacity is overwritten.
DiskLibError
DiskLibCreateInt(DiskLibCreateParams *params, Bool cloneTarget, Bool encRec, int32 enc,
                 DiskLibProgressFunc pf, void *pd)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   DiskLibLogCreateParams(params, FALSE);
   if (params == NULL) {
      Log("DISKLIB-LIB   : Invalid create param\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLibCreateType t = params->createType;
   if (t < 1 || t > 23) {
      Log("DISKLIB-LIB   : Invalid create type (%d)\n", t);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (t == CREATETYPE_LEGACY_PLAIN || t == CREATETYPE_LEGACY_SAFE_RAW) {
      Log("DISKLIB-LIB   : Unsupported create type (%d)\n", t);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (params->adapterType < 1 || params->adapterType > 4) {
      Log("DISKLIB-LIB   : Invalid adapter type (%d)\n", params->adapterType);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (params->changeTracking > DISKLIB_CTK_NEW) {
      Log("DISKLIB-LIB   : Requested change tracking type %d is not supported\n",
          params->changeTracking);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (params->changeTracking == DISKLIB_CTK_NEW && !DiskLibTypeSupportsChangeTracking(t)) {
      Log("DISKLIB-LIB   : Change tracking not supported for disk type %d\n", t);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   // Mode 0 counts as no encryption, even with a parameter record present.
   bool encrypt = params->encParams != NULL && params->encParams->mode != 0;
   if (encrypt) {
      if (params->encParams->cipher == NULL) {
         const CryptoCipher *c = NULL;
         CryptoError ce = CryptoCipher_FromString(
            diskLibMiscOptions.dataCipher != NULL ? diskLibMiscOptions.dataCipher : "AES-128",
            &c);
         if (ce != CRYPTO_ERROR_SUCCESS) {
            return DiskLib_MakeError(DISKLIBERR_CRYPTO, ce);
         }
         params->encParams->cipher = const_cast<CryptoCipher *>(c);
      }
      if (params->encParams->userRing == NULL ||
          KeySafeUserRing_IsEmpty(params->encParams->userRing)) {
         return DISKLIB_MAKE_ERROR(DISKLIBERR_NOKEY);
      }
      // The list lives only for this call. Every return after this point has to free it and clear
      // the pointer, as the size check below and the end of the function do; the checks that
      // return earlier come before it exists.
      params->encParams->encryptionList = DiskLibAllocEncryptionList();
   }
   switch (t) {
   case CREATETYPE_MONOLITHIC_SPARSE: case CREATETYPE_MONOLITHIC_FLAT:
   case CREATETYPE_LEGACY_SPARSE: case CREATETYPE_TWOGBMAX_SPARSE:
   case CREATETYPE_TWOGBMAX_FLAT: case CREATETYPE_GRELT: case CREATETYPE_GRELT_SPARSE:
   case CREATETYPE_GRELT_RDM: case CREATETYPE_GRELT_RDMP: case CREATETYPE_GRELT_RAW:
   case CREATETYPE_STREAM_OPTIMIZED: {
      DiskGeometry geo;
      // These types take their size from the device later on, so the caller's capacity is not
      // tested. For the others only the success of the geometry lookup counts; the geometry itself
      // is worked out again in Stamp.
      bool devSized = t == CREATETYPE_GRELT_RDM || t == CREATETYPE_GRELT_RDMP ||
                      t == CREATETYPE_GRELT_RAW;
      if (!devSized && (params->size.capacity == 0 ||
                        !DiskGeo_GetGeometry(params->adapterType, params->size.capacity, &geo))) {
         Log("DISKLIB-LIB   : Invalid disk size of %llu sectors specified\n",
             (unsigned long long)params->size.capacity);
         if (encrypt) {
            DiskLibFreeEncryptionList(params->encParams->encryptionList);
            params->encParams->encryptionList = NULL;
         }
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      break;
   }
   default:
      break;
   }

   DiskLibError err;
   std::string diskName = params->fileName != NULL ? params->fileName : "";
   // This copy is what Stamp derives the geometry from. Types that do not get their size from the
   // caller replace it below.
   SectorType capacity = params->size.capacity;
   bool thin = false;
   switch (t) {
   case CREATETYPE_CUSTOM: {
      DiskLinkCreateParams r;
      memset(&r, 0, sizeof r);
      r.adapterType = params->adapterType;
      r.version = 1;
      r.genLink = params->genLink;
      r.encParams = params->encParams;
      r.descriptorFileName = params->fileName;
      r.numExtents = params->size.numExtents;
      r.encodingRecorded = encRec;
      r.encoding = enc;
      r.extents = params->u.custom.extents;
      // The sum of the extent lengths stands in for the size: extents of 4192256 and 4096 sectors
      // make a disk of 4196352.
      capacity = 0;
      for (uint32 i = 0; r.extents != NULL && i < r.numExtents; i++) {
         capacity += r.extents[i].length;
      }
      // Without a descriptor name the disk is opened for stamping through its first extent's file.
      if (diskName.empty() && r.extents != NULL && r.numExtents > 0 &&
          r.extents[0].backingFile != NULL) {
         diskName = r.extents[0].backingFile;
      }
      err = DiskLibCreateLink(&r, pf, pd);
      break;
   }
   case CREATETYPE_MONOLITHIC_SPARSE:
   case CREATETYPE_STREAM_OPTIMIZED:
      err = CreateSparse(params, t == CREATETYPE_STREAM_OPTIMIZED, encRec, enc, pf, pd);
      break;
   case CREATETYPE_MONOLITHIC_FLAT: {
      ExtentList list;
      DiskLibExtentCreateParam &p =
         list.Add(DiskLibExtentName(params->fileName, -1, "flat"), EXTENT_FLAT, capacity);
      p.u.flat.create = TRUE;
      p.u.flat.allocate = params->u.flat.allocType;
      // A clone target passes its flag on to the extent here; a plain create passes FALSE.
      p.u.flat.skipSizing = cloneTarget;
      thin = params->u.flat.allocType == FLAT_ON_DEMAND_ALLOCATE;
      DiskLinkCreateParams r = Request(params, params->fileName, list, encRec, enc);
      err = DiskLibCreateLink(&r, pf, pd);
      break;
   }
   case CREATETYPE_LEGACY_SPARSE:
      err = CreateLegacy(params, pf, pd, TRUE, encRec, enc);
      break;
   case CREATETYPE_TWOGBMAX_SPARSE: {
      ExtentList list;
      MakeSplit(list, capacity, params->fileName, 0, diskLibMiscOptions.sparseSplitSize, "s",
                EXTENT_SPARSE);
      // Add has finished with the vector, so the shared sparse settings can now be filled in for
      // every piece. The embedded descriptor size stays 0, as a separate descriptor file is named.
      for (auto &p : list.params) {
         p.u.sparse.grainSize = params->u.sparse.grainSize;
         p.u.sparse.compression = params->u.sparse.compression;
         p.u.sparse.sparseLegacyType = 1;
      }
      DiskLinkCreateParams r = Request(params, params->fileName, list, encRec, enc);
      err = DiskLibCreateLink(&r, pf, pd);
      break;
   }
   case CREATETYPE_TWOGBMAX_FLAT: {
      ExtentList list;
      MakeSplit(list, capacity, params->fileName, 0, diskLibMiscOptions.flatSplitSize, "f",
                EXTENT_FLAT);
      for (auto &p : list.params) {
         p.u.flat.create = TRUE;
         p.u.flat.allocate = params->u.split.allocate ? FLAT_ZERO_PRE_ALLOCATE
                                                      : FLAT_ON_DEMAND_ALLOCATE;
         p.u.flat.skipSizing = cloneTarget;
      }
      DiskLinkCreateParams r = Request(params, params->fileName, list, encRec, enc);
      err = DiskLibCreateLink(&r, pf, pd);
      break;
   }
   case CREATETYPE_FULL_DEVICE:
      err = CreateFullDevice(params, encRec, enc, pf, pd, &capacity);
      break;
   case CREATETYPE_PARTITIONED_DEVICE:
      err = CreatePartitionedDevice(params, encRec, enc, pf, pd, &capacity);
      break;
   case CREATETYPE_GRELT:
   case CREATETYPE_GRELT_SPARSE:
   case CREATETYPE_GRELT_FLAT_DELTA:
   case CREATETYPE_GRELT_LEGACY:
   case CREATETYPE_GRELT_LEGACY_SPARSE:
      // Uses the same test as allocateOnDemand in CreateGrelt, so the "thinProvisioned" entry
      // matches how the extent was requested.
      thin = t == CREATETYPE_GRELT && params->u.grelt.allocType == 1;
      err = CreateGrelt(params, encRec, enc, pf, pd);
      break;
   case CREATETYPE_GRELT_RDM:
   case CREATETYPE_GRELT_RDMP:
   case CREATETYPE_GRELT_RAW: {
      const char *dev = params->u.grelt.devicePath;
      // A missing path takes the same way out as a device whose size cannot be read. The byte size
      // is rounded down to whole sectors and stored in the record, because CreateGrelt takes the
      // length from there.
      int64 size = dev != NULL ? File_GetSize(dev) : -1;
      if (size < 0) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDEVICE);
         break;
      }
      params->size.capacity = (SectorType)size / 512;
      // Only for RDMP is a size of 0 replaced, by 8192 sectors (4 MB); the other two types keep
      // the 0.
      if (params->size.capacity == 0 && t == CREATETYPE_GRELT_RDMP) {
         params->size.capacity = 8192;
      }
      capacity = params->size.capacity;
      err = CreateGrelt(params, encRec, enc, pf, pd);
      break;
   }
   default:
      /* The foreign formats have no builder here. */
      Log("DISKLIB-LIB   : Create type %d cannot be created.\n", t);
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      break;
   }

   // The builders only make the link. Identity, geometry and adapter type are added here, and only
   // when the link was made.
   if (DiskLib_IsSuccess(err)) {
      err = Stamp(params, diskName.c_str(), capacity, thin);
   }
   if (encrypt) {
      DiskLibFreeEncryptionList(params->encParams->encryptionList);
      params->encParams->encryptionList = NULL;
   }
   return err;
}

/* The builders by name, for the child and clone paths. */
DiskLibError
DiskLibCreateMonoSparse(DiskLibCreateParams *params, Bool encRec, int32 enc,
                        DiskLibProgressFunc pf, void *pd)
{
   // Called directly, this and the builders below skip the request checks, the set-up of the
   // encryption list and the stamping that DiskLibCreateInt does, so their callers have to see to
   // those themselves.
   return CreateSparse(params, false, encRec, enc, pf, pd);
}

DiskLibError
DiskLibCreateStreamOptimized(DiskLibCreateParams *params, Bool encRec, int32 enc,
                             DiskLibProgressFunc pf, void *pd)
{
   return CreateSparse(params, true, encRec, enc, pf, pd);
}

// Makes the same extents as the split sparse case in DiskLibCreateInt; a change to one should be
// made in the other as well.
DiskLibError
DiskLibCreateSplitSparse(DiskLibCreateParams *params, Bool encRec, int32 enc,
                         DiskLibProgressFunc pf, void *pd)
{
   ExtentList list;
   MakeSplit(list, params->size.capacity, params->fileName, 0,
             diskLibMiscOptions.sparseSplitSize, "s", EXTENT_SPARSE);
   for (auto &p : list.params) {
      p.u.sparse.grainSize = params->u.sparse.grainSize;
      p.u.sparse.compression = params->u.sparse.compression;
      p.u.sparse.sparseLegacyType = 1;
   }
   DiskLinkCreateParams r = Request(params, params->fileName, list, encRec, enc);
   return DiskLibCreateLink(&r, pf, pd);
}

DiskLibError
DiskLibCreateGrelt(DiskLibCreateParams *params, Bool encRec, int32 enc, DiskLibProgressFunc pf,
                   void *pd)
{
   return CreateGrelt(params, encRec, enc, pf, pd);
}

// Here the caller chooses root. With FALSE neither the size nor the geometry is adjusted, so the
// files add up to exactly the capacity asked for.
DiskLibError
DiskLibCreateLegacy(DiskLibCreateParams *params, DiskLibProgressFunc pf, void *pd, Bool root,
                    Bool encRec, int32 enc)
{
   return CreateLegacy(params, pf, pd, root, encRec, enc);
}

DiskLibError
DiskLib_Create(DiskLibCreateParams *params, DiskLibProgressFunc progress, void *progressData)
{
   // The value -3 marks that the system encoding has not been asked for yet. The first call stores
   // the answer for the life of the process, so a later change of the encoding is not noticed.
   static int32 encoding = -3;
   if (encoding == -3) {
      encoding = Unicode_GetCurrentEncoding();
   }
   if (!Unicode_IsEncodingValid(encoding)) {
      Log("DISKLIB-LIB   : %s : Current system encoding not supported.\n", "DiskLib_Create");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_ENCODING);
   }
   return DiskLibCreateInt(params, FALSE, TRUE, encoding, progress, progressData);
}

} // extern "C"

/*
 * A descriptor over extent files that already exist: a custom list of flat extents, none of
 * which is created, so that nothing but the descriptor is written.
 */
DiskLibError
DiskLibCreateDescriptor(DiskLibCreateParams *params, DiskLibProgressFunc progress,
                        void *progressData)
{
   if (params == NULL || params->createType != CREATETYPE_CUSTOM ||
       params->size.numExtents == 0 || params->u.custom.extents == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   // One extent that is not flat, or that asks to be created, rejects the whole request before
   // anything is written. The rest runs through DiskLib_Create, so the usual checks apply and the
   // new descriptor gets its own content ID and UUID.
   for (uint32 i = 0; i < params->size.numExtents; i++) {
      const DiskLibExtentCreateParam *e = &params->u.custom.extents[i];
      if (e->type != EXTENT_FLAT || e->u.flat.create) {
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
   }
   return DiskLib_Create(params, progress, progressData);
}
