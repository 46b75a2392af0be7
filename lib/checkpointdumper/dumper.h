/*
 * Checkpoint files: the saved state of a VM as a sequence of named groups of named items.
 * An item is an inline integer of 1 to 8 bytes or a block of any length, stored as it is
 * or deflated (zlib). The dumper is the one writer and reader of the format.
 *
 * Layout (little-endian): a 12-byte header {magic, version, group count}; the group table
 * (80-byte entries {name[64], offset u64, size u64} in the 64-bit form, 72-byte entries
 * {name[64], offset u32, size u32} in the 32-bit form chosen by the magic 0xbed0bed0);
 * then the groups, each its items and an end tag (u16 0); after the last group one more
 * u16 0. An item is a tag (size code bits 0-5, index count bits 6-7, name length bits
 * 8-15), the name, up to two u32 indices and its body: the inline value (size codes 1 to
 * 8) or a block body (62 deflated, 63 stored).
 *
 * A Dumper serves one save or one restore and belongs to one thread. File access goes
 * through a table of file functions; the default open puts the file on the encrypted-file
 * layer, so a checkpoint saved with a key is encrypted below this format. Names are
 * NUL-terminated texts of 1 to 63 bytes; an index of -1 means none. Texts returned by the
 * error functions are constants.
 */
#ifndef DUMPER_H
#define DUMPER_H

#include <stddef.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CryptoKey;

#define DUMPER_MAGIC_INCOMPLETE 0xbed3bed3U
#define DUMPER_MAGIC_WIDE       0xbed2bed2U
#define DUMPER_MAGIC_32         0xbed0bed0U
#define DUMPER_MAGIC_INVALID    0xbad1bad1U
#define DUMPER_VERSION_WIDE     8
#define DUMPER_VERSION_32       7
#define DUMPER_MAX_GROUPS       192
#define DUMPER_NAME_LEN         64
#define DUMPER_BLOCK_BUFFER     262144
#define DUMPER_DEFLATE_MIN      10000 /* blocks of this size or less are stored */

#define DUMPER_SIZE_DEFLATED 62
#define DUMPER_SIZE_STORED   63

/* Access flags of the open function. */
#define DUMPER_ACCESS_READ  1
#define DUMPER_ACCESS_WRITE 2

/* The expected size of Dumper_BeginRestoreBlockItem that accepts any size. */
#define DUMPER_ANY_SIZE (~(uint64)0)

typedef struct Dumper Dumper;

/* Results of beginning a restore: distinct constants compared by identity. */
typedef const struct DumperErrorEntry *DumperError;
extern const DumperError DUMPER_ERROR_SUCCESS;
extern const DumperError DUMPER_ERROR_NEED_KEY;
extern const DumperError DUMPER_ERROR_BAD_DATA;
extern const DumperError DUMPER_ERROR_IO_ERROR;
extern const DumperError DUMPER_ERROR_CRYPTO;
extern const DumperError DUMPER_ERROR_UNKNOWN;
extern const DumperError DUMPER_ERROR_CANT_OPEN;
extern const DumperError DUMPER_ERROR_BAD_MAGIC;
extern const DumperError DUMPER_ERROR_NEWER_VERSION;

Bool Dumper_IsSuccess(DumperError error);
/* "Unknown dumper error." for anything that is not one of the constants. */
const char *Dumper_ErrorString(DumperError error);

/*
 * The file-function table. Every function takes the dumper first; the file handle is
 * Dumper_GetFile's. An open function that succeeds installs the other six itself.
 */
/* Opens path (create: an existing file is opened without truncation, else created);
 * returns the handle or NULL. */
typedef void *(*DumperOpenFunc)(Dumper *d, const char *path, Bool create, int access,
                                struct CryptoKey *key);
/* Closes the handle (cleared either way); FALSE when the close failed. */
typedef Bool (*DumperCloseFunc)(Dumper *d);
/* Reads length bytes at the file's position: length, or -1 (short or failed). */
typedef ssize_t (*DumperReadFunc)(Dumper *d, void *buf, size_t length);
/* Writes length bytes: the count written, or -1. */
typedef ssize_t (*DumperWriteFunc)(Dumper *d, const void *buf, size_t length);
/* Moves the file's position (from the start); what it returns is ignored. */
typedef void (*DumperSeekFunc)(Dumper *d, uint64 position);
/* Sets the file's size: TRUE on success. */
typedef Bool (*DumperSetSizeFunc)(Dumper *d, uint64 size);
/* The text of the dumper's file error. */
typedef const char *(*DumperErrorStringFunc)(Dumper *d);

Dumper *Dumper_Create(void);
/* Releases the dumper; a file still open is closed without writing anything. */
void Dumper_Free(Dumper *d);

DumperOpenFunc Dumper_SetFileOpen(Dumper *d, DumperOpenFunc open);
void Dumper_SetFileFunctions(Dumper *d, DumperCloseFunc close, DumperReadFunc read,
                             DumperWriteFunc write, DumperSeekFunc seek,
                             DumperSetSizeFunc setSize, DumperErrorStringFunc errorString);
/* The default open: the encrypted-file layer with the key (none: a plain file). */
void *Dumper_DefaultFileOpen(Dumper *d, const char *path, Bool create, int access,
                             struct CryptoKey *key);

void *Dumper_GetFile(Dumper *d);
/* For open functions of their own: the flag byte the dumper keeps for them. */
void Dumper_SetOpenFlag(Dumper *d, Bool flag);
Bool Dumper_GetOpenFlag(Dumper *d);
Bool Dumper_IsPlainWritable(Dumper *d);
Bool Dumper_HasError(Dumper *d);
/* For file functions of their own: record a failure (sets the error flag too). */
void Dumper_SetFileError(Dumper *d, int fileError);
int Dumper_GetFileError(Dumper *d);
/* The error-string function's text when the error flag is set, else NULL. */
const char *Dumper_GetFileErrorString(Dumper *d);
uint64 Dumper_GetPosition(Dumper *d);
void Dumper_Seek(Dumper *d, uint64 position);
Bool Dumper_SetFileSize(Dumper *d, uint64 size);

/* TRUE when the file existed and was removed. */
Bool Dumper_DeleteCheckpointFile(const char *path);

/*
 * Saving: BeginSave, (BeginGroup, items, EndGroup) for each group, EndSave with the same
 * group count. The file is in the 64-bit form when force64 is set or the compression
 * level (zlib's) is above 0, else in the 32-bit form, which refuses to pass 4 GiB. Until
 * EndSave succeeds the file's header says the save is incomplete.
 */
Bool Dumper_BeginSave(Dumper *d, uint32 numGroups, const char *path, Bool force64,
                      int compressionLevel, struct CryptoKey *key);
Bool Dumper_BeginGroup(Dumper *d, const char *name);
Bool Dumper_EndGroup(Dumper *d);
/* size: 1 to 8 bytes. */
Bool Dumper_WriteItem(Dumper *d, const char *name, int32 index1, int32 index2,
                      const void *value, uint32 size);
/* alignMask: 2^k - 1 (0 for none); the block's data start at a multiple of mask + 1. */
Bool Dumper_BeginBlockItem(Dumper *d, const char *name, int32 index1, int32 index2,
                           uint64 size, uint32 alignMask);
size_t Dumper_WriteBlockData(Dumper *d, const void *buf, size_t length);
Bool Dumper_EndBlockItem(Dumper *d);
/* A stored block's header with its data area left unwritten. */
Bool Dumper_ReserveBlockItem(Dumper *d, const char *name, int32 index1, int32 index2,
                             uint32 size, uint32 alignMask);
Bool Dumper_EndSave(Dumper *d, uint32 numGroups);

/*
 * Restoring: BeginRestore, then for any groups in any order (BeginRestoreGroup, items in
 * any order, EndRestoreGroup), then EndRestore. Writable opens the file for in-place
 * writes and invalidation.
 */
DumperError Dumper_BeginRestore(Dumper *d, const char *path, Bool writable,
                                struct CryptoKey *key);
DumperError Dumper_BeginRestoreEx(Dumper *d, const char *path, Bool writable,
                                  Bool acceptIncomplete, struct CryptoKey *key);
Bool Dumper_BeginRestoreGroup(Dumper *d, const char *name);
void Dumper_EndRestoreGroup(Dumper *d, const char *groupName);
Bool Dumper_ReadItem(Dumper *d, const char *name, int32 index1, int32 index2, void *buf,
                     uint32 size);
Bool Dumper_ItemExists(Dumper *d, const char *name, int32 index1, int32 index2);
/* size in: the expected size or DUMPER_ANY_SIZE; out: the size to be read. */
Bool Dumper_BeginRestoreBlockItem(Dumper *d, const char *name, int32 index1, int32 index2,
                                  uint64 *size);
size_t Dumper_ReadBlockData(Dumper *d, void *buf, size_t length);
/* Stored blocks only (0 for a deflated one). */
size_t Dumper_WriteBlockDataInPlace(Dumper *d, const void *buf, size_t length);
Bool Dumper_SkipBlockData(Dumper *d, uint64 count);
Bool Dumper_EndRestoreBlockItem(Dumper *d);
/* invalidate: the header's magic becomes 0xbad1bad1 so the file restores no more. */
Bool Dumper_EndRestore(Dumper *d, Bool invalidate);

/*
 * Every item header of the current group not yet taken, in file order (the rest of the
 * group is read ahead): what a reader of unknown content needs to ask for each item.
 */
typedef void (*DumperItemFunc)(void *data, const char *name, int32 index1, int32 index2,
                               Bool isBlock, uint64 size);
void Dumper_ListItems(Dumper *d, DumperItemFunc func, void *data);

/* The number of groups of the file being restored and the name of group i (or NULL). */
uint32 Dumper_GetGroupCount(Dumper *d);
const char *Dumper_GetGroupName(Dumper *d, uint32 i, char name[DUMPER_NAME_LEN]);

#ifdef __cplusplus
}
#endif

#endif /* DUMPER_H */
