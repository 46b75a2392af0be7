/*
 * Disk geometry: the cylinder/head/sector geometry a virtual disk reports for its
 * capacity and adapter type. Pure computations; nothing is allocated.
 */
#ifndef DISKGEO_H
#define DISKGEO_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DiskGeometry {
   uint32 cylinders;
   uint32 heads;
   uint32 sectors;
} DiskGeometry;

/* Adapter types: 1 ide, 2 buslogic, 3 lsilogic, 4 legacyKelmo; others stop the process. */
Bool DiskGeo_GetGeometry(uint32 adapterType, SectorType capacity, DiskGeometry *geo);
/* ide or buslogic only; *usable receives the sectors a legacy disk can use. */
Bool DiskGeo_GetLegacyGeometry(uint32 adapterType, SectorType capacity, SectorType *usable,
                               DiskGeometry *geo);
/* Answers the cylinder count (non-zero on success). */
uint32 DiskGeo_GetLBAGeometry(uint32 adapterType, SectorType capacity, DiskGeometry *geo);
Bool DiskGeo_Equal(const DiskGeometry *a, const DiskGeometry *b);

#ifdef __cplusplus
}
#endif

#endif /* DISKGEO_H */
