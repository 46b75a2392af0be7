/*
 * Generation files ("-gen"): beside the descriptor of a generation-tracked link, a fixed
 * 1052692-byte file holding a 16-bit generation number for each 128-sector chunk of the
 * disk (chunks 0 to 524287, so at most 2^26 sectors), plus two counters that the link
 * layer owns. The table area is read whole when the file is opened; lookups never touch
 * the file. A GenFile belongs to the link that opened it; chunk lists returned are freed
 * with GenFile_FreeChunks.
 */
#ifndef DISKLIB_GENFILE_H
#define DISKLIB_GENFILE_H

#include "diskLib.h"
#include "diskLink.h"
#include "fileIO.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GENFILE_VERSION 1
#define GENFILE_SIZE 1052692u
#define GENFILE_CHUNK_SECTORS 128u
#define GENFILE_TABLES 1024u
#define GENFILE_TABLE_ENTRIES 512u
#define GENFILE_MAX_CHUNKS (GENFILE_TABLES * GENFILE_TABLE_ENTRIES)
#define GENFILE_DIR_OFFSET 20u
#define GENFILE_TABLE_OFFSET 4116u

typedef struct GenFileHeader {
   uint32 version;
   uint32 counter1;
   uint32 counter2;
   uint64 chunkSize;
   uint32 chunkSizeLo;
   uint32 dir[GENFILE_TABLES];
} GenFileHeader;

typedef struct GenFile {
   FileIODescriptor fd;
   GenFileHeader header;
   uint16 *tables;              /* GENFILE_MAX_CHUNKS numbers, host order */
} GenFile;

DiskLibError GenFile_Create(const char *path);
DiskLibError GenFile_Open(const char *path, GenFile **out);
void GenFile_Close(GenFile *gf);
DiskLibError GenFile_SetCounters(GenFile *gf, uint32 first, uint32 second);
/*
 * read: fills each element's generation (0 where never written); otherwise stores them.
 * A chunk beyond the file's range fails with GENFILE before anything is written.
 */
DiskLibError GenFile_Access(GenFile *gf, Bool read, DiskLinkGenChunkList *list);
/* Every non-zero number, in chunk order, read from the file itself. */
DiskLibError GenFile_ReadAll(FileIODescriptor *fd, GenFileHeader *header,
                             DiskLinkGenChunkList **out);
/*
 * collect clear: sets it when the parent changed a chunk after the child was made.
 * collect set: lists every such stale chunk (generation 0) and reports the chunk size.
 * A child newer than its parent is corrupt: GENFILE.
 */
DiskLibError GenFile_CompareWithParent(GenFile *child, GenFile *parent, Bool *collect,
                                       uint64 *chunkSize, DiskLinkGenChunkList **out);
void GenFile_Sync(GenFile *gf);

/* The names the link layer calls. mode 1 reads, 0 writes. */
void GenFile_GetIds(const GenFile *gf, uint32 *ownId, uint32 *parentId);
DiskLibError GenFile_SetIds(GenFile *gf, uint32 ownId, uint32 parentId);
DiskLibError GenFile_RecordChunks(GenFile *gf, uint32 mode, DiskLinkGenChunkList *l);
DiskLibError GenFile_GetChunks(GenFile *gf, DiskLinkGenChunkList **out);
void GenFile_FreeChunks(DiskLinkGenChunkList *list);
DiskLibError GenFile_Compare(GenFile *child, GenFile *parent, Bool *sync, uint64 *chunkSize,
                             DiskLinkGenChunkList **out);
void GenFile_Flush(GenFile *gf);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_GENFILE_H */
