/*
 * The device requests behind devCreate.cc, as a replaceable layer: the host's layer asks
 * the kernel (stat, block-device ioctls through the AIO handle); another layer can stand a
 * regular file in for a device with stated facts, so that code over devices runs where no
 * device can be made. Not part of the public API.
 */
#ifndef DISKLIB_DEVCREATE_INT_H
#define DISKLIB_DEVCREATE_INT_H

#include "aioMgr.h"
#include "devCreate.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The kernel's SCSI_IOCTL_GET_IDLUN request. Its header also names SCSI opcodes such as
 * VERIFY, which clash with this project's assertion macros.
 */
#define DEVCREATE_SCSI_GET_IDLUN 0x5382

typedef struct DevCreateDeviceLayer {
   const char *name;
   /* TRUE when the path names a block device. */
   Bool (*isBlockDevice)(void *data, const char *path);
   /* One block-device request on a handle opened on path, as ioctl(2) would run it. */
   AIOMgrError (*request)(void *data, const char *path, AIOHandle *h, unsigned long request,
                          void *argument);
   void *data;
} DevCreateDeviceLayer;

/* NULL restores the host's layer. The layer must outlive its use. */
void DevCreateSetDeviceLayer(const DevCreateDeviceLayer *layer);

/* One stretch of a partitionedDevice disk, in disk order. */
enum {
   DEVCREATE_REGION_DEVICE = 0,    /* the device itself, from offset */
   DEVCREATE_REGION_ZERO = 1,      /* reads zeros */
   DEVCREATE_REGION_TABLE = 2,     /* the partition-table file, from offset */
};

typedef struct DevCreateRegion {
   uint32 kind;
   SectorType length;
   SectorType offset;              /* sectors into the device or the table file */
} DevCreateRegion;

/*
 * Lays a partitionedDevice disk over the device of a partition list: selected partitions
 * map to the device, the others read zeros and are hidden in the list's saved tables, and
 * every gap that begins at a partition table maps to that table's copy in the table file.
 * Returns the regions (free()) and the table file's bytes (free()), PARTITION_TABLE_BYTES
 * per table in the order the regions use them.
 */
DiskLibError DevCreateLayOut(DevPartitionList *list, DevCreateRegion **regions,
                             uint32 *numRegions, void **tables, size_t *tableBytes);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_DEVCREATE_INT_H */
