/*
 * Creating links: the link create request that the disk API hands to the link layer
 * (through chain slots 4 to 7), the link operations that validate it, list its space,
 * create its files and write the first descriptor, and the growing of an open link.
 */
#ifndef DISKLIB_LINKCREATE_H
#define DISKLIB_LINKCREATE_H

#include "diskLibCreate.h"
#include "diskLink.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DiskLinkCreateParams {
   uint32 adapterType;
   uint32 version;                        /* always 1 */
   Bool genLink;                          /* make a generation file beside the link */
   DiskLibEncryptionParams *encParams;
   char *descriptorFileName;              /* NULL: embedded in the single extent */
   uint32 numExtents;
   Bool encodingRecorded;                 /* write the encoding line */
   int32 encoding;
   DiskLibExtentCreateParam *extents;
   /*
    * Written into the first descriptor when set: device disks name extents outside their
    * own directory, which only a descriptor of a device type may do.
    */
   DiskLibCreateType createType;
} DiskLinkCreateParams;

DiskLibError DiskLinkValidateCustomExtents(void *createParams);
DiskLibError DiskLinkSpaceForCreate(void *createParams, DiskLibSpaceList **list, Bool *fits);
DiskLibError DiskLinkCreate(void *createParams, DiskLibProgressFunc pf, void *pd);
DiskLibError DiskLinkAddExtents(DiskLink *link, void *descs, uint32 count,
                                DiskLibCreateType type, Bool replace, DiskLibProgressFunc pf,
                                void *pd);
DiskLibError DiskLinkWriteDescriptor(const DiskLinkCreateParams *params,
                                     struct DiskLibSectorCipher *keyRecord,
                                     const char *genFileName, const char *changeTrackPath);
/* "disk.ext" -> "disk-gen.ext"; a new string. */
char *DiskLinkGenFileName(const char *fileName);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_LINKCREATE_H */
