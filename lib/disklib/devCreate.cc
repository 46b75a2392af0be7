/*
 * Raw-device disks: what a fullDevice or partitionedDevice disk needs from the host
 * device it maps. Device facts come from block-device ioctls, partition lists from the
 * partition reader over the device (or over the open virtual disk, to see the tables the
 * disk shows its guest), and the layout of a partitionedDevice disk's extents from the
 * device's partition list.
 */
#define ZV_SOURCE_FILE "lib/disklib/devCreate"

#include "devCreate.h"

#include <errno.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <vector>

#include "aioMgr.h"
#include "chain.h"
#include "devCreateInt.h"
#include "diskLibInt.h"
#include "diskLink.h"
#include "extent.h"
#include "fileIO.h"
#include "log.h"
#include "posix.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

// Equals 2^32 sectors, or 2 TiB at 512 bytes each. ReadPartitions applies its start and size range
// check only to devices smaller than this.
constexpr SectorType FOUR_G_SECTORS = 4294967296ull;

/* ---- the device layer ---- */

Bool
HostIsBlockDevice(void *, const char *path)
{
   // A path that cannot be examined gives FALSE, the same answer as a path to something other than
   // a block device.
   struct stat st;
   return Posix_Stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

AIOMgrError
HostRequest(void *, const char *, AIOHandle *h, unsigned long request, void *argument)
{
   // The path is ignored here because the open handle is enough. It is part of the signature so
   // that another layer can tell devices apart by name.
   return AIOMgr_IoctlSync(h, request, argument);
}

const DevCreateDeviceLayer hostLayer = {"host", HostIsBlockDevice, HostRequest, NULL};
// Requests made through Request() and the block-device test go through this pointer. Opening and
// reading a device do not: they call the AIO manager directly, whichever layer is set.
const DevCreateDeviceLayer *deviceLayer = &hostLayer;

AIOMgrError
Request(const char *path, AIOHandle *h, unsigned long request, void *argument)
{
   return deviceLayer->request(deviceLayer->data, path, h, request, argument);
}

bool
RequestOK(AIOMgrError e)
{
   return AIOMGR_ERROR_CLASS(e) == AIOMGR_ERROR_SUCCESS;
}

/* The device does not know the request at all (as opposed to failing it). */
bool
RequestUnknown(AIOMgrError e)
{
   // The errno part is read only when the error class says there is one. Errors of other classes
   // count as real failures.
   if (AIOMGR_ERROR_CLASS(e) != AIOMGR_ERROR_ERRNO) {
      return false;
   }
   uint32 err = AIOMGR_ERRNO(e);
   // A driver without the ioctl answers with one of these codes. Something like EIO stays a
   // failure, which callers report instead of choosing another way to get the fact.
   return err == ENOTTY || err == EINVAL || err == EOPNOTSUPP;
}

// Owns one 4096-byte-aligned block for the length of a scope. Running out of memory panics, so
// users never test p. Copying is deleted because two owners would free the same block.
struct AlignedBuf {
   void *p = NULL;
   explicit AlignedBuf(size_t bytes)
   {
      // A request for zero bytes allocates 512, so that p is a real block in that case too.
      if (posix_memalign(&p, 4096, bytes != 0 ? bytes : 512) != 0 || p == NULL) {
         Panic("MEM_ALLOC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
      }
   }
   ~AlignedBuf() { free(p); }
   AlignedBuf(const AlignedBuf &) = delete;
   AlignedBuf &operator=(const AlignedBuf &) = delete;
};

// Closes the handle when the scope ends, on every return path. NULL means there is nothing to
// close, so whoever opens into h must put NULL back when the open fails.
struct HandleCloser {
   AIOHandle *h;
   ~HandleCloser()
   {
      if (h != NULL) {
         AIOMgr_Close(h);
      }
   }
};

AIOMgrError
OpenDevice(const char *path, AIOHandle **h)
{
   // The device is opened for reading only. The manager named in the misc options wins; without
   // one the "Simple" manager is used.
   const char *mgr = diskLibMiscOptions.bufferedAIOMgr != NULL
                        ? diskLibMiscOptions.bufferedAIOMgr : "Simple";
   return AIOMgr_Open(h, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, mgr);
}

/* ---- sector readers for the partition reader ---- */

Bool
AioSectorReader(void *source, SectorType first, uint32 count, void *buf)
{
   AIOHandle *h = (AIOHandle *)source;
   uint64 bytes = (uint64)(count % (1u << 24)) * 512;
   AlignedBuf b((size_t)bytes);
   struct iovec v = {b.p, (size_t)bytes};
   // No callback is passed, and the return value is taken as the outcome of the whole read, since
   // the buffer is copied out right after it. The manager takes bytes where the partition reader
   // counts sectors: first = 63 becomes byte offset 32256.
   AIOMgrError e = AIOMgr_Queue(h, &v, 1, FALSE, first * 512, bytes, NULL, NULL, NULL);
   if (AIOMGR_ERROR_CLASS(e) != AIOMGR_ERROR_SUCCESS) {
      return FALSE;
   }
   memcpy(buf, b.p, (size_t)bytes);
   return TRUE;
}

// Has the same contract as AioSectorReader, but reads through the open virtual disk. DiskLib_Read
// takes sectors, so neither first nor count is scaled; only the buffer size is in bytes.
Bool
DiskSectorReader(void *source, SectorType first, uint32 count, void *buf)
{
   AlignedBuf b((size_t)count * 512);
   if (DiskLib_IsFailure(DiskLib_Read((DiskHandle)source, first, count, b.p, NULL, NULL))) {
      return FALSE;
   }
   memcpy(buf, b.p, (size_t)count * 512);
   return TRUE;
}

/* ---- device facts ---- */

struct IdLun {
   // Neither field is ever looked at. The struct only gives the SCSI id request somewhere to
   // write, and the success of that request is what marks a device as SCSI.
   int devId;
   int hostUniqueId;
};

// Asks the host for the BIOS geometry. With fallback set, a device that does not know the request
// gets a geometry computed from its capacity; one that knows the request but fails it still yields
// an error.
DiskLibError
BiosFromHost(const char *path, AIOHandle *h, DiskGeometry *bios, bool fallback,
             SectorType capacity)
{
   struct hd_geometry hg;
   memset(&hg, 0, sizeof hg);
   AIOMgrError e = Request(path, h, HDIO_GETGEO, &hg);
   if (RequestOK(e)) {
      bios->cylinders = hg.cylinders;
      bios->heads = hg.heads;
      bios->sectors = hg.sectors;
      return DISKLIBERR_SUCCESS;
   }
   if (fallback && RequestUnknown(e)) {
      /* A device without any geometry of its own reports what a SCSI disk of its size would. */
      DiskGeo_GetGeometry(ADAPTER_LSILOGIC, capacity, bios);
      return DISKLIBERR_SUCCESS;
   }
   Log("DISKLIB-DEVCRL: Unable to retrieve geometry.\n");
   return DiskLib_MakeError(DISKLIBERR_IOMGR, e);
}

// Gathers capacity, then a geometry guess from the boot sector, then the device kind, and last the
// geometries that follow from that kind. The outputs may be partly written when it fails, so the
// caller passes locals and copies them only on success.
DiskLibError
FactsOfOpenDevice(const char *path, AIOHandle *h, SectorType *capacity, DiskGeometry *geo,
                  DiskGeometry *bios, Bool *isIDE)
{
   uint64 bytes = 0;
   AIOMgrError e = Request(path, h, BLKGETSIZE64, &bytes);
   if (RequestOK(e)) {
      *capacity = bytes / 512;
   } else {
      unsigned long sectors = 0;
      // The older request is tried after any failure of the 64-bit one. It counts 512-byte sectors
      // while BLKGETSIZE64 counts bytes, so only the first result is divided: 1073741824 bytes
      // make 2097152 sectors.
      e = Request(path, h, BLKGETSIZE, &sectors);
      if (!RequestOK(e)) {
         Log("DISKLIB-DEVCRL: Unable to retrieve capacity.\n");
         return DiskLib_MakeError(DISKLIBERR_IOMGR, e);
      }
      *capacity = sectors;
   }

   DiskGeometry mbrGeo = {0, 0, 0};
   bool haveMbrGeo = false;
   {
      // Neither a failed read nor a sector that gives no geometry is an error. haveMbrGeo stays
      // false and the BIOS geometry is asked from the host later.
      AlignedBuf mbr(512);
      struct iovec v = {mbr.p, 512};
      if (AIOMGR_ERROR_CLASS(AIOMgr_Queue(h, &v, 1, FALSE, 0, 512, NULL, NULL, NULL)) ==
          AIOMGR_ERROR_SUCCESS) {
         haveMbrGeo = Partition_GuessGeometry((const uint8 *)mbr.p, *capacity, &mbrGeo) == 0;
      }
   }

   IdLun idlun = {0, 0};
   // The SCSI request comes first, and any failure of it just means "not SCSI". The IDE identity
   // is requested only after that.
   bool scsi = RequestOK(Request(path, h, DEVCREATE_SCSI_GET_IDLUN, &idlun));
   // HDIO_GET_IDENTITY fills 256 words, which is 512 bytes, so the buffer must not be smaller.
   uint16 identity[256];
   memset(identity, 0, sizeof identity);
   bool neither = false;
   if (!scsi) {
      e = Request(path, h, HDIO_GET_IDENTITY, identity);
      if (!RequestOK(e)) {
         if (!RequestUnknown(e)) {
            Log("DISKLIB-DEVCRL: Unable to retrieve identity structure.\n");
            return DiskLib_MakeError(DISKLIBERR_IOMGR, e);
         }
         /*
          * Loop, virtual and NVMe disks answer neither request: they are no IDE disks, and
          * their facts are taken the way a SCSI disk's are.
          */
         Log("DISKLIB-DEVCRL: '%s' answers neither SCSI nor IDE requests; taking it as "
             "SCSI.\n", path);
         neither = true;
      }
   }

   if (scsi || neither) {
      DiskLibError err = DISKLIBERR_SUCCESS;
      if (haveMbrGeo) {
         *bios = mbrGeo;
      } else {
         // The computed geometry is allowed only for devices that answered neither request. A disk
         // that did answer as SCSI must supply its own geometry or the call fails.
         err = BiosFromHost(path, h, bios, neither, *capacity);
      }
      if (DiskLib_IsFailure(err)) {
         return err;
      }
      // The product is taken in 64 bits. The zero test has to come before the division by hs
      // further down.
      uint64 hs = (uint64)bios->heads * bios->sectors;
      if (hs * bios->cylinders == 0) {
         Log("DISKLIB-DEVCRL: Failed to get valid geometry %d/%d/%d\n", bios->cylinders,
             bios->heads, bios->sectors);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDEVICE);
      }
      // A mismatch is logged and accepted. For example, 2097152 sectors with 64 heads and 32
      // sectors per track give hs = 2048 and 1024 cylinders; any other cylinder count is kept as
      // reported.
      if (*capacity / hs != bios->cylinders) {
         Log("DISKLIB-DEVCRL: Capacity %llu doesn't match geometry %d/%d/%d\n",
             (unsigned long long)*capacity, bios->cylinders, bios->heads, bios->sectors);
      }
      *isIDE = FALSE;
      *geo = *bios;
   } else {
      // Words 1, 3 and 6 of the ATA identity data are the default cylinders, heads and sectors per
      // track. They become the physical geometry, while the BIOS geometry is found separately.
      DiskGeometry id = {identity[1], identity[3], identity[6]};
      if ((uint64)id.cylinders * id.heads * id.sectors == 0) {
         Log("DISKLIB-DEVCRL: Failed to get valid geometry from IDENTITY %d/%d/%d\n",
             id.cylinders, id.heads, id.sectors);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDEVICE);
      }
      DiskLibError err = DISKLIBERR_SUCCESS;
      if (haveMbrGeo) {
         *bios = mbrGeo;
      } else {
         err = BiosFromHost(path, h, bios, false, *capacity);
      }
      if (DiskLib_IsFailure(err)) {
         return err;
      }
      // BIOS disk calls address cylinders with 10 bits, so an IDE disk's BIOS geometry stops at
      // 1024. The physical geometry is not limited here, nor is the BIOS geometry of a SCSI disk.
      if (bios->cylinders > 1024) {
         bios->cylinders = 1024;
      }
      *isIDE = TRUE;
      *geo = id;
      // Dividing is possible because zero heads or sectors were rejected above. ATA disks too
      // large for CHS report 16383 cylinders: 39070080 sectors with 16 heads and 63 sectors give c
      // = 38760. The test picks only the log message; geo keeps the reported 16383.
      uint64 c = *capacity / id.heads / id.sectors;
      if (id.cylinders == 16383 && id.sectors == 63 && c > 16383) {
         Log("DISKLIB-DEVCRL: LBA IDE disk %llu %d(%llu)/%d/%d\n",
             (unsigned long long)*capacity, 16383, (unsigned long long)c, id.heads,
             id.sectors);
      } else {
         if (c != id.cylinders) {
            Log("DISKLIB-DEVCRL: Linux disagrees with cylinder calculation (%d vs %llu)\n",
                id.cylinders, (unsigned long long)c);
         }
         Log("DISKLIB-DEVCRL: IDE disk %llu %d/%d/%d\n", (unsigned long long)*capacity,
             id.cylinders, id.heads, id.sectors);
      }
   }
   Log("DISKLIB-DEVCRL: Facts for %s: Cap=%llu Phys C/H/S=%d/%d/%d BIOS C/H/S=%d/%d/%d "
       "Adap=%s\n", path, (unsigned long long)*capacity, geo->cylinders, geo->heads,
       geo->sectors, bios->cylinders, bios->heads, bios->sectors, *isIDE ? "IDE" : "SCSI");
   return DISKLIBERR_SUCCESS;
}

/* ---- partition lists ---- */

void
FreeInfo(DevDeviceInfo *info)
{
   // Also serves an info that was filled only in part. The record pointers of the list's
   // DevPartition entries point into info->partitions, so they must not be used after this.
   if (info == NULL) {
      return;
   }
   free(info->devicePath);
   free(info->tableLocations);
   Partition_FreeList(info->partitions);
   free(info);
}

DevPartitionList *
NewList(void)
{
   // Both structs start zeroed, so counts are 0 and pointers NULL. That lets
   // DevCreate_FreePartitionList release a list at whatever stage filling it stopped.
   DevPartitionList *list = (DevPartitionList *)Util_SafeCalloc(1, sizeof *list);
   list->info = (DevDeviceInfo *)Util_SafeCalloc(1, sizeof *list->info);
   return list;
}

/* Reads the partitions into the list, whose info already holds the capacity. */
DiskLibError
ReadPartitions(DevPartitionList *list, PartitionSectorReader reader, void *source)
{
   DevDeviceInfo *info = list->info;
   // Stored in the info at once, so the records are freed with the list on each later failure. The
   // DevPartition entries made below point to them.
   info->partitions = Partition_ReadList(reader, source);
   if (info->partitions == NULL) {
      Warning("DEVCREAT: Unable to read partitions from device\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDEVICE);
   }
   // Sector 0, the master boot record, is always the first location, so the array built from this
   // is never empty.
   std::vector<SectorType> locations{0};
   std::vector<DevPartition> parts;
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Extended records are sorted out first and add a table location without passing the later
   // checks. Unusable entries are skipped, but a bad active flag or range condemns the whole
   // table.
   for (PartitionRecord *r = info->partitions->first; r != NULL; r = r->next) {
      if (Partition_IsExtended(r->kind, r->typeId)) {
         locations.push_back(r->start);
      } else if (r->kind != PARTITION_BIOS) {
         Log("DEVCREAT: Non-BIOS partition type encountered. Skipping.\n");
      } else if (r->size == 0) {
         Log("DEVCREAT: Zero size partition encountered. Skipping.\n");
      } else if (r->start == 0) {
         Log("DEVCREAT: Start sector 0 partition encountered. Skipping.\n");
      } else if (r->bootFlag != 0 && r->bootFlag != 0x80) {
         Log("DEVCREAT: Bogus partition table detected. Invalid active flag.\n");
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDPARTITIONTABLE);
         // The loop is left instead of returning, because the type names duplicated so far are
         // still only in parts and must reach the list before it can be freed.
         break;
      } else if (info->capacity < FOUR_G_SECTORS &&
                 (r->start >= info->capacity || r->size > info->capacity ||
                  (uint64)r->start + r->size > info->capacity)) {
         // A partition may end exactly at the capacity but not behind it. With 1000 sectors, start
         // 900 and size 100 pass, while size 200 ends at 1100 and is rejected. The sum is taken in
         // 64 bits so that it cannot wrap at 32.
         Log("DEVCREAT: Bogus partition table detected. Invalid start/size.\n");
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDPARTITIONTABLE);
         break;
      } else {
         DevPartition p;
         p.selected = FALSE;
         p.start = r->start;
         p.size = r->size;
         p.typeName = Util_SafeStrdup(Partition_TypeName(r->kind, r->typeId));
         // Borrowed from info->partitions, unlike typeName, which is this entry's own copy.
         p.record = r;
         parts.push_back(p);
      }
   }
   /* Whatever was built so far belongs to the list, so that one free releases it. */
   info->numTables = (uint32)locations.size();
   info->tableLocations = (SectorType *)Util_SafeMalloc(locations.size() * sizeof(SectorType));
   std::copy(locations.begin(), locations.end(), info->tableLocations);
   list->numPartitions = (uint32)parts.size();
   if (!parts.empty()) {
      list->partitions = (DevPartition *)Util_SafeMalloc(parts.size() * sizeof(DevPartition));
      std::copy(parts.begin(), parts.end(), list->partitions);
   }
   // The error is returned only now, after the arrays have been handed to the list. The caller
   // still has to free the list.
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   Log("DEVCREAT: PartitionTables : %d\n", (int)info->numTables);
   for (SectorType l : locations) {
      Log("DEVCREAT: At %llu\n", (unsigned long long)l);
   }
   return DISKLIBERR_SUCCESS;
}

/* The first extent of the link whose file is a block device. */
const char *
DeviceOfLink(const DiskLinkInfo *link)
{
   for (uint32 i = 0; i < link->numExtents; i++) {
      // The name returned belongs to the link and is valid no longer than the link is. Extents
      // without a file name are passed over.
      const char *f = link->extentInfo[i]->fileName;
      if (f != NULL && DevCreate_IsBlockDevice(f)) {
         return f;
      }
   }
   return NULL;
}

} // namespace

extern "C" {

void
DevCreateSetDeviceLayer(const DevCreateDeviceLayer *layer)
{
   // NULL brings back the host layer. Only the pointer is kept, so a layer passed in must live as
   // long as it is set.
   deviceLayer = layer != NULL ? layer : &hostLayer;
}

Bool
DevCreate_IsBlockDevice(const char *path)
{
   // A NULL path is answered here and never reaches the layer's function.
   return path != NULL && deviceLayer->isBlockDevice(deviceLayer->data, path);
}

DiskLibError
DevCreate_GetDeviceFacts(const char *path, SectorType *capacity, DiskGeometry *geometry,
                         DiskGeometry *biosGeometry, Bool *isIDE)
{
   *capacity = 0;
   memset(geometry, 0, sizeof *geometry);
   memset(biosGeometry, 0, sizeof *biosGeometry);
   *isIDE = FALSE;
   if (!DevCreate_IsBlockDevice(path)) {
      Log("DISKLIB-DEVCRL: '%s' does not appear to be a valid device.\n",
          path != NULL ? path : "");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDEVICE);
   }
   HandleCloser h{NULL};
   AIOMgrError e = OpenDevice(path, &h.h);
   if (!AIOMGR_IsSuccess(e)) {
      // Clears whatever the failed open may have left, so that the closer does not close it.
      h.h = NULL;
      return DiskLib_MakeError(DISKLIBERR_IOMGR, e);
   }
   /* No half-gathered facts reach the caller. */
   SectorType cap = 0;
   DiskGeometry geo = {0, 0, 0}, bios = {0, 0, 0};
   Bool ide = FALSE;
   DiskLibError err = FactsOfOpenDevice(path, h.h, &cap, &geo, &bios, &ide);
   if (DiskLib_IsSuccess(err)) {
      *capacity = cap;
      *geometry = geo;
      *biosGeometry = bios;
      *isIDE = ide;
   }
   return err;
}

DiskLibError
GetPartitionList(const char *path, DevPartitionList **out)
{
   *out = NULL;
   if (!DevCreate_IsBlockDevice(path)) {
      Log("DEVCREAT: '%s' does not appear to be a device\n", path != NULL ? path : "");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDEVICE);
   }
   // Stays NULL when the open fails. The shared failure path below can still pass it to
   // DevCreate_FreePartitionList, which accepts NULL.
   DevPartitionList *list = NULL;
   DiskLibError err;
   {
      HandleCloser h{NULL};
      AIOMgrError e = OpenDevice(path, &h.h);
      if (!AIOMGR_IsSuccess(e)) {
         h.h = NULL;
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, e);
      } else {
         list = NewList();
         DevDeviceInfo *info = list->info;
         Bool ide = FALSE;
         // This opens and closes a handle of its own next to the one held here. It must run before
         // ReadPartitions, which checks the records against info->capacity.
         err = DevCreate_GetDeviceFacts(path, &info->capacity, &info->geometry,
                                        &info->biosGeometry, &ide);
         info->isIDE = ide ? TRUE : FALSE;
         if (DiskLib_IsSuccess(err)) {
            // The info and the list each get their own copy of the path because each frees its
            // own.
            info->devicePath = Util_SafeStrdup(path);
            list->devicePath = Util_SafeStrdup(path);
            err = ReadPartitions(list, AioSectorReader, h.h);
         }
      }
   }
   if (DiskLib_IsFailure(err)) {
      Log("DEVCREAT: Failed to get partition list of '%s': %s (%d).\n", path,
          DiskLib_Err2String(err), (int)err);
      DevCreate_FreePartitionList(list);
      return err;
   }
   *out = list;
   return DISKLIBERR_SUCCESS;
}

// Walks partitions and extents side by side. offset is the sector where extent number index
// begins, so a partition fits if an extent starts exactly at its first sector. It is selected when
// that extent is flat, meaning it maps the device.
DiskLibError
DevCreate_MatchPartitionsToExtents(const DiskLinkInfo *link, DevPartitionList **out)
{
   *out = NULL;
   DevPartitionList *list = NULL;
   DiskLibError err = DISKLIBERR_SUCCESS;
   const char *dev = DeviceOfLink(link);
   if (dev == NULL) {
      Log("DEVCREAT: Your disk doesn't have a single partition selected.  Please "
          "regenerate.\n");
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_PARTMISMATCH);
   } else {
      Log("DEVCREAT: Found a device: %s\n", dev);
      err = GetPartitionList(dev, &list);
   }
   if (DiskLib_IsSuccess(err)) {
      SectorType offset = 0;
      uint32 index = 0;
      bool mismatch = false;
      for (uint32 i = 0; i < list->numPartitions && !mismatch; i++) {
         DevPartition *p = &list->partitions[i];
         // Offset only moves forward, so the partitions must be in ascending order. Example:
         // extents of 63, 1000 (flat) and 500 (zero), partitions at 63 and 1063. The first stops
         // at offset 63, index 1, and is selected; the second stops at 1063, index 2, and is not.
         while (offset < p->start && index < link->numExtents) {
            offset += link->extentInfo[index++]->capacity;
         }
         // Either an extent spans the partition's start or the extents ran out. The index test
         // also keeps the lookup below inside the array.
         if (offset != p->start || index >= link->numExtents) {
            mismatch = true;
         } else {
            p->selected = link->extentInfo[index]->type == EXTENT_FLAT;
         }
      }
      if (mismatch) {
         Log("DEVCREAT: Partition mismatch!\n");
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_PARTMISMATCH);
      }
   }
   if (DiskLib_IsFailure(err)) {
      Log("DEVCREAT: GetPartitionList failed: %s (%d).\n", DiskLib_Err2String(err), (int)err);
      DevCreate_FreePartitionList(list);
      return err;
   }
   *out = list;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DevCreate_CheckPartitionTable(DiskHandle disk, const DiskChainInfo *info)
{
   if (info == NULL || info->numLinks == 0) {
      return DISKLIBERR_SUCCESS;
   }
   // The base is the last link of the chain. Links above it do not matter for whether this is a
   // partitionedDevice disk.
   const DiskLinkInfo *base = info->linkInfo[info->numLinks - 1];
   if (base->createType != CREATETYPE_PARTITIONED_DEVICE) {
      return DISKLIBERR_SUCCESS;
   }
   const char *dev = DeviceOfLink(base);
   if (dev == NULL) {
      Log("DEVCREAT: Your disk doesn't have a single partition selected.  Please "
          "regenerate.\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_PARTMISMATCH);
   }
   Log("DEVCREAT: Found a device: %s\n", dev);
   DevPartitionList *onDevice = NULL;
   DiskLibError err = GetPartitionList(dev, &onDevice);
   if (DiskLib_IsFailure(err)) {
      // A failed GetPartitionList leaves its output NULL, so there is nothing to free yet.
      return err;
   }
   DevPartitionList *onDisk = NewList();
   // ReadPartitions needs nothing from the info but the capacity, so the other device facts stay
   // zero for this list.
   onDisk->info->capacity = info->linkInfo[0]->capacity;
   err = ReadPartitions(onDisk, DiskSectorReader, disk);
   if (DiskLib_IsSuccess(err)) {
      // Equal counts are established first, since the loop indexes both arrays with the same i.
      if (onDevice->numPartitions != onDisk->numPartitions) {
         Log("DEVCREAT: num Partition mismatch!\n");
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_PARTMISMATCH);
      }
      for (uint32 i = 0; DiskLib_IsSuccess(err) && i < onDevice->numPartitions; i++) {
         const DevPartition &a = onDevice->partitions[i];
         const DevPartition &b = onDisk->partitions[i];
         if (a.start != b.start || a.size != b.size) {
            Log("DEVCREAT: Partition start or size mismatch\n");
            // Start and size must agree exactly. The type may differ in one case: DevCreateLayOut
            // hides unselected partitions in the disk's tables, so the hidden type on the disk is
            // accepted whatever the device says.
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_PARTMISMATCH);
         } else if (strcasecmp(b.typeName, Partition_TypeName(PARTITION_BIOS,
                                                              PARTITION_TYPE_HIDDEN)) != 0 &&
                    strcasecmp(a.typeName, b.typeName) != 0) {
            Log("DEVCREAT: Partition type mismatch\n");
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_PARTMISMATCH);
         }
      }
   }
   DevCreate_FreePartitionList(onDevice);
   DevCreate_FreePartitionList(onDisk);
   return err;
}

void
DevCreate_FreePartitionList(DevPartitionList *list)
{
   if (list == NULL) {
      return;
   }
   // Releases the partition records as well. The loop after it touches only the type names, so
   // this order does no harm.
   FreeInfo(list->info);
   for (uint32 i = 0; i < list->numPartitions; i++) {
      free(list->partitions[i].typeName);
   }
   free(list->partitions);
   free(list->devicePath);
   free(list);
}

// Covers the device from sector 0 to its capacity with adjoining regions: saved tables, selected
// partitions read from the device, and zeros for the rest. Unselected partitions are hidden in the
// list's own saved tables, so the call changes the list. On success the caller owns both returned
// buffers.
DiskLibError
DevCreateLayOut(DevPartitionList *list, DevCreateRegion **regionsOut, uint32 *numRegions,
                void **tablesOut, size_t *tableBytes)
{
   *regionsOut = NULL;
   *numRegions = 0;
   *tablesOut = NULL;
   *tableBytes = 0;
   if (list == NULL || list->info == NULL || list->info->partitions == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DevDeviceInfo *info = list->info;
   PartitionList *tables = info->partitions;

   /*
    * The saved tables are in reading order: the master boot record, then the table behind
    * each followed extended record in the order those were met, which is the order of
    * their numbers (1-4 in the master boot record, counted on from 5 after it).
    */
   std::vector<const PartitionRecord *> extended;
   for (const PartitionRecord *r = tables->first; r != NULL; r = r->next) {
      if (Partition_IsExtended(r->kind, r->typeId)) {
         extended.push_back(r);
      }
   }
   std::stable_sort(extended.begin(), extended.end(),
                    [](const PartitionRecord *a, const PartitionRecord *b) {
                       return a->number < b->number;
                    });
   // Maps a table's sector to its position among the saved tables. With extended records number 2
   // at 2048 and number 6 at 10240, sector 0 gives 0, 2048 gives 1 and 10240 gives 2. emplace
   // keeps the first entry if two records share a start.
   std::map<SectorType, uint32> ordinalAt{{0, 0}};
   for (size_t i = 0; i < extended.size(); i++) {
      ordinalAt.emplace(extended[i]->start, (uint32)i + 1);
   }
   std::vector<SectorType> locations(info->tableLocations,
                                     info->tableLocations + info->numTables);
   std::sort(locations.begin(), locations.end());
   // fill() steps through the locations in ascending order and ends a table region at the next
   // one. A duplicate would put that end at pos and give a region of length 0.
   locations.erase(std::unique(locations.begin(), locations.end()), locations.end());

   std::vector<DevCreateRegion> regions;
   std::vector<uint32> used;          /* saved-table ordinal of each table region */
   // pos is the first sector not yet covered and li the next table location to consider. The
   // lambdas share both, and neither ever moves back.
   SectorType pos = 0;
   size_t li = 0;
   auto add = [&](uint32 kind, SectorType length, SectorType offset) {
      regions.push_back(DevCreateRegion{kind, length, offset});
      pos += length;
   };
   // Covers the gap from pos to until, alternating between tables and zeros. With the first
   // partition at 2048 and only the boot record in the gap, it adds a table region at 0 and a zero
   // region for what remains up to 2048. It returns false if a table in the gap has no saved copy.
   auto fill = [&](SectorType until) -> bool {
      while (pos < until) {
         while (li < locations.size() && locations[li] < pos) {
            li++;                     /* a table inside a partition stays on the device */
         }
         SectorType next = li < locations.size() ? locations[li] : until;
         if (li < locations.size() && next == pos) {
            auto o = ordinalAt.find(pos);
            if (o == ordinalAt.end() || o->second >= tables->numTables) {
               return false;
            }
            SectorType end = until;
            // A table region is cut short where the gap ends or the next table begins, so it
            // cannot cover either.
            if (li + 1 < locations.size()) {
               end = std::min(end, locations[li + 1]);
            }
            SectorType length = std::min<SectorType>(PARTITION_TABLE_SECTORS, end - pos);
            // The offset is a sector position in the returned table buffer, not on the device.
            // Each table takes a full slot there even when its region was cut short.
            add(DEVCREATE_REGION_TABLE, length, (SectorType)used.size() * PARTITION_TABLE_SECTORS);
            used.push_back(o->second);
            li++;
         } else {
            // The next table may lie behind this gap, so the zeros stop at until at the latest.
            add(DEVCREATE_REGION_ZERO, std::min(next, until) - pos, 0);
         }
      }
      return true;
   };

   for (uint32 i = 0; i < list->numPartitions; i++) {
      DevPartition *p = &list->partitions[i];
      // Rejecting a start below pos catches overlaps and also partitions out of order. The end is
      // tested here for devices of 2^32 sectors and more too, for which ReadPartitions skips its
      // range check.
      if (p->start < pos || p->start + p->size > info->capacity || p->size == 0) {
         Log("DEVCREAT: Partition at %llu (%llu sectors) overlaps another or leaves the "
             "device.\n", (unsigned long long)p->start, (unsigned long long)p->size);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDPARTITIONTABLE);
      }
      if (!fill(p->start)) {
         Log("DEVCREAT: No saved copy of the partition table at %llu.\n",
             (unsigned long long)pos);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      if (p->selected) {
         // The region's offset is the partition's start on the device, which is also its position
         // on the disk.
         add(DEVCREATE_REGION_DEVICE, p->size, p->start);
         continue;
      }
      /* A BSD slice is a master-boot-record entry whose record carries no entry index. */
      PartitionRecord rec = *p->record;
      // Works on a copy, so the record in the list keeps its values. Number 3, for instance,
      // becomes entry 2 of table 0.
      if (rec.container && rec.number >= 1 && rec.number <= 4) {
         rec.tableOrdinal = 0;
         rec.entryIndex = (uint8)(rec.number - 1);
      }
      // The contents of this partition will read as zeros, so its table entry must be hidden too;
      // if that fails, the layout is given up.
      if (!Partition_Hide(tables, &rec)) {
         Log("DISKLIB-LIB   : Couldn't hide partition\n");
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      add(DEVCREATE_REGION_ZERO, p->size, 0);
   }
   /* Without partitions the whole device is one gap, which begins at the boot record. */
   if (list->numPartitions == 0 && !fill(info->capacity)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   // Closes the layout so that the region lengths add up to the capacity. With 10000 sectors and
   // pos at 9000, the last region is 1000 sectors of zeros.
   if (pos < info->capacity) {
      add(DEVCREATE_REGION_ZERO, info->capacity - pos, 0);
   }

   size_t bytes = used.size() * PARTITION_TABLE_BYTES;
   uint8 *copy = (uint8 *)Util_SafeMalloc(bytes != 0 ? bytes : 1);
   const uint8 *saved = (const uint8 *)GrowBuf_Get(&tables->tables);
   for (size_t i = 0; i < used.size(); i++) {
      // Slot i receives saved table used[i], matching the offsets fill() gave out. The copy has to
      // wait until all partitions are processed, or it would miss entries hidden later.
      memcpy(copy + i * PARTITION_TABLE_BYTES, saved + (size_t)used[i] * PARTITION_TABLE_BYTES,
             PARTITION_TABLE_BYTES);
   }
   *regionsOut = (DevCreateRegion *)Util_SafeMalloc(
      std::max<size_t>(regions.size(), 1) * sizeof(DevCreateRegion));
   std::copy(regions.begin(), regions.end(), *regionsOut);
   *numRegions = (uint32)regions.size();
   *tablesOut = copy;
   *tableBytes = bytes;
   return DISKLIBERR_SUCCESS;
}

Bool
DevCreate_HasPartitionDevices(void)
{
   return FALSE;
}

char *
DevCreate_GetPartitionDevice(void)
{
   return NULL;
}

} // extern "C"
