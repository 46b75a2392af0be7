/*
 * Host devices behind raw-device disks: whether a path names a block device, the device's
 * facts (capacity, physical and BIOS geometry, IDE or SCSI), its partition list read from
 * the partition tables and validated, matching a partitionedDevice disk's extents to that
 * list, and the check on open that the device's partition table is still the one the disk
 * was made from. Sectors are always 512 bytes.
 *
 * A DevPartitionList returned here belongs to the caller and is freed, with everything it
 * holds (its DevDeviceInfo, type names, the partition records and saved tables), by
 * DevCreate_FreePartitionList.
 */
#ifndef DISKLIB_DEVCREATE_H
#define DISKLIB_DEVCREATE_H

#include "diskGeo.h"
#include "diskLib.h"
#include "partition.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DiskLinkInfo;
struct DiskChainInfo;

typedef struct DevDeviceInfo {
   SectorType capacity;            /* sectors */
   DiskGeometry geometry;          /* physical */
   DiskGeometry biosGeometry;
   uint8 isIDE;                    /* FALSE: SCSI */
   char *devicePath;
   uint32 numTables;
   SectorType *tableLocations;     /* 0 (the master boot record), then every extended start */
   PartitionList *partitions;      /* as read, with the saved copy of every table */
} DevDeviceInfo;

typedef struct DevPartition {
   Bool selected;                  /* the disk maps this partition to the device */
   SectorType start;
   SectorType size;
   char *typeName;
   PartitionRecord *record;        /* inside info->partitions */
} DevPartition;

typedef struct DevPartitionList {
   char *devicePath;
   uint32 numPartitions;
   DevPartition *partitions;       /* by start sector */
   DevDeviceInfo *info;
} DevPartitionList;

Bool DevCreate_IsBlockDevice(const char *path);
/* Every output is zeroed first. */
DiskLibError DevCreate_GetDeviceFacts(const char *path, SectorType *capacity,
                                      DiskGeometry *geometry, DiskGeometry *biosGeometry,
                                      Bool *isIDE);
/* The device's data partitions, none selected. */
DiskLibError GetPartitionList(const char *path, DevPartitionList **out);
/* The partition list of a partitionedDevice link's device, selected as its extents map it. */
DiskLibError DevCreate_MatchPartitionsToExtents(const struct DiskLinkInfo *link,
                                                DevPartitionList **out);
/* SUCCESS unless the base link is a partitionedDevice disk whose device changed. */
DiskLibError DevCreate_CheckPartitionTable(DiskHandle disk, const struct DiskChainInfo *info);
void DevCreate_FreePartitionList(DevPartitionList *list);
/* This host offers no device node per partition. */
Bool DevCreate_HasPartitionDevices(void);
char *DevCreate_GetPartitionDevice(void);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_DEVCREATE_H */
