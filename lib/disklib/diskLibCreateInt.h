/*
 * Internals of disk creation shared by create, child, clone, grow and unlink: the inner
 * create, the link create request path, the free-space check and the extent names.
 * Names returned are new strings the caller frees.
 */
#ifndef DISKLIB_CREATE_INT_H
#define DISKLIB_CREATE_INT_H

#include "linkCreate.h"

#ifdef __cplusplus
extern "C" {
#endif

DiskLibError DiskLibCreateInt(DiskLibCreateParams *params, Bool cloneTarget,
                              Bool encodingRecorded, int32 encoding, DiskLibProgressFunc pf,
                              void *pd);
DiskLibError DiskLibCreateLink(DiskLinkCreateParams *req, DiskLibProgressFunc pf, void *pd);
/* Writes a descriptor over existing extent files (a custom list of flat extents not created). */
DiskLibError DiskLibCreateDescriptor(DiskLibCreateParams *params, DiskLibProgressFunc pf,
                                     void *pd);
DiskLibError DiskLibCheckSpace(DiskLinkCreateParams *req);
/* index -1: "%s-%s%s" (base, tag, extension); else "%s-%s%03d%s" with index + 1. */
char *DiskLibExtentName(const char *diskName, int index, const char *tag);
char *DiskLibLegacyExtentName(const char *diskName, uint32 index);
void DiskLibLogCreateParams(const DiskLibCreateParams *params, Bool child);

/* The builders of single create types (no space check beyond the link layer's). */
DiskLibError DiskLibCreateMonoSparse(DiskLibCreateParams *params, Bool encodingRecorded,
                                     int32 encoding, DiskLibProgressFunc pf, void *pd);
DiskLibError DiskLibCreateStreamOptimized(DiskLibCreateParams *params, Bool encodingRecorded,
                                          int32 encoding, DiskLibProgressFunc pf, void *pd);
DiskLibError DiskLibCreateSplitSparse(DiskLibCreateParams *params, Bool encodingRecorded,
                                      int32 encoding, DiskLibProgressFunc pf, void *pd);
DiskLibError DiskLibCreateGrelt(DiskLibCreateParams *params, Bool encodingRecorded,
                                int32 encoding, DiskLibProgressFunc pf, void *pd);
DiskLibError DiskLibCreateLegacy(DiskLibCreateParams *params, DiskLibProgressFunc pf, void *pd,
                                 Bool root, Bool encodingRecorded, int32 encoding);

/* Children and clones. */
DiskLibError DiskLibPostCreateChild(DiskHandle parent, DiskLibCreateParams *params,
                                    const char *childPath);
DiskLibError DiskLibCloneInt(DiskHandle source, DiskLibCreateParams *params,
                             DiskLibProgressFunc pf, void *pd, Bool keepCapacity,
                             Bool wholeChain, Bool encodingRecorded, int32 encoding);
/* FILEEXISTS (logged) for the first name that exists. */
DiskLibError DiskLibCheckTargetsFree(uint32 count, const char *const *names);
/*
 * A rename cut short (its record "<descriptor>.rename" lies beside the old or the new
 * name) is finished when its descriptor had moved, else rolled back; DiskLib_Open runs
 * this first. Nothing to do, or a record that cannot be acted on, leaves all as it is.
 */
void DiskLibRenameRecover(const char *path, struct KeySafeUserRing *ring);
/* Whether the text is a rename record the recovery would act on (for the fuzz target). */
Bool DiskLibRenameRecordParse(const char *text, size_t size);
/*
 * Fault point for tests: when set, called with the step number before each step of a
 * rename once its record is written (each file move, the descriptor rewrite, dropping
 * the record). Empty in use.
 */
extern void (*diskLibRenameStepHook)(uint32 step);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_CREATE_INT_H */
