/*
 * Parallels 3.x bundles: a directory of "hds" image files and the XML file
 * "DiskDescriptor.xml" that lists the snapshots, the storages (sector ranges of the disk)
 * and the image of each snapshot in each storage. The parser reads that file through
 * libxml2, loaded at run time, and answers which images make up a given image and which
 * image is its parent; DescriptorOpenParallels3 (diskLibPending.h) builds a descriptor
 * from those answers.
 *
 * ParallelsParser_Parse makes the state, ParallelsParser_Free releases it. Link
 * information lists and parent names belong to the caller (ParallelsParser_FreeLinkInfo,
 * free()). Image file names in a parsed state never leave the bundle directory: a
 * descriptor that names an absolute path or a ".." component does not parse.
 */
#ifndef DISKLIB_PARALLELS_BUNDLE_H
#define DISKLIB_PARALLELS_BUNDLE_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PARALLELS_BUNDLE_DESCRIPTOR "DiskDescriptor.xml"
#define PARALLELS_NULL_GUID "{00000000-0000-0000-0000-000000000000}"

typedef struct ParallelsDescriptor ParallelsDescriptor;

/* One image of a storage, with the storage's range (sectors, end exclusive). */
typedef struct ParallelsLinkInfo {
   char *guid;
   char *type;
   char *flags;                      /* NULL when the image has none */
   char *fileName;
   uint32 start;
   uint32 end;
   uint32 blockSize;
   struct ParallelsLinkInfo *next;
} ParallelsLinkInfo;

/* TRUE when the file parsed completely; *state is then the caller's, else NULL. */
Bool ParallelsParser_Parse(const char *path, ParallelsDescriptor **state);
void ParallelsParser_Free(ParallelsDescriptor *state);
/* The file of the snapshot's parent image; NULL (and TRUE) for a snapshot without one. */
Bool ParallelsParserGetParent(const ParallelsDescriptor *state, const char *guid,
                              char **parentFile);
/* The images, storage after storage from sector 0, that make up the named image. */
Bool ParallelsParserGetLinkInfo(const ParallelsDescriptor *state, const char *fileName,
                                ParallelsLinkInfo **list, uint32 *count);
void ParallelsParser_FreeLinkInfo(ParallelsLinkInfo *list);
/* Disk size and geometry from "Disk_Parameters". */
void ParallelsParserGetGeometry(const ParallelsDescriptor *state, uint32 *diskSize,
                                uint32 *cylinders, uint32 *heads, uint32 *sectors);

/*
 * The library file names tried in order (NULL: the built-in "libxml2.so", then
 * "libxml2.so.2"); forgets a library already loaded. For tests of a missing library.
 */
void ParallelsParserSetLibraryNames(const char *const *names, uint32 count);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_PARALLELS_BUNDLE_H */
